// The tool's own files, which the file list may never write: by name as the card compares
// names, by the folders on the way to them, and by identity when another name reaches them.
#include "update/own_files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

class OwnFilesTest : public ::testing::Test {
  protected:
    void SetUp() override {
        for (const char* name : {"velqa", "velqa.ini", "pass.ini", "ver.dat", "velqa-publisher.pem",
                                 "keys/publisher.pem", "Data/file.txt"}) {
            fs::create_directories(fs::path(card.Path(name)).parent_path());
            card.Write(name, name);
        }
        root = ::open(card.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(root, 0);
    }
    void TearDown() override { ::close(root); }

    testsupport::TempDir card;
    testsupport::TempDir elsewhere;
    int root = -1;
};

TEST_F(OwnFilesTest, TheToolsFilesAreRefusedInEverySpelling) {
    const update::OwnFiles own(root, card.Path("velqa"), "velqa-publisher.pem");
    const struct {
        const char* path;
        bool refused;
    } cases[] = {
        {"velqa", true},
        {"VELQA", true},
        {"velqa.exe", true},
        {"New_Velqa", true},
        {"new_velqa.EXE", true},
        {"old_velqa", true},
        {"OLD_VELQA.exe", true},
        {"velqa.ini", true},
        {"VeLqA.InI", true},
        {"PASS.INI", true},
        {"ver.dat", true},
        {"Ver.Dat", true},
        {"velqa-publisher.pem", true},
        {"VELQA-PUBLISHER.PEM", true},
        {".\\velqa.ini", true},
        {"pa\xC5\xBFs.ini", true},  // long s, folded to S by exFAT and Windows
        // A folder of the tool's name would block the file for good.
        {"velqa.ini\\inside.txt", true},
        {"ver.dat/x", true},
        // Dots and spaces that end a name, which vfat, exFAT and Windows drop: they create the
        // file that is not there yet (the publisher certificate is absent on a new card).
        {"velqa-publisher.pem.", true},
        {"VELQA-PUBLISHER.PEM.", true},
        {"Velqa-Publisher.Pem.", true},
        {"velqa-publisher.pem...", true},
        {"velqa.exe.", true},
        {"new_velqa.exe. ", true},
        {"old_velqa.", true},
        {"new_velqa.\\x", true},   // a folder "new_velqa" would block every self-update
        {". .\\velqa.ini", true},  // a component of dots alone hides nothing
        // Short 8.3 names and device names, in any folder.
        {"VELQA~1.EXE", true},
        {"NEW_VE~1", true},
        {"CON", true},
        {"Data\\nul.txt", true},
        {"Data\\com1.", true},
        // Beside the program, what Windows would load into it or run in its place.
        {"WINHTTP.dll", true},
        {"msftedit.DLL.", true},
        {"crypt32.dll ", true},
        {"velqa.com", true},
        {"VELQA.BAT", true},
        {"velqa.cmd.", true},
        {"new_velqa.com", true},
        {"old_velqa.cmd", true},
        {"velqa.exe.local", true},
        {"velqa.exe.local\\WINHTTP.dll", true},
        {"VELQA.EXE.MANIFEST", true},
        {"velqa.exe.config", true},
        {"new_velqa.exe.manifest", true},
        // The ordinary files of the card, and names that merely look alike.
        {"Data\\file.txt", false},
        {"Data\\velqa.ini", false},
        {"Data\\WINHTTP.dll", false},  // a DLL of the device, not beside the program
        {"Data\\velqa.com", false},
        {"velqa.dll.txt", false},
        {"velqa.exe.log", false},
        {"console.txt", false},
        {"velqa.ini.bak", false},
        {"velqa2", false},
        {"readme.txt", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.refused, own.Protects(root, c.path)) << c.path;
    }
}

TEST_F(OwnFilesTest, ThePublisherCertificateIsRefusedWhereverTheSettingPutsIt) {
    fs::copy_file(card.Path("velqa-publisher.pem"), elsewhere.Path("outside.pem"));
    const struct {
        const char* what;
        std::string setting;
        const char* path;
        bool refused;
    } cases[] = {
        {"in a folder of the card", "keys/publisher.pem", "keys\\publisher.pem", true},
        {"in a folder, another case", "keys/publisher.pem", "KEYS\\Publisher.PEM", true},
        {"its folder as a file", "keys/publisher.pem", "keys", true},
        {"beside it", "keys/publisher.pem", "keys\\other.pem", false},
        {"default name is free once the setting moved", "keys/publisher.pem", "velqa-publisher.pem",
         false},
        {"absolute, outside the card", elsewhere.Path("outside.pem"), "outside.pem", false},
        {"absolute, on the card", card.Path("keys/publisher.pem"), "keys/publisher.pem", true},
        {"not there yet", "new/cert.pem", "new\\cert.pem", true},
    };
    for (const auto& c : cases) {
        const update::OwnFiles own(root, "", c.setting);
        EXPECT_EQ(c.refused, own.Protects(root, c.path)) << c.what;
    }
}

// Another name of the same file: a hard link here; a short 8.3 name on Windows.
TEST_F(OwnFilesTest, AnotherNameOfTheSameFileIsRefusedByIdentity) {
    ASSERT_EQ(0, ::link(card.Path("pass.ini").c_str(), card.Path("Data/alias").c_str()));
    ASSERT_EQ(0, ::link(card.Path("velqa").c_str(), card.Path("Data/program").c_str()));
    fs::create_directories(elsewhere.Path("bin"));
    elsewhere.Write("bin/velqa-3", "program elsewhere");
    ASSERT_EQ(0, ::link(elsewhere.Path("bin/velqa-3").c_str(), elsewhere.Path("bin/link").c_str()));

    const update::OwnFiles own(root, card.Path("velqa"), "velqa-publisher.pem");
    EXPECT_TRUE(own.Protects(root, "Data\\alias"));
    EXPECT_TRUE(own.Protects(root, "Data\\program"));
    EXPECT_FALSE(own.Protects(root, "Data\\file.txt"));

    // The running program under a name of its own, outside the card.
    const update::OwnFiles elsewhereOwn(root, elsewhere.Path("bin/velqa-3"), "velqa-publisher.pem");
    ASSERT_EQ(0, ::link(elsewhere.Path("bin/velqa-3").c_str(), card.Path("Data/copy").c_str()))
        << "card and temporary folder on one file system";
    EXPECT_TRUE(elsewhereOwn.Protects(root, "Data\\copy"));
}

// A file saved by the user (the manual) lands in a folder anywhere: it is judged by that
// folder, so that no own file is replaced through a path that the card's names do not show.
TEST_F(OwnFilesTest, AFileSavedAnywhereIsJudgedByTheFolderItLandsIn) {
    fs::create_directories(card.Path("tools"));
    card.Write("tools/velqa", "program in a folder of the card");
    fs::create_directories(elsewhere.Path("bin"));
    elsewhere.Write("bin/velqa-3", "program elsewhere");
    const auto folder = [](const std::string& path) {
        return ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    };
    const struct {
        const char* what;
        std::string program;
        std::string folder;
        const char* name;
        bool refused;
    } cases[] = {
        {"an own file of the card root", "", card.path(), "pass.ini", true},
        {"its name as the card takes it", "", card.path(), "PASS.INI.", true},
        {"the publisher, in its folder", "", card.Path("keys"), "Publisher.pem", true},
        {"a DLL beside the program", "", card.path(), "WINHTTP.dll", true},
        {"what cmd runs for velqa", "", card.path(), "velqa.com", true},
        {"a device", "", elsewhere.path(), "NUL.pdf", true},
        {"the manual in the card root", "", card.path(), "manual_en.pdf", false},
        {"an own name in another folder", "", card.Path("Data"), "pass.ini", false},
        {"a DLL in another folder", "", card.Path("Data"), "x.dll", false},
        {"the program elsewhere, by identity", elsewhere.Path("bin/velqa-3"), elsewhere.Path("bin"),
         "velqa-3", true},
        {"a DLL beside the program elsewhere", elsewhere.Path("bin/velqa-3"), elsewhere.Path("bin"),
         "bcrypt.dll", true},
        {"beside the program elsewhere, a PDF", elsewhere.Path("bin/velqa-3"),
         elsewhere.Path("bin"), "manual.pdf", false},
    };
    for (const auto& c : cases) {
        const update::OwnFiles own(root, c.program, "keys/publisher.pem");
        const int dir = folder(c.folder);
        ASSERT_GE(dir, 0) << c.folder;
        EXPECT_EQ(c.refused, own.ProtectsFileIn(dir, c.name)) << c.what;
        ::close(dir);
    }

    // The program in a folder of the card: the list may not plant beside it either.
    const update::OwnFiles inFolder(root, card.Path("tools/velqa"), "velqa-publisher.pem");
    EXPECT_TRUE(inFolder.Protects(root, "tools\\WINHTTP.dll"));
    EXPECT_TRUE(inFolder.Protects(root, "tools\\velqa.com"));
    EXPECT_TRUE(inFolder.Protects(root, "WINHTTP.dll"));
    EXPECT_FALSE(inFolder.Protects(root, "Data\\WINHTTP.dll"));
    EXPECT_FALSE(inFolder.Protects(root, "tools\\readme.txt"));
}

}  // namespace
