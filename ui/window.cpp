/*
 * Routes the layer's calls from any thread to the current backend, creating a headless one if none
 * was set. Message boxes and the save dialog go through OnUiThread, which makes a worker wait for
 * the answer, whereas posted messages are queued and the caller carries on. Posted work holds a
 * window handle rather than a pointer and looks the dialog up when it runs, so a dialog closed in
 * the meantime is simply skipped. The file also keeps the worker threads and the count of warning
 * boxes.
 */
#include "ui/window.h"

#include <atomic>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/program_path.h"
#include "ui/backend.h"
#include "ui/dialog.h"
#include "ui/headless/headless_backend.h"

namespace ui {
namespace {

// The backend and the worker list are never destroyed: a worker that is still running when
// the process ends must not find them gone.
std::atomic<Backend*> g_backend{nullptr};
std::mutex& BackendMutex() {
    static auto* m = new std::mutex;
    return *m;
}
// Replaced backends stay here too, since another thread may still hold a reference from
// CurrentBackend.
std::vector<std::unique_ptr<Backend>>& Backends() {
    static auto* v = new std::vector<std::unique_ptr<Backend>>;
    return *v;
}

std::mutex& WorkerMutex() {
    static auto* m = new std::mutex;
    return *m;
}
std::vector<std::thread>& Workers() {
    static auto* v = new std::vector<std::thread>;
    return *v;
}

// Starts as the id of no thread, so IsUiThread is false everywhere until MarkUiThread is called.
std::atomic<std::thread::id> g_uiThread{};
std::atomic<int> g_warningBoxes{0};

// Runs `call` on the user-interface thread and returns its result. On that thread, or while
// no loop runs to take the task, it runs here.
template <typename Result, typename Call>
Result OnUiThread(Call call) {
    Backend& backend = CurrentBackend();
    // Waiting on the user-interface thread for a task that this same thread must run would
    // deadlock, and without a loop nobody would take the task.
    if (IsUiThread() || !backend.LoopRunning()) {
        return call(backend, false);
    }
    // Shared because std::function requires a copyable callable and a promise can only be moved.
    auto promise = std::make_shared<std::promise<Result>>();
    auto future = promise->get_future();
    backend.Post([&backend, promise, call] { promise->set_value(call(backend, true)); });
    return future.get();
}

}  // namespace

void SetBackend(std::unique_ptr<Backend> backend) {
    std::lock_guard lock(BackendMutex());
    g_backend.store(backend.get());
    Backends().push_back(std::move(backend));
}

Backend& CurrentBackend() {
    Backend* b = g_backend.load();
    if (b != nullptr) {
        return *b;
    }
    std::lock_guard lock(BackendMutex());
    // Tested again under the lock, as another thread may have installed a backend since the first
    // test.
    if (g_backend.load() == nullptr) {
        Backends().push_back(std::make_unique<HeadlessBackend>());
        g_backend.store(Backends().back().get());
    }
    return *g_backend.load();
}

void PostMessage(WindowHandle window, unsigned message, std::uintptr_t wParam,
                 std::intptr_t lParam) {
    // Captures plain values, so nothing of the caller's has to outlive the call.
    CurrentBackend().Post([window, message, wParam, lParam] {
        CDialog* dialog = CDialog::FromHandle(window);
        if (dialog != nullptr && !dialog->Ended()) {
            dialog->SendMessage(message, wParam, lParam);
        }
    });
}

void PostMessages(WindowHandle window, std::initializer_list<PostedMessage> messages) {
    // Copied into a vector because the initializer list's array ends with the caller's statement,
    // before the task runs.
    CurrentBackend().Post([window, list = std::vector<PostedMessage>(messages)] {
        for (const PostedMessage& m : list) {
            // A handler may close the window: the rest is then dropped as for separate posts.
            CDialog* dialog = CDialog::FromHandle(window);
            if (dialog == nullptr || dialog->Ended()) {
                return;
            }
            dialog->SendMessage(m.message, m.wParam, m.lParam);
        }
    });
}

void ShowDlgItem(WindowHandle window, int id, bool show) {
    CurrentBackend().Post([window, id, show] {
        CDialog* dialog = CDialog::FromHandle(window);
        if (dialog == nullptr || dialog->Ended()) {
            return;
        }
        if (Control* c = dialog->GetDlgItem(id)) {
            c->ShowWindow(show);
        }
    });
}

std::string MessageBoxTitle() {
    return platform::ProgramBaseName();
}

int WarningBoxCount() {
    return g_warningBoxes.load();
}

int MessageBox(const std::string& text, unsigned flags) {
    // MB_OK alone gives 0 and is counted as a warning; MB_YESNO with MB_ICONQUESTION is 0x24,
    // gives 0x20 and is not.
    const unsigned icon = flags & MB_ICONMASK;
    if (icon == 0 || icon == MB_ICONWARNING) {
        ++g_warningBoxes;
    }
    // IsUiThread is asked here, on the caller's thread; inside the task it would describe the
    // thread that shows the box.
    MessageBoxRequest request{text, MessageBoxTitle(), flags, !IsUiThread()};
    return OnUiThread<int>([request](Backend& b, bool) { return b.ShowMessageBox(request); });
}

std::optional<std::string> SaveFileDialog(const SaveFileRequest& request) {
    return OnUiThread<std::optional<std::string>>(
        [request](Backend& b, bool) { return b.ShowSaveDialog(request); });
}

bool OpenDocument(const std::string& path) {
    // Runs on the calling thread and does not pass through the task queue.
    return CurrentBackend().OpenDocument(path);
}

void StartWorker(std::function<void()> body) {
    std::lock_guard lock(WorkerMutex());
    // The thread object has to be kept: destroying a std::thread that is still joinable terminates
    // the process.
    Workers().emplace_back(std::move(body));
}

void JoinWorkers() {
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(WorkerMutex());
        // Takes the list out so that the lock is not held while joining; a worker may then still
        // call StartWorker. Threads added after the swap are not waited for.
        threads.swap(Workers());
    }
    for (auto& t : threads) {
        if (t.joinable()) {
            t.join();
        }
    }
}

bool IsUiThread() {
    return g_uiThread.load() == std::this_thread::get_id();
}

void MarkUiThread() {
    // The latest call wins.
    g_uiThread.store(std::this_thread::get_id());
}

}  // namespace ui
