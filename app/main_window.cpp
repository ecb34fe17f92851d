// main_window.cpp -- MainDlgProc: WM_INITDIALOG, WM_COMMAND routing, WM_CTLCOLORSTATIC,
// the broadcast notice and WM_CLOSE.
#include "app/main_window.h"

#include <cstdio>
#include <cstring>
#include <iterator>

#include "app/app_state.h"
#include "app/build_date.h"
#include "app/diag.h"
#include "app/settings.h"
#include "connection/worker.h"
#include "discovery/broadcast.h"
#include "requests/dispatch.h"
#include "requests/response.h"
#include "requests/slots.h"

namespace {

// Runs the main window on the window thread. MainDlgProc receives every message: WM_INITDIALOG
// fills appState and the controls from the stored settings, button clicks go through OnCommand to
// the connection, request, response and broadcast code, and WM_CLOSE ends running work, stores
// address and port and closes the dialog. The handlers share their state through appState.
constexpr int kCaptionSize = 256;
constexpr int kBuildSuffixRoom = 24;       // " (Build: Mon DD YYYY)" and its terminator
constexpr int32_t kDefaultPort = 4001;
constexpr uint32_t kDefaultAddress = 0xC0A801CC;  // 192.168.1.204

// The protocol list, in the order the items are added, with each item's data.
struct Protocol {
  const char* text;
  intptr_t data;
};
constexpr Protocol kProtocols[] = {
    {"SSL23", 0}, {"SSL3", 1}, {"TLS1", 2}, {"TLS11", 3}, {"TLS12", 4}, {"DTLS1", 5},
};
constexpr int kSelectedProtocol = 2;  // "TLS1" is selected right after it is added

void CentreOnScreen(WindowHandle window) {
  int screenWidth, screenHeight;
  GetScreenSize(&screenWidth, &screenHeight);
  WindowRect r = GetWindowRect(window);
  // Half of what is left over goes on each side: 1920 pixels and a width of 800 give x = 560. A
  // window larger than the screen gets a negative position.
  MoveWindowTo(window, (screenWidth - r.width) / 2, (screenHeight - r.height) / 2);
}

void OnInitDialog(WindowHandle window) {
  // Set first, because ShowBox takes the owner of its message boxes from here.
  appState.hMainWnd = window;
  // An entry left by an earlier window would make ShowBox hold back the same box in this one.
  ForgetOpenBoxes();

  char caption[kCaptionSize];
  GetWindowCaption(window, caption, kCaptionSize);
  char date[16];
  FormatBuildDate(CompilerBuildDate(), date, sizeof date);
  if (AddBuildSuffix(caption, kCaptionSize, date)) SetWindowCaption(window, caption);

  SetWindowIcons(window, kMainIcon);
  CentreOnScreen(window);

  for (int i = 0; i < static_cast<int>(std::size(kProtocols)); ++i) {
    int index = ComboAddString(IDC_SSL_METHOD, kProtocols[i].text);
    ComboSetItemData(IDC_SSL_METHOD, index, kProtocols[i].data);
    if (i == kSelectedProtocol) ComboSetCurSel(IDC_SSL_METHOD, index);
  }

  appState.port = ReadSetting("IpPort", -1);
  // -1 stands for "no setting", so a stored -1 takes the default as well.
  if (appState.port == -1) appState.port = kDefaultPort;
  FormatPort(appState.port, appState.portText);

  appState.ipAddress = static_cast<uint32_t>(ReadSetting("IpAddress", -1));
  if (appState.ipAddress == 0xFFFFFFFFu) appState.ipAddress = kDefaultAddress;
  SetIpAddress(IDC_IP_ADDRESS, appState.ipAddress);

  SetControlText(IDC_PORT, appState.portText);
  SetControlText(IDC_BC_PORT, "2000");
  SetControlText(IDC_VERIFY_INFO, "");
  ShowControl(IDC_STOP, false);
  ShowControl(IDC_BC_STOP, false);
  for (char*& path : appState.requestPath) path = nullptr;
  for (int id = IDC_SEND1; id <= IDC_SEND8; ++id) ShowControl(id, false);
  ShowControl(IDC_PEER_CERT, false);
  // The pointers are cleared, not freed, so none of them may own anything when a window starts.
  appState.keyPath = appState.certPath = appState.caPath = nullptr;
  appState.sslCtx = nullptr;
  appState.ssl = nullptr;
  appState.peerCert = nullptr;
  InitDeviceList();
}

// Returns true when the command was handled.
bool OnCommand(int id) {
  switch (id) {
    case IDC_START:
      OpenConnect();
      return true;
    case IDC_STOP:
      CloseConnect();
      return true;
    case IDC_SAVE:
      SaveResponse();
      return true;
    case IDC_CLEAR:
      SetControlText(IDC_RESPONSE, "");
      return true;
    case IDC_BC_START:
      OpenBroadcast();
      return true;
    case IDC_BC_STOP:
      CloseBroadcast();
      return true;
    case IDC_SELECT_KEY:
    case IDC_SELECT_CERT:
    case IDC_SELECT_CA:
      SelectSslFile(id - IDC_SELECT_KEY);
      return true;
    default:
      break;
  }
  // The slot is the distance from the first id, 0 for IDC_SELECT_FILE1. The ids of a range must
  // therefore be numbered without gaps; the Send buttons below depend on the same.
  if (id >= IDC_SELECT_FILE1 && id <= IDC_SELECT_FILE8) {
    SelectRequestFile(id - IDC_SELECT_FILE1);
    return true;
  }
  if (id >= IDC_SEND1 && id <= IDC_SEND8) {
    SendRequest(id - IDC_SEND1);
    return true;
  }
  return false;
}

void OnClose(WindowHandle window) {
  // The worker must be stopped before the lines below write portText and ipAddress, which it uses
  // during its own set-up.
  if (appState.hConnectThread != kNoThread) CloseConnect();
  if (appState.bcastSocket != -1) CloseBroadcast();
  GetControlText(IDC_PORT, appState.portText, kPortTextReadSize);
  appState.ipAddress = GetIpAddress(IDC_IP_ADDRESS);
  // Text after "x" is read as hexadecimal, so "x1F90" is stored as 8080 and appears in decimal at
  // the next start.
  appState.port = ParsePortText(appState.portText);
  WriteSetting("IpAddress", static_cast<int32_t>(appState.ipAddress));
  WriteSetting("IpPort", appState.port);
  EndDialog(window, 0);
}

}  // namespace

void FormatBuildDate(const char* compilerDate, char* out, int size) {
  // "Dec  3 2026": month, day, year separated by runs of blanks.
  char month[8] = "", year[8] = "";
  int day = 0;
  // The width 7 leaves the eighth byte for the terminator, and runs of blanks are skipped, so "Dec
  // 3 2026" becomes "Dec 3 2026". Text without all three fields is copied unchanged.
  if (std::sscanf(compilerDate, "%7s %d %7s", month, &day, year) == 3)
    std::snprintf(out, static_cast<size_t>(size), "%s %d %s", month, day, year);
  else
    std::snprintf(out, static_cast<size_t>(size), "%s", compilerDate);
}

bool AddBuildSuffix(char* caption, int size, const char* date) {
  size_t length = std::strlen(caption);
  // With 256 bytes, a caption of up to 231 characters gets the suffix; an empty one stays empty.
  if (length == 0 || length + kBuildSuffixRoom >= static_cast<size_t>(size)) return false;
  std::snprintf(caption + length, static_cast<size_t>(size) - length, " (Build: %s)", date);
  return true;
}

intptr_t MainDlgProc(WindowHandle window, unsigned message, uintptr_t wParam, intptr_t lParam) {
  switch (message) {
    case WM_INITDIALOG:
      OnInitDialog(window);
      return 1;
    case WM_COMMAND:
      // Only clicks; other notifications are left to the default handling.
      if (HighWord(wParam) != BN_CLICKED) return 0;
      return OnCommand(static_cast<int>(LowWord(wParam))) ? 1 : 0;
    case WM_CTLCOLORSTATIC:
      // lParam is compared with control ids here, so it carries the id of the control being
      // painted.
      if (lParam == IDC_BC_SENDER || lParam == IDC_RESPONSE)
        return reinterpret_cast<intptr_t>(appState.hReadOnlyBrush);
      return 0;
    case WM_BROADCAST_READY:
      DebugTrace("WM_USER+2:\r\n");
      CheckBroadcast();
      return 1;
    case WM_CLOSE:
      OnClose(window);
      return 1;
    default:
      return 0;
  }
}
