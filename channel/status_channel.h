#pragma once
// The one-way channel from a worker thread to the main window: the job a worker is given,
// the process-wide progress state it writes, the four messages it posts, and the handshakes
// by which it waits until the window has taken a report. It sits beneath both the update run
// and the windows, so each depends on it alone and not on the other.
//
// Reports only show something, so a worker does not wait for them: the status text only
// grows (the window takes each appended piece once, with a cursor), and a report posted while
// an earlier one of the same kind has not been taken yet rides on that one (at most one of
// each kind is on its way). The worker waits only before it replaces the status text, until
// the window has taken every line of the old one.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "ui/window.h"

// Window messages of the channel (WM_USER + 257 .. 260).
inline constexpr unsigned UM_UPDATE_FINISHED = ui::WM_USER + 257;  // 1281
inline constexpr unsigned UM_STATUS_CHANGED = ui::WM_USER + 258;   // 1282
inline constexpr unsigned UM_CLIENT_RESTART = ui::WM_USER + 259;   // 1283
inline constexpr unsigned UM_FILE_PROGRESS = ui::WM_USER + 260;    // 1284

// Longest program path, in UTF-16 units including the terminating zero.
inline constexpr std::size_t kModulePathUnits = 255;

// What a worker is given. Created by the command that starts the worker, owned by the worker
// from its start, destroyed by its thread entry when the worker returns.
struct UpdateJob {
    ui::WindowHandle hwnd = 0;  // the main window; target of every message
    std::string serial;         // serial number as read from edit 1002
    std::string password;       // password as read from edit 1003
    std::string modulePath;     // the program's own full path (at most 254 UTF-16 units)
    std::int32_t notify = 0;    // 1 when "Receive update news" was ticked
    std::int32_t batch = 0;     // 1 in batch mode
    // 1: store the credentials as soon as the service answers with a file list, not only
    // after a run that downloaded (credentials typed at the console's prompt).
    std::int32_t storeWhenListed = 0;
};

// How far a reader has taken a GuardedText (TakeNew). A new cursor has taken nothing.
struct TextCursor {
    std::uint64_t generation = 0;  // the Set the reader's copy starts from
    std::size_t taken = 0;         // bytes of that text the reader holds
};

// What TakeNew gives: the whole text when it was Set since the cursor's last take (or the
// cursor is new), otherwise only the bytes appended since, which may be none.
struct TextNews {
    bool replaced = false;
    std::string text;
};

// A text that a worker writes and the window copies. The lock is held only while copying, so
// the window never reads a text that a worker is replacing.
class GuardedText {
  public:
    std::string Get() const;
    void Set(std::string text);
    void Append(std::string_view text);
    // Reader side: copies what `cursor` has not taken yet and moves it to the end. A text
    // that grows by appending therefore reaches the reader piece by piece, each piece once,
    // and a report costs what it adds, however long the text has grown.
    TextNews TakeNew(TextCursor& cursor);
    // Whether the last TakeNew (of the one reader) took the whole text as it is now. An
    // empty text counts as taken.
    bool AllTaken() const;

  private:
    mutable std::mutex mutex_;
    std::string text_;
    std::uint64_t generation_ = 1;  // changes with every Set
    TextCursor lastTaken_;          // where the last TakeNew left its cursor
};

// The process-wide report of the running worker. Numbers are atomic 32-bit values; the texts
// are guarded. Nothing resets it as a whole; each worker sets the fields it uses.
struct ProgressState {
    GuardedText statusText;                      // whole text of status box 1001
    std::atomic<std::int32_t> statusPending{0};  // status handshake: worker 1, window 0
    std::atomic<std::int32_t> filesDone{0};
    std::atomic<std::int32_t> filesTotal{0};
    GuardedText currentFileName;  // base name of the file being handled, or empty
    std::atomic<std::uint32_t> currentFileSize{0};
    std::atomic<std::uint32_t> currentFilePercent{0};
    std::atomic<std::int32_t> progressPending{0};  // file-progress handshake
    // 1 while a UM_STATUS_CHANGED (UM_FILE_PROGRESS) is on its way whose handler has not
    // begun: the worker's next report of that kind rides on it. Worker 1, window 0.
    std::atomic<std::int32_t> statusQueued{0};
    std::atomic<std::int32_t> progressQueued{0};
};

// The one ProgressState; exists from first use to the end of the process (never destroyed,
// so a worker still running at exit never finds it gone).
ProgressState& GetProgressState();

// Worker side. The fields of a report are written before these are called. None of the posts
// waits; the window reads the fields when its handler runs, so it may find newer values
// than the ones reported (never older ones), and every line of the status text in order.
// Status report: posts UM_STATUS_CHANGED unless one is on its way already.
void PostStatus(ui::WindowHandle hwnd);
// File-progress report: posts UM_FILE_PROGRESS unless one is on its way already.
void PostFileProgress(ui::WindowHandle hwnd);
// Both reports, status first, as one post (one wake-up of the window): for a file of the list
// that is already current, and for the end of a downloaded file.
void PostStatusAndFileProgress(ui::WindowHandle hwnd);
// Replaces the status text with `text` and posts a status report. When the window has not
// taken the whole text it replaces, first waits under the status handshake until it has, so
// that no line of the old text is lost however slow the window is.
void ReplaceStatusText(ui::WindowHandle hwnd, std::string text);
// Status report under the handshake: statusPending := 1, post UM_STATUS_CHANGED, wait until
// the window has taken it (0). For a report the window must have taken before the worker
// goes on.
void PostStatusHandshake(ui::WindowHandle hwnd);
// File-progress report under the handshake: progressPending := 1, post, wait for 0.
void PostFileProgressHandshake(ui::WindowHandle hwnd);
// Restart request: UM_CLIENT_RESTART with `wParam` (1: start the new client; 0: only close).
void PostClientRestart(ui::WindowHandle hwnd, std::uintptr_t wParam);

// The main window's progress controls that a run shows, in this order: the bar of files, the
// file counter, the current file's bar and its percentage (1008, 1009, 1045, 1046). The
// window hides them when it opens.
std::span<const int> RunControlIds();
// Shows the four, each as one ShowDlgItem queued behind the posts before it. Any thread.
void ShowRunControls(ui::WindowHandle hwnd);
// Hides the current file's bar and its percentage (1045, 1046), the same way.
void HideCurrentFileControls(ui::WindowHandle hwnd);

// Window side, user-interface thread. The handler of UM_STATUS_CHANGED calls
// BeginStatusReport() before it reads any field (so that a report written from then on is
// posted anew), copies what it needs, and then, when BeginStatusReport() returned true (the
// worker waits for this report), AcknowledgeStatus(). The same for UM_FILE_PROGRESS.
bool BeginStatusReport();
bool BeginFileProgressReport();
// Stores 0 in the handshake flag and wakes the waiting worker.
void AcknowledgeStatus();
void AcknowledgeFileProgress();

// Body of a worker: given the job, returns the thread's exit code.
using WorkerRun = std::function<int(UpdateJob&)>;

// The update worker's thread function: runs `run`, posts UM_UPDATE_FINISHED, in batch mode
// then UM_CLIENT_RESTART with 0, destroys the job and returns the run's result.
int UpdateThreadEntry(std::unique_ptr<UpdateJob> job, const WorkerRun& run);

// The manual download's thread function: the same without the batch restart.
int DownloadThreadEntry(std::unique_ptr<UpdateJob> job, const WorkerRun& run);
