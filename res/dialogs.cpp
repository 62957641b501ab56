#include "res/dialogs.h"

#include "ui/window.h"

namespace res {
namespace {

using ui::ControlKind;
using ui::DialogTemplate;
using ui::IDCANCEL;
using ui::IDOK;
namespace st = ui::style;
namespace dst = ui::dialog_style;

// The four builders share this font and size, so changing either affects every dialog here.
// Positions are given in dialog units, which on Windows scale with the dialog's font.
constexpr const char* kFont = "MS Shell Dlg";
constexpr int kPointSize = 8;

// Plain push buttons, edits and automatic check boxes are tab stops, as the framework's
// resource statements make them.
constexpr unsigned kButton = st::kTabStop;
// One button per template carries this style: "Start update" in the main window, OK, Save and
// Accept in the others. The main window's IDOK is Exit and uses the plain button style, so the
// default action there is not the IDOK button.
constexpr unsigned kDefaultButton = st::kDefault | st::kTabStop;
constexpr unsigned kLineEdit = st::kBorder | st::kTabStop | st::kAutoHScroll;

// Templates are never destroyed: a dialog, and a worker that outlives the main window, may
// still refer to them while the process ends.
const DialogTemplate* BuildMain() {
    // A control row reads id, kind, style, x, y, width, height, text. The right column ends at 293
    // (Exit: 212 + 81), which leaves a margin of 7 in the width of 300; a wider button needs a
    // wider dialog. This is the one template without `kSysMenu` and the one with `kAppWindow`.
    return new DialogTemplate{
        IDD_MAIN,
        300,
        228,
        dst::kCaption | dst::kModalFrame | dst::kAppWindow,
        kFont,
        kPointSize,
        "VELQA",
        {
            {IDOK, ControlKind::PushButton, kButton, 212, 194, 81, 28, "Exit"},
            {IDC_START_UPDATE, ControlKind::PushButton, kDefaultButton, 211, 70, 82, 28,
             "Start update"},
            {IDC_STATUS, ControlKind::Edit,
             st::kMultiline | st::kBorder | st::kVScroll | st::kTabStop, 7, 18, 195, 143, ""},
            {IDC_STATUS_LABEL, ControlKind::Static, 0, 7, 7, 196, 8, "Status"},
            {IDC_SERIAL_LABEL, ControlKind::Static, 0, 210, 7, 83, 8, "Serial number"},
            {IDC_SERIAL, ControlKind::Edit, kLineEdit, 211, 19, 82, 14, ""},
            {IDC_PASSWORD_LABEL, ControlKind::Static, 0, 212, 36, 81, 8, "Password"},
            {IDC_PASSWORD, ControlKind::Edit, kLineEdit | st::kPassword, 211, 47, 82, 14, ""},
            {IDC_NOTIFY, ControlKind::CheckBox, st::kAuto | st::kTabStop, 213, 105, 80, 10,
             "Receive update news"},
            {IDC_CHANGE_USER_INFO, ControlKind::PushButton, kButton, 212, 125, 81, 14,
             "Change user info"},
            {IDC_FILES_PROGRESS, ControlKind::ProgressBar, st::kBorder, 7, 216, 196, 5, ""},
            {IDC_FILE_PROGRESS, ControlKind::ProgressBar, st::kBorder, 7, 186, 196, 5, ""},
            {IDC_FILE_COUNTER, ControlKind::Static, 0, 7, 204, 64, 8, ""},
            {IDC_FILE_PROGRESS_TEXT, ControlKind::Static, 0, 7, 174, 196, 8, ""},
            {IDC_DOWNLOAD_MANUAL, ControlKind::PushButton, kButton, 212, 145, 81, 14,
             "Download user manual"},
            {IDC_WIFI_SETTINGS, ControlKind::PushButton, kButton, 212, 165, 81, 14,
             "WiFi settings"},
        },
    };
}

const DialogTemplate* BuildUserDetails() {
    // Row order and screen position are independent: the edits are listed first and their labels
    // after them, so moving a row changes the tab order and not the layout. Control ids are unique
    // only within one dialog. 1006, for example, is the first address line here and the news check
    // box in the main window, so an id has meaning only together with its dialog.
    return new DialogTemplate{
        IDD_USER_DETAILS,
        217,
        161,
        dst::kCaption | dst::kSysMenu | dst::kModalFrame,
        kFont,
        kPointSize,
        "User registration",
        {
            {IDOK, ControlKind::PushButton, kDefaultButton, 123, 139, 41, 15, "OK"},
            {IDCANCEL, ControlKind::PushButton, kButton, 172, 139, 38, 15, "Cancel"},
            {IDC_REG_NAME, ControlKind::Edit, kLineEdit, 7, 18, 105, 14, ""},
            {IDC_REG_COMPANY, ControlKind::Edit, kLineEdit, 7, 45, 105, 14, ""},
            {IDC_REG_DISTRIBUTOR, ControlKind::Edit, kLineEdit, 7, 76, 105, 14, ""},
            {IDC_REG_ZIP, ControlKind::Edit, kLineEdit, 25, 105, 48, 14, ""},
            {IDC_REG_ADDRESS1, ControlKind::Edit, kLineEdit, 7, 123, 105, 14, ""},
            {IDC_REG_ADDRESS2, ControlKind::Edit, kLineEdit, 7, 140, 105, 14, ""},
            {IDC_REG_PHONE, ControlKind::Edit, kLineEdit, 124, 18, 85, 14, ""},
            {IDC_REG_FAX, ControlKind::Edit, kLineEdit, 124, 45, 85, 14, ""},
            {IDC_REG_EMAIL, ControlKind::Edit, kLineEdit, 124, 76, 85, 14, ""},
            {IDC_REG_NAME_LABEL, ControlKind::Static, 0, 7, 6, 105, 8, "Name"},
            {IDC_REG_COMPANY_LABEL, ControlKind::Static, 0, 7, 34, 106, 8, "Company"},
            {IDC_REG_DISTRIBUTOR_LABEL, ControlKind::Static, 0, 7, 64, 106, 8, "Distributor"},
            {IDC_REG_ADDRESS_LABEL, ControlKind::Static, 0, 7, 94, 105, 8, "Address"},
            {IDC_STATIC, ControlKind::Static, 0, 7, 108, 17, 8, "P.C."},
            {IDC_REG_PHONE_LABEL, ControlKind::Static, 0, 124, 6, 86, 8, "Phone"},
            {IDC_REG_FAX_LABEL, ControlKind::Static, 0, 124, 34, 86, 8, "Fax"},
            {IDC_REG_EMAIL_LABEL, ControlKind::Static, 0, 124, 64, 86, 8, "Email"},
        },
    };
}

// Each radio group starts at a button with the group style and ends at the next control that
// is no radio button or has the group style: Standalone/Client, Open/WPA/WPA2, and
// Automatic/Manual are three separate groups.
const DialogTemplate* BuildWifiSettings() {
    constexpr unsigned kFirstRadio = st::kAuto | st::kGroup;
    constexpr unsigned kRadio = st::kAuto;
    return new DialogTemplate{
        IDD_WIFI_SETTINGS,
        245,
        200,
        dst::kCaption | dst::kSysMenu | dst::kModalFrame,
        kFont,
        kPointSize,
        "WiFi settings",
        {
            {IDOK, ControlKind::PushButton, kDefaultButton, 7, 179, 90, 14, "Save"},
            {IDCANCEL, ControlKind::PushButton, kButton, 151, 179, 87, 14, "Cancel"},
            {IDC_WIFI_MODE_GROUP, ControlKind::GroupBox, 0, 7, 7, 113, 37, "Operation mode"},
            {IDC_WIFI_STANDALONE, ControlKind::RadioButton, kFirstRadio, 14, 17, 102, 10,
             "Standalone"},
            {IDC_WIFI_CLIENT, ControlKind::RadioButton, kRadio, 14, 30, 102, 10, "Client"},
            {IDC_WIFI_SECURITY_GROUP, ControlKind::GroupBox, 0, 129, 7, 109, 57, "Security"},
            {IDC_WIFI_OPEN, ControlKind::RadioButton, kFirstRadio, 138, 17, 96, 10, "Open"},
            {IDC_WIFI_WPA, ControlKind::RadioButton, kRadio, 138, 30, 96, 10, "WPA"},
            {IDC_WIFI_WPA2, ControlKind::RadioButton, kRadio, 138, 43, 96, 10, "WPA2"},
            {IDC_WIFI_SSID_LABEL, ControlKind::Static, st::kGroup, 7, 75, 56, 8, "SSID"},
            {IDC_WIFI_SSID, ControlKind::Edit, kLineEdit, 64, 73, 174, 14, ""},
            {IDC_WIFI_PASSWORD_LABEL, ControlKind::Static, st::kGroup, 7, 93, 57, 8, "Password"},
            {IDC_WIFI_PASSWORD, ControlKind::Edit, kLineEdit | st::kPassword, 64, 90, 174, 14, ""},
            {IDC_WIFI_ADDRESS_GROUP, ControlKind::GroupBox, 0, 7, 117, 231, 43, "IP Address"},
            {IDC_WIFI_DHCP, ControlKind::RadioButton, kFirstRadio, 14, 130, 137, 10,
             "Automatic (DHCP)"},
            {IDC_WIFI_MANUAL, ControlKind::RadioButton, kRadio, 14, 143, 43, 10, "Manual"},
            {IDC_WIFI_ADDRESS, ControlKind::Edit, kLineEdit, 60, 141, 101, 14, ""},
            {IDC_WIFI_RESET, ControlKind::PushButton, kButton, 7, 162, 231, 14,
             "Reset to defaults"},
            {IDC_WIFI_SHOW_PASSWORD, ControlKind::CheckBox, st::kAuto | st::kTabStop, 162, 105, 76,
             10, "Show password"},
            {IDC_WIFI_MAC_LABEL, ControlKind::Static, st::kGroup, 7, 46, 47, 8, "MAC Address"},
            {IDC_WIFI_MAC, ControlKind::Edit, kLineEdit | st::kReadOnly, 7, 56, 113, 14, ""},
        },
    };
}

const DialogTemplate* BuildPrivacyPolicy() {
    // Both buttons precede the text in tab order, although the text fills the area above them. The
    // text control starts empty and spans 7 to 371 of the width of 378, leaving the same margin of
    // 7 on both sides.
    return new DialogTemplate{
        IDD_PRIVACY_POLICY,
        378,
        265,
        dst::kCaption | dst::kSysMenu | dst::kModalFrame,
        kFont,
        kPointSize,
        "Privacy policy",
        {
            {IDOK, ControlKind::PushButton, kDefaultButton, 7, 244, 50, 14, "Accept"},
            {IDCANCEL, ControlKind::PushButton, kButton, 321, 244, 50, 14, "Deny"},
            {IDC_POLICY_TEXT, ControlKind::RichEdit,
             st::kBorder | st::kVScroll | st::kTabStop | st::kMultiline | st::kAutoVScroll |
                 st::kAutoHScroll,
             7, 7, 364, 233, ""},
        },
    };
}

}  // namespace

// The language guarantees that a local static is initialised once even when several threads make
// the first call together, so no lock is needed. The static is a pointer, so no destructor runs
// for the template at exit. The other three accessors follow the same pattern.
const ui::DialogTemplate& MainDialog() {
    static const DialogTemplate* const tmpl = BuildMain();
    return *tmpl;
}

const ui::DialogTemplate& UserDetailsDialog() {
    static const DialogTemplate* const tmpl = BuildUserDetails();
    return *tmpl;
}

const ui::DialogTemplate& WifiSettingsDialog() {
    static const DialogTemplate* const tmpl = BuildWifiSettings();
    return *tmpl;
}

const ui::DialogTemplate& PrivacyPolicyDialog() {
    static const DialogTemplate* const tmpl = BuildPrivacyPolicy();
    return *tmpl;
}

// A new dialog needs a case here besides its builder and accessor, otherwise its id yields null.
// The returned pointer refers to the accessor's shared object, so the caller must not delete it.
const ui::DialogTemplate* FindDialog(int id) {
    switch (id) {
        case IDD_MAIN:
            return &MainDialog();
        case IDD_USER_DETAILS:
            return &UserDetailsDialog();
        case IDD_WIFI_SETTINGS:
            return &WifiSettingsDialog();
        case IDD_PRIVACY_POLICY:
            return &PrivacyPolicyDialog();
        default:
            return nullptr;
    }
}

}  // namespace res
