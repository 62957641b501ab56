// The built program in console mode against the reference service, on a tmpfs card (a plain
// folder when mounting is not allowed): what it writes to the card, what it prints, and its
// exit status.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "tests/support/files.h"
#include "tests/support/process_util.h"
#include "tests/support/program_on_card.h"
#include "tests/support/temp_card.h"

namespace {

namespace fs = std::filesystem;
using testsupport::FilesBelow;
using testsupport::ReadFile;
using testsupport::WriteFile;

// The program on a pseudo-terminal of its own, as a user starts it in a terminal window: the
// terminal is its standard input, output and error and its controlling terminal, and it is
// the terminal's foreground job.
class TerminalProgram {
  public:
    TerminalProgram(const std::vector<std::string>& argv, const std::string& cwd,
                    const std::map<std::string, std::string>& env) {
        std::vector<std::string> args = argv;
        std::vector<char*> argp;
        for (auto& a : args) {
            argp.push_back(a.data());
        }
        argp.push_back(nullptr);
        pid_ = ::forkpty(&master_, nullptr, nullptr, nullptr);
        if (pid_ == 0) {
            // The child: only async-signal-safe calls would be strictly right here, but the
            // test program has no other threads that could hold a lock at this point.
            for (const auto& [k, v] : env) {
                ::setenv(k.c_str(), v.c_str(), 1);
            }
            if (::chdir(cwd.c_str()) == 0) {
                ::execv(argp[0], argp.data());
            }
            ::_exit(127);
        }
    }
    ~TerminalProgram() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            Wait();
        }
        if (master_ >= 0) {
            ::close(master_);
        }
    }
    TerminalProgram(const TerminalProgram&) = delete;
    TerminalProgram& operator=(const TerminalProgram&) = delete;

    bool Started() const { return pid_ > 0 && master_ >= 0; }

    // Reads what the terminal shows until it holds `text` after what earlier calls took;
    // false when the program ended or the budget ran out first.
    bool WaitFor(const std::string& text) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (shown_.find(text, taken_) == std::string::npos) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0 || !ReadSome(static_cast<int>(left.count()))) {
                return false;
            }
        }
        taken_ = shown_.find(text, taken_) + text.size();
        return true;
    }

    void Type(const std::string& line) { Send(line + "\n"); }

    // Ends the input as Ctrl-D at the start of a line does.
    void EndInput() { Send("\x04"); }

    // Reads to the end and returns the exit status.
    int Finish() {
        while (ReadSome(60000)) {
        }
        return Wait();
    }

    // Everything the terminal showed, "\r\n" as "\n".
    std::string Shown() const {
        std::string text = shown_;
        std::erase(text, '\r');
        return text;
    }

  private:
    void Send(const std::string& bytes) {
        ASSERT_EQ(static_cast<ssize_t>(bytes.size()), ::write(master_, bytes.data(), bytes.size()));
    }

    bool ReadSome(int timeoutMs) {
        pollfd p{master_, POLLIN, 0};
        if (::poll(&p, 1, timeoutMs) <= 0) {
            return false;
        }
        char buffer[4096];
        const ssize_t n = ::read(master_, buffer, sizeof buffer);
        if (n <= 0) {
            return false;  // EIO: the program and everything it started closed the terminal
        }
        shown_.append(buffer, static_cast<std::size_t>(n));
        return true;
    }

    int Wait() {
        int raw = 0;
        if (pid_ <= 0 || ::waitpid(pid_, &raw, 0) != pid_) {
            return -1;
        }
        pid_ = -1;
        return WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
    }

    pid_t pid_ = -1;
    int master_ = -1;
    std::string shown_;
    std::size_t taken_ = 0;
};

class ConsoleProgram : public testsupport::ProgramOnCard {
  protected:
    void SetUp() override {
        ProgramOnCard::SetUp();
        const testsupport::TempCard& mount = AddCard("card");
        card = mount.path();
        mounted = mount.mounted();
        LayProgram(card);
    }

    testsupport::ProcessResult RunVelqa(const std::vector<std::string>& args) {
        return RunOn(card, args);
    }

    // Runs "velqa b" in a terminal, types the serial number and the password it asks for,
    // and returns what the terminal showed; `status` gets the exit status.
    std::string TypeCredentialsInATerminal(const std::map<std::string, std::string>& env,
                                           int* status) {
        TerminalProgram velqa({(card / "velqa").string(), "b"}, card.string(), env);
        EXPECT_TRUE(velqa.Started());
        EXPECT_TRUE(velqa.WaitFor("Serial number: ")) << velqa.Shown();
        velqa.Type(serial);
        EXPECT_TRUE(velqa.WaitFor("Password: ")) << velqa.Shown();
        velqa.Type(password);
        *status = velqa.Finish();
        return velqa.Shown();
    }

    fs::path card;
    bool mounted = false;
};

TEST_F(ConsoleProgram, BatchRunBringsTheCardUpToDateAndSealsThePassword) {
    // A stale copy of one catalogue file, and log files to upload.
    const auto catalog = FilesBelow(data / "catalog");
    ASSERT_FALSE(catalog.empty());
    const std::string stale = *catalog.begin();
    WriteFile(card / stale, "stale content");
    WriteFile(card / "logs" / "run1.log", "first log");
    WriteFile(card / "logs" / "2026" / "run2.log", "second log");

    const auto run = RunVelqa({"b"});
    EXPECT_EQ(0, run.status) << run.err;
    EXPECT_EQ("", run.err) << "a successful batch run shows no box";
    EXPECT_NE(std::string::npos, run.out.find("Connecting to server.. \n")) << run.out;
    EXPECT_NE(std::string::npos, run.out.find("Downloading file: ")) << run.out;
    EXPECT_NE(std::string::npos, run.out.find(" OK\n")) << run.out;

    for (const auto& f : catalog) {
        EXPECT_EQ(ReadFile(data / "catalog" / f), ReadFile(card / f)) << f;
    }
    EXPECT_EQ(catalog.size() * 284, fs::file_size(card / "ver.dat"));

    const std::string pass = ReadFile(card / "pass.ini");
    EXPECT_EQ(0u, pass.rfind("serial=" + serial + "\r\nsealed=", 0)) << pass;
    EXPECT_EQ(std::string::npos, pass.find(password)) << "the password is stored sealed";
    EXPECT_EQ(std::string::npos, pass.find("pass="));

    if (mounted) {
        EXPECT_FALSE(fs::exists(card / "logs")) << "uploaded logs are cleared from the card";
        const auto uploaded = FilesBelow(data / "logs" / serial);
        EXPECT_EQ(2u, uploaded.size());
    }

    // The card is current now: a second run downloads nothing and writes nothing.
    const auto verBefore = fs::last_write_time(card / "ver.dat");
    const auto again = RunVelqa({"b"});
    EXPECT_EQ(0, again.status) << again.err;
    EXPECT_EQ(std::string::npos, again.out.find("Downloading file: ")) << again.out;
    EXPECT_EQ(
        "Connecting to server.. \n"
        "Your software is up to date. No update is required at this time\n",
        again.out)
        << "a batch run on a current card says so at its end";
    EXPECT_EQ("", again.err);
    EXPECT_EQ(verBefore, fs::last_write_time(card / "ver.dat"));
}

TEST_F(ConsoleProgram, InteractiveRunReportsItsEndInABoxLine) {
    const auto first = RunVelqa({"e"});
    EXPECT_EQ(0, first.status) << first.err;
    EXPECT_EQ("[information] Update complete\n", first.err);
    const auto second = RunVelqa({"/e"});
    EXPECT_EQ(0, second.status);
    EXPECT_EQ("[information] Your software is up to date. No update is required at this time\n",
              second.err);
}

TEST_F(ConsoleProgram, RefusedPasswordIsAWarningAndExitStatusOne) {
    WriteFile(card / "pass.ini", "serial=" + serial + "\r\npass=wrong\r\n");
    const auto run = RunVelqa({"-b"});
    EXPECT_EQ(1, run.status);
    EXPECT_EQ("[warning] Incorrect serial number or password\n", run.err);
    EXPECT_EQ("serial=" + serial + "\r\npass=wrong\r\n", ReadFile(card / "pass.ini"));
    EXPECT_FALSE(fs::exists(card / "ver.dat"));
}

TEST_F(ConsoleProgram, WithoutAnUnattendedArgumentItOnlyGivesAHint) {
    const auto run = RunVelqa({});
    EXPECT_EQ(2, run.status);
    EXPECT_NE(std::string::npos, run.err.find("\"b\"")) << run.err;
    EXPECT_FALSE(fs::exists(card / "ver.dat"));
}

// An argument that is no command of the console is named, with the usage, and nothing runs,
// even beside "b".
TEST_F(ConsoleProgram, UnknownCommandGetsTheUsageAndExitStatusTwo) {
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"x"}, {"help"}, {"-v"}, {"b", "--verbose"}}) {
        const auto run = RunVelqa(args);
        EXPECT_EQ(2, run.status) << args.back();
        EXPECT_EQ(0u, run.err.rfind("velqa: unknown command \"" + args.back() +
                                        "\"\nUsage: velqa [b] [e] [wifi]\n",
                                    0))
            << run.err;
        EXPECT_EQ("", run.out);
    }
    EXPECT_FALSE(fs::exists(card / "ver.dat"));
}

// A fresh card in a terminal: the console asks for the serial number and the password (not
// shown as typed), runs with them and stores them sealed; the next run asks nothing.
TEST_F(ConsoleProgram, FirstRunInATerminalAsksAndStoresTheCredentialsSealed) {
    fs::remove(card / "pass.ini");
    const auto env = ConsoleEnvironment({{"LANG", "C.UTF-8"}, {"LC_ALL", "C.UTF-8"}});
    int status = -1;
    const std::string shown = TypeCredentialsInATerminal(env, &status);
    EXPECT_EQ(0, status) << shown;
    EXPECT_NE(std::string::npos, shown.find("Serial number: " + serial + "\n")) << shown;
    EXPECT_EQ(std::string::npos, shown.find(password)) << "the password was shown: " << shown;
    EXPECT_NE(std::string::npos, shown.find("Downloading file: ")) << shown;
    for (const auto& f : FilesBelow(data / "catalog")) {
        EXPECT_EQ(ReadFile(data / "catalog" / f), ReadFile(card / f)) << f;
    }
    const std::string pass = ReadFile(card / "pass.ini");
    EXPECT_EQ(0u, pass.rfind("serial=" + serial + "\r\nsealed=", 0)) << pass;
    EXPECT_EQ(std::string::npos, pass.find(password)) << "the password is stored sealed";

    // The next run in a terminal finds both and asks nothing.
    TerminalProgram again({(card / "velqa").string(), "b"}, card.string(), env);
    ASSERT_TRUE(again.Started());
    EXPECT_EQ(0, again.Finish()) << again.Shown();
    EXPECT_EQ(std::string::npos, again.Shown().find("Password")) << again.Shown();
}

// The first run in a terminal on a card that is already current: nothing is downloaded, but
// the credentials the service accepted are stored, sealed, so the next run asks nothing.
TEST_F(ConsoleProgram, FirstRunOnACurrentCardStoresTheTypedCredentials) {
    // A run with other credentials made the card current; this user has none stored.
    ASSERT_EQ(0, RunVelqa({"b"}).status);
    fs::remove(card / "pass.ini");
    const auto verBefore = fs::last_write_time(card / "ver.dat");
    const auto env = ConsoleEnvironment({{"LC_ALL", "C.UTF-8"}});
    int status = -1;
    const std::string shown = TypeCredentialsInATerminal(env, &status);
    EXPECT_EQ(0, status) << shown;
    EXPECT_EQ(std::string::npos, shown.find("Downloading file: ")) << shown;
    EXPECT_NE(std::string::npos,
              shown.find("Your software is up to date. No update is required at this time\n"))
        << shown;
    const std::string pass = ReadFile(card / "pass.ini");
    EXPECT_EQ(0u, pass.rfind("serial=" + serial + "\r\nsealed=", 0)) << pass;
    EXPECT_EQ(std::string::npos, pass.find(password)) << "the password is stored sealed";
    EXPECT_EQ(verBefore, fs::last_write_time(card / "ver.dat")) << "nothing was downloaded";

    TerminalProgram again({(card / "velqa").string(), "b"}, card.string(), env);
    ASSERT_TRUE(again.Started());
    EXPECT_EQ(0, again.Finish()) << again.Shown();
    EXPECT_EQ(std::string::npos, again.Shown().find("Password")) << again.Shown();
}

// Ctrl-D at a prompt: the prompt's line is ended before the warning, which says how to give
// the credentials; nothing is stored.
TEST_F(ConsoleProgram, EndOfInputAtThePromptEndsTheLineBeforeTheWarning) {
    fs::remove(card / "pass.ini");
    const auto env = ConsoleEnvironment({{"LC_ALL", "C.UTF-8"}});
    for (const bool atPassword : {false, true}) {
        TerminalProgram velqa({(card / "velqa").string(), "b"}, card.string(), env);
        ASSERT_TRUE(velqa.Started());
        ASSERT_TRUE(velqa.WaitFor("Serial number: ")) << velqa.Shown();
        if (atPassword) {
            velqa.Type(serial);
            ASSERT_TRUE(velqa.WaitFor("Password: ")) << velqa.Shown();
        }
        velqa.EndInput();
        EXPECT_EQ(1, velqa.Finish()) << velqa.Shown();
        const std::string prompt = atPassword ? "Password: " : "Serial number: ";
        const std::string shown = velqa.Shown();
        EXPECT_NE(
            std::string::npos,
            shown.find(prompt + "\n[warning] Need User ID and Password\n"
                                "velqa: to give the serial number and password, run velqa b in a "
                                "terminal, which asks for them, or enter them in the window\n"))
            << shown;
        EXPECT_FALSE(fs::exists(card / "pass.ini"));
    }
}

// A password sealed by another user or computer: the serial number stays, only the password
// is asked for; a wrong one is refused as in the window, and nothing is stored.
TEST_F(ConsoleProgram, TerminalAsksOnlyForTheMissingPassword) {
    WriteFile(card / "pass.ini",
              "serial=" + serial + "\r\nsealed=AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA\r\n");
    TerminalProgram velqa({(card / "velqa").string(), "b"}, card.string(),
                          ConsoleEnvironment({{"LC_ALL", "C.UTF-8"}}));
    ASSERT_TRUE(velqa.Started());
    ASSERT_TRUE(velqa.WaitFor("Serial number: " + serial)) << velqa.Shown();
    ASSERT_TRUE(velqa.WaitFor("Password: ")) << velqa.Shown();
    velqa.Type("not the password");
    EXPECT_EQ(1, velqa.Finish()) << velqa.Shown();
    EXPECT_NE(std::string::npos,
              velqa.Shown().find("[warning] Incorrect serial number or password"))
        << velqa.Shown();
    EXPECT_FALSE(fs::exists(card / "ver.dat"));
}

// Without a terminal (a script, a pipe) nothing is asked: the run needs the stored credentials.
TEST_F(ConsoleProgram, FirstRunWithoutATerminalNeedsStoredCredentials) {
    fs::remove(card / "pass.ini");
    const auto run = RunVelqa({"b"});
    EXPECT_EQ(1, run.status);
    EXPECT_EQ(
        "[warning] Need User ID and Password\n"
        "velqa: to give the serial number and password, run velqa b in a terminal, which "
        "asks for them, or enter them in the window\n",
        run.err);
    EXPECT_FALSE(fs::exists(card / "pass.ini"));
    EXPECT_FALSE(fs::exists(card / "ver.dat"));
}

// --help and --version print and end with 0, in the console and with a desktop (where the
// window is never opened: the display named here does not exist).
TEST_F(ConsoleProgram, HelpAndVersionPrintAndSucceed) {
    for (const std::map<std::string, std::string>& env :
         {std::map<std::string, std::string>{{"VELQA_UI", "console"}, {"DISPLAY", ""}},
          {{"VELQA_UI", ""}, {"DISPLAY", ":4093"}}}) {
        const std::string where = env.at("DISPLAY").empty() ? "console" : "desktop";
        for (const char* asked : {"--help", "-h", "/?"}) {
            const auto help =
                testsupport::Run({(card / "velqa").string(), asked}, card.string(), env);
            EXPECT_EQ(0, help.status) << where << " " << asked << help.err;
            EXPECT_EQ(0u, help.out.rfind("Usage: velqa [b] [e] [wifi]\n", 0)) << help.out;
            for (const char* part : {"ServerBaseUrl=", "TrustedPublisher=", "Proxy=", "VELQA_UI",
                                     "XDG_DATA_HOME", "Exit status:", "  2  "}) {
                EXPECT_NE(std::string::npos, help.out.find(part)) << part;
            }
            EXPECT_EQ("", help.err) << where;
        }
        const auto version =
            testsupport::Run({(card / "velqa").string(), "--version"}, card.string(), env);
        EXPECT_EQ(0, version.status) << where;
        const std::string digits = VELQA_CLIENT_VERSION;
        EXPECT_EQ(std::string("velqa ") + digits[0] + "." + digits[1] + "." + digits[2] + "\n",
                  version.out)
            << where;
    }
    EXPECT_FALSE(fs::exists(card / "ver.dat")) << "no run";
}

// "Cannot connect to server" says where it tried, without the credentials the address holds.
TEST_F(ConsoleProgram, CannotConnectSaysTheAddressItTried) {
    service.Stop();  // nobody listens on that port now
    const std::string hostPort = url.substr(std::string("http://").size());
    WriteFile(card / "velqa.ini", "ServerBaseUrl=http://bob:s3cret@" + hostPort + "\n");
    const auto run = RunVelqa({"b"});
    EXPECT_EQ(1, run.status);
    EXPECT_EQ("[warning] Cannot connect to server\nvelqa: the address tried was http://" +
                  hostPort + "/script/update.php (ServerBaseUrl of velqa.ini)\n",
              run.err);
    EXPECT_EQ(std::string::npos, run.err.find("s3cret"));
}

// velqa.ini as Notepad saves it, with keys in another case: it is read, the line it cannot use
// is named (not its value), and "Invalid Response from server" says which address answered so
// (here a ServerBaseUrl with a path the service does not have).
TEST_F(ConsoleProgram, VelqaIniAsWindowsUsersWriteIt) {
    WriteFile(card / "velqa.ini",
              "\xEF\xBB\xBFserverbaseurl=" + url + "/velqa\r\nProxi=http://bob:s3cret@proxy:1\r\n");
    const auto run = RunVelqa({"b"});
    EXPECT_EQ(1, run.status);
    EXPECT_EQ(
        "velqa: velqa.ini:2: unknown key \"Proxi\", line skipped\n"
        "[warning] Invalid Response from server\n"
        "velqa: the address tried was " +
            url + "/velqa/script/update.php (ServerBaseUrl of velqa.ini)\n",
        run.err);
    EXPECT_EQ(std::string::npos, run.err.find("s3cret"));
}

TEST_F(ConsoleProgram, AskedForTheWifiDialogItSaysItHasNone) {
    const std::string notice =
        "velqa: without a window, there is no WiFi settings dialog (it needs a desktop "
        "display)\n";
    const auto alone = RunVelqa({"wifi"});
    EXPECT_EQ(2, alone.status);
    EXPECT_EQ(notice, alone.err);
    EXPECT_FALSE(fs::exists(card / "wifi"));
    // With "b" the run still takes place after the notice.
    const auto withRun = RunVelqa({"/WiFi", "b"});
    EXPECT_EQ(0, withRun.status) << withRun.err;
    EXPECT_EQ(notice, withRun.err);
    EXPECT_TRUE(fs::exists(card / "ver.dat"));
}

}  // namespace
