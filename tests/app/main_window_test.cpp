// The main window on the headless backend: start-up flags, its state after initialisation,
// the busy/idle switch, the status handlers and the restart request.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <fstream>

#include "app/app.h"
#include "app/main_dialog.h"
#include "res/dialogs.h"
#include "tests/support/headless_fixture.h"
#include "texts/texts.h"
#include "ui/headless/headless_backend.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// One command line and the start-up flags it must give. The word e sets swap and autoStart, b sets
// autoStart and batch, so {"/e", "b"} sets all three.
struct ArgCase {
    std::vector<std::string> args;
    bool swap, autoStart, batch;
};

TEST(CommandLine, ArgumentsMapOntoTheStartupFlags) {
    const ArgCase cases[] = {
        {{}, false, false, false},
        {{"b"}, false, true, true},
        {{"/b"}, false, true, true},
        {{"-b"}, false, true, true},
        {{"e"}, true, true, false},
        {{"/e"}, true, true, false},
        {{"-e"}, true, true, false},
        {{"-b", "e"}, true, true, true},
        {{"/e", "b"}, true, true, true},
        {{"b", "b"}, false, true, true},  // a repeat changes nothing
        {{"B"}, false, false, false},     // case matters
        {{"E"}, false, false, false},
        {{"bx"}, false, false, false},   // the whole word must match
        {{"//b"}, false, false, false},  // only one leading slash is removed
        {{"--e"}, false, false, false},
        {{"/-b"}, false, false, false},
        {{"card.txt"}, false, false, false},  // a file name is ignored
        {{"readme", "b"}, false, true, true},
        {{""}, false, false, false},
        {{"/"}, false, false, false},
    };
    for (const auto& c : cases) {
        // A new parser object for each case keeps the flags of one command line out of the next.
        CCustomCommandLineInfo info;
        info.ParseCommandLine(c.args);
        const StartupFlags f = StartupFlagsFor(info);
        std::string joined;
        for (const auto& a : c.args) {
            // The brackets keep an empty argument visible in a failure: {""} prints as [] while no
            // arguments at all print as nothing.
            joined += "[" + a + "]";
        }
        EXPECT_EQ(c.swap, f.swapOnStart) << joined;
        EXPECT_EQ(c.autoStart, f.autoStart) << joined;
        EXPECT_EQ(c.batch, f.batch) << joined;
    }
}

// A temporary card folder and a fresh headless backend for each test.
class MainWindowTest : public testsupport::HeadlessTest {
  protected:
    void SetUp() override {
        HeadlessTest::SetUp();
        // mkdtemp writes the final name over the X characters, so this has to be a writable array
        // and not a pointer to a literal.
        char tmpl[] = "/tmp/velqa-main-XXXXXX";
        card = mkdtemp(tmpl);
    }
    void TearDown() override {
        HeadlessTest::TearDown();
        fs::remove_all(card);
    }

    // Replaces what the window would do to the card and the program with functions that record the
    // call in the fixture. They capture this, so a window built from them must not outlive the
    // test. runResult and startSucceeds are looked up at the time of the call, so a test may set
    // them before or after calling Services().
    MainWindowServices Services() {
        MainWindowServices s;
        s.cardFolder = card;
        s.modulePath = [] { return std::string("/media/card/velqa"); };
        s.runUpdate = [this](UpdateJob& job) {
            // The copy is taken before runResult gets the job, so jobs shows what the window
            // handed over, whatever runResult changes afterwards.
            jobs.push_back(job);
            return runResult(job);
        };
        s.startNewClient = [this] {
            ++started;
            return startSucceeds;
        };
        s.swapClient = [this] {
            swapped = true;
            return std::string("/media/card/velqa");
        };
        // Without a delay the tests that end by a restart request need not wait for it.
        s.restartDelayMs = 0;
        return s;
    }

    void WriteCard(const std::string& name, const std::string& bytes) {
        // The temporary stream closes at the end of this statement, so the file is complete when
        // the method returns and a window opened next can read it.
        std::ofstream(fs::path(card) / name, std::ios::binary) << bytes;
    }

    std::string card;
    std::vector<UpdateJob> jobs;  // written by the worker, read after JoinWorkers
    std::function<int(UpdateJob&)> runResult = [](UpdateJob&) { return 0; };
    std::atomic<int> started{0};
    bool startSucceeds = true;
    bool swapped = false;
};

// The controls that are disabled while a run is going and enabled again after it, among them the
// start button (1000), the two edits (1002, 1003), the news check box (1006) and Exit (1). The
// WiFi button (1012) and the status box (1001) are left out because they stay enabled during a
// run.
const int kBusyIds[] = {1000, 1002, 1003, 1006, 1007, 1, 1010};

// The script steps run inside DoModal, so the first one sees the window as initialisation left it.
// The card folder is empty here, which is why both edits must be empty.
TEST_F(MainWindowTest, OpensWithoutPassIni) {
    CTarvexDlg dlg(Services());
    driver->When(102)
        .Do([](ui::CDialog& d) {
            EXPECT_EQ("VELQA software update ( v " VELQA_VERSION_TEXT " )", d.GetWindowText());
            EXPECT_EQ("", d.GetDlgItem(1002)->GetWindowText());
            EXPECT_EQ("", d.GetDlgItem(1003)->GetWindowText());
            EXPECT_EQ(1, d.GetDlgItem(1006)->GetCheck());
            EXPECT_EQ(1000, d.FocusedId());
            // The two progress bars and their captions stay hidden until there is something to
            // report.
            for (int id : {1008, 1009, 1045, 1046}) {
                EXPECT_FALSE(d.GetDlgItem(id)->IsWindowVisible()) << id;
            }
            for (int id : {1030, 1031, 1032, 1012}) {
                EXPECT_TRUE(d.GetDlgItem(id)->IsWindowVisible()) << id;
            }
            EXPECT_EQ("Exit", d.GetDlgItem(1)->GetWindowText());
            EXPECT_EQ("Start update", d.GetDlgItem(1000)->GetWindowText());
            EXPECT_EQ("WiFi settings", d.GetDlgItem(1012)->GetWindowText());
            for (int id : kBusyIds) {
                EXPECT_TRUE(d.GetDlgItem(id)->IsWindowEnabled()) << id;
            }
        })
        .Escape();
    // Escape gives IDCANCEL, which tells this ending apart from the Exit button (IDOK) and from a
    // restart request (0).
    EXPECT_EQ(ui::IDCANCEL, dlg.DoModal());
    EXPECT_EQ("/media/card/velqa", dlg.m_szModulePath);
    EXPECT_TRUE(jobs.empty());
    EXPECT_FALSE(swapped);
}

// The serial and pass lines of pass.ini must turn up in the edits 1002 and 1003 without their line
// ends. The file is written before the window opens because the first step already expects the
// values.
TEST_F(MainWindowTest, OpensWithPassIniAndInJapanese) {
    WriteCard("pass.ini", "serial=123456789\r\npass=secret\r\n");
    texts::SetUiLanguage(texts::kLanguageJapanese);
    CTarvexDlg dlg(Services());
    driver->When(102)
        .Do([](ui::CDialog& d) {
            EXPECT_EQ("123456789", d.GetDlgItem(1002)->GetWindowText());
            EXPECT_EQ("secret", d.GetDlgItem(1003)->GetWindowText());
            EXPECT_EQ(texts::GetText(2), d.GetDlgItem(1)->GetWindowText());
            EXPECT_EQ(
                "VELQA  \xEF\xBD\xB1\xEF\xBD\xAF\xEF\xBE\x8C\xEF\xBE\x9F\xEF\xBE\x83\xEF\xBE\x9E"
                "\xEF\xBD\xB0\xEF\xBE\x84 ( v " VELQA_VERSION_TEXT " )",
                d.GetWindowText());
        })
        .Escape();
    dlg.DoModal();
}

// The worker is held inside runResult until the script has looked at the disabled controls, so the
// run cannot finish before the checks. The worker uses the local variable release by reference, so
// it has to be joined before the test returns.
TEST_F(MainWindowTest, StartUpdateDisablesTheCommandsUntilTheWorkerFinishes) {
    std::atomic<bool> release{false};
    runResult = [&](UpdateJob&) {
        while (!release.load()) {
            // Sleeps only while the value is still false: if the script has already stored true,
            // this returns at once. The script must therefore store the value first and notify
            // second, or the worker could go back to sleep for good.
            release.wait(false);
        }
        return 0;
    };
    CTarvexDlg dlg(Services());
    driver->When(102)
        .Type(1002, "SER")
        .Type(1003, "pw&1")
        .Click(1006)  // clear "Receive update news"
        .Click(1000)
        .Do([&](ui::CDialog& d) {
            for (int id : kBusyIds) {
                EXPECT_FALSE(d.GetDlgItem(id)->IsWindowEnabled()) << id;
            }
            EXPECT_TRUE(d.GetDlgItem(1012)->IsWindowEnabled());
            EXPECT_TRUE(d.GetDlgItem(1001)->IsWindowEnabled());
            // Starting a run sets the bar for the current file to the start of a 0 to 100 range.
            EXPECT_EQ(0, d.GetDlgItem(1045)->GetPos());
            EXPECT_EQ(100, d.GetDlgItem(1045)->RangeUpper());
            release = true;
            release.notify_all();
        })
        .WaitUntil([&](ui::CDialog&) { return dlg.FinishedWorkers() == 1; })
        .Do([](ui::CDialog& d) {
            for (int id : kBusyIds) {
                EXPECT_TRUE(d.GetDlgItem(id)->IsWindowEnabled()) << id;
            }
        })
        .Escape();
    dlg.DoModal();
    // The worker fills jobs without a lock, so it may be read only after the join.
    ui::JoinWorkers();
    ASSERT_EQ(1u, jobs.size());
    EXPECT_EQ("SER", jobs[0].serial);
    EXPECT_EQ("pw&1", jobs[0].password);
    // The check box starts checked, so the single click in the script clears it and the job must
    // carry 0.
    EXPECT_EQ(0, jobs[0].notify);
    EXPECT_EQ(0, jobs[0].batch);
    EXPECT_EQ("/media/card/velqa", jobs[0].modulePath);
}

// The window opens with the focus on the start button, where Enter would press that button
// directly. Moving the focus to the serial edit first makes the test show that Enter works from an
// edit as well.
TEST_F(MainWindowTest, EnterInAnEditStartsAnUpdate) {
    CTarvexDlg dlg(Services());
    driver->When(102)
        .Do([](ui::CDialog& d) { d.GotoDlgCtrl(1002); })
        .Enter()
        .WaitUntil([&](ui::CDialog&) { return dlg.FinishedWorkers() == 1; })
        .Escape();
    dlg.DoModal();
    ui::JoinWorkers();
    EXPECT_EQ(1u, jobs.size());
}

// Plays the part of the worker: fills the shared progress state, sets the pending flag and posts
// the message. The handler sets the flag back to 0, which the script waits for before it reads the
// controls.
TEST_F(MainWindowTest, StatusHandlersFollowTheReports) {
    CTarvexDlg dlg(Services());
    // The handle is asked for when the step runs, since the window does not exist before DoModal.
    const auto hwnd = [&] { return dlg.GetSafeHwnd(); };
    driver->When(102)
        .Do([&](ui::CDialog&) {
            auto& s = GetProgressState();
            s.filesDone = 70000;
            s.filesTotal = 70001;  // above 65,535: the bar takes the low 16 bits
            s.statusText.Set("Connecting to server.. \r\nline two");
            s.statusPending = 1;
            ui::PostMessage(hwnd(), UM_STATUS_CHANGED, 0, 0);
        })
        .WaitUntil([](ui::CDialog&) { return GetProgressState().statusPending.load() == 0; })
        .Do([](ui::CDialog& d) {
            EXPECT_EQ("70000/70001 Files", d.GetDlgItem(1009)->GetWindowText());
            EXPECT_EQ(1, d.GetDlgItem(1008)->RangeLower());
            // 70001 - 65536 = 4465, so the upper end of the range lies below the position, which
            // is still reported as the full 70000.
            EXPECT_EQ(70001 & 0xFFFF, d.GetDlgItem(1008)->RangeUpper());
            EXPECT_EQ(70000, d.GetDlgItem(1008)->GetPos());
            const auto* status = d.GetDlgItem(1001);
            EXPECT_EQ("Connecting to server.. \r\nline two", status->GetWindowText());
            // The text has 33 characters, 25 up to and including the line end and 8 after it, so
            // an empty selection at 33 is the caret at the end of the text.
            EXPECT_EQ(33, status->SelStart());
            EXPECT_EQ(33, status->SelEnd());
            EXPECT_EQ(1, status->ScrollCaretCount());
            auto& s = GetProgressState();
            s.currentFileName.Set("file.bin");
            s.currentFileSize = 4096;
            s.currentFilePercent = 42;
            s.progressPending = 1;
            ui::PostMessage(d.GetSafeHwnd(), UM_FILE_PROGRESS, 0, 0);
        })
        .WaitUntil([](ui::CDialog&) { return GetProgressState().progressPending.load() == 0; })
        .Do([](ui::CDialog& d) {
            EXPECT_EQ("file.bin - 42% (4096 B)", d.GetDlgItem(1046)->GetWindowText());
            EXPECT_EQ(42, d.GetDlgItem(1045)->GetPos());
            auto& s = GetProgressState();
            // The name is left as it was and progressPending stays 0, so waiting for that flag
            // would succeed at once. The next step waits for the bar to fall from 42 to 0 instead.
            s.currentFileSize = 0;
            s.currentFilePercent = 0;
            ui::PostMessage(d.GetSafeHwnd(), UM_FILE_PROGRESS, 0, 0);
        })
        .WaitUntil([](ui::CDialog& d) { return d.GetDlgItem(1045)->GetPos() == 0; })
        .Do([](ui::CDialog& d) {
            // Without a size the caption shows the bare name.
            EXPECT_EQ("file.bin", d.GetDlgItem(1046)->GetWindowText());
        })
        .Escape();
    dlg.DoModal();
}

// The wParam of a restart request and how often the new client must then be started: 0 only closes
// the window, 1 starts the client too.
struct RestartCase {
    std::uintptr_t wParam;
    int started;
};

TEST_F(MainWindowTest, RestartRequestClosesAndStartsTheNewClientOnlyForOne) {
    for (const RestartCase c : {RestartCase{0, 0}, RestartCase{1, 1}}) {
        // Both passes share one fixture, so the count of the previous pass has to be cleared.
        started = 0;
        CTarvexDlg dlg(Services());
        // The script has no Escape, so the request itself must end the dialog, with 0 as the
        // result.
        driver->When(102).Do([&](ui::CDialog& d) {
            ui::PostMessage(d.GetSafeHwnd(), UM_CLIENT_RESTART, c.wParam, 0);
        });
        EXPECT_EQ(0, dlg.DoModal()) << c.wParam;
        EXPECT_EQ(c.started, started.load()) << c.wParam;
    }
}

TEST_F(MainWindowTest, RestartThatCannotStartTheNewClientSaysSoAndKeepsTheWindow) {
    startSucceeds = false;
    CTarvexDlg dlg(Services());
    driver->When(102)
        .Do([](ui::CDialog& d) { ui::PostMessage(d.GetSafeHwnd(), UM_CLIENT_RESTART, 1, 0); })
        .WaitUntil([this](ui::CDialog&) { return !driver->Boxes().empty(); })
        .Click(ui::IDOK);
    // Still open after the box: it ends by the Exit button, not by the restart request.
    EXPECT_EQ(ui::IDOK, dlg.DoModal());
    // The service counts the call before it returns false, so 1 means one attempt and no retry.
    EXPECT_EQ(1, started.load());
    const auto boxes = driver->Boxes();
    ASSERT_EQ(1u, boxes.size());
    EXPECT_EQ("Error downloading data", boxes[0].text);
    EXPECT_EQ(ui::MB_OK, boxes[0].flags);
}

// No script is set for the main window, so nothing but the end of the batch run can close it. The
// second pass has the worker show a box first, which must not keep the window open.
TEST_F(MainWindowTest, BatchModeClosesTheWindowAfterTheRunAndAfterAnErrorBox) {
    for (bool error : {false, true}) {
        runResult = [error](UpdateJob&) {
            if (error) {
                ui::MessageBox("Update failed", ui::MB_ICONWARNING);
            }
            return 0;
        };
        CTarvexDlg dlg(Services());
        dlg.m_bAutoStart = true;
        dlg.m_bBatch = true;
        EXPECT_EQ(0, dlg.DoModal()) << error;  // closed by UM_CLIENT_RESTART with 0
        ui::JoinWorkers();
        EXPECT_EQ(0, started.load());
        ASSERT_FALSE(jobs.empty());
        // jobs grows over both passes, so the last entry belongs to the current one.
        EXPECT_EQ(1, jobs.back().batch);
    }
    // The list of boxes also covers both passes, and only the second one shows a box.
    EXPECT_EQ(1u, driver->Boxes().size());
}

TEST_F(MainWindowTest, SwapRunsBeforeTheAutomaticRun) {
    std::vector<std::string> order;
    auto services = Services();
    services.swapClient = [&] {
        order.push_back("swap");
        return std::string("/media/card/velqa");
    };
    // Takes the place of the fixture's function, so jobs stays empty in this test.
    services.runUpdate = [&](UpdateJob&) { return 0; };
    CTarvexDlg dlg(services);
    dlg.m_bSwapOnStart = true;
    dlg.m_bAutoStart = true;
    driver->When(102)
        .Do([&](ui::CDialog& d) {
            // The start button is already disabled at the first script step, which shows that the
            // automatic run began during start-up, after the swap had been recorded.
            order.push_back(d.GetDlgItem(1000)->IsWindowEnabled() ? "idle" : "busy");
        })
        .WaitUntil([&](ui::CDialog&) { return dlg.FinishedWorkers() == 1; })
        .Escape();
    dlg.DoModal();
    EXPECT_EQ((std::vector<std::string>{"swap", "busy"}), order);
}

// A new client renames itself as it starts; its first run takes the logs from where the
// program lies after that, not from the name it was started under (which no longer exists).
TEST_F(MainWindowTest, TheRunAfterTheSwapKnowsTheProgramUnderItsNewName) {
    // The fixture returns the same path from modulePath and swapClient. Here they differ, so the
    // path in the job shows which of the two the window used: it must be the one swapClient
    // returned.
    auto services = Services();
    services.modulePath = [] { return std::string("/media/card/new_velqa"); };
    services.swapClient = [] { return std::string("/media/card/velqa"); };
    CTarvexDlg dlg(services);
    dlg.m_bSwapOnStart = true;
    dlg.m_bAutoStart = true;
    driver->When(102).WaitUntil([&](ui::CDialog&) { return dlg.FinishedWorkers() == 1; }).Escape();
    dlg.DoModal();
    ui::JoinWorkers();
    ASSERT_EQ(1u, jobs.size());
    EXPECT_EQ("/media/card/velqa", jobs[0].modulePath);
}

}  // namespace
