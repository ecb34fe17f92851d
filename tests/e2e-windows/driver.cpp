// driver.cpp -- plays the user of korrin-test.exe through window messages, for the Wine
// end-to-end suite. Reads one command per line on standard input and answers each with one line
// on standard output: "ok ..." or "error ...". Texts are UTF-8 with \\, \r, \n and \t escaped.
//
//   window MS               wait up to MS ms for the console's window; answers its caption
//   caption                 the window's caption
//   count                   the number of controls in the window
//   text ID                 a control's text
//   settext ID TEXT         sets a control's text, as typing would
//   click ID                presses a button (or ticks a check box)
//   key ID VK               presses a key (a virtual-key code) with the focus in a control
//   check ID                1 when a check box is ticked
//   answers ID MS           asks for a control's text (WM_GETTEXT) every 10 ms for MS ms, as a
//                           screen reader would; answers the longest wait for an answer in ms
//                           and the number of questions
//   visible ID              1 when a control is shown
//   ip ID                   an address control's address, dotted
//   setip ID A.B.C.D        sets an address control's address
//   combo ID                the current selection's index, then each item as TEXT=DATA
//   select ID INDEX         selects a drop-down list's item, as the user does
//   columns ID              a list view's column titles
//   rows ID                 a list view's rows, cells separated by \t, rows by " | "
//   box MS                  waits for a message box; answers CAPTION|TEXT
//   boxok                   presses OK on the message box
//   boxes                   1 when a message box is open, else 0
//   open MS PATH            waits for a file dialog; answers its filters, then chooses PATH
//   filters MS              waits for a file dialog and answers its title and filters
//   cancel MS               waits for a file dialog and cancels it
//   shot PATH               writes what the screen shows of the window to a 24-bit .bmp file
//   close                   closes the window, as its close box does
//   gone MS                 waits for the window to be gone
//   resources PATH          the resources of a program file: its icon's images and language,
//                           its version's description, its manifest's execution level and
//                           whether it names the common controls; then whether it holds the
//                           dialog 101 in Russian (1049)
//   layout                  the window's client size, then each control as ID CLASS X,Y,W,H
//                           (client pixels), in the order of the window's children
//   post MSG                posts the message number MSG to the window (no parameters)
//   localtime               the local time as GetLocalTime gives it: HHMM DDMMYY
//   quit
#include <winsock2.h>
#include <windows.h>
#include <commctrl.h>
#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

HWND mainWindow = nullptr;

std::string Utf8(const std::wstring& w) {
  if (w.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
  std::string s(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr, nullptr);
  return s;
}

std::wstring Wide(const std::string& s) {
  if (s.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

std::string Escape(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '\\') out += "\\\\";
    else if (c == '\r') out += "\\r";
    else if (c == '\n') out += "\\n";
    else if (c == '\t') out += "\\t";
    else out += c;
  }
  return out;
}

std::string Unescape(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\' || i + 1 == s.size()) {
      out += s[i];
      continue;
    }
    char c = s[++i];
    out += c == 'r' ? '\r' : c == 'n' ? '\n' : c == 't' ? '\t' : c;
  }
  return out;
}

std::wstring Text(HWND hwnd) {
  // WM_GETTEXT is carried across processes by the system.
  LRESULT n = SendMessageW(hwnd, WM_GETTEXTLENGTH, 0, 0);
  std::wstring w(static_cast<size_t>(n) + 1, L'\0');
  LRESULT got = SendMessageW(hwnd, WM_GETTEXT, w.size(), reinterpret_cast<LPARAM>(w.data()));
  w.resize(static_cast<size_t>(got));
  return w;
}

std::wstring ClassOf(HWND hwnd) {
  wchar_t name[64] = {};
  GetClassNameW(hwnd, name, 64);
  return name;
}

// Memory in the console's process, for the messages whose pointers the system does not carry.
class Remote {
 public:
  explicit Remote(HWND window, size_t size) : size_(size) {
    DWORD pid = 0;
    GetWindowThreadProcessId(window, &pid);
    process_ = OpenProcess(PROCESS_VM_OPERATION | PROCESS_VM_READ | PROCESS_VM_WRITE, FALSE, pid);
    if (process_) memory_ = VirtualAllocEx(process_, nullptr, size, MEM_COMMIT, PAGE_READWRITE);
  }
  ~Remote() {
    if (memory_) VirtualFreeEx(process_, memory_, 0, MEM_RELEASE);
    if (process_) CloseHandle(process_);
  }
  bool ok() const { return memory_ != nullptr; }
  char* at(size_t offset) const { return static_cast<char*>(memory_) + offset; }
  bool Write(size_t offset, const void* data, size_t n) {
    return WriteProcessMemory(process_, at(offset), data, n, nullptr);
  }
  bool Read(size_t offset, void* data, size_t n) {
    return ReadProcessMemory(process_, at(offset), data, n, nullptr);
  }

 private:
  size_t size_;
  HANDLE process_ = nullptr;
  void* memory_ = nullptr;
};

struct FindMain {
  HWND found = nullptr;
};

BOOL CALLBACK FindMainProc(HWND hwnd, LPARAM param) {
  if (ClassOf(hwnd) != L"#32770") return TRUE;
  std::wstring caption = Text(hwnd);
  if (caption.rfind(L"Korrin Form Test", 0) == 0) {
    reinterpret_cast<FindMain*>(param)->found = hwnd;
    return FALSE;
  }
  return TRUE;
}

HWND FindMainWindow() {
  FindMain f;
  EnumWindows(FindMainProc, reinterpret_cast<LPARAM>(&f));
  return f.found;
}

// A visible dialog owned by the main window: a message box or a file dialog.
struct FindOwned {
  HWND owner;
  bool fileDialog;
  HWND found = nullptr;
};

bool IsFileDialog(HWND hwnd) {
  // The file name box of the open and save dialogs.
  return GetDlgItem(hwnd, 0x480) != nullptr || GetDlgItem(hwnd, 0x47c) != nullptr;
}

BOOL CALLBACK FindOwnedProc(HWND hwnd, LPARAM param) {
  auto* f = reinterpret_cast<FindOwned*>(param);
  if (hwnd == f->owner || !IsWindowVisible(hwnd) || ClassOf(hwnd) != L"#32770") return TRUE;
  if (GetWindow(hwnd, GW_OWNER) != f->owner) return TRUE;
  if (IsFileDialog(hwnd) != f->fileDialog) return TRUE;
  f->found = hwnd;
  return FALSE;
}

HWND FindOwnedDialog(bool fileDialog) {
  if (!mainWindow) return nullptr;
  FindOwned f{mainWindow, fileDialog};
  EnumWindows(FindOwnedProc, reinterpret_cast<LPARAM>(&f));
  return f.found;
}

HWND WaitFor(bool fileDialog, int ms) {
  const ULONGLONG until = GetTickCount64() + static_cast<ULONGLONG>(ms);
  for (;;) {
    if (HWND h = FindOwnedDialog(fileDialog)) return h;
    if (GetTickCount64() >= until) return nullptr;
    Sleep(50);
  }
}

// Every control is a child window of the dialog with the template's identifier.
HWND ControlOf(const std::string& id) {
  return mainWindow ? GetDlgItem(mainWindow, std::atoi(id.c_str())) : nullptr;
}

std::string BoxText(HWND box) {
  // The message text is the static with the identifier 0xFFFF.
  if (HWND text = GetDlgItem(box, 0xFFFF)) return Utf8(Text(text));
  std::string all;
  for (HWND c = GetWindow(box, GW_CHILD); c; c = GetWindow(c, GW_HWNDNEXT))
    if (ClassOf(c) == L"Static") all += Utf8(Text(c));
  return all;
}

std::string ComboItems(HWND combo, bool withData) {
  std::string out;
  const int n = static_cast<int>(SendMessageW(combo, CB_GETCOUNT, 0, 0));
  for (int i = 0; i < n; ++i) {
    LRESULT length = SendMessageW(combo, CB_GETLBTEXTLEN, i, 0);
    std::wstring w(static_cast<size_t>(length > 0 ? length : 0) + 1, L'\0');
    LRESULT got = SendMessageW(combo, CB_GETLBTEXT, i, reinterpret_cast<LPARAM>(w.data()));
    w.resize(static_cast<size_t>(got > 0 ? got : 0));
    if (!out.empty()) out += ";";
    out += Utf8(w);
    if (withData) {
      out += '=';
      out += std::to_string(SendMessageW(combo, CB_GETITEMDATA, i, 0));
    }
  }
  return out;
}

std::string ListCell(HWND list, Remote& remote, int row, int column) {
  constexpr size_t kText = 512;
  LVITEMW item{};
  item.iSubItem = column;
  item.cchTextMax = kText / sizeof(wchar_t);
  item.pszText = reinterpret_cast<wchar_t*>(remote.at(sizeof item));
  remote.Write(0, &item, sizeof item);
  const LRESULT n = SendMessageW(list, LVM_GETITEMTEXTW, row, reinterpret_cast<LPARAM>(remote.at(0)));
  std::wstring w(static_cast<size_t>(n > 0 ? n : 0), L'\0');
  if (n > 0) remote.Read(sizeof item, w.data(), static_cast<size_t>(n) * sizeof(wchar_t));
  return Utf8(w);
}

int HeaderCount(HWND list) {
  HWND header = reinterpret_cast<HWND>(SendMessageW(list, LVM_GETHEADER, 0, 0));
  return header ? static_cast<int>(SendMessageW(header, HDM_GETITEMCOUNT, 0, 0)) : 0;
}

// Reads the icon, version and manifest resources of a program file without running it.
std::string Resources(const std::string& path) {
  HMODULE module = LoadLibraryExW(Wide(path).c_str(), nullptr,
                                  LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
  if (!module) return "error cannot load " + path;
  std::string out;
  // The icon group: a header of three words, then 14 bytes per image.
  constexpr WORD kRussian = MAKELANGID(LANG_RUSSIAN, SUBLANG_DEFAULT);
  if (HRSRC group = FindResourceExW(module, RT_GROUP_ICON, MAKEINTRESOURCEW(102), kRussian)) {
    const auto* bytes = static_cast<const BYTE*>(LockResource(LoadResource(module, group)));
    const WORD count = *reinterpret_cast<const WORD*>(bytes + 4);
    out += "icon=";
    for (WORD i = 0; i < count; ++i) {
      const BYTE* entry = bytes + 6 + 14 * i;
      const WORD bits = *reinterpret_cast<const WORD*>(entry + 6);
      if (i) out += ',';
      out += std::to_string(entry[0]);
      out += 'x';
      out += std::to_string(entry[1]);
      out += 'x';
      out += std::to_string(1 << bits);
    }
    out += "@1049";
  } else {
    out += "icon=none";
  }
  if (HRSRC version = FindResourceW(module, MAKEINTRESOURCEW(1), RT_VERSION)) {
    // The description's value follows its key in the version block, in UTF-16.
    const auto* bytes = static_cast<const wchar_t*>(LockResource(LoadResource(module, version)));
    const size_t n = SizeofResource(module, version) / sizeof(wchar_t);
    const std::wstring block(bytes, n);
    const std::wstring key = L"FileDescription";
    size_t at = block.find(key);
    if (at != std::wstring::npos) {
      at += key.size();
      while (at < n && block[at] == 0) ++at;
      out += " description=" + Utf8(block.c_str() + at);
    }
  }
  if (HRSRC manifest = FindResourceW(module, MAKEINTRESOURCEW(1), RT_MANIFEST)) {
    const char* text = static_cast<const char*>(LockResource(LoadResource(module, manifest)));
    const std::string xml(text, SizeofResource(module, manifest));
    const size_t level = xml.find("level=\"");
    out += " level=" + (level == std::string::npos ? std::string("none")
                                                    : xml.substr(level + 7, xml.find('"', level + 7) - level - 7));
    out += std::string(" common-controls=") +
           (xml.find("Common-Controls") == std::string::npos ? "unnamed" : "named");
  }
  out += FindResourceExW(module, RT_DIALOG, MAKEINTRESOURCEW(101), kRussian) ? " dialog=101@1049"
                                                                               : " dialog=none";
  FreeLibrary(module);
  return "ok " + out;
}

std::string Layout(HWND window) {
  RECT client;
  GetClientRect(window, &client);
  std::string out = std::to_string(client.right) + "x" + std::to_string(client.bottom);
  for (HWND c = GetWindow(window, GW_CHILD); c; c = GetWindow(c, GW_HWNDNEXT)) {
    wchar_t cls[64] = {};
    GetClassNameW(c, cls, 64);
    RECT r;
    GetWindowRect(c, &r);
    MapWindowPoints(nullptr, window, reinterpret_cast<POINT*>(&r), 2);
    char item[160];
    std::snprintf(item, sizeof item, " | %d %s %ld,%ld,%ld,%ld", static_cast<short>(GetDlgCtrlID(c)),
                  Utf8(cls).c_str(), r.left, r.top, r.right - r.left, r.bottom - r.top);
    out += item;
  }
  return out;
}

std::string Run(const std::string& line) {
  const size_t space = line.find(' ');
  const std::string command = line.substr(0, space);
  const std::string rest = space == std::string::npos ? "" : line.substr(space + 1);
  const size_t space2 = rest.find(' ');
  const std::string first = rest.substr(0, space2);
  const std::string second = space2 == std::string::npos ? "" : rest.substr(space2 + 1);

  if (command == "window") {
    const ULONGLONG until = GetTickCount64() + std::strtoull(first.c_str(), nullptr, 10);
    while (!(mainWindow = FindMainWindow()) || !IsWindowVisible(mainWindow)) {
      if (GetTickCount64() >= until) return "error no window";
      Sleep(50);
    }
    return "ok " + Escape(Utf8(Text(mainWindow)));
  }
  if (command == "quit") return "ok";
  if (command == "resources") return Resources(rest);
  if (command == "localtime") {
    SYSTEMTIME t;
    GetLocalTime(&t);
    char text[32];
    std::snprintf(text, sizeof text, "%02u%02u %02u%02u%02u", t.wHour, t.wMinute, t.wDay, t.wMonth,
                  t.wYear % 100);
    return std::string("ok ") + text;
  }
  if (!mainWindow) return "error no window yet";
  if (command == "caption") return "ok " + Escape(Utf8(Text(mainWindow)));
  if (command == "layout") return "ok " + Layout(mainWindow);
  if (command == "post") {
    PostMessageW(mainWindow, static_cast<UINT>(std::strtoul(rest.c_str(), nullptr, 10)), 0, 0);
    return "ok";
  }
  if (command == "count") {
    int n = 0;
    for (HWND c = GetWindow(mainWindow, GW_CHILD); c; c = GetWindow(c, GW_HWNDNEXT)) ++n;
    return "ok " + std::to_string(n);
  }
  if (command == "shot") {
    RECT r;
    GetWindowRect(mainWindow, &r);
    const int w = r.right - r.left, h = r.bottom - r.top;
    HDC screen = GetDC(nullptr);
    HDC memory = CreateCompatibleDC(screen);
    HBITMAP bitmap = CreateCompatibleBitmap(screen, w, h);
    HGDIOBJ old = SelectObject(memory, bitmap);
    BitBlt(memory, 0, 0, w, h, screen, r.left, r.top, SRCCOPY);
    SelectObject(memory, old);
    BITMAPINFOHEADER info{};
    info.biSize = sizeof info;
    info.biWidth = w;
    info.biHeight = h;
    info.biPlanes = 1;
    info.biBitCount = 24;
    const int stride = (w * 3 + 3) & ~3;
    std::vector<char> pixels(static_cast<size_t>(stride) * static_cast<size_t>(h));
    GetDIBits(memory, bitmap, 0, static_cast<UINT>(h), pixels.data(),
              reinterpret_cast<BITMAPINFO*>(&info), DIB_RGB_COLORS);
    DeleteObject(bitmap);
    DeleteDC(memory);
    ReleaseDC(nullptr, screen);
    BITMAPFILEHEADER file{};
    file.bfType = 0x4D42;
    file.bfOffBits = sizeof file + sizeof info;
    file.bfSize = file.bfOffBits + static_cast<DWORD>(pixels.size());
    FILE* f = _wfopen(Wide(rest).c_str(), L"wb");
    if (!f) return "error cannot write " + rest;
    std::fwrite(&file, sizeof file, 1, f);
    std::fwrite(&info, sizeof info, 1, f);
    std::fwrite(pixels.data(), 1, pixels.size(), f);
    std::fclose(f);
    return "ok " + std::to_string(w) + "x" + std::to_string(h);
  }
  if (command == "close") {
    PostMessageW(mainWindow, WM_SYSCOMMAND, SC_CLOSE, 0);
    return "ok";
  }
  if (command == "gone") {
    const ULONGLONG until = GetTickCount64() + std::strtoull(first.c_str(), nullptr, 10);
    while (IsWindow(mainWindow)) {
      if (GetTickCount64() >= until) return "error still there";
      Sleep(50);
    }
    return "ok";
  }
  if (command == "box") {
    HWND box = WaitFor(false, std::atoi(first.c_str()));
    if (!box) return "error no box";
    return "ok " + Escape(Utf8(Text(box))) + "|" + Escape(BoxText(box));
  }
  if (command == "boxok") {
    HWND box = FindOwnedDialog(false);
    if (!box) return "error no box";
    PostMessageW(box, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED),
                 reinterpret_cast<LPARAM>(GetDlgItem(box, IDOK)));
    const ULONGLONG until = GetTickCount64() + 5000;
    while (IsWindow(box)) {
      if (GetTickCount64() >= until) return "error box stays";
      Sleep(20);
    }
    return "ok";
  }
  if (command == "boxes") return std::string("ok ") + (FindOwnedDialog(false) ? "1" : "0");
  if (command == "open" || command == "filters" || command == "cancel") {
    HWND dialog = WaitFor(true, std::atoi(first.c_str()));
    if (!dialog) return "error no file dialog";
    std::string filters = Utf8(Text(dialog));
    if (HWND types = GetDlgItem(dialog, 0x470)) filters += "|" + ComboItems(types, false);
    if (command == "filters") return "ok " + Escape(filters);
    if (command == "cancel") {
      PostMessageW(dialog, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), 0);
      return "ok " + Escape(filters);
    }
    HWND name = GetDlgItem(dialog, 0x47c);
    if (!name) name = GetDlgItem(dialog, 0x480);
    SendMessageW(name, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(Wide(Unescape(second)).c_str()));
    PostMessageW(dialog, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED),
                 reinterpret_cast<LPARAM>(GetDlgItem(dialog, IDOK)));
    const ULONGLONG until = GetTickCount64() + 5000;
    while (IsWindow(dialog) && IsWindowVisible(dialog)) {
      if (GetTickCount64() >= until) return "error file dialog stays";
      Sleep(20);
    }
    return "ok " + Escape(filters);
  }

  HWND control = ControlOf(first);
  if (!control) return "error no control " + first;
  if (command == "text") return "ok " + Escape(Utf8(Text(control)));
  if (command == "settext") {
    SendMessageW(control, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(Wide(Unescape(second)).c_str()));
    return "ok";
  }
  if (command == "click") {
    // Posted, as a click is: the console may answer with a modal box.
    PostMessageW(control, BM_CLICK, 0, 0);
    return "ok";
  }
  if (command == "key") {
    const WPARAM vk = static_cast<WPARAM>(std::atoi(second.c_str()));
    SetForegroundWindow(mainWindow);
    // The dialog moves the focus to the control, as a click or Tab would.
    SendMessageW(mainWindow, WM_NEXTDLGCTL, reinterpret_cast<WPARAM>(control), TRUE);
    PostMessageW(control, WM_KEYDOWN, vk, 1);
    PostMessageW(control, WM_KEYUP, vk, 0xC0000001);
    return "ok";
  }
  if (command == "check") return "ok " + std::to_string(SendMessageW(control, BM_GETCHECK, 0, 0));
  if (command == "answers") {
    LARGE_INTEGER frequency, before, after;
    QueryPerformanceFrequency(&frequency);
    const ULONGLONG until = GetTickCount64() + std::strtoull(second.c_str(), nullptr, 10);
    std::vector<wchar_t> buffer(1 << 16);
    double longest = 0;
    int questions = 0;
    while (GetTickCount64() < until) {
      DWORD_PTR result = 0;
      QueryPerformanceCounter(&before);
      if (!SendMessageTimeoutW(control, WM_GETTEXT, buffer.size(), reinterpret_cast<LPARAM>(buffer.data()),
                               SMTO_NORMAL, 30000, &result))
        return "error no answer within 30 s";
      QueryPerformanceCounter(&after);
      longest = std::max(longest, double(after.QuadPart - before.QuadPart) * 1000.0 / double(frequency.QuadPart));
      ++questions;
      Sleep(10);
    }
    char text[64];
    std::snprintf(text, sizeof text, "ok %.1f %d", longest, questions);
    return text;
  }
  if (command == "visible") return std::string("ok ") + (IsWindowVisible(control) ? "1" : "0");
  if (command == "ip") {
    Remote remote(control, sizeof(DWORD));
    if (!remote.ok()) return "error no memory in the console";
    DWORD address = 0;
    remote.Write(0, &address, sizeof address);
    SendMessageW(control, IPM_GETADDRESS, 0, reinterpret_cast<LPARAM>(remote.at(0)));
    remote.Read(0, &address, sizeof address);
    char text[32];
    std::snprintf(text, sizeof text, "%lu.%lu.%lu.%lu", (address >> 24) & 0xFF, (address >> 16) & 0xFF,
                  (address >> 8) & 0xFF, address & 0xFF);
    return std::string("ok ") + text;
  }
  if (command == "setip") {
    unsigned a, b, c, d;
    if (std::sscanf(second.c_str(), "%u.%u.%u.%u", &a, &b, &c, &d) != 4) return "error bad address";
    SendMessageW(control, IPM_SETADDRESS, 0, MAKEIPADDRESS(a, b, c, d));
    return "ok";
  }
  if (command == "combo")
    return "ok " + std::to_string(SendMessageW(control, CB_GETCURSEL, 0, 0)) + " " +
           ComboItems(control, true);
  if (command == "select") {
    SendMessageW(control, CB_SETCURSEL, std::atoi(second.c_str()), 0);
    // The list tells its dialog of a choice the user made.
    SendMessageW(mainWindow, WM_COMMAND, MAKEWPARAM(GetDlgCtrlID(control), CBN_SELCHANGE),
                 reinterpret_cast<LPARAM>(control));
    return "ok";
  }
  if (command == "columns") {
    Remote remote(control, 1024);
    if (!remote.ok()) return "error no memory in the console";
    std::string out;
    for (int i = 0; i < HeaderCount(control); ++i) {
      LVCOLUMNW col{};
      col.mask = LVCF_TEXT | LVCF_WIDTH;
      col.cchTextMax = 200;
      col.pszText = reinterpret_cast<wchar_t*>(remote.at(sizeof col));
      remote.Write(0, &col, sizeof col);
      SendMessageW(control, LVM_GETCOLUMNW, i, reinterpret_cast<LPARAM>(remote.at(0)));
      wchar_t title[200] = {};
      remote.Read(sizeof col, title, sizeof title - sizeof(wchar_t));
      const int width = static_cast<int>(SendMessageW(control, LVM_GETCOLUMNWIDTH, i, 0));
      if (!out.empty()) out += ";";
      out += Utf8(title) + "=" + std::to_string(width);
    }
    return "ok " + out;
  }
  if (command == "rows") {
    Remote remote(control, 2048);
    if (!remote.ok()) return "error no memory in the console";
    const int rows = static_cast<int>(SendMessageW(control, LVM_GETITEMCOUNT, 0, 0));
    const int columns = HeaderCount(control);
    std::string out = std::to_string(rows);
    for (int r = 0; r < rows; ++r) {
      out += " | ";
      for (int c = 0; c < columns; ++c) out += (c ? "\t" : "") + ListCell(control, remote, r, c);
    }
    return "ok " + Escape(out);
  }
  return "error unknown command " + command;
}

}  // namespace

int main() {
  // Answers end in "\n" alone, whatever the C library does with text.
  _setmode(_fileno(stdout), _O_BINARY);
  char buffer[70000];
  while (std::fgets(buffer, sizeof buffer, stdin)) {
    std::string line = buffer;
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    if (line.empty()) continue;
    const std::string answer = Run(line);
    std::fputs(answer.c_str(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
    if (line == "quit") break;
  }
  return 0;
}
