#pragma once
// The window layer's process-wide services: window handles, posted messages, message boxes,
// the save-file dialog and opening documents. Every function here may be called from any
// thread; the work is done on the user-interface thread by the active backend.

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>

namespace ui {

// Identifies a live dialog. 0 is no window. A handle is never reused within a process.
using WindowHandle = std::uint64_t;

// Command ids of the framework.
inline constexpr int IDOK = 1;
inline constexpr int IDCANCEL = 2;
inline constexpr int IDYES = 6;
inline constexpr int IDNO = 7;

// Message box flags (the Win32 values, so callers read as they would there).
inline constexpr unsigned MB_OK = 0x00;
inline constexpr unsigned MB_YESNO = 0x04;
inline constexpr unsigned MB_ICONQUESTION = 0x20;
inline constexpr unsigned MB_ICONWARNING = 0x30;  // also the exclamation mark
inline constexpr unsigned MB_ICONINFORMATION = 0x40;
inline constexpr unsigned MB_TYPEMASK = 0x0F;
inline constexpr unsigned MB_ICONMASK = 0xF0;

// The first user message number (messages of our own are WM_USER + n).
inline constexpr unsigned WM_USER = 0x400;

// Posts `message` to `window` from any thread. Messages reach the window's handlers on the
// user-interface thread in the order they were posted; a message for a window that has
// already closed is dropped. Never blocks.
void PostMessage(WindowHandle window, unsigned message, std::uintptr_t wParam,
                 std::intptr_t lParam);

// One message of PostMessages.
struct PostedMessage {
    unsigned message = 0;
    std::uintptr_t wParam = 0;
    std::intptr_t lParam = 0;
};

// Posts `messages` to `window`, in their order, as PostMessage does one by one, but as one
// task of the queue: they cost a single wake-up of the user-interface thread and reach the
// handlers one right after the other. Never blocks.
void PostMessages(WindowHandle window, std::initializer_list<PostedMessage> messages);

// Shows or hides control `id` of `window`, from any thread. Queued behind the messages
// already posted, so a report and a visibility change keep their order. Never blocks.
void ShowDlgItem(WindowHandle window, int id, bool show);

// Shows a message box and returns the button pressed (IDOK, IDYES, IDNO). The title is the
// running executable's base name without extension; `flags` picks the buttons (MB_OK or
// MB_YESNO) and the icon (warning, information, question; none given means warning). From a
// worker thread the call blocks that worker until the box is dismissed while the
// user-interface thread keeps handling posted messages.
int MessageBox(const std::string& text, unsigned flags = MB_OK);

// How many boxes with the warning icon, or with no icon (which shows the warning icon), this
// process has shown. Any thread.
int WarningBoxCount();

// The title every message box carries: the executable's base name without extension.
std::string MessageBoxTitle();

struct SaveFileRequest {
    std::string defaultName;        // proposed file name
    std::string filterDescription;  // e.g. "PDF Document (*.pdf)"
    std::string filterPattern;      // e.g. "*.pdf"
};
// Asks the user where to save a file (asking before overwriting). Returns the full path, or
// nothing when the user cancelled. Any thread; the process's current directory is unchanged.
std::optional<std::string> SaveFileDialog(const SaveFileRequest& request);

// Opens a document with the desktop's default application. Any thread. Returns whether the
// document could be handed over.
bool OpenDocument(const std::string& path);

// Starts `body` on a new worker thread. The thread is not joined when the process ends (the
// process ends with the main dialog); tests call JoinWorkers to wait for every worker.
void StartWorker(std::function<void()> body);

// Waits until every worker started so far has returned. Not for the user-interface thread
// while a worker waits on it.
void JoinWorkers();

// True on the thread that runs the dialogs (the first thread that ran a dialog, or the one
// that called MarkUiThread).
bool IsUiThread();
void MarkUiThread();

}  // namespace ui
