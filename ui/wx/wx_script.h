#pragma once
// The script a test gives the wx backend for one opening of a dialog (WxTestAccess::When). The
// test hooks (wx_test_access.cpp) keep the scripts and run their steps in the backend's modal
// loops; all of it, the builder methods below too, is built into the tests' library only.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "ui/dialog.h"

namespace ui::wx {

// What the test does once a dialog has opened and is shown, step by step, like the headless
// DialogScript. Steps run in the dialog's modal loop; a WaitUntil step holds back the rest
// until its condition holds. Conditions are tested after every posted task, every user event
// and every opening of a dialog, box or save dialog. While a step's action runs (for example
// a click that opens another dialog modally) the script takes no further step.
class WxScript {
  public:
    WxScript& Click(int id);                   // button, check box or radio button
    WxScript& Type(int id, std::string text);  // replaces an edit's text as typing would
    WxScript& Enter();                         // the Enter key
    WxScript& Escape();                        // the Escape key
    WxScript& WaitUntil(std::function<bool(CDialog&)> condition);
    WxScript& Do(std::function<void(CDialog&)> action);
    // Waits until a message box is shown, then presses its button `button` (IDOK, IDYES, IDNO).
    WxScript& AnswerBox(int button);
    // Waits until the save dialog is shown, then ends it with `path` (a name relative to the
    // dialog's folder, which is the working directory) or cancels it (nothing).
    WxScript& AnswerSaveDialog(std::optional<std::string> name);

    struct Step {
        std::function<bool(CDialog&)> ready;  // null: always ready
        std::function<void(CDialog&)> action;
    };
    std::vector<Step> steps;
};

}  // namespace ui::wx
