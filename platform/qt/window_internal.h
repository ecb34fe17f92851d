// window_internal.h -- what the Qt window layer's files share: its state (the shared mirrors and
// queue, and its own parts) and the dialog widget.
#pragma once

#include <QApplication>
#include <QCloseEvent>
#include <QKeyEvent>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QSocketNotifier>
#include <QString>
#include <QWidget>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/window.h"
#include "platform/window_changes.h"

class ListModel;  // the rows of a list view

namespace window_layer {

// 8-bit Windows-1251 with "\r\n" line breaks to a widget's text, and back.
QString FromCp1251(std::string_view text);
std::string ToCp1251(const QString& text);

// --- The layer's state ------------------------------------------------------------------------

struct Layer : ChangeState {
  int wakeFd = -1;          // an eventfd any thread writes to wake the window thread for the
                            // queue; only the window thread's event loop watches it

  // Window thread only.
  DialogWindow* window = nullptr;
  MessageBoxHook boxHook;
  FileDialogHook fileHook;
  std::vector<std::function<void()>> hookBoxes;     // dismissers of boxes a hook kept open
  std::vector<QPointer<QMessageBox>> realBoxes;
  int cx = 6, cy = 12;                              // dialog base units of the window's font
};

Layer& L();
bool OnWindowThread();
// The notifiers of watched sockets, by socket. Window thread only.
std::unordered_map<int, QSocketNotifier*>& Watched();

// Sets up the window thread's wake for the queue of changes.
void WatchWakes();

// The widget of a control of the current dialog, or nullptr.
QWidget* Control(int id);

inline QMessageBox::Icon ToQtIcon(BoxIcon icon) {
  return icon == BoxIcon::Warning ? QMessageBox::Warning : QMessageBox::Critical;
}

// The longest the window thread handles one socket's notices before it serves its other events.
constexpr std::chrono::milliseconds kNoticeSlice(5);

}  // namespace window_layer

// The dialog: a top-level widget whose events go to the dialog procedure.
struct DialogWindow : public QWidget {
  DialogProc proc = nullptr;
  std::unordered_map<int, QWidget*> controls;
  std::vector<QWidget*> all;  // every control, in template order
  std::unordered_map<int, ListModel*> lists;
  std::unordered_map<int, uint32_t> listStyles;
  bool ended = false;
  int result = 0;
  QEventLoop* loop = nullptr;

  intptr_t Send(unsigned message, uintptr_t wParam, intptr_t lParam) {
    return proc ? proc(this, message, wParam, lParam) : 0;
  }
  void Command(int id, unsigned code) {
    Send(WM_COMMAND, (static_cast<uintptr_t>(code) << 16) | static_cast<uint16_t>(id), 0);
  }

 protected:
  void closeEvent(QCloseEvent* event) override {
    if (ended) {
      event->accept();
      return;
    }
    // The procedure decides; the window ends only through EndDialog.
    event->ignore();
    Send(WM_CLOSE, 0, 0);
  }
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::KeyPress && watched->isWidgetType() &&
        !QApplication::activePopupWidget() &&
        static_cast<QWidget*>(watched)->window() == this) {
      auto* key = static_cast<QKeyEvent*>(event);
      if (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) {
        PressDefault();
        return true;
      }
      // Escape is the dialog's Cancel command, which the procedure leaves alone.
      if (key->key() == Qt::Key_Escape) {
        Command(IDCANCEL, BN_CLICKED);
        return true;
      }
    }
    return QWidget::eventFilter(watched, event);
  }

 public:
  // Enter presses the push button that has the focus; with the focus anywhere else, the
  // dialog's default button (the template's last default push button), shown or not, as long
  // as it is enabled: what the dialog manager does.
  void PressDefault() {
    QWidget* focus = QApplication::focusWidget();
    auto* button = qobject_cast<QPushButton*>(focus);
    if (!button || button->window() != this) button = defaultButton;
    if (button && button->isEnabled()) button->click();
  }
  QPushButton* defaultButton = nullptr;  // the template's last default push button
};
