// What real cards do, with the built program in console mode against the reference service: a
// read-only log, a write-protected card, a nearly full card, an empty file in the list, and a
// program started from another file system than the card. Each card is a tmpfs of its own.
#include <gtest/gtest.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tests/support/files.h"
#include "tests/support/process_util.h"
#include "tests/support/program_on_card.h"
#include "tests/support/temp_card.h"

namespace {

namespace fs = std::filesystem;
using testsupport::FilesBelow;
using testsupport::ReadFile;
using testsupport::WriteFile;

class CardEndToEnd : public testsupport::ProgramOnCard {
  public:  // the helpers below reach the fixture
    using ProgramOnCard::data;
    using ProgramOnCard::LayProgram;

    // A new tmpfs at root/`name` with room for the program and `spare` bytes more. Null (and
    // the test skipped) when mounting is not allowed.
    testsupport::TempCard* Mount(const std::string& name, std::uintmax_t spare = 16u << 20) {
        const auto kib = (fs::file_size(VELQA_BIN) + spare) / 1024 + 1;
        testsupport::TempCard& card = AddCard(name, std::to_string(kib) + "k");
        return card.mounted() ? &card : nullptr;
    }

    // Every catalogue file onto `card`, so that only what a test changes differs.
    void FillCard(const fs::path& card) {
        for (const auto& f : FilesBelow(data / "catalog")) {
            WriteFile(card / f, ReadFile(data / "catalog" / f));
        }
    }

    // The 0-based index of `listPath` in the service's list (sorted by list path).
    int IndexOf(const std::string& listPath) {
        std::vector<std::string> paths;
        for (std::string f : FilesBelow(data / "catalog")) {
            std::replace(f.begin(), f.end(), '/', '\\');
            paths.push_back(f);
        }
        std::sort(paths.begin(), paths.end());
        const auto it = std::find(paths.begin(), paths.end(), listPath);
        EXPECT_NE(paths.end(), it) << listPath;
        return static_cast<int>(it - paths.begin());
    }

    // Runs `program` (default: the one on `card`) with "b" in `card`.
    testsupport::ProcessResult RunBatch(const fs::path& card,
                                        std::optional<fs::path> program = {}) {
        return testsupport::Run({(program ? *program : card / "velqa").string(), "b"},
                                card.string(), ConsoleEnvironment());
    }

    // The logs the service received for the unit.
    std::set<std::string> Received() const { return FilesBelow(data / "logs" / serial); }
};

// A read-only log cannot be deleted after it is sent, so it is not sent: the service would get
// it again on every run. The other logs are sent and deleted, and the run is no failure.
TEST_F(CardEndToEnd, ReadOnlyLogIsKeptUnsentAndTheOthersAreSentAndDeleted) {
    auto* card = Mount("card");
    if (card == nullptr) {
        GTEST_SKIP() << "needs a tmpfs mount";
    }
    LayProgram(card->path());
    FillCard(card->path());
    for (const char* name : {"a.log", "b.log", "readonly.log", "c.log", "d.log"}) {
        WriteFile(*card / "logs" / name, std::string("log ") + name);
    }
    fs::permissions(*card / "logs/readonly.log",
                    fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);

    const auto run = RunBatch(card->path());
    EXPECT_EQ(0, run.status) << run.err;
    EXPECT_EQ("", run.err);
    EXPECT_EQ(std::set<std::string>({"a.log", "b.log", "c.log", "d.log"}), Received());
    for (const char* name : {"a.log", "b.log", "c.log", "d.log"}) {
        EXPECT_FALSE(fs::exists(*card / "logs" / name)) << name;
    }
    EXPECT_EQ("log readonly.log", ReadFile(*card / "logs/readonly.log"));
}

TEST_F(CardEndToEnd, WriteProtectedCardShowsTheAnswerAndThenTheFolderThatFailed) {
    auto* card = Mount("card");
    if (card == nullptr) {
        GTEST_SKIP() << "needs a tmpfs mount";
    }
    LayProgram(card->path());
    const auto filled = RunBatch(card->path());
    ASSERT_EQ(0, filled.status) << filled.err;
    // A new file in a new folder, and the card's lock switch on.
    WriteFile(data / "catalog/newdir/f.txt", "content");
    ASSERT_TRUE(card->MakeReadOnly());

    const auto run = RunBatch(card->path());
    EXPECT_EQ(1, run.status);
    EXPECT_EQ("[warning] Cannot create file (" + std::to_string(1001 + IndexOf("newdir\\f.txt")) +
                  ")\n[warning] Update failed\n",
              run.err);
    EXPECT_NE(std::string::npos, run.out.find("Downloading file: newdir\\f.txt - 7 bytes:"))
        << run.out;
}

TEST_F(CardEndToEnd, NearlyFullCardReplacesALargeFile) {
    // The new diag.bin (64 KiB) does not fit beside the old one (40 KiB) in 40 KiB of free
    // space, but it fits once the old one is gone.
    auto* card = Mount("card", 4u << 20);
    if (card == nullptr) {
        GTEST_SKIP() << "needs a tmpfs mount";
    }
    LayProgram(card->path());
    FillCard(card->path());
    const std::string diag = "App/Modules/diag.bin";
    WriteFile(*card / diag, std::string(40 * 1024, 'o'));
    struct statvfs space {};
    ASSERT_EQ(0, ::statvfs(card->path().c_str(), &space));
    const std::uintmax_t available = space.f_bavail * space.f_frsize;
    ASSERT_GT(available, 40u * 1024);
    WriteFile(*card / "filler.bin", std::string(available - 40 * 1024, 'f'));
    ASSERT_EQ(0, ::statvfs(card->path().c_str(), &space));
    ASSERT_EQ(40u * 1024, space.f_bavail * space.f_frsize);

    const auto run = RunBatch(card->path());
    EXPECT_EQ(0, run.status) << run.err;
    EXPECT_EQ("", run.err);
    EXPECT_TRUE(ReadFile(data / "catalog" / diag) == ReadFile(*card / diag));
    EXPECT_TRUE(fs::exists(*card / "ver.dat"));
    for (const auto& f : FilesBelow(card->path())) {
        EXPECT_EQ(std::string::npos, f.find(".velqa-tmp-")) << f;
    }
}

TEST_F(CardEndToEnd, EmptyFileOfTheListIsWrittenOnceAndThenCurrent) {
    WriteFile(data / "catalog/Config/empty.cfg", "");
    auto* card = Mount("card");
    if (card == nullptr) {
        GTEST_SKIP() << "needs a tmpfs mount";
    }
    LayProgram(card->path());

    const auto first = RunBatch(card->path());
    EXPECT_EQ(0, first.status) << first.err;
    EXPECT_EQ("", first.err);
    EXPECT_NE(std::string::npos, first.out.find("Config\\empty.cfg - 0 bytes: OK")) << first.out;
    ASSERT_TRUE(fs::is_regular_file(*card / "Config/empty.cfg"));
    EXPECT_EQ(0u, fs::file_size(*card / "Config/empty.cfg"));

    const auto second = RunBatch(card->path());
    EXPECT_EQ(0, second.status) << second.err;
    EXPECT_EQ(std::string::npos, second.out.find("Downloading file:")) << second.out;
}

TEST_F(CardEndToEnd, ProgramOnAnotherFileSystemLeavesEveryLogAlone) {
    auto* card = Mount("card");
    auto* elsewhere = Mount("home");
    if (card == nullptr || elsewhere == nullptr) {
        GTEST_SKIP() << "needs tmpfs mounts";
    }
    LayProgram(card->path());
    testsupport::LayProgram(elsewhere->path(), {});
    WriteFile(*card / "logs/card.log", "the card's log");
    WriteFile(*elsewhere / "logs/private.log", "not the card's");

    const auto run = RunBatch(card->path(), *elsewhere / "velqa");
    EXPECT_EQ(0, run.status) << run.err;
    EXPECT_EQ("", run.err);
    EXPECT_TRUE(Received().empty()) << "nothing is sent";
    EXPECT_EQ("not the card's", ReadFile(*elsewhere / "logs/private.log"));
    EXPECT_EQ("the card's log", ReadFile(*card / "logs/card.log"));
    EXPECT_TRUE(fs::exists(*card / "ver.dat")) << "the update itself runs";
}

// Each of `spellings` (catalogue paths, '/' between folders) in its turn added to a catalogue
// that the card otherwise holds already: none of them is written, nothing new appears on the
// card, the refusal is shown, and the run stops at the refused record as at any file that
// cannot be written (the ordinary record before it is written, the one after it is not looked
// at).
void ExpectEveryOneRefused(CardEndToEnd& test, const std::vector<std::string>& spellings) {
    const fs::path& data = test.data;
    WriteFile(data / "catalog/0-first.txt", "first");
    WriteFile(data / "catalog/~last.txt", "last");
    auto* card = test.Mount("card");
    if (card == nullptr) {
        GTEST_SKIP() << "needs a tmpfs mount";
    }
    test.LayProgram(card->path());
    test.FillCard(card->path());
    fs::remove(*card / "~last.txt");
    WriteFile(*card / "ver.dat", "");
    std::map<std::string, std::string> own;
    for (const char* name : {"velqa", "velqa.ini", "pass.ini", "ver.dat"}) {
        own[name] = ReadFile(*card / name);
    }
    const auto rootEntries = [&] {
        std::set<std::string> names;
        for (const auto& entry : fs::directory_iterator(card->path())) {
            names.insert(entry.path().filename().string());
        }
        return names;
    };
    const std::set<std::string> before = rootEntries();
    for (const std::string& spelling : spellings) {
        fs::remove(*card / "0-first.txt");
        const fs::path listed = data / "catalog" / spelling;
        fs::create_directories(listed.parent_path());
        WriteFile(listed, std::string("#!/bin/sh\necho hostile\n"));
        std::string listPath = spelling;
        std::replace(listPath.begin(), listPath.end(), '/', '\\');

        const auto run = test.RunBatch(card->path());
        EXPECT_EQ(1, run.status) << spelling;
        EXPECT_EQ("[warning] Cannot create file (" + std::to_string(test.IndexOf(listPath) + 1) +
                      ")\n[warning] Update failed\n",
                  run.err)
            << spelling;
        for (const auto& [name, bytes] : own) {
            EXPECT_TRUE(bytes == ReadFile(*card / name)) << name << " after " << spelling;
        }
        EXPECT_EQ(before, rootEntries()) << "nothing new on the card after " << spelling;
        EXPECT_FALSE(fs::exists(*card / "Data/nul.txt")) << spelling;
        EXPECT_EQ("first", ReadFile(*card / "0-first.txt")) << spelling;
        EXPECT_FALSE(fs::exists(*card / "~last.txt")) << spelling;
        fs::remove(listed);
        if (listed.parent_path() != data / "catalog" && fs::is_empty(listed.parent_path())) {
            fs::remove(listed.parent_path());
        }
    }
}

// The tool's own files in every spelling that the card's file systems (or Windows, when the
// card moves there) take for their names: another case, dots and spaces that end a name
// (Linux's vfat and exFAT drop the dots when they create the file, so "velqa-publisher.pem."
// would plant the publisher on a card that has none yet), short 8.3 names and device names.
TEST_F(CardEndToEnd, TheListCannotWriteTheToolsOwnFiles) {
    ExpectEveryOneRefused(
        *this, {"velqa", "VELQA", "Velqa", "velqa.ini", "VELQA.INI", "Velqa.Ini", "pass.ini",
                "PASS.INI", "ver.dat", "VER.DAT", "velqa-publisher.pem", "VELQA-PUBLISHER.PEM",
                "new_velqa", "NEW_VELQA.EXE", "old_velqa", "Old_Velqa.exe",
                // the dots and spaces that the card drops, with the targets absent
                "velqa-publisher.pem.", "VELQA-PUBLISHER.PEM.", "Velqa-Publisher.Pem.",
                "velqa-publisher.pem...", "velqa.exe.", "velqa.exe. ", "new_velqa.exe.",
                "old_velqa.", "new_velqa./x",
                // short names and devices
                "VELQA-~1.PEM", "NEW_VE~1.EXE", "CON", "Data/nul.txt", "aux.log"});
}

// Beside the program (the card root), what Windows' loader would load into velqa.exe or its
// command interpreter would run for "velqa": DLLs, velqa.com (before velqa.exe in PATHEXT),
// .bat and .cmd, and the loader's companions of a program.
TEST_F(CardEndToEnd, TheListCannotPlantWhatWindowsLoadsBesideTheProgram) {
    ExpectEveryOneRefused(
        *this, {"WINHTTP.dll", "Msftedit.dll", "CRYPT32.DLL.", "bcrypt.dll", "wintrust.dll",
                "velqa.com", "velqa.bat", "velqa.cmd", "new_velqa.com", "old_velqa.bat",
                "velqa.exe.local", "velqa.exe.local/WINHTTP.dll", "velqa.exe.manifest",
                "VELQA.EXE.CONFIG", "new_velqa.exe.manifest"});
    if (IsSkipped()) {
        return;
    }
    // In a folder of its own, a DLL is a file of the device like any other.
    WriteFile(data / "catalog/Data/WINHTTP.dll", "the device's DLL");
    WriteFile(data / "catalog/Data/velqa.com", "the device's program");
    const auto run = RunBatch(root / "card");
    EXPECT_EQ(0, run.status) << run.out << run.err;
    EXPECT_EQ("the device's DLL", ReadFile(root / "card/Data/WINHTTP.dll"));
    EXPECT_EQ("the device's program", ReadFile(root / "card/Data/velqa.com"));
}

}  // namespace
