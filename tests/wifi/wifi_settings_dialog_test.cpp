// The WiFi settings dialog on the headless backend: what it shows for the file on the card,
// what each handler does to the controls and the record, and the exact bytes Save writes.

#include "wifi/wifi_settings_dialog.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "card/wifi_settings.h"
#include "platform/io_fault.h"
#include "platform/safe_write.h"
#include "res/dialogs.h"
#include "tests/support/headless_fixture.h"
#include "tests/support/io_faults.h"
#include "tests/support/temp_dir.h"
#include "texts/texts.h"

namespace {

using card::wifi::WifiSettingsRecord;
using testsupport::NumberedCalls;
using testsupport::TempDir;
namespace ids = res;

// The defaults build the standalone network name from the serial, so this value turns up again as
// "VELQA-12345678" in the expected files and texts below.
constexpr const char* kSerial = "12345678";
// The character a hidden password is drawn with. A password character of 0 means the text is shown
// plainly.
constexpr char32_t kMask = U'\u25CF';

// The settings file as the device reads it: the 280 bytes laid out by hand, then the hash.
class FileImage {
  public:
    // Starts as 280 zero bytes, so a field that a test doesn't set is zero in the expected file.
    // Both setters overwrite in place and keep that length.
    FileImage() : bytes_(280, '\0') {}
    // Stores the value lowest byte first, whatever the byte order of the machine: 0xC0A80114 at
    // offset 272 becomes the bytes 14 01 A8 C0. It changes this object and returns it, so calls
    // can be chained; a later call on the same offset wins.
    FileImage& U32(std::size_t offset, std::uint32_t value) {
        for (int i = 0; i < 4; ++i) {
            bytes_[offset + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
        }
        return *this;
    }
    // A text field: the text, then zero bytes up to the field's 64 bytes.
    FileImage& Text(std::size_t offset, const std::string& text) {
        // Works on a copy brought to exactly 64 bytes, so the replacement can't move the fields
        // behind it. The whole field is overwritten: "pw7" put over "old-client" leaves none of
        // the old letters behind its zero bytes.
        std::string field = text;
        field.resize(64, '\0');
        bytes_.replace(offset, field.size(), field);
        return *this;
    }
    // Appends the hash of the 280 bytes, lowest byte first, which makes a file of 284 bytes. The
    // hash is worked out here and not with the program's own function, so an error there can't
    // hide in the expected bytes as well.
    std::string Bytes() const {
        std::uint32_t hash = 5381;
        for (const char c : bytes_) {
            // The sum wraps at 32 bits by the rules of unsigned arithmetic. The cast matters where
            // char is signed: the byte E9 of a Latin-1 text must add 233, not -23.
            hash = hash * 33 + static_cast<unsigned char>(c);
        }
        std::string out = bytes_;
        for (int i = 0; i < 4; ++i) {
            out += static_cast<char>((hash >> (8 * i)) & 0xFF);
        }
        return out;
    }

  private:
    std::string bytes_;
};

// Offsets of the record's fields in the file.
enum Offset : std::size_t {
    // 0 is standalone and 1 is client. The offsets follow from the field sizes, 4 bytes for a
    // number and 64 for a text: 4 + 64 = 68, 68 + 64 = 132, and so on up to 276 + 4 = 280.
    kMode = 0,
    kStandaloneSsid = 4,
    kStandalonePassword = 68,
    // 0 is Open, 1 is WPA and 2 is WPA2; the client's security field uses the same numbers.
    kStandaloneSecurity = 132,
    kClientSsid = 136,
    kClientPassword = 200,
    kClientSecurity = 264,
    // 0 is automatic addressing (DHCP), 1 is a manual address.
    kClientAddressMode = 268,
    kClientAddress = 272,
    // No control shows this number. A save carries over what the file had, while a reset to
    // defaults sets it to 0.
    kReserved = 276,
};

// What the device finds after a save of the defaults for kSerial.
FileImage Defaults() {
    // The zeros left by the constructor are the other defaults: standalone mode, Open, empty
    // passwords and client name, automatic addressing and address 0.
    return FileImage().Text(kStandaloneSsid, "VELQA-12345678");
}

// A stored client profile with manual address 192.168.1.20, and a standalone one with WPA.
FileImage StoredBoth() {
    // The two profiles differ in name, password and security, so a handler that mixes them up
    // shows in the compared bytes. The reserved number isn't zero for a similar reason: losing it
    // on a save would be noticed. Each call returns a new image, so a test can change its own
    // freely.
    return FileImage()
        .U32(kMode, 1)
        .Text(kStandaloneSsid, "Shop")
        .Text(kStandalonePassword, "old-standalone")
        .U32(kStandaloneSecurity, 1)
        .Text(kClientSsid, "Office")
        .Text(kClientPassword, "old-client")
        .U32(kClientSecurity, 2)
        .U32(kClientAddressMode, 1)
        .U32(kClientAddress, 0xC0A80114)
        .U32(kReserved, 0xA1B2C3D4);
}

using Steps = std::function<void(ui::DialogScript&)>;

// Gives each test a card folder of its own and a driver that plays the user. A test stores a file,
// lets Run play its steps in the dialog, then compares the message boxes and the bytes on the
// card.
class WifiDialogTest : public testsupport::HeadlessTest {
  protected:
    void SetUp() override {
        HeadlessTest::SetUp();
        // Save doesn't create this folder and fails without it, so it has to be there before a
        // test saves.
        std::filesystem::create_directories(card.Path("wifi"));
        // A refused save shows a message box; answering it with OK lets the script go on with its
        // next step.
        driver->AnswerBoxes(ui::IDOK);
    }

    void Store(const std::string& bytes) { card.Write(card::wifi::kSettingsPath, bytes); }
    // Returns nothing when there is no settings file, so a test can tell "not written" from
    // "written empty".
    std::optional<std::string> Written() const {
        if (!card.Exists(card::wifi::kSettingsPath)) {
            return std::nullopt;
        }
        return card.Read(card::wifi::kSettingsPath);
    }

    // Opens the dialog for kSerial, runs `steps` and returns how it ended.
    int Run(const Steps& steps) {
        // The steps are handed to the driver before DoModal, which returns after the dialog has
        // ended. `steps` itself just records them; the functions given to Do run later, inside
        // DoModal, so whatever they capture by reference must live until then. A script therefore
        // has to end the dialog, by a successful save or by Escape. The result is IDOK after a
        // save and IDCANCEL after Escape.
        CWiFiSettingsDlg dlg(kSerial, card.path());
        ui::DialogScript& script = driver->When(ids::IDD_WIFI_SETTINGS);
        steps(script);
        return dlg.DoModal();
    }

    // Besides collecting the texts it checks that each box carries the warning icon; the mask
    // drops the other flags, such as those for the buttons. The list belongs to the current
    // driver, which is why tests that open the dialog in a loop install a new one per round.
    std::vector<std::string> BoxTexts() const {
        std::vector<std::string> texts;
        for (const auto& b : driver->Boxes()) {
            texts.push_back(b.text);
            EXPECT_EQ(ui::MB_ICONWARNING, b.flags & ui::MB_ICONMASK) << b.text;
        }
        return texts;
    }

    TempDir card;
};

std::string Text(ui::CDialog& d, int id) {
    return d.GetDlgItem(id)->GetWindowText();
}
bool Enabled(ui::CDialog& d, int id) {
    return d.GetDlgItem(id)->IsWindowEnabled();
}
int Checked(ui::CDialog& d, int id) {
    return d.GetDlgItem(id)->GetCheck();
}
// The cast isn't checked at run time. It holds because these scripts are registered for the WiFi
// dialog's id, and it gives the tests access to the dialog's record and mask character.
CWiFiSettingsDlg& Wifi(ui::CDialog& d) {
    return static_cast<CWiFiSettingsDlg&>(d);
}

TEST_F(WifiDialogTest, WithoutAFileItShowsTheDefaultsAndSaveWritesThem) {
    // The file has a second line to show that the dialog takes the address from the first line
    // alone.
    card.Write(card::wifi::kMacAddressPath, "00:1A:2B:3C:4D:5E\r\nmore\r\n");
    const int result = Run([](ui::DialogScript& s) {
        s.Do([](ui::CDialog& d) {
             EXPECT_EQ("WiFi settings", d.GetWindowText());
             EXPECT_EQ("Save", Text(d, ui::IDOK));
             EXPECT_EQ("Operation mode", Text(d, ids::IDC_WIFI_MODE_GROUP));
             EXPECT_EQ("Show password", Text(d, ids::IDC_WIFI_SHOW_PASSWORD));
             EXPECT_EQ(1, Checked(d, ids::IDC_WIFI_STANDALONE));
             EXPECT_EQ(0, Checked(d, ids::IDC_WIFI_CLIENT));
             EXPECT_EQ(1, Checked(d, ids::IDC_WIFI_OPEN));
             EXPECT_EQ(1, Checked(d, ids::IDC_WIFI_DHCP));
             EXPECT_EQ("VELQA-12345678", Text(d, ids::IDC_WIFI_SSID));
             EXPECT_EQ("", Text(d, ids::IDC_WIFI_PASSWORD));
             // The password controls are disabled because security is Open, the address controls
             // because the mode is standalone.
             for (int id : {ids::IDC_WIFI_PASSWORD, ids::IDC_WIFI_SHOW_PASSWORD, ids::IDC_WIFI_DHCP,
                            ids::IDC_WIFI_MANUAL, ids::IDC_WIFI_ADDRESS}) {
                 EXPECT_FALSE(Enabled(d, id)) << id;
             }
             EXPECT_TRUE(Enabled(d, ids::IDC_WIFI_SSID));
             // The carriage return is gone but the line feed is kept, and "more" isn't shown.
             EXPECT_EQ("00:1A:2B:3C:4D:5E\n", Text(d, ids::IDC_WIFI_MAC));
             EXPECT_EQ(kMask, Wifi(d).passwordChar);
         }).Enter();  // Save is the default button
    });
    EXPECT_EQ(ui::IDOK, result);
    EXPECT_TRUE(BoxTexts().empty());
    // Compares the whole file, hash included, so it also shows that the fields without a control
    // of their own were written as zero.
    EXPECT_EQ(Defaults().Bytes(), Written());
}

TEST_F(WifiDialogTest, LabelsAndTitleFollowTheLanguage) {
    struct Case {
        std::uint16_t language;
        std::string title, save, cancel, standalone, address;
    };
    const Case cases[] = {
        {texts::kLanguageEnglish, "WiFi settings", "Save", "Cancel", "Standalone", "IP Address"},
        {texts::kLanguageJapanese, "WiFi\xE3\x81\xAE\xE8\xA8\xAD\xE5\xAE\x9A",
         "\xE4\xBF\x9D\xE5\xAD\x98", "\xE3\x82\xAD\xE3\x83\xA3\xE3\x83\xB3\xE3\x82\xBB\xE3\x83\xAB",
         "\xE3\x82\xB9\xE3\x82\xBF\xE3\x83\xB3\xE3\x83\x89\xE3\x82\xA2\xE3\x83\xAD\xE3\x83\xB3",
         "IP \xE3\x82\xA2\xE3\x83\x89\xE3\x83\xAC\xE3\x82\xB9"},
    };
    for (const Case& c : cases) {
        // Set before the dialog is made, so that it opens with its labels in this language.
        texts::SetUiLanguage(c.language);
        Run([&](ui::DialogScript& s) {
            s.Do([&](ui::CDialog& d) {
                 EXPECT_EQ(c.title, d.GetWindowText()) << c.language;
                 EXPECT_EQ(c.save, Text(d, ui::IDOK)) << c.language;
                 EXPECT_EQ(c.cancel, Text(d, ui::IDCANCEL)) << c.language;
                 EXPECT_EQ(c.standalone, Text(d, ids::IDC_WIFI_STANDALONE)) << c.language;
                 EXPECT_EQ(c.address, Text(d, ids::IDC_WIFI_ADDRESS_GROUP)) << c.language;
                 // No placeholder of the template is left on a labelled control.
                 for (const auto& row : texts::kWifiSettingsLabels) {
                     // A row with text id 0 names no text, so there is nothing to compare its
                     // control with.
                     if (row.textId != 0) {
                         EXPECT_EQ(texts::GetText(row.textId), Text(d, row.controlId))
                             << row.controlId;
                     }
                 }
             }).Escape();
        });
    }
}

TEST_F(WifiDialogTest, StoredFileIsShownWithLineEndsCut) {
    // The stored name ends in a line break inside its 64 bytes, and the dialog has to show it as
    // plain "Office".
    Store(StoredBoth().Text(kClientSsid, "Office\r\n").Bytes());
    Run([](ui::DialogScript& s) {
        s.Do([](ui::CDialog& d) {
             EXPECT_EQ(1, Checked(d, ids::IDC_WIFI_CLIENT));
             EXPECT_EQ(1, Checked(d, ids::IDC_WIFI_WPA2));
             EXPECT_EQ(1, Checked(d, ids::IDC_WIFI_MANUAL));
             EXPECT_EQ("Office", Text(d, ids::IDC_WIFI_SSID));
             EXPECT_EQ("old-client", Text(d, ids::IDC_WIFI_PASSWORD));
             EXPECT_EQ("192.168.1.20", Text(d, ids::IDC_WIFI_ADDRESS));
             // The opposite of the defaults: WPA2 needs a password, and client mode has an address
             // to choose, so all five controls are enabled.
             for (int id : {ids::IDC_WIFI_PASSWORD, ids::IDC_WIFI_SHOW_PASSWORD, ids::IDC_WIFI_DHCP,
                            ids::IDC_WIFI_MANUAL, ids::IDC_WIFI_ADDRESS}) {
                 EXPECT_TRUE(Enabled(d, id)) << id;
             }
             EXPECT_EQ("", Text(d, ids::IDC_WIFI_MAC)) << "no mac.txt";
         }).Escape();
    });
}

// Each case: the file on the card before (nothing: none), what the user does before pressing
// Save, the boxes Save shows, and the file afterwards (nothing: Save failed, the dialog stayed
// open and was cancelled, and the card kept what it had).
struct SaveCase {
    const char* what;
    std::optional<FileImage> before;
    // What the user does before Save. The test adds the click on Save itself, and the Escape when
    // boxes are expected.
    Steps steps;
    std::vector<std::string> boxes;
    std::optional<FileImage> after;
};

// The files are compared as a whole, so a case also proves that the fields it doesn't name kept
// their value. Expected images are written as the stored image plus the changes Save should make.
TEST_F(WifiDialogTest, SaveWritesTheRecordOrRefusesWithItsMessage) {
    using S = ui::DialogScript;
    // The longest text that fits: a field has 64 bytes and the last one must stay zero.
    const std::string name63(63, 'n');
    const SaveCase cases[] = {
        {"standalone with Open keeps the password the profile had",
         StoredBoth().U32(kMode, 0),
         [](S& s) { s.Click(ids::IDC_WIFI_OPEN); },
         {},
         StoredBoth().U32(kMode, 0).U32(kStandaloneSecurity, 0)},
        {"client with manual address 10.0.0.5",
         std::nullopt,
         [](S& s) {
             s.Click(ids::IDC_WIFI_CLIENT)
                 .Type(ids::IDC_WIFI_SSID, "Workshop")
                 .Click(ids::IDC_WIFI_WPA)
                 .Type(ids::IDC_WIFI_PASSWORD, "pw-123456")
                 .Click(ids::IDC_WIFI_MANUAL)
                 .Type(ids::IDC_WIFI_ADDRESS, "10.0.0.5");
         },
         {},
         Defaults()
             .U32(kMode, 1)
             .Text(kClientSsid, "Workshop")
             .Text(kClientPassword, "pw-123456")
             .U32(kClientSecurity, 1)
             .U32(kClientAddressMode, 1)
             .U32(kClientAddress, (10u << 24) + 5)},
        {"client with automatic addressing stores address 0",
         StoredBoth(),
         [](S& s) { s.Click(ids::IDC_WIFI_DHCP); },
         {},
         StoredBoth().U32(kClientAddressMode, 0).U32(kClientAddress, 0)},
        {"standalone save leaves the client address as it was",
         StoredBoth(),
         [](S& s) { s.Click(ids::IDC_WIFI_STANDALONE).Type(ids::IDC_WIFI_SSID, "Shop 2"); },
         {},
         StoredBoth().U32(kMode, 0).Text(kStandaloneSsid, "Shop 2")},
        {"stored security 3 shows as WPA2 and is saved as 2",
         StoredBoth().U32(kClientSecurity, 3),
         [](S& s) { s.Do([](ui::CDialog& d) { EXPECT_EQ(1, Checked(d, ids::IDC_WIFI_WPA2)); }); },
         {},
         StoredBoth()},
        {"client with Open, then standalone: the client password stays",
         StoredBoth().U32(kClientSecurity, 0),
         [](S& s) {
             // Text left in the disabled password field is not taken either.
             s.Do([](ui::CDialog& d) {
                  // The field is disabled while Open is chosen, so the text is put straight into
                  // the control. The switch to standalone must leave "old-client" in the record.
                  d.GetDlgItem(ids::IDC_WIFI_PASSWORD)->SetWindowText("not taken");
              }).Click(ids::IDC_WIFI_STANDALONE);
         },
         {},
         StoredBoth().U32(kClientSecurity, 0).U32(kMode, 0)},
        {"reset to defaults, then save",
         StoredBoth(),
         [](S& s) { s.Click(ids::IDC_WIFI_RESET); },
         {},
         Defaults()},
        {"a stored mode 7 shows no profile and saves as client",
         StoredBoth().U32(kMode, 7),
         [](S& s) {
             // Mode 7 is neither profile, so the texts start empty. What is typed goes into the
             // client fields and the standalone ones stay, yet the mode number itself is written
             // back as 7.
             s.Do([](ui::CDialog& d) {
                  EXPECT_EQ("", Text(d, ids::IDC_WIFI_SSID));
                  EXPECT_EQ("", Text(d, ids::IDC_WIFI_PASSWORD));
              })
                 .Type(ids::IDC_WIFI_SSID, "Seven")
                 .Click(ids::IDC_WIFI_WPA)
                 .Type(ids::IDC_WIFI_PASSWORD, "pw7")
                 .Click(ids::IDC_WIFI_MANUAL)
                 .Type(ids::IDC_WIFI_ADDRESS, "1.2.3.4");
         },
         {},
         StoredBoth()
             .U32(kMode, 7)
             .Text(kClientSsid, "Seven")
             .Text(kClientPassword, "pw7")
             .U32(kClientSecurity, 1)
             .U32(kClientAddress, 0x01020304)},
        {"Latin-1 text is one byte per character",
         std::nullopt,
         [](S& s) {
             // Each character takes two bytes in UTF-8 but one in the file: C3 A9 becomes E9, C3
             // BF becomes FF and C2 B5 becomes B5. U+00FF is the last character that fits into one
             // byte.
             s.Type(ids::IDC_WIFI_SSID, "Caf\xC3\xA9 \xC3\xBF")
                 .Click(ids::IDC_WIFI_WPA2)
                 .Type(ids::IDC_WIFI_PASSWORD, "\xC2\xB5-pass");
         },
         {},
         Defaults()
             .Text(kStandaloneSsid, "Caf\xE9 \xFF")
             .Text(kStandalonePassword, "\xB5-pass")
             .U32(kStandaloneSecurity, 2)},
        {"63 bytes fit, with the zero byte after them",
         std::nullopt,
         [name63](S& s) { s.Type(ids::IDC_WIFI_SSID, name63); },
         {},
         Defaults().Text(kStandaloneSsid, name63)},
        {"empty network name",
         std::nullopt,
         [](S& s) { s.Type(ids::IDC_WIFI_SSID, ""); },
         {"Error: Network name is empty"},
         std::nullopt},
        {"WPA without a password",
         std::nullopt,
         [](S& s) { s.Click(ids::IDC_WIFI_WPA); },
         {"Error: password is empty"},
         std::nullopt},
        {"client manual without an address",
         std::nullopt,
         [](S& s) {
             // The name is filled in because the default client name is empty; that leaves the
             // address as the one thing wrong here.
             s.Click(ids::IDC_WIFI_CLIENT)
                 .Type(ids::IDC_WIFI_SSID, "x")
                 .Click(ids::IDC_WIFI_MANUAL)
                 .Type(ids::IDC_WIFI_ADDRESS, "");
         },
         {"Invalid IP address"},
         std::nullopt},
        {"64-byte network name",
         std::nullopt,
         [](S& s) { s.Type(ids::IDC_WIFI_SSID, std::string(64, 'n')); },
         {"Error: Network name is too long (at most 63 characters)"},
         std::nullopt},
        {"64-byte password",
         std::nullopt,
         [](S& s) {
             // WPA is chosen first because the password field is disabled under Open. 64
             // characters would fill the field and leave no room for the zero byte.
             s.Click(ids::IDC_WIFI_WPA).Type(ids::IDC_WIFI_PASSWORD, std::string(64, 'p'));
         },
         {"Error: password is too long (at most 63 characters)"},
         std::nullopt},
        {"63 characters of two UTF-8 bytes each fit",
         std::nullopt,
         [](S& s) {
             // The name is 126 bytes long in UTF-8 and 63 bytes as stored. The limit has to be
             // applied after the conversion, or this name would be refused.
             std::string name;
             for (int i = 0; i < 63; ++i) {
                 name += "\xC3\xA4";
             }
             s.Type(ids::IDC_WIFI_SSID, name);
         },
         {},
         Defaults().Text(kStandaloneSsid, std::string(63, '\xE4'))},
        {"network name above U+00FF",
         std::nullopt,
         [](S& s) { s.Type(ids::IDC_WIFI_SSID, "Tea \xE2\x98\x95"); },
         {"Error: Network name contains characters that the device cannot store"},
         std::nullopt},
        {"password above U+00FF",
         std::nullopt,
         [](S& s) { s.Click(ids::IDC_WIFI_WPA2).Type(ids::IDC_WIFI_PASSWORD, "\xC4\x80"); },
         {"Error: password contains characters that the device cannot store"},
         std::nullopt},
    };
    for (const SaveCase& c : cases) {
        SCOPED_TRACE(c.what);
        // A new driver starts with no boxes and no script left from the case before, so BoxTexts
        // reports this case alone.
        driver = testsupport::InstallHeadless(std::chrono::seconds(20));
        driver->AnswerBoxes(ui::IDOK);
        // The cases share one card folder. Without this, a case that expects to start without a
        // file would find the one saved by an earlier case.
        std::filesystem::remove(card.Path(card::wifi::kSettingsPath));
        if (c.before) {
            Store(c.before->Bytes());
        }
        const int result = Run([&](ui::DialogScript& s) {
            c.steps(s);
            s.Click(ui::IDOK);
            // A refused save leaves the dialog open, so the script has to close it or DoModal
            // wouldn't return. The Escape is also what turns the result into IDCANCEL.
            if (!c.boxes.empty()) {
                s.Do([](ui::CDialog& d) { EXPECT_FALSE(d.Ended()) << "stays open"; }).Escape();
            }
        });
        EXPECT_EQ(c.boxes, BoxTexts());
        if (c.after) {
            EXPECT_EQ(ui::IDOK, result);
            EXPECT_EQ(c.after->Bytes(), Written());
        } else {
            EXPECT_EQ(ui::IDCANCEL, result);
            // Compares with the state before the dialog opened: the same bytes when there was a
            // file, and still no file when there was none.
            EXPECT_EQ(c.before ? std::optional(c.before->Bytes()) : std::nullopt, Written());
        }
    }
}

TEST_F(WifiDialogTest, ManualAddressMustBeFourNumbersFrom0To255) {
    struct Case {
        const char* typed;
        std::optional<std::uint32_t> address;  // nothing: "Invalid IP address"
    };
    const Case cases[] = {
        {"10.0.0.5", 0x0A000005},
        {"192.168.1.20", 0xC0A80114},
        {"1.2.3.4xyz", 0x01020304},  // whatever follows the fourth number is ignored
        {"1.2.3.4.5", 0x01020304},
        {" 1. 2.\t3. 4", 0x01020304},  // white space before each number
        {"+1.2.3.4", 0x01020304},
        {"255.255.255.255", 0xFFFFFFFF},
        {"0.0.0.0", 0},
        {"1.2.3", std::nullopt},
        {"1 .2.3.4", std::nullopt},  // the dot must follow the number
        {"1.2.3.", std::nullopt},
        {"a.b.c.d", std::nullopt},
        {"", std::nullopt},
        {"256.1.1.1", std::nullopt},  // a number outside 0 to 255
        {"1.2.3.300", std::nullopt},
        {"-1.2.3.4", std::nullopt},
        {"99999999999999999999.1.1.1", std::nullopt},
    };
    for (const Case& c : cases) {
        driver = testsupport::InstallHeadless(std::chrono::seconds(20));
        driver->AnswerBoxes(ui::IDOK);
        // This file is in client mode with manual addressing, so the address field is enabled from
        // the start and the address is the one value that can change.
        Store(StoredBoth().Bytes());
        Run([&](ui::DialogScript& s) {
            s.Type(ids::IDC_WIFI_ADDRESS, c.typed).Click(ui::IDOK);
            // An accepted address closes the dialog by itself; a refused one leaves it open and
            // needs the Escape.
            if (!c.address) {
                s.Escape();
            }
        });
        if (c.address) {
            EXPECT_TRUE(BoxTexts().empty()) << c.typed;
            EXPECT_EQ(StoredBoth().U32(kClientAddress, *c.address).Bytes(), Written()) << c.typed;
        } else {
            EXPECT_EQ(std::vector<std::string>{"Invalid IP address"}, BoxTexts()) << c.typed;
            EXPECT_EQ(StoredBoth().Bytes(), Written()) << c.typed;
        }
    }
}

// Switching modes first takes the typed texts into the record of the profile being left, then
// shows the other profile from the record. The card isn't touched until Save. The file starts in
// standalone mode and the script ends in client mode, so the expected image is the plain
// StoredBoth with its mode 1.
TEST_F(WifiDialogTest, SwitchingModesKeepsTypedTextsUntilSave) {
    Store(StoredBoth().U32(kMode, 0).Bytes());
    Run([this](ui::DialogScript& s) {
        s.Click(ids::IDC_WIFI_CLIENT)
            .Type(ids::IDC_WIFI_SSID, "Typed client")
            .Type(ids::IDC_WIFI_PASSWORD, "typed-client-pw")
            .Click(ids::IDC_WIFI_STANDALONE)
            .Do([](ui::CDialog& d) {
                EXPECT_EQ("Shop", Text(d, ids::IDC_WIFI_SSID));
                EXPECT_EQ("old-standalone", Text(d, ids::IDC_WIFI_PASSWORD));
                // Security follows the profile too: the standalone one is stored with WPA, the
                // client one with WPA2.
                EXPECT_EQ(1, Checked(d, ids::IDC_WIFI_WPA));
            })
            .Type(ids::IDC_WIFI_SSID, "Typed shop")
            .Click(ids::IDC_WIFI_CLIENT)
            .Do([](ui::CDialog& d) {
                EXPECT_EQ("Typed client", Text(d, ids::IDC_WIFI_SSID));
                EXPECT_EQ("typed-client-pw", Text(d, ids::IDC_WIFI_PASSWORD));
                EXPECT_EQ(1, Checked(d, ids::IDC_WIFI_WPA2));
                // The name typed for standalone is no longer on the screen here, but the switch
                // has put it into the record, from where Save takes it.
                EXPECT_EQ("Typed shop", card::wifi::FieldText(Wifi(d).record.standaloneSsid));
            })
            // An empty name is not taken; the stored one comes back.
            .Type(ids::IDC_WIFI_SSID, "")
            .Click(ids::IDC_WIFI_STANDALONE)
            .Click(ids::IDC_WIFI_CLIENT)
            .Do([](ui::CDialog& d) { EXPECT_EQ("Typed client", Text(d, ids::IDC_WIFI_SSID)); })
            // Clicking the mode already selected shows the stored profile again.
            .Type(ids::IDC_WIFI_SSID, "dropped")
            .Click(ids::IDC_WIFI_CLIENT)
            .Do([this](ui::CDialog& d) {
                // A click on the current mode doesn't count as leaving it: "dropped" isn't taken,
                // and the field is filled from the record again.
                EXPECT_EQ("Typed client", Text(d, ids::IDC_WIFI_SSID));
                EXPECT_EQ(StoredBoth().U32(kMode, 0).Bytes(), Written()) << "nothing saved yet";
            })
            .Click(ui::IDOK);
    });
    // Both typed names reach the file, though only the client profile was shown at Save.
    EXPECT_EQ(StoredBoth()
                  .Text(kStandaloneSsid, "Typed shop")
                  .Text(kClientSsid, "Typed client")
                  .Text(kClientPassword, "typed-client-pw")
                  .Bytes(),
              Written());
}

// A switch has to store the typed texts in the record, so it applies the same checks as Save. When
// one fails, the mode, the record and the typed text stay as they are, and the message says why.
TEST_F(WifiDialogTest, SwitchWithTextTheDeviceCannotStoreIsRefused) {
    Store(StoredBoth().Bytes());
    Run([](ui::DialogScript& s) {
        s.Type(ids::IDC_WIFI_SSID, "Tea \xE2\x98\x95")
            .Click(ids::IDC_WIFI_STANDALONE)
            .Do([](ui::CDialog& d) {
                // The click has already moved the selection to standalone, so the dialog has to
                // put it back to match the record's mode.
                EXPECT_EQ(1, Checked(d, ids::IDC_WIFI_CLIENT)) << "still client";
                EXPECT_EQ(0, Checked(d, ids::IDC_WIFI_STANDALONE));
                EXPECT_EQ(1u, Wifi(d).record.mode);
                EXPECT_EQ("Tea \xE2\x98\x95", Text(d, ids::IDC_WIFI_SSID)) << "kept to mend";
                EXPECT_EQ("Office", card::wifi::FieldText(Wifi(d).record.clientSsid));
            })
            .Type(ids::IDC_WIFI_SSID, "Tea")
            .Type(ids::IDC_WIFI_PASSWORD, std::string(64, 'p'))
            .Click(ids::IDC_WIFI_STANDALONE)
            .Do([](ui::CDialog& d) {
                // This time the name "Tea" would fit and the password is one byte too long. Both
                // texts must be checked before either is stored; otherwise the record would now
                // hold "Tea".
                EXPECT_EQ(1u, Wifi(d).record.mode);
                EXPECT_EQ("Office", card::wifi::FieldText(Wifi(d).record.clientSsid))
                    << "neither text is taken when one is refused";
            })
            .Escape();
    });
    // One box for each refused switch, in the order they were tried.
    EXPECT_EQ((std::vector<std::string>{
                  "Error: Network name contains characters that the device cannot store",
                  "Error: password is too long (at most 63 characters)"}),
              BoxTexts());
}

TEST_F(WifiDialogTest, SecurityAndAddressChoicesEnableTheirFields) {
    Store(StoredBoth().Bytes());
    int redraws = 0;
    Run([&](ui::DialogScript& s) {
        // The dialog object exists only while Run works, so the listener is attached from the
        // first step. The counter lives in the test and can be read by the later steps.
        s.Do([&](ui::CDialog& d) { d.SetRedrawListener([&] { ++redraws; }); })
            // WPA while manual addressing shows the stored address again.
            .Type(ids::IDC_WIFI_ADDRESS, "10.9.9.9")
            .Click(ids::IDC_WIFI_WPA)
            .Do([](ui::CDialog& d) {
                EXPECT_EQ("192.168.1.20", Text(d, ids::IDC_WIFI_ADDRESS));
                // The choice goes into the record on the click and doesn't wait for Save.
                EXPECT_EQ(1u, Wifi(d).record.clientSecurity);
            })
            .Click(ids::IDC_WIFI_DHCP)
            .Do([](ui::CDialog& d) {
                EXPECT_FALSE(Enabled(d, ids::IDC_WIFI_ADDRESS));
                EXPECT_EQ(1, Checked(d, ids::IDC_WIFI_DHCP));
            })
            .Click(ids::IDC_WIFI_SHOW_PASSWORD)
            .Do([&](ui::CDialog& d) {
                EXPECT_EQ(0u, d.GetDlgItem(ids::IDC_WIFI_PASSWORD)->GetPasswordChar());
                // The first redraw comes from the show-password box; the clicks on WPA and DHCP
                // before it caused none.
                EXPECT_EQ(1, redraws);
            })
            .Click(ids::IDC_WIFI_SHOW_PASSWORD)
            .Do([](ui::CDialog& d) {
                EXPECT_EQ(kMask, d.GetDlgItem(ids::IDC_WIFI_PASSWORD)->GetPasswordChar());
            })
            // Shown plainly, then Open: both are disabled, the mask stays as the box left it.
            .Click(ids::IDC_WIFI_SHOW_PASSWORD)
            .Click(ids::IDC_WIFI_OPEN)
            .Do([&](ui::CDialog& d) {
                EXPECT_FALSE(Enabled(d, ids::IDC_WIFI_PASSWORD));
                EXPECT_FALSE(Enabled(d, ids::IDC_WIFI_SHOW_PASSWORD));
                EXPECT_EQ(1, Checked(d, ids::IDC_WIFI_SHOW_PASSWORD));
                EXPECT_EQ(0u, d.GetDlgItem(ids::IDC_WIFI_PASSWORD)->GetPasswordChar());
                // Three clicks on the show-password box make three redraws, so choosing Open added
                // none.
                EXPECT_EQ(3, redraws);
            })
            .Click(ids::IDC_WIFI_STANDALONE)
            .Do([](ui::CDialog& d) {
                // Addressing belongs to the client profile, so its controls are disabled in
                // standalone mode whatever the record holds for them.
                for (int id : {ids::IDC_WIFI_DHCP, ids::IDC_WIFI_MANUAL, ids::IDC_WIFI_ADDRESS}) {
                    EXPECT_FALSE(Enabled(d, id)) << id;
                }
                EXPECT_EQ(1, Checked(d, ids::IDC_WIFI_WPA)) << "the standalone profile's";
            })
            .Escape();
    });
    // Security, address mode and mode were all changed in the record by now; without a save none
    // of it reaches the card.
    EXPECT_EQ(StoredBoth().Bytes(), Written()) << "Cancel discards";
}

TEST_F(WifiDialogTest, ResetThenCancelLeavesTheFile) {
    Store(StoredBoth().Bytes());
    const int result = Run([](ui::DialogScript& s) {
        s.Click(ids::IDC_WIFI_RESET)
            .Do([](ui::CDialog& d) {
                EXPECT_EQ(1, Checked(d, ids::IDC_WIFI_STANDALONE));
                EXPECT_EQ("VELQA-12345678", Text(d, ids::IDC_WIFI_SSID));
                // The stored file had 0xA1B2C3D4 here, so the reset replaces the whole record and
                // not just the fields with a control. It does so in memory; the file keeps its
                // bytes until Save.
                EXPECT_EQ(0u, Wifi(d).record.reserved);
            })
            .Escape();
    });
    EXPECT_EQ(ui::IDCANCEL, result);
    EXPECT_EQ(StoredBoth().Bytes(), Written());
}

TEST_F(WifiDialogTest, SaveWithoutAWifiFolderFailsAndCanBeTriedAgain) {
    std::filesystem::remove_all(card.Path("wifi"));
    const int result = Run([&](ui::DialogScript& s) {
        s.Type(ids::IDC_WIFI_SSID, "Retry")
            .Click(ui::IDOK)
            .Do([&](ui::CDialog& d) {
                EXPECT_FALSE(d.Ended());
                EXPECT_FALSE(card.Exists("wifi")) << "the folder is not created";
                // The failed save had already put the typed name into the record. The dialog keeps
                // it, so the user can save again without typing it a second time.
                EXPECT_EQ("Retry", card::wifi::FieldText(Wifi(d).record.standaloneSsid));
                // Puts the missing folder in place while the dialog is open, so the second click
                // on Save can succeed.
                std::filesystem::create_directories(card.Path("wifi"));
            })
            .Click(ui::IDOK);
    });
    EXPECT_EQ(ui::IDOK, result);
    EXPECT_EQ(std::vector<std::string>{"Error saving settings"}, BoxTexts());
    // "Retry" replaces the default name, and the other defaults are zero, so an empty image with
    // this one text is the full expected record.
    EXPECT_EQ(FileImage().Text(kStandaloneSsid, "Retry").Bytes(), Written());
}

// A read-only settings file is kept as it is, as the update run keeps read-only card files:
// "Error saving settings", the dialog stays open, and nothing is written.
TEST_F(WifiDialogTest, SaveRefusesAReadOnlySettingsFile) {
    const std::string old = StoredBoth().Bytes();
    Store(old);
    const auto file = card.Path(card::wifi::kSettingsPath);
    // Takes the write permission from everyone. Root can write to such a file all the same, so
    // when the tests run as root the refusal has to come from the save itself.
    std::filesystem::permissions(file, std::filesystem::perms::owner_read |
                                           std::filesystem::perms::group_read |
                                           std::filesystem::perms::others_read);
    const int result = Run([&](ui::DialogScript& s) {
        s.Type(ids::IDC_WIFI_SSID, "Locked")
            .Click(ui::IDOK)
            .Do([&](ui::CDialog& d) { EXPECT_FALSE(d.Ended()); })
            .Escape();
    });
    EXPECT_EQ(ui::IDCANCEL, result);
    EXPECT_EQ(std::vector<std::string>{"Error saving settings"}, BoxTexts());
    EXPECT_EQ(old, Written());
    // The settings file is the only entry, so the refused save left no temporary file behind.
    EXPECT_EQ(std::vector<std::string>{"wifisettings.dat"}, card.List("wifi"));
    // The file is still read-only: the save didn't lift the protection on its way.
    EXPECT_EQ(std::filesystem::perms::none,
              std::filesystem::status(file).permissions() & std::filesystem::perms::owner_write);
}

}  // namespace

// The fault campaign of Save: a reference save numbers the card calls it makes; then the save is
// repeated with each call k failing (EIO, ENOSPC; unnamed and named temporary files). After
// every such save the file holds its old bytes or the new ones, no temporary file is left, and
// either the dialog closed on a saved file or it showed "Error saving settings", stayed open,
// and saving again wrote the file.
TEST_F(WifiDialogTest, EveryFailedCallOfSaveLeavesTheOldFileOrTheNewOne) {
    // The two images differ in the client name and therefore in the hash. A file that is neither
    // of them is a damaged one.
    const std::string old = StoredBoth().Bytes();
    const std::string saved = StoredBoth().Text(kClientSsid, "Campaign").Bytes();
    const auto temporaryFiles = [this] {
        std::vector<std::string> found;
        for (const auto& name : card.List("wifi")) {
            if (platform::IsTempFileName(name)) {
                found.push_back(name);
            }
        }
        return found;
    };
    // Opens the dialog on the old file, types a new name, saves with `hook`, then saves again
    // without it when the dialog is still open. Returns whether the first save closed it, and
    // the file after it.
    struct Outcome {
        // Stays true when the first save closes the dialog, because the step that would set it
        // then has no open dialog to run in. When the dialog stays open, that step stores false.
        bool closed = true;
        std::optional<std::string> file;
        std::vector<std::string> leftovers;
    };
    const auto saveWith = [&](platform::IoFaultHook* hook) {
        // Puts the old file back for each round, before the faults are switched on, so this write
        // isn't counted or made to fail.
        Store(old);
        driver = testsupport::InstallHeadless(std::chrono::seconds(20));
        driver->AnswerBoxes(ui::IDOK);
        Outcome out;
        // Declared outside the script so that one step can switch the faults on and another can
        // end them. They are active around the first click on Save and not while the dialog opens
        // and reads its file, so the numbered calls are those of the save.
        std::optional<testsupport::ScopedIoFaults> faults;
        Run([&](ui::DialogScript& s) {
            s.Type(ids::IDC_WIFI_SSID, "Campaign")
                .Do([&](ui::CDialog&) { faults.emplace(hook); })
                .Click(ui::IDOK)
                .Do([&](ui::CDialog& d) {
                    // The faults end before anything else, so that looking at the card and the
                    // second save work normally.
                    faults.reset();
                    out.closed = d.Ended();
                    // Taken between the two saves. After saveWith returns, Written() gives the
                    // file as the second save left it, so both states can be checked.
                    out.file = Written();
                    out.leftovers = temporaryFiles();
                })
                .Click(ui::IDOK);
        });
        // After a successful first save the remaining steps didn't run, so the faults are ended
        // and the card is looked at here instead.
        if (out.closed) {
            faults.reset();
            out.file = Written();
            out.leftovers = temporaryFiles();
        }
        return out;
    };

    std::map<std::string, int> tried;
    int calls = 0;
    for (const bool named : {false, true}) {
        platform::ForceNamedTempFilesForTesting(named);
        // Without a number this hook makes no call fail and just counts them. The count is taken
        // again for named temporary files, as that way of saving may make different calls.
        NumberedCalls reference;
        const Outcome plain = saveWith(&reference);
        ASSERT_TRUE(plain.closed);
        ASSERT_EQ(saved, plain.file);
        // With no calls counted, the loop below wouldn't run and the test would pass without
        // trying anything; this asks for at least four.
        ASSERT_GT(reference.Count(), 3);
        for (const int error : {EIO, ENOSPC}) {
            // Calls are numbered from 1, and the last one is included. Up to call k the save runs
            // as it did in the reference, so that call is reached.
            for (int k = 1; k <= reference.Count(); ++k) {
                NumberedCalls hook(k, error);
                const Outcome out = saveWith(&hook);
                // Makes sure that the planned failure did happen, and that the description of it,
                // which the lines below read, is there.
                ASSERT_TRUE(hook.Failed());
                ++tried[platform::IoCallName(hook.Failed()->kind)];
                ++calls;
                const std::string what = "call " + std::to_string(k) + ": " +
                                         platform::IoCallName(hook.Failed()->kind) + " at " +
                                         hook.Failed()->site + " failing with " +
                                         std::strerror(error) + (named ? ", named" : "");
                EXPECT_TRUE(out.file == old || out.file == saved) << what;
                // The message is built only when the check fails, which means the list has an
                // entry; front() isn't called on an empty list.
                EXPECT_TRUE(out.leftovers.empty()) << what << ": " << out.leftovers.front();
                // A save may survive a failed call and close the dialog. That is accepted as long
                // as the new bytes are on the card and no error was shown.
                if (out.closed) {
                    EXPECT_EQ(saved, out.file) << what << ": closed without saving";
                    EXPECT_TRUE(BoxTexts().empty()) << what;
                } else {
                    // An error message promises that nothing was saved, so the new bytes aren't
                    // accepted here, although the general check above would let them pass.
                    EXPECT_EQ(old, out.file) << what;
                    // Exactly one box: the first save reported its failure and the second, without
                    // faults, had nothing to report.
                    EXPECT_EQ(std::vector<std::string>{"Error saving settings"}, BoxTexts())
                        << what;
                    EXPECT_EQ(saved, Written()) << what << ": saving again";
                    EXPECT_TRUE(temporaryFiles().empty()) << what << ": saving again";
                }
            }
        }
    }
    // The setting isn't bound to this test's objects, so it is switched back for the tests that
    // run after it.
    platform::ForceNamedTempFilesForTesting(false);
    std::string figures;
    for (const auto& [kind, count] : tried) {
        figures += " " + kind + "=" + std::to_string(count);
    }
    // Prints how many calls of each kind were made to fail, for a person to read; the result of
    // the test doesn't depend on it.
    std::printf("WiFi save fault campaign: %d fault points tried:%s\n", calls, figures.c_str());
}
