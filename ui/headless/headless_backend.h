#pragma once
// The headless backend: controls are plain state, the event queue is an in-process queue, and
// a driver script stands in for the user. Tests use it directly; the console front end feeds
// it from the command line and prints message boxes instead of recording them.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ui/backend.h"
#include "ui/dialog.h"

namespace ui {

struct BoxRecord {
    std::string text;
    std::string title;
    unsigned flags = MB_OK;
    int answer = IDOK;
    bool fromWorker = false;
};

// What the driver does once a dialog has opened, step by step. A step that waits holds back
// the rest until its condition holds; the condition is tested after every task the loop runs,
// and a WaitUntil condition also every few milliseconds in between, since a worker's flag may
// make it hold without a task.
class DialogScript {
  public:
    DialogScript& Click(int id);                   // a button, check box or radio button
    DialogScript& Type(int id, std::string text);  // replaces the text of an edit
    DialogScript& Enter();                         // the default push button
    DialogScript& Escape();                        // the Cancel command
    DialogScript& WaitUntil(std::function<bool(CDialog&)> condition);
    // For a condition that only tasks change (the dialog's handlers of posted messages): the
    // loop sleeps until the next task, and never wakes to test it otherwise.
    DialogScript& WaitUntilHandled(std::function<bool(CDialog&)> condition);
    DialogScript& Do(std::function<void(CDialog&)> action);

  private:
    friend class HeadlessBackend;
    struct Step {
        std::function<bool(CDialog&)> ready;  // null: always ready
        std::function<void(CDialog&)> action;
        bool polled = false;  // `ready` is also tested between tasks
    };
    std::vector<Step> steps_;
};

class HeadlessBackend : public Backend {
  public:
    HeadlessBackend();
    ~HeadlessBackend() override;

    // The script for the next opening of dialog `templateId` (each opening takes the next
    // script given for that id; an opening without one is left to itself).
    DialogScript& When(int templateId);

    // Answers for message boxes: every box gets `answer`, or the list in order and then the
    // default (IDOK for OK boxes, IDNO for yes/no boxes). A handler, when set, decides instead.
    void AnswerBoxes(int answer);
    void AnswerBoxes(std::vector<int> answers);
    void SetBoxHandler(std::function<int(const BoxRecord&)> handler);

    void AnswerSaveDialog(std::optional<std::string> path);

    // A modal loop that waits longer than this for its next task ends its dialog with
    // kTimedOut and records the time-out. Zero (the default) waits for ever.
    static constexpr int kTimedOut = -1000;
    void SetTimeBudget(std::chrono::milliseconds budget);
    bool TimedOut() const;

    // Called once a dialog's controls exist, before its OnInitDialog.
    void SetDialogCreatedHook(std::function<void(CDialog&)> hook);

    std::vector<BoxRecord> Boxes() const;
    std::vector<SaveFileRequest> SaveRequests() const;
    std::vector<std::string> OpenedDocuments() const;

    // Driver actions, usable from scripts and hooks (user-interface thread).
    static void ClickControl(CDialog& dialog, int id);
    static void TypeText(CDialog& dialog, int id, const std::string& text);
    static void PressEnter(CDialog& dialog);
    static void PressEscape(CDialog& dialog);

    // Backend.
    void RunModal(CDialog& dialog) override;
    void Post(std::function<void()> task) override;
    int ShowMessageBox(const MessageBoxRequest& request) override;
    std::optional<std::string> ShowSaveDialog(const SaveFileRequest& request) override;
    bool OpenDocument(const std::string& path) override;
    bool LoopRunning() const override;

  private:
    int AnswerFor(BoxRecord& record);

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> queue_;
    std::map<int, std::deque<DialogScript>> scripts_;
    std::vector<int> answers_;
    std::size_t nextAnswer_ = 0;
    std::optional<int> everyAnswer_;
    std::function<int(const BoxRecord&)> boxHandler_;
    std::optional<std::string> savePath_;
    std::vector<BoxRecord> boxes_;
    std::vector<SaveFileRequest> saveRequests_;
    std::vector<std::string> opened_;
    std::function<void(CDialog&)> createdHook_;
    std::chrono::milliseconds budget_{0};
    bool timedOut_ = false;
    std::atomic<int> loopDepth_{0};
};

}  // namespace ui
