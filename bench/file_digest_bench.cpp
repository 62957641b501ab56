// FileDigest next to md5sum on the same files, page cache warm for both: many small card
// files (4-64 KiB, as a card's software holds them) and one large file. Reported per run:
// the time of each and ratio_vs_md5sum (below 1 means FileDigest is faster).
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "platform/card.h"
#include "platform/unique_fd.h"
#include "update/file_digest.h"

// Fills a temporary folder with pseudo-random files and times two ways of hashing them:
// update::FileDigest called in this process, and a shell that starts find and md5sum. The file
// list kept while writing drives the first, while the second walks the folder itself. Compare
// reads the files once untimed, then runs both inside each iteration, so the library's own time
// column covers the two together and the counters tell them apart.
extern char** environ;

namespace {

class BenchCard {
  public:
    BenchCard() {
        // mkdtemp overwrites the X's in place, so it needs this writable copy. If it fails, m_path
        // stays empty and the destructor has nothing to remove.
        std::string pattern = (std::filesystem::temp_directory_path() / "velqa-bench-XXXXXX");
        if (::mkdtemp(pattern.data()) != nullptr) {
            m_path = pattern;
        }
    }
    ~BenchCard() {
        std::error_code ignored;
        std::filesystem::remove_all(m_path, ignored);
    }
    const std::string& Path() const { return m_path; }

    void Write(const std::string& relative, std::size_t size, std::mt19937& random) {
        const auto path = std::filesystem::path(m_path) / relative;
        std::filesystem::create_directories(path.parent_path());
        std::string bytes(size, '\0');
        for (char& c : bytes) {
            c = static_cast<char>(random());
        }
        // The temporary stream closes at the end of this statement, so the bytes have left its
        // buffer before a reader opens the file.
        std::ofstream(path, std::ios::binary).write(bytes.data(), bytes.size());
        m_files.push_back(relative);
    }
    const std::vector<std::string>& Files() const { return m_files; }

  private:
    std::string m_path;
    std::vector<std::string> m_files;
};

double Seconds(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Runs `find DIR -type f -exec md5sum {} +` with its output discarded; seconds taken.
double Md5sumSeconds(const std::string& dir) {
    const std::string command = "find '" + dir + "' -type f -exec md5sum {} + > /dev/null";
    // The measured time therefore includes starting the shell, find and md5sum, not just the
    // hashing.
    const char* argv[] = {"/bin/sh", "-c", command.c_str(), nullptr};
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = 0;
    if (::posix_spawn(&pid, "/bin/sh", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) {
        return 0;
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return Seconds(start);
}

double DigestSeconds(const BenchCard& card) {
    // The root is opened before the clock starts; the files are then named relative to it, as
    // Write recorded them.
    platform::UniqueFd root;
    platform::OpenCardRoot(card.Path(), &root);
    const auto start = std::chrono::steady_clock::now();
    for (const auto& file : card.Files()) {
        unsigned char digest[16];
        benchmark::DoNotOptimize(update::FileDigest(root.Get(), file, digest));
    }
    return Seconds(start);
}

void Compare(benchmark::State& state, const BenchCard& card) {
    DigestSeconds(card);  // warm the page cache
    double ours = 0;
    double theirs = 0;
    for (auto _ : state) {
        // Both sides run back to back, so a change in machine load tends to touch both.
        ours += DigestSeconds(card);
        theirs += Md5sumSeconds(card.Path());
    }
    const auto n = static_cast<double>(state.iterations());
    // Sums of seconds become a mean in milliseconds: 0.6 s over 3 iterations gives 200.
    state.counters["digest_ms"] = ours / n * 1e3;
    state.counters["md5sum_ms"] = theirs / n * 1e3;
    // A failed spawn adds 0, so if none succeeded the ratio is reported as 0 instead of dividing
    // by zero.
    state.counters["ratio_vs_md5sum"] = theirs > 0 ? ours / theirs : 0;
}

void BM_DigestSmallFiles(benchmark::State& state) {
    BenchCard card;
    std::mt19937 random(1);
    std::uniform_int_distribution<std::size_t> size(4 * 1024, 64 * 1024);
    for (int i = 0; i < state.range(0); ++i) {
        // Spreads the files over 50 folders: 2000 files make 40 in each, and number 137 becomes
        // sw/37/file137.bin.
        card.Write("sw/" + std::to_string(i % 50) + "/file" + std::to_string(i) + ".bin",
                   size(random), random);
    }
    Compare(state, card);
}
BENCHMARK(BM_DigestSmallFiles)->Arg(2000)->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_DigestLargeFile(benchmark::State& state) {
    BenchCard card;
    std::mt19937 random(2);
    // The argument is in MiB: 256 << 20 is 268,435,456 bytes.
    card.Write("large.bin", static_cast<std::size_t>(state.range(0)) << 20, random);
    Compare(state, card);
}
BENCHMARK(BM_DigestLargeFile)->Arg(256)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
