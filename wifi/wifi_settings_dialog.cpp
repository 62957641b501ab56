/*
 * Edits a two-profile WiFi record in memory and writes it to the card once Save's checks have
 * passed. Opening the dialog loads the record, and ShowSettings copies the profile chosen by
 * `record.mode` into the controls. Radio button handlers change the record at once and redraw from
 * it, while typed names and passwords stay in the controls until a mode switch or Save converts
 * them to 8-bit bytes. The handlers call UpdateData(true) first to bring the radio choices into
 * the members, and UpdateData(false) pushes the members back to the buttons.
 */
#include "wifi/wifi_settings_dialog.h"

#include <cstdio>
#include <optional>
#include <string_view>
#include <utility>

#include "res/dialogs.h"
#include "texts/text_ids.h"
#include "texts/texts.h"
#include "ui/window.h"

namespace wifi_file = card::wifi;

namespace {

// Save's messages: fixed English texts, not taken from the text table.
constexpr const char* kNameEmpty = "Error: Network name is empty";
constexpr const char* kInvalidAddress = "Invalid IP address";
constexpr const char* kPasswordEmpty = "Error: password is empty";
constexpr const char* kSaveFailed = "Error saving settings";

// The boxes that refuse a text for a field of the record, each naming the field.
struct FieldMessages {
    const char* tooLong;
    const char* notStorable;
};
constexpr FieldMessages kNameField{
    "Error: Network name is too long (at most 63 characters)",
    "Error: Network name contains characters that the device cannot store"};
constexpr FieldMessages kPasswordField{
    "Error: password is too long (at most 63 characters)",
    "Error: password contains characters that the device cannot store"};

void Warn(const char* text) {
    ui::MessageBox(text, ui::MB_OK | ui::MB_ICONWARNING);
}

// The 8-bit bytes of `text` for a field of the record, or nothing after a box that says why
// they cannot be stored.
std::optional<std::string> StorableBytes(const std::string& text, const FieldMessages& field) {
    std::optional<std::string> bytes = wifi_file::EightBitFromUtf8(text);
    if (!bytes || bytes->find('\0') != std::string::npos) {
        Warn(field.notStorable);
        return std::nullopt;
    }
    // A text exactly as long as the field is refused too, which leaves at least one byte free
    // after the longest accepted text.
    if (bytes->size() >= wifi_file::kTextFieldSize) {
        Warn(field.tooLong);
        return std::nullopt;
    }
    return bytes;
}

std::string Shown(const wifi_file::TextField& field) {
    return wifi_file::Utf8FromEightBit(wifi_file::FieldText(field));
}

// A control that does not exist reads as an empty text, so callers need no null check of their
// own.
std::string Text(const ui::Control* edit) {
    return edit != nullptr ? edit->GetWindowText() : std::string();
}

// Compares against a fixed set instead of calling std::isspace, whose answer depends on the locale
// and which must not be given a negative char, as UTF-8 bytes can be.
bool IsSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// One decimal number as "%d" reads it: white space, an optional sign, at least one digit.
// Advances `pos` past it. Values beyond the int range only need to be known as out of range.
std::optional<long long> ScanNumber(std::string_view text, std::size_t& pos) {
    std::size_t at = pos;
    while (at < text.size() && IsSpace(text[at])) {
        ++at;
    }
    bool negative = false;
    if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
        negative = text[at] == '-';
        ++at;
    }
    const std::size_t digits = at;
    long long value = 0;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
        // Stops accumulating once the value has 13 digits, so no input can overflow, while the
        // remaining digits are still skipped. The result is then far above 255 and fails the
        // caller's range check.
        if (value < 1'000'000'000'000LL) {
            value = value * 10 + (text[at] - '0');
        }
        ++at;
    }
    // Without a digit `pos` is left where it was, even if white space or a sign was passed.
    if (at == digits) {
        return std::nullopt;
    }
    pos = at;
    return negative ? -value : value;
}

}  // namespace

CWiFiSettingsDlg::CWiFiSettingsDlg(std::string serialNumberIn, std::string cardFolder)
    : CDialog(res::WifiSettingsDialog()),
      serialNumber(std::move(serialNumberIn)),
      cardFolder_(std::move(cardFolder)) {
    if (serialNumber.size() > wifi_file::kSerialNumberBytes) {
        serialNumber.resize(wifi_file::kSerialNumberBytes);
    }
    // Each security and address button passes the number that the record stores for it, which is
    // also its position in its radio group. The handlers capture `this`, so the dialog object must
    // stay at its address while they can run.
    OnCommandId(res::IDC_WIFI_RESET, [this] { OnReset(); });
    OnCommandId(res::IDC_WIFI_STANDALONE, [this] { OnStandalone(); });
    OnCommandId(res::IDC_WIFI_CLIENT, [this] { OnClient(); });
    OnCommandId(res::IDC_WIFI_OPEN, [this] { OnSecurity(0); });
    OnCommandId(res::IDC_WIFI_WPA, [this] { OnSecurity(1); });
    OnCommandId(res::IDC_WIFI_WPA2, [this] { OnSecurity(2); });
    OnCommandId(res::IDC_WIFI_DHCP, [this] { OnAddressMode(0); });
    OnCommandId(res::IDC_WIFI_MANUAL, [this] { OnAddressMode(1); });
    OnCommandId(res::IDC_WIFI_SHOW_PASSWORD, [this] { OnShowPassword(); });
    OnCommandId(ui::IDOK, [this] { OnSave(); });
}

void CWiFiSettingsDlg::DoDataExchange(ui::DataExchange& dx) {
    ui::DDX_Control(dx, res::IDC_WIFI_SSID, m_nameEdit);
    ui::DDX_Control(dx, res::IDC_WIFI_PASSWORD, m_passwordEdit);
    ui::DDX_Control(dx, res::IDC_WIFI_ADDRESS, m_addressEdit);
    // Each radio group is bound through its first button, and the int member holds the position
    // within the group, so the button order in the dialog resource has to match the stored values.
    ui::DDX_Radio(dx, res::IDC_WIFI_STANDALONE, modeChoice);
    ui::DDX_Radio(dx, res::IDC_WIFI_OPEN, securityChoice);
    ui::DDX_Radio(dx, res::IDC_WIFI_DHCP, addressChoice);
}

bool CWiFiSettingsDlg::OnInitDialog() {
    CDialog::OnInitDialog();

    SetWindowText(texts::GetText(texts::ids::kTextWifiSettingsTitle));
    texts::ApplyTexts(texts::kWifiSettingsLabels, *this);

    // The record must be loaded before ShowSettings, which fills the controls from it.
    record = wifi_file::LoadSettings(serialNumber, cardFolder_);
    if (const auto mac = wifi_file::ReadMacAddress(cardFolder_)) {
        if (ui::Control* field = GetDlgItem(res::IDC_WIFI_MAC)) {
            field->SetWindowText(wifi_file::Utf8FromEightBit(*mac));
        }
    }

    ShowSettings(true);
    if (m_passwordEdit != nullptr) {
        // The original mask is kept because OnShowPassword replaces it with 0 and needs it to hide
        // the text again.
        passwordChar = m_passwordEdit->GetPasswordChar();
    }
    return true;
}

void CWiFiSettingsDlg::EnableControl(int id, bool enable) {
    if (ui::Control* c = GetDlgItem(id)) {
        c->EnableWindow(enable);
    }
}

void CWiFiSettingsDlg::ShowSettings(bool withTexts) {
    std::string name;
    std::string password;
    if (record.mode == 0) {
        modeChoice = 0;
        for (int id : {res::IDC_WIFI_ADDRESS, res::IDC_WIFI_DHCP, res::IDC_WIFI_MANUAL}) {
            EnableControl(id, false);
        }
        ShowSecurity(record.standaloneSecurity);
        name = Shown(record.standaloneSsid);
        password = Shown(record.standalonePassword);
    } else if (record.mode == 1) {
        modeChoice = 1;
        // Enables the whole address group first; ShowAddressMode below then disables the address
        // field again for automatic addressing. In the reverse order the field would stay enabled.
        for (int id : {res::IDC_WIFI_ADDRESS, res::IDC_WIFI_DHCP, res::IDC_WIFI_MANUAL}) {
            EnableControl(id, true);
        }
        ShowSecurity(record.clientSecurity);
        name = Shown(record.clientSsid);
        password = Shown(record.clientPassword);
        ShowAddressMode(record.clientAddressMode);
    }
    // Callers pass false when the user may have typed texts that the record does not hold yet;
    // rewriting the fields would lose them.
    if (withTexts) {
        if (m_nameEdit != nullptr) {
            m_nameEdit->SetWindowText(name);
        }
        if (m_passwordEdit != nullptr) {
            m_passwordEdit->SetWindowText(password);
        }
    }
    UpdateData(false);
}

void CWiFiSettingsDlg::ShowSecurity(std::uint32_t value) {
    if (value > 3) {
        return;
    }
    // Only the shown choice maps 3 to 2; the record's own value is not touched here.
    securityChoice = value == 3 ? 2 : static_cast<int>(value);
    const bool needsPassword = value != 0;
    EnableControl(res::IDC_WIFI_PASSWORD, needsPassword);
    EnableControl(res::IDC_WIFI_SHOW_PASSWORD, needsPassword);
}

void CWiFiSettingsDlg::ShowAddressMode(std::uint32_t value) {
    if (value == 0) {
        addressChoice = 0;
        EnableControl(res::IDC_WIFI_ADDRESS, false);
    } else if (value == 1) {
        addressChoice = 1;
        EnableControl(res::IDC_WIFI_ADDRESS, true);
        ShowAddress(record.clientAddress);
    }
}

void CWiFiSettingsDlg::ShowAddress(std::uint32_t address) {
    char text[16];
    std::snprintf(text, sizeof text, "%u.%u.%u.%u", (address >> 24) & 0xFFu,
                  (address >> 16) & 0xFFu, (address >> 8) & 0xFFu, address & 0xFFu);
    if (m_addressEdit != nullptr) {
        m_addressEdit->SetWindowText(text);
    }
}

int CWiFiSettingsDlg::ReadAddress(std::uint32_t& out) {
    const std::string text = Text(m_addressEdit);
    if (text.empty()) {
        return kAddressEmpty;
    }
    long long numbers[4] = {};
    std::size_t pos = 0;
    for (int i = 0; i < 4; ++i) {
        if (i > 0) {
            if (pos >= text.size() || text[pos] != '.') {
                return kAddressIncomplete;
            }
            ++pos;
        }
        const std::optional<long long> number = ScanNumber(text, pos);
        if (!number) {
            return kAddressIncomplete;
        }
        numbers[i] = *number;
    }
    std::uint32_t address = 0;
    for (const long long number : numbers) {
        if (number < 0 || number > 255) {
            return kAddressOutOfRange;
        }
        address = (address << 8) | static_cast<std::uint32_t>(number);
    }
    out = address;
    return kAddressRead;
}

// Asks the buttons themselves, not `securityChoice`. The order of the ids in the list defines the
// returned number.
int CWiFiSettingsDlg::SelectedSecurity() {
    int index = 0;
    for (const int id : {res::IDC_WIFI_OPEN, res::IDC_WIFI_WPA, res::IDC_WIFI_WPA2}) {
        if (const ui::Control* c = GetDlgItem(id); c != nullptr && c->GetCheck() != 0) {
            return index;
        }
        ++index;
    }
    return -1;
}

bool CWiFiSettingsDlg::TakeTexts(wifi_file::TextField& ssid, wifi_file::TextField& password,
                                 std::uint32_t security) {
    // Both texts are converted before either is stored, so a refused password cannot leave a new
    // name beside the old password. An empty name keeps the stored one, and with security 0 the
    // stored password is kept.
    const std::string name = Text(m_nameEdit);
    std::optional<std::string> nameBytes;
    if (!name.empty()) {
        nameBytes = StorableBytes(name, kNameField);
        if (!nameBytes) {
            return false;
        }
    }
    std::optional<std::string> passwordBytes;
    if (security != 0) {
        passwordBytes = StorableBytes(Text(m_passwordEdit), kPasswordField);
        if (!passwordBytes) {
            return false;
        }
    }
    if (nameBytes) {
        wifi_file::SetFieldText(ssid, *nameBytes);
    }
    if (passwordBytes) {
        wifi_file::SetFieldText(password, *passwordBytes);
    }
    return true;
}

void CWiFiSettingsDlg::OnStandalone() {
    UpdateData(true);
    // UpdateData has already moved `modeChoice` to the clicked button, so `record.mode` is what
    // still tells which profile the typed texts belong to.
    if (record.mode == 1) {
        if (!TakeTexts(record.clientSsid, record.clientPassword, record.clientSecurity)) {
            modeChoice = 1;  // the switch did not happen
            // Moves the radio button back without calling ShowSettings, so the refused text stays
            // in its field to be corrected.
            UpdateData(false);
            return;
        }
    }
    // The mode changes after the old profile's texts are taken, because ShowSettings then
    // overwrites the fields with those of the new profile.
    record.mode = 0;
    ShowSettings(true);
}

void CWiFiSettingsDlg::OnClient() {
    UpdateData(true);
    // The mirror of OnStandalone. Coming from a mode other than 0 or 1, no texts are taken, since
    // the fields belong to neither profile.
    if (record.mode == 0) {
        if (!TakeTexts(record.standaloneSsid, record.standalonePassword,
                       record.standaloneSecurity)) {
            modeChoice = 0;
            UpdateData(false);
            return;
        }
    }
    record.mode = 1;
    ShowSettings(true);
}

void CWiFiSettingsDlg::OnSecurity(std::uint32_t value) {
    UpdateData(true);
    if (record.mode == 0) {
        record.standaloneSecurity = value;
    } else if (record.mode == 1) {
        record.clientSecurity = value;
    }
    // The name and password fields are left alone; this updates the buttons and whether the
    // password field is enabled.
    ShowSettings(false);
}

void CWiFiSettingsDlg::OnAddressMode(std::uint32_t value) {
    UpdateData(true);
    record.clientAddressMode = value;
    ShowSettings(false);
}

void CWiFiSettingsDlg::OnShowPassword() {
    UpdateData(true);
    const ui::Control* box = GetDlgItem(res::IDC_WIFI_SHOW_PASSWORD);
    if (m_passwordEdit != nullptr) {
        // A mask of 0 shows the typed characters; clearing the box puts back the mask saved by
        // OnInitDialog.
        m_passwordEdit->SetPasswordChar(box != nullptr && box->GetCheck() != 0 ? 0 : passwordChar);
    }
    UpdateData(false);
    RedrawWindow();
}

void CWiFiSettingsDlg::OnReset() {
    UpdateData(true);
    // Replaces both profiles, so the fields have to be refilled from the record, texts included.
    wifi_file::LoadDefaults(record, serialNumber);
    ShowSettings(true);
}

// Checks and fills the record step by step. A refusal returns with the dialog open and the file
// unwritten, though the record may already hold the new name.
void CWiFiSettingsDlg::OnSave() {
    UpdateData(true);

    const std::string name = Text(m_nameEdit);
    if (name.empty()) {
        Warn(kNameEmpty);
        return;
    }
    const std::optional<std::string> nameBytes = StorableBytes(name, kNameField);
    if (!nameBytes) {
        return;
    }

    // Remembers which profile's password to fill, so one check after the branches serves both
    // modes.
    wifi_file::TextField* passwordTarget = nullptr;
    if (record.mode == 0) {
        wifi_file::SetFieldText(record.standaloneSsid, *nameBytes);
        record.standaloneSecurity = static_cast<std::uint32_t>(SelectedSecurity());
        passwordTarget = &record.standalonePassword;
    } else {
        // Client mode, and any mode the tool does not know.
        wifi_file::SetFieldText(record.clientSsid, *nameBytes);
        if (record.clientAddressMode == 1) {
            if (ReadAddress(record.clientAddress) != kAddressRead) {
                Warn(kInvalidAddress);
                return;
            }
        } else {
            // With automatic addressing the file gets address 0, not a manual address entered
            // earlier.
            record.clientAddress = 0;
        }
        record.clientSecurity = static_cast<std::uint32_t>(SelectedSecurity());
        record.clientAddressMode = static_cast<std::uint32_t>(addressChoice);
        passwordTarget = &record.clientPassword;
    }

    // An open network needs no password, so the stored one stays as it is. Unlike a mode switch,
    // Save refuses an empty password for the other choices.
    if (securityChoice != 0) {
        const std::string password = Text(m_passwordEdit);
        if (password.empty()) {
            Warn(kPasswordEmpty);
            return;
        }
        const std::optional<std::string> passwordBytes = StorableBytes(password, kPasswordField);
        if (!passwordBytes) {
            return;
        }
        wifi_file::SetFieldText(*passwordTarget, *passwordBytes);
    }

    if (wifi_file::WriteSettingsFile(record, cardFolder_) != 0) {
        Warn(kSaveFailed);
        return;
    }
    // Reached only after the file was written; the base handler is what closes the dialog, so a
    // failed write leaves it open for another try.
    CDialog::OnOK();
}

void RunWiFiSettings(const std::string& serialNumber, const std::string& cardFolder) {
    // The dialog is local to this call, so its record and any unsaved edits are gone once DoModal
    // returns.
    CWiFiSettingsDlg dialog(serialNumber, cardFolder);
    dialog.DoModal();
}
