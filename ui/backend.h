#pragma once
// What a backend of the window layer provides: a modal loop per dialog on one event queue,
// cross-thread posting into that queue, message boxes, the save dialog, opening documents.
// Two backends exist: headless (tests and the console) and wx (drawn windows).

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "ui/window.h"

namespace ui {

class CDialog;

struct MessageBoxRequest {
    std::string text;
    std::string title;
    unsigned flags = MB_OK;
    bool fromWorker = false;  // asked for by a worker thread, which waits for the answer
};

class Backend {
  public:
    virtual ~Backend() = default;

    // User-interface thread. Shows `dialog` (its controls already created from the template),
    // calls dialog.RunInitDialog(), then runs queued tasks until dialog.Ended(). A dialog
    // opened from a handler runs a nested loop on the same queue.
    virtual void RunModal(CDialog& dialog) = 0;

    // Any thread. Queues `task` to run on the user-interface thread, after every task queued
    // before it. Never blocks.
    virtual void Post(std::function<void()> task) = 0;

    // User-interface thread. Shows a box and returns the button pressed.
    virtual int ShowMessageBox(const MessageBoxRequest& request) = 0;

    // User-interface thread.
    virtual std::optional<std::string> ShowSaveDialog(const SaveFileRequest& request) = 0;

    // Any thread.
    virtual bool OpenDocument(const std::string& path) = 0;

    // Whether a modal loop is running now (so queued tasks will be run).
    virtual bool LoopRunning() const = 0;
};

// The process-wide backend. Until one is set, a headless backend with default behaviour is
// used. Set it before any dialog runs; the backend lives until the process ends.
void SetBackend(std::unique_ptr<Backend> backend);
Backend& CurrentBackend();

}  // namespace ui
