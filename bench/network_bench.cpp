// The update run over a network with real latency, next to curl. The reference service runs in
// one network namespace; the program, curl and the cards in another. The two are joined through
// a VDE hub (vde_switch) and a wirefilter that delays both directions by half the round trip
// and, when asked, limits the bandwidth, since this kernel has no netem. The namespaces, their
// tap devices, the hub and the filter are the benchmark's own: made at its start and gone when
// it ends, also when it is interrupted (the namespaces belong to this process alone, the
// folders and tmpfs mounts to a mount namespace of its own). Needs root; not run by the tests.
//
//   build/release/bench/network_bench [--rtt 5,20,60] [--rate KIB_PER_S] [--cases
//   fresh,current,big]
//       [--fresh-files N] [--current-files N] [--mib N] [--runs N] [--parallel N]
//       [--session-lock MS] [--before PATH] [--measure velqa,curl-K,curl-Z]
//
// Each case runs at every round trip given (default 20 ms), the programs alternating:
//   fresh    every file of an N-file list (default 1,000 files of 4-64 KiB) downloaded by
//            `velqa b`, next to `curl -K` sending the same requests (the login, one
//            "/script/get.php" a file, the closing "f=-1") one at a time on one connection,
//            and next to `curl -Z --parallel-max P` (default 8) sending the same file requests
//            P at a time, after a login of its own that it hands its cookie
//   current  a card whose N files (default 10,000) are all current: `velqa b` next to the
//            login (`curl` sending the same update request, which brings the list) followed by
//            `find CARD/sw -type f -exec md5sum {} +`
//   big      one file of M MiB (default 1024) downloaded by `velqa b`, next to `curl -K` (the
//            login, then the file) followed by `md5sum` of what it wrote
// --session-lock MS starts the service with its model of scripts that lock their session
// (each script takes MS ms, one session's scripts one at a time). VELQA_BENCH_PROGRAM and
// VELQA_BENCH_PROXY mean what they mean to the other card benchmarks (card_bench.h).
// --measure leaves out what it does not name (the fresh case's peers, the program), to measure
// the peers alone on a large list.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/card_bench.h"

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

// Addresses that exist only inside the benchmark's two namespaces.
constexpr char kServerAddress[] = "10.39.0.1";
constexpr char kClientAddress[] = "10.39.0.2";
constexpr int kServicePort = 8039;

struct NetOptions {
    std::vector<double> rtts{20};
    long rateKiB = 0;  // 0: no limit
    std::vector<std::string> cases{"fresh", "current"};
    long freshFiles = 1000;
    long currentFiles = 10000;
    long mib = 1024;
    long runs = 3;
    long parallel = 8;
    long sessionLockMs = -1;  // <0: the model is off
    std::string program;
    std::string before;
    // What is measured: "velqa" (and the build --before names), "curl-K", "curl-Z".
    std::vector<std::string> measure{"velqa", "curl-K", "curl-Z"};
    bool Measures(const std::string& what) const {
        return std::find(measure.begin(), measure.end(), what) != measure.end();
    }
};

std::vector<std::string> SplitList(const std::string& text) {
    std::vector<std::string> items;
    std::stringstream in(text);
    for (std::string item; std::getline(in, item, ',');) {
        if (!item.empty()) {
            items.push_back(item);
        }
    }
    return items;
}

[[noreturn]] void Usage(const char* why) {
    std::fprintf(stderr,
                 "network_bench: %s\nusage: network_bench [--rtt MS,MS,...] [--rate KIB_PER_S] "
                 "[--cases fresh,current,big] [--fresh-files N] [--current-files N] [--mib N] "
                 "[--runs N] [--parallel N] [--session-lock MS] [--before PATH] "
                 "[--measure velqa,curl-K,curl-Z]\n",
                 why);
    std::exit(2);
}

long Positive(const char* text, bool zeroAllowed = false) {
    char* end = nullptr;
    const long value = std::strtol(text, &end, 10);
    if (end == text || *end != '\0' || value < (zeroAllowed ? 0 : 1)) {
        Usage("a number was expected");
    }
    return value;
}

NetOptions ParseNetOptions(int argc, char** argv) {
    NetOptions o;
    for (int i = 1; i < argc; i += 2) {
        const std::string flag = argv[i];
        if (i + 1 >= argc) {
            Usage(("no value after " + flag).c_str());
        }
        const char* value = argv[i + 1];
        if (flag == "--rtt") {
            o.rtts.clear();
            for (const std::string& item : SplitList(value)) {
                o.rtts.push_back(std::atof(item.c_str()));
                if (o.rtts.back() <= 0) {
                    Usage("round trips are milliseconds greater than 0");
                }
            }
        } else if (flag == "--rate") {
            o.rateKiB = Positive(value, true);
        } else if (flag == "--cases") {
            o.cases = SplitList(value);
            for (const std::string& c : o.cases) {
                if (c != "fresh" && c != "current" && c != "big") {
                    Usage("the cases are fresh, current and big");
                }
            }
        } else if (flag == "--fresh-files") {
            o.freshFiles = Positive(value);
        } else if (flag == "--current-files") {
            o.currentFiles = Positive(value);
        } else if (flag == "--mib") {
            o.mib = Positive(value);
        } else if (flag == "--runs") {
            o.runs = Positive(value);
        } else if (flag == "--parallel") {
            o.parallel = Positive(value);
        } else if (flag == "--session-lock") {
            o.sessionLockMs = Positive(value, true);
        } else if (flag == "--before") {
            o.before = value;
        } else if (flag == "--measure") {
            o.measure = SplitList(value);
        } else {
            Usage(("unknown option " + flag).c_str());
        }
    }
    const char* program = std::getenv("VELQA_BENCH_PROGRAM");
    o.program = program != nullptr && *program != '\0' ? program : VELQA_EXE;
    return o;
}

// Whether `name` is a program on PATH.
bool OnPath(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::stringstream folders(path != nullptr ? path : "/usr/bin:/bin");
    for (std::string folder; std::getline(folders, folder, ':');) {
        if (!folder.empty() && ::access((folder + "/" + name).c_str(), X_OK) == 0) {
            return true;
        }
    }
    return false;
}

// ---- processes in the namespaces ------------------------------------------------------------

// The benchmark's two network namespaces, by inode, for the interrupt handler.
std::atomic<ino_t> g_namespaces[2] = {0, 0};

ino_t InodeOf(int fd) {
    struct stat info {};
    return ::fstat(fd, &info) == 0 ? info.st_ino : 0;
}

// Starts `argv` in the network namespace `netns` (-1: this thread's), standard input from `in`
// and standard output from `out` (-1: /dev/null; standard error always goes there). The child
// is killed when this process ends, so nothing of the benchmark survives it.
pid_t Spawn(const std::vector<std::string>& argv, int netns, int in = -1, int out = -1) {
    std::vector<char*> args;
    for (const auto& a : argv) {
        args.push_back(const_cast<char*>(a.c_str()));
    }
    args.push_back(nullptr);
    const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    const pid_t pid = ::fork();
    if (pid == 0) {
        if ((netns >= 0 && ::setns(netns, CLONE_NEWNET) != 0) ||
            ::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) {
            ::_exit(126);
        }
        ::dup2(in >= 0 ? in : null, 0);
        ::dup2(out >= 0 ? out : null, 1);
        ::dup2(null, 2);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    ::close(null);
    return pid;
}

int Reap(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void Stop(pid_t* pid, int signal = SIGTERM) {
    if (*pid > 0) {
        ::kill(*pid, signal);
        Reap(*pid);
        *pid = 0;
    }
}

// Runs a short command in `netns` to its end; false when it failed.
bool RunIn(const std::vector<std::string>& argv, int netns) {
    const pid_t pid = Spawn(argv, netns);
    const bool ok = pid > 0 && Reap(pid) == 0;
    if (!ok) {
        std::string line;
        for (const auto& a : argv) {
            line += " " + a;
        }
        std::fprintf(stderr, "network_bench: failed:%s\n", line.c_str());
    }
    return ok;
}

// Waits until `path` exists, watching its folder (inotify), at most `budget`.
bool WaitForPath(const fs::path& path, std::chrono::seconds budget) {
    const int watch = ::inotify_init1(IN_CLOEXEC);
    if (watch < 0) {
        return false;
    }
    const auto deadline = Clock::now() + budget;
    bool found = false;
    while (!(found = fs::exists(path)) && Clock::now() < deadline) {
        fs::path folder = path.parent_path();
        while (!fs::exists(folder)) {
            folder = folder.parent_path();
        }
        const int w = ::inotify_add_watch(watch, folder.c_str(), IN_CREATE | IN_MOVED_TO);
        if (fs::exists(path)) {
            found = true;
            break;
        }
        pollfd p{watch, POLLIN, 0};
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (::poll(&p, 1, static_cast<int>(std::max<long long>(left.count(), 0))) > 0) {
            char events[4096];
            (void)::read(watch, events, sizeof events);
        }
        ::inotify_rm_watch(watch, w);
    }
    ::close(watch);
    return found;
}

// Connects to the service and returns the seconds the handshake took (one round trip), or -1.
double ConnectSeconds(std::chrono::seconds budget) {
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval tv{static_cast<time_t>(budget.count()), 0};
    ::setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(kServicePort);
    ::inet_pton(AF_INET, kServerAddress, &to.sin_addr);
    const auto start = Clock::now();
    const bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    ::close(s);
    return ok ? seconds : -1;
}

// The two namespaces and what joins them: tap vq0 (server side, kServerAddress) on a VDE hub,
// the hub plugged through a wirefilter into tap vq1 (client side, kClientAddress). The taps are
// made persistent, so that they keep their addresses when the filter is started anew.
class Link {
  public:
    explicit Link(const fs::path& folder) : hubSocket_(folder / "hub") {
        self_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        server_ = MakeNamespace();
        client_ = MakeNamespace();
        g_namespaces[0] = InodeOf(server_);
        g_namespaces[1] = InodeOf(client_);
        ok_ = self_ >= 0 && server_ >= 0 && client_ >= 0 &&
              Configure(server_, "vq0", kServerAddress) &&
              Configure(client_, "vq1", kClientAddress) && StartHub();
    }
    ~Link() {
        StopFilter();
        Stop(&hub_, SIGKILL);
        for (int fd : {hubInput_, server_, client_, self_}) {
            if (fd >= 0) {
                ::close(fd);
            }
        }
    }
    Link(const Link&) = delete;
    Link& operator=(const Link&) = delete;

    bool Ok() const { return ok_; }
    int Server() const { return server_; }
    int Client() const { return client_; }

    // Restarts the filter with `rttMs` of delay in all (half each way) and, when `rateKiB` is
    // not 0, that many KiB/s in each direction.
    bool Shape(double rttMs, long rateKiB) {
        StopFilter();
        char delay[32];
        std::snprintf(delay, sizeof delay, "%g", rttMs / 2);
        std::vector<std::string> argv{"wirefilter", "-v", hubSocket_.string() + ":tap://vq1", "-d",
                                      delay};
        if (rateKiB > 0) {
            argv.insert(argv.end(), {"-b", std::to_string(rateKiB) + "K"});
        }
        // wirefilter and vde_switch read commands from standard input and end at its end: a
        // pipe whose other end only this process holds ends them with it.
        filter_ = SpawnWithInput(argv, client_, &filterInput_);
        return filter_ > 0;
    }

    // Enters the client's namespace on this thread: what it starts from now on is there.
    bool EnterClientSide() const { return ::setns(client_, CLONE_NEWNET) == 0; }

  private:
    // wirefilter does not end on SIGTERM; it keeps nothing that a kill could lose.
    void StopFilter() {
        Stop(&filter_, SIGKILL);
        if (filterInput_ >= 0) {
            ::close(filterInput_);
            filterInput_ = -1;
        }
    }

    static int MakeNamespace() {
        const int here = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        int made = -1;
        if (here >= 0 && ::unshare(CLONE_NEWNET) == 0) {
            made = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
            ::setns(here, CLONE_NEWNET);
        }
        if (here >= 0) {
            ::close(here);
        }
        return made;
    }

    static bool Configure(int ns, const std::string& tap, const std::string& address) {
        return RunIn({"ip", "link", "set", "lo", "up"}, ns) &&
               RunIn({"ip", "tuntap", "add", "dev", tap, "mode", "tap"}, ns) &&
               RunIn({"ip", "addr", "add", address + "/24", "dev", tap}, ns) &&
               RunIn({"ip", "link", "set", tap, "up"}, ns);
    }

    static pid_t SpawnWithInput(const std::vector<std::string>& argv, int ns, int* input) {
        int pipe[2];
        if (::pipe2(pipe, O_CLOEXEC) != 0) {
            return -1;
        }
        const pid_t pid = Spawn(argv, ns, pipe[0]);
        ::close(pipe[0]);
        *input = pipe[1];
        return pid;
    }

    bool StartHub() {
        hub_ =
            SpawnWithInput({"vde_switch", "--hub", "--tap", "vq0", "--sock", hubSocket_.string()},
                           server_, &hubInput_);
        return hub_ > 0 && WaitForPath(hubSocket_ / "ctl", std::chrono::seconds(10));
    }

    fs::path hubSocket_;
    int self_ = -1;
    int server_ = -1;
    int client_ = -1;
    pid_t hub_ = 0;
    pid_t filter_ = 0;
    int hubInput_ = -1;
    int filterInput_ = -1;
    bool ok_ = false;
};

// The reference service in the server's namespace, serving `dataDir`.
class NetService {
  public:
    NetService(const Link& link, const fs::path& dataDir, long sessionLockMs) {
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0) {
            return;
        }
        std::vector<std::string> argv{
            VELQA_SERVICE_EXE, "serve", dataDir.string(), "--listen",
            std::string(kServerAddress) + ":" + std::to_string(kServicePort)};
        if (sessionLockMs >= 0) {
            argv.insert(argv.end(), {"--session-lock", std::to_string(sessionLockMs)});
        }
        pid_ = Spawn(argv, link.Server(), -1, out[1]);
        ::close(out[1]);
        std::string line;
        char c = 0;
        while (pid_ > 0 && ::read(out[0], &c, 1) == 1 && c != '\n') {
            line += c;
        }
        ::close(out[0]);
        const std::string prefix = "listening on ";
        if (line.rfind(prefix, 0) == 0) {
            url_ = line.substr(prefix.size());
        }
    }
    ~NetService() { Stop(&pid_); }
    NetService(const NetService&) = delete;
    NetService& operator=(const NetService&) = delete;
    const std::string& Url() const { return url_; }

  private:
    pid_t pid_ = 0;
    std::string url_;
};

// ---- the benchmark's own folder, and its end on an interrupt --------------------------------

fs::path g_folder;

// Removes the benchmark's folder, unmounting what is mounted below it first (deepest first).
void RemoveFolder() {
    if (g_folder.empty()) {
        return;
    }
    std::vector<std::string> mounts;
    std::ifstream table("/proc/self/mounts");
    for (std::string device, point, rest; table >> device >> point && std::getline(table, rest);) {
        if (point.rfind(g_folder.string() + "/", 0) == 0) {
            mounts.push_back(point);
        }
    }
    std::sort(mounts.rbegin(), mounts.rend());
    for (const auto& point : mounts) {
        ::umount2(point.c_str(), MNT_DETACH);
    }
    std::error_code ignored;
    fs::remove_all(g_folder, ignored);
}

// Kills every process in the benchmark's namespaces but this one: the service, the hub, the
// filter, and the program or curl of the run under way.
void KillNamespaceProcesses() {
    std::error_code ec;
    for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        const pid_t pid = static_cast<pid_t>(std::atol(name.c_str()));
        struct stat info {};
        if (pid == ::getpid() || ::stat((it->path() / "ns" / "net").c_str(), &info) != 0) {
            continue;
        }
        for (const auto& ns : g_namespaces) {
            if (ns.load() != 0 && info.st_ino == ns.load()) {
                ::kill(pid, SIGKILL);
            }
        }
    }
}

int g_interrupts[2] = {-1, -1};

extern "C" void OnInterrupt(int signal) {
    const char byte = static_cast<char>(signal);
    (void)!::write(g_interrupts[1], &byte, 1);
}

// SIGINT, SIGTERM and SIGHUP end the benchmark on a thread of its own: what runs in its
// namespaces is killed (the namespaces then go with this process) and its folder removed. The
// handlers only write to a pipe; programs started later get the default handling back.
void WatchForInterrupts() {
    if (::pipe2(g_interrupts, O_CLOEXEC) != 0) {
        return;
    }
    std::thread([] {
        char signal = 0;
        while (::read(g_interrupts[0], &signal, 1) < 0 && errno == EINTR) {
        }
        KillNamespaceProcesses();
        RemoveFolder();
        std::fprintf(stderr, "network_bench: %s, cleaned up\n", strsignal(signal));
        ::_exit(128 + signal);
    }).detach();
    struct sigaction action {};
    action.sa_handler = OnInterrupt;
    sigemptyset(&action.sa_mask);
    for (const int s : {SIGINT, SIGTERM, SIGHUP}) {
        ::sigaction(s, &action, nullptr);
    }
}

// ---- the cases --------------------------------------------------------------------------------

std::size_t CountFiles(const fs::path& folder) {
    std::size_t n = 0;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        n += it->is_regular_file() ? 1 : 0;
    }
    return n;
}

std::string ReadAll(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::size_t CountOccurrences(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++n;
    }
    return n;
}

// What one case at one round trip gave.
struct Row {
    std::string what;
    double rttMeasuredMs = 0;
    std::vector<bench::ProgramRuns> programs;
    std::vector<std::pair<std::string, std::vector<double>>> peers;  // name, seconds per run
};

std::vector<Row> g_rows;
// What the last peer run adds to its line (its parts' times).
std::string g_detail;

// The programs measured, each on a card of its own.
struct Programs {
    std::vector<std::unique_ptr<bench::Card>> cards;
    std::vector<std::string> names;
};

Programs MakeCards(const NetOptions& o, const bench::Service& service, const std::string& url,
                   const std::string& room) {
    Programs p;
    for (const auto& [name, program] :
         {std::pair<std::string, std::string>{"velqa", o.program}, {"before", o.before}}) {
        if (program.empty() || !o.Measures("velqa")) {
            continue;
        }
        p.cards.push_back(std::make_unique<bench::Card>(program, service, room));
        p.names.push_back(name);
        // The card's velqa.ini names the service in its namespace, not one on loopback.
        std::ofstream ini(p.cards.back()->Path() / "velqa.ini", std::ios::trunc);
        ini << "ServerBaseUrl=" << url << "\n";
        if (const char* proxy = std::getenv("VELQA_BENCH_PROXY"); proxy != nullptr && *proxy) {
            ini << "Proxy=" << proxy << "\n";
        }
    }
    return p;
}

// The list's paths in list order ("\\"-separated, as the service sorts them), with the
// "/"-separated relative path of each.
std::vector<std::pair<std::string, std::string>> ListOrder(const std::vector<std::string>& paths) {
    std::vector<std::pair<std::string, std::string>> listed;
    for (const auto& p : paths) {
        std::string listPath = p;
        std::replace(listPath.begin(), listPath.end(), '/', '\\');
        listed.emplace_back(listPath, p);
    }
    std::sort(listed.begin(), listed.end());
    return listed;
}

void WriteRequest(std::ostream& out, const std::string& url, const std::string& cookie,
                  const std::string& data, const std::string& output) {
    out << "url = \"" << url << "\"\ncookie = \"" << cookie << "\"\ndata = \"" << data
        << "\"\noutput = \"" << output << "\"\n";
}

// Measures `what` at the link's present shape: the programs and `peers` alternate, run after
// run. `program` runs one program on its card and says whether it did the work; each peer runs
// and returns its seconds (<0: it failed).
bool Measure(const NetOptions& o, const std::string& what, Programs& programs,
             const std::function<bool(bench::Card&, bench::Outcome&)>& program,
             const std::vector<std::pair<std::string, std::function<double()>>>& peers,
             double rttMs) {
    Row row{what, rttMs, {}, {}};
    for (const auto& name : programs.names) {
        row.programs.push_back(bench::ProgramRuns{name});
    }
    for (const auto& peer : peers) {
        row.peers.emplace_back(peer.first, std::vector<double>{});
    }
    for (long run = 0; run < o.runs; ++run) {
        std::printf("  run %ld:", run + 1);
        for (std::size_t p = 0; p < programs.cards.size(); ++p) {
            bench::Outcome outcome;
            if (!program(*programs.cards[p], outcome)) {
                std::fprintf(stderr, "%s: velqa b failed (exit %d): %s\n",
                             programs.names[p].c_str(), outcome.status, outcome.errorText.c_str());
                return false;
            }
            row.programs[p].Add(outcome);
            std::printf(" %s %.3f s (cpu %.3f s),", programs.names[p].c_str(), outcome.seconds,
                        outcome.cpuSeconds);
        }
        for (std::size_t q = 0; q < peers.size(); ++q) {
            const double seconds = peers[q].second();
            if (seconds < 0) {
                std::fprintf(stderr, "%s failed\n", peers[q].first.c_str());
                return false;
            }
            row.peers[q].second.push_back(seconds);
            std::printf(" %s %.3f s%s%s", peers[q].first.c_str(), seconds, g_detail.c_str(),
                        q + 1 < peers.size() ? "," : "");
            g_detail.clear();
        }
        std::printf("\n");
        std::fflush(stdout);
    }
    for (const auto& peer : row.peers) {
        std::printf("  %s: best %.3f s\n", peer.first.c_str(), bench::Best(peer.second));
    }
    for (const auto& runs : row.programs) {
        std::printf("  %s: best %.3f s (cpu %.3f s)", runs.name.c_str(), bench::Best(runs.seconds),
                    bench::Best(runs.cpuSeconds));
        for (const auto& peer : row.peers) {
            std::printf(", %.3fx %s", bench::Best(runs.seconds) / bench::Best(peer.second),
                        peer.first.c_str());
        }
        std::printf("\n");
    }
    std::fflush(stdout);
    g_rows.push_back(std::move(row));
    return true;
}

// Seconds of one run of `argv`, or -1.
double Timed(const std::vector<std::string>& argv, const std::string& output = "/dev/null") {
    const bench::Outcome outcome = bench::RunProcess(argv, ".", {}, output);
    if (!outcome.ok) {
        std::fprintf(stderr, "%s: %s\n", argv.front().c_str(), outcome.errorText.c_str());
    }
    return outcome.ok ? outcome.seconds : -1;
}

struct Context {
    const NetOptions& options;
    Link& link;
    bench::Service& service;
    std::string url;
    bench::Scratch& scratch;  // curl's files and configurations, the status texts
};

// Shapes the link for each round trip and measures the case there.
bool EachRoundTrip(Context& c, const std::string& what,
                   const std::function<bool(double rtt, const std::string& label)>& measure) {
    for (const double rtt : c.options.rtts) {
        if (!c.link.Shape(rtt, c.options.rateKiB)) {
            std::fprintf(stderr, "the wirefilter did not start\n");
            return false;
        }
        // The first handshake also waits for the filter to join the hub.
        if (ConnectSeconds(std::chrono::seconds(20)) < 0) {
            std::fprintf(stderr, "the service cannot be reached through the link\n");
            return false;
        }
        std::vector<double> handshakes;
        for (int i = 0; i < 5; ++i) {
            handshakes.push_back(ConnectSeconds(std::chrono::seconds(20)) * 1000);
        }
        std::sort(handshakes.begin(), handshakes.end());
        char label[160];
        std::snprintf(
            label, sizeof label, "%s, round trip %g ms%s (measured %.1f ms)", what.c_str(), rtt,
            c.options.rateKiB > 0 ? (", " + std::to_string(c.options.rateKiB) + " KiB/s").c_str()
                                  : "",
            handshakes[2]);
        std::printf("%s\n", label);
        std::fflush(stdout);
        if (!measure(handshakes[2], label)) {
            return false;
        }
    }
    return true;
}

bool FreshCase(Context& c) {
    const NetOptions& o = c.options;
    std::mt19937_64 random(1);
    const auto paths = bench::WriteCardFiles(c.service.Catalogue(), o.freshFiles, random);
    const auto listed = ListOrder(paths);
    const std::uintmax_t bytes = bench::TotalSize(c.service.Catalogue(), paths);
    bench::Scratch peerCard("peer", "2g");  // curl's card
    const fs::path& peer = peerCard.Path();
    const fs::path jar = c.scratch.Path() / "cookies.txt";
    const fs::path oneAtATime = c.scratch.Path() / "curl-K.conf";
    const fs::path login = c.scratch.Path() / "curl-login.conf";
    const fs::path atOnce = c.scratch.Path() / "curl-Z.conf";
    {
        std::ofstream k(oneAtATime);
        std::ofstream l(login);
        std::ofstream z(atOnce);
        for (std::ostream* out : {static_cast<std::ostream*>(&k), static_cast<std::ostream*>(&l),
                                  static_cast<std::ostream*>(&z)}) {
            *out << "silent\nshow-error\nfail-early\n";
        }
        WriteRequest(k, c.url + "/script/update.php", "", c.service.LoginBody(), "/dev/null");
        WriteRequest(l, c.url + "/script/update.php", "", c.service.LoginBody(), "/dev/null");
        l << "cookie-jar = \"" << jar.string() << "\"\n";
        for (std::size_t i = 0; i < listed.size(); ++i) {
            const std::string output = (peer / listed[i].second).string();
            k << "next\ncreate-dirs\n";
            WriteRequest(k, c.url + "/script/get.php", "", "f=" + std::to_string(i), output);
            z << (i > 0 ? "next\n" : "") << "create-dirs\n";
            WriteRequest(z, c.url + "/script/get.php", jar.string(), "f=" + std::to_string(i),
                         output);
        }
        k << "next\n";
        WriteRequest(k, c.url + "/script/get.php", "", "f=-1", "/dev/null");
        z << "next\n";
        WriteRequest(z, c.url + "/script/get.php", jar.string(), "f=-1", "/dev/null");
    }
    Programs programs = MakeCards(o, c.service, c.url, "2g");
    const fs::path status = c.scratch.Path() / "status.txt";
    const auto program = [&](bench::Card& card, bench::Outcome& outcome) {
        fs::remove_all(card.Path() / "sw");
        fs::remove(card.Path() / "ver.dat");
        outcome = card.RunProgram(status.string());
        const bool done = outcome.ok && CountFiles(card.Path() / "sw") == paths.size() &&
                          CountOccurrences(ReadAll(status), "Downloading file: ") == paths.size() &&
                          fs::exists(card.Path() / "ver.dat");
        fs::remove_all(card.Path() / "sw");
        return done;
    };
    const auto checked = [&](double seconds) {
        const bool whole = CountFiles(peer / "sw") == paths.size();
        fs::remove_all(peer / "sw");
        return whole ? seconds : -1;
    };
    const std::string parallel = std::to_string(o.parallel);
    std::vector<std::pair<std::string, std::function<double()>>> peers{
        {"curl -K",
         [&] {
             return checked(Timed({"curl", "-K", oneAtATime.string()}));
         }},
        {"curl -Z " + parallel,
         [&] {
             fs::remove(jar);
             const double first = Timed({"curl", "-K", login.string()});
             const double rest = first < 0 ? -1
                                           : Timed({"curl", "-Z", "-sS", "--parallel-max", parallel,
                                                    "-K", atOnce.string()});
             char detail[64];
             std::snprintf(detail, sizeof detail, " (login %.3f s, files %.3f s)", first, rest);
             g_detail = detail;
             return rest < 0 ? -1 : checked(first + rest);
         }},
    };
    std::erase_if(peers, [&](const auto& candidate) {
        return !o.Measures(candidate.first.starts_with("curl -K") ? "curl-K" : "curl-Z");
    });
    char what[96];
    std::snprintf(what, sizeof what, "fresh card, %ld files, %.1f MB", o.freshFiles,
                  static_cast<double>(bytes) / 1e6);
    const bool ok = EachRoundTrip(c, what, [&](double rtt, const std::string& label) {
        return Measure(o, label, programs, program, peers, rtt);
    });
    fs::remove_all(c.service.Catalogue() / "sw");
    return ok;
}

bool CurrentCase(Context& c) {
    const NetOptions& o = c.options;
    std::mt19937_64 random(1);
    const auto paths = bench::WriteCardFiles(c.service.Catalogue(), o.currentFiles, random);
    const std::uintmax_t bytes = bench::TotalSize(c.service.Catalogue(), paths);
    Programs programs = MakeCards(o, c.service, c.url, "2g");
    // Every card holds every file of the list (none stamp-checked), so the run compares them
    // all and downloads nothing.
    for (const auto& card : programs.cards) {
        fs::copy(c.service.Catalogue() / "sw", card->Path() / "sw", fs::copy_options::recursive);
    }
    const fs::path status = c.scratch.Path() / "status.txt";
    const auto program = [&](bench::Card& card, bench::Outcome& outcome) {
        outcome = card.RunProgram(status.string());
        const std::string text = ReadAll(status);
        return outcome.ok && text.find("Downloading") == std::string::npos &&
               !fs::exists(card.Path() / "ver.dat");
    };
    const fs::path cardFiles = programs.cards.front()->Path() / "sw";
    double lastLogin = 0;
    double lastMd5sum = 0;
    const fs::path phases = c.scratch.Path() / "login-phases.txt";
    const std::vector<std::pair<std::string, std::function<double()>>> peers{
        {"login + md5sum",
         [&] {
             // Its connection's handshake and the list's first and last byte, as curl saw them.
             const std::string format =
                 "connected %{time_connect} s, list from %{time_starttransfer} to %{time_total} s";
             lastLogin = Timed({"curl", "-sS", "--fail", "-d", c.service.LoginBody(), "-o",
                                "/dev/null", "-w", format, c.url + "/script/update.php"},
                               phases.string());
             lastMd5sum =
                 Timed({"find", cardFiles.string(), "-type", "f", "-exec", "md5sum", "{}", "+"});
             char detail[64];
             std::snprintf(detail, sizeof detail, " (login %.3f s: ", lastLogin);
             g_detail = detail + ReadAll(phases);
             std::snprintf(detail, sizeof detail, "; md5sum %.3f s)", lastMd5sum);
             g_detail += detail;
             return lastLogin < 0 || lastMd5sum < 0 ? -1 : lastLogin + lastMd5sum;
         }},
    };
    char what[96];
    std::snprintf(what, sizeof what, "current card, %ld files, %.1f MB", o.currentFiles,
                  static_cast<double>(bytes) / 1e6);
    const bool ok = EachRoundTrip(c, what, [&](double rtt, const std::string& label) {
        return Measure(o, label, programs, program, peers, rtt);
    });
    fs::remove_all(c.service.Catalogue() / "sw");
    return ok;
}

bool BigCase(Context& c) {
    const NetOptions& o = c.options;
    const std::uintmax_t bytes = static_cast<std::uintmax_t>(o.mib) << 20;
    std::mt19937_64 random(2);
    bench::WriteRandomFile(c.service.Catalogue() / "big.bin", bytes, random);
    const std::string room = std::to_string(o.mib + 256) + "m";
    Programs programs = MakeCards(o, c.service, c.url, room);
    bench::Scratch peer("peer", room);
    const fs::path target = peer.Path() / "big.bin";
    const fs::path config = c.scratch.Path() / "curl-big.conf";
    {
        std::ofstream out(config);
        out << "silent\nshow-error\nfail-early\n";
        WriteRequest(out, c.url + "/script/update.php", "", c.service.LoginBody(), "/dev/null");
        out << "next\n";
        WriteRequest(out, c.url + "/script/get.php", "", "f=0", target.string());
    }
    const auto program = [&](bench::Card& card, bench::Outcome& outcome) {
        fs::remove(card.Path() / "ver.dat");
        outcome = card.RunProgram();
        std::error_code ec;
        const bool done = outcome.ok && fs::file_size(card.Path() / "big.bin", ec) == bytes;
        fs::remove(card.Path() / "big.bin");
        return done;
    };
    const std::vector<std::pair<std::string, std::function<double()>>> peers{
        {"curl -o + md5sum",
         [&] {
             fs::remove(target);
             const double curl = Timed({"curl", "-K", config.string()});
             std::error_code ec;
             const double md5sum = curl < 0 || fs::file_size(target, ec) != bytes + 2
                                       ? -1
                                       : Timed({"md5sum", target.string()});
             fs::remove(target);
             char detail[64];
             std::snprintf(detail, sizeof detail, " (curl %.3f s, md5sum %.3f s)", curl, md5sum);
             g_detail = detail;
             return curl < 0 || md5sum < 0 ? -1 : curl + md5sum;
         }},
    };
    const bool ok = EachRoundTrip(c, "one file of " + std::to_string(o.mib) + " MiB",
                                  [&](double rtt, const std::string& label) {
                                      return Measure(o, label, programs, program, peers, rtt);
                                  });
    fs::remove(c.service.Catalogue() / "big.bin");
    return ok;
}

void PrintSummary() {
    std::printf("\nsummary (best of each; ratio = velqa / peer)\n");
    for (const Row& row : g_rows) {
        std::printf("%s\n", row.what.c_str());
        for (const auto& peer : row.peers) {
            bench::PrintFigure((peer.first + " s").c_str(), bench::Best(peer.second), "s");
        }
        for (const auto& runs : row.programs) {
            const std::string prefix = runs.name == "velqa" ? "" : runs.name + " ";
            bench::PrintFigure((prefix + "velqa b s").c_str(), bench::Best(runs.seconds), "s");
            bench::PrintFigure((prefix + "velqa b cpu s").c_str(), bench::Best(runs.cpuSeconds),
                               "s");
            for (const auto& peer : row.peers) {
                bench::PrintFigure((prefix + "ratio vs " + peer.first).c_str(),
                                   bench::Best(runs.seconds) / bench::Best(peer.second));
            }
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    const NetOptions options = ParseNetOptions(argc, argv);
    if (::geteuid() != 0) {
        std::fprintf(stderr, "network_bench: needs root (network namespaces, tap devices)\n");
        return 1;
    }
    for (const char* tool : {"ip", "vde_switch", "wirefilter", "curl", "md5sum"}) {
        if (!OnPath(tool)) {
            std::fprintf(stderr,
                         "network_bench: %s is missing (scripts/lib.sh: install_packages "
                         "\"${VELQA_NETBENCH_PACKAGES[@]}\")\n",
                         tool);
            return 1;
        }
    }
    // A mount namespace of its own, before any thread: the cards' tmpfs mounts go with it.
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        std::perror("network_bench: a mount namespace of its own");
        return 1;
    }
    std::string pattern = (fs::temp_directory_path() / "velqa-netbench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    g_folder = pattern;
    ::setenv("TMPDIR", pattern.c_str(), 1);  // every scratch folder below it
    for (const char* name : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy",
                             "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
        ::unsetenv(name);  // the service is reached directly, in the benchmark's namespace
    }
    WatchForInterrupts();

    int status = 1;
    {
        bench::Service service(std::to_string(options.mib + 512) + "m");
        bench::Scratch scratch("output", "256m");
        Link link(g_folder);
        if (!link.Ok()) {
            std::fprintf(stderr, "network_bench: the namespaces could not be joined\n");
        } else if (!link.Shape(options.rtts.front(), options.rateKiB)) {
            std::fprintf(stderr, "network_bench: the wirefilter did not start\n");
        } else {
            NetService server(link, service.Catalogue().parent_path(), options.sessionLockMs);
            if (server.Url().empty() || !link.EnterClientSide()) {
                std::fprintf(stderr, "network_bench: the service did not start\n");
            } else {
                Context context{options, link, service, server.Url(), scratch};
                std::printf("network_bench: %s, best of %ld%s\n", server.Url().c_str(),
                            options.runs,
                            options.sessionLockMs >= 0
                                ? (", session lock with " + std::to_string(options.sessionLockMs) +
                                   " ms scripts")
                                      .c_str()
                                : "");
                bool ok = true;
                for (const std::string& c : options.cases) {
                    ok = ok && (c == "fresh"     ? FreshCase(context)
                                : c == "current" ? CurrentCase(context)
                                                 : BigCase(context));
                }
                if (ok) {
                    PrintSummary();
                    status = 0;
                }
            }
        }
    }
    RemoveFolder();
    return status;
}
