#pragma once
// Test access to the wx backend: script what happens when a dialog opens, drive the real
// widgets through wx events (the same handlers a mouse click or key press reaches), answer
// message boxes and the save dialog on the real windows, and read the windows' geometry.
// For tests only: it is built into the static library velqa_ui_wx_test, which only tests link,
// never into the module the program carries. Every function runs on the user-interface thread
// and works on the current backend, which must be the one MakeWxBackend made (Active() says
// whether it is).

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <wx/gdicmn.h>

#include "ui/dialog.h"
#include "ui/headless/headless_backend.h"
#include "ui/wx/dialog_units.h"
#include "ui/wx/wx_script.h"

class wxDialog;
class wxFileDialog;
class wxWindow;

namespace ui::wx {

class WxTestAccess {
  public:
    static constexpr int kTimedOut = HeadlessBackend::kTimedOut;

    static bool Active();
    // Forgets scripts, hooks, box answers, recorded boxes and time-outs of earlier tests.
    static void Reset();

    // The script for the next opening of dialog `templateId`.
    static WxScript& When(int templateId);
    // Called once a dialog's window and controls exist, before its OnInitDialog.
    static void SetDialogCreatedHook(std::function<void(CDialog&)> hook);

    // Message boxes: each box is shown for real; once it shows, the answer given here is
    // pressed on it. Without an answer the box waits for a script step or the user.
    static void AnswerBoxes(int answer);
    static void SetBoxHandler(std::function<int(const BoxRecord&)> handler);
    // Every box shown so far, with the button that dismissed it.
    static std::vector<BoxRecord> Boxes();
    // The box shown now (the innermost), if any.
    static std::optional<BoxRecord> ShownBox();
    static wxDialog* ShownBoxWindow();
    static bool PressBoxButton(int button);

    // The save dialog shown now, if any, and its end with a file name (relative to its
    // folder) or cancelled.
    static wxFileDialog* ShownSaveDialog();
    static bool EndSaveDialog(std::optional<std::string> name);
    // Whether the toolkit's file chooser asks before it replaces an existing file.
    static std::optional<bool> AsksBeforeOverwrite(wxFileDialog* dialog);

    // A modal loop that goes this long without a task or event ends every open box and its
    // dialog with kTimedOut and records it. Zero (the default) never times out.
    static void SetTimeBudget(std::chrono::milliseconds budget);
    static bool TimedOut();

    // Windows of an open dialog.
    static wxDialog* WindowOf(const CDialog& dialog);
    static wxWindow* WidgetOf(const CDialog& dialog, int id);
    // The widget of the control at `index` in template order.
    static wxWindow* WidgetAt(const CDialog& dialog, std::size_t index);
    // Whether the dialog's window has been drawn once (a script can wait for it).
    static bool Drawn(const CDialog& dialog);
    // How many coalesced redraws have changed the dialog's widgets.
    static int RedrawCount(const CDialog& dialog);
    static DialogUnits UnitsOf(const CDialog& dialog);
    // Where the template puts `control` and how large the dialog's client area is, converted
    // with the dialog's own dialog units, in client pixels.
    static wxRect ExpectedRect(const CDialog& dialog, const ControlTemplate& control);
    static wxSize ExpectedClientSize(const CDialog& dialog);
    // The area GTK gave the widget, in its parent's client pixels.
    static std::optional<wxRect> AllocatedRect(wxWindow* widget);
    // Whether a single-line edit shows its text plainly (not masked).
    static std::optional<bool> ShowsTextPlainly(wxWindow* edit);
    // The X11 window id of a shown top-level window, 0 when there is none.
    static unsigned long XWindowOf(wxWindow* window);
    // Applies every change that waits for the next coalesced redraw now.
    static void FlushUpdates();

    // Input through wx events. Click and Type do nothing (false) for a control that is
    // missing, disabled or hidden, as a mouse could not reach it.
    static bool Click(CDialog& dialog, int id);
    static bool Type(CDialog& dialog, int id, const std::string& text);
    static void PressEnter(CDialog& dialog);
    static void PressEscape(CDialog& dialog);
};

}  // namespace ui::wx
