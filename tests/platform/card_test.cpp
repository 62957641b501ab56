/*
 * Tests which record paths may name something on a card, how the card calls behave beneath an
 * opened root folder, and how a drive's root is found from a program's path. The card tests share
 * a fixture that builds a small tree with links and a FIFO, opens its root and hands that
 * descriptor to the calls. What they write is read back by ordinary path through the temporary
 * folders, so the calls do not vouch for themselves.
 */
#include "platform/card.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "platform/safe_write.h"
#include "tests/support/temp_dir.h"

namespace {

using testsupport::TempDir;

TEST(RecordPathTest, ConfinementCheck) {
    struct Case {
        const char* path;
        bool confined;
    };
    // The check is textual and goes by whole components, with both slashes as separators.
    // "a\...\b" and "..file" pass, while "a\.." fails although it would only lead back to the
    // root. A leading separator or a colon, as in "C:x.exe", fails too.
    const Case cases[] = {
        {"file.txt", true},
        {"Reports\\table.css", true},
        {"a\\b\\c.txt", true},
        {"a/b.txt", true},
        {"..file", true},
        {"file..", true},
        {"a\\...\\b", true},
        {"", true},
        {"\\file.txt", false},
        {"/etc/passwd", false},
        {"C:\\Windows\\x.exe", false},
        {"C:x.exe", false},
        {"a\\b:stream", false},
        {"..", false},
        {"..\\x", false},
        {"../x", false},
        {"a\\..\\..\\x", false},
        {"a/../x", false},
        {"a\\..", false},
        {"a\\b/..\\c", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.confined, platform::IsConfinedRecordPath(c.path)) << c.path;
    }
}

// A card with a folder of files, and a folder outside it that links from the card point to.
// Every test runs with openat2 (where the kernel has it) and with the component walk.
class CardTest : public ::testing::TestWithParam<bool> {
  protected:
    // A failed ASSERT here keeps the test body from running, so tests can count on the whole tree
    // and an open root_. The method is forced first so that OpenCardRoot already runs under it.
    void SetUp() override {
        platform::ForceComponentWalkForTesting(GetParam());
        card_.Write("top.txt", "top");
        card_.Write("a/b/c.txt", "nested content");
        outside_.Write("secret.txt", "outside");
        ASSERT_EQ(0, ::symlink(outside_.path().c_str(), card_.Path("out").c_str()));
        ASSERT_EQ(0,
                  ::symlink(outside_.Path("secret.txt").c_str(), card_.Path("leaf.txt").c_str()));
        ASSERT_EQ(0, ::symlink("b", card_.Path("a/inner").c_str()));  // a link within the card
        // Opening a FIFO for reading normally waits for a writer, and none comes, so a blocking
        // open would hang the test instead of failing it.
        ASSERT_EQ(0, ::mkfifo(card_.Path("fifo").c_str(), 0600));
        ASSERT_EQ(0, platform::OpenCardRoot(card_.path(), &root_));
    }
    void TearDown() override { platform::ForceComponentWalkForTesting(false); }

    // `error` gets the result of the open. After a failed open the loop ends at once on the empty
    // descriptor and the returned string is empty.
    std::string ReadCard(std::string_view recordPath, int* error) {
        platform::UniqueFd fd;
        *error = platform::OpenCardFile(root_.Get(), recordPath, &fd);
        std::string bytes;
        char buf[256];
        for (ssize_t n; fd && (n = ::read(fd.Get(), buf, sizeof buf)) > 0;) {
            bytes.append(buf, static_cast<std::size_t>(n));
        }
        return bytes;
    }

    TempDir card_;
    TempDir outside_;
    platform::UniqueFd root_;
};

INSTANTIATE_TEST_SUITE_P(Resolution, CardTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& p) {
                             return p.param ? "Walk" : "Openat2";
                         });

TEST_P(CardTest, SizesAndReadsOnlyRegularFilesBeneathTheRoot) {
    struct Case {
        const char* path;
        std::optional<std::uint64_t> size;
        const char* content;  // null: opening fails
    };
    // Doubled separators and "." components are skipped, so the fourth row still reaches the 14
    // bytes of "nested content". "a\..\top.txt" is refused although it would end on a file in the
    // card.
    const Case cases[] = {
        {"top.txt", 3, "top"},
        {"a\\b\\c.txt", 14, "nested content"},
        {"a/b\\c.txt", 14, "nested content"},
        {"a\\\\b\\.\\c.txt", 14, "nested content"},
        {"missing.txt", std::nullopt, nullptr},
        {"a\\b", std::nullopt, nullptr},             // a folder
        {"fifo", std::nullopt, nullptr},             // must not block
        {"leaf.txt", std::nullopt, nullptr},         // link to a file outside
        {"out\\secret.txt", std::nullopt, nullptr},  // link to a folder outside
        {"a\\inner\\c.txt", std::nullopt,
         nullptr},  // links inside the card are not followed either
        {"a\\..\\top.txt", std::nullopt, nullptr},
        {"top.txt\\", std::nullopt, nullptr},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.size, platform::CardFileSize(root_.Get(), c.path)) << c.path;
        int error = 0;
        const std::string content = ReadCard(c.path, &error);
        if (c.content != nullptr) {
            EXPECT_EQ(0, error) << c.path;
            EXPECT_EQ(c.content, content) << c.path;
        } else {
            EXPECT_NE(0, error) << c.path;
        }
    }
}

TEST_P(CardTest, CreatesFoldersAlongThePath) {
    EXPECT_EQ(0, platform::CreateCardFolders(root_.Get(), "x\\y\\z\\file.bin"));
    EXPECT_EQ(std::vector<std::string>{"z"}, card_.List("x/y"));
    EXPECT_TRUE(card_.List("x/y/z").empty()) << "the file name is not a folder";
    EXPECT_EQ(0, platform::CreateCardFolders(root_.Get(), "x\\y\\other.bin")) << "existing folders";
    EXPECT_EQ(0, platform::CreateCardFolders(root_.Get(), "plain.bin"));
    EXPECT_FALSE(card_.Exists("plain.bin"));
    EXPECT_EQ(0, platform::CreateCardFolders(root_.Get(), "t\\u\\"));
    EXPECT_TRUE(card_.Exists("t/u")) << "a trailing separator names a folder";
}

TEST_P(CardTest, RefusesToCreateThroughLinksOrFiles) {
    struct Case {
        const char* path;
    };
    const Case cases[] = {
        {"out\\new\\file.bin"},    // folder link to the outside
        {"a\\inner\\new\\f.bin"},  // folder link inside
        {"top.txt\\new\\f.bin"},   // a file where a folder is needed
        {"..\\escape\\f.bin"},
    };
    for (const Case& c : cases) {
        EXPECT_NE(0, platform::CreateCardFolders(root_.Get(), c.path)) << c.path;
        // ReplaceCardFile makes missing folders itself, so it has to refuse the same paths.
        EXPECT_NE(0, platform::ReplaceCardFile(root_.Get(), c.path, "data")) << c.path;
    }
    EXPECT_EQ(std::vector<std::string>{"secret.txt"}, outside_.List());
    // a/inner leads to a/b, so a folder made through that link would show up here as "new".
    EXPECT_EQ(std::vector<std::string>{"c.txt"}, card_.List("a/b"));
}

TEST_P(CardTest, FailedCreationRemovesTheFoldersItMade) {
    // Longer than the 255 bytes Linux file systems commonly allow for a name. The failure comes
    // after fresh and fresh/deeper were made: both must go again, and the caller must still see
    // this error, not one from the removal.
    const std::string tooLong(300, 'n');
    EXPECT_EQ(ENAMETOOLONG,
              platform::CreateCardFolders(root_.Get(), "fresh\\deeper\\" + tooLong + "\\f.bin"));
    EXPECT_FALSE(card_.Exists("fresh"));
}

TEST_P(CardTest, ReplacesFilesSafelyAndNeverWritesThroughALink) {
    ASSERT_EQ(0, platform::ReplaceCardFile(root_.Get(), "new\\dir\\file.bin", "fresh"));
    EXPECT_EQ("fresh", card_.Read("new/dir/file.bin"));
    ASSERT_EQ(0, platform::ReplaceCardFile(root_.Get(), "a\\b\\c.txt", "replaced"));
    EXPECT_EQ("replaced", card_.Read("a/b/c.txt"));
    // A link as the last component is replaced by a new file, unlike a link in a folder's
    // position, which makes the call fail.
    ASSERT_EQ(0, platform::ReplaceCardFile(root_.Get(), "leaf.txt", "card data"));
    EXPECT_EQ("outside", outside_.Read("secret.txt"));
    EXPECT_EQ("card data", card_.Read("leaf.txt"));
    // A single entry also shows that no temporary file stays beside the replaced one.
    EXPECT_EQ(std::vector<std::string>{"c.txt"}, card_.List("a/b"));
}

TEST_P(CardTest, StagedDownloadCommitsToItsPlace) {
    platform::StagedFile staged;
    ASSERT_EQ(0, staged.Open(root_.Get()));
    ASSERT_EQ(0, staged.Write("downloaded"));
    ASSERT_EQ(0, platform::CreateCardFolders(root_.Get(), "d1\\d2\\f.dat"));
    // Receives the path in two parts, an open folder and a bare name, which is the form Commit
    // takes.
    platform::CardPlace place;
    ASSERT_EQ(0, platform::LocateCardFile(root_.Get(), "d1\\d2\\f.dat", &place));
    EXPECT_EQ("f.dat", place.name);
    ASSERT_EQ(0, staged.Commit(place.folder.Get(), place.name));
    EXPECT_EQ("downloaded", card_.Read("d1/d2/f.dat"));
    EXPECT_EQ(EINVAL, platform::LocateCardFile(root_.Get(), "d1\\", &place));
    EXPECT_EQ(EINVAL, platform::LocateCardFile(root_.Get(), "", &place));
}

TEST(DriveRootTest, UnknownPathGivesNothing) {
    EXPECT_EQ("", platform::DriveRootOf(""));
    EXPECT_EQ("", platform::DriveRootOf("/no/such/folder/velqa"));
}

TEST(DriveRootTest, IsTheMountPointAboveTheProgram) {
    TempDir dir;
    dir.Write("sub/velqa", "program");
    const std::string root = platform::DriveRootOf(dir.Path("sub/velqa"));
    ASSERT_FALSE(root.empty());
    struct stat program {};
    struct stat top {};
    struct stat above {};
    ASSERT_EQ(0, ::stat(dir.Path("sub/velqa").c_str(), &program));
    ASSERT_EQ(0, ::stat(root.c_str(), &top));
    ASSERT_EQ(0, ::stat((root + "/..").c_str(), &above));
    EXPECT_EQ(program.st_dev, top.st_dev);
    // A mount point shows as a change of device between a folder and its parent. "/" needs its own
    // case, as "/.." is "/" again and the devices match.
    EXPECT_TRUE(root == "/" || above.st_dev != top.st_dev) << root;
    // rfind at position 0 tests for a prefix. The added slash keeps a root "/mnt/card" from
    // matching "/mnt/card2"; "/" already ends in one.
    EXPECT_EQ(0u, std::string(dir.path()).rfind(root == "/" ? "/" : root + "/", 0)) << root;
}

TEST(DriveRootTest, FindsAMountedCard) {
    TempDir dir;
    ASSERT_EQ(0, ::mkdir(dir.Path("card").c_str(), 0755));
    if (::mount("tmpfs", dir.Path("card").c_str(), "tmpfs", 0, "size=1m") != 0) {
        GTEST_SKIP() << "cannot mount a tmpfs here (needs root)";
    }
    // Written after the mount, so it lands on the tmpfs and not in the folder the mount covers.
    dir.Write("card/tools/velqa", "program");
    ASSERT_EQ(0, ::symlink(dir.Path("card/tools/velqa").c_str(), dir.Path("link").c_str()));
    EXPECT_EQ(dir.Path("card"), platform::DriveRootOf(dir.Path("card/tools/velqa")));
    EXPECT_EQ(dir.Path("card"), platform::DriveRootOf(dir.Path("link"))) << "through a link";
    EXPECT_EQ(dir.Path("card"), platform::DriveRootOf(dir.Path("card")));
    ::umount2(dir.Path("card").c_str(), MNT_DETACH);
}

}  // namespace
