// The "WiFi settings" command of the main window on the headless backend: the serial number
// it hands over, and the dialog opened and saved while an update run works on the card.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "app/main_dialog.h"
#include "card/wifi_settings.h"
#include "res/dialogs.h"
#include "tests/support/files.h"
#include "tests/support/headless_fixture.h"
#include "tests/support/temp_dir.h"
#include "tests/update/list_builder.h"
#include "tests/wifi/run_in_progress.h"
#include "wifi/wifi_settings_dialog.h"

namespace {

using testsupport::TempDir;

class WifiCommandTest : public testsupport::HeadlessTest {};

TEST_F(WifiCommandTest, HandsOverTheExchangedSerialAsEightBitTextOfAtMost20Bytes) {
    struct Case {
        const char* what;
        std::string exchanged;  // m_strSerial, UTF-8
        std::string handed;     // 8-bit
    };
    std::string umlauts;
    for (int i = 0; i < 25; ++i) {
        umlauts += "\xC3\x84";  // U+00C4
    }
    const Case cases[] = {
        {"digits", "12345678", "12345678"},
        {"cut to 20 bytes", "1234567890123456789012345", "12345678901234567890"},
        {"one byte per character up to U+00FF", umlauts, std::string(20, '\xC4')},
        {"up to the first character without a byte",
         "AB\xE2\x98\x95"
         "CD",
         "AB"},
        {"empty", "", ""},
    };
    for (const Case& c : cases) {
        TempDir card;
        std::vector<std::string> handed;
        std::vector<std::string> folders;
        MainWindowServices s;
        s.cardFolder = card.path();
        s.wifiSettings = [&](const std::string& serial, const std::string& folder) {
            handed.push_back(serial);
            folders.push_back(folder);
        };
        CTarvexDlg dlg(s);
        driver->When(res::IDD_MAIN)
            .Do([&](ui::CDialog& d) { static_cast<CTarvexDlg&>(d).m_strSerial = c.exchanged; })
            .Click(res::IDC_WIFI_SETTINGS)
            .Escape();
        dlg.DoModal();
        EXPECT_EQ(std::vector<std::string>{c.handed}, handed) << c.what;
        EXPECT_EQ(std::vector<std::string>{card.path()}, folders) << c.what;
    }
}

TEST_F(WifiCommandTest, TextTypedAfterTheLastExchangeIsNotSeen) {
    TempDir card;
    card.Write("pass.ini", "serial=111\r\npass=pw\r\n");
    std::string handed = "none";
    MainWindowServices s;
    s.cardFolder = card.path();
    s.wifiSettings = [&](const std::string& serial, const std::string&) { handed = serial; };
    CTarvexDlg dlg(s);
    driver->When(res::IDD_MAIN).Type(res::IDC_SERIAL, "999").Click(res::IDC_WIFI_SETTINGS).Escape();
    dlg.DoModal();
    EXPECT_EQ("111", handed);
}

// The run stops inside its log upload; meanwhile the WiFi dialog opens from the main window,
// shows the defaults for the serial number and saves into the card's "wifi" folder. The walk
// has not moved the working directory, which every file of the program is relative to.
TEST_F(WifiCommandTest, OpensAndSavesOnTheCardWhileTheLogUploadRuns) {
    wifi_test::RunInProgress run;
    if (!run.Usable()) {
        GTEST_SKIP() << "the card needs a tmpfs mount of its own (run as root)";
    }
    driver->AnswerBoxes(ui::IDOK);
    const std::string card = run.card.path().string();
    CTarvexDlg dlg(run.Services());
    driver->When(res::IDD_MAIN)
        .Type(res::IDC_SERIAL, "SER1")
        .Type(res::IDC_PASSWORD, "pw")
        .Click(res::IDC_START_UPDATE)
        .WaitUntil([&](ui::CDialog&) { return run.Uploading(); })
        .Do([&](ui::CDialog& d) {
            EXPECT_TRUE(static_cast<CTarvexDlg&>(d).Busy());
            EXPECT_EQ(card, wifi_test::CurrentDirectory()) << "during the log upload";
        })
        .Click(res::IDC_WIFI_SETTINGS)
        .Do([&](ui::CDialog&) { run.Release(); })
        .WaitUntil([&](ui::CDialog&) { return dlg.FinishedWorkers() == 1; })
        .Escape();
    driver->When(res::IDD_WIFI_SETTINGS)
        .Do([](ui::CDialog& d) {
            EXPECT_EQ("VELQA-SER1", d.GetDlgItem(res::IDC_WIFI_SSID)->GetWindowText());
        })
        .Click(res::IDC_WIFI_WPA2)
        .Type(res::IDC_WIFI_PASSWORD, "during-run")
        .Click(ui::IDOK);
    dlg.DoModal();
    ui::JoinWorkers();

    card::wifi::WifiSettingsRecord expected;
    card::wifi::LoadDefaults(expected, "SER1");
    expected.standaloneSecurity = 2;
    ASSERT_TRUE(card::wifi::SetFieldText(expected.standalonePassword, "during-run"));
    EXPECT_EQ(wifi_test::SettingsFileBytes(expected),
              testsupport::ReadFile(run.card / card::wifi::kSettingsPath));
    EXPECT_EQ(std::set<std::string>{"wifisettings.dat"},
              testsupport::FilesBelow(run.card / "wifi"));
    EXPECT_FALSE(std::filesystem::exists(run.card / "logs")) << "the upload went on and cleared";
    EXPECT_TRUE(driver->Boxes().size() == 1 && driver->Boxes()[0].fromWorker);
}

// A run of 1,000 files into one folder; while it downloads (its 500th download is held until
// the dialog has saved) the WiFi dialog opens from the main window and saves. Every file and
// the settings file are whole on the card afterwards. scripts/tsan runs this under
// ThreadSanitizer: the worker's reports, the window's handlers and the dialog's save meet here.
TEST_F(WifiCommandTest, OpensAndSavesWhileAThousandFileRunDownloads) {
    constexpr int kFiles = 1000;
    std::mutex mutex;
    std::condition_variable savedChanged;
    bool saved = false;
    std::atomic<bool> holding{false};
    wifi_test::RunInProgress run;
    if (!run.Usable()) {
        GTEST_SKIP() << "the card needs a tmpfs mount of its own (run as root)";
    }
    run.Release();  // the log upload goes through at once

    std::vector<card::FileRecord> records;
    std::vector<std::string> contents;
    for (int i = 0; i < kFiles; ++i) {
        contents.push_back("file " + std::to_string(i) + " of the bulk");
        records.push_back(
            update_test::Record("Bulk\\f" + std::to_string(i) + ".txt", contents.back()));
    }
    run.server.On("/script/update.php", testsupport::Reply::Text(update_test::ListAnswer(records)));
    run.server.On("/script/get.php", [&](const testsupport::RecordedRequest& r) {
        const int index = std::stoi(r.body.substr(2));
        if (index < 0 || index >= kFiles) {
            return testsupport::Reply::Text("OK");
        }
        if (index == kFiles / 2) {
            holding = true;
            ui::CurrentBackend().Post([] {});  // wakes the script waiting for it
            std::unique_lock lock(mutex);
            savedChanged.wait_for(lock, std::chrono::seconds(60), [&] { return saved; });
        }
        return testsupport::Reply::Text("BF" + contents[static_cast<std::size_t>(index)]);
    });

    driver->AnswerBoxes(ui::IDOK);
    CTarvexDlg dlg(run.Services());
    driver->When(res::IDD_MAIN)
        .Type(res::IDC_SERIAL, "SER1")
        .Type(res::IDC_PASSWORD, "pw")
        .Click(res::IDC_START_UPDATE)
        .WaitUntil([&](ui::CDialog&) { return holding.load(); })
        .Click(res::IDC_WIFI_SETTINGS)
        .Do([&](ui::CDialog&) {
            {
                std::lock_guard lock(mutex);
                saved = true;
            }
            savedChanged.notify_all();
        })
        .WaitUntil([&](ui::CDialog&) { return dlg.FinishedWorkers() == 1; })
        .Escape();
    driver->When(res::IDD_WIFI_SETTINGS)
        .Click(res::IDC_WIFI_WPA2)
        .Type(res::IDC_WIFI_PASSWORD, "thousand")
        .Click(ui::IDOK);
    dlg.DoModal();
    ui::JoinWorkers();

    ASSERT_EQ(1u, driver->Boxes().size());
    EXPECT_EQ("Update complete", driver->Boxes()[0].text);
    for (int i = 0; i < kFiles; ++i) {
        const std::string name = "Bulk/f" + std::to_string(i) + ".txt";
        ASSERT_EQ(contents[static_cast<std::size_t>(i)], testsupport::ReadFile(run.card / name))
            << name;
    }
    card::wifi::WifiSettingsRecord expected;
    card::wifi::LoadDefaults(expected, "SER1");
    expected.standaloneSecurity = 2;
    ASSERT_TRUE(card::wifi::SetFieldText(expected.standalonePassword, "thousand"));
    EXPECT_EQ(wifi_test::SettingsFileBytes(expected),
              testsupport::ReadFile(run.card / card::wifi::kSettingsPath));
}

}  // namespace
