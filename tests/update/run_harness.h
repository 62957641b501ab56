#pragma once
// RunHarness: runs the update worker (UpdateThreadEntry with RunUpdateOnCard) against a headless
// window that takes every report the way the main window does — begin, copy, then acknowledge
// when the worker waits — and records it with the visibility of the progress controls at that
// moment. A report may ride on one still on its way, so the window may see fewer reports than
// the worker made, each with the newest values. Boxes are answered
// OK and recorded by the headless driver.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "card/settings.h"
#include "channel/status_channel.h"
#include "res/dialogs.h"
#include "tests/support/headless_fixture.h"
#include "texts/texts.h"
#include "ui/dialog.h"
#include "ui/headless/headless_backend.h"
#include "update/update_run.h"

namespace update_test {

inline const ui::DialogTemplate kRunWindowTemplate{
    9105,
    200,
    100,
    0,
    "MS Shell Dlg",
    8,
    "run",
    {
        {res::IDC_FILES_PROGRESS, ui::ControlKind::ProgressBar, ui::style::kHidden, 0, 0, 10, 10,
         ""},
        {res::IDC_FILE_COUNTER, ui::ControlKind::Static, ui::style::kHidden, 0, 10, 10, 10, ""},
        {res::IDC_FILE_PROGRESS, ui::ControlKind::ProgressBar, ui::style::kHidden, 0, 20, 10, 10,
         ""},
        {res::IDC_FILE_PROGRESS_TEXT, ui::ControlKind::Static, ui::style::kHidden, 0, 30, 10, 10,
         ""},
    }};

// One message as the window took it.
struct Event {
    unsigned message = 0;
    std::string status;  // UM_STATUS_CHANGED: statusText
    int filesDone = 0, filesTotal = 0;
    std::string name;  // UM_FILE_PROGRESS: currentFileName
    unsigned size = 0, percent = 0;
    bool handshake = false;  // the worker waited for this report
    std::uintptr_t wParam = 0;
    std::string visible;  // "1008 1009 1045 1046" as 0/1 digits, e.g. "1111"
};

class RunWindow : public ui::CDialog {
  public:
    RunWindow() : CDialog(kRunWindowTemplate) {
        OnMessageId(UM_STATUS_CHANGED, [this](std::uintptr_t, std::intptr_t) {
            auto& s = GetProgressState();
            Event e = Base(UM_STATUS_CHANGED);
            e.handshake = BeginStatusReport();
            e.status = s.statusText.Get();
            e.filesDone = s.filesDone;
            e.filesTotal = s.filesTotal;
            events.push_back(e);
            if (e.handshake) {
                AcknowledgeStatus();
            }
            return 0;
        });
        OnMessageId(UM_FILE_PROGRESS, [this](std::uintptr_t, std::intptr_t) {
            auto& s = GetProgressState();
            Event e = Base(UM_FILE_PROGRESS);
            e.handshake = BeginFileProgressReport();
            e.name = s.currentFileName.Get();
            e.size = s.currentFileSize;
            e.percent = s.currentFilePercent;
            events.push_back(e);
            if (e.handshake) {
                AcknowledgeFileProgress();
            }
            return 0;
        });
        OnMessageId(UM_UPDATE_FINISHED, [this](std::uintptr_t, std::intptr_t) {
            events.push_back(Base(UM_UPDATE_FINISHED));
            ++finished;
            return 0;
        });
        OnMessageId(UM_CLIENT_RESTART, [this](std::uintptr_t w, std::intptr_t) {
            Event e = Base(UM_CLIENT_RESTART);
            e.wParam = w;
            events.push_back(e);
            EndDialog(0);
            return 0;
        });
    }

    std::string Visible() {
        std::string v;
        for (int id : {res::IDC_FILES_PROGRESS, res::IDC_FILE_COUNTER, res::IDC_FILE_PROGRESS,
                       res::IDC_FILE_PROGRESS_TEXT}) {
            v += GetDlgItem(id) != nullptr && GetDlgItem(id)->IsWindowVisible() ? '1' : '0';
        }
        return v;
    }

    std::vector<Event> events;
    int finished = 0;

  private:
    Event Base(unsigned message) {
        Event e;
        e.message = message;
        e.visible = Visible();
        return e;
    }
};

struct RunOutcome {
    int result = -1;
    std::vector<Event> events;
    std::vector<ui::BoxRecord> boxes;
    std::string visibleAtEnd;
    std::string statusAtEnd;
};

// A fresh headless backend, English texts, a reset ProgressState, the server address and the
// Proxy setting `proxy` (empty: the run asks the desktop, through a proxy helper process).
inline ui::HeadlessBackend* PrepareHeadless(const std::string& serverBaseUrl,
                                            const std::string& proxy = {}) {
    auto* driver = testsupport::InstallHeadless(std::chrono::seconds(60));
    driver->AnswerBoxes(ui::IDOK);
    Settings settings;
    settings.serverBaseUrl = serverBaseUrl;
    settings.proxy = proxy;
    SetCurrentSettings(settings);
    return driver;
}

// Runs one update on `cardFolder` with `job` (its hwnd is filled in) through the worker's
// thread entry, as "Start update" does, and returns what the window saw.
inline RunOutcome RunOnCard(ui::HeadlessBackend& driver, UpdateJob job,
                            const std::string& cardFolder) {
    RunOutcome out;
    RunWindow window;
    const bool batch = job.batch != 0;
    driver.When(kRunWindowTemplate.id)
        .Do([&](ui::CDialog& d) {
            auto owned = std::make_unique<UpdateJob>(job);
            owned->hwnd = d.GetSafeHwnd();
            UpdateJob* raw = owned.release();
            ui::StartWorker([raw, &out, cardFolder] {
                out.result = UpdateThreadEntry(
                    std::unique_ptr<UpdateJob>(raw),
                    [cardFolder](UpdateJob& j) { return RunUpdateOnCard(j, cardFolder); });
            });
        })
        .WaitUntil([&](ui::CDialog&) { return window.finished > 0 || batch; })
        .Do([&](ui::CDialog& d) {
            if (!batch) {
                out.visibleAtEnd = window.Visible();
                d.EndDialog(0);
            }
        });
    window.DoModal();
    ui::JoinWorkers();
    EXPECT_FALSE(driver.TimedOut());
    out.events = window.events;
    out.boxes = driver.Boxes();
    if (batch && !window.events.empty()) {
        out.visibleAtEnd = window.events.back().visible;
    }
    out.statusAtEnd = GetProgressState().statusText.Get();
    return out;
}

// The boxes as "text|flags" lines, for comparing with a table row.
inline std::vector<std::string> BoxLines(const std::vector<ui::BoxRecord>& boxes) {
    std::vector<std::string> lines;
    for (const auto& b : boxes) {
        lines.push_back(b.text + "|" + std::to_string(b.flags));
    }
    return lines;
}

}  // namespace update_test
