// What the built program maps in the console: no window toolkit (GTK, wxWidgets, the X and
// Wayland client libraries), neither in the idle program nor in a run, and nothing of libproxy,
// its plugins or JavaScriptCore once the desktop's proxy has been asked (a PAC script served on
// loopback, so the question runs the script). Evidence from the running program: its
// /proc/PID/maps while the service holds its login, and the dynamic loader's own log of every
// library it loads (LD_DEBUG=files) for the whole life of the program.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "tests/support/files.h"
#include "tests/support/process_util.h"
#include "tests/support/program_on_card.h"
#include "tests/support/scripted_server.h"

namespace {

namespace fs = std::filesystem;
using testsupport::Reply;
using testsupport::ScriptedServer;
using testsupport::WriteFile;

// Names of libraries the console may never map, as they appear in a path.
const char* const kToolkit[] = {"libgtk",     "libgdk",   "libwx_",   "libX11", "libxcb",
                                "libwayland", "libpango", "libcairo", "libatk"};
const char* const kProxyLibraries[] = {"libproxy", "javascriptcore", "libmodman", "/libproxy/"};

// Every variable by which the program or libproxy could find a proxy other than the test's.
const char* const kProxyVariables[] = {
    "http_proxy",      "HTTP_PROXY",       "https_proxy",       "HTTPS_PROXY",
    "ftp_proxy",       "FTP_PROXY",        "all_proxy",         "ALL_PROXY",
    "no_proxy",        "NO_PROXY",         "_PX_DEBUG_PACURL",  "GNOME_DESKTOP_SESSION_ID",
    "DESKTOP_SESSION", "KDE_FULL_SESSION", "GSETTINGS_BACKEND", "XDG_CONFIG_HOME",
};

// The lines of `text` that name one of `names`.
template <std::size_t N>
std::vector<std::string> LinesNaming(const std::string& text, const char* const (&names)[N]) {
    std::vector<std::string> found;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = std::min(text.find('\n', start), text.size());
        const std::string line = text.substr(start, end - start);
        for (const char* name : names) {
            if (line.find(name) != std::string::npos) {
                found.push_back(line);
                break;
            }
        }
        start = end + 1;
    }
    return found;
}

std::string ReadAll(const fs::path& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The libraries the dynamic loader loaded into the process `pid`, from an LD_DEBUG=files log
// in `folder` (one file per process: the program and its proxy helpers).
std::string LoadedBy(const fs::path& folder, pid_t pid) {
    std::string loaded;
    const fs::path log = folder / ("ld." + std::to_string(pid));
    const std::string text = ReadAll(log);
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = std::min(text.find('\n', start), text.size());
        const std::string line = text.substr(start, end - start);
        if (line.find("file=") != std::string::npos) {
            loaded += line + "\n";
        }
        start = end + 1;
    }
    return loaded;
}

class MappedLibraries : public ::testing::Test {
  protected:
    void SetUp() override {
        for (const char* name : kProxyVariables) {
            ::unsetenv(name);
        }
        char tmpl[] = "/tmp/velqa-maps-XXXXXX";
        root = ::mkdtemp(tmpl);
        card = root / "card";
        logs = root / "ld";
        fs::create_directories(card);
        fs::create_directories(logs);
        testsupport::LayProgram(card, {.passIni = testsupport::PlainCredentials("S1", "pw")});
    }
    void TearDown() override { fs::remove_all(root); }

    // Starts the card's program with `args` in the console, with a GNOME session whose proxy
    // comes from the PAC script at `pacUrl`, logging what the loader loads.
    pid_t Start(const std::vector<std::string>& args, const std::string& pacUrl) {
        WriteFile(
            root / "config" / "glib-2.0" / "settings" / "keyfile",
            "[system/proxy]\nmode='auto'\nautoconfig-url='" + pacUrl + "'\nignore-hosts=@as []\n");
        std::vector<std::string> env = testsupport::EnvironmentWith({
            {"VELQA_UI", "console"},
            {"XDG_DATA_HOME", (root / "xdg").string()},
            {"DESKTOP_SESSION", "gnome"},
            {"GSETTINGS_BACKEND", "keyfile"},
            {"XDG_CONFIG_HOME", (root / "config").string()},
            {"LD_DEBUG", "files"},
            {"LD_DEBUG_OUTPUT", (logs / "ld").string()},
        });
        std::vector<char*> envp = testsupport::ExecPointers(env);
        std::vector<std::string> argvText = {"./velqa"};
        argvText.insert(argvText.end(), args.begin(), args.end());
        std::vector<char*> argv = testsupport::ExecPointers(argvText);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addchdir_np(&actions, card.c_str());
        pid_t pid = -1;
        const int spawned =
            ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        EXPECT_EQ(0, spawned);
        return spawned == 0 ? pid : -1;
    }

    static int Wait(pid_t pid) {
        int status = 0;
        ::waitpid(pid, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    fs::path root, card, logs;
};

TEST_F(MappedLibraries, TheConsolesIdleProgramLoadsNoToolkit) {
    const pid_t pid = Start({}, "http://127.0.0.1:9/proxy.pac");
    ASSERT_GT(pid, 0);
    EXPECT_EQ(2, Wait(pid)) << "without \"b\" the console only prints its hint";
    const std::string loaded = LoadedBy(logs, pid);
    ASSERT_NE(std::string::npos, loaded.find("libc.so")) << "the loader's log is there";
    EXPECT_EQ(std::vector<std::string>{}, LinesNaming(loaded, kToolkit));
    EXPECT_EQ(std::vector<std::string>{}, LinesNaming(loaded, kProxyLibraries));
}

TEST_F(MappedLibraries, AConsoleRunMapsNoToolkitAndKeepsNothingOfLibproxy) {
    ScriptedServer server;
    server.On("/proxy.pac", Reply::Text("function FindProxyForURL(url, host) {\n"
                                        "  return 'DIRECT';\n"
                                        "}\n")
                                .WithHeader("Content-Type", "application/x-ns-proxy-autoconfig"));
    server.On("/script/update.php", Reply::Text("").Stalling());
    WriteFile(card / "velqa.ini", "ServerBaseUrl=" + server.BaseUrl() + "\n");

    const pid_t pid = Start({"b"}, server.Url("/proxy.pac"));
    ASSERT_GT(pid, 0);
    // The proxy question is over (the helper fetched and ran the script) once the login has
    // arrived; the service holds it while the program's maps are read.
    ASSERT_TRUE(server.WaitForRequests(2));
    const auto requests = server.Requests();
    EXPECT_EQ("/proxy.pac", requests[0].path);
    EXPECT_EQ("/script/update.php", requests[1].path);
    const std::string maps = ReadAll("/proc/" + std::to_string(pid) + "/maps");
    ::kill(pid, SIGKILL);
    Wait(pid);
    server.Stop();

    ASSERT_NE(std::string::npos, maps.find("libcurl")) << maps;
    EXPECT_EQ(std::vector<std::string>{}, LinesNaming(maps, kToolkit));
    EXPECT_EQ(std::vector<std::string>{}, LinesNaming(maps, kProxyLibraries));
    // Nor was any of them loaded and dropped again: the loader's log of the program itself.
    const std::string loaded = LoadedBy(logs, pid);
    EXPECT_EQ(std::vector<std::string>{}, LinesNaming(loaded, kToolkit));
    EXPECT_EQ(std::vector<std::string>{}, LinesNaming(loaded, kProxyLibraries));
    // The helper is where libproxy ran.
    bool helperLoadedLibproxy = false;
    for (const auto& entry : fs::directory_iterator(logs)) {
        if (entry.path().filename() != "ld." + std::to_string(pid) &&
            ReadAll(entry.path()).find("libproxy.so") != std::string::npos) {
            helperLoadedLibproxy = true;
        }
    }
    EXPECT_TRUE(helperLoadedLibproxy);
}

}  // namespace
