// The console front end with the real main window on the headless backend: what a run's
// status reports put into the status box and onto standard output.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/console.h"
#include "app/main_dialog.h"
#include "card/settings.h"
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
    FinishConsoleOutput(false);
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

// velqa.ini as Windows users write it, and what the console says about it: the notes before a
// run (standard error) and, after a failed connection, where ServerBaseUrl came from.
struct VelqaIniCase {
    const char* text;
    const char* url;
    const char* publisher;
    const char* notes;
    const char* origin;
};

TEST(ConsoleTest, VelqaIniIsReadAsWindowsReadsIt) {
    const std::string def = kDefaultServerBaseUrl;
    const VelqaIniCase cases[] = {
        {"ServerBaseUrl=http://h:1\n", "http://h:1", kDefaultTrustedPublisher, "",
         "ServerBaseUrl of velqa.ini"},
        // Keys in any case, as Windows' INI files.
        {"serverbaseurl=http://h:1\nTRUSTEDPUBLISHER=p.pem\n", "http://h:1", "p.pem", "",
         "ServerBaseUrl of velqa.ini"},
        {"ServerBaseURL=http://h:1\n", "http://h:1", kDefaultTrustedPublisher, "",
         "ServerBaseUrl of velqa.ini"},
        // Notepad's byte-order mark and line ends.
        {"\xEF\xBB\xBFServerBaseUrl=http://h:1\r\nTrustedPublisher=p.pem\r\n", "http://h:1",
         "p.pem", "", "ServerBaseUrl of velqa.ini"},
        // A mark further on is no mark: that line's key is unknown.
        {"\r\n\xEF\xBB\xBFServerBaseUrl=http://h:1\r\n", def.c_str(), kDefaultTrustedPublisher,
         "velqa: velqa.ini:2: unknown key \"\xEF\xBB\xBFServerBaseUrl\", line skipped\n",
         "the built-in default: velqa.ini has no ServerBaseUrl line"},
        {"ServerBaseUrl=http://h:1   ; the service\r\n", "http://h:1", kDefaultTrustedPublisher, "",
         "ServerBaseUrl of velqa.ini"},
        // Skipped lines are named by number, never by value (it may hold a password).
        {"# comment\nProxi=http://u:secret@p:1\nServerBaseUrl=http://h:1\njust words\n",
         "http://h:1", kDefaultTrustedPublisher,
         "velqa: velqa.ini:2: unknown key \"Proxi\", line skipped\n"
         "velqa: velqa.ini:4: not a key=value line, line skipped\n",
         "ServerBaseUrl of velqa.ini"},
        {"TrustedPublisher=p.pem\n", def.c_str(), "p.pem", "",
         "the built-in default: velqa.ini has no ServerBaseUrl line"},
        {"ServerBaseUrl=\nTrustedPublisher= # none\nProxy=\n", def.c_str(),
         kDefaultTrustedPublisher,
         "velqa: velqa.ini:1: ServerBaseUrl without a value, line skipped\n"
         "velqa: velqa.ini:2: TrustedPublisher without a value, line skipped\n",
         "the built-in default: velqa.ini has no ServerBaseUrl line"},
        {"", def.c_str(), kDefaultTrustedPublisher, "",
         "the built-in default: velqa.ini has no ServerBaseUrl line"},
    };
    for (const auto& c : cases) {
        Settings s = ParseSettings(c.text);
        s.fileRead = true;
        EXPECT_EQ(c.url, s.serverBaseUrl) << c.text;
        EXPECT_EQ(c.publisher, s.trustedPublisher) << c.text;
        EXPECT_EQ(c.notes, SettingsNotes(s)) << c.text;
        EXPECT_EQ(c.origin, ServerBaseUrlOrigin(s)) << c.text;
    }

    // Without the file: the default, and why.
    char folder[] = "/tmp/velqa-console-XXXXXX";
    ASSERT_NE(nullptr, ::mkdtemp(folder));
    const Settings none = LoadSettings(std::string(folder) + "/" + kSettingsFileName);
    const fs::path was = fs::current_path();
    fs::current_path(folder);
    const std::string origin = ServerBaseUrlOrigin(none);
    fs::current_path(was);
    fs::remove_all(folder);
    EXPECT_EQ(kDefaultServerBaseUrl, none.serverBaseUrl);
    EXPECT_EQ("the built-in default: there is no velqa.ini in the working directory", origin);
}

// Only the console's commands are taken; anything else is named.
TEST(ConsoleTest, UnknownArgumentIsTheFirstThatIsNoCommand) {
    const std::pair<std::vector<std::string>, std::optional<std::string>> cases[] = {
        {{}, std::nullopt},
        {{"b", "/e", "-WiFi"}, std::nullopt},
        {{"x"}, "x"},
        {{"help"}, "help"},
        {{"-v"}, "-v"},
        {{"b", "B"}, "B"},  // case matters, as in the window
        {{"//b"}, "//b"},   // one leading slash only
        {{"b", "card.txt"}, "card.txt"},
    };
    for (const auto& [args, unknown] : cases) {
        std::string joined;
        for (const auto& a : args) {
            joined += a + " ";
        }
        EXPECT_EQ(unknown, UnknownArgument(args)) << joined;
    }
}

}  // namespace
