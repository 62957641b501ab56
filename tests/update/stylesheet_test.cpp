/*
 * Lays out a temporary card, runs update::DistributeStylesheet on it and checks which copies of
 * table.css changed. Each test writes its files into the fixture's card, calls Distribute, then
 * reads the result back through Content, card.List or stat. Reports/table.css is the source;
 * folders below Reports that already hold a table.css receive its content, and
 * AppData/Orlo/Reports gets a copy too. Targets of symbolic links must keep their content.
 */
#include "update/stylesheet.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/card.h"
#include "platform/unique_fd.h"
#include "tests/support/temp_dir.h"

namespace {

using testsupport::TempDir;

// An empty string stands for a failed getcwd.
std::string CurrentDirectory() {
    char buffer[PATH_MAX];
    return ::getcwd(buffer, sizeof buffer) ? buffer : "";
}

class StylesheetTest : public ::testing::Test {
  protected:
    // The working directory belongs to the whole process, so it must be the same after the call as
    // before. A failed ASSERT leaves only this helper; the calling test goes on.
    void Distribute() {
        platform::UniqueFd root;
        ASSERT_EQ(0, platform::OpenCardRoot(card.path(), &root));
        const std::string before = CurrentDirectory();
        update::DistributeStylesheet(root.Get());
        EXPECT_EQ(before, CurrentDirectory());
    }

    // The content of the card file `path`, or nothing when there is no such file.
    std::optional<std::string> Content(const std::string& path) const {
        // symlink_status looks at the entry itself, so a link at the path counts as no file even
        // when it points to a regular one.
        if (!std::filesystem::is_regular_file(std::filesystem::symlink_status(card.Path(path)))) {
            return std::nullopt;
        }
        return card.Read(path);
    }

    TempDir card;
};

// Folders without a table.css get none but are still walked through: a/b/c stays without, a/b/c/d
// below it is updated. The name must match in case, so the temporary folder has to lie on a file
// system that tells case apart.
TEST_F(StylesheetTest, ReplacesEveryStylesheetBelowReports) {
    card.Write("Reports/table.css", "new");
    card.Write("Reports/other.txt", "other");
    card.Write("Reports/a/table.css", "old a");
    card.Write("Reports/a/b/table.css", "old a/b");
    card.Write("Reports/a/b/c/d/table.css", "old a/b/c/d");
    card.Write("Reports/a/plain/report.html", "report");
    card.Write("Reports/e/Table.css", "case");
    card.Write("Reports/e/table.css.bak", "backup");
    card.Write("Reports/e/f/TABLE.CSS", "upper");
    card.Write("Elsewhere/table.css", "elsewhere");
    struct stat before {};
    ASSERT_EQ(0, ::stat(card.Path("Reports/table.css").c_str(), &before));

    Distribute();

    struct Expect {
        const char* path;
        std::optional<std::string> content;
    };
    const Expect expected[] = {
        {"Reports/table.css", "new"},
        {"Reports/other.txt", "other"},
        {"Reports/a/table.css", "new"},
        {"Reports/a/b/table.css", "new"},
        {"Reports/a/b/c/d/table.css", "new"},
        {"Reports/a/b/c/table.css", std::nullopt},
        {"Reports/a/plain/table.css", std::nullopt},
        {"Reports/a/plain/report.html", "report"},
        {"Reports/e/Table.css", "case"},
        {"Reports/e/table.css", std::nullopt},
        {"Reports/e/table.css.bak", "backup"},
        {"Reports/e/f/TABLE.CSS", "upper"},
        {"Elsewhere/table.css", "elsewhere"},
        {"AppData/Orlo/Reports/table.css", "new"},
    };
    for (const Expect& e : expected) {
        EXPECT_EQ(e.content, Content(e.path)) << e.path;
    }
    // The source itself was not rewritten, and no temporary file was left anywhere.
    struct stat after {};
    ASSERT_EQ(0, ::stat(card.Path("Reports/table.css").c_str(), &after));
    // A replacement by rename would bring a new inode, a rewrite in place a new modification time.
    EXPECT_EQ(before.st_ino, after.st_ino);
    EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
    EXPECT_EQ((std::vector<std::string>{"c", "table.css"}), card.List("Reports/a/b"));
    EXPECT_EQ((std::vector<std::string>{"table.css"}), card.List("AppData/Orlo/Reports"));
}

TEST_F(StylesheetTest, WithoutReportsTheAppDataFoldersAreCreatedEmpty) {
    Distribute();
    EXPECT_TRUE(std::filesystem::is_directory(card.Path("AppData/Orlo/Reports")));
    EXPECT_TRUE(card.List("AppData/Orlo/Reports").empty());
}

// The copy in Reports/a does not become the source: it keeps its text, and the AppData folder is
// made but stays empty.
TEST_F(StylesheetTest, WithoutTheSourceNothingIsCopied) {
    card.Write("Reports/a/table.css", "old a");
    Distribute();
    EXPECT_EQ("old a", Content("Reports/a/table.css"));
    EXPECT_TRUE(std::filesystem::is_directory(card.Path("AppData/Orlo/Reports")));
    EXPECT_TRUE(card.List("AppData/Orlo/Reports").empty());
}

TEST_F(StylesheetTest, ExistingAppDataCopyIsOverwritten) {
    card.Write("Reports/table.css", "new");
    // Longer than the three new bytes, so a write without truncation would leave a tail.
    card.Write("AppData/Orlo/Reports/table.css", "old copy, longer than the new one");
    card.Write("AppData/Orlo/Reports/keep.txt", "keep");
    ::chmod(card.Path("AppData/Orlo/Reports/table.css").c_str(), 0640);
    Distribute();
    EXPECT_EQ("new", Content("AppData/Orlo/Reports/table.css"));
    EXPECT_EQ("keep", Content("AppData/Orlo/Reports/keep.txt"));
    struct stat st {};
    ASSERT_EQ(0, ::stat(card.Path("AppData/Orlo/Reports/table.css").c_str(), &st));
    // The mask drops the file type bits; the mode 0640 set before the run has to survive the
    // overwrite.
    EXPECT_EQ(0640u, st.st_mode & 07777);
}

TEST_F(StylesheetTest, LinksAreNeitherFollowedNorWrittenThrough) {
    TempDir outside;
    outside.Write("table.css", "outside");
    outside.Write("sub/table.css", "outside sub");
    card.Write("Reports/table.css", "new");
    // Only there to create Reports/a, since create_symlink makes no parent folders.
    card.Write("Reports/a/placeholder", "");
    std::filesystem::create_symlink(outside.Path("table.css"), card.Path("Reports/a/table.css"));
    // Following this link would reach table.css and sub/table.css outside the card and turn both
    // into "new".
    std::filesystem::create_directory_symlink(outside.path(), card.Path("Reports/away"));

    Distribute();

    EXPECT_EQ("outside", outside.Read("table.css"));
    EXPECT_EQ("outside sub", outside.Read("sub/table.css"));
    EXPECT_TRUE(std::filesystem::is_symlink(card.Path("Reports/a/table.css")));
    EXPECT_EQ("new", Content("AppData/Orlo/Reports/table.css"));
}

// If the linked source were followed, Reports/a/table.css would become "outside".
TEST_F(StylesheetTest, LinkedSourceOrAppDataIsRefused) {
    TempDir outside;
    outside.Write("table.css", "outside");
    outside.Write("Orlo/Reports/table.css", "outside copy");
    card.Write("Reports/a/table.css", "old a");
    std::filesystem::create_symlink(outside.Path("table.css"), card.Path("Reports/table.css"));
    std::filesystem::create_directory_symlink(outside.path(), card.Path("AppData"));

    Distribute();

    EXPECT_EQ("old a", Content("Reports/a/table.css"));
    EXPECT_EQ("outside copy", outside.Read("Orlo/Reports/table.css"));
}

}  // namespace
