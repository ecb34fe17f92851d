// window_dialogs.cpp -- socket notices (data to read, room to send), message boxes and file
// dialogs of the Win32 window layer.
#include "platform/win32/window_internal.h"

#include <commdlg.h>

#include <map>
#include <memory>
#include <vector>

using namespace window_layer;

// --- Socket notices ----------------------------------------------------------------------------

bool WatchSocket(WindowHandle window, intptr_t socket, unsigned message) {
  if (!window || !window->hwnd) {
    WSASetLastError(WSAEINVAL);
    return false;
  }
  const SOCKET s = static_cast<SOCKET>(socket);
  // Winsock posts the message whenever data waits, and again after each read while more waits;
  // the socket no longer blocks.
  if (WSAAsyncSelect(s, window->hwnd, message, FD_READ) == SOCKET_ERROR) return false;
  L().watched[s] = message;
  L().notices.insert(message);
  return true;
}

void UnwatchSocket(intptr_t socket) {
  Layer& l = L();
  const SOCKET s = static_cast<SOCKET>(socket);
  auto it = l.watched.find(s);
  if (it == l.watched.end()) return;
  if (l.window && l.window->hwnd) WSAAsyncSelect(s, l.window->hwnd, 0, 0);
  l.watched.erase(it);
}

// --- Writable notices --------------------------------------------------------------------------
//
// A timer on the window thread looks at the waiting sockets with select and no wait, every
// kWritablePollMs. WSAAsyncSelect would post FD_WRITE instead, but Winsock keeps one such
// registration per socket, and the worker's waits on the same socket must stay free of it. A
// timer's message comes after input and painting, so the checks never hold up the window.

namespace {

constexpr UINT kWritablePollMs = 10;

struct WritableWait {
  SOCKET socket = INVALID_SOCKET;  // INVALID_SOCKET: only the time counts
  ULONGLONG deadline = 0;          // GetTickCount64 at which the notice comes anyway
  WritableNotice ready;
};

std::map<int, WritableWait>& WritableWaits() {
  static std::map<int, WritableWait> waits;
  return waits;
}

UINT_PTR writableTimer = 0;  // the thread timer of the checks; 0 while nothing waits

WritableNotice TakeWritableWait(int id) {
  auto it = WritableWaits().find(id);
  if (it == WritableWaits().end()) return {};
  WritableNotice ready = std::move(it->second.ready);
  WritableWaits().erase(it);
  return ready;
}

void StopWritableTimerIfIdle() {
  if (WritableWaits().empty() && writableTimer) {
    KillTimer(nullptr, writableTimer);
    writableTimer = 0;
  }
}

// Room to send, or a socket that failed (closed, reset, no socket any more): select reports the
// socket in one of its sets, or fails.
bool SocketWouldNotWait(SOCKET s) {
  fd_set write, failed;
  FD_ZERO(&write);
  FD_ZERO(&failed);
  FD_SET(s, &write);
  FD_SET(s, &failed);
  timeval none{0, 0};
  return select(0, nullptr, &write, &failed, &none) != 0;
}

void CALLBACK CheckWritable(HWND, UINT, UINT_PTR, DWORD) {
  const ULONGLONG now = GetTickCount64();
  std::vector<int> done;
  for (const auto& [id, wait] : WritableWaits())
    if (now >= wait.deadline || (wait.socket != INVALID_SOCKET && SocketWouldNotWait(wait.socket)))
      done.push_back(id);
  // A notice may ask for the next one: each is taken out of the table before it is called.
  for (int id : done)
    if (WritableNotice ready = TakeWritableWait(id)) ready();
  StopWritableTimerIfIdle();
}

}  // namespace

int NotifyWritable(intptr_t socket, int timeoutMs, WritableNotice ready) {
  static int lastId = 0;
  if (!writableTimer) {
    writableTimer = SetTimer(nullptr, 0, kWritablePollMs, CheckWritable);
    if (!writableTimer) return 0;
  }
  const int id = ++lastId > 0 ? lastId : (lastId = 1);
  WritableWait& wait = WritableWaits()[id];
  wait.socket = socket >= 0 ? static_cast<SOCKET>(socket) : INVALID_SOCKET;
  wait.deadline = GetTickCount64() + static_cast<ULONGLONG>(timeoutMs > 0 ? timeoutMs : 0);
  wait.ready = std::move(ready);
  return id;
}

void CancelWritable(int id) {
  TakeWritableWait(id);
  StopWritableTimerIfIdle();
}

// --- Message boxes -----------------------------------------------------------------------------

void MessageBoxShow(WindowHandle owner, const char* text, const char* caption, BoxIcon icon,
                    std::function<void()> afterClose) {
  std::string t = text ? text : "", c = caption ? caption : "";
  if (QueueBoxOffWindowThread(t, c, icon, afterClose)) return;
  Layer& l = L();
  if (l.boxHook) {
    if (!l.boxHook({t, c, icon, false})) {
      // Kept open by the test: serve messages here, as a real box does, until it is dismissed.
      bool closed = false;
      l.hookBoxes.push_back([&closed] { closed = true; });
      MSG msg;
      while (!closed && GetMessageW(&msg, nullptr, 0, 0) > 0) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
      }
    }
  } else {
    ++l.openBoxes;
    MessageBoxW(owner ? owner->hwnd : nullptr, win32::FromCp1251(t).c_str(),
                win32::FromCp1251(c).c_str(), BoxStyle(icon));
    --l.openBoxes;
  }
  if (afterClose) afterClose();
}

void SetMessageBoxHook(MessageBoxHook hook) { L().boxHook = std::move(hook); }

namespace {

// The top box of this thread: a dialog window owned by the main window.
BOOL CALLBACK FindBox(HWND hwnd, LPARAM found) {
  Layer& l = L();
  if (l.window && hwnd != l.window->hwnd && IsWindowVisible(hwnd) &&
      GetWindow(hwnd, GW_OWNER) == l.window->hwnd) {
    wchar_t cls[16] = {};
    GetClassNameW(hwnd, cls, 16);
    if (std::wstring(cls) == L"#32770") {
      *reinterpret_cast<HWND*>(found) = hwnd;
      return FALSE;
    }
  }
  return TRUE;
}

}  // namespace

void DismissMessageBox() {
  Layer& l = L();
  if (!l.hookBoxes.empty()) {
    auto dismiss = std::move(l.hookBoxes.back());
    l.hookBoxes.pop_back();
    dismiss();
    return;
  }
  if (l.openBoxes == 0) return;
  HWND box = nullptr;
  EnumThreadWindows(l.windowThread, FindBox, reinterpret_cast<LPARAM>(&box));
  if (box) PostMessageW(box, WM_COMMAND, IDOK, 0);
}

bool MessageBoxIsOpen() {
  Layer& l = L();
  return !l.hookBoxes.empty() || l.openBoxes > 0;
}

// --- File dialogs ------------------------------------------------------------------------------

FileDialogOutcome RunFileDialog(WindowHandle owner, const FileDialogSpec& spec, std::string* path,
                                int* errorCode) {
  Layer& l = L();
  FileDialogAnswer answer{FileDialogOutcome::Cancelled, {}, 0};
  if (l.fileHook) {
    answer = l.fileHook(spec);
    ApplyDialogDefaultExtension(spec, &answer, "/\\", [](const std::string& typed) {
      return GetFileAttributesW(win32::WidePath(typed).c_str()) != INVALID_FILE_ATTRIBUTES;
    });
    if (answer.outcome == FileDialogOutcome::Chosen && answer.path.size() > spec.maxPath)
      answer = {FileDialogOutcome::Failed, {}, kFileDialogBufferTooSmall};
  } else {
    // The filter pairs as one list of zero-terminated texts that ends with an empty one.
    std::wstring filter;
    for (const FileFilter& f : spec.filters) {
      filter += win32::FromCp1251(f.description);
      filter += L'\0';
      filter += win32::FromCp1251(f.pattern);
      filter += L'\0';
    }
    filter += L'\0';
    std::wstring extension = win32::FromCp1251(spec.defaultExtension ? spec.defaultExtension : "");
    // The path buffer: maxPath characters and the terminator, empty so that no name is proposed.
    std::unique_ptr<wchar_t[]> buffer(new wchar_t[spec.maxPath + 1]());
    OPENFILENAMEW ofn{};
    ofn.lStructSize = sizeof ofn;
    ofn.hwndOwner = owner ? owner->hwnd : nullptr;
    ofn.lpstrFilter = filter.c_str();
    ofn.nFilterIndex = 1;
    ofn.lpstrFile = buffer.get();
    ofn.nMaxFile = static_cast<DWORD>(spec.maxPath + 1);
    ofn.lpstrDefExt = spec.defaultExtension ? extension.c_str() : nullptr;
    ofn.Flags = spec.save ? (OFN_OVERWRITEPROMPT | OFN_PATHMUSTEXIST)
                          : (OFN_PATHMUSTEXIST | OFN_FILEMUSTEXIST);
    const BOOL chosen = spec.save ? GetSaveFileNameW(&ofn) : GetOpenFileNameW(&ofn);
    if (chosen) {
      answer = {FileDialogOutcome::Chosen, win32::ToUtf8(buffer.get()), 0};
    } else {
      const DWORD code = CommDlgExtendedError();
      answer = code == 0 ? FileDialogAnswer{FileDialogOutcome::Cancelled, {}, 0}
                         : FileDialogAnswer{FileDialogOutcome::Failed, {}, static_cast<int>(code)};
    }
  }
  if (errorCode) *errorCode = answer.outcome == FileDialogOutcome::Failed ? answer.errorCode : 0;
  if (answer.outcome == FileDialogOutcome::Chosen) *path = answer.path;
  return answer.outcome;
}

void SetFileDialogHook(FileDialogHook hook) { L().fileHook = std::move(hook); }
