// The hostile server table: the built program in console mode ("velqa e", which shows every
// box) on a tmpfs card against a loopback service that misbehaves on purpose, one row at a
// time, each in a process of its own. Every row states what the user sees (the box lines), and
// checks that nothing was written outside the card, that the program did not crash, that its
// peak memory stayed bounded, and that the run ended within its time budget. The manual
// download is not a console command: its rows run the command's worker in this process.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "account/manual_download.h"
#include "card/file_record.h"
#include "platform/seal.h"
#include "tests/support/card_snapshot.h"
#include "tests/support/files.h"
#include "tests/support/process_util.h"
#include "tests/support/program_on_card.h"
#include "tests/support/scripted_server.h"
#include "tests/support/temp_card.h"
#include "tests/support/test_signing.h"
#include "tests/update/list_builder.h"
#include "tests/update/run_harness.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::ReadFile;
using testsupport::Reply;
using testsupport::WriteFile;
using update_test::ListAnswer;
using update_test::Record;

// No row may take more than this; the run ends within it or the row fails.
constexpr auto kRowBudget = 120s;
// Peak resident memory allowed to any row, sanitizer runtime included. The largest answer the
// program keeps in memory is a 65,535-record list (18.6 MB), held with its records.
constexpr long kMemoryBoundMiB = 400;

const std::string kComplete = "[information] Update complete";
// What the client update says of a download that is not a program for this system: here the
// service's 404 page for a client it does not have.
const std::string kNotAClient =
    "[warning] The update service offers a client that is not a program for this operating "
    "system and processor, so it cannot run here. Nothing was saved; ask the service to publish "
    "a client for this system.";
const std::string kFailed = "[warning] Update failed";

// Every entry below `root` but the card folder `card` below it, with the content of each file.
std::map<std::string, std::string> Outside(const fs::path& root, const fs::path& card) {
    return testsupport::Tree(
        testsupport::TakeSnapshot(root, {.skip = {fs::relative(card, root).generic_string()}}));
}

struct Measured {
    int status = -1;  // exit status, 128 + signal, -1 when it had to be killed
    std::string out, err;
    long peakKiB = 0;
    double seconds = 0;
};

// Runs `argv` in `cwd` with the environment changed by `env`, output into `logs`, and waits at
// most kRowBudget; its peak memory comes from the kernel's accounting of the child. That figure
// is an upper bound: the kernel carries this test's own peak across the exec into it.
Measured RunMeasured(const std::vector<std::string>& argv, const fs::path& cwd,
                     const std::map<std::string, std::string>& env, const fs::path& logs) {
    std::vector<std::string> environment = testsupport::EnvironmentWith(env);
    std::vector<char*> envp = testsupport::ExecPointers(environment);
    std::vector<std::string> args = argv;
    std::vector<char*> argp = testsupport::ExecPointers(args);
    const fs::path out = logs / "out", err = logs / "err";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    Measured m;
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = -1;
    const int spawned = ::posix_spawn(&pid, argp[0], &actions, nullptr, argp.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        ADD_FAILURE() << "cannot start " << argv[0];
        return m;
    }
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    pollfd ended = {pidfd, POLLIN, 0};
    const bool inTime =
        pidfd >= 0 &&
        ::poll(&ended, 1, static_cast<int>(std::chrono::milliseconds(kRowBudget).count())) == 1;
    if (!inTime) {
        ::kill(pid, SIGKILL);
    }
    int status = 0;
    rusage usage{};
    ::wait4(pid, &status, 0, &usage);
    if (pidfd >= 0) {
        ::close(pidfd);
    }
    m.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    m.status = !inTime ? -1 : WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    m.peakKiB = usage.ru_maxrss;
    m.out = ReadFile(out);
    m.err = ReadFile(err);
    return m;
}

// The box lines of the console's standard error.
std::vector<std::string> BoxLines(const std::string& err) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < err.size()) {
        const auto end = std::min(err.find('\n', start), err.size());
        const std::string line = err.substr(start, end - start);
        if (line.starts_with("[")) {
            lines.push_back(line);
        }
        start = end + 1;
    }
    return lines;
}

// An https service on loopback whose certificate nobody trusts; counts the requests that got
// through.
class UntrustedHttps {
  public:
    explicit UntrustedHttps(const fs::path& folder) {
        const auto self = testsupport::TestSigner::SelfSigned("velqa hostile test");
        WriteFile(folder / "cert.pem", self.certPem);
        WriteFile(folder / "key.pem", self.keyPem);
        server_ = std::make_unique<httplib::SSLServer>((folder / "cert.pem").c_str(),
                                                       (folder / "key.pem").c_str());
        server_->Post(".*", [this](const httplib::Request&, httplib::Response& res) {
            ++requests_;
            res.set_content("L", "text/plain");
        });
        port_ = server_->bind_to_any_port("127.0.0.1");
        // Bound already: connections wait in the backlog until the loop runs.
        thread_ = std::thread([this] { server_->listen_after_bind(); });
    }
    ~UntrustedHttps() {
        server_->stop();
        thread_.join();
    }
    std::string BaseUrl() const { return "https://127.0.0.1:" + std::to_string(port_); }
    int Requests() const { return requests_.load(); }

  private:
    std::unique_ptr<httplib::SSLServer> server_;
    std::thread thread_;
    int port_ = 0;
    std::atomic<int> requests_{0};
};

// One row's world: the card, the service, and what a row's script may change.
struct Scene {
    fs::path card;
    testsupport::ScriptedServer* server = nullptr;
    std::string baseUrl;  // what velqa.ini names; the scripted service unless a row says else
};

struct Row {
    const char* what;
    std::function<void(Scene&)> script;  // sets up the service and the card
    std::vector<std::string> boxes;      // what the user sees
    std::function<void(Scene&)> check;   // what the card and the service hold afterwards
};

// A URL of exactly `bytes` bytes on `server`.
std::string UrlOfLength(const testsupport::ScriptedServer& server, std::size_t bytes) {
    std::string url = server.Url("/");
    url.append(bytes - url.size(), 'u');
    return url;
}

class HostileServer : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/velqa-hostile-XXXXXX";
        root_ = ::mkdtemp(tmpl);
        char logs[] = "/tmp/velqa-hostile-logs-XXXXXX";
        logs_ = ::mkdtemp(logs);
        for (const char* folder : {"home", "xdg", "tmp"}) {
            fs::create_directories(root_ / folder);
        }
        // The user's sealing key exists before the rows, so that no row makes it.
        ::setenv("XDG_DATA_HOME", (root_ / "xdg").c_str(), 1);
        ASSERT_TRUE(platform::SealSecret("warm-up"));
    }
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(root_, ignored);
        fs::remove_all(logs_, ignored);
    }

    // Runs `row` with the program on a fresh card and checks what every row must hold.
    void RunRow(const Row& row) {
        testsupport::TempCard card(root_ / "card", "160m");
        if (!card.mounted()) {
            GTEST_SKIP() << "needs a tmpfs card of its own";
        }
        testsupport::ScriptedServer server(90s);
        Scene scene{card.path(), &server, server.BaseUrl()};
        testsupport::LayProgram(card.path(),
                                {.passIni = testsupport::PlainCredentials("VQ1", "pw")});
        server.On("/script/get.php", Reply::Text("OK"));
        server.On("/script/logsetdir.php", Reply::Text("OK"));
        server.On("/script/logupload.php", Reply::Text("OK"));
        row.script(scene);
        WriteFile(card.path() / "velqa.ini", "ServerBaseUrl=" + scene.baseUrl + "\n");
        const auto outside = Outside(root_, card.path());

        const Measured m = RunMeasured({(card.path() / "velqa").string(), "e"}, card.path(),
                                       {{"VELQA_UI", "console"},
                                        {"HOME", (root_ / "home").string()},
                                        {"XDG_DATA_HOME", (root_ / "xdg").string()},
                                        {"TMPDIR", (root_ / "tmp").string()}},
                                       logs_);
        EXPECT_NE(-1, m.status) << row.what << ": the run did not end within its budget";
        EXPECT_LT(m.status, 128) << row.what << ": crashed\n" << m.err;
        EXPECT_EQ(row.boxes, BoxLines(m.err)) << row.what << "\n" << m.err;
        EXPECT_LE(m.peakKiB / 1024, kMemoryBoundMiB) << row.what;
        EXPECT_EQ(outside, Outside(root_, card.path())) << row.what << ": written outside the card";
        for (const auto& name : testsupport::FilesBelow(card.path())) {
            EXPECT_FALSE(fs::path(name).filename().string().starts_with(".velqa-tmp-"))
                << row.what << ": left " << name;
        }
        if (row.check) {
            row.check(scene);
        }
        server.Stop();
        Report(row.what, row.boxes, m.peakKiB / 1024, m.seconds);
    }

    static void Report(const std::string& what, const std::vector<std::string>& boxes, long peakMiB,
                       double seconds) {
        std::string seen;
        for (const auto& b : boxes) {
            seen += (seen.empty() ? "" : " / ") + b;
        }
        std::printf("hostile row | %s | %s | peak %ld MiB | %.1f s\n", what.c_str(),
                    seen.empty() ? "(no box)" : seen.c_str(), peakMiB, seconds);
    }

    fs::path root_, logs_;
};

// Requests to `path` the service received.
std::vector<testsupport::RecordedRequest> To(const testsupport::ScriptedServer& server,
                                             const std::string& path) {
    std::vector<testsupport::RecordedRequest> found;
    for (const auto& r : server.Requests()) {
        if (r.path == path) {
            found.push_back(r);
        }
    }
    return found;
}

// A list of one file, "a.bin" of `listed` bytes, with "previous" on the card, and the answer
// to its download.
std::function<void(Scene&)> OneFile(std::uint32_t listed, const Reply& answer) {
    return [listed, answer](Scene& s) {
        card::FileRecord record = Record("a.bin", std::string(listed, 'a'));
        s.server->On("/script/update.php", Reply::Text(ListAnswer({record})));
        s.server->On("/script/get.php", [answer](const testsupport::RecordedRequest& r) {
            return r.body == "f=0" ? answer : Reply::Text("OK");
        });
        WriteFile(s.card / "a.bin", "previous");
    };
}

std::function<void(Scene&)> CardHolds(const std::string& path, const std::string& content) {
    return [path, content](Scene& s) { EXPECT_EQ(content, ReadFile(s.card / path)) << path; };
}

TEST_F(HostileServer, FileAnswersThatMisbehave) {
    const std::string content(2000, 'c');
    const Row rows[] = {
        // The length is not checked against the list: what arrives is the file.
        {"body longer than the listed size",
         OneFile(10, Reply::Text("BF" + std::string(20, 'l'))),
         {kComplete},
         CardHolds("a.bin", std::string(20, 'l'))},
        {"body shorter than the listed size",
         OneFile(20, Reply::Text("BF" + std::string(10, 's'))),
         {kComplete},
         CardHolds("a.bin", std::string(10, 's'))},
        {"endless body",
         OneFile(2000, Reply::Text("BF" + content).Endlessly()),
         {"[warning] Download cannot be completed (1)", kFailed},
         CardHolds("a.bin", "previous")},
        {"slow drip under the idle limit",
         OneFile(2000, Reply::Text("BF" + content).Dripping(20ms, 50)),
         {kComplete},
         CardHolds("a.bin", content)},
        {"reset mid-body",
         OneFile(2000, Reply::Text("BF" + content).ResettingAfter(700)),
         {"[warning] Download cannot be completed (1)", kFailed},
         CardHolds("a.bin", "previous")},
        {"wrong prefix",
         OneFile(2000, Reply::Text("<html>not found</html>")),
         {"[warning] Download cannot be completed (3)", kFailed},
         CardHolds("a.bin", "previous")},
        {"answer with NUL bytes",
         OneFile(6, Reply::Text(std::string("BF\0\0x\0\0\0", 8))),
         {kComplete},
         CardHolds("a.bin", std::string("\0\0x\0\0\0", 6))},
    };
    for (const auto& row : rows) {
        RunRow(row);
    }
}

TEST_F(HostileServer, RedirectsAreNotFollowedAndUntrustedCertificatesRefused) {
    const Row redirect = {
        "redirect (not followed)",
        [](Scene& s) {
            OneFile(2,
                    Reply::Text("moved", 302).WithHeader("Location", s.server->Url("/moved")))(s);
            s.server->On("/moved", Reply::Text("BFok"));
        },
        {"[warning] Download cannot be completed (3)", kFailed},
        [](Scene& s) {
            EXPECT_TRUE(To(*s.server, "/moved").empty()) << "the redirect was followed";
            EXPECT_EQ("previous", ReadFile(s.card / "a.bin"));
        }};
    RunRow(redirect);

    UntrustedHttps https(logs_);
    const Row untrusted = {"https with an untrusted certificate (refused)",
                           [&https](Scene& s) { s.baseUrl = https.BaseUrl(); },
                           {"[warning] Cannot connect to server"},
                           [&https](Scene&) { EXPECT_EQ(0, https.Requests()); }};
    RunRow(untrusted);
}

TEST_F(HostileServer, UploadResetMidwayKeepsTheLog) {
    const std::string log(4u << 20, 'g');
    const Row row = {"reset mid-upload",
                     [&log](Scene& s) {
                         OneFile(3, Reply::Text("BFnew"))(s);
                         WriteFile(s.card / "logs/big.log", log);
                         s.server->CutRequestsTo("/script/logupload.php", 64 * 1024);
                     },
                     {kComplete},
                     [&log](Scene& s) {
                         EXPECT_EQ(1u, To(*s.server, "/script/logupload.php").size());
                         EXPECT_EQ(log, ReadFile(s.card / "logs/big.log")) << "the log is kept";
                         EXPECT_EQ("new", ReadFile(s.card / "a.bin"));
                     }};
    RunRow(row);
}

TEST_F(HostileServer, ListsThatMisbehave) {
    const Row rows[] = {
        {"list with duplicate paths",
         [](Scene& s) {
             const auto d = Record("d.txt", "dup");
             s.server->On("/script/update.php", Reply::Text(ListAnswer({d, d})));
             s.server->On("/script/get.php", Reply::Text("BFdup"));
         },
         {kComplete},
         [](Scene& s) {
             EXPECT_EQ("dup", ReadFile(s.card / "d.txt"));
             EXPECT_EQ(2u, To(*s.server, "/script/get.php").size()) << "f=0 and f=-1 only";
         }},
        // Distinct names here; on a FAT card the second would replace the first.
        {"list with paths that differ only in case",
         [](Scene& s) {
             s.server->On(
                 "/script/update.php",
                 Reply::Text(ListAnswer({Record("Case.txt", "UP"), Record("case.txt", "lo")})));
             s.server->On("/script/get.php", [](const testsupport::RecordedRequest& r) {
                 return Reply::Text(r.body == "f=0" ? "BFUP" : r.body == "f=1" ? "BFlo" : "OK");
             });
         },
         {kComplete},
         [](Scene& s) {
             EXPECT_EQ("UP", ReadFile(s.card / "Case.txt"));
             EXPECT_EQ("lo", ReadFile(s.card / "case.txt"));
         }},
        {"list of 65,535 records",
         [](Scene& s) {
             const std::vector<card::FileRecord> records(65535, Record("Data\\one.txt", "one"));
             s.server->On("/script/update.php", Reply::Text(ListAnswer(records)));
             WriteFile(s.card / "Data/one.txt", "one");
         },
         {"[information] Your software is up to date. No update is required at this time"},
         [](Scene& s) { EXPECT_EQ(1u, To(*s.server, "/script/get.php").size()) << "f=-1"; }},
        {"update answer with NUL bytes",
         [](Scene& s) {
             s.server->On("/script/update.php", Reply::Text(std::string("I\0L\0\0", 5)));
         },
         {"[warning] Incorrect serial number or password"},
         nullptr},
    };
    for (const auto& row : rows) {
        RunRow(row);
    }
}

TEST_F(HostileServer, ClientUrlsUpTo499BytesAreFetchedLongerOnesNeverCut) {
    struct UrlCase {
        std::size_t bytes;
        bool sent;
    };
    for (const UrlCase c : {UrlCase{499, true}, UrlCase{500, false}, UrlCase{5000, false}}) {
        const std::string what = "client URL of " + std::to_string(c.bytes) + " bytes";
        auto url = std::make_shared<std::string>();
        const Row row = {
            what.c_str(),
            [url, c](Scene& s) {
                *url = UrlOfLength(*s.server, c.bytes);
                s.server->On("/script/update.php", Reply::Text("Client Update: " + *url));
            },
            {c.sent ? kNotAClient : "[warning] Error downloading data"},
            [url, c](Scene& s) {
                const auto requests = s.server->Requests();
                const auto sent = std::count_if(requests.begin(), requests.end(),
                                                [](const auto& r) { return r.method == "GET"; });
                EXPECT_EQ(c.sent ? 1 : 0, sent) << c.bytes;
                if (c.sent && sent == 1) {
                    EXPECT_EQ(url->substr(url->find('/', 7)), requests.back().target);
                }
                EXPECT_FALSE(fs::exists(s.card / "new_velqa"));
            }};
        RunRow(row);
    }
    // A NUL byte ends the URL: nothing after it is fetched.
    const Row nul = {"client answer with NUL bytes",
                     [](Scene& s) {
                         s.server->On("/script/update.php",
                                      Reply::Text("Client Update: " + s.server->Url("/new") +
                                                  std::string(1, '\0') + s.server->Url("/evil")));
                     },
                     {kNotAClient},
                     [](Scene& s) {
                         const auto requests = s.server->Requests();
                         ASSERT_EQ(2u, requests.size());
                         EXPECT_EQ("GET /new", requests[1].method + " " + requests[1].target);
                     }};
    RunRow(nul);
}

// A service that offers every system the same Windows client (as one that knows nothing of
// platforms does): the Linux client stops at the program's first bytes, says once that the
// client is for another system, and writes nothing. The connection is reset after 60 KiB of
// the 20 MiB program, so a client that read on would report a failed download instead.
TEST_F(HostileServer, WindowsClientOfferedToLinuxStopsAtItsFirstBytes) {
    const Row row = {
        "Windows client offered to Linux",
        [](Scene& s) {
            std::string program = "MZ";
            program.resize(0x3C, '\0');
            program += std::string("\x80\0\0\0", 4);
            program.resize(0x80, '\0');
            program += std::string("PE\0\0", 4);
            program.resize(std::size_t{20} << 20, 'w');
            s.server->On("/script/update.php",
                         Reply::Text("Client Update: " + s.server->Url("/files/velqa.exe")));
            s.server->On("/files/velqa.exe",
                         Reply::Text(std::move(program)).ResettingAfter(std::size_t{60} * 1024));
            WriteFile(s.card / "new_velqa", "earlier attempt");
        },
        {kNotAClient},
        [](Scene& s) {
            const auto requests = To(*s.server, "/script/update.php");
            ASSERT_EQ(1u, requests.size());
            EXPECT_TRUE(requests[0].body.ends_with("&platform=linux")) << requests[0].body;
            EXPECT_EQ(1u, To(*s.server, "/files/velqa.exe").size());
            EXPECT_EQ("earlier attempt", ReadFile(s.card / "new_velqa")) << "nothing written";
            EXPECT_EQ("serial=VQ1\r\npass=pw\r\n", ReadFile(s.card / "pass.ini"));
            EXPECT_FALSE(fs::exists(s.card / "ver.dat"));
        }};
    RunRow(row);
}

// The manual download's worker in this process, against the same kind of service; the
// document is saved on the card.
TEST_F(HostileServer, ManualUrlsUpTo499BytesAreFetchedLongerOnesNeverCut) {
    for (const std::size_t bytes : {std::size_t{499}, std::size_t{500}, std::size_t{5000}}) {
        const std::string what = "manual URL of " + std::to_string(bytes) + " bytes";
        testsupport::TempCard card(root_ / "card", "16m");
        if (!card.mounted()) {
            GTEST_SKIP() << "needs a tmpfs card of its own";
        }
        testsupport::ScriptedServer server(90s);
        const std::string url = UrlOfLength(server, bytes);
        server.On("/script/manual.php", Reply::Text("PDF AT: " + url));
        server.OnOther(
            [](const testsupport::RecordedRequest&) { return Reply::Text("%PDF-1.4 the manual"); });
        const auto outside = Outside(root_, card.path());

        auto* driver = update_test::PrepareHeadless(server.BaseUrl());
        driver->AnswerSaveDialog((card.path() / "manual.pdf").string());
        const auto start = std::chrono::steady_clock::now();
        update_test::RunWindow window;
        driver->When(update_test::kRunWindowTemplate.id)
            .Do([&](ui::CDialog& d) {
                auto job = std::make_unique<UpdateJob>();
                job->hwnd = d.GetSafeHwnd();
                job->serial = "VQ1";
                job->password = "pw";
                UpdateJob* raw = job.release();
                ui::StartWorker([raw] {
                    UpdateThreadEntry(std::unique_ptr<UpdateJob>(raw),
                                      [](UpdateJob& j) { return account::DownloadManual(j); });
                });
            })
            .WaitUntil([&](ui::CDialog&) { return window.finished > 0; })
            .Do([](ui::CDialog& d) { d.EndDialog(0); });
        window.DoModal();
        ui::JoinWorkers();
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        EXPECT_FALSE(driver->TimedOut()) << what << ": the command did not end";

        const auto boxes = update_test::BoxLines(driver->Boxes());
        const bool fits = bytes <= 499;
        const auto expected =
            fits ? std::vector<std::string>{}
                 : std::vector<std::string>{"Error downloading data|" +
                                            std::to_string(ui::MB_OK | ui::MB_ICONWARNING)};
        EXPECT_EQ(expected, boxes) << what;
        const auto requests = server.Requests();
        ASSERT_EQ(fits ? 2u : 1u, requests.size()) << what << ": a URL that does not fit is sent";
        if (fits) {
            EXPECT_EQ(url.substr(url.find('/', 7)), requests[1].target) << what;
            EXPECT_EQ("%PDF-1.4 the manual", ReadFile(card.path() / "manual.pdf")) << what;
        } else {
            EXPECT_FALSE(fs::exists(card.path() / "manual.pdf")) << what;
        }
        EXPECT_EQ(outside, Outside(root_, card.path())) << what << ": written outside the card";
        rusage self{};
        ::getrusage(RUSAGE_SELF, &self);
        EXPECT_LE(self.ru_maxrss / 1024, kMemoryBoundMiB) << what;
        server.Stop();
        std::vector<std::string> seen;
        if (!fits) {
            seen.push_back("[warning] Error downloading data");
        }
        Report(what, seen, self.ru_maxrss / 1024, seconds);
    }
}

}  // namespace
