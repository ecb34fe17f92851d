// window.cpp -- the window layer without a display: the dialog is its control mirrors and its
// list views' rows; the window thread is the front end's main thread, which drains the queue of
// changes and serves the watched sockets in its own loop (HeadlessPump).
#include "platform/window.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/cp1251.h"
#include "platform/files.h"
#include "platform/headless/headless.h"
#include "platform/socket.h"
#include "platform/thread.h"
#include "platform/window_changes.h"

using namespace window_layer;

struct DialogWindow {
  DialogProc proc = nullptr;
  std::string caption;  // 8-bit
  bool ended = false;
  int result = 0;
  int x = 0, y = 0, width = 0, height = 0;
  // List views: titles and widths of the columns, the rows (newest insertions anywhere).
  struct List {
    uint32_t style = 0;
    std::vector<std::pair<std::string, int>> columns;
    std::deque<std::vector<std::string>> rows;
  };
  std::unordered_map<int, List> lists;

  intptr_t Send(unsigned message, uintptr_t wParam, intptr_t lParam) {
    return proc ? proc(this, message, wParam, lParam) : 0;
  }
};

namespace {

// A socket whose readable notices go to the dialog procedure.
struct Watch {
  Socket socket;
  unsigned message;
};

// A writable notice asked for and not come yet.
struct Writable {
  int id;
  Socket socket;  // kNoSocket: only the time counts
  std::chrono::steady_clock::time_point due;
  WritableNotice ready;
};

struct Headless : ChangeState {
  std::thread::id windowThread;
  EventHandle wake = kNoEvent;  // set to wake the window thread; reset by it before it drains

  // Window thread only.
  DialogWindow* window = nullptr;
  std::vector<Watch> watched;
  std::vector<Writable> writables;
  int lastWritableId = 0;
  MessageBoxHook boxHook;
  std::vector<std::function<void()>> hookBoxes;
  FileDialogHook fileHook;
  std::deque<std::string> fileAnswers;
  FileDialogOutcome lastFileDialog = FileDialogOutcome::Cancelled;
};

Headless& H() {
  static Headless state;
  return state;
}

// The longest one turn of the loop serves one socket's notices before it looks at the rest.
constexpr std::chrono::milliseconds kNoticeSlice(5);
// The watched sockets a single wait can take, beside the wake.
constexpr int kMaxWatched = 7;

// The Windows-1251 form of a UTF-8 text; what the code page lacks becomes '?'.
std::string Utf8ToMirror(const std::string& text) {
  std::u16string u;
  for (size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    const int extra = lead < 0x80 ? 0 : (lead >> 5) == 6 ? 1 : (lead >> 4) == 14 ? 2 : (lead >> 3) == 30 ? 3 : -1;
    if (extra < 0 || i + static_cast<size_t>(extra) >= text.size() + (extra == 0 ? 1 : 0)) {
      u.push_back(u'?');
      ++i;
      continue;
    }
    char32_t cp = extra == 0 ? lead : lead & (0x3F >> extra);
    for (int k = 1; k <= extra; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    i += static_cast<size_t>(extra) + 1;
    u.push_back(cp > 0xFFFF ? u'?' : static_cast<char16_t>(cp));
  }
  return Utf16ToCp1251(u);
}

DialogWindow::List* List(int id) {
  DialogWindow* w = H().window;
  if (!w) return nullptr;
  auto it = w->lists.find(id);
  return it == w->lists.end() ? nullptr : &it->second;
}

// Clears the mirrors, the queue and the watches of a window that is made or goes.
void ForgetWindow() {
  Headless& h = H();
  h.watched.clear();
  std::lock_guard<std::mutex> hold(h.lock);
  h.mirrors.clear();
  h.queue.clear();
  h.pending.clear();
  h.boxHolding = false;
  h.drainPosted = false;
}

// Sends the notices of the watched sockets that have data: one message per read, as long as
// data waits, for a short slice each.
void ServeSockets(SocketWaitItem* items, int count) {
  Headless& h = H();
  for (int i = 0; i < count; ++i) {
    if (!items[i].ready) continue;
    const Socket socket = items[i].socket;
    const auto until = std::chrono::steady_clock::now() + kNoticeSlice;
    for (;;) {
      auto it = std::find_if(h.watched.begin(), h.watched.end(), [socket](const Watch& w) { return w.socket == socket; });
      if (it == h.watched.end() || !h.window) break;
      h.window->Send(it->message, 0, 0);
      SocketWaitItem again{socket, true, false};
      if (SocketWait(&again, 1, kNoEvent, 0) <= 0 || std::chrono::steady_clock::now() >= until) break;
    }
  }
}

}  // namespace

// --- What the shared queue asks of a backend --------------------------------------------------------

namespace window_layer {

ChangeState& Changes() { return H(); }

bool OnWindowThread() { return std::this_thread::get_id() == H().windowThread; }

void PostDrain() { HeadlessWake(); }

void DrainLater() { HeadlessWake(); }

void DrainStarts() {}

void ApplyText(int id, const std::string& text, bool utf8) {
  std::string mirrored = utf8 ? Utf8ToMirror(text) : text;
  std::lock_guard<std::mutex> hold(H().lock);
  H().mirrors[id].text = std::move(mirrored);
}

void ApplyShow(int id, bool show) {
  std::lock_guard<std::mutex> hold(H().lock);
  H().mirrors[id].shown = show;
}

// Without a hook a box has nowhere to stand: it counts as dismissed at once.
void ShowRealQueuedBox(const QueuedOp&, std::shared_ptr<std::function<void()>> after) {
  QueuedBoxClosed(*after, true);
}

MessageBoxHook& BoxHook() { return H().boxHook; }

std::vector<std::function<void()>>& HookBoxes() { return H().hookBoxes; }

}  // namespace window_layer

// --- The loop ---------------------------------------------------------------------------------------

void HeadlessPump(int timeoutMs) {
  Headless& h = H();
  using std::chrono::steady_clock;
  SocketWaitItem items[kMaxWatched];
  int count = 0;
  for (const Watch& w : h.watched) {
    if (count == kMaxWatched) break;
    items[count++] = {w.socket, true, false, false};
  }
  const int readCount = count;
  // Writable notices: their sockets join the wait for room, their times bound it.
  auto now = steady_clock::now();
  for (const Writable& w : h.writables) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(w.due - now).count();
    const int leftMs = static_cast<int>(std::max<long long>(left, 0));
    if (timeoutMs == kWaitInfinite || leftMs < timeoutMs) timeoutMs = leftMs;
    if (w.socket != kNoSocket && count < kMaxWatched) items[count++] = {w.socket, false, true, false};
  }
  const int n = SocketWait(items, count, h.wake, timeoutMs);
  if (n == kWaitStopped) {
    // Reset before draining: a change queued after this point sets the wake again.
    EventReset(h.wake);
    Drain();
  }
  if (n > 0) ServeSockets(items, readCount);
  // The notices whose socket has room or whose time has come, each called once; a call may ask
  // for a new notice, which waits for the next turn.
  if (h.writables.empty()) return;
  now = steady_clock::now();
  std::vector<WritableNotice> due;
  for (auto it = h.writables.begin(); it != h.writables.end();) {
    bool room = false;
    for (int i = readCount; n > 0 && i < count; ++i)
      if (items[i].ready && items[i].socket == it->socket) room = true;
    // A wait that failed (a socket closed meanwhile, as Windows tells it) makes every notice
    // due: its caller learns what happened when it tries again.
    if (room || n == kWaitFailed || it->due <= now) {
      due.push_back(std::move(it->ready));
      it = h.writables.erase(it);
    } else {
      ++it;
    }
  }
  for (auto& ready : due) ready();
}

int NotifyWritable(intptr_t socket, int timeoutMs, WritableNotice ready) {
  Headless& h = H();
  if (++h.lastWritableId <= 0) h.lastWritableId = 1;
  const auto due = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(timeoutMs, 0));
  h.writables.push_back({h.lastWritableId, static_cast<Socket>(socket), due, std::move(ready)});
  return h.lastWritableId;
}

void CancelWritable(int id) {
  auto& list = H().writables;
  list.erase(std::remove_if(list.begin(), list.end(), [id](const Writable& w) { return w.id == id; }), list.end());
}

void HeadlessWake() { EventSet(H().wake); }

void HeadlessSetBoxSink(BoxSink sink) {
  if (!sink) {
    H().boxHook = {};
    return;
  }
  H().boxHook = [sink = std::move(sink)](const MessageBoxRecord& box) {
    sink(box);
    return true;
  };
}

void HeadlessQueueFileAnswer(const std::string& path) { H().fileAnswers.push_back(path); }

FileDialogOutcome HeadlessLastFileDialog() { return H().lastFileDialog; }

// --- Process --------------------------------------------------------------------------------------

void PlatformStartup() {
  Headless& h = H();
  h.windowThread = std::this_thread::get_id();
  if (h.wake == kNoEvent) h.wake = EventCreate();
}

void PlatformShutdown() {}

// --- The dialog -----------------------------------------------------------------------------------

WindowHandle DialogCreate(const DialogTemplate& tmpl, DialogProc proc) {
  Headless& h = H();
  if (h.window || h.wake == kNoEvent) return nullptr;
  ForgetWindow();
  auto* dlg = new DialogWindow;
  dlg->proc = proc;
  dlg->caption = tmpl.caption ? tmpl.caption : "";
  dlg->width = tmpl.width;
  dlg->height = tmpl.height;
  {
    std::lock_guard<std::mutex> hold(h.lock);
    for (int i = 0; i < tmpl.controlCount; ++i) {
      const ControlTemplate& c = tmpl.controls[i];
      if (c.id == -1) continue;
      Mirror& m = h.mirrors[c.id];
      m.cls = c.cls;
      m.multiLine = c.style & kStyleMultiLine;
      m.text = c.caption ? c.caption : "";
      if (c.cls == ControlClass::ListView) dlg->lists[c.id];
    }
  }
  h.window = dlg;
  proc(dlg, WM_INITDIALOG, 0, 0);
  return dlg;
}

int DialogRunModal(WindowHandle window) {
  if (!window) return -1;
  while (!window->ended) HeadlessPump(kWaitInfinite);
  return window->result;
}

int DialogBoxRun(const DialogTemplate& tmpl, DialogProc proc) {
  WindowHandle window = DialogCreate(tmpl, proc);
  if (!window) return -1;
  const int result = DialogRunModal(window);
  DialogDestroy(window);
  return result;
}

void DialogDestroy(WindowHandle window) {
  if (!window) return;
  if (H().window == window) {
    H().window = nullptr;
    ForgetWindow();
  }
  delete window;
}

void EndDialog(WindowHandle window, int result) {
  if (!window) return;
  window->ended = true;
  window->result = result;
}

bool DialogHasEnded(WindowHandle window, int* result) {
  if (!window || !window->ended) return false;
  if (result) *result = window->result;
  return true;
}

void RequestClose(WindowHandle window) {
  if (window && !window->ended) window->Send(WM_CLOSE, 0, 0);
}

int GetWindowCaption(WindowHandle window, char* buffer, int size) {
  return CopyOut(window ? window->caption : std::string(), buffer, size);
}

void SetWindowCaption(WindowHandle window, const char* text) {
  if (window) window->caption = text ? text : "";
}

void SetWindowIcons(WindowHandle, const IconTemplate&) {}

// No screen: the window stands at the origin of an empty one.
void GetScreenSize(int* width, int* height) {
  *width = 0;
  *height = 0;
}

WindowRect GetWindowRect(WindowHandle window) {
  return window ? WindowRect{window->x, window->y, window->width, window->height} : WindowRect{0, 0, 0, 0};
}

void MoveWindowTo(WindowHandle window, int x, int y) {
  if (!window) return;
  window->x = x;
  window->y = y;
}

Brush* CreateSolidBrush(uint32_t rgb) { return new Brush{rgb}; }

void DeleteBrush(Brush* brush) { delete brush; }

// --- Controls -------------------------------------------------------------------------------------

void SetCheckState(int id, int state) {
  std::lock_guard<std::mutex> hold(H().lock);
  H().mirrors[id].check = state != 0 ? 1 : 0;
}

void SetIpAddress(int id, uint32_t a) {
  std::lock_guard<std::mutex> hold(H().lock);
  Mirror& m = H().mirrors[id];
  m.address = a;
  m.text = FormatAddress(a);
}

int ComboAddString(int id, const char* text) {
  std::string t = text ? text : "";
  std::lock_guard<std::mutex> hold(H().lock);
  auto found = H().mirrors.find(id);
  if (found == H().mirrors.end()) return -1;
  auto& items = found->second.items;
  // A sorted list: after the items that do not compare greater, case ignored.
  auto less = [](const std::string& a, const std::string& b) {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
      return std::tolower(static_cast<unsigned char>(x)) < std::tolower(static_cast<unsigned char>(y));
    });
  };
  auto pos = std::upper_bound(items.begin(), items.end(), t,
                              [&](const std::string& v, const auto& item) { return less(v, item.first); });
  const int index = static_cast<int>(pos - items.begin());
  items.insert(pos, {t, 0});
  int& sel = found->second.curSel;
  if (sel >= index) ++sel;  // the selected item keeps its selection
  return index;
}

void ComboSetItemData(int id, int index, intptr_t data) {
  std::lock_guard<std::mutex> hold(H().lock);
  auto& items = H().mirrors[id].items;
  if (index >= 0 && index < static_cast<int>(items.size())) items[static_cast<size_t>(index)].second = data;
}

void ComboSetCurSel(int id, int index) {
  std::lock_guard<std::mutex> hold(H().lock);
  Mirror& m = H().mirrors[id];
  m.curSel = index >= 0 && index < static_cast<int>(m.items.size()) ? index : -1;
}

void ListSetExtendedStyle(int id, uint32_t mask, uint32_t style) {
  if (auto* list = List(id)) list->style = (list->style & ~mask) | (style & mask);
}

uint32_t ListGetExtendedStyle(int id) {
  auto* list = List(id);
  return list ? list->style : 0;
}

void ListInsertColumn(int id, int column, const char* title, int width) {
  auto* list = List(id);
  if (!list) return;
  const auto at = static_cast<size_t>(std::clamp(column, 0, static_cast<int>(list->columns.size())));
  list->columns.insert(list->columns.begin() + static_cast<std::ptrdiff_t>(at), {title ? title : "", width});
  for (auto& row : list->rows)
    if (row.size() >= at) row.insert(row.begin() + static_cast<std::ptrdiff_t>(at), std::string());
}

int ListGetColumnCount(int id) {
  auto* list = List(id);
  return list ? static_cast<int>(list->columns.size()) : 0;
}

int ListGetColumnWidth(int id, int column) {
  auto* list = List(id);
  if (!list || column < 0 || column >= static_cast<int>(list->columns.size())) return 0;
  return list->columns[static_cast<size_t>(column)].second;
}

int ListGetColumnTitle(int id, int column, char* buffer, int size) {
  auto* list = List(id);
  if (!list || column < 0 || column >= static_cast<int>(list->columns.size())) return CopyOut("", buffer, size);
  return CopyOut(list->columns[static_cast<size_t>(column)].first, buffer, size);
}

int ListGetItemCount(int id) {
  auto* list = List(id);
  return list ? static_cast<int>(list->rows.size()) : 0;
}

int ListGetItemText(int id, int row, int column, char* buffer, int size) {
  auto* list = List(id);
  if (!list || row < 0 || row >= static_cast<int>(list->rows.size()) || column < 0) return CopyOut("", buffer, size);
  const auto& cells = list->rows[static_cast<size_t>(row)];
  return CopyOut(static_cast<size_t>(column) < cells.size() ? cells[static_cast<size_t>(column)] : std::string(),
                 buffer, size);
}

int ListInsertItem(int id, int row, const char* text) {
  auto* list = List(id);
  if (!list) return -1;
  row = std::clamp(row, 0, static_cast<int>(list->rows.size()));
  std::vector<std::string> cells(std::max<size_t>(list->columns.size(), 1));
  cells[0] = text ? text : "";
  list->rows.insert(list->rows.begin() + row, std::move(cells));
  return row;
}

void ListSetItemText(int id, int row, int column, const char* text) {
  auto* list = List(id);
  if (!list || row < 0 || row >= static_cast<int>(list->rows.size()) || column < 0) return;
  auto& cells = list->rows[static_cast<size_t>(row)];
  if (static_cast<size_t>(column) >= cells.size()) cells.resize(static_cast<size_t>(column) + 1);
  cells[static_cast<size_t>(column)] = text ? text : "";
}

void ListInsertRows(int id, int row, const std::vector<std::vector<std::string>>& rows) {
  auto* list = List(id);
  if (!list) return;
  row = std::clamp(row, 0, static_cast<int>(list->rows.size()));
  const size_t width = std::max<size_t>(list->columns.size(), 1);
  std::vector<std::vector<std::string>> cells;
  cells.reserve(rows.size());
  for (const auto& given : rows) {
    cells.push_back(given);
    if (cells.back().size() < width) cells.back().resize(width);
  }
  list->rows.insert(list->rows.begin() + row, std::make_move_iterator(cells.begin()),
                    std::make_move_iterator(cells.end()));
}

void ListDeleteAllItems(int id) {
  if (auto* list = List(id)) list->rows.clear();
}

// --- Socket notices -------------------------------------------------------------------------------

bool WatchSocket(WindowHandle window, intptr_t socket, unsigned message) {
  Headless& h = H();
  if (!window || static_cast<int>(h.watched.size()) >= kMaxWatched) return false;
  if (SocketSetNonBlocking(socket) != 0) return false;
  UnwatchSocket(socket);
  h.watched.push_back({socket, message});
  return true;
}

void UnwatchSocket(intptr_t socket) {
  auto& watched = H().watched;
  watched.erase(std::remove_if(watched.begin(), watched.end(), [socket](const Watch& w) { return w.socket == socket; }),
                watched.end());
}

// --- Message boxes --------------------------------------------------------------------------------

void MessageBoxShow(WindowHandle, const char* text, const char* caption, BoxIcon icon,
                    std::function<void()> afterClose) {
  std::string t = text ? text : "", c = caption ? caption : "";
  if (QueueBoxOffWindowThread(t, c, icon, afterClose)) return;
  Headless& h = H();
  if (h.boxHook && !h.boxHook({t, c, icon, false})) {
    // Kept open: the window thread goes on turning its loop until the box is dismissed.
    bool closed = false;
    h.hookBoxes.push_back([&closed] { closed = true; });
    while (!closed) HeadlessPump(10);
  }
  if (afterClose) afterClose();
}

void SetMessageBoxHook(MessageBoxHook hook) { H().boxHook = std::move(hook); }

void DismissMessageBox() {
  auto& boxes = H().hookBoxes;
  if (boxes.empty()) return;
  auto dismiss = std::move(boxes.back());
  boxes.pop_back();
  dismiss();
}

bool MessageBoxIsOpen() { return !H().hookBoxes.empty(); }

// --- File dialogs ---------------------------------------------------------------------------------

FileDialogOutcome RunFileDialog(WindowHandle, const FileDialogSpec& spec, std::string* path, int* errorCode) {
  Headless& h = H();
  FileDialogAnswer answer{FileDialogOutcome::Cancelled, {}, 0};
  if (h.fileHook) {
    answer = h.fileHook(spec);
  } else if (!h.fileAnswers.empty()) {
    answer = {FileDialogOutcome::Chosen, std::move(h.fileAnswers.front()), 0};
    h.fileAnswers.pop_front();
  }
  // A name exists as typed when it opens as a regular file.
  ApplyDialogDefaultExtension(spec, &answer, "/\\", [](const std::string& typed) {
    int error = 0;
    const FileHandle existing = OpenRegularForReading(typed, &error);
    if (existing == kNoFile) return false;
    FileClose(existing);
    return true;
  });
  if (answer.outcome == FileDialogOutcome::Chosen && answer.path.size() > spec.maxPath)
    answer = {FileDialogOutcome::Failed, {}, kFileDialogBufferTooSmall};
  if (errorCode) *errorCode = answer.outcome == FileDialogOutcome::Failed ? answer.errorCode : 0;
  if (answer.outcome == FileDialogOutcome::Chosen) *path = answer.path;
  h.lastFileDialog = answer.outcome;
  return answer.outcome;
}

void SetFileDialogHook(FileDialogHook hook) { H().fileHook = std::move(hook); }
