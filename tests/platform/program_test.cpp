// The program's own path and the start of another program, also where the card gives no file
// execute permission (a FAT card mounted "showexec" by a desktop): there a program is started
// through the dynamic loader, and must still know its own path.

#include <elf.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/process.h"
#include "platform/program_path.h"
#include "tests/support/temp_dir.h"

extern char** environ;

namespace {

using testsupport::TempDir;
namespace fs = std::filesystem;

constexpr char kExpectedPathVariable[] = "VELQA_TEST_EXPECTED_PROGRAM_PATH";

// The dynamic loader named in `program`'s program headers (readelf's "program interpreter").
std::string LoaderOf(const std::string& program) {
    std::ifstream in(program, std::ios::binary);
    Elf64_Ehdr header{};
    in.read(reinterpret_cast<char*>(&header), sizeof header);
    for (int i = 0; in && i < header.e_phnum; ++i) {
        Elf64_Phdr ph{};
        in.seekg(static_cast<std::streamoff>(header.e_phoff + i * header.e_phentsize));
        in.read(reinterpret_cast<char*>(&ph), sizeof ph);
        if (ph.p_type == PT_INTERP) {
            std::string name(ph.p_filesz, '\0');
            in.seekg(static_cast<std::streamoff>(ph.p_offset));
            in.read(name.data(), static_cast<std::streamsize>(name.size()));
            return name.c_str();
        }
    }
    return {};
}

int RunAndWait(std::vector<std::string> argv, const std::vector<std::string>& extraEnvironment) {
    std::vector<char*> args;
    for (auto& a : argv) {
        args.push_back(a.data());
    }
    args.push_back(nullptr);
    std::vector<std::string> environment(extraEnvironment);
    for (char** e = environ; *e != nullptr; ++e) {
        environment.emplace_back(*e);
    }
    std::vector<char*> env;
    for (auto& e : environment) {
        env.push_back(e.data());
    }
    env.push_back(nullptr);
    pid_t pid = 0;
    if (::posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), env.data()) != 0) {
        return -1;
    }
    int status = 0;
    return ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Run through the loader by the test below; otherwise it only checks the ordinary start.
TEST(ProgramPathTest, NamesTheProgramFile) {
    const std::string path = platform::ProgramPath();
    if (const char* expected = std::getenv(kExpectedPathVariable)) {
        EXPECT_EQ(expected, path);
        return;
    }
    char exe[4096] = {};
    ASSERT_GT(::readlink("/proc/self/exe", exe, sizeof exe - 1), 0);
    EXPECT_EQ(exe, path);
}

// "ld-linux-x86-64.so.2 /media/card/velqa": /proc/self/exe names the loader, but the program's
// path is still its own file (logs and the client swap depend on it).
TEST(ProgramPathTest, StartedThroughTheLoaderStillNamesTheProgramFile) {
    const std::string self = platform::ProgramPath();
    const std::string loader = LoaderOf(self);
    if (loader.empty()) {
        GTEST_SKIP() << "a static test program has no loader";
    }
    TempDir card;
    const std::string copy = card.Path("program without execute bits");
    fs::copy_file(self, copy);
    fs::permissions(copy, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    EXPECT_EQ(0, RunAndWait({loader, copy, "--gtest_filter=ProgramPathTest.NamesTheProgramFile"},
                            {std::string(kExpectedPathVariable) + "=" + copy}));
}

// A program file without execute permission is started through the loader; one that is not a
// program is not started at all.
TEST(StartProgramTest, StartsAProgramFileWithoutExecutePermissionThroughTheLoader) {
    TempDir card;
    const std::string touch = card.Path("new_touch");
    fs::copy_file("/usr/bin/touch", touch);
    fs::permissions(touch, fs::perms::owner_read | fs::perms::owner_write);
    const std::string marker = card.Path("started");
    ASSERT_TRUE(platform::StartProgram(touch, {marker}));
    int status = 0;
    ASSERT_GT(::waitpid(-1, &status, 0), 0);  // the started program is this test's only child
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_TRUE(fs::exists(marker));

    const std::string script = card.Path("not_a_program");
    card.Write("not_a_program", "#!/bin/sh\ntouch \"$1\"\n");
    EXPECT_FALSE(platform::StartProgram(script, {card.Path("script ran")}));
}

}  // namespace
