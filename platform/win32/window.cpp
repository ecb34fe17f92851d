// window.cpp -- the window layer on Win32: the dialog from its resource (or its template data)
// through the dialog manager, its controls and their operations.
#include "platform/win32/window_internal.h"

#include <commctrl.h>
#include <objbase.h>

#include <algorithm>
#include <cstring>

using namespace window_layer;

namespace {

// --- The in-memory dialog template -------------------------------------------------------------

// For a program without the dialog as a resource: builds the DLGTEMPLATE form of a dialog: the
// header, then each control's item, every item on a 32-bit boundary, texts in UTF-16.
class TemplateWriter {
 public:
  // The template is kept in 16-bit units, so a 32-bit boundary is simply an even number of words.
  std::vector<WORD> words;

  void Word(WORD w) { words.push_back(w); }
  // Low word first, which is how a DWORD lies in memory on Windows.
  void Dword(DWORD d) {
    Word(LOWORD(d));
    Word(HIWORD(d));
  }
  // Each wchar_t is one UTF-16 unit here, and a zero word ends the text. An empty text is
  // therefore a single zero word.
  void Text(const std::wstring& s) {
    for (wchar_t c : s) Word(static_cast<WORD>(c));
    Word(0);
  }
  // Counts from the start of the template: after 13 words one zero is added, and the next item
  // starts at word 14, byte 28. An even count adds nothing.
  void AlignDword() {
    if (words.size() % 2) Word(0);
  }
};

// The predefined classes of the dialog manager, by their atoms.
constexpr WORD kButtonAtom = 0x0080, kEditAtom = 0x0081, kStaticAtom = 0x0082, kComboAtom = 0x0085;

// Turns the layer's style bits into Win32 ones. The five bits tested first apply to every class;
// the others count only in the case of a class that knows them, so kStyleReadOnly on a push button
// has no effect.
DWORD ControlStyle(const ControlTemplate& c) {
  DWORD s = WS_CHILD | WS_VISIBLE;
  const uint32_t f = c.style;
  if (f & kStyleTabStop) s |= WS_TABSTOP;
  if (f & kStyleGroup) s |= WS_GROUP;
  if (f & kStyleBorder) s |= WS_BORDER;
  if (f & kStyleVScroll) s |= WS_VSCROLL;
  if (f & kStyleHScroll) s |= WS_HSCROLL;
  switch (c.cls) {
    case ControlClass::PushButton:
      s |= (f & kStyleDefPush) ? BS_DEFPUSHBUTTON : BS_PUSHBUTTON;
      if (f & kStyleFlat) s |= BS_FLAT;
      break;
    case ControlClass::CheckBox:
      // Without kStyleAutoCheck a click only notifies, and the mark changes when the program calls
      // SetCheckState.
      s |= (f & kStyleAutoCheck) ? BS_AUTOCHECKBOX : BS_CHECKBOX;
      break;
    case ControlClass::GroupBox:
      s |= BS_GROUPBOX;
      break;
    case ControlClass::Edit:
      s |= ES_LEFT;
      if (f & kStyleMultiLine) s |= ES_MULTILINE;
      if (f & kStyleReadOnly) s |= ES_READONLY;
      if (f & kStyleNumber) s |= ES_NUMBER;
      if (f & kStyleAutoHScroll) s |= ES_AUTOHSCROLL;
      if (f & kStyleAutoVScroll) s |= ES_AUTOVSCROLL;
      break;
    case ControlClass::Static:
      s |= SS_LEFT;
      break;
    case ControlClass::ComboBox:
      if (f & kStyleDropDownList) s |= CBS_DROPDOWNLIST;
      if (f & kStyleSort) s |= CBS_SORT;
      break;
    case ControlClass::IpAddress:
      break;
    case ControlClass::ListView:
      if (f & kStyleReport) s |= LVS_REPORT;
      if (f & kStyleAlignLeft) s |= LVS_ALIGNLEFT;
      break;
  }
  return s;
}

// The dialog manager reads this block by position alone: a field left out, added or moved shifts
// all that follows. The control count in the header must equal the number of items written by the
// loop.
std::vector<WORD> BuildTemplate(const DialogTemplate& t) {
  TemplateWriter w;
  // A visible pop-up with a caption and a system menu, the font of the template; no sizing
  // border, no minimise or maximise box.
  w.Dword(WS_POPUP | WS_VISIBLE | WS_CAPTION | WS_SYSMENU | DS_SETFONT | DS_FIXEDSYS);
  // No extended style; each item has the same empty field after its style.
  w.Dword(0);
  w.Word(static_cast<WORD>(t.controlCount));
  // The position, x then y, in dialog units as are the sizes after it.
  w.Word(0);
  w.Word(0);
  w.Word(static_cast<WORD>(t.width));
  w.Word(static_cast<WORD>(t.height));
  w.Word(0);  // no menu
  w.Word(0);  // the dialog class
  w.Text(win32::FromCp1251(t.caption ? t.caption : ""));
  // Point size and face name belong here only because the style has DS_SETFONT; without that bit
  // the dialog manager would take them for the first item.
  w.Word(static_cast<WORD>(t.pointSize));
  w.Text(win32::FromCp1251(t.fontFace ? t.fontFace : ""));
  for (int i = 0; i < t.controlCount; ++i) {
    const ControlTemplate& c = t.controls[i];
    // The texts before this point have any length, so each item, the first included, has to be
    // aligned anew.
    w.AlignDword();
    w.Dword(ControlStyle(c));
    w.Dword(0);
    w.Word(static_cast<WORD>(c.x));
    w.Word(static_cast<WORD>(c.y));
    w.Word(static_cast<WORD>(c.width));
    w.Word(static_cast<WORD>(c.height));
    w.Word(static_cast<WORD>(c.id));  // -1 is the placeholder 0xFFFF
    switch (c.cls) {
      case ControlClass::PushButton:
      case ControlClass::CheckBox:
      case ControlClass::GroupBox:
        // The word 0xFFFF says that the class follows as an atom in one word. A class without a
        // predefined atom is written as its name instead, as in the last two cases.
        w.Word(0xFFFF);
        w.Word(kButtonAtom);
        break;
      case ControlClass::Edit:
        w.Word(0xFFFF);
        w.Word(kEditAtom);
        break;
      case ControlClass::Static:
        w.Word(0xFFFF);
        w.Word(kStaticAtom);
        break;
      case ControlClass::ComboBox:
        w.Word(0xFFFF);
        w.Word(kComboAtom);
        break;
      case ControlClass::IpAddress:
        // This class and the list view's are registered by the common controls library, so
        // PlatformStartup must have run before a dialog with them is created.
        w.Text(WC_IPADDRESSW);
        break;
      case ControlClass::ListView:
        w.Text(WC_LISTVIEWW);
        break;
    }
    w.Text(win32::FromCp1251(c.caption ? c.caption : ""));
    w.Word(0);  // no creation data
  }
  return w.words;
}

// --- Keeping the mirrors -----------------------------------------------------------------------

uint32_t ReadAddress(HWND control) {
  DWORD address = 0;
  SendMessageW(control, IPM_GETADDRESS, 0, reinterpret_cast<LPARAM>(&address));
  return address;
}

// Takes a control's user-visible state into its mirror after the control told of a change.
void RefreshMirror(int id, HWND control) {
  // The lock is held for the lookup and again for the store, but not while the control is asked. A
  // sent message can run window code that takes this lock too, and std::mutex does not let one
  // thread take it twice. An id without a mirror is ignored.
  Layer& l = L();
  ControlClass cls;
  {
    std::lock_guard<std::mutex> hold(l.lock);
    auto it = l.mirrors.find(id);
    if (it == l.mirrors.end()) return;
    cls = it->second.cls;
  }
  switch (cls) {
    case ControlClass::Edit: {
      if (l.applying == id) return;  // the layer is setting this text and mirrors it itself
      std::string text = win32::ToCp1251(WindowText(control));
      std::lock_guard<std::mutex> hold(l.lock);
      l.mirrors[id].text = std::move(text);
      break;
    }
    case ControlClass::IpAddress: {
      const uint32_t address = ReadAddress(control);
      std::string text = win32::ToCp1251(WindowText(control));
      std::lock_guard<std::mutex> hold(l.lock);
      l.mirrors[id].address = address;
      l.mirrors[id].text = std::move(text);
      break;
    }
    case ControlClass::CheckBox: {
      // Only BST_CHECKED counts as 1; an indeterminate box is mirrored as 0.
      const int check = SendMessageW(control, BM_GETCHECK, 0, 0) == BST_CHECKED ? 1 : 0;
      std::lock_guard<std::mutex> hold(l.lock);
      l.mirrors[id].check = check;
      break;
    }
    case ControlClass::ComboBox: {
      const int sel = static_cast<int>(SendMessageW(control, CB_GETCURSEL, 0, 0));
      std::lock_guard<std::mutex> hold(l.lock);
      // CB_GETCURSEL gives CB_ERR when nothing is selected, and the mirror holds -1 for that.
      l.mirrors[id].curSel = sel < 0 ? -1 : sel;
      break;
    }
    default:
      break;
  }
}

// Before a command reaches the procedure, the single-line edits and address controls are read
// once more: what the procedure starts then sees exactly what the user sees, also where a
// control told of no change.
void RefreshInputs() {
  Layer& l = L();
  // The ids are gathered under the lock and the controls read after it is released, since
  // RefreshMirror takes the same lock itself.
  std::vector<int> ids;
  {
    std::lock_guard<std::mutex> hold(l.lock);
    for (const auto& [id, m] : l.mirrors)
      if ((m.cls == ControlClass::Edit && !m.multiLine) || m.cls == ControlClass::IpAddress)
        ids.push_back(id);
  }
  for (int id : ids)
    if (HWND c = Control(id)) RefreshMirror(id, c);
}

// Makes the GDI brush the first time a Brush is used for painting and keeps it in the window's
// map, so repaints do not create a new one each time. The window owns the handle until DeleteBrush
// or DialogDestroy frees it; callers must not.
HBRUSH BrushFor(DialogWindow* w, const Brush* brush) {
  auto it = w->brushes.find(brush);
  if (it != w->brushes.end()) return it->second;
  const uint32_t rgb = brush->rgb;
  // The layer's colours have red in the high byte, a COLORREF has it in the low one: 0xFF8000
  // becomes RGB(255, 128, 0), which is 0x000080FF.
  HBRUSH h = ::CreateSolidBrush(static_cast<COLORREF>(RGB((rgb >> 16) & 0xFF, (rgb >> 8) & 0xFF, rgb & 0xFF)));
  w->brushes[brush] = h;
  return h;
}

// WM_INITDIALOG arrives before the creating call returns, and its one parameter already carries
// the DialogWindow, so the template reaches DlgProc through this pointer. It is null outside a
// creation.
const DialogTemplate* creatingTemplate = nullptr;  // the template of the dialog being created

// Runs before the program's own WM_INITDIALOG, so that what the program sets there lands in
// mirrors that already have their class and first text. Clearing the map first drops the controls
// of an earlier dialog.
void SetUpControls(DialogWindow* w, const DialogTemplate& t) {
  Layer& l = L();
  {
    std::lock_guard<std::mutex> hold(l.lock);
    l.mirrors.clear();
    l.hwnd = w->hwnd;
    for (int i = 0; i < t.controlCount; ++i) {
      const ControlTemplate& c = t.controls[i];
      // Several controls may share the placeholder id -1, so it can name no single mirror or
      // window.
      if (c.id == -1) continue;
      Mirror& m = l.mirrors[c.id];
      m.cls = c.cls;
      m.multiLine = c.style & kStyleMultiLine;
      m.text = c.caption ? c.caption : "";
    }
  }
  for (int i = 0; i < t.controlCount; ++i) {
    const ControlTemplate& c = t.controls[i];
    if (c.id == -1) continue;
    HWND h = GetDlgItem(w->hwnd, c.id);
    // A multi-line box shows documents of any length the program sets.
    if (h && c.cls == ControlClass::Edit && (c.style & kStyleMultiLine))
      SendMessageW(h, EM_SETLIMITTEXT, 0, 0);
  }
}

INT_PTR CALLBACK DlgProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  Layer& l = L();
  if (message == WM_INITDIALOG) {
    auto* w = reinterpret_cast<DialogWindow*>(lParam);
    w->hwnd = hwnd;
    // The window and its handle are recorded before the program's procedure runs: it may call back
    // into the layer while DialogCreate has not yet returned.
    l.window = w;
    SetUpControls(w, *creatingTemplate);
    // The result goes back to the dialog manager, which on TRUE puts the focus on the default
    // control and on FALSE leaves it where the procedure put it.
    const INT_PTR r = w->Send(WM_INITDIALOG, 0, 0);
    {
      std::lock_guard<std::mutex> hold(l.lock);
      // Work queued by now gets its drain announced here. The flag is set under the lock, and
      // PostDrain is called only after the lock is released.
      if (!l.queue.empty()) l.drainPosted = true;
      else return r;
    }
    PostDrain();
    return r;
  }
  DialogWindow* w = l.window;
  // Some messages, WM_SETFONT for one, come before WM_INITDIALOG, when no window is recorded yet;
  // they are left to the dialog manager.
  if (!w || w->hwnd != hwnd) return FALSE;
  switch (message) {
    case WM_COMMAND: {
      const int id = LOWORD(wParam);
      const unsigned code = HIWORD(wParam);
      // lParam is the control's handle, and zero when no control sent the command. The mirror is
      // brought up to date first, so that the procedure reads the new value.
      if (lParam) RefreshMirror(id, reinterpret_cast<HWND>(lParam));
      // BN_CLICKED is 0, so a command without a control, such as the IDCANCEL that Escape
      // produces, also refreshes the inputs.
      if (code == BN_CLICKED) RefreshInputs();
      return w->Send(WM_COMMAND, wParam, 0) ? TRUE : FALSE;
    }
    case WM_CLOSE:
      w->Send(WM_CLOSE, 0, 0);
      // TRUE whatever the procedure answered: otherwise the dialog manager would add its own
      // handling, which turns the close into an IDCANCEL command.
      return TRUE;
    case WM_CTLCOLORSTATIC: {
      const int id = GetDlgCtrlID(reinterpret_cast<HWND>(lParam));
      // The procedure is given the control's id in place of a handle and answers with a Brush or
      // null. Read-only edits ask for their colours through this message as well. For this message
      // the dialog procedure returns the GDI brush itself, not TRUE.
      auto* brush = reinterpret_cast<const Brush*>(w->Send(WM_CTLCOLORSTATIC, 0, id));
      // The device context is left as it is; only the background brush changes.
      return brush ? reinterpret_cast<INT_PTR>(BrushFor(w, brush)) : FALSE;
    }
    case kDrainMessage:
      Drain();
      return TRUE;
    case WM_TIMER:
      if (wParam != kDrainTimer) return FALSE;
      Drain();
      return TRUE;
    default:
      break;
  }
  // A socket's notice (WSAAsyncSelect posts it) goes to the procedure as it is, also one that
  // was posted before the socket was let go and arrives after: its number may mean something
  // else to the dialog manager (WM_USER+2 is DM_REPOSITION).
  if (l.notices.count(message)) return w->Send(message, wParam, lParam) ? TRUE : FALSE;
  return FALSE;
}

HINSTANCE Instance() { return GetModuleHandleW(nullptr); }

}  // namespace

// --- Process -----------------------------------------------------------------------------------

void PlatformStartup() {
  // The caller's thread is recorded as the window thread, so startup has to run on the thread that
  // will own the dialogs.
  L().windowThread = GetCurrentThreadId();
  // The classes of the list view, the address control and the other common controls.
  INITCOMMONCONTROLSEX icc{sizeof icc, ICC_WIN95_CLASSES | ICC_INTERNET_CLASSES | ICC_STANDARD_CLASSES};
  InitCommonControlsEx(&icc);
  // COM is set up per thread, so PlatformShutdown must be called on this same thread.
  CoInitialize(nullptr);
}

void PlatformShutdown() { CoUninitialize(); }

// --- The dialog --------------------------------------------------------------------------------

namespace {

// Holds the built template for the length of the creating call; the next dialog built from data
// replaces it. The vector's heap block also starts on the 32-bit boundary that a template needs.
std::vector<WORD>& TemplateWords() {
  static std::vector<WORD> words;
  return words;
}

// True when the program file carries the template as a dialog resource (korrin-test.exe does).
bool HasDialogResource(const DialogTemplate& tmpl) {
  return FindResourceW(Instance(), MAKEINTRESOURCEW(tmpl.resourceId), RT_DIALOG) != nullptr;
}

}  // namespace

WindowHandle DialogCreate(const DialogTemplate& tmpl, DialogProc proc) {
  // The layer's state describes one dialog at a time, so a second one is refused until
  // DialogDestroy has run for the first.
  if (L().window) return nullptr;
  auto* w = new DialogWindow;
  // Set before the window is created, because DlgProc calls it during the creation. On success the
  // caller holds the DialogWindow and gives it back through DialogDestroy.
  w->proc = proc;
  creatingTemplate = &tmpl;
  HWND hwnd;
  if (HasDialogResource(tmpl)) {
    hwnd = CreateDialogParamW(Instance(), MAKEINTRESOURCEW(tmpl.resourceId), nullptr, DlgProc,
                              reinterpret_cast<LPARAM>(w));
  } else {
    TemplateWords() = BuildTemplate(tmpl);
    hwnd = CreateDialogIndirectParamW(Instance(), reinterpret_cast<LPCDLGTEMPLATEW>(TemplateWords().data()),
                                      nullptr, DlgProc, reinterpret_cast<LPARAM>(w));
  }
  creatingTemplate = nullptr;
  if (!hwnd) {
    // Creation can still fail after WM_INITDIALOG has recorded the window; without this the layer
    // would keep a pointer to deleted memory and refuse every later dialog.
    if (L().window == w) L().window = nullptr;
    delete w;
    return nullptr;
  }
  return w;
}

int DialogRunModal(WindowHandle window) {
  if (!window) return -1;
  MSG msg;
  // The end is tested before GetMessageW, which would otherwise block with nothing left to come.
  // GetMessageW gives 0 for WM_QUIT and -1 on failure, and both leave the loop with the result as
  // it stands.
  while (!window->ended && GetMessageW(&msg, nullptr, 0, 0) > 0) {
    // Takes Tab, the arrows, Enter and Escape for the dialog and dispatches what it handles, so
    // such a message must not be dispatched a second time.
    if (!IsDialogMessageW(window->hwnd, &msg)) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
  }
  return window->result;
}

int DialogBoxRun(const DialogTemplate& tmpl, DialogProc proc) {
  if (L().window) return -1;
  auto* w = new DialogWindow;
  w->proc = proc;
  // Makes EndDialog call the system's function of that name, the one that stops the dialog
  // manager's modal loop.
  w->modal = true;
  creatingTemplate = &tmpl;
  // The dialog manager's own modal loop, from the program's dialog resource, which the build
  // writes from the same template data; from the data itself where the program has none.
  INT_PTR r;
  if (HasDialogResource(tmpl)) {
    r = DialogBoxParamW(Instance(), MAKEINTRESOURCEW(tmpl.resourceId), nullptr, DlgProc,
                        reinterpret_cast<LPARAM>(w));
  } else {
    TemplateWords() = BuildTemplate(tmpl);
    r = DialogBoxIndirectParamW(Instance(), reinterpret_cast<LPCDLGTEMPLATEW>(TemplateWords().data()),
                                nullptr, DlgProc, reinterpret_cast<LPARAM>(w));
  }
  creatingTemplate = nullptr;
  // The dialog manager has already destroyed the window when its loop returns. With the handle
  // cleared, DialogDestroy skips the window and frees the brushes, the layer's state and the
  // object; the result is in r, as w is gone after that.
  w->hwnd = nullptr;
  DialogDestroy(w);
  return static_cast<int>(r);
}

void DialogDestroy(WindowHandle window) {
  if (!window) return;
  Layer& l = L();
  if (window->hwnd && IsWindow(window->hwnd)) {
    // Stops the socket notices while the window they are posted to still exists.
    for (const auto& [socket, notice] : l.watched) WSAAsyncSelect(socket, window->hwnd, 0, 0);
    // Sends its last messages through DlgProc before it returns, so the layer's window pointer and
    // the object must stay valid until after this line.
    DestroyWindow(window->hwnd);
  }
  // False when the creation failed before WM_INITDIALOG; then only the object and its brushes are
  // released.
  if (l.window == window) {
    l.window = nullptr;
    l.watched.clear();
    l.notices.clear();
    // The window pointer and the socket tables are used without the lock here and in DlgProc; the
    // handle, queues, mirrors and drain flags are changed under it.
    std::lock_guard<std::mutex> hold(l.lock);
    l.hwnd = nullptr;
    l.queue.clear();
    l.pending.clear();
    l.mirrors.clear();
    l.boxHolding = false;
    l.drainPosted = false;
  }
  // Frees the GDI brushes only. The Brush objects used as keys stay with the program, which may
  // still pass them to DeleteBrush.
  for (auto& [brush, h] : window->brushes) DeleteObject(h);
  delete window;
}

void EndDialog(WindowHandle window, int result) {
  if (!window) return;
  // Both fields are set before the loop is woken, so DialogRunModal finds them when it looks. The
  // object lives on: a modeless dialog is only hidden, and its result can be read until
  // DialogDestroy.
  window->ended = true;
  window->result = result;
  if (window->modal) {
    ::EndDialog(window->hwnd, result);
  } else {
    ShowWindow(window->hwnd, SW_HIDE);
    PostMessageW(window->hwnd, WM_NULL, 0, 0);  // lets DialogRunModal see the end
  }
}

bool DialogHasEnded(WindowHandle window, int* result) {
  if (!window || !window->ended) return false;
  // The result is written only when the dialog has ended, and a caller who needs just the answer
  // may pass null.
  if (result) *result = window->result;
  return true;
}

void RequestClose(WindowHandle window) {
  // Takes the same way as the close box: the system command becomes WM_CLOSE, which DlgProc hands
  // to the procedure. The call is sent, not posted, so the procedure has run by the time it
  // returns.
  if (window && window->hwnd) SendMessageW(window->hwnd, WM_SYSCOMMAND, SC_CLOSE, 0);
}

int GetWindowCaption(WindowHandle window, char* buffer, int size) {
  if (!window || !window->hwnd) return CopyOut("", buffer, size);
  return CopyOut(win32::ToCp1251(WindowText(window->hwnd)), buffer, size);
}

void SetWindowCaption(WindowHandle window, const char* text) {
  if (window && window->hwnd) SetWindowTextW(window->hwnd, win32::FromCp1251(text ? text : "").c_str());
}

void SetWindowIcons(WindowHandle window, const IconTemplate& icon) {
  if (!window || !window->hwnd) return;
  // The icon resource of the program file, built from the same pictures.
  HICON big = LoadIconW(Instance(), MAKEINTRESOURCEW(icon.resourceId));
  // Asks for the small size explicitly, since LoadIconW gives the standard large one and the
  // caption would show it scaled down.
  HICON small = static_cast<HICON>(LoadImageW(Instance(), MAKEINTRESOURCEW(icon.resourceId), IMAGE_ICON,
                                              GetSystemMetrics(SM_CXSMICON),
                                              GetSystemMetrics(SM_CYSMICON), 0));
  if (big) SendMessageW(window->hwnd, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(big));
  if (small) SendMessageW(window->hwnd, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(small));
}

void GetScreenSize(int* width, int* height) {
  *width = GetSystemMetrics(SM_CXSCREEN);
  *height = GetSystemMetrics(SM_CYSCREEN);
}

WindowRect GetWindowRect(WindowHandle window) {
  // All zero, so a missing window gives an empty rectangle at 0, 0.
  RECT r{};
  if (window && window->hwnd) ::GetWindowRect(window->hwnd, &r);
  // Win32 gives edges, the layer wants sizes: left 100 and right 420 become x 100 and width 320.
  return {r.left, r.top, r.right - r.left, r.bottom - r.top};
}

void MoveWindowTo(WindowHandle window, int x, int y) {
  if (!window || !window->hwnd) return;
  RECT r{};
  ::GetWindowRect(window->hwnd, &r);
  // MoveWindow sets position and size together, so the present size is passed back to keep it.
  MoveWindow(window->hwnd, x, y, r.right - r.left, r.bottom - r.top, TRUE);
}

// Only the colour is stored; BrushFor makes the GDI brush when a control is first painted with it.
Brush* CreateSolidBrush(uint32_t rgb) { return new Brush{rgb}; }

void DeleteBrush(Brush* brush) {
  if (!brush) return;
  if (DialogWindow* w = L().window) {
    // The cached GDI brush has to go along with its key. The map goes by address, and a later
    // Brush allocated at the same address would otherwise be painted in the old colour.
    auto it = w->brushes.find(brush);
    if (it != w->brushes.end()) {
      DeleteObject(it->second);
      w->brushes.erase(it);
    }
  }
  delete brush;
}

// --- Controls ----------------------------------------------------------------------------------

void SetCheckState(int id, int state) {
  // The control is changed before the lock is taken, as in the other setters, so no message is
  // sent while it is held. The mirror is written even when there is no such control.
  if (HWND c = Control(id)) SendMessageW(c, BM_SETCHECK, state ? BST_CHECKED : BST_UNCHECKED, 0);
  std::lock_guard<std::mutex> hold(L().lock);
  L().mirrors[id].check = state ? 1 : 0;
}

void SetIpAddress(int id, uint32_t a) {
  HWND c = Control(id);
  if (c) SendMessageW(c, IPM_SETADDRESS, 0, static_cast<LPARAM>(a));
  // The text is read back from the control, which writes the address in its own form. Without a
  // control the mirror gets the address and an empty text.
  std::string text = c ? win32::ToCp1251(WindowText(c)) : std::string();
  std::lock_guard<std::mutex> hold(L().lock);
  Mirror& m = L().mirrors[id];
  m.address = a;
  m.text = std::move(text);
}

int ComboAddString(int id, const char* text) {
  HWND c = Control(id);
  if (!c) return -1;
  std::string t = text ? text : "";
  const int index = static_cast<int>(
      SendMessageW(c, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(win32::FromCp1251(t).c_str())));
  // Covers both CB_ERR and CB_ERRSPACE, and leaves the mirror untouched.
  if (index < 0) return -1;
  const int sel = static_cast<int>(SendMessageW(c, CB_GETCURSEL, 0, 0));
  std::lock_guard<std::mutex> hold(L().lock);
  Mirror& m = L().mirrors[id];
  // A sorted box picks the place itself: adding "b" to "a" and "c" gives index 1, and the mirror
  // has to insert there too, or its indexes would no longer match the box. The bound keeps the
  // insertion inside the vector.
  const size_t at = std::min(static_cast<size_t>(index), m.items.size());
  m.items.insert(m.items.begin() + static_cast<std::ptrdiff_t>(at), {t, 0});
  m.curSel = sel < 0 ? -1 : sel;
  return index;
}

void ComboSetItemData(int id, int index, intptr_t data) {
  HWND c = Control(id);
  // The mirror takes the data only if the box accepted it, so a wrong index changes neither.
  if (!c || SendMessageW(c, CB_SETITEMDATA, index, static_cast<LPARAM>(data)) == CB_ERR) return;
  std::lock_guard<std::mutex> hold(L().lock);
  auto& items = L().mirrors[id].items;
  if (index >= 0 && index < static_cast<int>(items.size())) items[static_cast<size_t>(index)].second = data;
}

void ComboSetCurSel(int id, int index) {
  HWND c = Control(id);
  if (!c) return;
  SendMessageW(c, CB_SETCURSEL, index, 0);
  // Read back, not assumed: with three entries, index 5 clears the selection, and the mirror then
  // gets -1.
  const int sel = static_cast<int>(SendMessageW(c, CB_GETCURSEL, 0, 0));
  std::lock_guard<std::mutex> hold(L().lock);
  L().mirrors[id].curSel = sel < 0 ? -1 : sel;
}

// --- List views (window thread) ------------------------------------------------------------------

void ListSetExtendedStyle(int id, uint32_t mask, uint32_t style) {
  // Only the bits in mask change; a mask of 0 makes the message apply style as a whole.
  if (HWND c = Control(id)) SendMessageW(c, LVM_SETEXTENDEDLISTVIEWSTYLE, mask, style);
}

uint32_t ListGetExtendedStyle(int id) {
  HWND c = Control(id);
  return c ? static_cast<uint32_t>(SendMessageW(c, LVM_GETEXTENDEDLISTVIEWSTYLE, 0, 0)) : 0;
}

void ListInsertColumn(int id, int column, const char* title, int width) {
  HWND c = Control(id);
  if (!c) return;
  // A local copy, because the structure wants a writable pointer. It has to live until the message
  // returns, and the list keeps its own copy.
  std::wstring text = win32::FromCp1251(title ? title : "");
  LVCOLUMNW col{};
  col.mask = LVCF_FMT | LVCF_WIDTH | LVCF_TEXT | LVCF_SUBITEM;
  col.fmt = LVCFMT_LEFT;
  col.cx = width;
  col.pszText = text.data();
  // Ties the column to the subitem of the same number, the one ListSetItemText fills.
  col.iSubItem = column;
  SendMessageW(c, LVM_INSERTCOLUMNW, column, reinterpret_cast<LPARAM>(&col));
}

int ListGetColumnCount(int id) {
  HWND c = Control(id);
  // A list view has no message for its number of columns, so its header control is asked.
  HWND header = c ? reinterpret_cast<HWND>(SendMessageW(c, LVM_GETHEADER, 0, 0)) : nullptr;
  return header ? static_cast<int>(SendMessageW(header, HDM_GETITEMCOUNT, 0, 0)) : 0;
}

int ListGetColumnWidth(int id, int column) {
  HWND c = Control(id);
  return c ? static_cast<int>(SendMessageW(c, LVM_GETCOLUMNWIDTH, column, 0)) : 0;
}

int ListGetColumnTitle(int id, int column, char* buffer, int size) {
  HWND c = Control(id);
  // Zeroed, so a missing control gives an empty title.
  wchar_t text[256] = {};
  if (c) {
    LVCOLUMNW col{};
    col.mask = LVCF_TEXT;
    col.pszText = text;
    col.cchTextMax = 255;
    SendMessageW(c, LVM_GETCOLUMNW, column, reinterpret_cast<LPARAM>(&col));
  }
  return CopyOut(win32::ToCp1251(text), buffer, size);
}

int ListGetItemCount(int id) {
  HWND c = Control(id);
  return c ? static_cast<int>(SendMessageW(c, LVM_GETITEMCOUNT, 0, 0)) : 0;
}

int ListGetItemText(int id, int row, int column, char* buffer, int size) {
  HWND c = Control(id);
  // In code page 1251 a character is one byte, so size wide characters are enough for what the
  // caller can take: with size 10, nine and the terminator. At least one is kept for a size of
  // zero or less.
  std::wstring text(static_cast<size_t>(std::max(size, 1)), L'\0');
  if (c) {
    LVITEMW item{};
    item.iSubItem = column;
    item.pszText = text.data();
    item.cchTextMax = static_cast<int>(text.size());
    const int n = static_cast<int>(SendMessageW(c, LVM_GETITEMTEXTW, row, reinterpret_cast<LPARAM>(&item)));
    // The message returns the length without the terminator; cutting to it drops the unused zeros,
    // which would otherwise be converted as part of the text.
    text.resize(static_cast<size_t>(std::max(n, 0)));
  } else {
    text.clear();
  }
  return CopyOut(win32::ToCp1251(text), buffer, size);
}

int ListInsertItem(int id, int row, const char* text) {
  HWND c = Control(id);
  if (!c) return -1;
  std::wstring t = win32::FromCp1251(text ? text : "");
  LVITEMW item{};
  item.mask = LVIF_TEXT;
  item.iItem = row;
  item.iSubItem = 0;
  item.pszText = t.data();
  // Returns the row the item really got, which can differ from the one asked for: a row past the
  // end is appended. It is -1 on failure.
  return static_cast<int>(SendMessageW(c, LVM_INSERTITEMW, 0, reinterpret_cast<LPARAM>(&item)));
}

void ListSetItemText(int id, int row, int column, const char* text) {
  HWND c = Control(id);
  if (!c) return;
  std::wstring t = win32::FromCp1251(text ? text : "");
  LVITEMW item{};
  // Column 0 is the item's own text. The row must exist already, as this message adds none.
  item.iSubItem = column;
  item.pszText = t.data();
  SendMessageW(c, LVM_SETITEMTEXTW, row, reinterpret_cast<LPARAM>(&item));
}

void ListInsertRows(int id, int row, const std::vector<std::vector<std::string>>& rows) {
  HWND c = Control(id);
  if (!c || rows.empty()) return;
  // One repaint for the whole burst instead of one per row.
  SendMessageW(c, WM_SETREDRAW, FALSE, 0);
  int at = row;
  for (const auto& texts : rows) {
    if (texts.empty()) continue;
    // The next row goes after the place this one really took, which keeps the burst in order: with
    // three rows present and row 100 asked for, the first lands at 3 and the second is asked for
    // at 4. An empty or failed row leaves the position as it was.
    const int made = ListInsertItem(id, at, texts[0].c_str());
    if (made < 0) continue;
    for (size_t column = 1; column < texts.size(); ++column)
      ListSetItemText(id, made, static_cast<int>(column), texts[column].c_str());
    at = made + 1;
  }
  // No path out of the loop skips this, or the list would stay frozen. Turning redraw on paints
  // nothing by itself, hence the invalidation after it.
  SendMessageW(c, WM_SETREDRAW, TRUE, 0);
  InvalidateRect(c, nullptr, TRUE);
}

void ListDeleteAllItems(int id) {
  if (HWND c = Control(id)) SendMessageW(c, LVM_DELETEALLITEMS, 0, 0);
}
