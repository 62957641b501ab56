// velqa.exe, the Windows build, under wine against the reference service on loopback: a card
// folder mapped as drive D: (a dosdevices link) is updated by "velqa.exe b" started from it,
// as a Windows user starts it from the card. What must hold: the logs in D:\logs are uploaded
// and cleared, the listed files are downloaded, pass.ini holds the password sealed by the
// user's data protection, and a second run finds the card current (which needs that seal to
// open again).
#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/seal.h"
#include "tests/support/files.h"
#include "tests/support/process_util.h"
#include "tests/support/program_on_card.h"

namespace {

namespace fs = std::filesystem;
using testsupport::FilesBelow;
using testsupport::ReadFile;
using testsupport::WriteFile;

// Waits at most `budget` for `condition`, looking every 50 ms (the files of a card under wine
// give no event to wait on).
bool Eventually(const std::function<bool()>& condition, std::chrono::seconds budget) {
    const auto deadline = std::chrono::steady_clock::now() + budget;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

// wineserver ends the Unix side of a Windows process with SIGKILL when it is still exiting a
// moment after the process's last thread has ended. Beside stress-ng the Unix libraries' exit
// handlers (gnutls's among them) can take that long, about one run in several hundred: the
// Windows exit code is then lost and the status reads 128 + SIGKILL, while everything the
// program did and printed before is there as usual.
constexpr int kStatusLostToWine = 128 + SIGKILL;

// Whether a run under wine ended with `code`, or with its code lost as above (which is said on
// the test's output, so that a run of the tests shows how often it happens).
::testing::AssertionResult EndedWith(int code, const testsupport::ProcessResult& run) {
    if (run.status == code) {
        return ::testing::AssertionSuccess();
    }
    if (run.status == kStatusLostToWine) {
        std::cout << "note: wineserver killed the ending process; its exit code (expected " << code
                  << ") is lost\n";
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "ended with " << run.status << ", expected " << code;
}

std::string WithoutCarriageReturns(std::string text) {
    std::erase(text, '\r');
    return text;
}

class WindowsProgram : public testsupport::ProgramOnCard {
  protected:
    // wine reports its own errors (not its fixme notes); RunVelqa takes them out of the
    // program's standard error.
    static std::map<std::string, std::string> WineEnvironment() {
        return {{"WINEPREFIX", VELQA_WINEPREFIX},
                {"WINEDEBUG", "fixme-all"},
                {"WINEDLLOVERRIDES", "mscoree,mshtml="},
                {"DISPLAY", ""}};
    }

    static void SetUpTestSuite() {
        // The prefix, its server and wine's background processes, started with their output
        // going nowhere: started by a run below, they would hold its pipes open to the end.
        // A fresh prefix is made here when the unit tests have not made it yet (its registry
        // files appear once the server that wineboot -i started has ended).
        const char* start =
            "{ [ -f \"$WINEPREFIX/system.reg\" ] || { \"$WINE64\" wineboot -i; wineserver -w; };"
            "  wineserver -p30; \"$WINE64\" wineboot; } </dev/null >/dev/null 2>&1;"
            "[ -f \"$WINEPREFIX/system.reg\" ] || { echo no wine prefix >&2; exit 1; }";
        const auto ready = testsupport::Run({"/bin/sh", "-c", start}, "/", [] {
            auto env = WineEnvironment();
            env["WINE64"] = VELQA_WINE64;
            return env;
        }());
        ASSERT_EQ(0, ready.status) << ready.err;
    }

    void SetUp() override {
        ProgramOnCard::SetUp();
        card = root / "card";
        fs::create_directories(card);
        LayProgram(card, {.program = VELQA_WINDOWS_EXE, .name = "velqa.exe", .lineEnd = "\r\n"});

        // The card is drive D: of the prefix.
        drive = fs::path(VELQA_WINEPREFIX) / "dosdevices" / "d:";
        std::error_code ec;
        if (fs::is_symlink(drive, ec)) {
            previousDrive = fs::read_symlink(drive, ec);
            fs::remove(drive, ec);
        }
        fs::create_directory_symlink(card, drive);
    }

    void TearDown() override {
        if (HasFailure() && !wineErrors.empty()) {
            std::cout << "wine's own errors during the test's runs of velqa.exe:\n" << wineErrors;
        }
        std::error_code ec;
        fs::remove(drive, ec);
        if (previousDrive) {
            fs::create_directory_symlink(*previousDrive, drive, ec);
        }
        ProgramOnCard::TearDown();
    }

    // "velqa.exe b" started from the card, as D:\velqa.exe in the folder D:\, with `env`
    // (WineEnvironment() by default). wine's own error lines ("0123:err:channel:function ...")
    // go from its standard error to wineErrors, shown when the test fails.
    testsupport::ProcessResult RunVelqa(
        const std::map<std::string, std::string>& env = WineEnvironment()) {
        auto result = testsupport::Run({VELQA_WINE64, "D:\\velqa.exe", "b"}, card.string(), env);
        result.out = WithoutCarriageReturns(result.out);
        std::string programErr;
        const std::string err = WithoutCarriageReturns(result.err);
        for (std::size_t start = 0; start < err.size();) {
            const auto end = std::min(err.find('\n', start), err.size() - 1) + 1;
            const std::string line = err.substr(start, end - start);
            (IsWineError(line) ? wineErrors : programErr) += line;
            start = end;
        }
        result.err = programErr;
        return result;
    }

    static bool IsWineError(const std::string& line) {
        static const std::regex pattern("^[0-9a-f]{4,}:err:");
        return std::regex_search(line, pattern);
    }

    fs::path card, drive;
    std::string wineErrors;
    std::optional<fs::path> previousDrive;
};

TEST_F(WindowsProgram, UpdatesTheCardOnDriveDAndFindsItCurrentAfterwards) {
    const auto catalog = FilesBelow(data / "catalog");
    ASSERT_FALSE(catalog.empty());
    WriteFile(card / *catalog.begin(), "stale content");
    WriteFile(card / "logs" / "device.log", "boot ok");
    WriteFile(card / "logs" / "2026-12" / "scan-001.log", "scan 1");

    const auto run = RunVelqa();
    ASSERT_TRUE(EndedWith(0, run)) << run.out << run.err;
    EXPECT_EQ("", run.err) << "a successful batch run shows no box";
    EXPECT_NE(std::string::npos, run.out.find("Connecting to server.. \n")) << run.out;
    EXPECT_NE(std::string::npos, run.out.find("Downloading file: ")) << run.out;

    // The listed files, byte for byte, and the accepted list.
    for (const auto& f : catalog) {
        EXPECT_EQ(ReadFile(data / "catalog" / f), ReadFile(card / f)) << f;
    }
    EXPECT_EQ(catalog.size() * 284, fs::file_size(card / "ver.dat"));

    // The logs of D:\logs went to the service and left the card.
    EXPECT_FALSE(fs::exists(card / "logs"));
    const auto uploaded = FilesBelow(data / "logs" / serial);
    EXPECT_EQ(2u, uploaded.size());

    // pass.ini: the same two lines as on Linux, the password sealed by Windows (which the
    // Linux seal cannot open).
    const std::string pass = ReadFile(card / "pass.ini");
    const std::string head = "serial=" + serial + "\r\nsealed=";
    ASSERT_EQ(0u, pass.rfind(head, 0)) << pass;
    ASSERT_EQ("\r\n", pass.substr(pass.size() - 2));
    EXPECT_EQ(std::string::npos, pass.find(password));
    EXPECT_FALSE(platform::UnsealSecret(pass.substr(head.size(), pass.size() - head.size() - 2)));

    // The second run unseals the password, finds every file current and writes nothing.
    const auto verBefore = fs::last_write_time(card / "ver.dat");
    const auto again = RunVelqa();
    EXPECT_TRUE(EndedWith(0, again)) << again.out << again.err;
    EXPECT_EQ("", again.err);
    EXPECT_NE(std::string::npos, again.out.find("Connecting to server.. \n")) << again.out;
    EXPECT_EQ(std::string::npos, again.out.find("Downloading file: ")) << again.out;
    EXPECT_EQ(verBefore, fs::last_write_time(card / "ver.dat"));
    EXPECT_EQ(pass, ReadFile(card / "pass.ini"));
}

// Windows' own name rules do not get round the names the list may not write: another case, a
// trailing dot (which Windows drops), a short 8.3 name, and device names in any folder; nor
// may it write beside the program what Windows would load into it or run in its place (a DLL,
// velqa.com before velqa.exe, a .cmd, a manifest). Each is refused as a file that may not be
// written, and the program is left as it was.
TEST_F(WindowsProgram, TheListCannotWriteTheProgramUnderAnyOfWindowsNames) {
    const std::string program = ReadFile(card / "velqa.exe");
    const auto catalog = FilesBelow(data / "catalog");
    for (const auto& f : catalog) {
        WriteFile(card / f, ReadFile(data / "catalog" / f));
    }
    for (const char* spelling :
         {"VELQA.EXE", "velqa.exe.", "VELQA~1.EXE", "CON", "Data/nul.txt", "WINHTTP.dll",
          "Msftedit.dll.", "velqa.com", "velqa.cmd", "velqa.exe.manifest"}) {
        WriteFile(data / "catalog" / spelling, "MZ hostile");
        std::vector<std::string> listed;
        for (std::string f : FilesBelow(data / "catalog")) {
            std::replace(f.begin(), f.end(), '/', '\\');
            listed.push_back(f);
        }
        std::sort(listed.begin(), listed.end());
        std::string path = spelling;
        std::replace(path.begin(), path.end(), '/', '\\');
        const auto index = std::find(listed.begin(), listed.end(), path) - listed.begin();

        const auto run = RunVelqa();
        EXPECT_TRUE(EndedWith(1, run)) << spelling << ": " << run.out << run.err;
        EXPECT_EQ("[warning] Cannot create file (" + std::to_string(index + 1) +
                      ")\n[warning] Update failed\n",
                  run.err)
            << spelling;
        EXPECT_TRUE(program == ReadFile(card / "velqa.exe")) << spelling;
        fs::remove(data / "catalog" / spelling);
    }
    std::set<std::string> expected(catalog.begin(), catalog.end());
    for (const char* own : {"velqa.exe", "velqa.ini", "pass.ini"}) {
        expected.insert(own);
    }
    EXPECT_EQ(expected, FilesBelow(card)) << "nothing was written under another name";
}

// DLLs planted beside velqa.exe (the card root, which the file list or anyone with the card can
// write) under the names of the DLLs it uses are never loaded: not by "--version", not by an
// update run, not by the drawn window. Wine is told to prefer a native DLL wherever it finds
// one (Windows' own order: the program's folder first), so a planted copy would be taken if
// velqa.exe searched there. Each copy of the marker DLL leaves "<name>.loaded" where it is
// loaded. Before main, velqa.exe imports only KnownDLLs, which Windows never takes from the
// program's folder; the other DLLs are delay-loaded, from System32.
TEST_F(WindowsProgram, WindowsRunAndConsoleLoadNoDllPlantedBesideTheProgram) {
    const std::set<std::string> knownDlls = {
        "advapi32.dll", "comdlg32.dll", "gdi32.dll",  "kernel32.dll", "msvcrt.dll", "ole32.dll",
        "oleaut32.dll", "shell32.dll",  "user32.dll", "ws2_32.dll",   "shlwapi.dll"};
    const auto imports =
        testsupport::Run({VELQA_MINGW_OBJDUMP, "-p", VELQA_WINDOWS_EXE}, root.string());
    ASSERT_EQ(0, imports.status) << imports.err;
    std::istringstream lines(imports.out);
    std::vector<std::string> loadedBeforeMain;
    for (std::string line; std::getline(lines, line);) {
        if (const auto at = line.find("DLL Name: "); at != std::string::npos) {
            std::string dll = line.substr(at + 10);
            std::transform(dll.begin(), dll.end(), dll.begin(), ::tolower);
            loadedBeforeMain.push_back(dll);
            EXPECT_TRUE(knownDlls.count(dll) > 0 || dll.starts_with("api-ms-win-"))
                << dll << " is imported and not a KnownDLL";
        }
    }
    EXPECT_FALSE(loadedBeforeMain.empty()) << imports.out;

    // The DLLs that velqa.exe itself loads. (Wine, unlike Windows, resolves the imports of its
    // own system DLLs, which it loads before main, by the program's search order too: a
    // planted copy of one that only they import, such as version.dll, says nothing about
    // velqa.exe.)
    const char* planted[] = {"WINHTTP.dll", "CRYPT32.dll",  "WINTRUST.dll",
                             "bcrypt.dll",  "Msftedit.dll", "COMCTL32.dll"};
    for (const char* name : planted) {
        fs::copy_file(VELQA_MARKER_DLL, card / name);
    }
    auto env = WineEnvironment();
    env["WINEDLLOVERRIDES"] =
        "mscoree,mshtml=;winhttp,crypt32,wintrust,bcrypt,msftedit,comctl32=n,b";
    const auto loadedMarkers = [this] {
        std::vector<std::string> found;
        for (const auto& entry : fs::directory_iterator(card)) {
            if (entry.path().extension() == ".loaded") {
                found.push_back(entry.path().filename().string() + ": " + ReadFile(entry.path()));
            }
        }
        return found;
    };

    const auto version =
        testsupport::Run({VELQA_WINE64, "D:\\velqa.exe", "--version"}, card.string(), env);
    EXPECT_TRUE(EndedWith(0, version)) << version.out << version.err;
    EXPECT_NE(std::string::npos, version.out.find("velqa ")) << version.out;
    EXPECT_EQ(std::vector<std::string>{}, loadedMarkers()) << "--version";

    // An update run in the console: the proxy question (WinHTTP), the sealed password
    // (crypt32) and the random numbers (bcrypt) load their DLLs; wine's loader trace shows
    // from where.
    auto traced = env;
    traced["WINEDEBUG"] = "fixme-all,+loaddll";
    const auto run = testsupport::Run({VELQA_WINE64, "D:\\velqa.exe", "b"}, card.string(), traced);
    EXPECT_TRUE(EndedWith(0, run)) << run.out << run.err;
    EXPECT_TRUE(fs::exists(card / "ver.dat")) << run.out << run.err;
    EXPECT_EQ(std::vector<std::string>{}, loadedMarkers()) << "velqa.exe b";
    std::istringstream trace(run.err);
    bool winhttpFromSystem = false;
    for (std::string line; std::getline(trace, line);) {
        if (line.find(":loaddll:") == std::string::npos) {
            continue;
        }
        std::string lower = line;
        std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
        // The program itself comes from D:\, no DLL does.
        EXPECT_FALSE(lower.find("l\"d:\\\\") != std::string::npos &&
                     lower.find(".dll\"") != std::string::npos)
            << line;
        winhttpFromSystem |= lower.find("system32\\\\winhttp.dll") != std::string::npos;
    }
    EXPECT_TRUE(winhttpFromSystem) << "the run loaded WinHTTP from System32";

    // The drawn window: the main window runs an update, the consent dialog's rich edit loads
    // Msftedit.
    const char* display = std::getenv("DISPLAY");
    if (display == nullptr || *display == '\0') {
        std::cout << "no DISPLAY: the drawn window is not tried\n";
        return;
    }
    fs::remove(card / "ver.dat");
    fs::create_directories(VELQA_ARTIFACT_DIR);
    std::string artifacts = "Z:" + fs::absolute(VELQA_ARTIFACT_DIR).string();
    std::replace(artifacts.begin(), artifacts.end(), '/', '\\');
    env["DISPLAY"] = display;
    env["VELQA_ARTIFACT_DIR"] = artifacts;
    const auto drawn = testsupport::Run(
        {VELQA_WINDOWS_DESKTOP, VELQA_WINE64, VELQA_WINDOW_DRIVER, "--gtest_filter=-*Japanese*"},
        root.string(), env);
    EXPECT_TRUE(EndedWith(0, drawn)) << drawn.out << drawn.err;
    EXPECT_TRUE(fs::exists(card / "ver.dat")) << "the window's update run completed";
    EXPECT_EQ(std::vector<std::string>{}, loadedMarkers()) << "the drawn window";
}

// velqa.exe's windows in wine's virtual desktop on the test display, driven from inside by
// win_velqa_window_driver.exe (tests/e2e/win32): the main window runs the update from a posted
// click on Start, the consent dialog's rich edit holds the policy's text, and the Japanese
// desktop gets the Japanese window. Screenshots land in artifacts/ of the build folder.
TEST_F(WindowsProgram, WindowsRunTheUpdateShowTheConsentTextAndSpeakJapanese) {
    const char* display = std::getenv("DISPLAY");
    if (display == nullptr || *display == '\0') {
        GTEST_SKIP() << "no DISPLAY";
    }
    const auto catalog = FilesBelow(data / "catalog");
    ASSERT_FALSE(catalog.empty());
    fs::create_directories(VELQA_ARTIFACT_DIR);
    std::string artifacts = "Z:" + fs::absolute(VELQA_ARTIFACT_DIR).string();
    std::replace(artifacts.begin(), artifacts.end(), '/', '\\');
    auto env = WineEnvironment();
    env["DISPLAY"] = display;
    env["VELQA_ARTIFACT_DIR"] = artifacts;
    const auto runDriver = [&](const std::string& filter) {
        return testsupport::Run(
            {VELQA_WINDOWS_DESKTOP, VELQA_WINE64, VELQA_WINDOW_DRIVER, "--gtest_filter=" + filter},
            root.string(), env);
    };

    const auto english = runDriver("-*Japanese*");
    ASSERT_TRUE(EndedWith(0, english)) << english.out << english.err;
    for (const auto& f : catalog) {
        EXPECT_EQ(ReadFile(data / "catalog" / f), ReadFile(card / f)) << f;
    }
    EXPECT_EQ(catalog.size() * 284, fs::file_size(card / "ver.dat"));

    env["LC_ALL"] = "ja_JP.UTF-8";
    const auto japanese = runDriver("*Japanese*");
    EXPECT_TRUE(EndedWith(0, japanese)) << japanese.out << japanese.err;

    // The screenshots as PNG files.
    for (const char* name : {"velqa_win_en", "velqa_win_consent_en", "velqa_win_wifi_en",
                             "velqa_win_ja", "velqa_win_wifi_ja"}) {
        const fs::path bmp = fs::path(VELQA_ARTIFACT_DIR) / (std::string(name) + ".bmp");
        ASSERT_TRUE(fs::exists(bmp)) << bmp;
        const auto converted = testsupport::Run(
            {"/usr/bin/convert", bmp.string(), fs::path(bmp).replace_extension(".png").string()},
            root.string());
        EXPECT_EQ(0, converted.status) << converted.err;
        fs::remove(bmp);
    }
}

// The self-update of velqa.exe under wine: a client the service offers is taken only when
// its Authenticode signature holds and its signer is the card's trusted publisher
// (velqa-publisher.pem); then it is started with "/e" and swaps itself in. Keys and
// signatures are made here with openssl and osslsigncode, as a maker would sign a build.
class WindowsSelfUpdate : public WindowsProgram {
  public:  // the table's steps reach the fixture
    void SetUp() override {
        WindowsProgram::SetUp();
        if (HasFatalFailure()) {
            return;
        }
        program = ReadFile(VELQA_WINDOWS_EXE);
        // The publisher and a stranger with the same name, each a self-signed certificate.
        for (const char* who : {"publisher", "stranger"}) {
            const std::string key = (root / (std::string(who) + ".key")).string();
            const std::string cert = (root / (std::string(who) + ".pem")).string();
            const std::string script =
                "openssl genrsa -out \"$1\" 2048 && openssl req -new -x509 -key \"$1\" -out "
                "\"$2\" -days 30 -subj '/CN=VELQA Publisher' -addext "
                "basicConstraints=critical,CA:TRUE -addext "
                "keyUsage=critical,keyCertSign,digitalSignature";
            const auto made =
                testsupport::Run({"/bin/sh", "-c", script, "sh", key, cert}, root.string());
            ASSERT_EQ(0, made.status) << made.err;
        }
        fs::copy_file(root / "publisher.pem", card / "velqa-publisher.pem");
    }

    // `bytes` as velqa.exe, signed by `who` ("publisher", "stranger"; empty: unsigned).
    std::string Client(const std::string& bytes, const std::string& who) {
        const fs::path plain = root / "client.exe";
        const fs::path signedFile = root / "client-signed.exe";
        WriteFile(plain, bytes);
        if (who.empty()) {
            return bytes;
        }
        fs::remove(signedFile);
        const auto sign = testsupport::Run(
            {"/usr/bin/osslsigncode", "sign", "-h", "sha256", "-certs",
             (root / (who + ".pem")).string(), "-key", (root / (who + ".key")).string(), "-in",
             plain.string(), "-out", signedFile.string()},
            root.string());
        EXPECT_EQ(0, sign.status) << sign.out << sign.err;
        return ReadFile(signedFile);
    }

    // Offers `bytes` as client `version`; returns what velqa-service publish-client said.
    std::string Publish(const std::string& bytes, int version) {
        const fs::path file = root / ("velqa-" + std::to_string(version) + ".exe");
        WriteFile(file, bytes);
        const auto publish = testsupport::Run({VELQA_SERVICE_BIN, "publish-client", data.string(),
                                               std::to_string(version), file.string()},
                                              root.string());
        EXPECT_EQ(0, publish.status) << publish.err;
        return publish.err;
    }

    // velqa.exe b in the console front end (also for the client it restarts with "/e").
    testsupport::ProcessResult RunConsole() {
        auto env = WineEnvironment();
        env["VELQA_UI"] = "console";
        return RunVelqa(env);
    }

    std::string program;
};

// The program's bytes with its version text saying `digits`.
std::string WithVersion(std::string program, const std::string& digits) {
    const std::string from = std::string("velqa-client-version:") + VELQA_CLIENT_VERSION;
    const auto at = program.find(from);
    EXPECT_NE(std::string::npos, at);
    if (at != std::string::npos) {
        program.replace(at + from.size() - 3, 3, digits);
    }
    return program;
}

std::string Digits(int delta) {
    return std::to_string(std::stoi(VELQA_CLIENT_VERSION) + delta);
}

TEST_F(WindowsSelfUpdate, SignedNewerClientIsTakenRestartedAndSwappedIn) {
    const std::string newer = Client(WithVersion(program, Digits(1)), "publisher");
    EXPECT_EQ("", Publish(newer, std::stoi(Digits(1)))) << "an Authenticode-signed client";

    const auto run = RunConsole();
    EXPECT_TRUE(EndedWith(0, run)) << run.out << run.err;
    EXPECT_NE(std::string::npos, run.out.find("Downloading client udate... \n")) << run.out;
    // velqa.exe starts the new client without handing on a handle, so the end of its output
    // need not be the end of the new client's run: that is over once the card holds ver.dat
    // and neither new_velqa.exe nor old_velqa.exe.
    EXPECT_TRUE(Eventually(
        [this] {
            return fs::exists(card / "ver.dat") && !fs::exists(card / "new_velqa.exe") &&
                   !fs::exists(card / "old_velqa.exe");
        },
        std::chrono::seconds(120)))
        << "the new client's run did not end";
    EXPECT_TRUE(newer == ReadFile(card / "velqa.exe")) << "the new client is installed";
    EXPECT_FALSE(fs::exists(card / "new_velqa.exe"));
    EXPECT_FALSE(fs::exists(card / "old_velqa.exe"));
    EXPECT_TRUE(fs::exists(card / "ver.dat")) << "the new client's run completed";
    const std::string log = ReadFile(data / "requests.log");
    EXPECT_NE(std::string::npos, log.find("clientversion=" + Digits(1)))
        << log << "the new client reports the version its bytes carry";
}

// A fleet of both systems: a Linux client and a Windows client of the same version are both
// published; a Windows card (under wine) and a Linux card each take their own, and each run
// then completes its update, so neither system blocks the other.
TEST_F(WindowsSelfUpdate, LinuxAndWindowsCardsEachTakeTheirOwnClient) {
    const int version = std::stoi(Digits(1));
    const std::string windowsClient = Client(WithVersion(program, Digits(1)), "publisher");
    EXPECT_EQ("", Publish(windowsClient, version));

    // The Linux client, signed with the service's tool by the same publisher.
    const fs::path linuxPlain = root / "velqa-linux";
    const fs::path linuxSigned = root / "velqa-linux.signed";
    WriteFile(linuxPlain, WithVersion(ReadFile(VELQA_LINUX_BIN), Digits(1)));
    const auto sign = testsupport::Run(
        {VELQA_SERVICE_BIN, "sign-client", (root / "publisher.key").string(),
         (root / "publisher.pem").string(), linuxPlain.string(), linuxSigned.string()},
        root.string());
    ASSERT_EQ(0, sign.status) << sign.err;
    const auto publish =
        testsupport::Run({VELQA_SERVICE_BIN, "publish-client", data.string(),
                          std::to_string(version), linuxSigned.string(), "--platform", "linux"},
                         root.string());
    ASSERT_EQ(0, publish.status) << publish.err;
    EXPECT_EQ("", publish.err);
    const std::string linuxClient = ReadFile(linuxSigned);

    const auto windowsRun = RunConsole();
    EXPECT_TRUE(EndedWith(0, windowsRun)) << windowsRun.out << windowsRun.err;
    EXPECT_TRUE(windowsClient == ReadFile(card / "velqa.exe")) << "the Windows card's new client";
    EXPECT_TRUE(fs::exists(card / "ver.dat")) << "the Windows card's run completed";

    const fs::path linuxCard = root / "linux-card";
    fs::create_directories(linuxCard);
    // The same settings as the Windows card's, as the user copied them.
    LayProgram(linuxCard, {.program = VELQA_LINUX_BIN, .lineEnd = "\r\n"});
    WriteFile(linuxCard / "velqa-publisher.pem", ReadFile(root / "publisher.pem"));
    const auto linuxRun = RunOn(linuxCard, {"b"});
    EXPECT_EQ(0, linuxRun.status) << linuxRun.out << linuxRun.err;
    // The new client's own run (started with "/e" only, not in batch) ends with its box.
    EXPECT_EQ("[information] Update complete\n", linuxRun.err);
    EXPECT_TRUE(linuxClient == ReadFile(linuxCard / "velqa")) << "the Linux card's new client";
    EXPECT_FALSE(fs::exists(linuxCard / "new_velqa"));
    EXPECT_TRUE(fs::exists(linuxCard / "ver.dat")) << "the Linux card's run completed";

    const std::string log = ReadFile(data / "requests.log");
    EXPECT_NE(std::string::npos, log.find("platform=linux answer=C")) << log;
    EXPECT_NE(std::string::npos, log.find("platform=windows answer=C")) << log;
}

TEST_F(WindowsSelfUpdate, TamperedUnsignedAndForeignClientsAreRefused) {
    struct Case {
        const char* what;
        std::function<std::string(WindowsSelfUpdate&)> client;
    };
    const Case cases[] = {
        {"tampered",
         [](WindowsSelfUpdate& t) {
             std::string bytes = t.Client(WithVersion(t.program, Digits(1)), "publisher");
             bytes[bytes.size() / 2] ^= 0x01;
             return bytes;
         }},
        {"unsigned",
         [](WindowsSelfUpdate& t) { return t.Client(WithVersion(t.program, Digits(1)), ""); }},
        {"signed by a stranger with the publisher's name",
         [](WindowsSelfUpdate& t) {
             return t.Client(WithVersion(t.program, Digits(1)), "stranger");
         }},
    };
    int version = std::stoi(Digits(1));
    for (const auto& c : cases) {
        Publish(c.client(*this), version);
        const auto run = RunConsole();
        EXPECT_TRUE(EndedWith(1, run)) << c.what << "\n" << run.out << run.err;
        EXPECT_EQ("[warning] Error downloading data\n", run.err) << c.what;
        EXPECT_TRUE(program == ReadFile(card / "velqa.exe")) << c.what << ": velqa.exe as it was";
        EXPECT_FALSE(fs::exists(card / "new_velqa.exe")) << c.what;
        EXPECT_FALSE(fs::exists(card / "ver.dat")) << c.what << ": no run after the refusal";
        ++version;
    }
}

}  // namespace
