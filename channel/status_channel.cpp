#include "channel/status_channel.h"

namespace {

// Blocks until the window has stored 0 in `flag`. The worker sleeps in the kernel meanwhile
// instead of spinning; the window's store is followed by a notify.
void WaitCleared(std::atomic<std::int32_t>& flag) {
    std::int32_t value = flag.load();
    while (value != 0) {
        flag.wait(value);
        value = flag.load();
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
}

void GuardedText::Append(std::string_view text) {
    std::lock_guard lock(mutex_);
    text_.append(text);
}

ProgressState& GetProgressState() {
    static auto* state = new ProgressState;
    return *state;
}

void PostStatusHandshake(ui::WindowHandle hwnd) {
    auto& state = GetProgressState();
    state.statusPending.store(1);
    ui::PostMessage(hwnd, UM_STATUS_CHANGED, 0, 0);
    WaitCleared(state.statusPending);
}

void PostStatus(ui::WindowHandle hwnd) {
    ui::PostMessage(hwnd, UM_STATUS_CHANGED, 0, 0);
}

void PostFileProgressHandshake(ui::WindowHandle hwnd) {
    auto& state = GetProgressState();
    state.progressPending.store(1);
    ui::PostMessage(hwnd, UM_FILE_PROGRESS, 0, 0);
    WaitCleared(state.progressPending);
}

void PostFileProgress(ui::WindowHandle hwnd) {
    ui::PostMessage(hwnd, UM_FILE_PROGRESS, 0, 0);
}

void PostCurrentFileHandshake(ui::WindowHandle hwnd) {
    auto& state = GetProgressState();
    state.statusPending.store(1);
    ui::PostMessage(hwnd, UM_STATUS_CHANGED, 0, 0);
    ui::PostMessage(hwnd, UM_FILE_PROGRESS, 0, 0);
    WaitCleared(state.statusPending);
}

void PostClientRestart(ui::WindowHandle hwnd, std::uintptr_t wParam) {
    ui::PostMessage(hwnd, UM_CLIENT_RESTART, wParam, 0);
}

void AcknowledgeStatus() {
    auto& state = GetProgressState();
    state.statusPending.store(0);
    state.statusPending.notify_all();
}

void AcknowledgeFileProgress() {
    auto& state = GetProgressState();
    state.progressPending.store(0);
    state.progressPending.notify_all();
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
