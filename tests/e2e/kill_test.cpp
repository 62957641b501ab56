// The kill test: the built program in console mode ("velqa e", which starts the update at once
// and shows every box) runs an update of a list that
// downloads new files into new folders, replaces outdated ones, spreads a new stylesheet,
// uploads and clears the logs and writes "pass.ini" and "ver.dat", on a tmpfs card, and is
// killed with SIGKILL at a random moment of its run, until 100 runs were killed before they
// ended. After every kill:
//  - every file and folder of the card is as it was before the run or as a run that was not
//    killed leaves it: no final name holds a partial file, "pass.ini" and "ver.dat" are old
//    or new and never empty;
//  - anything else is a temporary file under the name safe writes give them (".velqa-tmp-"
//    and 12 letters or digits): a kill between naming an unnamed temporary file and renaming
//    it over the final name leaves one, and so does any kill on a card that cannot make
//    unnamed files;
//  - no log is gone unless the service received it;
// and the next run completes, leaves every listed file as the catalogue says and no temporary
// file anywhere on the card.
//
// The seed is printed; VELQA_KILL_SEED=<seed> repeats the same kill moments (as far as the
// machine's timing allows). With VELQA_TEST_CARD=vfat the card is a FAT32 image instead of a
// tmpfs (scripts/powercut runs it so in its user-mode kernel).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "card/file_record.h"
#include "platform/seal.h"
#include "tests/support/card_snapshot.h"
#include "tests/support/files.h"
#include "tests/support/process_util.h"
#include "tests/support/program_on_card.h"
#include "tests/support/scripted_server.h"
#include "tests/support/temp_card.h"
#include "tests/update/list_builder.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::ReadFile;
using testsupport::Reply;
using testsupport::StateOf;
using testsupport::WriteFile;
using update_test::Record;

constexpr int kKills = 100;
// The regression case of one seed needs the kills up to the one that once failed.
constexpr int kSeedKills = 50;
// Any run that is not killed ends within this, or the test fails.
constexpr auto kRunBudget = 60s;
const std::string kOldCredentials = "serial=VQ1\r\npass=pw\r\n";
const std::string kNewCredentials = testsupport::SealedCredentialsText("VQ1", "pw");

struct ListedFile {
    const char* listPath;
    std::string content;
    std::optional<std::string> onCard;  // nothing: not on the card
};

std::vector<ListedFile> Catalogue() {
    const std::string big(300 * 1024, 'b');  // written on a thread of its own
    return {
        {"app.cfg", "config=1\n", "config=0\n"},
        {"readme.txt", "readme, second edition\n", "readme, first edition\n"},
        {"Data\\cur1.bin", "current one", "current one"},
        {"Data\\old1.bin", "new bytes!", "old bytes!"},
        {"Data\\old2.bin", "grown to a longer content", "short"},
        {"Data\\big.bin", big, std::string(1000, 'o')},
        {"Data\\Sub\\new.txt", "new in an existing folder", std::nullopt},
        {"Fonts\\f1.ttf", "font v2", "font v1"},
        {"New\\Deep\\n1.bin", "new one", std::nullopt},
        {"New\\Deep\\n2.bin", big + "2", std::nullopt},
        {"New\\n3.txt", "new three", std::nullopt},
        {"n5.txt", "new five", std::nullopt},
        {"Empty\\zero.bin", "", std::nullopt},
        {"Reports\\table.css", "body { color: new }", "body { color: old }"},
    };
}

std::string CardPath(std::string listPath) {
    for (char& c : listPath) {
        c = c == '\\' ? '/' : c;
    }
    return listPath;
}

const std::map<std::string, std::string>& Logs() {
    static const std::map<std::string, std::string> logs = {
        {"logs/a.log", "log a: 1 2 3"},
        {"logs/b.log", std::string(200 * 1024, 'l')},
        {"logs/sub/c.log", "log c: 7 8 9"},
        {"logs/sub/deeper/d.log", "log d: 10 11"}};
    return logs;
}

// Everything on a card but the program, a sealed pass.ini as what it holds.
testsupport::CardSnapshot Take(const fs::path& card) {
    return testsupport::TakeSnapshot(card, {.skip = {"velqa"}, .readSealedCredentials = true});
}

// The program started on the card, its standard error going to a file.
class Program {
  public:
    Program(const fs::path& card, const std::map<std::string, std::string>& env,
            const fs::path& err)
        : err_(err) {
        std::vector<std::string> environment = testsupport::EnvironmentWith(env);
        std::vector<char*> envp = testsupport::ExecPointers(environment);
        const std::string program = (card / "velqa").string();
        std::string arg0 = "velqa", arg1 = "e";
        char* argv[] = {arg0.data(), arg1.data(), nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addchdir_np(&actions, card.c_str());
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
        if (::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, envp.data()) != 0) {
            pid_ = -1;
            ADD_FAILURE() << "cannot start " << program;
        }
        posix_spawn_file_actions_destroy(&actions);
        if (pid_ > 0) {
            pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
        }
    }
    ~Program() {
        if (pid_ > 0 && !reaped_) {
            ::kill(pid_, SIGKILL);
            Reap();
        }
        if (pidfd_ >= 0) {
            ::close(pidfd_);
        }
    }
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;

    // Waits at most `budget` for the program to end; its exit status or 128 + signal, or -1
    // when it did not end in time.
    int Wait(std::chrono::milliseconds budget) {
        if (pid_ <= 0) {
            return -1;
        }
        pollfd ended = {pidfd_, POLLIN, 0};
        if (pidfd_ < 0 || ::poll(&ended, 1, static_cast<int>(budget.count())) != 1) {
            return -1;
        }
        return Reap();
    }
    // Kills the program and returns how it ended: 128 + SIGKILL when the kill ended it,
    // its exit status when it had ended before.
    int Kill() {
        ::kill(pid_, SIGKILL);
        return Reap();
    }
    std::string Boxes() const {
        std::string lines;
        const std::string err = ReadFile(err_);
        std::size_t start = 0;
        while (start < err.size()) {
            const auto end = std::min(err.find('\n', start), err.size());
            if (err.compare(start, 1, "[") == 0) {
                lines += err.substr(start, end - start) + "\n";
            }
            start = end + 1;
        }
        return lines;
    }

  private:
    int Reap() {
        int status = 0;
        ::waitpid(pid_, &status, 0);
        reaped_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    fs::path err_;
    pid_t pid_ = -1;
    int pidfd_ = -1;
    bool reaped_ = false;
};

class KillTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/velqa-kill-XXXXXX";
        root_ = ::mkdtemp(tmpl);
        for (const char* folder : {"home", "xdg", "tmp"}) {
            fs::create_directories(root_ / folder);
        }
        card_ = std::make_unique<testsupport::TempCard>(root_ / "card", "64m");
        if (!card_->mounted()) {
            GTEST_SKIP() << "needs a tmpfs card of its own (the logs lie at its root)";
        }
        // The user's sealing key exists before the runs, and this process reads it too.
        ::setenv("XDG_DATA_HOME", (root_ / "xdg").c_str(), 1);
        ASSERT_TRUE(platform::SealSecret("warm-up"));

        files_ = Catalogue();
        std::vector<card::FileRecord> records;
        for (const auto& f : files_) {
            records.push_back(Record(f.listPath, f.content));
        }
        server_.On("/script/update.php", Reply::Text(update_test::ListAnswer(records)));
        server_.On("/script/get.php", [this](const testsupport::RecordedRequest& r) {
            const int index = std::stoi(r.body.substr(2));
            if (index < 0 || index >= static_cast<int>(files_.size())) {
                return Reply::Text("OK");
            }
            return Reply::Text("BF" + files_[static_cast<std::size_t>(index)].content);
        });
        server_.On("/script/logsetdir.php", Reply::Text("OK"));
        server_.On("/script/logupload.php", Reply::Text("OK"));
        testsupport::LayProgram(card_->path(), {});  // Lay() writes the rest
    }

    void TearDown() override {
        server_.Stop();
        card_.reset();
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }

    // Kills `kills` runs at moments drawn from `seed` and checks the card after each kill and
    // after the run that follows it.
    void KillRuns(unsigned seed, int kills);

    // Lays out the card as it is before every run (the program stays).
    void Lay() {
        const fs::path root = card_->path();
        for (const auto& e : fs::directory_iterator(root)) {
            if (e.path().filename() != "velqa") {
                fs::remove_all(e.path());
            }
        }
        std::vector<card::FileRecord> stored;
        for (const auto& f : files_) {
            if (f.onCard) {
                WriteFile(root / CardPath(f.listPath), *f.onCard);
                stored.push_back(Record(f.listPath, *f.onCard));
            }
        }
        WriteFile(root / "ver.dat", update_test::StoredList(stored));
        WriteFile(root / "pass.ini", kOldCredentials);
        WriteFile(root / "velqa.ini", "ServerBaseUrl=" + server_.BaseUrl() + "\n");
        for (const auto& [path, content] : Logs()) {
            WriteFile(root / path, content);
        }
        for (const char* copy :
             {"Reports/A/table.css", "Reports/A/B/table.css", "AppData/Orlo/Reports/table.css"}) {
            WriteFile(root / copy, "body { color: old }");
        }
        WriteFile(root / "Reports/C/other.css", "left alone");
    }

    std::unique_ptr<Program> Start() {
        return std::make_unique<Program>(
            card_->path(),
            std::map<std::string, std::string>{{"VELQA_UI", "console"},
                                               {"HOME", (root_ / "home").string()},
                                               {"XDG_DATA_HOME", (root_ / "xdg").string()},
                                               {"TMPDIR", (root_ / "tmp").string()}},
            root_ / "err");
    }

    // The uploads the service received since request number `from`, as their bodies.
    std::vector<std::string> UploadsSince(std::size_t from) const {
        std::vector<std::string> bodies;
        const auto requests = server_.Requests();
        for (std::size_t i = from; i < requests.size(); ++i) {
            if (requests[i].path == "/script/logupload.php") {
                bodies.push_back(requests[i].body);
            }
        }
        return bodies;
    }

    fs::path root_;
    std::unique_ptr<testsupport::TempCard> card_;
    std::vector<ListedFile> files_;
    testsupport::ScriptedServer server_{std::chrono::seconds(60)};
};

TEST_F(KillTest, EveryKillLeavesTheCardWholeAndTheNextRunCompletes) {
    const char* given = std::getenv("VELQA_KILL_SEED");
    KillRuns(given != nullptr ? static_cast<unsigned>(std::strtoul(given, nullptr, 10))
                              : std::random_device{}(),
             kKills);
}

// The first kill moments of VELQA_KILL_SEED=706281222, which once killed a run between the
// two steps that give a replacement its final name (the temporary file named, not yet
// renamed), at kill 49 on a busy machine; the next run's sweep removed the named temporary
// file.
TEST_F(KillTest, SeedThatKilledARunBetweenNamingAndRenaming) {
    KillRuns(706281222, kSeedKills);
}

void KillTest::KillRuns(unsigned seed, int killsWanted) {
    std::printf("kill test seed: %u (VELQA_KILL_SEED=%u repeats it)\n", seed, seed);
    std::fflush(stdout);
    std::mt19937 random(seed);

    // The reference run, three times from the same card: the quickest gives the span of the
    // kill moments (the first run of a test program pays for cold caches).
    testsupport::CardSnapshot before;
    testsupport::CardSnapshot after;
    auto runTime = std::chrono::microseconds::max();
    for (int i = 0; i < 3; ++i) {
        Lay();
        before = Take(card_->path());
        const auto start = std::chrono::steady_clock::now();
        auto reference = Start();
        ASSERT_EQ(0, reference->Wait(kRunBudget)) << reference->Boxes();
        runTime = std::min(runTime, std::chrono::duration_cast<std::chrono::microseconds>(
                                        std::chrono::steady_clock::now() - start));
        ASSERT_EQ("[information] Update complete\n", reference->Boxes());
        after = Take(card_->path());
    }
    ASSERT_TRUE(after.temporaryFiles.empty());
    for (const auto& f : files_) {
        ASSERT_EQ(f.content, StateOf(after, CardPath(f.listPath))) << f.listPath;
    }
    ASSERT_EQ(kNewCredentials, StateOf(after, "pass.ini"));
    ASSERT_FALSE(StateOf(after, "logs/a.log")) << "the logs are sent and cleared";

    // Kill moments are spread over the whole run, its start-up included. A run that ends
    // before its moment narrows the span, so a machine that runs faster than during the
    // reference runs still sees its runs killed.
    long span = runTime.count();
    int kills = 0, endedFirst = 0, foundCurrent = 0, leftTemporary = 0;
    while (kills < killsWanted && !::testing::Test::HasFailure()) {
        Lay();
        const std::size_t requestsBefore = server_.RequestCount();
        auto program = Start();
        const auto delay =
            std::chrono::microseconds(std::uniform_int_distribution<long>(0, span)(random));
        std::this_thread::sleep_for(delay);  // the random moment of the kill itself
        const int status = program->Kill();
        program.reset();
        if (status != 128 + SIGKILL) {
            ++endedFirst;  // the run had ended already: no kill to count
            span = span * 9 / 10;
            ASSERT_LT(endedFirst, killsWanted) << "the runs end before their kill moments";
            continue;
        }
        ++kills;
        const std::string what = "kill " + std::to_string(kills) + " after " +
                                 std::to_string(delay.count()) + " us (seed " +
                                 std::to_string(seed) + ")";
        const testsupport::CardSnapshot now = Take(card_->path());

        for (const auto& path : testsupport::PathsOf({&before, &after, &now})) {
            const auto got = StateOf(now, path);
            EXPECT_TRUE(got == StateOf(before, path) || got == StateOf(after, path))
                << what << ": " << path << " holds neither its old nor its new content";
        }
        for (const char* stored : {"pass.ini", "ver.dat"}) {
            EXPECT_FALSE(StateOf(now, stored).value_or("").empty()) << what << ": " << stored;
        }
        // Temporary files may stay until the next run; Take() lists only regular files under
        // the exact name pattern as such, so any other leftover fails above.
        if (!now.temporaryFiles.empty()) {
            ++leftTemporary;
        }
        const auto uploads = UploadsSince(requestsBefore);
        for (const auto& [path, content] : Logs()) {
            if (now.entries.count(path) != 0) {
                continue;
            }
            const std::string name = fs::path(path).filename().string();
            bool sent = false;
            for (const auto& body : uploads) {
                sent = sent || (body.find(content) != std::string::npos &&
                                body.find("filename=\"" + name + "\"") != std::string::npos);
            }
            EXPECT_TRUE(sent) << what << ": " << path << " was deleted unsent";
        }

        auto next = Start();
        const int nextStatus = next->Wait(kRunBudget);
        const std::string boxes = next->Boxes();
        EXPECT_EQ(0, nextStatus) << what << ": the next run\n" << boxes;
        EXPECT_TRUE(boxes == "[information] Update complete\n" ||
                    boxes ==
                        "[information] Your software is up to date. No update is required at "
                        "this time\n")
            << what << ": the next run\n"
            << boxes;
        const testsupport::CardSnapshot done = Take(card_->path());
        EXPECT_TRUE(done.temporaryFiles.empty())
            << what << ": after the next run, " << done.temporaryFiles.begin()->first << " is left";
        for (const auto& f : files_) {
            EXPECT_EQ(f.content, StateOf(done, CardPath(f.listPath)))
                << what << ": after the next run, " << f.listPath;
        }
        if (boxes == "[information] Update complete\n") {
            EXPECT_EQ("", Differences(after, done)) << what << ": after the next run";
        } else {
            // The killed run had replaced every file: the next one has nothing to download,
            // and what it writes only after a download ("pass.ini", "ver.dat", the copies of
            // the stylesheet) may stay as it was before.
            ++foundCurrent;
            for (const auto& path : testsupport::PathsOf({&before, &after, &done})) {
                const auto got = StateOf(done, path);
                EXPECT_TRUE(got == StateOf(before, path) || got == StateOf(after, path))
                    << what << ": after the next run, " << path;
            }
            EXPECT_FALSE(StateOf(done, "logs/a.log")) << what << ": the logs are sent";
        }
    }
    std::printf(
        "kill test: %d kills survived (seed %u); %d runs ended before their moment, %d kills "
        "left temporary files that the next run removed, %d next runs found every file "
        "current\n",
        kills, seed, endedFirst, leftTemporary, foundCurrent);
}

}  // namespace
