// The status channel between a real worker thread and a headless window: handshakes, reports
// that ride on the one on its way, a window that is slow on purpose, and the thread entries.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <thread>
#include <utility>
#include <vector>

#include "channel/status_channel.h"
#include "platform/address_wait.h"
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
            const bool waited = BeginStatusReport();
            statuses.push_back(s.statusText.Get());
            pendingSeen.push_back(s.statusPending.load());
            if (waited) {
                AcknowledgeStatus();
            }
            order.push_back(UM_STATUS_CHANGED);
            return 0;
        });
        OnMessageId(UM_FILE_PROGRESS, [this](std::uintptr_t, std::intptr_t) {
            auto& s = GetProgressState();
            const bool waited = BeginFileProgressReport();
            percents.push_back(static_cast<int>(s.currentFilePercent.load()));
            if (waited) {
                AcknowledgeFileProgress();
            }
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

// A window whose status handler runs `onStatus` inside the handshake, as the main window's
// does; each test decides what the window does with a report, and how slowly.
class StatusWindow : public ui::CDialog {
  public:
    explicit StatusWindow(std::function<void()> onStatus) : CDialog(kWindow) {
        OnMessageId(UM_STATUS_CHANGED,
                    [onStatus = std::move(onStatus)](std::uintptr_t, std::intptr_t) {
                        const bool waited = BeginStatusReport();
                        onStatus();
                        if (waited) {
                            AcknowledgeStatus();
                        }
                        return 0;
                    });
    }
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

TEST_F(ChannelTest, FileProgressHandshakeWaitsForEachReport) {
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
                    EXPECT_EQ(0, s.progressPending.load());
                }
                done = true;
            });
        })
        .WaitUntil([&](ui::CDialog&) { return done.load(); })
        .Escape();
    window.DoModal();
    EXPECT_EQ((std::vector<int>{10, 50, 100}), window.percents);
}

TEST(GuardedTextTest, TakeNewGivesEachAppendedPieceOnceAndAReplacementWhole) {
    struct Step {
        const char* what;
        void (*change)(GuardedText&);
        bool replaced;
        const char* taken;
    };
    const Step steps[] = {
        {"first take of a new cursor", [](GuardedText& t) { t.Set("abc"); }, true, "abc"},
        {"appended", [](GuardedText& t) { t.Append("de"); }, false, "de"},
        {"nothing new", [](GuardedText&) {}, false, ""},
        {"two appends between takes",
         [](GuardedText& t) {
             t.Append("f");
             t.Append("g");
         },
         false, "fg"},
        {"set to new text", [](GuardedText& t) { t.Set("x"); }, true, "x"},
        // A text set again to what it held is a new text all the same: a new run.
        {"set to the same text", [](GuardedText& t) { t.Set("x"); }, true, "x"},
        {"set, then appended",
         [](GuardedText& t) {
             t.Set("");
             t.Append("yz");
         },
         true, "yz"},
    };
    GuardedText text;
    TextCursor cursor;
    std::string copy;  // what a reader rebuilds from the pieces
    for (const Step& step : steps) {
        step.change(text);
        const TextNews news = text.TakeNew(cursor);
        EXPECT_EQ(step.replaced, news.replaced) << step.what;
        EXPECT_EQ(step.taken, news.text) << step.what;
        copy = news.replaced ? news.text : copy + news.text;
        EXPECT_EQ(text.Get(), copy) << step.what;
    }
}

TEST_F(ChannelTest, AppendedReportsReachTheWindowPieceByPieceEachAfterItsHandshake) {
    constexpr int kReports = 2000;
    std::vector<TextNews> taken;
    std::vector<int> pendingSeen;
    TextCursor cursor;
    StatusWindow window([&] {
        auto& s = GetProgressState();
        taken.push_back(s.statusText.TakeNew(cursor));
        pendingSeen.push_back(s.statusPending.load());
    });
    std::atomic<bool> done{false};
    driver->When(9002)
        .Do([&](ui::CDialog& d) {
            const auto hwnd = d.GetSafeHwnd();
            ui::StartWorker([&, hwnd] {
                auto& s = GetProgressState();
                s.statusText.Set("start\r\n");
                PostStatusHandshake(hwnd);
                for (int i = 0; i < kReports; ++i) {
                    s.statusText.Append("line " + std::to_string(i) + "\r\n");
                    PostStatusHandshake(hwnd);
                    // The window has taken the piece before the worker writes the next one.
                    EXPECT_EQ(0, s.statusPending.load());
                    ASSERT_EQ(static_cast<std::size_t>(i) + 2, taken.size());
                }
                done = true;
            });
        })
        .WaitUntil([&](ui::CDialog&) { return done.load(); })
        .Escape();
    window.DoModal();
    ASSERT_EQ(static_cast<std::size_t>(kReports) + 1, taken.size());
    EXPECT_TRUE(taken[0].replaced);
    EXPECT_EQ("start\r\n", taken[0].text);
    for (int i = 0; i < kReports; ++i) {
        const TextNews& news = taken[static_cast<std::size_t>(i) + 1];
        EXPECT_FALSE(news.replaced) << i;
        EXPECT_EQ("line " + std::to_string(i) + "\r\n", news.text) << i;
        EXPECT_EQ(1, pendingSeen[static_cast<std::size_t>(i) + 1]) << i;
    }
}

TEST_F(ChannelTest, StatusAndProgressReportPostsBothTogether) {
    // The two messages of a current file arrive together, status first, and the worker does
    // not wait for them.
    ReportWindow window;
    driver->When(9002)
        .Do([&](ui::CDialog& d) {
            auto& s = GetProgressState();
            s.filesDone = 1;
            s.currentFilePercent = 0;
            PostStatusAndFileProgress(d.GetSafeHwnd());
            // On this thread: nothing was taken yet, and the call came back all the same.
            EXPECT_TRUE(window.order.empty());
        })
        .WaitUntil([&](ui::CDialog&) { return window.order.size() == 2; })
        .Do([&](ui::CDialog& d) {
            // Only the status report is on its way: the progress report is posted alone.
            auto& s = GetProgressState();
            s.currentFilePercent = 7;
            PostStatus(d.GetSafeHwnd());
            PostStatusAndFileProgress(d.GetSafeHwnd());
        })
        .WaitUntil([&](ui::CDialog&) { return window.order.size() == 4; })
        .Escape();
    window.DoModal();
    EXPECT_EQ((std::vector<unsigned>{UM_STATUS_CHANGED, UM_FILE_PROGRESS, UM_STATUS_CHANGED,
                                     UM_FILE_PROGRESS}),
              window.order);
    EXPECT_EQ((std::vector<int>{0, 7}), window.percents);
}

// A window that is slow on purpose: its first status handler does not return before the
// worker has appended every line. Each report rides on the one still on its way, so only
// one more message follows, and the window still gets every line once, in order.
TEST_F(ChannelTest, ASlowWindowMissesNoLine) {
    constexpr int kLines = 5000;
    // The two threads wait for each other with the kernel's wait on an address, as the channel
    // does: MinGW's std::atomic::wait can miss a notify and sleep for good.
    std::atomic<std::int32_t> handlerBegun{0};
    std::atomic<std::int32_t> workerDone{0};
    const auto waitFor = [](std::atomic<std::int32_t>& flag) {
        while (flag.load() == 0) {
            platform::WaitWhileEqual(flag, 0);
        }
    };
    const auto raise = [](std::atomic<std::int32_t>& flag) {
        flag = 1;
        platform::WakeAllWaiting(flag);
    };
    TextCursor cursor;
    std::string rebuilt;  // the window's copy, from the pieces it takes
    int handled = 0;
    StatusWindow window([&] {
        ++handled;
        if (handled == 1) {
            raise(handlerBegun);
            waitFor(workerDone);  // slow: the worker writes everything meanwhile
        }
        TextNews news = GetProgressState().statusText.TakeNew(cursor);
        rebuilt = news.replaced ? std::move(news.text) : rebuilt + news.text;
    });
    std::string expected = "start\r\n";
    for (int i = 0; i < kLines; ++i) {
        expected += "line " + std::to_string(i) + "\r\n";
    }
    driver->When(9002)
        .Do([&](ui::CDialog& d) {
            const auto hwnd = d.GetSafeHwnd();
            ui::StartWorker([&, hwnd] {
                auto& s = GetProgressState();
                ReplaceStatusText(hwnd, "start\r\n");
                waitFor(handlerBegun);
                for (int i = 0; i < kLines; ++i) {
                    s.statusText.Append("line " + std::to_string(i) + "\r\n");
                    PostStatus(hwnd);
                    EXPECT_EQ(0, s.statusPending.load()) << "no report waits";
                }
                raise(workerDone);
            });
        })
        .WaitUntil([&](ui::CDialog&) {
            return workerDone.load() != 0 && rebuilt == expected && handled >= 2;
        })
        .Escape();
    window.DoModal();
    EXPECT_TRUE(rebuilt == expected) << rebuilt.size() << " of " << expected.size() << " bytes";
    // The first message, and one that carried every line appended while the first was
    // being handled.
    EXPECT_EQ(2, handled);
}

// The status text is replaced (a new run, a client download) only once the window has taken
// all of the old one; a window that has taken everything does not hold the worker up.
TEST_F(ChannelTest, ReplacingTheStatusTextWaitsUntilTheOldTextIsTaken) {
    std::atomic<bool> workerDone{false};
    std::vector<TextNews> taken;
    std::vector<bool> workerDoneAtTake;
    TextCursor cursor;
    std::string copy;  // the window's copy, from the pieces it takes
    StatusWindow window([&] {
        if (taken.empty()) {
            // Slow on purpose: the first report is taken only once the worker waits to
            // replace the text. The channel stores the flag without a wake-up for this
            // side (only the window wakes the worker), so the test looks at it in a loop.
            while (GetProgressState().statusPending.load() == 0) {
                std::this_thread::yield();
            }
        }
        workerDoneAtTake.push_back(workerDone.load());
        taken.push_back(GetProgressState().statusText.TakeNew(cursor));
        copy = taken.back().replaced ? taken.back().text : copy + taken.back().text;
    });
    driver->When(9002)
        .Do([&](ui::CDialog& d) {
            const auto hwnd = d.GetSafeHwnd();
            ui::StartWorker([&, hwnd] {
                auto& s = GetProgressState();
                ReplaceStatusText(hwnd, "old\r\n");  // nothing to take yet: no wait
                s.statusText.Append("tail\r\n");
                PostStatus(hwnd);
                ReplaceStatusText(hwnd, "new\r\n");
                workerDone = true;
            });
        })
        // Reports may come after the last piece and take nothing: the window is done once its
        // copy is the new text.
        .WaitUntil([&](ui::CDialog&) { return workerDone.load() && copy == "new\r\n"; })
        .Escape();
    window.DoModal();
    std::string seen;
    for (const TextNews& news : taken) {
        seen += (news.replaced ? "|" : "") + news.text;
    }
    EXPECT_EQ("|old\r\ntail\r\n|new\r\n", seen);
    ASSERT_FALSE(workerDoneAtTake.empty());
    EXPECT_FALSE(workerDoneAtTake.front()) << "the worker waited for the old text to be taken";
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
