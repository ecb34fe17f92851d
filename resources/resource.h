// resource.h -- identifiers of the main dialog, its icon and its controls.
#pragma once

#include "platform/dialog_template.h"

// The end-to-end driver looks up this dialog and the icon by the literals 101 and 102.
constexpr int IDD_MAIN = 101;
constexpr int IDI_MAIN = 102;

constexpr int IDC_IP_ADDRESS = 1001;
constexpr int IDC_PORT = 1002;
constexpr int IDC_RESPONSE = 1003;
constexpr int IDC_START = 1004;
constexpr int IDC_STOP = 1005;
constexpr int IDC_SAVE = 1006;
constexpr int IDC_CLEAR = 1007;
constexpr int IDC_BC_START = 1008;
// SelectRequestFile adds the slot to this value, so the eight must stay consecutive: slot 7 gives
// 1016.
constexpr int IDC_SELECT_FILE1 = 1009;  // ... IDC_SELECT_FILE8 = 1016
constexpr int IDC_SELECT_FILE8 = 1016;
constexpr int IDC_SEND1 = 1017;         // ... IDC_SEND8 = 1024
constexpr int IDC_SEND8 = 1024;
constexpr int IDC_BC_STOP = 1025;
constexpr int IDC_BC_SENDER = 1026;
constexpr int IDC_BC_PORT = 1027;
constexpr int IDC_DEVICE_LIST = 1029;
constexpr int IDC_SELECT_KEY = 1030;
constexpr int IDC_SELECT_CERT = 1031;
constexpr int IDC_SELECT_CA = 1032;
constexpr int IDC_USE_SSL = 1033;
constexpr int IDC_SSL_METHOD = 1034;
constexpr int IDC_PEER_CERT = 1035;
constexpr int IDC_VERIFY_INFO = 1036;
constexpr int IDC_SERVER = 1037;

// Bounds the slot index. With 9, slot 8 would give 1009 + 8 = 1017, which is IDC_SEND1, and its
// Send button 1025, which is IDC_BC_STOP.
constexpr int kRequestSlots = 8;

// The main dialog and the program's icon.
extern const DialogTemplate kMainDialog;
extern const IconTemplate kMainIcon;
