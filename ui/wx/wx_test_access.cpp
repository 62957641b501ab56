/*
 * Lets tests drive and inspect real dialogs while the backend's modal loops run. Scripts are
 * queued per template id; when a dialog opens, the hooks attach the next one to its stack entry,
 * and each later Advance runs as many steps as are ready. Calls that set up scripts, box answers
 * or the time budget go through InstalledHooks, which ties one Hooks object to the current
 * backend. Calls that look at or act on a window search the backend's stack of open windows
 * directly. Script steps are thin wrappers around those same calls.
 */
#include "ui/wx/wx_test_access.h"

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <memory>
#include <mutex>

#include <wx/filedlg.h>
#include <wx/textctrl.h>
#include <wx/timer.h>

#include "ui/wx/gtk_shim.h"
#include "ui/wx/wx_internal.h"

namespace ui::wx {
namespace {

// Aborts instead of returning null, so callers use the result unchecked. WxTestAccess::Active is
// the one call here that can be made without a current wx backend.
WxBackend& Backend() {
    WxBackend* b = CurrentWxBackend();
    if (b == nullptr) {
        std::fprintf(stderr, "WxTestAccess used while the current backend is not the wx one\n");
        std::abort();
    }
    return *b;
}

// A script as one opening of its dialog runs it.
struct RunningScript {
    WxScript script;
    std::size_t nextStep = 0;
    // True while a step's action is on the call stack. An action may run a nested modal loop that
    // calls Advance again, and this flag keeps that inner call from starting the next step early.
    bool stepRunning = false;
};

// The tests' part of the backend: the scripts waiting for their dialogs, the answers to boxes,
// the boxes shown, and the time budget of the modal loops.
class Hooks : public WxTestHooks {
  public:
    explicit Hooks(WxBackend& backend) : backend_(backend) {}

    // Takes the oldest waiting script for the template, so scripts are used up in the order of the
    // When calls: after two calls of When(7), the first opening of dialog 7 gets the first script,
    // the second opening the second, and a third opening runs with no steps.
    void DialogCreated(WxBackend::Entry& entry) override {
        auto running = std::make_shared<RunningScript>();
        if (auto it = scripts_.find(entry.dialog->TemplateId());
            it != scripts_.end() && !it->second.empty()) {
            running->script = std::move(it->second.front());
            it->second.pop_front();
        }
        // Stored as shared_ptr<void>; Advance casts it back to RunningScript, so nothing of
        // another type may be put here.
        entry.testState = running;
        // The hook runs after the script has been taken, so a When call for the same template
        // inside it serves the next opening, not this one.
        if (createdHook_) {
            createdHook_(*entry.dialog);
        }
    }

    // Runs the ready steps of every opened dialog. The stack is copied because a step may open or
    // close windows, which changes the backend's own vector during the loop. For Click, WaitUntil,
    // Click with the condition still false, the first call runs step 0 and stops with nextStep at
    // 1; a later call that finds the condition true passes step 1 and runs step 2.
    void Advance() override {
        // Innermost first. Every entry on the stack stays alive during this call: each belongs
        // to a modal loop that is running below this frame.
        const std::vector<WxBackend::Entry*> entries(backend_.Stack().rbegin(),
                                                     backend_.Stack().rend());
        for (WxBackend::Entry* e : entries) {
            if (e->dialog == nullptr || !e->opened || !e->testState) {
                continue;
            }
            auto& running = *std::static_pointer_cast<RunningScript>(e->testState);
            auto& steps = running.script.steps;
            while (!running.stepRunning && running.nextStep < steps.size() && !e->dialog->Ended()) {
                const WxScript::Step step = steps[running.nextStep];
                // Leaving without advancing nextStep makes the next Advance test the same
                // condition again.
                if (step.ready && !step.ready(*e->dialog)) {
                    break;
                }
                // Advanced before the action runs, so the step counts as taken whatever the action
                // does to the dialogs.
                ++running.nextStep;
                if (step.action) {
                    running.stepRunning = true;
                    step.action(*e->dialog);
                    running.stepRunning = false;
                    // A step may have asked its dialog to end; this lets the modal loop finish,
                    // and the Ended test above then drops the remaining steps.
                    backend_.CheckEnded();
                }
            }
        }
    }

    // Starting the one-shot timer again discards the time already used, so the budget limits the
    // wait since the last restart and not the whole run of a dialog. Without a timer, a positive
    // budget or an open window nothing starts.
    void RestartBudget() override {
        if (budgetTimer_ && budget_.count() > 0 && !backend_.Stack().empty()) {
            budgetTimer_->StartOnce(static_cast<int>(budget_.count()));
        }
    }

    void BoxShown(std::uint64_t serial, const BoxRecord& shown) override {
        // Posted so that the button is pressed from the event queue, not before the box shows. The
        // box is looked up again by serial, because it may have ended by then or have another
        // window above it. The handler takes precedence over the fixed answer; with neither, the
        // box waits for a script, the user or the budget.
        backend_.Post([this, serial, shown] {
            // The test's answer, pressed on the box once it shows.
            if (!boxHandler_ && !everyAnswer_) {
                return;
            }
            for (WxBackend::Entry* e : backend_.Stack()) {
                if (e->serial == serial) {
                    e->box->Press(boxHandler_ ? boxHandler_(shown) : *everyAnswer_);
                }
            }
        });
    }

    void BoxEnded(const BoxRecord& answered) override {
        // Boxes may end on another thread, so the list is locked here and wherever it is read or
        // cleared. Records stand in the order the boxes ended: a box opened on top of another
        // comes first.
        std::lock_guard lock(boxesMutex_);
        boxes_.push_back(answered);
    }

    // Clears what waits for later dialogs and boxes. Scripts already attached to open dialogs keep
    // running, since their stack entries own them, and the time budget stays as set.
    void Reset() {
        scripts_.clear();
        createdHook_ = nullptr;
        everyAnswer_.reset();
        boxHandler_ = nullptr;
        {
            std::lock_guard lock(boxesMutex_);
            boxes_.clear();
        }
        timedOut_ = false;
    }

    // The returned reference is for adding steps. Further When calls leave it valid, since a deque
    // keeps its elements in place when it grows at the end, but it dangles once the dialog opens
    // and the script is popped.
    WxScript& When(int templateId) {
        auto& list = scripts_[templateId];
        list.emplace_back();
        return list.back();
    }

    void SetDialogCreatedHook(std::function<void(CDialog&)> hook) {
        createdHook_ = std::move(hook);
    }
    void AnswerBoxes(int answer) { everyAnswer_ = answer; }
    void SetBoxHandler(std::function<int(const BoxRecord&)> handler) {
        boxHandler_ = std::move(handler);
    }
    std::vector<BoxRecord> Boxes() const {
        std::lock_guard lock(boxesMutex_);
        return boxes_;
    }

    void SetTimeBudget(std::chrono::milliseconds budget) {
        budget_ = budget;
        if (!budgetTimer_) {
            budgetTimer_ = std::make_unique<wxTimer>();
            budgetTimer_->Bind(wxEVT_TIMER, [this](wxTimerEvent&) { OnBudgetExpired(); });
        }
        // Takes effect at once if a window is open; otherwise the timer first starts with the next
        // modal loop.
        RestartBudget();
    }
    bool TimedOut() const { return timedOut_; }

  private:
    // Ends only the innermost window per expiry, so nested loops unwind from the top. With a
    // budget of 200 ms and a box over an idle dialog, the box ends first and the dialog after
    // roughly another 200 ms. An expiry after the last window has gone finds the stack empty and
    // does not count as a timeout.
    void OnBudgetExpired() {
        if (backend_.Stack().empty()) {
            return;
        }
        timedOut_ = true;
        WxBackend::Entry* top = backend_.Stack().back();
        if (top->box != nullptr) {
            // Ends the box directly, because Press refuses a button the box lacks, and a Yes/No
            // box has no OK.
            top->box->EndModal(IDOK);
        } else if (top->saveDialog != nullptr) {
            top->saveDialog->EndModal(wxID_CANCEL);
        } else if (top->dialog != nullptr) {
            top->dialog->EndDialog(HeadlessBackend::kTimedOut);
            backend_.CheckEnded();
        }
        RestartBudget();  // the loops below get the same time
    }

    WxBackend& backend_;
    std::map<int, std::deque<WxScript>> scripts_;
    std::function<void(CDialog&)> createdHook_;
    std::optional<int> everyAnswer_;
    std::function<int(const BoxRecord&)> boxHandler_;
    // Guards boxes_ alone; the other members belong to the user-interface thread.
    mutable std::mutex boxesMutex_;
    std::vector<BoxRecord> boxes_;
    std::chrono::milliseconds budget_{0};
    std::unique_ptr<wxTimer> budgetTimer_;
    bool timedOut_ = false;
};

// The hooks of the current backend, installed on first use: a backend made later starts
// with hooks of its own, as it would without any test before it.
Hooks& InstalledHooks() {
    static std::unique_ptr<Hooks> hooks;
    WxBackend& backend = Backend();
    // A new backend starts with a null hooks pointer, so it differs from the old hooks even if it
    // lies at the old backend's address. Replacing the hooks drops earlier scripts, answers,
    // records and the budget.
    if (!hooks || backend.TestHooks() != hooks.get()) {
        hooks = std::make_unique<Hooks>(backend);
        backend.SetTestHooks(hooks.get());
    }
    return *hooks;
}

// Matches by address and gives null once the dialog is no longer on the stack; the calls below
// then return null, false, zero or an empty value.
DialogWindow* Window(const CDialog& dialog) {
    for (WxBackend::Entry* e : Backend().Stack()) {
        if (e->dialog == &dialog) {
            return e->dialogWindow;
        }
    }
    return nullptr;
}

// Looks at the innermost window only, and requires IsModal because a box can be on the stack
// before its loop runs, when it cannot yet be ended.
MessageBoxWindow* ShownBoxOf(const WxBackend& backend) {
    const auto& stack = backend.Stack();
    MessageBoxWindow* box = stack.empty() ? nullptr : stack.back()->box;
    return box != nullptr && box->IsModal() ? box : nullptr;
}

wxFileDialog* ShownSaveDialogOf(const WxBackend& backend) {
    const auto& stack = backend.Stack();
    wxFileDialog* dialog = stack.empty() ? nullptr : stack.back()->saveDialog;
    return dialog != nullptr && dialog->IsModal() ? dialog : nullptr;
}

}  // namespace

// The result of the click is dropped, so a click that fails does not stop the script. Type behaves
// the same way.
WxScript& WxScript::Click(int id) {
    steps.push_back({nullptr, [id](CDialog& d) { WxTestAccess::Click(d, id); }});
    return *this;
}

WxScript& WxScript::Type(int id, std::string text) {
    steps.push_back(
        {nullptr, [id, text = std::move(text)](CDialog& d) { WxTestAccess::Type(d, id, text); }});
    return *this;
}

WxScript& WxScript::Enter() {
    steps.push_back({nullptr, [](CDialog& d) { WxTestAccess::PressEnter(d); }});
    return *this;
}

WxScript& WxScript::Escape() {
    steps.push_back({nullptr, [](CDialog& d) { WxTestAccess::PressEscape(d); }});
    return *this;
}

WxScript& WxScript::WaitUntil(std::function<bool(CDialog&)> condition) {
    steps.push_back({std::move(condition), nullptr});
    return *this;
}

WxScript& WxScript::Do(std::function<void(CDialog&)> action) {
    steps.push_back({nullptr, std::move(action)});
    return *this;
}

// Answers a box opened from outside this script's steps, such as by a posted task. A box that
// opens inside a running action of the same script holds the script back, so it needs AnswerBoxes
// or SetBoxHandler.
WxScript& WxScript::AnswerBox(int button) {
    steps.push_back({[](CDialog&) { return WxTestAccess::ShownBox().has_value(); },
                     [button](CDialog&) { WxTestAccess::PressBoxButton(button); }});
    return *this;
}

WxScript& WxScript::AnswerSaveDialog(std::optional<std::string> name) {
    steps.push_back({[](CDialog&) { return WxTestAccess::ShownSaveDialog() != nullptr; },
                     [name = std::move(name)](CDialog&) { WxTestAccess::EndSaveDialog(name); }});
    return *this;
}

bool WxTestAccess::Active() {
    return CurrentWxBackend() != nullptr;
}

void WxTestAccess::Reset() {
    InstalledHooks().Reset();
}

WxScript& WxTestAccess::When(int templateId) {
    return InstalledHooks().When(templateId);
}

void WxTestAccess::SetDialogCreatedHook(std::function<void(CDialog&)> hook) {
    InstalledHooks().SetDialogCreatedHook(std::move(hook));
}

void WxTestAccess::AnswerBoxes(int answer) {
    InstalledHooks().AnswerBoxes(answer);
}

void WxTestAccess::SetBoxHandler(std::function<int(const BoxRecord&)> handler) {
    InstalledHooks().SetBoxHandler(std::move(handler));
}

std::vector<BoxRecord> WxTestAccess::Boxes() {
    return InstalledHooks().Boxes();
}

std::optional<BoxRecord> WxTestAccess::ShownBox() {
    MessageBoxWindow* box = ShownBoxOf(Backend());
    if (box == nullptr) {
        return std::nullopt;
    }
    const MessageBoxRequest& r = box->Request();
    return BoxRecord{r.text, r.title, r.flags, 0, r.fromWorker};
}

wxDialog* WxTestAccess::ShownBoxWindow() {
    return ShownBoxOf(Backend());
}

bool WxTestAccess::PressBoxButton(int button) {
    MessageBoxWindow* box = ShownBoxOf(Backend());
    return box != nullptr && box->Press(button);
}

wxFileDialog* WxTestAccess::ShownSaveDialog() {
    return ShownSaveDialogOf(Backend());
}

bool WxTestAccess::EndSaveDialog(std::optional<std::string> name) {
    wxFileDialog* dialog = ShownSaveDialogOf(Backend());
    if (dialog == nullptr) {
        return false;
    }
    if (!name) {
        dialog->EndModal(wxID_CANCEL);
        return true;
    }
    // Set before the loop ends, so the name is in place when ShowModal returns. An empty string
    // still ends the dialog with OK; only a missing name cancels.
    dialog->SetFilename(ToWx(*name));
    dialog->EndModal(wxID_OK);
    return true;
}

std::optional<bool> WxTestAccess::AsksBeforeOverwrite(wxFileDialog* dialog) {
    if (dialog == nullptr) {
        return std::nullopt;
    }
    return gtk::ChooserConfirmsOverwrite(dialog->GetHandle());
}

void WxTestAccess::SetTimeBudget(std::chrono::milliseconds budget) {
    InstalledHooks().SetTimeBudget(budget);
}

bool WxTestAccess::TimedOut() {
    return InstalledHooks().TimedOut();
}

wxDialog* WxTestAccess::WindowOf(const CDialog& dialog) {
    return Window(dialog);
}

wxWindow* WxTestAccess::WidgetOf(const CDialog& dialog, int id) {
    DialogWindow* w = Window(dialog);
    ControlWidget* p = w != nullptr ? w->PeerFor(id) : nullptr;
    return p != nullptr ? p->Widget() : nullptr;
}

// Goes by position among the dialog's peers, which also reaches controls that share an id.
wxWindow* WxTestAccess::WidgetAt(const CDialog& dialog, std::size_t index) {
    DialogWindow* w = Window(dialog);
    ControlWidget* p = w != nullptr ? w->PeerAt(index) : nullptr;
    return p != nullptr ? p->Widget() : nullptr;
}

bool WxTestAccess::Drawn(const CDialog& dialog) {
    DialogWindow* w = Window(dialog);
    return w != nullptr && w->Drawn();
}

// Zero means either no redraw yet or no open window, so read it while the dialog is running.
int WxTestAccess::RedrawCount(const CDialog& dialog) {
    DialogWindow* w = Window(dialog);
    return w != nullptr ? w->RedrawCount() : 0;
}

DialogUnits WxTestAccess::UnitsOf(const CDialog& dialog) {
    DialogWindow* w = Window(dialog);
    return w != nullptr ? w->Units() : DialogUnits{};
}

wxRect WxTestAccess::ExpectedRect(const CDialog& dialog, const ControlTemplate& control) {
    DialogWindow* w = Window(dialog);
    return w != nullptr ? w->TemplateRect(control) : wxRect();
}

wxSize WxTestAccess::ExpectedClientSize(const CDialog& dialog) {
    DialogWindow* w = Window(dialog);
    return w != nullptr ? w->TemplateClientSize() : wxSize();
}

std::optional<wxRect> WxTestAccess::AllocatedRect(wxWindow* widget) {
    if (widget == nullptr) {
        return std::nullopt;
    }
    const auto a = gtk::WidgetAllocation(widget->GetHandle());
    if (!a) {
        return std::nullopt;
    }
    return wxRect(a->x, a->y, a->width, a->height);
}

std::optional<bool> WxTestAccess::ShowsTextPlainly(wxWindow* edit) {
    auto* text = dynamic_cast<wxTextCtrl*>(edit);
    if (text == nullptr || text->IsMultiLine()) {
        return std::nullopt;
    }
    return gtk::EntryTextVisible(text->GetHandle());
}

unsigned long WxTestAccess::XWindowOf(wxWindow* window) {
    return window != nullptr ? gtk::XWindowId(window->GetHandle()) : 0;
}

// Applies coalesced changes now, so a test can read the widgets without waiting out the redraw
// interval.
void WxTestAccess::FlushUpdates() {
    Backend().FlushAll();
}

bool WxTestAccess::Click(CDialog& dialog, int id) {
    DialogWindow* w = Window(dialog);
    return w != nullptr && w->ClickControl(id);
}

bool WxTestAccess::Type(CDialog& dialog, int id, const std::string& text) {
    DialogWindow* w = Window(dialog);
    return w != nullptr && w->TypeText(id, text);
}

void WxTestAccess::PressEnter(CDialog& dialog) {
    if (DialogWindow* w = Window(dialog)) {
        w->PressEnter();
    }
}

void WxTestAccess::PressEscape(CDialog& dialog) {
    if (DialogWindow* w = Window(dialog)) {
        w->PressEscape();
    }
}

}  // namespace ui::wx
