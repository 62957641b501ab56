/*
 * Starts the wx backend for tests, photographs its windows and waits for them to reach a state.
 * The backend has to be started before the window helpers are used. Screenshots and focus changes
 * are left to external programs that are handed the window's X id, so pending drawing is pushed to
 * the X server first. Waiting keeps the event loop turning, since window state changes only as
 * events are handled.
 */
#include "tests/support/wx_screen.h"

#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include <wx/app.h>

#include "ui/wx/wx_backend.h"

extern char** environ;

namespace testsupport {

namespace fs = std::filesystem;
using ui::wx::WxTestAccess;

// Looks up `args[0]` on PATH, so `args` must not be empty. Only standard output is captured.
// Returns the exit code, or -1 when the pipe or the start fails or a signal ended the program.
int RunProgram(const std::vector<std::string>& args, std::string* out) {
    int pipeFds[2];
    if (pipe(pipeFds) != 0) {
        return -1;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
    posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
    std::vector<char*> argv;
    for (const auto& a : args) {
        argv.push_back(const_cast<char*>(a.c_str()));
    }
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // While the parent holds a write end, the read loop below would never see end of file.
    close(pipeFds[1]);
    std::string output;
    char buffer[4096];
    ssize_t n = 0;
    // Drained before waitpid: a child with more output than the pipe holds would otherwise block
    // and never exit.
    while ((n = read(pipeFds[0], buffer, sizeof buffer)) > 0) {
        output.append(buffer, static_cast<std::size_t>(n));
    }
    close(pipeFds[0]);
    if (out != nullptr) {
        *out = output;
    }
    if (rc != 0) {
        return -1;
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The static runs the start once per process; later calls return the first result and ignore their
// arguments.
bool StartWxOnDisplay(const char* program, const fs::path& configDir) {
    static const bool started = [program, &configDir] {
        setenv("GSETTINGS_BACKEND", "memory", 0);  // no settings daemon on the test display
        std::error_code ec;
        fs::create_directories(configDir / "gtk-3.0", ec);
        std::ofstream(configDir / "gtk-3.0" / "settings.ini")
            << "[Settings]\ngtk-enable-animations=false\n";
        // Settings file and environment must be ready before the backend is made, because GTK
        // reads them as it starts.
        setenv("XDG_CONFIG_HOME", configDir.c_str(), 1);
        static std::string name = program;
        char* argv[] = {name.data(), nullptr};
        auto backend = ui::wx::MakeWxBackend(1, argv);
        if (!backend) {
            return false;
        }
        ui::SetBackend(std::move(backend));
        return WxTestAccess::Active();
    }();
    return started;
}

void Screenshot(wxWindow* window, const std::string& path) {
    // GTK paints the latest changes only when its loop next runs idle; the second Update
    // waits until the server has done the first one's drawing.
    WxTestAccess::FlushUpdates();
    window->Update();
    window->Update();
    const unsigned long xid = WxTestAccess::XWindowOf(window);
    ASSERT_NE(0u, xid) << path;
    // An old picture must not satisfy the check for a new file below.
    fs::remove(path);
    std::string out;
    EXPECT_EQ(0, RunProgram({"import", "-window", std::to_string(xid), path}, &out))
        << path << ": " << out;
    EXPECT_TRUE(fs::exists(path) && fs::file_size(path) > 0) << path;
}

// Tests `done` before each `step`, so a condition that already holds runs no step. `step` may be
// empty. Gives up after 20 seconds.
bool SettleUntil(const std::function<bool()>& done, const std::function<void()>& step) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        if (done()) {
            return true;
        }
        if (step) {
            step();
        }
        wxTheApp->Yield(true);
    }
    // The last step or yield may have met the condition just as time ran out.
    return done();
}

// Adds two steps to the script and returns it for chaining. The handler is bound before xdotool
// moves the focus, so it sees that activation; the wait follows because wx learns of the change
// only through a later event.
ui::wx::WxScript& Activate(ui::wx::WxScript& script) {
    return script
        .Do([](ui::CDialog& d) {
            Window(d)->Bind(wxEVT_ACTIVATE, [](wxActivateEvent& e) {
                e.Skip();
                ui::CurrentBackend().Post([] {});
            });
            const auto xid = std::to_string(WxTestAccess::XWindowOf(Window(d)));
            std::string out;
            EXPECT_EQ(0, RunProgram({"xdotool", "windowfocus", "--sync", xid}, &out)) << out;
        })
        .WaitUntil([](ui::CDialog& d) { return Window(d)->IsActive(); });
}

}  // namespace testsupport
