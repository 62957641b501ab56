#pragma once
// What the card benchmarks (fresh_card, current_card, big_file) share. Each runs the real
// program as a user would, `velqa b` in the console from a card on a tmpfs, against the
// reference service running as a process of its own, and runs the peer tool on the same
// files in the same process run, alternating with the program. Times are wall-clock seconds
// of the whole process, from spawn to exit; the best of the repetitions counts, so that a
// machine shared with other work shows what the program can do. Working memory is the
// program's peak resident size minus the peak of the idle program (`velqa` without "b",
// which maps the same libraries and ends at once), both from wait4's rusage.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace bench {

// The command line of a benchmark: --files N (default `files`), --runs N (default 5),
// --mib N (default `mib`), --before PATH (an earlier build of velqa, measured in the same
// runs, each time right after the program, so that both meet the same machine).
// VELQA_BENCH_PROGRAM replaces the program measured; VELQA_BENCH_PROXY, when set, is written
// as the card's Proxy setting ("direct": no proxy, and no question to the desktop's sources).
struct Options {
    long files = 0;
    long runs = 5;
    long mib = 0;
    std::string program;  // the velqa executable
    std::string before;   // an earlier velqa executable, or empty
};
Options ParseOptions(int argc, char** argv, long files, long mib);

// One finished child process.
struct Outcome {
    bool ok = false;        // exit status 0
    int status = -1;        // exit status, or -1 when it did not exit
    double seconds = 0;     // wall-clock, spawn to exit
    double cpuSeconds = 0;  // user + system
    long peakRssKiB = 0;    // ru_maxrss
    std::string errorText;  // what it wrote to standard error (at most 4 KiB kept)
};

// Runs `argv` in `folder` with `environment` added to this process's environment, standard
// output going to `outputPath` (default: discarded). It is started through /bin/sh (a few
// milliseconds) so that its peak resident size is its own and not this process's.
Outcome RunProcess(const std::vector<std::string>& argv, const std::string& folder = ".",
                   const std::vector<std::string>& environment = {},
                   const std::string& outputPath = "/dev/null");

// A new folder below the temporary folder with a tmpfs of `size` mounted on it ("2g"); a
// plain folder when this process may not mount. Removed with its content.
// With VELQA_BENCH_CARD=vfat (or "vfat:OPTIONS") the cards ("card" and "peer" scratches) are
// FAT32 images of that size instead, mounted through a loop device with those options (default
// "utf8"), as a card in a reader is: scripts/powercut --bench runs the benchmark that way in its
// user-mode kernel. With VELQA_BENCH_DEVICE=W, C or P as well, each is a slow card of that model
// instead of a loop device (the program VELQA_SLOW_CARD, bench/slow_card, serving the image as
// /dev/nbdN), whose counts DeviceCounts() reads.
class Scratch {
  public:
    Scratch(const std::string& tag, const std::string& size);
    ~Scratch();
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
    const std::filesystem::path& Path() const { return path_; }
    bool Mounted() const { return mounted_; }
    // "tmpfs", "FAT32 (-o OPTIONS)" or "a plain folder".
    std::string Kind() const;
    // Whether written data waits in memory until it is flushed (a FAT card): the benchmarks
    // then count a `sync` of the card after each writer, as a person waits for it before
    // pulling the card.
    bool NeedsSync() const { return !image_.empty(); }
    // `sync -f` of this scratch's file system.
    Outcome Sync() const;
    // What the slow card behind it has done so far (all zero without one).
    struct DeviceCounts {
        long writes = 0;
        long flushes = 0;
        double busySeconds = 0;
    };
    DeviceCounts Counts() const;

  private:
    bool StartSlowCard(const std::string& server);

    std::filesystem::path path_;
    std::string image_;    // the FAT image behind it, when it is one
    std::string options_;  // its mount options
    std::string model_;    // the slow card's model, or empty
    std::string stats_;    // its counts file
    pid_t cardPid_ = 0;    // the slow card's server
    bool mounted_ = false;
};

// The counts of `after` less those of `before`.
Scratch::DeviceCounts operator-(const Scratch::DeviceCounts& after,
                                const Scratch::DeviceCounts& before);

// Starts the reference service `exe` serving `dataDir` as a process of its own; on success
// `pid` and `url` (from its "listening on URL" line) are set.
bool StartServiceProcess(const std::string& exe, const std::filesystem::path& dataDir, pid_t* pid,
                         std::string* url);
// Ends the service process started above, if any, and waits for it.
void StopServiceProcess(pid_t* pid);

// The reference service on a data folder of its own (on a tmpfs) with one unit, serving an
// empty catalogue until files are put into Catalogue().
class Service {
  public:
    explicit Service(const std::string& tmpfsSize);
    ~Service();
    Service(const Service&) = delete;
    Service& operator=(const Service&) = delete;

    std::filesystem::path Catalogue() const;
    bool Start();  // then Url() answers
    const std::string& Url() const { return url_; }
    const std::string& Serial() const { return serial_; }
    const std::string& Password() const { return password_; }
    // The body of the program's update request for this unit in batch mode.
    std::string LoginBody() const;

  private:
    Scratch scratch_;
    std::string serial_;
    std::string password_;
    pid_t pid_ = 0;
    std::string url_;
};

// A card for the program: `velqa` copied onto it, with velqa.ini naming the service (started
// before) and pass.ini holding the unit's serial number and password.
class Card {
  public:
    Card(const std::string& program, const Service& service, const std::string& tmpfsSize);
    const std::filesystem::path& Path() const { return scratch_.Path(); }
    bool Mounted() const { return scratch_.Mounted(); }
    std::string Kind() const { return scratch_.Kind(); }
    bool NeedsSync() const { return scratch_.NeedsSync(); }
    Outcome Sync() const { return scratch_.Sync(); }
    Scratch::DeviceCounts Counts() const { return scratch_.Counts(); }
    // `velqa b` on the card, its status text going to `outputPath`.
    Outcome RunProgram(const std::string& outputPath = "/dev/null") const;
    // `velqa` without arguments: starts, prints its hint and ends (exit status 2).
    Outcome RunIdleProgram() const;

  private:
    Scratch scratch_;
    Scratch home_;  // XDG_DATA_HOME of the program: its sealing key
};

// The card files of the benchmarks: `count` files of 4-64 KiB below "sw" (100 folders),
// written at `root`; returns their paths relative to `root`, "/"-separated.
std::vector<std::string> WriteCardFiles(const std::filesystem::path& root, long count,
                                        std::mt19937_64& random);
// `paths` in the order of the service's list (by list path, "\\"-separated): pairs of the list
// path and the path, so that a file's place is its index in "/script/get.php".
std::vector<std::pair<std::string, std::string>> ListOrder(const std::vector<std::string>& paths);

// The sum of the sizes of `paths` below `root`.
std::uintmax_t TotalSize(const std::filesystem::path& root, const std::vector<std::string>& paths);
void WriteRandomFile(const std::filesystem::path& path, std::size_t size, std::mt19937_64& random);

// What the runs of one program gave.
struct ProgramRuns {
    std::string name;  // "velqa", "before"
    std::vector<double> seconds;
    std::vector<double> cpuSeconds;
    std::vector<Scratch::DeviceCounts> device;  // what the slow card did in each run
    long peakRssKiB = 0;                        // the largest of all runs
    long idleRssKiB = 0;                        // the idle program's smallest

    void Add(const Outcome& outcome, const Scratch::DeviceCounts& counts = {});
    void MeasureIdle(const Card& card);
    double WorkingMemoryMiB() const;
    // Prints its figures and its ratio to `peerSeconds` (best of the peer's runs).
    void Print(const char* ratioName, double peerSeconds) const;
};

// Prints the slow card's counts of the fastest of `seconds` ("NAME_card_writes" and so on),
// when there was a slow card.
void PrintDeviceCounts(const std::string& name, const std::vector<double>& seconds,
                       const std::vector<Scratch::DeviceCounts>& device);

// Best (smallest) of `values`.
double Best(const std::vector<double>& values);
long Best(const std::vector<long>& values);

// Prints one result line, "name value", for the summary.
void PrintFigure(const char* name, double value, const char* unit = "");

}  // namespace bench
