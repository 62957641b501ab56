#include "channel/status_channel.h"

#include "platform/address_wait.h"
#include "res/dialogs.h"

namespace {

// Workers between the start and the end of WaitCleared (one at a time in practice).
std::atomic<std::int32_t> g_waiting{0};

// Blocks until the window has stored 0 in `flag`. The worker sleeps in the kernel meanwhile,
// without spinning or yielding first (platform/address_wait.h says why).
void WaitCleared(std::atomic<std::int32_t>& flag) {
    g_waiting.fetch_add(1);
    for (std::int32_t value = flag.load(); value != 0; value = flag.load()) {
        platform::WaitWhileEqual(flag, value);
    }
    g_waiting.fetch_sub(1);
}

// Stores 0 in `flag` and wakes the worker waiting for it. A report that nobody waits for (a
// post without the handshake, or a window quicker than the worker) costs no wake-up call:
// with both steps sequentially consistent, either this sees the worker counted in, or the
// worker sees the 0 before it would sleep.
void Clear(std::atomic<std::int32_t>& flag) {
    flag.store(0);
    if (g_waiting.load() > 0) {
        platform::WakeAllWaiting(flag);
    }
}

}  // namespace

std::string GuardedText::Get() const {
    std::lock_guard lock(mutex_);
    return text_;
}

void GuardedText::Set(std::string text) {
    std::lock_guard lock(mutex_);
    text_ = std::move(text);
    ++generation_;
}

void GuardedText::Append(std::string_view text) {
    std::lock_guard lock(mutex_);
    text_.append(text);
}

TextNews GuardedText::TakeNew(TextCursor& cursor) {
    TextNews news;
    std::lock_guard lock(mutex_);
    if (cursor.generation != generation_ || cursor.taken > text_.size()) {
        news.replaced = true;
        news.text = text_;
    } else {
        news.text.assign(text_, cursor.taken);
    }
    cursor.generation = generation_;
    cursor.taken = text_.size();
    lastTaken_ = cursor;
    return news;
}

bool GuardedText::AllTaken() const {
    std::lock_guard lock(mutex_);
    return text_.empty() ||
           (lastTaken_.generation == generation_ && lastTaken_.taken == text_.size());
}

ProgressState& GetProgressState() {
    static auto* state = new ProgressState;
    return *state;
}

// Whether a report must be posted: false while one of its kind is on its way and its handler
// has not begun (BeginStatusReport), which then reads this report's fields too. The fields
// are written before this exchange and read after the window's, so none is missed.
bool MustPost(std::atomic<std::int32_t>& queued) {
    return queued.exchange(1) == 0;
}

// Handshake reports are always posted: a report on its way may already have been read.
void PostStatusHandshake(ui::WindowHandle hwnd) {
    auto& state = GetProgressState();
    state.statusPending.store(1);
    ui::PostMessage(hwnd, UM_STATUS_CHANGED, 0, 0);
    WaitCleared(state.statusPending);
}

void PostStatus(ui::WindowHandle hwnd) {
    if (MustPost(GetProgressState().statusQueued)) {
        ui::PostMessage(hwnd, UM_STATUS_CHANGED, 0, 0);
    }
}

void PostFileProgressHandshake(ui::WindowHandle hwnd) {
    auto& state = GetProgressState();
    state.progressPending.store(1);
    ui::PostMessage(hwnd, UM_FILE_PROGRESS, 0, 0);
    WaitCleared(state.progressPending);
}

void PostFileProgress(ui::WindowHandle hwnd) {
    if (MustPost(GetProgressState().progressQueued)) {
        ui::PostMessage(hwnd, UM_FILE_PROGRESS, 0, 0);
    }
}

void PostStatusAndFileProgress(ui::WindowHandle hwnd) {
    auto& state = GetProgressState();
    const bool status = MustPost(state.statusQueued);
    const bool progress = MustPost(state.progressQueued);
    if (status && progress) {
        ui::PostMessages(hwnd, {{UM_STATUS_CHANGED}, {UM_FILE_PROGRESS}});
    } else if (status) {
        ui::PostMessage(hwnd, UM_STATUS_CHANGED, 0, 0);
    } else if (progress) {
        ui::PostMessage(hwnd, UM_FILE_PROGRESS, 0, 0);
    }
}

void ReplaceStatusText(ui::WindowHandle hwnd, std::string text) {
    auto& state = GetProgressState();
    // Text appended since the window's last take would be lost with the old text: the window
    // takes it first. (Between runs it has taken everything, so a run's start does not wait.)
    if (!state.statusText.AllTaken()) {
        PostStatusHandshake(hwnd);
    }
    state.statusText.Set(std::move(text));
    PostStatus(hwnd);
}

void PostClientRestart(ui::WindowHandle hwnd, std::uintptr_t wParam) {
    ui::PostMessage(hwnd, UM_CLIENT_RESTART, wParam, 0);
}

bool BeginStatusReport() {
    auto& state = GetProgressState();
    // The flag first: a handshake set after this load is acknowledged by its own message.
    const bool waited = state.statusPending.load() != 0;
    state.statusQueued.store(0);
    return waited;
}

bool BeginFileProgressReport() {
    auto& state = GetProgressState();
    const bool waited = state.progressPending.load() != 0;
    state.progressQueued.store(0);
    return waited;
}

void AcknowledgeStatus() {
    Clear(GetProgressState().statusPending);
}

void AcknowledgeFileProgress() {
    Clear(GetProgressState().progressPending);
}

int UpdateThreadEntry(std::unique_ptr<UpdateJob> job, const WorkerRun& run) {
    const int result = run(*job);
    ui::PostMessage(job->hwnd, UM_UPDATE_FINISHED, 0, 0);
    if (job->batch != 0) {
        PostClientRestart(job->hwnd, 0);
    }
    job.reset();
    return result;
}

int DownloadThreadEntry(std::unique_ptr<UpdateJob> job, const WorkerRun& run) {
    const int result = run(*job);
    ui::PostMessage(job->hwnd, UM_UPDATE_FINISHED, 0, 0);
    job.reset();
    return result;
}

namespace {
constexpr int kRunControls[] = {res::IDC_FILES_PROGRESS, res::IDC_FILE_COUNTER,
                                res::IDC_FILE_PROGRESS, res::IDC_FILE_PROGRESS_TEXT};
}  // namespace

std::span<const int> RunControlIds() {
    return kRunControls;
}

void ShowRunControls(ui::WindowHandle hwnd) {
    for (const int id : kRunControls) {
        ui::ShowDlgItem(hwnd, id, true);
    }
}

void HideCurrentFileControls(ui::WindowHandle hwnd) {
    ui::ShowDlgItem(hwnd, res::IDC_FILE_PROGRESS, false);
    ui::ShowDlgItem(hwnd, res::IDC_FILE_PROGRESS_TEXT, false);
}
