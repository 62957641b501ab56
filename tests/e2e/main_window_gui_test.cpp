// The main window on the wx backend under the test display (scripts/test starts Xvfb; without
// DISPLAY these tests skip), with the whole update run against the reference service in
// process, on a card that is a tmpfs mount of its own (a plain temporary folder where mounting
// is not allowed): Start update is clicked on the real widgets, the worker's box is answered,
// and the widgets show what the run left.
#include <gtest/gtest.h>

#include <poll.h>
#include <stdlib.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <wx/button.h>
#include <wx/dialog.h>
#include <wx/filedlg.h>
#include <wx/gauge.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include "app/main_dialog.h"
#include "app/services.h"
#include "card/settings.h"
#include "net/http_client.h"
#include "res/dialogs.h"
#include "service/catalog.h"
#include "service/data_dir.h"
#include "service/sample_manual.h"
#include "service/update_service.h"
#include "tests/support/files.h"
#include "tests/support/temp_card.h"
#include "tests/support/watched_process.h"
#include "tests/support/wx_screen.h"
#include "texts/texts.h"
#include "ui/window.h"
#include "ui/wx/wx_test_access.h"
#include "update/update_run.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testsupport::Activate;
using testsupport::ReadFile;
using testsupport::Widget;
using ui::CDialog;
using ui::wx::WxScript;
using ui::wx::WxTestAccess;

constexpr const char* kSerial = "VQGUI001";
constexpr const char* kPassword = "secret-1";

std::string MakeTempDir(const char* tag) {
    std::string pattern = std::string("/tmp/velqa-gui-") + tag + "-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
        ADD_FAILURE() << "mkdtemp " << pattern;
    }
    return pattern;
}

using Card = testsupport::TempCard;

// The commands a run disables, Exit among them.
constexpr int kBusyControls[] = {
    res::IDC_START_UPDATE,     res::IDC_SERIAL, res::IDC_PASSWORD,       res::IDC_NOTIFY,
    res::IDC_CHANGE_USER_INFO, ui::IDOK,        res::IDC_DOWNLOAD_MANUAL};

class MainWindowOnScreen : public testsupport::WxScreenTest {
  protected:
    void SetUp() override {
        // The sealed password's key goes to a folder of the test's own.
        ::setenv("XDG_DATA_HOME", (fs::path(root) / "xdg").c_str(), 1);
        WxScreenTest::SetUp();
        if (!Running()) {
            return;
        }
        ASSERT_EQ(0, net::GlobalInit());
        std::string error;
        service::SampleUnit sample;
        ASSERT_TRUE(service::InitDataDir(data, &sample, &error)) << error;
        ASSERT_TRUE(service::AddUnit(data, kSerial, kPassword, &error)) << error;
        service_ = std::make_unique<service::UpdateService>(data);
        ASSERT_GT(service_->Start("127.0.0.1", 0), 0) << service_->Error();
        Settings settings;
        settings.serverBaseUrl = service_->BaseUrl();
        SetCurrentSettings(settings);
        texts::SetUiLanguage(texts::kLanguageEnglish);
    }

    void TearDown() override {
        WxScreenTest::TearDown();
        if (service_) {
            service_->Stop();
        }
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }

    MainWindowServices Services(const Card& card) {
        MainWindowServices s;
        const std::string folder = card.path();
        s.cardFolder = folder;
        s.modulePath = [] { return std::string(); };  // no log upload from the machine's root
        s.runUpdate = [folder](UpdateJob& job) { return RunUpdateOnCard(job, folder); };
        s.startNewClient = [] { return true; };
        return s;
    }

    std::size_t CatalogueSize() const {
        service::Catalog catalog(data);
        std::vector<std::string> warnings;
        return catalog.Snapshot(&warnings).size();
    }

    std::string root = MakeTempDir("service");
    fs::path data = fs::path(root) / "data";
    std::unique_ptr<service::UpdateService> service_;
};

struct RunCase {
    const char* what;
    const char* password;
    const char* box;
    unsigned icon;
    bool updated;  // the run got the list and wrote the card
};

TEST_F(MainWindowOnScreen, StartUpdateRunsTheWorkerAndTheWindowShowsItsEnd) {
    const RunCase cases[] = {
        {"accepted", kPassword, "Update complete", ui::MB_ICONINFORMATION, true},
        // A plain box, which shows the warning icon.
        {"wrong password", "wrong", "Incorrect serial number or password", 0, false},
    };
    const std::string files = std::to_string(CatalogueSize());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        WxTestAccess::Reset();
        Card card;
        CTarvexDlg dlg(Services(card));
        std::atomic<bool> marked{false};
        // What the window shows, read the way a user sees it: from the widgets.
        const auto checkShown = [&](CDialog& d) {
            WxTestAccess::FlushUpdates();
            auto* status = Widget<wxTextCtrl>(d, res::IDC_STATUS);
            auto* counter = Widget<wxStaticText>(d, res::IDC_FILE_COUNTER);
            auto* bar = Widget<wxGauge>(d, res::IDC_FILES_PROGRESS);
            ASSERT_NE(nullptr, status);
            ASSERT_NE(nullptr, counter);
            ASSERT_NE(nullptr, bar);
            const std::string text = d.GetDlgItem(res::IDC_STATUS)->GetWindowText();
            if (c.updated) {
                EXPECT_TRUE(text.starts_with("Connecting to server.. \r\nDownloading file: "))
                    << text;
                EXPECT_TRUE(text.ends_with(" OK\r\n\r\n")) << text;
                // Shown with "OK" bound to the word before it (ui/line_wrap.h).
                EXPECT_TRUE(status->GetValue().EndsWith(wxString::FromUTF8("\u00A0OK\n\n")))
                    << status->GetValue();
                // The newest line is in view: the caret is at the end.
                EXPECT_EQ(status->GetLastPosition(), status->GetInsertionPoint());
                EXPECT_TRUE(counter->IsShown());
                EXPECT_EQ(files + "/" + files + " Files", counter->GetLabel().utf8_string());
                EXPECT_TRUE(bar->IsShown());
                EXPECT_EQ(bar->GetRange(), bar->GetValue()) << "the files bar is full";
            } else {
                EXPECT_EQ("Connecting to server.. \r\n", text);
                EXPECT_EQ("Connecting\u00A0to server.. \n", status->GetValue().utf8_string());
                EXPECT_FALSE(counter->IsShown()) << "no list was accepted";
            }
        };

        auto& script =
            WxTestAccess::When(res::IDD_MAIN)
                .WaitUntil(WxTestAccess::Drawn)
                .Type(res::IDC_SERIAL, kSerial)
                .Type(res::IDC_PASSWORD, c.password)
                .Click(res::IDC_START_UPDATE)
                .WaitUntil([](CDialog&) { return WxTestAccess::ShownBox().has_value(); })
                .Do([&](CDialog& d) {
                    // The worker waits in its box: the run is over, the window busy.
                    const auto box = WxTestAccess::ShownBox();
                    EXPECT_EQ(c.box, box->text);
                    EXPECT_EQ(c.icon, box->flags & ui::MB_ICONMASK);
                    EXPECT_TRUE(box->fromWorker);
                    for (int id : kBusyControls) {
                        EXPECT_FALSE(WxTestAccess::WidgetOf(d, id)->IsEnabled()) << id;
                    }
                    EXPECT_TRUE(WxTestAccess::WidgetOf(d, res::IDC_WIFI_SETTINGS)->IsEnabled());
                    checkShown(d);
                    EXPECT_EQ(c.updated, fs::exists(fs::path(card.path()) / "ver.dat"));
                })
                .AnswerBox(ui::IDOK)
                .WaitUntil([&](CDialog&) { return dlg.FinishedWorkers() == 1; })
                .Do([&](CDialog&) {
                    // Whatever the finished worker posted is queued before this.
                    ui::JoinWorkers();
                    ui::CurrentBackend().Post([&] { marked = true; });
                })
                .WaitUntil([&](CDialog&) { return marked.load(); })
                .Do([&](CDialog& d) {
                    EXPECT_FALSE(d.Ended()) << "not a batch run: the window stays";
                    for (int id : kBusyControls) {
                        EXPECT_TRUE(WxTestAccess::WidgetOf(d, id)->IsEnabled()) << id;
                    }
                    checkShown(d);
                });
        // The Escape key of a user ends the window, also after the focused button was
        // disabled for the run.
        Activate(script).Do([](CDialog&) {
            const auto press =
                testsupport::RunTool({"xdotool", "key", "--clearmodifiers", "Escape"});
            EXPECT_EQ(0, press.status) << press.out;
        });
        EXPECT_EQ(ui::IDCANCEL, dlg.DoModal());
        ui::JoinWorkers();
        const auto boxes = WxTestAccess::Boxes();
        ASSERT_EQ(1u, boxes.size());
        EXPECT_EQ(ui::IDOK, boxes[0].answer);
        EXPECT_EQ(c.updated, fs::exists(fs::path(card.path()) / "pass.ini"));
    }
}

// "Change user info" and "Download user manual" on the real widgets, with the program's own
// commands: the consent dialog and the form are drawn and answered, the registration lands in
// the service's database, and the manual goes through the desktop's save dialog into the
// chosen file, which is then handed to the desktop's opener.
TEST_F(MainWindowOnScreen, AccountCommandsRegisterAndSaveTheManual) {
    Card card;
    const fs::path& folder = card.path();
    // The save dialog starts in the working directory; the opener is a stand-in that records
    // what it was given.
    const fs::path previous = fs::current_path();
    fs::current_path(folder);
    fs::create_directories(folder / "bin");
    {
        std::ofstream opener(folder / "bin" / "xdg-open");
        opener << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$0.tmp\"\n"
                  "mv \"$0.tmp\" \"$0.args\"\n";
    }
    fs::permissions(folder / "bin" / "xdg-open", fs::perms::owner_all);
    const std::string oldPath = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
    ::setenv("PATH", ((folder / "bin").string() + ":" + oldPath).c_str(), 1);
    const int watch = inotify_init1(IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    inotify_add_watch(watch, (folder / "bin").c_str(), IN_MOVED_TO);

    MainWindowServices services = DefaultMainWindowServices();
    services.cardFolder = folder.string();
    services.modulePath = [] { return std::string(); };
    CTarvexDlg dlg(services);
    WxTestAccess::AnswerBoxes(ui::IDOK);
    WxTestAccess::When(res::IDD_PRIVACY_POLICY)
        .WaitUntil(WxTestAccess::Drawn)
        .Do([](CDialog& d) {
            auto* text = Widget<wxTextCtrl>(d, res::IDC_POLICY_TEXT);
            ASSERT_NE(nullptr, text);
            EXPECT_TRUE(
                text->GetValue().StartsWith("VELQA Privacy Policy for User Registration\n"));
        })
        .Click(ui::IDOK);
    WxTestAccess::When(res::IDD_USER_DETAILS)
        .WaitUntil(WxTestAccess::Drawn)
        .Type(res::IDC_REG_NAME, "Ada Lovelace")
        .Type(res::IDC_REG_COMPANY, "Analytical & Co")
        .Type(res::IDC_REG_DISTRIBUTOR, "Shop")
        .Type(res::IDC_REG_ADDRESS1, "12 St James's Sq")
        .Type(res::IDC_REG_ADDRESS2, "London")
        .Type(res::IDC_REG_PHONE, "+44 20 0000")
        .Type(res::IDC_REG_FAX, "+44 20 0001")
        .Type(res::IDC_REG_EMAIL, "ada@example.org")
        .Click(ui::IDOK);
    WxTestAccess::When(res::IDD_MAIN)
        .WaitUntil(WxTestAccess::Drawn)
        .Type(res::IDC_SERIAL, kSerial)
        .Type(res::IDC_PASSWORD, kPassword)
        .Click(res::IDC_CHANGE_USER_INFO)
        .Click(res::IDC_DOWNLOAD_MANUAL)
        .WaitUntil([](CDialog&) { return WxTestAccess::ShownSaveDialog() != nullptr; })
        .Do([](CDialog&) {
            EXPECT_EQ("manual_en.pdf", WxTestAccess::ShownSaveDialog()->GetFilename());
        })
        .AnswerSaveDialog("chosen manual.pdf")
        .WaitUntil([&](CDialog&) { return dlg.FinishedWorkers() == 1; })
        .Escape();
    dlg.DoModal();
    ui::JoinWorkers();
    fs::current_path(previous);
    ::setenv("PATH", oldPath.c_str(), 1);

    const auto boxes = WxTestAccess::Boxes();
    ASSERT_EQ(1u, boxes.size());
    EXPECT_EQ("Please check your email for confirmation message and try again", boxes[0].text);
    EXPECT_EQ(ui::MB_ICONINFORMATION, boxes[0].flags & ui::MB_ICONMASK);
    std::vector<service::Registration> stored;
    std::string error;
    ASSERT_TRUE(service::ListRegistrations(data, &stored, &error)) << error;
    ASSERT_EQ(1u, stored.size());
    EXPECT_EQ("Ada Lovelace", stored[0].name);
    EXPECT_EQ("Analytical & Co", stored[0].company);
    EXPECT_EQ("12 St James's Sq", stored[0].address1);
    EXPECT_EQ("ada@example.org", stored[0].email);
    EXPECT_EQ("en", stored[0].lang);

    EXPECT_EQ(service::SampleManualPdf(), ReadFile(folder / "chosen manual.pdf"));
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!fs::exists(folder / "bin" / "xdg-open.args")) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd p{watch, POLLIN, 0};
        if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) {
            break;
        }
        char events[4096];
        (void)read(watch, events, sizeof events);
    }
    close(watch);
    EXPECT_EQ((folder / "chosen manual.pdf").string() + "\n",
              ReadFile(folder / "bin" / "xdg-open.args"));
}

// The restart request of a self-update, through the program's own commands: the window
// starts "new_velqa" from the working directory (the card) with "/e", then closes.
TEST_F(MainWindowOnScreen, RestartRequestStartsTheNewClientFromTheCardAndCloses) {
    Card card;
    const fs::path& folder = card.path();
    {
        // A stand-in for the new client that records its arguments and working directory.
        std::ofstream script(folder / "new_velqa");
        script << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > started.tmp\n"
                  "pwd >> started.tmp\nmv started.tmp started\n";
    }
    fs::permissions(folder / "new_velqa", fs::perms::owner_all);
    const int watch = inotify_init1(IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    inotify_add_watch(watch, folder.c_str(), IN_MOVED_TO);

    const fs::path previous = fs::current_path();
    fs::current_path(folder);
    MainWindowServices services = DefaultMainWindowServices();
    services.cardFolder = folder.string();
    services.runUpdate = [](UpdateJob& job) {
        PostClientRestart(job.hwnd, 1);  // as the self-update does once the new client is in
        return 0;
    };
    CTarvexDlg dlg(services);
    WxTestAccess::When(res::IDD_MAIN).WaitUntil(WxTestAccess::Drawn).Click(res::IDC_START_UPDATE);
    const int result = dlg.DoModal();
    fs::current_path(previous);
    EXPECT_EQ(0, result) << "closed by the restart request";

    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!fs::exists(folder / "started")) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd p{watch, POLLIN, 0};
        if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) {
            break;
        }
        char events[4096];
        (void)read(watch, events, sizeof events);
    }
    close(watch);
    EXPECT_EQ("/e\n" + folder.string() + "\n", ReadFile(folder / "started"));
}

}  // namespace
