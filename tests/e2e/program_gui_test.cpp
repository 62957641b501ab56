// The built program with its real window on the test display (scripts/test starts Xvfb;
// without DISPLAY the test skips): velqa copied onto a card (a tmpfs mount of its own when the
// test may mount, else a temporary folder) with a velqa.ini that names a velqa-service child
// and a plain pass.ini. The test finds the window as a user's tools would, saves screenshots
// under artifacts/ in the build folder, presses the keys a user would and checks the card and
// the exit status.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>

#include "res/dialogs.h"
#include "tests/support/files.h"
#include "tests/support/process_util.h"
#include "tests/support/program_on_card.h"
#include "tests/support/temp_card.h"
#include "tests/support/watched_process.h"
#include "tests/support/x_display.h"
#include "ui/window.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testsupport::FilesBelow;
using testsupport::ReadFile;
using testsupport::RunTool;
using testsupport::WriteFile;

// Start-up under ASan on a busy machine, and a run over the sample catalogue.
constexpr auto kBudget = 60s;

std::string Trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
        text.pop_back();
    }
    return text;
}

std::string ArtifactPath(const std::string& name) {
    fs::create_directories(VELQA_ARTIFACT_DIR);
    return std::string(VELQA_ARTIFACT_DIR) + "/" + name;
}

// The shown top-level windows of process `pid`, found with xdotool; `name` (an extended regular
// expression, matched without regard to case) narrows them to a title when given.
std::vector<unsigned long> ShownWindows(pid_t pid, const char* name = nullptr) {
    std::vector<std::string> args = {"xdotool",       "search", "--all",
                                     "--onlyvisible", "--pid",  std::to_string(pid)};
    if (name != nullptr) {
        args.insert(args.end(), {"--name", name});
    }
    std::istringstream lines(RunTool(args).out);
    std::vector<unsigned long> windows;
    unsigned long id = 0;
    while (lines >> id) {
        windows.push_back(id);
    }
    return windows;
}

std::string WindowName(unsigned long window) {
    return Trimmed(RunTool({"xdotool", "getwindowname", std::to_string(window)}).out);
}

// Gives `window` the input focus and presses `key` on it, as a user at the keyboard would.
// xdotool sends the release of a key aimed at a window that no longer has the focus as an
// event to that window, which fails once the press has closed it: a key that closes its
// window goes to whatever has the focus.
void PressKey(unsigned long window, const std::string& key, bool closesWindow = false) {
    const std::string id = std::to_string(window);
    const auto focus = RunTool({"xdotool", "windowfocus", "--sync", id});
    EXPECT_EQ(0, focus.status) << focus.out;
    const auto press = closesWindow ? RunTool({"xdotool", "key", key})
                                    : RunTool({"xdotool", "key", "--window", id, key});
    EXPECT_EQ(0, press.status) << key << ": " << press.out;
}

void Screenshot(const std::string& geometry, const std::string& name) {
    const std::string path = ArtifactPath(name);
    fs::remove(path);
    const auto shot = RunTool({"import", "-window", "root", "-crop", geometry, path});
    EXPECT_EQ(0, shot.status) << name << ": " << shot.out;
    EXPECT_TRUE(fs::exists(path) && fs::file_size(path) > 0) << name;
}

class ProgramOnScreen : public testsupport::ProgramOnCard {
  protected:
    void SetUp() override {
        const char* display = std::getenv("DISPLAY");
        if (display == nullptr || *display == '\0') {
            GTEST_SKIP() << "no display";
        }
        ProgramOnCard::SetUp();
    }
};

// Where the Exit button is on the screen: its template rectangle scaled to the window, less
// a margin for rounding.
testsupport::ScreenRect ExitButtonArea(const testsupport::ScreenRect& window) {
    const ui::DialogTemplate& tmpl = res::MainDialog();
    for (const auto& c : tmpl.controls) {
        if (c.id == ui::IDOK) {
            return {window.x + window.width * c.x / tmpl.width + 4,
                    window.y + window.height * c.y / tmpl.height + 4,
                    window.width * c.width / tmpl.width - 8,
                    window.height * c.height / tmpl.height - 8};
        }
    }
    return {};
}

struct LanguageCase {
    const char* tag;  // in the screenshots' names
    const char* lang;
    const char* title;
    // The title pattern xdotool finds the window by. xdotool reads the X title WM_NAME, which
    // GTK leaves out when the title has characters outside Latin-1: the Japanese window is
    // found by its process alone, and its title read from _NET_WM_NAME.
    const char* namePattern;
};

TEST_F(ProgramOnScreen, EnterUpdatesTheCardTheBoxClosesAndEscapeEndsTheProgram) {
    const LanguageCase cases[] = {
        {"en", "C.UTF-8", "VELQA software update ( v " VELQA_VERSION_TEXT " )",
         "^VELQA software update \\( v " VELQA_VERSION_TEXT " \\)$"},
        {"ja", "ja_JP.UTF-8",
         "VELQA  \xEF\xBD\xB1\xEF\xBD\xAF\xEF\xBE\x8C\xEF\xBE\x9F\xEF\xBE\x83\xEF\xBE\x9E\xEF\xBD"
         "\xB0\xEF\xBE\x84 ( v " VELQA_VERSION_TEXT
         " )",  // VELQA, two spaces, half-width katakana "update"
         nullptr},
    };
    const auto catalog = FilesBelow(data / "catalog");
    ASSERT_FALSE(catalog.empty());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tag);
        const testsupport::TempCard& card = AddCard(std::string("card-") + c.tag);
        LayProgram(card.path());
        const fs::path home = root / (std::string("home-") + c.tag);
        fs::create_directories(home);
        const std::string log = (root / (std::string("velqa-") + c.tag + ".log")).string();

        testsupport::XDisplay x;
        ASSERT_TRUE(x.Ok()) << "cannot watch the display";
        testsupport::WatchedProcess velqa;
        ASSERT_TRUE(velqa.Start({(card.path() / "velqa").string()}, card.path().string(),
                                {{"LANG", c.lang},
                                 {"LC_ALL", ""},
                                 {"LC_MESSAGES", ""},
                                 {"LANGUAGE", ""},
                                 {"VELQA_UI", ""},
                                 {"HOME", home.string()},
                                 {"XDG_DATA_HOME", (home / "data").string()},
                                 {"GSETTINGS_BACKEND", "memory"},
                                 {"NO_AT_BRIDGE", "1"}},
                                log));
        const auto output = [&] { return "program output:\n" + ReadFile(log); };

        // The window as it opens.
        unsigned long window = 0;
        ASSERT_TRUE(x.WaitUntil(
            [&] {
                const auto found = ShownWindows(velqa.Pid(), c.namePattern);
                window = found.size() == 1 ? found[0] : 0;
                return window != 0;
            },
            kBudget, velqa.EndFd()))
            << "no window titled " << c.title << "\n"
            << output();
        EXPECT_EQ(c.title, WindowName(window));
        const auto place = x.Place(window);
        ASSERT_TRUE(place.has_value());
        ASSERT_TRUE(x.Redrawn(window, kBudget));
        Screenshot(place->Text(), std::string("velqa_") + c.tag + "_opened.png");
        const std::string exitAsOpened = x.Pixels(ExitButtonArea(*place));
        ASSERT_FALSE(exitAsOpened.empty());

        // Enter runs the default button, Start update; the closing box comes once the run has
        // stored everything.
        PressKey(window, "Return");
        unsigned long box = 0;
        ASSERT_TRUE(x.WaitUntil(
            [&] {
                for (unsigned long w : ShownWindows(velqa.Pid())) {
                    box = w != window ? w : box;
                }
                return box != 0;
            },
            kBudget, velqa.EndFd()))
            << "no box after the run\n"
            << output();
        EXPECT_EQ("velqa", WindowName(box)) << "boxes carry the program's name";
        for (const auto& f : catalog) {
            EXPECT_EQ(ReadFile(data / "catalog" / f), ReadFile(card.path() / f)) << f;
        }
        std::error_code noFile;
        EXPECT_EQ(catalog.size() * 284, fs::file_size(card.path() / "ver.dat", noFile));
        EXPECT_EQ(0u,
                  ReadFile(card.path() / "pass.ini").rfind("serial=" + serial + "\r\nsealed=", 0));
        ASSERT_TRUE(x.Redrawn(window, kBudget));
        ASSERT_TRUE(x.Redrawn(box, kBudget));
        Screenshot(place->Text(), std::string("velqa_") + c.tag + "_complete.png");

        // Enter closes the box; the run is not a batch run, so the window stays and its
        // commands come back (the Exit button looks as it did when the window opened).
        ASSERT_TRUE(x.WatchDrawing(window));
        PressKey(box, "Return", true);
        ASSERT_TRUE(x.WaitUntil(
            [&] { return !x.Viewable(box) && x.Pixels(ExitButtonArea(*place)) == exitAsOpened; },
            kBudget, velqa.EndFd()))
            << "the box stayed or Exit stayed disabled\n"
            << output();
        EXPECT_TRUE(velqa.Running());
        EXPECT_TRUE(x.Viewable(window));
        ASSERT_TRUE(x.Redrawn(window, kBudget));
        Screenshot(place->Text(), std::string("velqa_") + c.tag + ".png");

        // Escape closes the window and ends the program; no warning was shown, so status 0.
        PressKey(window, "Escape", true);
        const auto status = velqa.WaitForExit(kBudget);
        ASSERT_TRUE(status.has_value()) << "the program did not end\n" << output();
        EXPECT_EQ(0, *status) << output();
    }
}

}  // namespace
