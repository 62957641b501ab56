#include "platform/safe_write.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "tests/support/io_faults.h"
#include "tests/support/temp_dir.h"

namespace {

using platform::IoCall;
using platform::StagedFile;
using testsupport::FailingCalls;
using testsupport::ScopedIoFaults;
using testsupport::TempDir;

platform::UniqueFd OpenDir(const std::string& path) {
    return platform::UniqueFd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

// Runs every test both with unnamed temporary files (where the file system has them) and
// with named ones, as on a FAT card.
class SafeWriteTest : public ::testing::TestWithParam<bool> {
  protected:
    void SetUp() override { platform::ForceNamedTempFilesForTesting(GetParam()); }
    void TearDown() override { platform::ForceNamedTempFilesForTesting(false); }

    TempDir dir_;
};

INSTANTIATE_TEST_SUITE_P(TempFiles, SafeWriteTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& p) {
                             return p.param ? "Named" : "Unnamed";
                         });

TEST_P(SafeWriteTest, ReplacesContentAndLeavesNothingElse) {
    dir_.Write("target", "old content that is longer than the new one");
    ASSERT_EQ(0, platform::SafeWriteFile(dir_.Path("target"), "new"));
    EXPECT_EQ("new", dir_.Read("target"));
    EXPECT_EQ(std::vector<std::string>{"target"}, dir_.List());
}

TEST_P(SafeWriteTest, CreatesMissingFileAndKeepsPermissionsOfExistingOne) {
    ASSERT_EQ(0, platform::SafeWriteFile(dir_.Path("fresh"), std::string("a\0b", 3)));
    EXPECT_EQ(std::string("a\0b", 3), dir_.Read("fresh"));

    dir_.Write("kept", "old");
    ASSERT_EQ(0, ::chmod(dir_.Path("kept").c_str(), 0640));
    ASSERT_EQ(0, platform::SafeWriteFile(dir_.Path("kept"), "new"));
    struct stat st {};
    ASSERT_EQ(0, ::stat(dir_.Path("kept").c_str(), &st));
    EXPECT_EQ(0640u, st.st_mode & 07777);
}

TEST_P(SafeWriteTest, FailureAtAnyStepLeavesOldFileAndNoTemporaryFile) {
    struct Case {
        IoCall call;
        int error;
        int times;  // calls of the kind that fail, from the first on
    };
    const Case cases[] = {
        {IoCall::Open, EACCES, INT_MAX},  // the folder, the unnamed and the named temporary file
        {IoCall::Write, ENOSPC, 1},
        {IoCall::Flush, EIO, 1},
        {IoCall::Rename, EROFS, 1},
    };
    const std::string old = std::string("previous\r\ncontent\0with zero", 26);
    for (const Case& c : cases) {
        for (const bool existed : {true, false}) {
            TempDir dir;
            if (existed) {
                dir.Write("target", old);
            }
            FailingCalls hook(c.call, c.error, "safe_write.cpp", 1, c.times);
            ScopedIoFaults scope(&hook);
            EXPECT_EQ(c.error, platform::SafeWriteFile(dir.Path("target"), "replacement"))
                << platform::IoCallName(c.call);
            EXPECT_GT(hook.Failed(), 0) << platform::IoCallName(c.call) << ": no call at the site";
            if (existed) {
                EXPECT_EQ(old, dir.Read("target")) << platform::IoCallName(c.call);
                EXPECT_EQ(std::vector<std::string>{"target"}, dir.List())
                    << platform::IoCallName(c.call);
            } else {
                EXPECT_TRUE(dir.List().empty()) << platform::IoCallName(c.call) << " (no old file)";
            }
        }
    }
}

TEST_P(SafeWriteTest, MissingFolderIsNotCreated) {
    EXPECT_EQ(ENOENT, platform::SafeWriteFile(dir_.Path("wifi/settings.dat"), "x"));
    EXPECT_FALSE(dir_.Exists("wifi"));
}

TEST_P(SafeWriteTest, ReplacesALinkItselfNeverWhatItPointsTo) {
    TempDir outside;
    outside.Write("victim", "outside content");
    ASSERT_EQ(0, ::symlink(outside.Path("victim").c_str(), dir_.Path("target").c_str()));
    ASSERT_EQ(0, platform::SafeWriteFile(dir_.Path("target"), "card content"));
    EXPECT_EQ("outside content", outside.Read("victim"));
    struct stat st {};
    ASSERT_EQ(0, ::lstat(dir_.Path("target").c_str(), &st));
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ("card content", dir_.Read("target"));
}

TEST_P(SafeWriteTest, FolderUnderTheNameIsAnErrorAndStays) {
    ASSERT_EQ(0, ::mkdir(dir_.Path("target").c_str(), 0755));
    dir_.Write("target/inside", "x");
    EXPECT_NE(0, platform::SafeWriteFile(dir_.Path("target"), "data"));
    EXPECT_EQ("x", dir_.Read("target/inside"));
    EXPECT_EQ(std::vector<std::string>{"target"}, dir_.List());
}

TEST_P(SafeWriteTest, StagedFileCommitsIntoAnotherFolderOfTheCard) {
    dir_.Write("sub/deeper/file.bin", "old");
    const auto root = OpenDir(dir_.path());
    const auto target = OpenDir(dir_.Path("sub/deeper"));
    StagedFile staged;
    ASSERT_EQ(0, staged.Open(root.Get()));
    std::string expected;
    for (int i = 0; i < 100; ++i) {
        const std::string piece(1000 + i, static_cast<char>('a' + i % 26));
        ASSERT_EQ(0, staged.Write(piece));
        expected += piece;
    }
    EXPECT_EQ(expected.size(), staged.BytesWritten());
    EXPECT_EQ("old", dir_.Read("sub/deeper/file.bin"));  // nothing visible before the commit
    ASSERT_EQ(0, staged.Commit(target.Get(), "file.bin"));
    EXPECT_FALSE(staged.IsOpen());
    EXPECT_EQ(expected, dir_.Read("sub/deeper/file.bin"));
    EXPECT_EQ(std::vector<std::string>{"sub"}, dir_.List());
    EXPECT_EQ(std::vector<std::string>{"file.bin"}, dir_.List("sub/deeper"));
}

TEST_P(SafeWriteTest, StagedFileDroppedOrFailedLeavesNoTrace) {
    dir_.Write("target", "old");
    const auto root = OpenDir(dir_.path());
    {
        StagedFile staged;
        ASSERT_EQ(0, staged.Open(root.Get()));
        ASSERT_EQ(0, staged.Write("partial download"));
    }  // destroyed without a commit
    EXPECT_EQ(std::vector<std::string>{"target"}, dir_.List());

    // A write that fails half way (the card is full) closes the object for good.
    FailingCalls hook(IoCall::Write, ENOSPC, "safe_write.cpp", 2, 1);
    ScopedIoFaults scope(&hook);
    StagedFile staged;
    ASSERT_EQ(0, staged.Open(root.Get()));
    ASSERT_EQ(0, staged.Write("first piece"));
    EXPECT_EQ(ENOSPC, staged.Write("second piece"));
    EXPECT_FALSE(staged.IsOpen());
    EXPECT_EQ(ENOSPC, staged.Write("third piece"));
    EXPECT_EQ(ENOSPC, staged.Commit(root.Get(), "target"));
    EXPECT_EQ(1, hook.Failed());
    EXPECT_EQ("old", dir_.Read("target"));
    EXPECT_EQ(std::vector<std::string>{"target"}, dir_.List());
}

TEST_P(SafeWriteTest, StagedFileMovedOverDiscardsTheOldTemporaryFile) {
    const auto root = OpenDir(dir_.path());
    StagedFile first;
    ASSERT_EQ(0, first.Open(root.Get()));
    ASSERT_EQ(0, first.Write("one"));
    StagedFile second;
    ASSERT_EQ(0, second.Open(root.Get()));
    ASSERT_EQ(0, second.Write("two"));
    first = std::move(second);
    ASSERT_EQ(0, first.Commit(root.Get(), "result"));
    EXPECT_EQ("two", dir_.Read("result"));
    EXPECT_EQ(std::vector<std::string>{"result"}, dir_.List());
}

TEST_P(SafeWriteTest, WriterKilledMidWayLeavesOnlyWhatTheSweepRemoves) {
    dir_.Write("keep.txt", "mine");
    dir_.Write(".velqa-tmp-notours", "a name of another pattern");
    const auto root = OpenDir(dir_.path());
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        StagedFile staged;
        const bool written = staged.Open(root.Get()) == 0 && staged.Write("half") == 0;
        ::_exit(written ? 0 : 1);  // killed: no destructor runs
    }
    int status = 0;
    ASSERT_EQ(child, ::waitpid(child, &status, 0));
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    std::vector<std::string> leftovers;
    for (const auto& name : dir_.List()) {
        if (platform::IsTempFileName(name)) {
            leftovers.push_back(name);
        }
    }
    // Unnamed temporary files vanish with the process; named ones (FAT) stay behind.
    EXPECT_EQ(GetParam() ? 1u : 0u, leftovers.size());
    EXPECT_EQ(static_cast<int>(leftovers.size()), platform::RemoveLeftoverTempFiles(root.Get()));
    EXPECT_EQ((std::vector<std::string>{".velqa-tmp-notours", "keep.txt"}), dir_.List());
}

// On FAT files wait in a batch and take their names together. A flush that fails before the
// first rename keeps every old file (Commit reports the file); one that fails after it keeps
// the new content under the name but fails the batch, which then keeps the list of current
// files from naming it. The flushes of one replacement, in order: its content started and then
// waited for (sync_file_range), the staging folder (first barrier), the staging folder again
// (the temporary entries' removal), syncfs and a folder's flush (the entries), and Finish()'s
// syncfs and flush.
class SafeWriteFatOrderTest : public ::testing::Test {
  protected:
    void SetUp() override { platform::ForceNamedTempFilesForTesting(true); }
    void TearDown() override { platform::ForceNamedTempFilesForTesting(false); }
};

TEST_F(SafeWriteFatOrderTest, AFailedFlushBeforeTheRenameKeepsTheOldFileOneAfterFailsTheBatch) {
    struct Case {
        const char* what;
        int nth;  // which flush of the commit fails
        bool renamed;
    };
    const Case cases[] = {
        {"content started", 1, false},    {"content waited for", 2, false},
        {"first barrier", 3, false},      {"temporary entries' removal", 4, true},
        {"the entries' syncfs", 5, true}, {"the entries' flush", 6, true},
        {"Finish()'s syncfs", 7, true},   {"Finish()'s flush", 8, true},
    };
    for (const Case& c : cases) {
        TempDir dir;
        dir.Write("target", "old");
        const auto folder = OpenDir(dir.path());
        platform::CommitBatch batch;
        StagedFile staged;
        ASSERT_EQ(0, staged.Open(folder.Get())) << c.what;
        ASSERT_EQ(0, staged.Write("new")) << c.what;
        FailingCalls hook(IoCall::Flush, EIO, "", c.nth, 1);
        ScopedIoFaults scope(&hook);
        const int taken = staged.Commit(folder.Get(), "target", &batch, 7);
        const int committed = taken == 0 ? batch.Commit() : taken;
        const int finished = batch.Finish();
        EXPECT_EQ(1, hook.Failed()) << c.what;
        if (c.renamed) {
            EXPECT_EQ(0, committed) << c.what;
            EXPECT_EQ(EIO, finished) << c.what;
            EXPECT_EQ("new", dir.Read("target")) << c.what;
        } else {
            EXPECT_EQ(EIO, committed) << c.what;
            EXPECT_EQ(c.nth == 1 ? 0u : 7u, batch.FailedTag()) << c.what;
            EXPECT_EQ("old", dir.Read("target")) << c.what;
        }
        EXPECT_EQ(std::vector<std::string>{"target"}, dir.List()) << c.what;
    }
}

// Files wait until Commit(): their names keep what they had, new names hold a place, and the
// batch names them all (a new name in the folder it was staged in last); a rename that fails
// keeps that file and the later ones old.
TEST_F(SafeWriteFatOrderTest, WaitingFilesTakeTheirNamesTogetherInOrder) {
    TempDir dir;
    dir.Write("a", "old a");
    dir.Write("c", "old c");
    const auto folder = OpenDir(dir.path());
    platform::CommitBatch batch;
    const auto stage = [&](const char* name, const char* content, std::uint64_t tag) {
        StagedFile staged;
        ASSERT_EQ(0, staged.Open(folder.Get()));
        ASSERT_EQ(0, staged.Write(content));
        ASSERT_EQ(0, staged.Commit(folder.Get(), name, &batch, tag));
    };
    stage("a", "new a", 1);
    stage("b", "new b", 2);
    stage("c", "new c", 3);
    EXPECT_EQ(3u, batch.Pending());
    EXPECT_EQ("old a", dir.Read("a"));
    std::size_t placeholders = 0;
    for (const auto& name : dir.List()) {
        placeholders += name.starts_with(".velqa-pad-") ? 1 : 0;
    }
    EXPECT_EQ(1u, placeholders) << "the new name's place is held";

    FailingCalls hook(IoCall::Rename, EIO, "RenameWaiting", 2, 1);  // "a", then "c"
    ScopedIoFaults scope(&hook);
    EXPECT_EQ(EIO, batch.Commit());
    EXPECT_EQ(3u, batch.FailedTag());
    EXPECT_EQ((std::vector<std::uint64_t>{1, 2}), batch.TakeNamed());
    EXPECT_EQ(0, batch.Finish());
    EXPECT_EQ("new a", dir.Read("a"));
    EXPECT_EQ("new b", dir.Read("b"));
    EXPECT_EQ("old c", dir.Read("c"));
    EXPECT_EQ((std::vector<std::string>{"a", "b", "c"}), dir.List());
}

// A batch dropped before it commits leaves the card as it was.
TEST_F(SafeWriteFatOrderTest, ADroppedBatchLeavesNothing) {
    TempDir dir;
    dir.Write("a", "old a");
    const auto folder = OpenDir(dir.path());
    {
        platform::CommitBatch batch;
        for (const char* name : {"a", "new"}) {
            StagedFile staged;
            ASSERT_EQ(0, staged.Open(folder.Get()));
            ASSERT_EQ(0, staged.Write("x"));
            ASSERT_EQ(0, staged.Commit(folder.Get(), name, &batch));
        }
    }
    EXPECT_EQ(std::vector<std::string>{"a"}, dir.List());
    EXPECT_EQ("old a", dir.Read("a"));
}

// A placeholder must take exactly the slots of the name it holds a place for, or the real name
// may land elsewhere and make the folder grow after all.
TEST(FatSlotsTest, AsTheFatDriverStoresNames) {
    struct Case {
        const char* name;
        bool winnt;  // shortname=winnt
        std::size_t slots;
    };
    const Case cases[] = {
        {"FILE1.BIN", false, 1},
        {"README", false, 1},
        {"A-B_C~1.$$$", false, 1},
        {"file1.bin", false, 2},  // lower case needs a long name, but with winnt
        {"file1.bin", true, 1},
        {"FILE1.bin", true, 1},  // base and extension apart
        {"File1.bin", true, 2},  // mixed case
        {"file1.binx", false, 2},
        {"longername.txt", false, 3},  // 14 units: two long slots
        {"a b.txt", false, 2},         // a space
        {".hidden", false, 2},
        {"a.b.c", false, 2},
        {"abcdefghijklm", false, 2},  // 13 units: one long slot
        {"\xc3\x9c"
         "bersicht.txt",
         false, 2},                          // non-ASCII: 13 UTF-16 units, one long slot
        {"\xf0\x9f\x98\x80.txt", false, 2},  // beyond the basic plane: two units
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.slots, platform::FatSlotsForTesting(c.name, c.winnt)) << c.name;
    }
}

TEST(TempFileNameTest, OnlyExactlyThePatternOfTemporaryFiles) {
    struct Case {
        const char* name;
        bool temp;
    };
    const Case cases[] = {
        {".velqa-tmp-abcdefghij12", true},
        {".velqa-tmp-000000000000", true},
        {".velqa-tmp-abcdefghij1", false},    // one too short
        {".velqa-tmp-abcdefghij123", false},  // one too long
        {".velqa-tmp-ABCDEFGHIJ12", false},   // upper case is never made
        {".velqa-tmp-abcdef-hij12", false},
        {"velqa-tmp-abcdefghij12x", false},
        {"x.velqa-tmp-abcdefghij1", false},
        {"", false},
        // places held for names waiting in a batch
        {".velqa-pad-ab", true},
        {".velqa-pad-a", false},
        {".velqa-pad-Ab", false},
        {"~VQAB12C.TMP", true},
        {"~vqab12c.tmp", true},
        {"~VQab12C.TMP", false},  // one case
        {"~VQAB12.TMP", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.temp, platform::IsTempFileName(c.name)) << c.name;
    }
}

TEST_P(SafeWriteTest, RefusesNamesThatAreNotOneComponent) {
    const auto root = OpenDir(dir_.path());
    for (const char* name : {"", ".", "..", "a/b"}) {
        EXPECT_EQ(EINVAL, platform::SafeWriteFileAt(root.Get(), name, "x")) << '"' << name << '"';
    }
    EXPECT_TRUE(dir_.List().empty());
}

}  // namespace
