// window.h -- the window layer: one modal dialog, its controls by identifier, message boxes and
// file dialogs, usable from the window thread and, within the rules below, from any other thread.
//
// Threading rules:
//  1. Reads (texts, check states, selections, addresses) may come from any thread and never wait
//     for the window thread: they read a mirror of each control's state that the window thread
//     keeps up to date under a small lock of the layer's own.
//  2. A change asked for on the window thread happens at once. A change asked for by any other
//     thread (text, show or hide, message box) is queued to the window thread in order and is
//     never waited for, so the asking thread may hold its own locks meanwhile. A queued message
//     box holds back the changes queued after it until it is dismissed; what must follow the
//     dismissal runs on the window thread when the box closes. A change on the window thread
//     waits behind changes still queued, so that all changes keep the order they were asked in.
//  3. Queued text changes of one control coalesce: a newer text replaces an older one that has
//     not been applied yet, unless a message box stands between them. So do queued show and
//     hide changes of one control. The window thread applies queued changes for at most a short
//     slice per turn of its event loop, so a flood of changes never starves its other events.
//  4. List views, dialogs and the window itself are used from the window thread only.
//
// Texts are 8-bit Windows-1251 unless a function says otherwise; "\r\n" is a line break.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/dialog_template.h"

// The main window. There is at most one; controls are addressed by identifier within it.
struct DialogWindow;
using WindowHandle = DialogWindow*;

// Messages that the layer sends to the dialog procedure.
enum : unsigned {
  WM_INITDIALOG = 0x0110,
  WM_COMMAND = 0x0111,
  WM_CLOSE = 0x0010,
  WM_CTLCOLORSTATIC = 0x0138,  // lParam: the control's identifier; result: a Brush* or 0
  WM_USER = 0x0400,
};

// Commands: wParam of WM_COMMAND is the control identifier in the low 16 bits and the
// notification code in the high 16 bits.
constexpr int IDOK = 1;      // the dialog's OK command (Enter presses a button instead)
constexpr int IDCANCEL = 2;  // Escape
constexpr unsigned BN_CLICKED = 0;
constexpr unsigned CBN_SELCHANGE = 1;
constexpr unsigned EN_CHANGE = 0x0300;

inline unsigned LowWord(uintptr_t v) { return static_cast<unsigned>(v & 0xFFFF); }
inline unsigned HighWord(uintptr_t v) { return static_cast<unsigned>((v >> 16) & 0xFFFF); }

using DialogProc = intptr_t (*)(WindowHandle window, unsigned message, uintptr_t wParam,
                                intptr_t lParam);

// --- Process --------------------------------------------------------------------------------

// Prepares the window system. Command-line arguments are not passed on: the console takes none.
void PlatformStartup();
void PlatformShutdown();

// --- The dialog -----------------------------------------------------------------------------

// Builds the dialog from its template, sends WM_INITDIALOG and shows it, without running it.
// Returns nullptr when the window cannot be made.
WindowHandle DialogCreate(const DialogTemplate& tmpl, DialogProc proc);
// Runs the window thread's event loop until EndDialog; returns EndDialog's result.
int DialogRunModal(WindowHandle window);
// DialogCreate, DialogRunModal and DialogDestroy in one: the modal dialog. -1 if it cannot be made.
int DialogBoxRun(const DialogTemplate& tmpl, DialogProc proc);
void DialogDestroy(WindowHandle window);

// Ends the dialog with a result; the window disappears. Window thread.
void EndDialog(WindowHandle window, int result);
// True once EndDialog was called, with its result.
bool DialogHasEnded(WindowHandle window, int* result);
// What a window manager's close box does: WM_CLOSE to the procedure. Window thread.
void RequestClose(WindowHandle window);

// The window's caption (8-bit): GetWindowCaption copies at most size-1 bytes and returns the
// number copied.
int GetWindowCaption(WindowHandle window, char* buffer, int size);
void SetWindowCaption(WindowHandle window, const char* text);
// Gives the window the big (32) and small (16) images of an icon.
void SetWindowIcons(WindowHandle window, const IconTemplate& icon);

struct WindowRect {
  int x, y, width, height;
};
// The screen's full size, not the work area.
void GetScreenSize(int* width, int* height);
// The window's outer rectangle, frame included.
WindowRect GetWindowRect(WindowHandle window);
void MoveWindowTo(WindowHandle window, int x, int y);

// A solid colour for the background of read-only boxes (WM_CTLCOLORSTATIC).
struct Brush {
  uint32_t rgb;  // 0xRRGGBB
};
Brush* CreateSolidBrush(uint32_t rgb);
void DeleteBrush(Brush* brush);

// --- Controls -------------------------------------------------------------------------------

void SetControlText(int id, const char* text);
// The same for a text in the platform's own bytes (UTF-8), such as a file name.
void SetControlTextUtf8(int id, const char* text);
// Copies at most size-1 bytes of the text and a terminating zero; returns the bytes copied.
int GetControlText(int id, char* buffer, int size);

void ShowControl(int id, bool show);
bool IsControlShown(int id);

// Check boxes: 1 ticked, 0 not.
int GetCheckState(int id);
void SetCheckState(int id, int state);

// IPv4 address control; the first field is the most significant byte. A blank field reads as 0.
uint32_t GetIpAddress(int id);
void SetIpAddress(int id, uint32_t address);

// Drop-down lists. A sorted list inserts each item at its place and returns its index.
int ComboAddString(int id, const char* text);
void ComboSetItemData(int id, int index, intptr_t data);
void ComboSetCurSel(int id, int index);
int ComboGetCurSel(int id);                  // -1 when nothing is selected
intptr_t ComboGetItemData(int id, int index);  // -1 for an index out of range
int ComboGetCount(int id);
int ComboGetItemText(int id, int index, char* buffer, int size);

// List views (window thread only). Widths are in pixels.
void ListSetExtendedStyle(int id, uint32_t mask, uint32_t style);
uint32_t ListGetExtendedStyle(int id);
void ListInsertColumn(int id, int column, const char* title, int width);
int ListGetColumnCount(int id);
int ListGetColumnWidth(int id, int column);
int ListGetColumnTitle(int id, int column, char* buffer, int size);
int ListGetItemCount(int id);
int ListGetItemText(int id, int row, int column, char* buffer, int size);
int ListInsertItem(int id, int row, const char* text);  // returns the new row's index
void ListSetItemText(int id, int row, int column, const char* text);
// Inserts rows in one step, the first given at index row and the others below it in order; each
// row holds the texts of columns 0, 1, ... A burst of rows costs one update of the view.
void ListInsertRows(int id, int row, const std::vector<std::vector<std::string>>& rows);
void ListDeleteAllItems(int id);

constexpr uint32_t LVS_EX_GRIDLINES = 0x00001;
constexpr uint32_t LVS_EX_FULLROWSELECT = 0x00020;
constexpr uint32_t LVS_EX_DOUBLEBUFFER = 0x10000;

// --- Socket notices -------------------------------------------------------------------------

// Makes the socket non-blocking and from then on sends message to the dialog procedure on the
// window thread whenever the socket has data to read, and again as long as data waits (a backend
// may send several in a row, for a short slice, before it serves its other events). Returns
// false when that cannot be set up (SocketLastError tells). Window thread.
bool WatchSocket(WindowHandle window, intptr_t socket, unsigned message);
// Stops the notices for the socket; call it before closing the socket. Window thread.
void UnwatchSocket(intptr_t socket);

// One writable notice: calls ready once, on the window thread from its event loop (never from
// inside this call), as soon as the socket has room to send or has failed (a send would not
// wait either way), or when timeoutMs has passed, whichever comes first; ready tells nothing of
// which, the caller simply tries its send again. socket may be -1: then only the time counts.
// The socket is not changed, and another thread may shut it down or close it meanwhile: the
// notice then comes soon after, and the caller learns what happened when it tries again.
// Returns a non-zero id for CancelWritable, or 0 when the wait cannot be set up (the caller
// then has no notice coming). Window thread. A backend without a display implements it in its
// own loop: poll the socket for room beside its other waits, with the time-out as a bound.
using WritableNotice = std::function<void()>;
int NotifyWritable(intptr_t socket, int timeoutMs, WritableNotice ready);
// Forgets a notice that has not come yet; ready will not be called. An id that has come or is
// 0 is ignored. Window thread.
void CancelWritable(int id);

// --- Message boxes --------------------------------------------------------------------------

enum class BoxIcon { Error, Warning };

// A modal box with one OK button, owned by the window. On the window thread it returns when the
// box is dismissed; from another thread it is queued (rule 2) and returns at once. afterClose,
// if given, runs on the window thread once the box has been dismissed.
void MessageBoxShow(WindowHandle owner, const char* text, const char* caption, BoxIcon icon,
                    std::function<void()> afterClose = {});

struct MessageBoxRecord {
  std::string text;     // 8-bit, as given
  std::string caption;
  BoxIcon icon;
  bool fromOtherThread;  // asked for by another thread and queued
};
// A test may answer boxes instead of a person. The hook runs on the window thread when a box
// would appear; returning true dismisses it at once, false keeps it open until
// DismissMessageBox(). An empty hook restores real boxes.
using MessageBoxHook = std::function<bool(const MessageBoxRecord&)>;
void SetMessageBoxHook(MessageBoxHook hook);
// Dismisses the box that the hook kept open, or the real box on top.
void DismissMessageBox();
// True while a box is shown.
bool MessageBoxIsOpen();

// --- File dialogs ---------------------------------------------------------------------------

struct FileFilter {
  const char* description;  // "XML files"
  const char* pattern;      // "*.xml"
};

struct FileDialogSpec {
  bool save;                         // save: the folder must exist, an existing file asks first;
                                     // open: the folder and the file must exist
  std::vector<FileFilter> filters;   // the first is selected
  const char* defaultExtension;      // added to a name typed without one ("xml")
  size_t maxPath;                    // longest path accepted, in bytes of UTF-8 (the system's
                                     // dialog on Windows counts UTF-16 characters)
};

enum class FileDialogOutcome { Chosen, Cancelled, Failed };

// Error code of a Failed outcome when the chosen path is longer than maxPath.
constexpr int kFileDialogBufferTooSmall = 0x3003;

// Runs a modal open or save dialog owned by the window. On Chosen, *path holds the full path
// (UTF-8); on Failed, *errorCode holds the reason. Window thread.
FileDialogOutcome RunFileDialog(WindowHandle owner, const FileDialogSpec& spec, std::string* path,
                                int* errorCode);

// A test may answer file dialogs: the hook gives the outcome and the path as a person would
// have typed it; the default extension (for an open dialog, only to a name that does not exist
// as typed) and the length limit then apply as for a real dialog.
struct FileDialogAnswer {
  FileDialogOutcome outcome;
  std::string path;
  int errorCode;  // for Failed
};
using FileDialogHook = std::function<FileDialogAnswer(const FileDialogSpec&)>;
void SetFileDialogHook(FileDialogHook hook);

// Adds the default extension to a path whose file name has none. The file name is what follows
// the last of separators: "/" where a backslash may stand in a name, "/\\" where it may not.
std::string ApplyDefaultExtension(const std::string& path, const char* extension,
                                  const char* separators);

// The default extension for a hook's answer, as a real dialog adds it: a chosen name without an
// extension gets the default one, except in an open dialog when the name exists as typed, which
// existsAsTyped tells by the backend's own test (called for an open dialog only).
void ApplyDialogDefaultExtension(const FileDialogSpec& spec, FileDialogAnswer* answer,
                                 const char* separators,
                                 const std::function<bool(const std::string&)>& existsAsTyped);
