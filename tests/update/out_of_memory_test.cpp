// "Internal Error #1": a list for which no room can be had. Memory really runs out here, in a
// fresh process whose address space is capped, so this test is built without sanitizers (their
// allocator ends the process instead of failing an allocation, and reserves more address space
// than any cap leaves).
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include "texts/texts.h"
#include "ui/window.h"
#include "update/update_request.h"

namespace {

using update::FileListResult;

// A list answer of 65,535 records, the most a list can hold: 18.6 MB, and as much again for
// the records beside it.
std::string FullList() {
    std::string answer(65535u * 284 + 4, '\0');
    answer[0] = 'L';
    answer[2] = '\xFF';
    answer[3] = '\xFF';
    return answer;
}

// Caps the address space just above what the process uses now, then parses the full list,
// whole or (`arriving`) as the run takes it, piece by piece as it arrives. Exits 0 when it was
// refused as out of memory with the run's box, 1 otherwise, 3 when the cap could not be set.
[[noreturn]] void ParseFullListWithCappedAddressSpace(bool arriving) {
    const std::string answer = FullList();
    long pages = 0;
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld", &pages) != 1) {
            pages = 0;
        }
        std::fclose(f);
    }
    const rlim_t used = static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE));
    const rlimit limit{used + 8 * 1024 * 1024, used + 8 * 1024 * 1024};
    if (pages == 0 || setrlimit(RLIMIT_AS, &limit) != 0) {
        _exit(3);
    }
    FileListResult r;
    if (arriving) {
        update::UpdateAnswer taken;
        for (std::size_t at = 0; at < answer.size(); at += 16384) {
            (void)taken.Consume(answer.data() + at,
                                std::min<std::size_t>(16384, answer.size() - at));
        }
        r = taken.TakeList();
    } else {
        r = update::ParseFileList(answer);
    }
    const bool ok = r.status == FileListResult::Status::OutOfMemory &&
                    r.message == "Internal Error #1" && r.boxFlags == ui::MB_OK &&
                    r.count == 65535 && r.records.empty();
    _exit(ok ? 0 : 1);
}

TEST(ParseFileListDeathTest, NoRoomForTheRecordsIsInternalErrorOne) {
    texts::SetUiLanguage(texts::kLanguageEnglish);
    GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process, with a fresh heap
    EXPECT_EXIT(ParseFullListWithCappedAddressSpace(false), ::testing::ExitedWithCode(0), "");
    EXPECT_EXIT(ParseFullListWithCappedAddressSpace(true), ::testing::ExitedWithCode(0), "");
}

TEST(ParseFileListDeathTest, TheSameListIsAcceptedWhenThereIsRoom) {
    // The control: without the cap the list is taken, so the refusal above is the cap's doing.
    const FileListResult r = update::ParseFileList(FullList());
    EXPECT_EQ(FileListResult::Status::Accepted, r.status);
    EXPECT_EQ(65535u, r.records.size());
    const std::string answer = FullList();
    update::UpdateAnswer taken;
    ASSERT_TRUE(taken.Consume(answer.data(), answer.size()));
    EXPECT_EQ(65535u, taken.TakeList().records.size());
}

}  // namespace
