// The console front end with the real main window on the headless backend: what a run's
// status reports put into the status box and onto standard output.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "app/console.h"
#include "app/main_dialog.h"
#include "res/dialogs.h"
#include "tests/support/headless_fixture.h"

namespace {

namespace fs = std::filesystem;

// Standard output goes into a file while the object lives.
class CapturedStdout {
  public:
    CapturedStdout() {
        std::fflush(stdout);
        saved_ = ::dup(STDOUT_FILENO);
        file_ = std::tmpfile();
        ::dup2(::fileno(file_), STDOUT_FILENO);
    }
    ~CapturedStdout() { Restore(); }
    CapturedStdout(const CapturedStdout&) = delete;
    CapturedStdout& operator=(const CapturedStdout&) = delete;

    // Ends the capture and returns what was written.
    std::string Take() {
        Restore();
        std::string text;
        std::rewind(file_);
        char buffer[65536];
        for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, file_)) > 0;) {
            text.append(buffer, n);
        }
        return text;
    }

  private:
    void Restore() {
        if (saved_ >= 0) {
            std::fflush(stdout);
            ::dup2(saved_, STDOUT_FILENO);
            ::close(saved_);
            saved_ = -1;
        }
    }
    int saved_ = -1;
    std::FILE* file_ = nullptr;
};

// The main window, keeping what its status box showed when the run finished.
class WatchedMainWindow : public CTarvexDlg {
  public:
    explicit WatchedMainWindow(MainWindowServices services) : CTarvexDlg(std::move(services)) {
        OnMessageId(UM_UPDATE_FINISHED, [this](std::uintptr_t w, std::intptr_t l) {
            const ui::Control* box = GetDlgItem(res::IDC_STATUS);
            statusBox = box->GetWindowText();
            caretAtEnd = box->SelStart() == box->GetWindowTextLength() &&
                         box->SelEnd() == box->GetWindowTextLength();
            return OnUpdateFinished(w, l);
        });
    }
    std::string statusBox;
    bool caretAtEnd = false;
};

// Where `got` first differs from `expected`, for a readable failure on long texts.
std::string FirstDifference(const std::string& expected, const std::string& got) {
    std::size_t i = 0;
    while (i < expected.size() && i < got.size() && expected[i] == got[i]) {
        ++i;
    }
    const std::size_t from = i < 40 ? 0 : i - 40;
    return "at byte " + std::to_string(i) + ": expected \"" + expected.substr(from, 80) +
           "\", got \"" + got.substr(from, 80) + "\"";
}

TEST(ConsoleTest, TenThousandAppendedStatusLinesReachTheWindowAndTheConsoleEachOnce) {
    constexpr int kLines = 10000;
    char folder[] = "/tmp/velqa-console-XXXXXX";
    ASSERT_NE(nullptr, ::mkdtemp(folder));
    testsupport::ResetProgressState();

    std::string expectedBox = "Connecting\r\n";
    for (int i = 0; i < kLines; ++i) {
        expectedBox += "line " + std::to_string(i) + "\r\n";
    }
    MainWindowServices services;
    services.cardFolder = folder;
    services.runUpdate = [](UpdateJob& job) {
        auto& s = GetProgressState();
        ReplaceStatusText(job.hwnd, "Connecting\r\n");
        // As a run reports: nothing waits, and a report rides on the one still on its way.
        for (int i = 0; i < kLines; ++i) {
            s.statusText.Append("line " + std::to_string(i) + "\r\n");
            PostStatus(job.hwnd);
        }
        return 0;
    };

    CapturedStdout captured;
    InstallConsoleFrontEnd();
    WatchedMainWindow window(std::move(services));
    window.m_bAutoStart = true;  // as "velqa b" starts it, without the batch restart delay
    window.DoModal();
    ui::JoinWorkers();
    FinishConsoleOutput();
    const std::string printed = captured.Take();
    fs::remove_all(folder);

    EXPECT_TRUE(window.statusBox == expectedBox) << FirstDifference(expectedBox, window.statusBox);
    EXPECT_TRUE(window.m_strStatus.Str() == expectedBox);
    EXPECT_TRUE(window.caretAtEnd);
    std::string expectedPrinted;  // the console prints line ends without carriage returns
    for (char c : expectedBox) {
        if (c != '\r') {
            expectedPrinted += c;
        }
    }
    EXPECT_TRUE(printed == expectedPrinted) << FirstDifference(expectedPrinted, printed);
}

}  // namespace
