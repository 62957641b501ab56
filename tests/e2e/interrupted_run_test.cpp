// Ending the program in the middle of a download (closing its window, or Ctrl+C in the
// console) leaves the card as it was: the previous file whole, no temporary file, no folder
// made for the file that did not arrive.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <thread>

#include "card/file_record.h"
#include "tests/support/card_snapshot.h"
#include "tests/support/files.h"
#include "tests/support/process_util.h"
#include "tests/support/program_on_card.h"
#include "tests/support/scripted_server.h"
#include "tests/support/temp_card.h"

namespace {

namespace fs = std::filesystem;
using testsupport::ReadFile;
using testsupport::WriteFile;
using namespace std::chrono_literals;
using testsupport::Reply;

// The 'L' answer for one record.
std::string ListAnswer(const std::string& path, std::uint32_t size) {
    card::FileRecord record;
    card::SetPathText(record, path);
    record.size = size;
    std::string answer = {'L', '\0', '\0', '\1'};
    return answer + card::WireBytes(record);
}

// True once process `pid` holds a file open that lies on `card` and is not one of the card's
// named files: the download's temporary file.
bool HoldsTemporaryFile(pid_t pid, const fs::path& card,
                        const std::map<std::string, std::string>& named) {
    std::error_code ec;
    for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
        const std::string target = fs::read_symlink(fd.path(), ec).string();
        if (ec || target.rfind(card.string() + "/", 0) != 0) {
            continue;
        }
        const std::string rel = target.substr(card.string().size() + 1);
        if (named.count(rel) == 0) {
            return true;
        }
    }
    return false;
}

struct InterruptCase {
    const char* recordPath;  // as the list names it
    const char* cardPath;    // where it lies on the card
    bool existsBefore;
};

TEST(InterruptedRun, EndingTheProgramMidDownloadLeavesTheCardAsItWas) {
    const InterruptCase cases[] = {
        {"Data\\big.bin", "Data/big.bin", true},
        {"New\\Deep\\big.bin", "New/Deep/big.bin", false},
    };
    for (const auto& c : cases) {
        char tmpl[] = "/tmp/velqa-interrupt-XXXXXX";
        const fs::path root = mkdtemp(tmpl);
        auto cardMount = std::make_unique<testsupport::TempCard>(root / "card", "128m");
        const fs::path card = cardMount->path();

        constexpr std::uint32_t kSize = 200000;
        testsupport::ScriptedServer server(60s);
        server.On("/script/update.php", Reply::Text(ListAnswer(c.recordPath, kSize)));
        server.On("/script/get.php",
                  Reply::Text("BF" + std::string(kSize, 'n')).Dripping(10ms, 64));

        testsupport::LayProgram(card, {.serverBaseUrl = server.BaseUrl(),
                                       .passIni = testsupport::PlainCredentials("VQ1", "pw")});
        if (c.existsBefore) {
            WriteFile(card / c.cardPath, "the previous version");
        }
        const auto before = testsupport::Tree(card);

        const std::string program = (card / "velqa").string();
        std::vector<std::string> env = testsupport::EnvironmentWith(
            {{"VELQA_UI", "console"}, {"XDG_DATA_HOME", (root / "xdg").string()}});
        std::vector<char*> envp = testsupport::ExecPointers(env);
        char arg0[] = "velqa";
        char arg1[] = "b";
        char* argv[] = {arg0, arg1, nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addchdir_np(&actions, card.c_str());
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        pid_t pid = -1;
        ASSERT_EQ(0, posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, envp.data()));
        posix_spawn_file_actions_destroy(&actions);

        // Wait until the download is under way: the request was made and the program holds
        // its temporary file on the card.
        bool underWay = false;
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (std::chrono::steady_clock::now() < deadline) {
            if (server.RequestCount() >= 2 && HoldsTemporaryFile(pid, card, before)) {
                underWay = true;
                break;
            }
            std::this_thread::sleep_for(5ms);  // polling the process's open files
        }
        EXPECT_TRUE(underWay) << c.recordPath;

        kill(pid, SIGTERM);
        int status = 0;
        waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFSIGNALED(status)) << "ended mid-run " << c.recordPath;

        EXPECT_EQ(before, testsupport::Tree(card))
            << "no temporary file, no new folder " << c.recordPath;
        if (c.existsBefore) {
            EXPECT_EQ("the previous version", ReadFile(card / c.cardPath));
        }
        server.Stop();
        cardMount.reset();
        fs::remove_all(root);
    }
}

}  // namespace
