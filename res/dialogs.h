#pragma once
// The program's dialog resources as templates: the main window (102), the user details form
// (129), the WiFi settings dialog (130) and the privacy-policy consent dialog (131). Each
// template lists its controls in tab order with id, kind, style, position and size in dialog
// units. Labels and captions stored here are placeholders; every dialog sets its own from the
// text table when it opens.
//
// The templates are built on first use and live until the process ends (a dialog keeps a
// reference to its template). Any thread.

#include "ui/dialog_template.h"

namespace res {

// Dialog resource ids.
inline constexpr int IDD_MAIN = 102;
inline constexpr int IDD_USER_DETAILS = 129;
inline constexpr int IDD_WIFI_SETTINGS = 130;
inline constexpr int IDD_PRIVACY_POLICY = 131;

// The id of unnamed static labels.
inline constexpr int IDC_STATIC = -1;

// Controls of the main window (102). Control 1 (IDOK) is Exit.
inline constexpr int IDC_START_UPDATE = 1000;
inline constexpr int IDC_STATUS = 1001;
inline constexpr int IDC_SERIAL = 1002;
inline constexpr int IDC_PASSWORD = 1003;
inline constexpr int IDC_NOTIFY = 1006;
inline constexpr int IDC_CHANGE_USER_INFO = 1007;
inline constexpr int IDC_FILES_PROGRESS = 1008;
inline constexpr int IDC_FILE_COUNTER = 1009;
inline constexpr int IDC_DOWNLOAD_MANUAL = 1010;
inline constexpr int IDC_WIFI_SETTINGS = 1012;
inline constexpr int IDC_STATUS_LABEL = 1030;
inline constexpr int IDC_SERIAL_LABEL = 1031;
inline constexpr int IDC_PASSWORD_LABEL = 1032;
inline constexpr int IDC_FILE_PROGRESS = 1045;
inline constexpr int IDC_FILE_PROGRESS_TEXT = 1046;

// Controls of the user details form (129). Controls 1 and 2 are OK and Cancel; the
// postal-code label is IDC_STATIC.
inline constexpr int IDC_REG_NAME = 1004;
inline constexpr int IDC_REG_COMPANY = 1005;
inline constexpr int IDC_REG_ADDRESS1 = 1006;
inline constexpr int IDC_REG_ADDRESS2 = 1007;
inline constexpr int IDC_REG_PHONE = 1008;
inline constexpr int IDC_REG_FAX = 1009;
inline constexpr int IDC_REG_EMAIL = 1010;
inline constexpr int IDC_REG_ZIP = 1011;
inline constexpr int IDC_REG_DISTRIBUTOR = 1013;
inline constexpr int IDC_REG_NAME_LABEL = 1033;
inline constexpr int IDC_REG_COMPANY_LABEL = 1034;
inline constexpr int IDC_REG_ADDRESS_LABEL = 1035;
inline constexpr int IDC_REG_PHONE_LABEL = 1036;
inline constexpr int IDC_REG_FAX_LABEL = 1037;
inline constexpr int IDC_REG_EMAIL_LABEL = 1038;
inline constexpr int IDC_REG_DISTRIBUTOR_LABEL = 1039;

// Controls of the WiFi settings dialog (130). Controls 1 and 2 are Save and Cancel.
inline constexpr int IDC_WIFI_MODE_GROUP = 1040;
inline constexpr int IDC_WIFI_STANDALONE = 1010;  // first of the mode radio group
inline constexpr int IDC_WIFI_CLIENT = 1011;
inline constexpr int IDC_WIFI_SECURITY_GROUP = 1041;
inline constexpr int IDC_WIFI_OPEN = 1012;  // first of the security radio group
inline constexpr int IDC_WIFI_WPA = 1013;
inline constexpr int IDC_WIFI_WPA2 = 1014;
inline constexpr int IDC_WIFI_SSID_LABEL = 1042;
inline constexpr int IDC_WIFI_SSID = 1015;
inline constexpr int IDC_WIFI_PASSWORD_LABEL = 1032;
inline constexpr int IDC_WIFI_PASSWORD = 1003;
inline constexpr int IDC_WIFI_ADDRESS_GROUP = 1043;
inline constexpr int IDC_WIFI_DHCP = 1017;  // first of the address radio group
inline constexpr int IDC_WIFI_MANUAL = 1018;
inline constexpr int IDC_WIFI_ADDRESS = 1019;
inline constexpr int IDC_WIFI_RESET = 1007;
inline constexpr int IDC_WIFI_SHOW_PASSWORD = 1021;
inline constexpr int IDC_WIFI_MAC_LABEL = 1044;
inline constexpr int IDC_WIFI_MAC = 1023;

// Controls of the privacy-policy dialog (131). Controls 1 and 2 are Accept and Deny.
inline constexpr int IDC_POLICY_TEXT = 1029;  // rich edit

const ui::DialogTemplate& MainDialog();           // 102
const ui::DialogTemplate& UserDetailsDialog();    // 129
const ui::DialogTemplate& WifiSettingsDialog();   // 130
const ui::DialogTemplate& PrivacyPolicyDialog();  // 131

// The template with resource id `id`, or null when there is none.
const ui::DialogTemplate* FindDialog(int id);

}  // namespace res
