// dialog_template.h -- a dialog described as data: its caption, size and controls in dialog units.
#pragma once

#include <cstdint>

// The kinds of control the window layer can build.
enum class ControlClass {
  PushButton,
  CheckBox,
  Edit,
  GroupBox,
  Static,
  ComboBox,   // drop-down list
  IpAddress,  // four dotted fields of an IPv4 address
  ListView,   // report view: rows and titled columns
};

// Style facts of a control; a control carries several of them.
enum ControlStyle : uint32_t {
  kStyleTabStop = 1u << 0,
  kStyleDefPush = 1u << 1,       // drawn as a default push button
  kStyleFlat = 1u << 2,
  kStyleAutoCheck = 1u << 3,     // a check box that ticks and unticks itself
  kStyleNumber = 1u << 4,        // an edit that takes digits only
  kStyleAutoHScroll = 1u << 5,
  kStyleAutoVScroll = 1u << 6,
  kStyleMultiLine = 1u << 7,
  kStyleReadOnly = 1u << 8,
  kStyleBorder = 1u << 9,
  kStyleVScroll = 1u << 10,
  kStyleHScroll = 1u << 11,
  kStyleGroup = 1u << 12,        // starts a group of controls
  kStyleLeft = 1u << 13,         // left-aligned static text
  kStyleDropDownList = 1u << 14,
  kStyleSort = 1u << 15,         // a list that keeps its items sorted
  kStyleReport = 1u << 16,       // list view in report view
  kStyleAlignLeft = 1u << 17,
};

// One control of a dialog. The rectangle is in dialog units; -1 is the identifier of a control
// that is never addressed.
struct ControlTemplate {
  int id;
  ControlClass cls;
  // The text the control shows: 8-bit Windows-1251, as every window text of the system (the
  // window layer converts it to the toolkit's strings); nullptr for none.
  const char* caption;
  uint32_t style;             // ControlStyle bits
  int x, y, width, height;
  // What a screen reader calls the control and says it does: UTF-8, handed to the toolkit's
  // accessibility interface as it stands (the caption's encoding differs). A file slot's button
  // is named after its file once it holds one, as its caption then reads.
  const char* accessibleName;
  const char* accessibleDescription;
};

struct DialogTemplate {
  int resourceId;
  const char* caption;
  int width, height;          // dialog units
  const char* fontFace;
  int pointSize;
  const ControlTemplate* controls;  // in template order, which is also the tab order
  int controlCount;
};

// An icon: one image per size, each an XPM picture (text lines).
struct IconTemplate {
  int resourceId;
  const char* const* image16;
  const char* const* image32;
};
