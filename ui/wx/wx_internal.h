#pragma once
// Internals of the wx backend, shared by its sources and its test access. Nothing outside
// ui/wx includes this header. User-interface thread only, except WxBackend::Post.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <wx/dialog.h>
#include <wx/font.h>
#include <wx/timer.h>

#include "ui/backend.h"
#include "ui/dialog.h"
#include "ui/headless/headless_backend.h"
#include "ui/wx/dialog_units.h"

class wxFileDialog;
class wxIconBundle;
class wxTextCtrl;
class wxKeyEvent;
class wxCommandEvent;
class wxCloseEvent;
class wxFocusEvent;

namespace ui::wx {

class WxBackend;
class DialogWindow;
class WxTestHooks;

// Texts cross into the toolkit as UTF-8; bytes that are not valid UTF-8 show as U+FFFD.
wxString ToWx(const std::string& utf8);
std::string FromWx(const wxString& text);
// Line ends: the window layer keeps "\r\n" in multi-line texts as the original platform does;
// GTK shows "\n".
std::string CrLfToLf(std::string_view text);
std::string LfToCrLf(std::string_view text);

// The application icon at every size.
const wxIconBundle& AppIcons();

// The font a dialog template names, as this desktop has it: "MS Shell Dlg" (and the other
// names the original platform maps to its dialog font) become the desktop's sans-serif at the
// template's size; an installed face is used as named.
wxFont DialogFont(const DialogTemplate& tmpl);
// Dialog units of `font` as it is drawn on `window`.
DialogUnits MeasureDialogUnits(wxWindow& window, const wxFont& font);

// Mirrors one control of a CDialog onto its widget. Changes to the text, range, position,
// selection and caret are coalesced: the latest state is drawn at most once per redraw
// interval, so a run of thousands of reports does not redraw the window thousands of times.
class ControlWidget : public ControlPeer {
  public:
    ControlWidget(DialogWindow& owner, Control& control, wxWindow* widget);
    ~ControlWidget() override;

    void Changed(Control& control, ControlChange what) override;
    void ApplyAll();
    void ApplyPending();
    bool HasPending() const { return pending_ != 0; }

    Control& GetControl() { return control_; }
    wxWindow* Widget() { return widget_; }
    bool IsMultilineEdit() const;
    // The control's text as the widget shows it (line ends, words bound where lines wrap),
    // and the widget's text as the control keeps it.
    std::string Shown(std::string_view text) const;
    std::string Taken(std::string_view shown) const;

    // The user changed the widget's text, and the control holds it now.
    void NoteUserText();

  private:
    void Apply(ControlChange what);
    void ApplyText();
    void ApplyAppended();
    void ApplyRange();
    void ApplySelection();
    // The position on screen of the UTF-16 offset `units` into the control's text.
    long DisplayPositionOf(wxTextCtrl& edit, int units) const;

    DialogWindow& owner_;
    Control& control_;
    wxWindow* widget_;
    unsigned pending_ = 0;
    std::size_t shownBytes_ = 0;  // bytes of the control's text the widget shows
};

// The window of one running CDialog.
class DialogWindow : public wxDialog {
  public:
    DialogWindow(WxBackend& backend, CDialog& dialog, wxWindow* parent);
    ~DialogWindow() override;

    CDialog& Dialog() { return dialog_; }
    const DialogUnits& Units() const { return units_; }
    wxRect TemplateRect(const ControlTemplate& control) const;
    wxSize TemplateClientSize() const;
    ControlWidget* PeerFor(int id);
    ControlWidget* PeerForWidget(const wxObject* widget);

    // Programmatic changes of widgets must not read back as user input.
    bool Applying() const { return applying_ > 0; }
    struct ApplyingScope {
        explicit ApplyingScope(DialogWindow& w) : w_(w) { ++w_.applying_; }
        ~ApplyingScope() { --w_.applying_; }
        DialogWindow& w_;
    };

    void ScheduleFlush();
    void FlushUpdates();
    // Puts the keyboard focus where the dialog's controls say it is.
    void RestoreFocus();
    // Whether the window has been drawn on the screen once.
    bool Drawn() const { return drawn_; }
    // How many coalesced redraws changed a widget.
    int RedrawCount() const { return redraws_; }
    ControlWidget* PeerAt(std::size_t index) {
        return index < peers_.size() ? peers_[index].get() : nullptr;
    }

    // Input, shared by real events and the test access.
    bool ClickControl(int id);
    bool TypeText(int id, const std::string& text);
    void PressEnter();
    void PressEscape();

  private:
    void CreateWidgets();
    wxWindow* CreateWidget(const Control& control, bool firstOfRadioGroup);
    void OnButton(wxCommandEvent& e);
    void OnCheckBox(wxCommandEvent& e);
    void OnRadio(wxCommandEvent& e);
    void OnText(wxCommandEvent& e);
    void OnFocus(wxFocusEvent& e);
    void OnCharHook(wxKeyEvent& e);
    void OnClose(wxCloseEvent& e);
    void Command(int id);

    WxBackend& backend_;
    CDialog& dialog_;
    wxFont font_;
    DialogUnits units_;
    std::vector<std::unique_ptr<ControlWidget>> peers_;
    wxTimer flushTimer_;
    std::chrono::steady_clock::time_point lastFlush_{};
    int applying_ = 0;
    bool drawn_ = false;
    int redraws_ = 0;
};

// A message box drawn as a dialog of our own (GTK's message dialogs cannot be driven by
// tests): icon, text, and OK or Yes and No.
class MessageBoxWindow : public wxDialog {
  public:
    MessageBoxWindow(wxWindow* parent, const MessageBoxRequest& request);
    const MessageBoxRequest& Request() const { return request_; }
    bool Press(int button);  // IDOK, IDYES or IDNO; false when the box has no such button

  private:
    void OnButton(wxCommandEvent& e);
    void OnCharHook(wxKeyEvent& e);
    void OnClose(wxCloseEvent& e);
    bool YesNo() const;

    MessageBoxRequest request_;
};

class WxBackend : public Backend {
  public:
    WxBackend();
    ~WxBackend() override;

    void RunModal(CDialog& dialog) override;
    void Post(std::function<void()> task) override;
    int ShowMessageBox(const MessageBoxRequest& request) override;
    std::optional<std::string> ShowSaveDialog(const SaveFileRequest& request) override;
    bool OpenDocument(const std::string& path) override;
    bool LoopRunning() const override;

    // Called by windows after they handled user input: ends a dialog that asked to end and
    // lets scripts take their next steps.
    void AfterEvent();

    // One open modal window: a dialog, a message box or the save dialog.
    struct Entry {
        wxDialog* window = nullptr;
        CDialog* dialog = nullptr;  // null for boxes and the save dialog
        DialogWindow* dialogWindow = nullptr;
        MessageBoxWindow* box = nullptr;
        wxFileDialog* saveDialog = nullptr;
        std::uint64_t serial = 0;
        bool opened = false;              // shown, with the focus where the dialog says
        std::shared_ptr<void> testState;  // the test hooks' own, when there are hooks
    };
    // The open modal windows, innermost last.
    const std::vector<Entry*>& Stack() const { return stack_; }
    // Ends the innermost dialog's loop once the dialog has asked to end.
    void CheckEnded();
    // Applies every change that waits for the next coalesced redraw now.
    void FlushAll();

    // Tests only (wx_test_access.cpp): `hooks` sees every dialog, box and step of the loops.
    // The program sets none.
    void SetTestHooks(WxTestHooks* hooks) { testHooks_ = hooks; }
    WxTestHooks* TestHooks() const { return testHooks_.load(); }

  private:
    void RunTask(const std::function<void()>& task);
    void Stepped();
    void LoopStarting();
    wxWindow* TopWindow() const;
    int RunBoxWindow(MessageBoxWindow& box);

    std::vector<Entry*> stack_;  // open modal windows, innermost last
    std::atomic<WxTestHooks*> testHooks_{nullptr};
    std::atomic<int> loopDepth_{0};
};

// What tests add to the backend (wx_test_access.cpp: scripts, answers to boxes, the time
// budget). Called on the user-interface thread, except BoxEnded, which a box asked for on
// another thread when no window runs calls on that thread.
class WxTestHooks {
  public:
    virtual ~WxTestHooks() = default;
    // `entry`'s dialog has its window and controls, before its OnInitDialog.
    virtual void DialogCreated(WxBackend::Entry& entry) = 0;
    // A task, an event or a modal window has ended: scripts may take their next steps.
    virtual void Advance() = 0;
    // A modal loop starts, or goes on after a task or an event.
    virtual void RestartBudget() = 0;
    // Box `serial` is about to show `shown`; and a box has ended with `answered`.
    virtual void BoxShown(std::uint64_t serial, const BoxRecord& shown) = 0;
    virtual void BoxEnded(const BoxRecord& answered) = 0;
};

// The current backend as the wx backend, or null.
WxBackend* CurrentWxBackend();

}  // namespace ui::wx
