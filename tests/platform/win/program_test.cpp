// The program on Windows: its own path and drive, starting another program with
// CreateProcessW, the user-interface language, and the client's .exe names in the swap.
#include <gtest/gtest.h>

#include <windows.h>
// windows.h first: shellapi.h needs its types.
#include <shellapi.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/card.h"
#include "platform/process.h"
#include "platform/program_path.h"
#include "platform/ui_language.h"
#include "platform/utf.h"
#include "tests/support/temp_dir.h"
#include "update/client_swap.h"

namespace {

namespace fs = std::filesystem;

TEST(WindowsProgram, KnowsItsOwnPathAndName) {
    const std::string path = platform::ProgramPath();
    EXPECT_EQ("win_program_test.exe", platform::FileNameOf(path)) << path;
    EXPECT_EQ("win_program_test", platform::ProgramBaseName());
    const struct {
        const char* path;
        const char* name;
    } cases[] = {
        {"D:\\velqa.exe", "velqa.exe"},
        {"D:/card/new_velqa.exe", "new_velqa.exe"},
        {"\\\\server\\share\\velqa.exe", "velqa.exe"},
        {"velqa.exe", "velqa.exe"},
        {"D:\\folder\\", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.name, platform::FileNameOf(c.path)) << c.path;
    }
}

TEST(WindowsProgram, DriveRootIsTheVolumeOfTheProgram) {
    // Under wine the build folder lies on Z: (the Unix root); the system's drive is C:.
    const std::string root = platform::DriveRootOf(platform::ProgramPath());
    ASSERT_FALSE(root.empty());
    EXPECT_NE('\\', root.back()) << root;
    EXPECT_EQ(root, platform::DriveRootOf(platform::ProgramPath() + "\\..\\other.exe"));
    wchar_t windows[MAX_PATH];
    ASSERT_NE(0u, ::GetSystemWindowsDirectoryW(windows, MAX_PATH));
    const std::string system = platform::DriveRootOf(platform::Utf8FromWide(windows));
    EXPECT_EQ(2u, system.size()) << system;  // "C:"
    EXPECT_TRUE(platform::IsSystemDriveRoot(system)) << system;
    EXPECT_EQ(root == system, platform::IsSystemDriveRoot(root)) << root;
    EXPECT_FALSE(platform::IsSystemDriveRoot(""));
    EXPECT_EQ("", platform::DriveRootOf(""));
}

// The arguments this process was started with, as Windows splits its command line.
std::vector<std::string> OwnArguments() {
    int count = 0;
    wchar_t** list = ::CommandLineToArgvW(::GetCommandLineW(), &count);
    std::vector<std::string> out;
    for (int i = 0; i < count; ++i) {
        out.push_back(platform::Utf8FromWide(list[i]));
    }
    ::LocalFree(list);
    return out;
}

// Run only as the child of StartsAProgramWithItsArgumentsUnchanged: writes its process id and
// then the arguments after "--" to "arguments.txt" in the working folder, one per line, and
// signals the event named by the first of them.
TEST(WindowsChild, DISABLED_RecordsItsArguments) {
    const auto all = OwnArguments();
    const auto marker = std::find(all.begin(), all.end(), "--");
    ASSERT_NE(all.end(), marker);
    ASSERT_NE(all.end(), marker + 1);
    std::ofstream out("arguments.txt", std::ios::binary);
    out << ::GetCurrentProcessId() << "\n";
    for (auto it = marker + 2; it != all.end(); ++it) {
        out << *it << "\n";
    }
    out.close();
    const HANDLE done = ::OpenEventA(EVENT_MODIFY_STATE, FALSE, (marker + 1)->c_str());
    ASSERT_NE(nullptr, done);
    ::SetEvent(done);
    ::CloseHandle(done);
}

TEST(WindowsProgram, StartsAProgramWithItsArgumentsUnchanged) {
    testsupport::TempDir dir;
    // A bare name is the program in the working folder, never one found on a search path.
    ASSERT_TRUE(::CopyFileW(fs::path(platform::ProgramPath()).c_str(),
                            fs::path(dir.Path("child.exe")).c_str(), TRUE));
    const std::string event = "velqa-test-" + std::to_string(::GetCurrentProcessId());
    const HANDLE done = ::CreateEventA(nullptr, TRUE, FALSE, event.c_str());
    ASSERT_NE(nullptr, done);
    const std::vector<std::string> passed = {"a b",    "q\"uote", "back\\\\", "trail\\",
                                             "日本語", "",        "/e"};
    std::vector<std::string> args = {"--gtest_filter=WindowsChild.DISABLED_RecordsItsArguments",
                                     "--gtest_also_run_disabled_tests", "--", event};
    args.insert(args.end(), passed.begin(), passed.end());

    wchar_t previous[MAX_PATH];
    ASSERT_NE(0u, ::GetCurrentDirectoryW(MAX_PATH, previous));
    ASSERT_TRUE(::SetCurrentDirectoryW(fs::path(dir.path()).c_str()));
    EXPECT_FALSE(platform::StartProgram("missing.exe", {}));
    const bool started = platform::StartProgram("child.exe", args);
    ::SetCurrentDirectoryW(previous);
    ASSERT_TRUE(started);
    ASSERT_EQ(WAIT_OBJECT_0, ::WaitForSingleObject(done, 60000)) << "the child did not run";
    ::CloseHandle(done);

    std::string expected;
    for (const auto& a : passed) {
        expected += a + "\n";
    }
    const std::string written = dir.Read("arguments.txt");
    const auto firstLine = written.find('\n');
    ASSERT_NE(std::string::npos, firstLine) << written;
    EXPECT_EQ(expected, written.substr(firstLine + 1));
    // The child's file can go only once the child has ended.
    const HANDLE child =
        ::OpenProcess(SYNCHRONIZE, FALSE, std::stoul(written.substr(0, firstLine)));
    if (child != nullptr) {
        EXPECT_EQ(WAIT_OBJECT_0, ::WaitForSingleObject(child, 60000));
        ::CloseHandle(child);
    }
}

TEST(WindowsProgram, UserInterfaceLanguageIsTheDesktops) {
    // ctest runs this test once under a Japanese and once under an English locale.
    const char* expected = std::getenv("VELQA_EXPECTED_UI_LANGUAGE");
    if (expected == nullptr) {
        GTEST_SKIP() << "VELQA_EXPECTED_UI_LANGUAGE is not set";
    }
    EXPECT_EQ(std::strtoul(expected, nullptr, 16), platform::UserInterfaceLanguage());
    EXPECT_EQ(::GetUserDefaultUILanguage(), platform::UserInterfaceLanguage());
}

TEST(WindowsClientSwap, NewClientTakesTheExeName) {
    EXPECT_STREQ("velqa.exe", kClientFileName);
    EXPECT_STREQ("new_velqa.exe", kNewClientFileName);
    EXPECT_STREQ("old_velqa.exe", kOldClientFileName);
    testsupport::TempDir card;
    card.Write("velqa.exe", "installed");
    card.Write("new_velqa.exe", "downloaded");
    card.Write("old_velqa.exe", "left by a swap that failed half way");
    SwapClientOnStart(card.Path("new_velqa.exe"), card.path(), 0);
    EXPECT_EQ("downloaded", card.Read("velqa.exe"));
    EXPECT_EQ((std::vector<std::string>{"velqa.exe"}), card.List());
}

}  // namespace
