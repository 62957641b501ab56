// What the tests that draw on the test display share: the wx backend started once per test
// program, a fixture that skips without DISPLAY and fails a modal loop that waits in vain,
// widget lookup, input focus without a window manager, and screenshots kept as artifacts.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <wx/dialog.h>

#include "texts/texts.h"
#include "ui/dialog.h"
#include "ui/window.h"
#include "ui/wx/wx_test_access.h"

namespace testsupport {

// Runs a program without a shell and returns its exit status (-1 when it could not start or
// did not exit); its standard output goes to `out`.
int RunProgram(const std::vector<std::string>& args, std::string* out = nullptr);

// Starts the wx backend on $DISPLAY once for the whole test program, with no settings daemon
// and no GTK animations (screenshots show widgets as they are, not halfway through a
// transition); `program` is the name message boxes are titled with, `configDir` receives the
// GTK settings. False when the display cannot be opened.
bool StartWxOnDisplay(const char* program, const std::filesystem::path& configDir);

// Saves what the display shows of `window` as the PNG file `path`, after the toolkit has
// painted its latest changes.
void Screenshot(wxWindow* window, const std::string& path);

// Runs the toolkit's pending events until `done` holds, within a time budget; `step` runs
// before each round. GTK lays out and scrolls long text in idle steps of its own, so what a
// step asks for shows only after the loop has run for a while, depending on the machine's load.
bool SettleUntil(const std::function<bool()>& done, const std::function<void()>& step = {});

// There is no window manager on the test display: gives the dialog the input focus and waits
// until the toolkit reports it active, so that real key presses reach it.
ui::wx::WxScript& Activate(ui::wx::WxScript& script);

inline wxDialog* Window(ui::CDialog& d) {
    return ui::wx::WxTestAccess::WindowOf(d);
}

template <typename T>
T* Widget(ui::CDialog& d, int id) {
    return dynamic_cast<T*>(ui::wx::WxTestAccess::WidgetOf(d, id));
}

#ifdef VELQA_ARTIFACT_DIR
inline std::string ArtifactPath(const std::string& name) {
    std::filesystem::create_directories(VELQA_ARTIFACT_DIR);
    return std::string(VELQA_ARTIFACT_DIR) + "/" + name;
}

inline void Screenshot(ui::CDialog& d, const std::string& name) {
    Screenshot(Window(d), ArtifactPath(name));
}

// A test on the display: skips without one; after each test, waits for the workers and fails
// if a modal loop ran out of its time budget, and puts the language back to English.
class WxScreenTest : public ::testing::Test {
  protected:
    explicit WxScreenTest(const char* program = "velqa") : program_(program) {}

    void SetUp() override {
        const char* display = std::getenv("DISPLAY");
        if (display == nullptr || *display == '\0') {
            GTEST_SKIP() << "no display";
        }
        ASSERT_TRUE(StartWxOnDisplay(
            program_, std::filesystem::path(VELQA_ARTIFACT_DIR).parent_path() / "gtk-config"))
            << "the toolkit cannot open display " << display;
        ui::wx::WxTestAccess::Reset();
        // A modal loop with nothing happening fails the test instead of hanging it.
        ui::wx::WxTestAccess::SetTimeBudget(std::chrono::seconds(30));
        running_ = true;
    }
    void TearDown() override {
        if (running_) {
            ui::JoinWorkers();
            EXPECT_FALSE(ui::wx::WxTestAccess::TimedOut()) << "a modal loop waited in vain";
        }
        texts::SetUiLanguage(texts::kLanguageEnglish);
    }
    bool Running() const { return running_; }

  private:
    const char* program_;
    bool running_ = false;
};
#endif

}  // namespace testsupport
