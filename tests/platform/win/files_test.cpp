// The Windows implementations of the file seams (card paths, safe writes, folders), run under
// wine: UTF-8 names as UTF-16 on disk, descriptors that wrap handles, MoveFileExW writes.
#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/card.h"
#include "platform/files.h"
#include "platform/io_fault.h"
#include "platform/safe_write.h"
#include "tests/support/temp_dir.h"

namespace {

using testsupport::TempDir;

// What the folder `relative` of `dir` holds, as "name" for a file and "name/" for a folder.
std::vector<std::string> Listing(const TempDir& dir, const std::string& relative = "") {
    // ASSERT_ macros work only in functions returning void, so a failure here is recorded with
    // EXPECT_ and the caller goes on to compare whatever was listed.
    platform::UniqueFd folder;
    EXPECT_EQ(0, platform::OpenFolder(dir.Path(relative), false, &folder)) << relative;
    std::vector<platform::FolderEntry> entries;
    EXPECT_EQ(0, platform::ListFolder(folder.Get(), &entries)) << relative;
    std::vector<std::string> names;
    for (const auto& e : entries) {
        names.push_back(e.name + (e.kind == platform::EntryKind::Folder ? "/" : ""));
    }
    // Sorted by bytes, whatever order the file system gives, so that callers can compare with a
    // fixed list.
    std::sort(names.begin(), names.end());
    return names;
}

// Reads until ReadSome returns 0 at the end of the file. A negative result also ends the loop, but
// is recorded as a failure and leaves the caller with the part read so far.
std::string ReadAll(int fd) {
    std::string out;
    char buffer[7];  // small, so that reads come in pieces
    for (;;) {
        const long long n = platform::ReadSome(fd, buffer, sizeof buffer);
        if (n <= 0) {
            EXPECT_EQ(0, n);
            return out;
        }
        out.append(buffer, static_cast<std::size_t>(n));
    }
}

class WindowsCard : public ::testing::Test {
  protected:
    // A fatal failure here makes googletest skip the test body, so the tests can take root as
    // open.
    void SetUp() override { ASSERT_EQ(0, platform::OpenCardRoot(card.path(), &root)); }

    TempDir card;
    // Declared after card and therefore destroyed first, so the descriptor closes before the
    // folder goes.
    platform::UniqueFd root;
};

// Starts from an empty card, so ReplaceCardFile has to make the parent folders of each nested path
// itself. The content is then checked on disk by its plain path, by its size and through an opened
// descriptor.
TEST_F(WindowsCard, WritesReadsAndSizesFilesByRecordPath) {
    // Backslashes and slashes both separate; Japanese names go to disk as UTF-16.
    const struct {
        const char* recordPath;
        const char* onDisk;
        std::string content;
    } cases[] = {
        {"top.bin", "top.bin", "top"},
        {"Reports\\2026\\table.css", "Reports/2026/table.css", "body { }"},
        {"a/b\\c.txt", "a/b/c.txt", std::string("with\0zero", 9)},
        {"レポート\\表.css", "レポート/表.css", "日本語"},
        {"empty.dat", "empty.dat", ""},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(0, platform::ReplaceCardFile(root.Get(), c.recordPath, c.content))
            << c.recordPath;
        EXPECT_EQ(c.content, card.Read(c.onDisk)) << c.recordPath;
        // The fallback is the largest unsigned int, so a missing size cannot pass for the 0 of
        // empty.dat.
        EXPECT_EQ(c.content.size(), platform::CardFileSize(root.Get(), c.recordPath).value_or(~0u))
            << c.recordPath;
        platform::UniqueFd file;
        ASSERT_EQ(0, platform::OpenCardFile(root.Get(), c.recordPath, &file)) << c.recordPath;
        EXPECT_EQ(c.content, ReadAll(file.Get())) << c.recordPath;
    }
    EXPECT_EQ((std::vector<std::string>{"Reports/", "a/", "empty.dat", "top.bin", "レポート/"}),
              Listing(card));
}

// The path folder\..\file.txt would resolve to a file that exists, yet it is refused for
// containing ".." at all. A trailing separator leaves no file name, hence EINVAL for "folder\" but
// EISDIR for "folder". CardFileSize has no error code to give and returns an empty result in all
// these cases.
TEST_F(WindowsCard, RefusesWhatIsNotAFileBeneathTheRoot) {
    card.Write("folder/inner.txt", "x");
    card.Write("file.txt", "x");
    const struct {
        const char* recordPath;
        int open;  // OpenCardFile's result
    } cases[] = {
        {"folder", EISDIR},
        {"missing.txt", ENOENT},
        {"missing\\inner.txt", ENOENT},
        {"file.txt\\inner.txt", ENOTDIR},  // a file where a folder is expected
        {"..\\file.txt", EACCES},
        {"folder\\..\\file.txt", EACCES},
        {"folder\\", EINVAL},
        {"", EINVAL},
        {"folder\\x:stream", EINVAL},  // an alternate data stream is no file of the card
    };
    for (const auto& c : cases) {
        platform::UniqueFd file;
        EXPECT_EQ(c.open, platform::OpenCardFile(root.Get(), c.recordPath, &file)) << c.recordPath;
        EXPECT_FALSE(platform::CardFileSize(root.Get(), c.recordPath)) << c.recordPath;
    }
}

TEST_F(WindowsCard, CreatesFoldersAndUndoesThemOnFailure) {
    // The last part is taken as the file's name and not created, so only the folders one and two
    // appear.
    EXPECT_EQ(0, platform::CreateCardFolders(root.Get(), "one\\two\\file.bin"));
    EXPECT_EQ((std::vector<std::string>{"two/"}), Listing(card, "one"));
    EXPECT_EQ(0, platform::CreateCardFolders(root.Get(), "one\\two\\three\\"));  // all folders
    EXPECT_EQ((std::vector<std::string>{"three/"}), Listing(card, "one/two"));

    card.Write("plain", "x");
    EXPECT_EQ(ENOTDIR, platform::CreateCardFolders(root.Get(), "plain\\sub\\file.bin"));
    // Made "new" and "deeper", then met a name Windows refuses: both go again.
    EXPECT_NE(0, platform::CreateCardFolders(root.Get(), "new\\deeper\\bad|name\\file.bin"));
    EXPECT_EQ((std::vector<std::string>{"one/", "plain"}), Listing(card));
}

TEST_F(WindowsCard, LocatesTheFolderOfAFileForAStagedDownload) {
    ASSERT_EQ(0, platform::CreateCardFolders(root.Get(), "Data\\Sub\\new.bin"));
    platform::StagedFile staged;
    ASSERT_EQ(0, staged.Open(root.Get()));  // staged at the root, as the update run does
    ASSERT_EQ(0, staged.Write("downloaded"));
    platform::CardPlace place;
    // LocateCardFile splits the path into an open folder and the last name, the two things Commit
    // needs to move the staged file from the root to Data\Sub.
    ASSERT_EQ(0, platform::LocateCardFile(root.Get(), "Data\\Sub\\new.bin", &place));
    EXPECT_EQ("new.bin", place.name);
    ASSERT_EQ(0, staged.Commit(place.folder.Get(), place.name));
    EXPECT_EQ("downloaded", card.Read("Data/Sub/new.bin"));
    EXPECT_EQ((std::vector<std::string>{"Data/"}), Listing(card)) << "no temporary file is left";
}

TEST_F(WindowsCard, ReadOnlyFilesAreToldApart) {
    card.Write("kept.log", "x");
    card.Write("free.log", "x");
    // The attribute is cleared again at the end, because Windows refuses to delete a read-only
    // file and the card folder has to go.
    ASSERT_TRUE(::SetFileAttributesW(TempDir::FsPath(card.Path("kept.log")).c_str(),
                                     FILE_ATTRIBUTE_READONLY));
    EXPECT_TRUE(platform::IsReadOnlyFile(root.Get(), "kept.log"));
    EXPECT_FALSE(platform::IsReadOnlyFile(root.Get(), "free.log"));
    EXPECT_FALSE(platform::IsReadOnlyFile(root.Get(), "missing.log"));
    EXPECT_FALSE(platform::IsReadOnlyFile(root.Get(), "."));
    ::SetFileAttributesW(TempDir::FsPath(card.Path("kept.log")).c_str(), FILE_ATTRIBUTE_NORMAL);
}

// Fails every call of one kind with `error`.
class FailStep : public platform::IoFaultHook {
  public:
    FailStep(platform::IoCall call, int error) : call_(call), error_(error) {}
    // Returning 0 lets the call go ahead; another value is the error it fails with. Each call of
    // the chosen kind fails, so a second attempt would not get through either.
    int OnCall(platform::IoCall call, const platform::SourceLocation&) override {
        return call == call_ ? error_ : 0;
    }

  private:
    platform::IoCall call_;
    int error_;
};

// After one good write sets the content, the steps of a write are made to fail in turn. The error
// must come back unchanged, the earlier content must survive and the folder must hold no temporary
// file.
TEST(WindowsSafeWrite, ReplacesWholeOrNotAtAll) {
    TempDir dir;
    dir.Write("pass.ini", "old");
    ASSERT_EQ(0, platform::SafeWriteFile(dir.Path("pass.ini"), "new content"));
    EXPECT_EQ("new content", dir.Read("pass.ini"));
    EXPECT_EQ((std::vector<std::string>{"pass.ini"}), Listing(dir));

    for (const auto step : {platform::IoCall::Open, platform::IoCall::Write,
                            platform::IoCall::Flush, platform::IoCall::Rename}) {
        FailStep fail(step, ENOSPC);
        platform::SetIoFaultHookForTesting(&fail);
        EXPECT_EQ(ENOSPC, platform::SafeWriteFile(dir.Path("pass.ini"), "lost"))
            << static_cast<int>(step);
        // The hook points to a local of this round, so it is taken out before fail is destroyed,
        // and before the listing so that this runs without faults.
        platform::SetIoFaultHookForTesting(nullptr);
        EXPECT_EQ("new content", dir.Read("pass.ini")) << static_cast<int>(step);
        EXPECT_EQ((std::vector<std::string>{"pass.ini"}), Listing(dir)) << static_cast<int>(step);
    }
    // A folder under the name stays a folder; a missing folder is not made.
    dir.Write("taken/inner", "x");
    EXPECT_NE(0, platform::SafeWriteFile(dir.Path("taken"), "x"));
    EXPECT_EQ("x", dir.Read("taken/inner"));
    EXPECT_EQ(ENOENT, platform::SafeWriteFile(dir.Path("absent/file"), "x"));
}

TEST(WindowsSafeWrite, StagedContentCanBeReadBeforeCommitAndVanishesWhenDropped) {
    TempDir dir;
    platform::UniqueFd folder;
    ASSERT_EQ(0, platform::OpenFolder(dir.path(), false, &folder));
    {
        // The block ends without Commit, so the destructor of staged has to remove the temporary
        // file.
        platform::StagedFile staged;
        ASSERT_EQ(0, staged.Open(folder.Get()));
        ASSERT_EQ(0, staged.Write("0123456789"));
        char piece[4] = {};
        // Takes bytes 3 to 6 of the ten written so far, which are 3456, while the file is still
        // being written.
        EXPECT_EQ(4, platform::ReadAt(staged.Descriptor(), piece, sizeof piece, 3));
        EXPECT_EQ("3456", std::string(piece, sizeof piece));
        ASSERT_EQ(0, staged.Write("abc"));  // writes still go to the end
        EXPECT_EQ(13u, staged.BytesWritten());
        const auto names = Listing(dir);
        ASSERT_EQ(1u, names.size());
        EXPECT_TRUE(platform::IsTempFileName(names[0])) << names[0];
    }
    EXPECT_TRUE(Listing(dir).empty()) << "a dropped staged file leaves nothing";
}

// The first name has 12 characters after its prefix and is swept. Of the others, one has only 5
// there, one lacks the prefix, and one has the right length but is a folder, so the count returned
// is 1.
TEST(WindowsSafeWrite, SweepRemovesOnlyLeftoverTemporaryFiles) {
    TempDir dir;
    dir.Write(".velqa-tmp-abcdefghijkl", "left by a killed run");
    dir.Write(".velqa-tmp-short", "not ours");
    dir.Write("data.bin", "kept");
    dir.Write(".velqa-tmp-0123456789ab/inner", "a folder is never swept");
    platform::UniqueFd folder;
    ASSERT_EQ(0, platform::OpenFolder(dir.path(), false, &folder));
    EXPECT_EQ(1, platform::RemoveLeftoverTempFiles(folder.Get()));
    EXPECT_EQ(
        (std::vector<std::string>{".velqa-tmp-0123456789ab/", ".velqa-tmp-short", "data.bin"}),
        Listing(dir));
}

TEST(WindowsFolders, ListRemoveRenameAndIdentify) {
    TempDir dir;
    dir.Write("logs/a.log", "a");
    dir.Write("logs/sub/b.log", "b");
    platform::UniqueFd logs;
    ASSERT_EQ(0, platform::OpenFolder(dir.Path("logs"), true, &logs));
    platform::UniqueFd sub;
    ASSERT_EQ(0, platform::OpenSubfolder(logs.Get(), "sub", &sub));
    // Both failed calls are handed the sub that is already open and must leave it so, for it is
    // used further down to remove b.log.
    EXPECT_EQ(ENOTDIR, platform::OpenSubfolder(logs.Get(), "a.log", &sub));
    EXPECT_EQ(EINVAL, platform::OpenSubfolder(logs.Get(), "sub\\..", &sub));

    EXPECT_EQ(platform::EntryKind::File, platform::EntryKindAt(logs.Get(), "a.log"));
    EXPECT_EQ(platform::EntryKind::Folder, platform::EntryKindAt(logs.Get(), "sub"));
    EXPECT_FALSE(platform::EntryKindAt(logs.Get(), "none"));

    // The identity of an open file equals the one by name until the file changes.
    platform::UniqueFd file;
    ASSERT_EQ(0, platform::OpenFileInFolder(logs.Get(), "a.log", &file));
    const auto before = platform::IdentifyFile(file.Get());
    ASSERT_TRUE(before);
    EXPECT_EQ(before, platform::IdentifyFileAt(logs.Get(), "a.log"));
    EXPECT_EQ(1u, platform::RegularFileSize(file.Get()).value_or(0));
    file.Reset();
    dir.Write("logs/a.log", "grown");
    EXPECT_NE(before, platform::IdentifyFileAt(logs.Get(), "a.log"));
    EXPECT_FALSE(platform::IdentifyFileAt(logs.Get(), "sub"));
    EXPECT_EQ(EISDIR, platform::OpenFileInFolder(logs.Get(), "sub", &file));

    EXPECT_EQ(EEXIST, platform::RenameNoReplaceAt(logs.Get(), "a.log", "sub"));
    EXPECT_EQ(0, platform::RenameNoReplaceAt(logs.Get(), "a.log", "c.log"));
    // The order matters from here: RemoveFolderAt takes only an empty folder, so b.log goes first.
    // An open handle can keep Windows from removing a folder, so sub, and later logs, is closed
    // before its folder is removed.
    EXPECT_EQ(EISDIR, platform::RemoveFileAt(logs.Get(), "sub"));
    EXPECT_NE(0, platform::RemoveFolderAt(logs.Get(), "sub")) << "not empty";
    EXPECT_EQ(0, platform::RemoveFileAt(sub.Get(), "b.log"));
    sub.Reset();
    EXPECT_EQ(0, platform::RemoveFolderAt(logs.Get(), "sub"));
    EXPECT_EQ((std::vector<std::string>{"c.log"}), Listing(dir, "logs"));
    EXPECT_EQ(0, platform::RemoveFileAt(logs.Get(), "c.log"));
    logs.Reset();
    EXPECT_EQ(0, platform::RemoveFolder(dir.Path("logs")));
    EXPECT_TRUE(Listing(dir).empty());
}

TEST(WindowsFolders, ReadsWholeSmallFilesAndRefusesFolders) {
    TempDir dir;
    dir.Write("pass.ini", "serial=1\r\n");
    EXPECT_EQ("serial=1\r\n", platform::ReadRegularFile(dir.Path("pass.ini"), 1024).value_or(""));
    // A file longer than the limit is cut to it, here to the first 3 of 10 bytes, rather than
    // refused.
    EXPECT_EQ("ser", platform::ReadRegularFile(dir.Path("pass.ini"), 3).value_or(""));
    EXPECT_FALSE(platform::ReadRegularFile(dir.path(), 1024));
    EXPECT_FALSE(platform::ReadRegularFile(dir.Path("none.ini"), 1024));
    platform::UniqueFd folder;
    ASSERT_EQ(0, platform::OpenFolder(dir.path(), false, &folder));
    platform::UniqueFd file;
    EXPECT_EQ(0, platform::OpenRegularFileAt(folder.Get(), "pass.ini", &file));
    EXPECT_EQ(0, platform::OpenRegularFileAt(folder.Get(), dir.Path("pass.ini"), &file))
        << "an absolute name is taken as it is";
}

// The file that holds a downloaded document until it is saved: in the user's temporary
// folder (TMP) while open, readable back at any offset, and gone once closed.
TEST(WindowsFolders, AnonymousFileHoldsItsContentAndVanishesWhenClosed) {
    TempDir tmp;
    wchar_t previous[MAX_PATH + 1] = {};
    // Returns 0 when nothing was read and more than MAX_PATH when the value does not fit, so only
    // a length in between means that previous holds a value to put back. A null pointer removes
    // the variable instead.
    const DWORD had = ::GetEnvironmentVariableW(L"TMP", previous, MAX_PATH + 1);
    ASSERT_TRUE(::SetEnvironmentVariableW(L"TMP", TempDir::FsPath(tmp.path()).c_str()));
    platform::UniqueFd file;
    // Only stored here, because an ASSERT_ at this point would leave the test before TMP is put
    // back.
    const int opened = platform::OpenAnonymousFile(&file);
    ::SetEnvironmentVariableW(L"TMP", had > 0 && had <= MAX_PATH ? previous : nullptr);
    ASSERT_EQ(0, opened);
    EXPECT_EQ(1u, tmp.List().size());

    std::string content(100000, '\0');
    // The pattern repeats after 23 bytes, so neighbouring blocks of a common size such as 4096
    // differ and content from a wrong offset shows up. Offset 99990 gives 99990 % 23 = 9, the
    // letter j.
    for (std::size_t i = 0; i < content.size(); ++i) {
        content[i] = static_cast<char>('a' + i % 23);
    }
    ASSERT_EQ(0, platform::WriteAll(file.Get(), content.data(), content.size()));
    char piece[10] = {};
    EXPECT_EQ(10, platform::ReadAt(file.Get(), piece, sizeof piece, 99990));
    EXPECT_EQ(content.substr(99990), std::string(piece, sizeof piece));
    // Offset 100000 is just past the last byte: that is the end of the file, 0 bytes and not an
    // error.
    EXPECT_EQ(0, platform::ReadAt(file.Get(), piece, sizeof piece, content.size()));

    file.Reset();
    EXPECT_TRUE(tmp.List().empty());
}

TEST(WindowsFolders, AbsolutePathsAsWindowsWritesThem) {
    // Absolute means a drive letter with colon and separator, or two leading separators; either
    // kind of slash will do.
    const struct {
        const char* path;
        bool absolute;
    } cases[] = {
        {"D:\\logs", true},
        {"d:/logs", true},
        {"\\\\server\\share\\logs", true},
        {"//server/share", true},
        {"D:logs", false},  // relative to D:'s current folder
        {"logs", false},
        {"\\logs", false},  // relative to the current drive
        {"", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.absolute, platform::IsAbsolutePath(c.path)) << c.path;
    }
}

}  // namespace
