// window_dialogs.cpp -- socket notices (data to read, room to send), message boxes and file
// dialogs of the window layer.
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QTimer>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/qt/window_internal.h"

using namespace window_layer;

// --- Socket notices ----------------------------------------------------------------------------

bool WatchSocket(WindowHandle window, intptr_t socketHandle, unsigned message) {
  const int socket = static_cast<int>(socketHandle);
  if (!window) {
    errno = EINVAL;
    return false;
  }
  int flags = fcntl(socket, F_GETFL);
  if (flags < 0 || fcntl(socket, F_SETFL, flags | O_NONBLOCK) < 0) return false;
  UnwatchSocket(socket);
  auto* notifier = new QSocketNotifier(static_cast<qintptr>(socket), QSocketNotifier::Read, window);
  QObject::connect(notifier, &QSocketNotifier::activated, window, [window, socket, message, notifier] {
    // One message per datagram, as long as data waits, for a short slice: a burst is then
    // handled without a turn of the event loop (and a repaint) for every datagram.
    const auto until = std::chrono::steady_clock::now() + kNoticeSlice;
    for (;;) {
      window->Send(message, 0, 0);
      auto it = Watched().find(socket);
      if (it == Watched().end() || it->second != notifier) return;
      pollfd p{socket, POLLIN, 0};
      if (poll(&p, 1, 0) <= 0 || !(p.revents & POLLIN) || std::chrono::steady_clock::now() >= until) return;
    }
  });
  Watched()[socket] = notifier;
  return true;
}

void UnwatchSocket(intptr_t socket) {
  auto it = Watched().find(socket);
  if (it == Watched().end()) return;
  it->second->setEnabled(false);
  it->second->deleteLater();
  Watched().erase(it);
}

// --- Writable notices --------------------------------------------------------------------------

namespace {

struct WritableWait {
  int fd = -1;                          // the layer's own copy of the socket, or -1
  QSocketNotifier* notifier = nullptr;  // on fd
  QTimer* timer = nullptr;
  WritableNotice ready;
};

std::unordered_map<int, WritableWait>& WritableWaits() {
  static std::unordered_map<int, WritableWait> waits;
  return waits;
}

// Takes the wait out of the table and releases its parts; the notice is returned, not called.
WritableNotice EndWritableWait(int id) {
  auto it = WritableWaits().find(id);
  if (it == WritableWaits().end()) return {};
  WritableWait wait = std::move(it->second);
  WritableWaits().erase(it);
  if (wait.notifier) {
    wait.notifier->setEnabled(false);
    wait.notifier->deleteLater();
  }
  if (wait.timer) {
    wait.timer->stop();
    wait.timer->deleteLater();
  }
  if (wait.fd >= 0) close(wait.fd);
  return std::move(wait.ready);
}

void WritableWaitEnds(int id) {
  if (WritableNotice ready = EndWritableWait(id)) ready();
}

}  // namespace

int NotifyWritable(intptr_t socket, int timeoutMs, WritableNotice ready) {
  static int lastId = 0;
  const int id = ++lastId > 0 ? lastId : (lastId = 1);
  WritableWait wait;
  wait.ready = std::move(ready);
  if (socket >= 0) {
    // A copy of the descriptor: the socket stays the same object while it is watched, even when
    // the other thread closes its own descriptor and the number is given to something else.
    wait.fd = fcntl(static_cast<int>(socket), F_DUPFD_CLOEXEC, 0);
    if (wait.fd < 0) return 0;
    wait.notifier = new QSocketNotifier(static_cast<qintptr>(wait.fd), QSocketNotifier::Write, qApp);
    QObject::connect(wait.notifier, &QSocketNotifier::activated, qApp, [id] { WritableWaitEnds(id); });
  }
  wait.timer = new QTimer(qApp);
  wait.timer->setSingleShot(true);
  QObject::connect(wait.timer, &QTimer::timeout, qApp, [id] { WritableWaitEnds(id); });
  wait.timer->start(std::max(timeoutMs, 0));
  WritableWaits()[id] = std::move(wait);
  return id;
}

void CancelWritable(int id) { EndWritableWait(id); }

// --- Message boxes -----------------------------------------------------------------------------

void MessageBoxShow(WindowHandle owner, const char* text, const char* caption, BoxIcon icon,
                    std::function<void()> afterClose) {
  std::string t = text ? text : "", c = caption ? caption : "";
  if (QueueBoxOffWindowThread(t, c, icon, afterClose)) return;
  Layer& l = L();
  if (l.boxHook) {
    if (!l.boxHook({t, c, icon, false})) {
      // Kept open by the test: wait here, as for a real box, until it is dismissed.
      QEventLoop wait;
      bool closed = false;
      l.hookBoxes.push_back([&] {
        closed = true;
        wait.quit();
      });
      if (!closed) wait.exec();
    }
  } else {
    QMessageBox box(ToQtIcon(icon), FromCp1251(c), FromCp1251(t), QMessageBox::Ok, owner);
    l.realBoxes.push_back(&box);
    box.exec();
  }
  if (afterClose) afterClose();
}

void SetMessageBoxHook(MessageBoxHook hook) { L().boxHook = std::move(hook); }

void DismissMessageBox() {
  Layer& l = L();
  if (!l.hookBoxes.empty()) {
    auto dismiss = std::move(l.hookBoxes.back());
    l.hookBoxes.pop_back();
    dismiss();
    return;
  }
  while (!l.realBoxes.empty()) {
    QPointer<QMessageBox> box = l.realBoxes.back();
    l.realBoxes.pop_back();
    if (box && box->isVisible()) {
      box->done(QMessageBox::Ok);
      return;
    }
  }
}

bool MessageBoxIsOpen() {
  Layer& l = L();
  if (!l.hookBoxes.empty()) return true;
  for (const auto& box : l.realBoxes)
    if (box && box->isVisible()) return true;
  return false;
}

// --- File dialogs ------------------------------------------------------------------------------

namespace {

// A backslash may stand in a file name here.
constexpr char kFolderSeparators[] = "/";

// Qt's file dialog with the checks of the dialog the system asks for: the default extension goes
// only to a name that does not exist as typed (for an open dialog; a save dialog adds it to every
// name without one), a save needs an existing folder and asks before it replaces a file, an open
// needs an existing file. A name the dialog refuses leaves it open, with a word on why.
class FileDialog : public QFileDialog {
 public:
  FileDialog(QWidget* owner, const FileDialogSpec& spec) : QFileDialog(owner), spec_(spec) {}

  // The path the user chose, once the dialog was accepted.
  const QString& Chosen() const { return chosen_; }

  void accept() override {
    const QStringList typed = selectedFiles();
    if (typed.size() != 1 || typed.first().isEmpty() || QFileInfo(typed.first()).isDir()) {
      QFileDialog::accept();  // a folder is opened in the dialog
      return;
    }
    QString path = typed.first();
    if (spec_.save || !QFileInfo::exists(path))
      path = QFile::decodeName(
          ApplyDefaultExtension(QFile::encodeName(path).toStdString(), spec_.defaultExtension,
                                kFolderSeparators).c_str());
    const QFileInfo target(path);
    if (target.isDir()) {
      setDirectory(target.absoluteFilePath());
      return;
    }
    if (spec_.save) {
      if (!target.absoluteDir().exists()) {
        Refuse(tr("%1\nThe folder does not exist.\nCheck the folder's name and try again.")
                   .arg(target.absolutePath()));
        return;
      }
      if (target.exists() &&
          QMessageBox::warning(this, windowTitle(),
                               tr("%1 already exists.\nDo you want to replace it?").arg(target.fileName()),
                               QMessageBox::Yes | QMessageBox::No, QMessageBox::No) != QMessageBox::Yes)
        return;
    } else if (!target.exists()) {
      Refuse(tr("%1\nFile not found.\nCheck the file name and try again.").arg(target.fileName()));
      return;
    }
    chosen_ = target.absoluteFilePath();
    QDialog::accept();
  }

 private:
  void Refuse(const QString& why) { QMessageBox::warning(this, windowTitle(), why); }

  const FileDialogSpec& spec_;
  QString chosen_;
};

}  // namespace

FileDialogOutcome RunFileDialog(WindowHandle owner, const FileDialogSpec& spec, std::string* path,
                                int* errorCode) {
  Layer& l = L();
  FileDialogAnswer answer{FileDialogOutcome::Cancelled, {}, 0};
  if (l.fileHook) {
    answer = l.fileHook(spec);
    ApplyDialogDefaultExtension(spec, &answer, kFolderSeparators, [](const std::string& typed) {
      return QFileInfo::exists(QFile::decodeName(typed.c_str()));
    });
  } else {
    QStringList filters;
    for (const FileFilter& f : spec.filters) {
      // "*.*" means every file, also one without a dot in its name.
      QString pattern = QString::fromLatin1(f.pattern);
      if (pattern == QStringLiteral("*.*")) pattern = QStringLiteral("*");
      filters << QStringLiteral("%1 (%2)").arg(QString::fromLatin1(f.description), pattern);
    }
    FileDialog dialog(owner, spec);
    dialog.setOption(QFileDialog::DontUseNativeDialog);
    dialog.setAcceptMode(spec.save ? QFileDialog::AcceptSave : QFileDialog::AcceptOpen);
    // Any name may be typed: the dialog's own check above decides, after the default extension.
    dialog.setFileMode(QFileDialog::AnyFile);
    dialog.setNameFilters(filters);
    if (dialog.exec() == QDialog::Accepted && !dialog.Chosen().isEmpty())
      answer = {FileDialogOutcome::Chosen, QFile::encodeName(dialog.Chosen()).toStdString(), 0};
  }
  if (answer.outcome == FileDialogOutcome::Chosen && answer.path.size() > spec.maxPath)
    answer = {FileDialogOutcome::Failed, {}, kFileDialogBufferTooSmall};
  if (errorCode) *errorCode = answer.outcome == FileDialogOutcome::Failed ? answer.errorCode : 0;
  if (answer.outcome == FileDialogOutcome::Chosen) *path = answer.path;
  return answer.outcome;
}

void SetFileDialogHook(FileDialogHook hook) { L().fileHook = std::move(hook); }
