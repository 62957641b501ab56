#pragma once
// Internals of the wx backend, shared by its sources and its test access. Nothing outside
// ui/wx includes this header. User-interface thread only, except WxBackend::Post.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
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
#include "ui/wx/wx_test_access.h"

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

    // Test access.
    struct Entry {
        wxDialog* window = nullptr;
        CDialog* dialog = nullptr;  // null for boxes and the save dialog
        DialogWindow* dialogWindow = nullptr;
        MessageBoxWindow* box = nullptr;
        wxFileDialog* saveDialog = nullptr;
        std::uint64_t serial = 0;
        bool opened = false;  // shown, and the script may start
        WxScript script;
        std::size_t nextStep = 0;
        bool stepRunning = false;
    };
    WxScript& When(int templateId);
    void SetDialogCreatedHook(std::function<void(CDialog&)> hook);
    void AnswerBoxes(int answer);
    void SetBoxHandler(std::function<int(const BoxRecord&)> handler);
    std::vector<BoxRecord> Boxes() const;
    void SetTimeBudget(std::chrono::milliseconds budget);
    bool TimedOut() const { return timedOut_; }
    DialogWindow* WindowOf(const CDialog& dialog) const;
    MessageBoxWindow* ShownBox() const;
    wxFileDialog* ShownSaveDialog() const;
    void FlushAll();
    void ResetForTest();

  private:
    void RunTask(const std::function<void()>& task);
    void CheckEnded();
    void AdvanceScripts();
    void RestartBudget();
    void OnBudgetExpired();
    wxWindow* TopWindow() const;
    int RunBoxWindow(MessageBoxWindow& box);

    std::vector<Entry*> stack_;  // open modal windows, innermost last
    std::map<int, std::deque<WxScript>> scripts_;
    std::function<void(CDialog&)> createdHook_;
    std::optional<int> everyAnswer_;
    std::function<int(const BoxRecord&)> boxHandler_;
    mutable std::mutex boxesMutex_;
    std::vector<BoxRecord> boxes_;
    std::chrono::milliseconds budget_{0};
    std::unique_ptr<wxTimer> budgetTimer_;
    bool timedOut_ = false;
    bool advancing_ = false;
    std::atomic<int> loopDepth_{0};
};

// The current backend as the wx backend, or null.
WxBackend* CurrentWxBackend();

}  // namespace ui::wx
