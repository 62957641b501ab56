// The kilobyte progress handler of whole-file downloads: counters in whole kilobytes, a post
// without the handshake whenever a counter changes.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include "channel/status_channel.h"
#include "tests/support/headless_fixture.h"
#include "ui/dialog.h"
#include "update/kilobyte_progress.h"

namespace {

using testsupport::HeadlessTest;

TEST(KilobyteProgress, CountersHoldWholeKilobytes) {
    struct Case {
        double total, now;
        std::int32_t totalKb, doneKb;
    };
    constexpr auto kMax = std::numeric_limits<std::int32_t>::max();
    const Case cases[] = {
        {0, 0, 0, 0},
        {1023, 1023, 0, 0},  // less than a kilobyte is none
        {1024, 2047, 1, 1},
        {1048576, 524288.9, 1024, 512},
        {70000.0 * 1024, 65536.0 * 1024, 70000, 65536},  // past 16 bits, whole
        {-1, std::nan(""), 0, 0},                        // unknown sizes
        {1e20, 1e20, kMax, kMax},
    };
    for (const auto& c : cases) {
        const std::string input = std::to_string(c.total) + " / " + std::to_string(c.now);
        EXPECT_EQ(0, update::KilobyteProgress(nullptr, c.total, c.now, 5000, 5000)) << input;
        EXPECT_EQ(c.totalKb, GetProgressState().filesTotal.load()) << input;
        EXPECT_EQ(c.doneKb, GetProgressState().filesDone.load()) << input;
    }
}

TEST_F(HeadlessTest, KilobyteProgressPostsWithoutWaiting) {
    const ui::DialogTemplate tmpl{9100, 100, 50, 0, "MS Shell Dlg", 8, "", {}};
    class Window : public ui::CDialog {
      public:
        explicit Window(const ui::DialogTemplate& t) : CDialog(t) {
            OnMessageId(UM_STATUS_CHANGED, [this](std::uintptr_t, std::intptr_t) {
                EXPECT_FALSE(BeginStatusReport());
                seen.push_back(GetProgressState().filesDone.load());
                return 0;
            });
        }
        std::vector<std::int32_t> seen;
    } window(tmpl);
    UpdateJob job;
    driver->When(9100)
        .Do([&](ui::CDialog& d) {
            job.hwnd = d.GetSafeHwnd();
            // Both calls return at once: nobody has to take the report first. The second
            // rides on the first, which the window has not taken yet.
            update::KilobyteProgress(&job, 4096, 1024, 0, 0);
            EXPECT_EQ(0, GetProgressState().statusPending.load());
            update::KilobyteProgress(&job, 4096, 3072, 0, 0);
        })
        .WaitUntil([&](ui::CDialog&) { return !window.seen.empty(); })
        .Do([&](ui::CDialog&) {
            // Taken: the next report is posted anew.
            update::KilobyteProgress(&job, 4096, 4096, 0, 0);
        })
        .WaitUntil([&](ui::CDialog&) { return window.seen.size() == 2; })
        .Do([](ui::CDialog& d) { d.EndDialog(ui::IDOK); });
    EXPECT_EQ(ui::IDOK, window.DoModal());
    EXPECT_EQ((std::vector<std::int32_t>{3, 4}), window.seen);
}

}  // namespace
