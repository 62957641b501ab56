#pragma once
// CWiFiSettingsDlg: the modal dialog, bound to dialog resource 130, in which the owner edits
// the device's WiFi settings file on the card ("wifi/wifisettings.dat", card/wifi_settings.h)
// and sees its MAC address ("wifi/mac.txt").
//
// The dialog holds the whole record, both profiles, while it is open; the controls show the
// profile of the record's mode. Switching modes takes the name and password typed for the
// profile being left into the record. Only Save writes the file; Cancel, Escape and the close
// box discard every change. "Reset to defaults" replaces the record in memory only.
//
// Texts in the record are one byte per character (U+0000 to U+00FF), at most 63 bytes. A name
// or password that does not fit, or that holds a character above U+00FF, is refused with a
// box that names the field, at Save and at a mode switch (which then does not happen); it is
// never cut. Save's own messages are the fixed English texts "Error: Network name is empty",
// "Invalid IP address", "Error: password is empty" and "Error saving settings", the same in
// both interface languages. A manual address must be four numbers from 0 to 255.
//
// Both files are found in the card folder given to the constructor; the dialog never looks at
// the process's current directory, so an update run working at the same time cannot move them.
// User-interface thread only.

#include <cstdint>
#include <string>

#include "card/wifi_settings.h"
#include "ui/dialog.h"

class CWiFiSettingsDlg : public ui::CDialog {
  public:
    // `serialNumber`: the unit's serial number as 8-bit text (longer text is cut to 20 bytes),
    // used only for the default network name. `cardFolder`: the folder that holds "wifi".
    explicit CWiFiSettingsDlg(std::string serialNumber, std::string cardFolder = ".");

    bool OnInitDialog() override;
    void DoDataExchange(ui::DataExchange& dx) override;

    // Shows the profile of `record.mode`: its security, for client mode its address mode, and
    // with `withTexts` its name and password; then writes the three choices to the radio
    // buttons. For a mode other than 0 or 1 no profile is shown (with `withTexts` the name and
    // password fields are emptied) and the choices stay as they are.
    void ShowSettings(bool withTexts);
    // 0 Open: password field and "Show password" disabled; 1 WPA and 2 WPA2 (a stored 3 shows
    // as WPA2): both enabled. Any other value changes nothing.
    void ShowSecurity(std::uint32_t value);
    // 0 Automatic: address field disabled; 1 Manual: enabled and showing `record.clientAddress`.
    // Any other value changes nothing.
    void ShowAddressMode(std::uint32_t value);
    // Writes `address` into the address field as "a.b.c.d", first number from the top byte.
    void ShowAddress(std::uint32_t address);

    // Results of ReadAddress.
    static constexpr int kAddressRead = 0;
    static constexpr int kAddressEmpty = -1;
    static constexpr int kAddressIncomplete = -2;  // fewer than four numbers
    static constexpr int kAddressOutOfRange = -3;  // a number below 0 or above 255
    // Reads the address field: four decimal numbers separated by dots, each number optionally
    // preceded by white space and a sign; whatever follows the fourth number is ignored.
    // Sets `out` only on kAddressRead.
    int ReadAddress(std::uint32_t& out);

    // 0, 1 or 2 for the checked security radio button; -1 when none is checked.
    int SelectedSecurity();

    // Handlers of the message map.
    void OnStandalone();
    void OnClient();
    void OnSecurity(std::uint32_t value);
    void OnAddressMode(std::uint32_t value);
    void OnShowPassword();
    void OnReset();
    void OnSave();

    card::wifi::WifiSettingsRecord record;
    std::string serialNumber;               // 8-bit, at most 20 bytes
    int modeChoice = 0;                     // 0 Standalone (1010), 1 Client (1011)
    int securityChoice = 0;                 // 0 Open (1012), 1 WPA (1013), 2 WPA2 (1014)
    int addressChoice = 0;                  // 0 Automatic (1017), 1 Manual (1018)
    char32_t passwordChar = 0;              // the password field's mask when the dialog opened
    ui::Control* m_nameEdit = nullptr;      // 1015
    ui::Control* m_passwordEdit = nullptr;  // 1003
    ui::Control* m_addressEdit = nullptr;   // 1019

  private:
    // Takes the name field into `ssid` when it is not empty and, when `security` is not 0,
    // the password field into `password` (empty or not). False, with a box shown and the
    // record unchanged, when a text cannot be stored.
    bool TakeTexts(card::wifi::TextField& ssid, card::wifi::TextField& password,
                   std::uint32_t security);
    void EnableControl(int id, bool enable);

    std::string cardFolder_;
};

// The "WiFi settings" command: runs the dialog modally for the unit `serialNumber` (8-bit, at
// most 20 bytes) on the card folder `cardFolder`. Its result is not needed: Save has written
// the file, or nothing was written. User-interface thread.
void RunWiFiSettings(const std::string& serialNumber, const std::string& cardFolder);
