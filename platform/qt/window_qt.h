// window_qt.h -- the Qt widgets behind the window layer, for tests that press keys and buttons.
#pragma once

#include "platform/window.h"

class QWidget;

// The top-level widget of the dialog, or nullptr.
QWidget* DialogWidget(WindowHandle window);
// The widget of a control of the current dialog, or nullptr.
QWidget* ControlWidget(int id);
// A horizontal or vertical position in dialog units, in pixels, as the layer converts the
// template's rectangles.
int DialogUnitsToPixelsX(int x);
int DialogUnitsToPixelsY(int y);
