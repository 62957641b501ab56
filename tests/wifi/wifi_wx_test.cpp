// The WiFi settings dialog on the wx backend under the test display (scripts/test starts
// Xvfb; without DISPLAY these tests skip): opened from the main window while an update run
// works, driven through the real widgets, saved to the card, in English and Japanese, with a
// screenshot of each kept under artifacts/ in the build folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <wx/checkbox.h>
#include <wx/dialog.h>
#include <wx/radiobut.h>
#include <wx/textctrl.h>

#include "app/main_dialog.h"
#include "card/wifi_settings.h"
#include "res/dialogs.h"
#include "tests/support/files.h"
#include "tests/support/wx_screen.h"
#include "tests/wifi/run_in_progress.h"
#include "texts/texts.h"
#include "ui/window.h"
#include "ui/wx/wx_test_access.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testsupport::Screenshot;
using testsupport::Widget;
using ui::CDialog;
using ui::wx::WxTestAccess;

class WifiOnScreen : public testsupport::WxScreenTest {
  protected:
    WifiOnScreen() : WxScreenTest("wifi_wx_test") {}
};

// Two scripts are registered, one for the main window and one for the settings dialog, and the
// second comes into play when the first clicks "WiFi settings". Each pass then compares the whole
// settings file with a record built by hand.
TEST_F(WifiOnScreen, OpensFromTheMainWindowDuringARunAndSavesTheFile) {
    struct LanguageCase {
        std::uint16_t language;
        const char* screenshot;
    };
    const LanguageCase cases[] = {
        {texts::kLanguageEnglish, "wifi_settings_en.png"},
        {texts::kLanguageJapanese, "wifi_settings_ja.png"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.screenshot);
        WxTestAccess::Reset();
        // The language is set before the run and the dialogs exist, because labels are copied into
        // the controls when a dialog opens and the text table pointer has no lock against a worker
        // thread reading it.
        texts::SetUiLanguage(c.language);
        wifi_test::RunInProgress run;
        // GTEST_SKIP returns from the test body, so an unusable card in the English pass ends the
        // Japanese pass as well.
        if (!run.Usable()) {
            GTEST_SKIP() << "the card needs a tmpfs mount of its own (run as root)";
        }
        testsupport::WriteFile(run.card / card::wifi::kMacAddressPath, "00:1A:2B:3C:4D:5E\n");
        WxTestAccess::AnswerBoxes(ui::IDOK);  // the run's closing box

        CTarvexDlg dlg(run.Services());
        // The order matters: the upload must be in progress before the busy state is checked, and
        // Release comes only after the settings click, so that the dialog is opened during the
        // run. Waiting for one finished worker keeps EndDialog from closing the window under a
        // working thread.
        WxTestAccess::When(res::IDD_MAIN)
            .WaitUntil(WxTestAccess::Drawn)
            .Type(res::IDC_SERIAL, "VQ123456")
            .Type(res::IDC_PASSWORD, "pw")
            .Click(res::IDC_START_UPDATE)
            .WaitUntil([&](CDialog&) { return run.Uploading(); })
            .Do([](CDialog& d) {
                // Busy: Exit is disabled, "WiFi settings" is not.
                EXPECT_FALSE(WxTestAccess::WidgetOf(d, ui::IDOK)->IsEnabled());
                EXPECT_TRUE(WxTestAccess::WidgetOf(d, res::IDC_WIFI_SETTINGS)->IsEnabled());
            })
            .Click(res::IDC_WIFI_SETTINGS)
            .Do([&](CDialog&) { run.Release(); })
            .WaitUntil([&](CDialog&) { return dlg.FinishedWorkers() == 1; })
            .Do([](CDialog& d) { d.EndDialog(ui::IDCANCEL); });

        // The expectations in the callback would be passed over silently if the settings dialog
        // never opened, so this flag is checked once the main window has closed.
        bool shown = false;
        WxTestAccess::When(res::IDD_WIFI_SETTINGS)
            .WaitUntil(WxTestAccess::Drawn)
            .Do([&](CDialog& d) {
                shown = true;
                WxTestAccess::FlushUpdates();
                EXPECT_EQ(wxString::FromUTF8(texts::GetText(10)),
                          WxTestAccess::WindowOf(d)->GetTitle());
                // Walks the same list that labels the dialog. For example, row {1010, 24} expects
                // control 1010 to read "Standalone" in the English pass and the Japanese table's
                // text 24 in the other.
                for (const auto* row = texts::kWifiSettingsLabels; row->textId != 0; ++row) {
                    wxWindow* widget = WxTestAccess::WidgetOf(d, row->controlId);
                    // A fatal assertion leaves only this lambda, not the test, and keeps the next
                    // line from using a null widget.
                    ASSERT_NE(nullptr, widget) << row->controlId;
                    EXPECT_EQ(wxString::FromUTF8(texts::GetText(row->textId)), widget->GetLabel())
                        << row->controlId;
                }
                // The suffix is the serial number typed in the main window, which shows that it
                // reached the settings dialog.
                EXPECT_EQ("VELQA-VQ123456",
                          Widget<wxTextCtrl>(d, res::IDC_WIFI_SSID)->GetValue().utf8_string());
                // With no settings saved yet the dialog starts in standalone mode, where password
                // and address cannot be edited. The clicks on Client, WPA2 and Manual below come
                // before typing into those two fields for that reason.
                EXPECT_TRUE(Widget<wxRadioButton>(d, res::IDC_WIFI_STANDALONE)->GetValue());
                EXPECT_FALSE(WxTestAccess::WidgetOf(d, res::IDC_WIFI_PASSWORD)->IsEnabled());
                EXPECT_FALSE(WxTestAccess::WidgetOf(d, res::IDC_WIFI_ADDRESS)->IsEnabled());
                EXPECT_TRUE(Widget<wxTextCtrl>(d, res::IDC_WIFI_MAC)
                                ->GetValue()
                                .StartsWith("00:1A:2B:3C:4D:5E"));
            })
            .Click(res::IDC_WIFI_CLIENT)
            .Type(res::IDC_WIFI_SSID, "Workshop")
            .Click(res::IDC_WIFI_WPA2)
            .Type(res::IDC_WIFI_PASSWORD, "on-screen")
            .Click(res::IDC_WIFI_MANUAL)
            .Type(res::IDC_WIFI_ADDRESS, "10.0.0.5")
            .Do([](CDialog& d) {
                WxTestAccess::FlushUpdates();
                auto* password = WxTestAccess::WidgetOf(d, res::IDC_WIFI_PASSWORD);
                EXPECT_TRUE(password->IsEnabled());
                // Still masked here, so the screenshot in the next step shows the masked field;
                // the click on "Show password" after it must flip this to true.
                EXPECT_EQ(false, WxTestAccess::ShowsTextPlainly(password));
                EXPECT_TRUE(WxTestAccess::WidgetOf(d, res::IDC_WIFI_ADDRESS)->IsEnabled());
            })
            .Do([&](CDialog& d) { Screenshot(d, c.screenshot); })
            .Click(res::IDC_WIFI_SHOW_PASSWORD)
            .Do([](CDialog& d) {
                WxTestAccess::FlushUpdates();
                EXPECT_EQ(true, WxTestAccess::ShowsTextPlainly(
                                    WxTestAccess::WidgetOf(d, res::IDC_WIFI_PASSWORD)));
            })
            .Click(ui::IDOK);

        dlg.DoModal();
        // Workers are joined before the card is read and before `run`, whose services the dialog
        // was given, goes out of scope.
        ui::JoinWorkers();
        EXPECT_TRUE(shown);

        card::wifi::WifiSettingsRecord expected;
        // Starting from the defaults and overriding only what the script changed makes the byte
        // comparison also catch a field that was altered by accident.
        card::wifi::LoadDefaults(expected, "VQ123456");
        expected.mode = 1;
        ASSERT_TRUE(card::wifi::SetFieldText(expected.clientSsid, "Workshop"));
        ASSERT_TRUE(card::wifi::SetFieldText(expected.clientPassword, "on-screen"));
        expected.clientSecurity = 2;
        expected.clientAddressMode = 1;
        expected.clientAddress = (10u << 24) + 5;
        EXPECT_EQ(wifi_test::SettingsFileBytes(expected),
                  testsupport::ReadFile(run.card / card::wifi::kSettingsPath));
        EXPECT_FALSE(fs::exists(run.card / "logs")) << "the run went on after the dialog";
    }
}

}  // namespace
