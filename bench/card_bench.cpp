#include "bench/card_bench.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string_view>

#include "channel/status_channel.h"
#include "platform/process.h"
#include "service/data_dir.h"
#include "update/update_request.h"

extern char** environ;

namespace bench {
namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

// atol gives 0 for text that is no number, so "abc", "0" and "-3" all yield the fallback, while
// "12x" yields 12.
long Number(const char* text, long fallback) {
    const long value = text != nullptr ? std::atol(text) : 0;
    return value > 0 ? value : fallback;
}

double Seconds(const timeval& tv) {
    return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6;
}

}  // namespace

Options ParseOptions(int argc, char** argv, long files, long mib) {
    Options options;
    options.files = files;
    options.mib = mib;
    // Flags and values are taken in pairs; the condition guarantees that argv[i + 1] is a real
    // value.
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string flag = argv[i];
        if (flag == "--files") {
            options.files = Number(argv[i + 1], files);
        } else if (flag == "--runs") {
            options.runs = Number(argv[i + 1], options.runs);
        } else if (flag == "--mib") {
            options.mib = Number(argv[i + 1], mib);
        } else if (flag == "--before") {
            options.before = argv[i + 1];
        } else {
            std::fprintf(stderr, "unknown option %s\n", argv[i]);
            std::exit(2);
        }
    }
    const char* program = std::getenv("VELQA_BENCH_PROGRAM");
    // A variable that is set but empty counts as not set.
    options.program = program != nullptr && *program != '\0' ? program : VELQA_EXE;
    return options;
}

// The program is started by a small shell that forks it and ends at once; this process is a
// subreaper, so the program becomes its child and wait4 still gives its rusage. Started
// directly, the program's peak resident size would be at least this process's own: a child
// made by posix_spawn (or fork) inherits the memory counters of the process it came from,
// and an exec keeps the highest one.
Outcome RunProcess(const std::vector<std::string>& argv, const std::string& folder,
                   const std::vector<std::string>& environment, const std::string& outputPath) {
    // Static, so the process asks for this role once, at the first call. If it is refused, the
    // command is started directly and its peak size may include this process's.
    static const bool subreaper = ::prctl(PR_SET_CHILD_SUBREAPER, 1) == 0;
    Outcome outcome;
    // "sh" becomes $0, so the command itself is "$@". It runs in the background with descriptor 3
    // closed, so it does not inherit the pipe; the shell then writes the command's process id to
    // that pipe.
    std::vector<std::string> launch = {"/bin/sh", "-c", "\"$@\" 3>&- & echo $! >&3", "sh"};
    if (!subreaper) {
        launch.clear();
    }
    launch.insert(launch.end(), argv.begin(), argv.end());
    // These pointers refer into the strings of `launch`, which therefore must not change until the
    // spawn is done.
    std::vector<char*> args;
    for (auto& a : launch) {
        args.push_back(a.data());
    }
    args.push_back(nullptr);
    std::vector<std::string> envText(environment);
    for (char** e = environ; *e != nullptr; ++e) {
        envText.emplace_back(*e);  // the ones given first win
    }
    std::vector<char*> env;
    for (auto& e : envText) {
        env.push_back(e.data());
    }
    env.push_back(nullptr);

    char errorName[] = "/tmp/velqa-bench-stderr-XXXXXX";
    // A file rather than a pipe, so a command that writes a lot to standard error cannot block
    // while this process waits for it. Unlinked at once, it lives until the descriptor is closed.
    // If it cannot be made, standard error stays that of this process.
    const int errorFd = ::mkstemp(errorName);
    ::unlink(errorName);
    int pidPipe[2] = {-1, -1};
    if (subreaper && ::pipe2(pidPipe, O_CLOEXEC) != 0) {
        outcome.errorText = "no pipe";
        return outcome;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, outputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    if (errorFd >= 0) {
        posix_spawn_file_actions_adddup2(&actions, errorFd, 2);
    }
    if (subreaper) {
        // The copy at descriptor 3 survives the exec; the pipe's own descriptors are
        // close-on-exec.
        posix_spawn_file_actions_adddup2(&actions, pidPipe[1], 3);
    }
    // The actions run in the order added. Coming last, the change of folder leaves a relative
    // outputPath relative to this process's folder, while a command such as "./velqa" is found in
    // `folder`.
    posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
    const auto start = Clock::now();
    pid_t launcher = 0;
    const int spawned =
        ::posix_spawnp(&launcher, args[0], &actions, nullptr, args.data(), env.data());
    posix_spawn_file_actions_destroy(&actions);
    pid_t pid = launcher;
    // This process's write end has to be closed before the read, or a shell that ends without
    // writing an id would never give end of file and the loop would hang.
    if (subreaper) {
        ::close(pidPipe[1]);
        std::string text;
        char c = 0;
        while (spawned == 0 && ::read(pidPipe[0], &c, 1) == 1 && c != '\n') {
            text += c;
        }
        ::close(pidPipe[0]);
        // The launcher has to be gone before wait4 below: only when it has ended does the program
        // pass to this process as a child, and until then wait4 would fail with ECHILD.
        if (spawned == 0) {
            int ignored = 0;
            ::waitpid(launcher, &ignored, 0);
        }
        // Without an id the text is empty and atol gives 0, which leads to the error branch below.
        pid = static_cast<pid_t>(std::atol(text.c_str()));
    }
    if (spawned == 0 && pid > 0) {
        int status = 0;
        rusage usage{};
        while (::wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
        }
        outcome.seconds = std::chrono::duration<double>(Clock::now() - start).count();
        outcome.cpuSeconds = Seconds(usage.ru_utime) + Seconds(usage.ru_stime);
        outcome.peakRssKiB = usage.ru_maxrss;
        // A program ended by a signal has no exit status and gets -1, so it never counts as ok.
        outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        outcome.ok = outcome.status == 0;
        // The shell reports a program it cannot start as ending with 127.
        if (outcome.status == 127 && outcome.errorText.empty()) {
            // The text ends in a colon because the shell's own message, read from the error file
            // below, is appended to it.
            outcome.errorText = "cannot start " + argv.front() + ": ";
        }
    } else {
        // posix_spawnp returns the error number instead of setting errno.
        outcome.errorText = "cannot start " + argv.front() + ": " + std::strerror(spawned);
    }
    if (errorFd >= 0) {
        char buffer[4096];
        // The child shares the file offset and has moved it to the end of its output, so reading
        // needs the explicit offset 0. Only the first 4096 bytes are kept.
        const ssize_t n = ::pread(errorFd, buffer, sizeof buffer, 0);
        if (n > 0) {
            outcome.errorText.append(buffer, static_cast<std::size_t>(n));
        }
        ::close(errorFd);
    }
    return outcome;
}

Scratch::Scratch(const std::string& tag, const std::string& size) {
    std::string pattern = (fs::temp_directory_path() / ("velqa-bench-" + tag + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        std::perror("mkdtemp");
        std::exit(1);
    }
    path_ = pattern;
    const char* card = std::getenv("VELQA_BENCH_CARD");
    if ((tag == "card" || tag == "peer") && card != nullptr &&
        std::string_view(card).starts_with("vfat")) {
        options_ = std::string_view(card).starts_with("vfat:") ? card + 5 : "utf8";
        image_ = path_.string() + ".img";
        const char* model = std::getenv("VELQA_BENCH_DEVICE");
        const char* server = std::getenv("VELQA_SLOW_CARD");
        mounted_ = RunProcess({"truncate", "-s", size, image_}).ok &&
                   RunProcess({"mkfs.vfat", "-F", "32", "-n", "VELQA", image_}).ok;
        if (mounted_ && model != nullptr && *model != '\0' && server != nullptr) {
            model_ = model;
            mounted_ = StartSlowCard(server);
        } else if (mounted_) {
            mounted_ = RunProcess({"mount", "-t", "vfat", "-o", "loop,nosuid,nodev," + options_,
                                   image_, path_.string()})
                           .ok;
        }
        if (!mounted_) {
            std::fprintf(stderr, "no FAT card could be mounted at %s\n", path_.c_str());
            std::exit(1);
        }
        return;
    }
    const std::string options = "size=" + size + ",mode=0755";
    mounted_ =
        ::mount("velqa-bench", path_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0;
}

Scratch::~Scratch() {
    if (mounted_) {
        ::umount2(path_.c_str(), image_.empty() ? MNT_DETACH : 0);
    }
    if (cardPid_ > 0) {
        StopServiceProcess(&cardPid_);
    }
    std::error_code ignored;
    fs::remove_all(path_, ignored);
    if (!image_.empty()) {
        fs::remove(image_, ignored);
    }
}

std::string Scratch::Kind() const {
    if (!model_.empty()) {
        return "FAT32 (-o " + options_ + ") on slow card model " + model_;
    }
    if (!image_.empty()) {
        return "FAT32 (-o " + options_ + ")";
    }
    return mounted_ ? "tmpfs" : "a plain folder";
}

Outcome Scratch::Sync() const {
    return RunProcess({"sync", "-f", path_.string()});
}

// Serves the image as /dev/nbdN (N: the next free one) and mounts it.
bool Scratch::StartSlowCard(const std::string& server) {
    static int next = 0;
    for (; next < 16; ++next) {
        const std::string block = "/sys/block/nbd" + std::to_string(next);
        if (!fs::exists(block + "/pid")) {
            break;
        }
    }
    const std::string device = "/dev/nbd" + std::to_string(next);
    const std::string block = "/sys/block/nbd" + std::to_string(next++);
    stats_ = path_.string() + ".stats";
    const char* argv[] = {server.c_str(), device.c_str(), image_.c_str(), "--model",
                          model_.c_str(), "--stats",      stats_.c_str(), nullptr};
    if (::posix_spawn(&cardPid_, server.c_str(), nullptr, nullptr, const_cast<char**>(argv),
                      environ) != 0) {
        cardPid_ = 0;
        return false;
    }
    for (int i = 0; i < 500 && !fs::exists(block + "/pid"); ++i) {
        ::usleep(10 * 1000);
    }
    // A USB reader takes at most 120 KiB a request.
    std::ofstream(block + "/queue/max_sectors_kb") << "120\n";
    return fs::exists(block + "/pid") &&
           RunProcess(
               {"mount", "-t", "vfat", "-o", "nosuid,nodev," + options_, device, path_.string()})
               .ok;
}

Scratch::DeviceCounts Scratch::Counts() const {
    DeviceCounts counts;
    if (stats_.empty()) {
        return counts;
    }
    std::ifstream in(stats_);
    std::string field;
    while (in >> field) {
        const auto eq = field.find('=');
        if (eq == std::string::npos) {
            continue;
        }
        const std::string key = field.substr(0, eq);
        const std::string value = field.substr(eq + 1);
        if (key == "writes") {
            counts.writes = std::atol(value.c_str());
        } else if (key == "flushes") {
            counts.flushes = std::atol(value.c_str());
        } else if (key == "busy_s") {
            counts.busySeconds = std::atof(value.c_str());
        }
    }
    return counts;
}

Scratch::DeviceCounts operator-(const Scratch::DeviceCounts& after,
                                const Scratch::DeviceCounts& before) {
    return {after.writes - before.writes, after.flushes - before.flushes,
            after.busySeconds - before.busySeconds};
}

Service::Service(const std::string& tmpfsSize) : scratch_("service", tmpfsSize) {
    const fs::path data = scratch_.Path() / "data";
    std::string error;
    service::SampleUnit sample;
    // Creates the data folder with one sample unit. Its serial number and password are kept,
    // because both the card's pass.ini and LoginBody log in with them.
    if (!service::InitDataDir(data, &sample, &error)) {
        std::fprintf(stderr, "service data: %s\n", error.c_str());
        std::exit(1);
    }
    serial_ = sample.serial;
    password_ = sample.password;
    fs::remove_all(data / service::kCatalogDir);  // the benchmark's own catalogue
    fs::create_directories(data / service::kCatalogDir);
    // The temporary stream truncates the manifest and closes it at the end of the statement, so it
    // matches the emptied catalogue.
    std::ofstream(data / service::kManifestFile, std::ios::trunc);
}

Service::~Service() {
    // Runs before scratch_ is destroyed, so the process has ended when its data folder is
    // unmounted and removed.
    StopServiceProcess(&pid_);
}

fs::path Service::Catalogue() const {
    return scratch_.Path() / "data" / service::kCatalogDir;
}

// Returns once the service has printed its first line, so a caller can send requests straight
// away. After a failed spawn or an unexpected line *pid is 0 and no child is left behind.
bool StartServiceProcess(const std::string& exe, const fs::path& dataDir, pid_t* pid,
                         std::string* url) {
    int out[2];
    if (::pipe(out) != 0) {
        return false;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    const std::string data = dataDir.string();
    const char* argv[] = {exe.c_str(), "serve", data.c_str(), nullptr};
    const int spawned =
        ::posix_spawn(pid, exe.c_str(), &actions, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (spawned != 0) {
        ::close(out[0]);
        *pid = 0;
        return false;
    }
    std::string line;
    char c = 0;
    // Ends at the newline or, when the service exits early, at end of file; that works because the
    // parent's write end is already closed. A cut-off or empty line then fails the prefix test.
    while (::read(out[0], &c, 1) == 1 && c != '\n') {
        line += c;
    }
    ::close(out[0]);
    const std::string prefix = "listening on ";
    if (line.rfind(prefix, 0) != 0) {
        StopServiceProcess(pid);
        return false;
    }
    *url = line.substr(prefix.size());
    return true;
}

// Setting *pid to 0 makes a second call harmless. The guard also matters because kill with 0 would
// signal this process's whole group. waitpid blocks until the service has ended.
void StopServiceProcess(pid_t* pid) {
    if (*pid > 0) {
        ::kill(*pid, SIGTERM);
        int status = 0;
        ::waitpid(*pid, &status, 0);
        *pid = 0;
    }
}

bool Service::Start() {
    return StartServiceProcess(VELQA_SERVICE_EXE, scratch_.Path() / "data", &pid_, &url_);
}

std::string Service::LoginBody() const {
    UpdateJob job;
    job.serial = serial_;
    job.password = password_;
    job.notify = 1;  // ticked when the window opens
    job.batch = 1;
    // Uses the update module's own function, so a change to the request format reaches the curl
    // login as well.
    return update::UpdateRequestBody(job);
}

Card::Card(const std::string& program, const Service& service, const std::string& tmpfsSize)
    : scratch_("card", tmpfsSize), home_("home", "16m") {
    // copy_file carries the permissions over and throws when the program cannot be read or the
    // card is too small.
    fs::copy_file(program, Path() / "velqa");
    std::ofstream ini(Path() / "velqa.ini");
    ini << "ServerBaseUrl=" << service.Url() << "\n";
    // With a proxy setting the program does not ask the desktop (libproxy) for one.
    if (const char* proxy = std::getenv("VELQA_BENCH_PROXY"); proxy != nullptr && *proxy != 0) {
        ini << "Proxy=" << proxy << "\n";
    }
    std::ofstream(Path() / "pass.ini", std::ios::binary)
        << "serial=" << service.Serial() << "\r\npass=" << service.Password() << "\r\n";
}

Outcome Card::RunProgram(const std::string& outputPath) const {
    // A card mounted "showexec" (as a desktop mounts FAT) runs the program through the loader.
    std::vector<std::string> argv{"./velqa", "b"};
    if (::access((Path() / "velqa").c_str(), X_OK) != 0) {
        // The command becomes loader, ./velqa, b. The loader maps the file itself, so the file
        // needs no execute permission.
        argv.insert(argv.begin(), platform::OwnLoader());
    }
    return RunProcess(argv, Path().string(),
                      {"VELQA_UI=console", "XDG_DATA_HOME=" + home_.Path().string()}, outputPath);
}

// Started just like RunProgram, loader and environment included, so the two peak sizes differ only
// by the work done.
Outcome Card::RunIdleProgram() const {
    std::vector<std::string> argv{"./velqa"};
    if (::access((Path() / "velqa").c_str(), X_OK) != 0) {
        argv.insert(argv.begin(), platform::OwnLoader());
    }
    return RunProcess(argv, Path().string(),
                      {"VELQA_UI=console", "XDG_DATA_HOME=" + home_.Path().string()});
}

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

std::uintmax_t TotalSize(const fs::path& root, const std::vector<std::string>& paths) {
    std::uintmax_t bytes = 0;
    for (const auto& p : paths) {
        // Throws when one of the files is missing.
        bytes += fs::file_size(root / p);
    }
    return bytes;
}

void WriteRandomFile(const fs::path& path, std::size_t size, std::mt19937_64& random) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
    // 8192 words of 8 bytes make a block of 64 KiB. A size of 100000 is written as 65536 and then
    // 34464 bytes, but the generator always advances by whole blocks; a size of 0 leaves an empty
    // file.
    std::vector<std::uint64_t> block(8192);
    while (size > 0) {
        for (auto& word : block) {
            word = random();
        }
        const std::size_t n = std::min(size, block.size() * sizeof(std::uint64_t));
        out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
        size -= n;
    }
}

std::vector<std::string> WriteCardFiles(const fs::path& root, long count, std::mt19937_64& random) {
    // Both bounds are included. With the same seed and count, the sizes and contents come out the
    // same each time.
    std::uniform_int_distribution<std::size_t> size(std::size_t{4} * 1024, std::size_t{64} * 1024);
    std::vector<std::string> paths;
    for (long i = 0; i < count; ++i) {
        // File 205 becomes "sw/5/file205.bin".
        paths.push_back("sw/" + std::to_string(i % 100) + "/file" + std::to_string(i) + ".bin");
        WriteRandomFile(root / paths.back(), size(random), random);
    }
    return paths;
}

void ProgramRuns::Add(const Outcome& outcome, const Scratch::DeviceCounts& counts) {
    device.push_back(counts);
    seconds.push_back(outcome.seconds);
    cpuSeconds.push_back(outcome.cpuSeconds);
    peakRssKiB = std::max(peakRssKiB, outcome.peakRssKiB);
}

void ProgramRuns::MeasureIdle(const Card& card) {
    std::vector<long> idle;
    for (int i = 0; i < 3; ++i) {
        // The outcome's ok is not checked, because the idle program ends with status 2 even when
        // all went well.
        idle.push_back(card.RunIdleProgram().peakRssKiB);
    }
    idleRssKiB = Best(idle);
}

double ProgramRuns::WorkingMemoryMiB() const {
    // A peak of 30720 KiB over an idle 10240 KiB gives 20 MiB. Without MeasureIdle the idle size
    // is 0 and the whole peak is reported.
    return static_cast<double>(peakRssKiB - idleRssKiB) / 1024.0;
}

void ProgramRuns::Print(const char* ratioName, double peerSeconds) const {
    const std::string prefix = name == "velqa" ? "" : name + "_";
    const auto figure = [&](const std::string& what, double value, const char* unit) {
        PrintFigure((prefix + what).c_str(), value, unit);
    };
    figure("velqa_b_s", Best(seconds), "s");
    figure("velqa_b_cpu_s", Best(cpuSeconds), "s");
    figure(ratioName, peerSeconds > 0 ? Best(seconds) / peerSeconds : 0, "");
    figure("peak_rss_mib", static_cast<double>(peakRssKiB) / 1024.0, "MiB");
    figure("idle_rss_mib", static_cast<double>(idleRssKiB) / 1024.0, "MiB");
    figure("working_memory_mib", WorkingMemoryMiB(), "MiB");
    PrintDeviceCounts(prefix + "velqa", seconds, device);
}

void PrintDeviceCounts(const std::string& name, const std::vector<double>& seconds,
                       const std::vector<Scratch::DeviceCounts>& device) {
    if (seconds.empty() || device.size() != seconds.size()) {
        return;
    }
    const auto best = static_cast<std::size_t>(std::min_element(seconds.begin(), seconds.end()) -
                                               seconds.begin());
    const Scratch::DeviceCounts& d = device[best];
    if (d.writes == 0 && d.flushes == 0) {
        return;
    }
    PrintFigure((name + "_card_writes").c_str(), static_cast<double>(d.writes));
    PrintFigure((name + "_card_flushes").c_str(), static_cast<double>(d.flushes));
    PrintFigure((name + "_card_busy_s").c_str(), d.busySeconds, "s");
}

double Best(const std::vector<double>& values) {
    // min_element on an empty vector returns end(), which must not be dereferenced, hence the 0.
    return values.empty() ? 0 : *std::min_element(values.begin(), values.end());
}

long Best(const std::vector<long>& values) {
    return values.empty() ? 0 : *std::min_element(values.begin(), values.end());
}

void PrintFigure(const char* name, double value, const char* unit) {
    std::printf("  %-34s %10.3f %s\n", name, value, unit);
}

}  // namespace bench
