// The status channel between a real worker thread and a headless window: handshakes, posts
// without a handshake, and the thread entries.
#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "channel/status_channel.h"
#include "tests/support/headless_fixture.h"
#include "ui/dialog.h"
#include "ui/headless/headless_backend.h"

namespace {

using namespace std::chrono_literals;

const ui::DialogTemplate kWindow{9002, 100, 100, 0, "MS Shell Dlg", 8, "", {}};

// A window that takes reports the way the main window does: copy, then acknowledge.
class ReportWindow : public ui::CDialog {
  public:
    ReportWindow() : CDialog(kWindow) {
        OnMessageId(UM_STATUS_CHANGED, [this](std::uintptr_t, std::intptr_t) {
            auto& s = GetProgressState();
            statuses.push_back(s.statusText.Get());
            pendingSeen.push_back(s.statusPending.load());
            AcknowledgeStatus();
            return 0;
        });
        OnMessageId(UM_FILE_PROGRESS, [this](std::uintptr_t, std::intptr_t) {
            auto& s = GetProgressState();
            percents.push_back(static_cast<int>(s.currentFilePercent.load()));
            AcknowledgeFileProgress();
            order.push_back(UM_FILE_PROGRESS);
            return 0;
        });
        OnMessageId(UM_UPDATE_FINISHED, [this](std::uintptr_t, std::intptr_t) {
            order.push_back(UM_UPDATE_FINISHED);
            return 0;
        });
        OnMessageId(UM_CLIENT_RESTART, [this](std::uintptr_t w, std::intptr_t) {
            order.push_back(UM_CLIENT_RESTART);
            restartParam = static_cast<int>(w);
            EndDialog(0);
            return 0;
        });
    }
    std::vector<std::string> statuses;
    std::vector<int> pendingSeen;
    std::vector<int> percents;
    std::vector<unsigned> order;
    int restartParam = -1;
};

using ChannelTest = testsupport::HeadlessTest;

TEST_F(ChannelTest, HandshakeReportsInARowNeverOverwriteEachOther) {
    ReportWindow window;
    std::atomic<bool> done{false};
    constexpr int kReports = 200;
    driver->When(9002)
        .Do([&](ui::CDialog& d) {
            const auto hwnd = d.GetSafeHwnd();
            ui::StartWorker([&, hwnd] {
                auto& s = GetProgressState();
                for (int i = 0; i < kReports; ++i) {
                    s.statusText.Set("report " + std::to_string(i));
                    PostStatusHandshake(hwnd);
                    // The window has taken the report: the flag is clear again.
                    EXPECT_EQ(0, s.statusPending.load());
                }
                done = true;
            });
        })
        .WaitUntil([&](ui::CDialog&) { return done.load(); })
        .Escape();
    window.DoModal();
    ASSERT_EQ(static_cast<std::size_t>(kReports), window.statuses.size());
    for (int i = 0; i < kReports; ++i) {
        EXPECT_EQ("report " + std::to_string(i), window.statuses[static_cast<std::size_t>(i)]);
        EXPECT_EQ(1, window.pendingSeen[static_cast<std::size_t>(i)]);
    }
}

TEST_F(ChannelTest, FileProgressHandshakeAndCurrentFileReport) {
    ReportWindow window;
    std::atomic<bool> done{false};
    driver->When(9002)
        .Do([&](ui::CDialog& d) {
            const auto hwnd = d.GetSafeHwnd();
            ui::StartWorker([&, hwnd] {
                auto& s = GetProgressState();
                for (unsigned p : {10u, 50u, 100u}) {
                    s.currentFilePercent = p;
                    PostFileProgressHandshake(hwnd);
                }
                s.statusText.Set("current");
                s.currentFilePercent = 0;
                PostCurrentFileHandshake(hwnd);
                done = true;
            });
        })
        .WaitUntil([&](ui::CDialog&) { return done.load() && window.percents.size() == 4; })
        .Escape();
    window.DoModal();
    EXPECT_EQ((std::vector<int>{10, 50, 100, 0}), window.percents);
    EXPECT_EQ(std::vector<std::string>{"current"}, window.statuses);
}

struct EntryCase {
    int batch;
    int result;
    std::vector<unsigned> order;
};

TEST_F(ChannelTest, UpdateThreadEntryPostsFinishedThenRestartInBatchMode) {
    const EntryCase cases[] = {
        {1, 0, {UM_UPDATE_FINISHED, UM_CLIENT_RESTART}},
        {0, 1, {UM_UPDATE_FINISHED}},
    };
    for (const auto& c : cases) {
        ReportWindow window;
        std::atomic<int> exitCode{-1};
        std::atomic<bool> runReturned{false};
        driver->When(9002)
            .Do([&](ui::CDialog& d) {
                auto job = std::make_unique<UpdateJob>();
                job->hwnd = d.GetSafeHwnd();
                job->batch = c.batch;
                UpdateJob* owned = job.release();  // the worker owns the job from here
                ui::StartWorker([&, owned] {
                    exitCode =
                        UpdateThreadEntry(std::unique_ptr<UpdateJob>(owned), [&](UpdateJob&) {
                            runReturned = true;
                            return c.result;
                        });
                });
            })
            .WaitUntil([&](ui::CDialog&) { return window.order.size() == c.order.size(); })
            .Do([&](ui::CDialog& d) {
                if (!d.Ended()) {
                    d.EndDialog(0);
                }
            });
        window.DoModal();
        ui::JoinWorkers();
        EXPECT_TRUE(runReturned.load());
        EXPECT_EQ(c.order, window.order) << "batch " << c.batch;
        EXPECT_EQ(c.result, exitCode.load()) << "batch " << c.batch;
        if (c.batch != 0) {
            EXPECT_EQ(0, window.restartParam);
        }
    }
}

}  // namespace
