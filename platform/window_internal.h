// window_internal.h -- what the window layer's files share: its state, the control mirrors,
// the queue of changes from other threads, and the dialog widget.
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

class ListModel;  // the rows of a list view

namespace window_layer {

// 8-bit Windows-1251 with "\r\n" line breaks to a widget's text, and back.
QString FromCp1251(std::string_view text);
std::string ToCp1251(const QString& text);
// Copies at most size-1 bytes and a terminating zero; returns the bytes copied.
int CopyOut(const std::string& text, char* buffer, int size);

// --- The layer's state ------------------------------------------------------------------------

// What any thread may read of a control without the window thread.
struct Mirror {
  std::string text;
  bool shown = true;
  int check = 0;
  uint32_t address = 0;
  int curSel = -1;
  std::vector<std::pair<std::string, intptr_t>> items;  // combo box items, in list order
};

enum class OpKind { Text, TextUtf8, Show, Box };

// A change asked for by another thread, waiting for the window thread.
struct QueuedOp {
  QueuedOp() = default;
  QueuedOp(OpKind k, int control, std::string t = {}) : kind(k), id(control), text(std::move(t)) {}

  OpKind kind = OpKind::Text;
  int id = 0;
  std::string text;      // Text, TextUtf8: the text; Box: the box's text
  bool show = false;     // Show
  std::string caption;   // Box
  BoxIcon icon = BoxIcon::Error;
  std::function<void()> afterClose;
  uint64_t seq = 0;
};

struct Layer {
  std::mutex lock;  // guards mirrors, queue, pending, drainPosted, boxHolding, sequence
  std::unordered_map<int, Mirror> mirrors;
  std::deque<QueuedOp> queue;
  std::unordered_map<int64_t, QueuedOp*> pending;  // the queued text or visibility change of a control
  uint64_t sequence = 0;
  uint64_t lastBoxSeq = 0;
  bool drainPosted = false;
  bool boxHolding = false;  // a queued box is open; later changes wait
  int wakeFd = -1;          // written to wake the window thread for the queue; never waited on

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

// The queue of changes (rule 2): wake the window thread, set up its wake, drain, queue a change,
// and apply a window thread's change at once unless earlier ones still wait.
void PostDrain();
void WatchWakes();
void Drain();
void Enqueue(QueuedOp op);
bool ApplyNow();
void ApplyText(int id, const std::string& text, bool utf8);
void ApplyShow(int id, bool show);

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
  // Enter presses the push button that has the focus; with the focus anywhere else, the first
  // default push button of the template, shown or not, as long as it is enabled.
  void PressDefault() {
    QWidget* focus = QApplication::focusWidget();
    auto* button = qobject_cast<QPushButton*>(focus);
    if (!button || button->window() != this) button = defaultButton;
    if (button && button->isEnabled()) button->click();
  }
  QPushButton* defaultButton = nullptr;  // the template's first default push button
};
