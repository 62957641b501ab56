/*
 * Runs dialogs without drawing them: scripted steps stand in for the user, and tasks posted from
 * other threads run between the steps. A script is built by chained calls, filed under a template
 * id, and taken by RunModal when a dialog with that id opens. Message boxes and save dialogs get
 * prepared answers and are recorded for later reading. One mutex guards scripts, answers, records
 * and the task queue; steps, hooks, handlers and tasks are called with it released, so they may
 * call back into the backend.
 */
#include "ui/headless/headless_backend.h"

#include <algorithm>

namespace ui {

DialogScript& DialogScript::Click(int id) {
    steps_.push_back({nullptr, [id](CDialog& d) { HeadlessBackend::ClickControl(d, id); }});
    return *this;
}

DialogScript& DialogScript::Type(int id, std::string text) {
    steps_.push_back({nullptr, [id, text = std::move(text)](CDialog& d) {
                          HeadlessBackend::TypeText(d, id, text);
                      }});
    return *this;
}

DialogScript& DialogScript::Enter() {
    steps_.push_back({nullptr, [](CDialog& d) { HeadlessBackend::PressEnter(d); }});
    return *this;
}

DialogScript& DialogScript::Escape() {
    steps_.push_back({nullptr, [](CDialog& d) { HeadlessBackend::PressEscape(d); }});
    return *this;
}

DialogScript& DialogScript::WaitUntil(std::function<bool(CDialog&)> condition) {
    steps_.push_back({std::move(condition), nullptr, true});
    return *this;
}

// Unlike WaitUntil, the condition is tested again only after a queued task has run. A flag that a
// worker sets without posting anything would therefore go unnoticed until some other task arrives.
DialogScript& DialogScript::WaitUntilHandled(std::function<bool(CDialog&)> condition) {
    steps_.push_back({std::move(condition), nullptr, false});
    return *this;
}

DialogScript& DialogScript::Do(std::function<void(CDialog&)> action) {
    steps_.push_back({nullptr, std::move(action)});
    return *this;
}

HeadlessBackend::HeadlessBackend() = default;
HeadlessBackend::~HeadlessBackend() = default;

// Scripts for one template id are used in the order they were added: the first opening plays the
// first script, the second opening the next. RunModal removes the script it takes, so finish the
// chain on the returned reference before the dialog opens.
DialogScript& HeadlessBackend::When(int templateId) {
    std::lock_guard lock(mutex_);
    auto& list = scripts_[templateId];
    list.emplace_back();
    return list.back();
}

void HeadlessBackend::AnswerBoxes(int answer) {
    std::lock_guard lock(mutex_);
    everyAnswer_ = answer;
}

// The list is used up one answer per box; after its end the single answer from the other overload
// applies, if set. A new list starts again at its first entry.
void HeadlessBackend::AnswerBoxes(std::vector<int> answers) {
    std::lock_guard lock(mutex_);
    answers_ = std::move(answers);
    nextAnswer_ = 0;
}

void HeadlessBackend::SetBoxHandler(std::function<int(const BoxRecord&)> handler) {
    std::lock_guard lock(mutex_);
    boxHandler_ = std::move(handler);
}

void HeadlessBackend::AnswerSaveDialog(std::optional<std::string> path) {
    std::lock_guard lock(mutex_);
    savePath_ = std::move(path);
}

// Limits idle time, counted from the start of the latest step or task, not the dialog's total
// time. With a budget of 2000 ms, tasks arriving every 500 ms keep the dialog open. Zero turns the
// limit off.
void HeadlessBackend::SetTimeBudget(std::chrono::milliseconds budget) {
    std::lock_guard lock(mutex_);
    budget_ = budget;
}

bool HeadlessBackend::TimedOut() const {
    std::lock_guard lock(mutex_);
    return timedOut_;
}

void HeadlessBackend::SetDialogCreatedHook(std::function<void(CDialog&)> hook) {
    std::lock_guard lock(mutex_);
    createdHook_ = std::move(hook);
}

std::vector<BoxRecord> HeadlessBackend::Boxes() const {
    std::lock_guard lock(mutex_);
    return boxes_;
}

std::vector<SaveFileRequest> HeadlessBackend::SaveRequests() const {
    std::lock_guard lock(mutex_);
    return saveRequests_;
}

std::vector<std::string> HeadlessBackend::OpenedDocuments() const {
    std::lock_guard lock(mutex_);
    return opened_;
}

void HeadlessBackend::ClickControl(CDialog& dialog, int id) {
    Control* c = dialog.GetDlgItem(id);
    if (c == nullptr || !c->IsWindowEnabled() || !c->IsWindowVisible()) {
        return;
    }
    switch (c->Kind()) {
        case ControlKind::CheckBox:
            if (c->HasStyle(style::kAuto)) {
                c->SetCheck(c->GetCheck() != 0 ? 0 : 1);
            }
            break;
        case ControlKind::RadioButton:
            if (c->HasStyle(style::kAuto)) {
                for (Control* r : dialog.RadioGroup(id)) {
                    r->SetCheck(r == c ? 1 : 0);
                }
            }
            break;
        case ControlKind::PushButton:
            break;
        default:
            return;  // statics, edits and bars send no command when clicked
    }
    // Sent after the check state has changed, so that a handler reading the controls sees the new
    // state.
    dialog.SendCommand(id);
}

void HeadlessBackend::TypeText(CDialog& dialog, int id, const std::string& text) {
    Control* c = dialog.GetDlgItem(id);
    if (c == nullptr || !c->IsWindowEnabled() || !c->IsWindowVisible()) {
        return;
    }
    // Replaces the whole text and obeys the edit's limit: with a limit of 4, typing "12345" leaves
    // "1234".
    c->SetWindowText(text);
}

// A focused push button wins over the default button, and the first default button in template
// order over plain IDOK. If the chosen button is disabled or hidden, the key does nothing; no
// other button is tried.
void HeadlessBackend::PressEnter(CDialog& dialog) {
    const int focused = dialog.FocusedId();
    if (Control* f = dialog.GetDlgItem(focused);
        f != nullptr && f->Kind() == ControlKind::PushButton) {
        ClickControl(dialog, focused);
        return;
    }
    for (const auto& c : dialog.Controls()) {
        if (c->Kind() == ControlKind::PushButton && c->HasStyle(style::kDefault)) {
            ClickControl(dialog, c->Id());
            return;
        }
    }
    dialog.SendCommand(IDOK);
}

void HeadlessBackend::PressEscape(CDialog& dialog) {
    dialog.SendCommand(IDCANCEL);
}

void HeadlessBackend::RunModal(CDialog& dialog) {
    std::vector<DialogScript::Step> steps;
    std::function<void(CDialog&)> hook;
    {
        std::lock_guard lock(mutex_);
        hook = createdHook_;
        if (auto it = scripts_.find(dialog.TemplateId());
            it != scripts_.end() && !it->second.empty()) {
            steps = std::move(it->second.front().steps_);
            it->second.pop_front();
        }
    }
    if (hook) {
        hook(dialog);
    }
    // A depth rather than a flag, because an inner dialog's end must not make LoopRunning report
    // false while the outer loop goes on. Raised before initialisation so that OnInitDialog
    // already sees a running loop.
    ++loopDepth_;
    dialog.RunInitDialog();
    std::size_t next = 0;
    auto lastActivity = std::chrono::steady_clock::now();
    while (!dialog.Ended()) {
        while (next < steps.size() && !dialog.Ended()) {
            auto& step = steps[next];
            if (step.ready && !step.ready(dialog)) {
                break;
            }
            ++next;
            lastActivity = std::chrono::steady_clock::now();
            if (step.action) {
                step.action(dialog);
            }
        }
        // The last step may have ended the dialog; without this test the loop would sleep waiting
        // for a task nobody needs to send.
        if (dialog.Ended()) {
            break;
        }
        std::function<void()> task;
        {
            // A step waiting on a condition that no task announces (a worker's flag) is
            // re-tested every few milliseconds; otherwise the loop sleeps until a task comes.
            const bool stepWaiting = next < steps.size() && steps[next].polled;
            std::unique_lock lock(mutex_);
            const auto hasTask = [this] { return !queue_.empty(); };
            bool got = false;
            for (;;) {
                auto slice = budget_.count() > 0 ? budget_ : std::chrono::milliseconds(3600000);
                if (stepWaiting) {
                    slice = std::min(slice, std::chrono::milliseconds(5));
                }
                if (wake_.wait_for(lock, slice, hasTask)) {
                    got = true;
                    break;
                }
                // Measured from lastActivity, which survives the re-tests of a waiting step. With
                // a budget of 1000 ms, the 5 ms slices add up over about 200 rounds before the
                // dialog times out.
                if (budget_.count() > 0 &&
                    std::chrono::steady_clock::now() - lastActivity >= budget_) {
                    break;
                }
                if (stepWaiting) {
                    break;  // re-test the waiting step
                }
            }
            if (!got) {
                if (budget_.count() > 0 &&
                    std::chrono::steady_clock::now() - lastActivity >= budget_) {
                    timedOut_ = true;
                    lock.unlock();
                    dialog.EndDialog(kTimedOut);
                    break;
                }
                continue;
            }
            task = std::move(queue_.front());
            queue_.pop_front();
        }
        lastActivity = std::chrono::steady_clock::now();
        // Runs unlocked because a task may post again or open another dialog, whose loop then
        // takes tasks from this same queue. Tasks left when a dialog ends stay queued for the next
        // loop.
        task();
    }
    --loopDepth_;
}

void HeadlessBackend::Post(std::function<void()> task) {
    {
        std::lock_guard lock(mutex_);
        queue_.push_back(std::move(task));
    }
    // One wake-up is enough, as only the innermost modal loop waits. With no loop running, the
    // task stays queued until a dialog runs.
    wake_.notify_one();
}

int HeadlessBackend::AnswerFor(BoxRecord& record) {
    std::function<int(const BoxRecord&)> handler;
    {
        std::lock_guard lock(mutex_);
        handler = boxHandler_;
        if (!handler) {
            if (nextAnswer_ < answers_.size()) {
                record.answer = answers_[nextAnswer_++];
            } else if (everyAnswer_) {
                record.answer = *everyAnswer_;
            } else {
                // The mask drops bits outside the button type, so MB_YESNO combined with an icon
                // flag still gets IDNO.
                record.answer = (record.flags & MB_TYPEMASK) == MB_YESNO ? IDNO : IDOK;
            }
        }
    }
    if (handler) {
        // Called before the record is stored, so Boxes() read from inside the handler does not yet
        // include this box.
        record.answer = handler(record);
    }
    std::lock_guard lock(mutex_);
    boxes_.push_back(record);
    return record.answer;
}

int HeadlessBackend::ShowMessageBox(const MessageBoxRequest& request) {
    BoxRecord record{request.text, request.title, request.flags, IDOK, request.fromWorker};
    return AnswerFor(record);
}

std::optional<std::string> HeadlessBackend::ShowSaveDialog(const SaveFileRequest& request) {
    std::lock_guard lock(mutex_);
    saveRequests_.push_back(request);
    // The path is not used up: each request gets the same answer until AnswerSaveDialog changes
    // it.
    return savePath_;
}

bool HeadlessBackend::OpenDocument(const std::string& path) {
    std::lock_guard lock(mutex_);
    opened_.push_back(path);
    return true;
}

bool HeadlessBackend::LoopRunning() const {
    return loopDepth_.load() > 0;
}

}  // namespace ui
