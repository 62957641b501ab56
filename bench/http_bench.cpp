// HTTP client benchmark against the reference update service on loopback, in the same run as
// its peers:
//   small POSTs through one CHttpClient   vs  a bare libcurl loop on one reused handle
//   a large file streamed to disk         vs  `curl -o FILE` from the same service
// Prints ratios (peer time / our time, fastest repetition of each: 1.0 is as fast, above is
// faster) and the peak resident memory of this process, which holds the client and the service.
//
// VELQA_BENCH_DOWNLOAD_MIB sets the size of the large file (default 256).

#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "net/http_client.h"
#include "net/service_contract.h"
#include "service/data_dir.h"
#include "service/update_service.h"

// Run hands this to posix_spawnp, so each curl child inherits the environment of the benchmark.
extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace contract = net::contract;

// These names are both the registration names and the keys under which KeepingReporter files its
// times; main passes the same constants to Ratio, so a name spelled differently in one place would
// give a ratio of 0.
constexpr const char* kPostsOurs = "small_post/CHttpClient";
constexpr const char* kPostsPeer = "small_post/bare_libcurl";
constexpr const char* kDownloadOurs = "download_to_file/CHttpClient";
constexpr const char* kDownloadPeer = "download_to_file/curl_-o";

// A data folder with one large catalogue file, served in process.
struct Environment {
    fs::path root;
    fs::path data;
    service::SampleUnit unit;
    std::unique_ptr<service::UpdateService> service;
    std::string base;
    std::string login;
    std::string bigIndex;  // "f=<index of the large file>"
    // Bytes of the file alone; the service's answer is two bytes longer, which both download
    // checks add.
    std::uint64_t bigSize = 0;
    fs::path cookieJar;
    // Set only by the last step of the constructor. Each earlier failure returns with it still
    // false, and main then stops before a benchmark runs.
    bool ready = false;

    Environment() {
        std::string pattern = (fs::temp_directory_path() / "velqa-bench-XXXXXX").string();
        // mkdtemp writes the final name into the buffer it is given, so the pattern has to be a
        // mutable string. root is set only after it succeeds, so the destructor removes only a
        // folder made here.
        if (::mkdtemp(pattern.data()) == nullptr) {
            return;
        }
        root = pattern;
        data = root / "data";
        std::string error;
        if (!service::InitDataDir(data, &unit, &error)) {
            std::fprintf(stderr, "init: %s\n", error.c_str());
            return;
        }
        const char* mib = std::getenv("VELQA_BENCH_DOWNLOAD_MIB");
        // Shifting by 20 turns MiB into bytes: 256 becomes 268435456.
        bigSize = std::uint64_t(mib != nullptr ? std::atoi(mib) : 256) << 20;
        {
            std::ofstream out(data / "catalog" / "zz_big.bin", std::ios::binary);
            std::vector<char> block(1 << 20);
            for (std::size_t i = 0; i < block.size(); ++i) {
                block[i] = static_cast<char>((i * 2654435761u) >> 13);
            }
            // bigSize is a whole number of MiB and the block is exactly one, so the loop ends on
            // bigSize without a partial block. The exact size matters because the downloads are
            // checked against it.
            for (std::uint64_t written = 0; written < bigSize; written += block.size()) {
                out.write(block.data(), static_cast<std::streamsize>(block.size()));
            }
        }
        service = std::make_unique<service::UpdateService>(data);
        // Port 0 asks for any free port, so the base address is read only after the start.
        if (service->Start("127.0.0.1", 0) < 0) {
            std::fprintf(stderr, "service: %s\n", service->Error().c_str());
            return;
        }
        base = service->BaseUrl();
        login = "serial=" + unit.serial + "&pwd=" + unit.password +
                "&clientversion=" VELQA_CLIENT_VERSION;
        // The large file sorts last in the list.
        net::CHttpClient client;
        client.AddParam(login);
        client.SetUrl(base + std::string(contract::kUpdateScript));
        // The length check covers the reads of answer[2] and answer[3] below.
        if (client.Perform() != 0 || client.ResponseLength() < 4) {
            std::fprintf(stderr, "login failed\n");
            return;
        }
        const auto* answer = reinterpret_cast<const unsigned char*>(client.ResponseData());
        // Bytes 2 and 3 are read as a big-endian count, and indices start at 0, so the last file
        // is the count less one: bytes 1 and 2 give 258 and "f=257".
        bigIndex = "f=" + std::to_string(answer[2] * 256 + answer[3] - 1);
        cookieJar = root / "cookies.txt";
        // The curl program gets a login of its own, since each download is a new process: -c saves
        // the session cookie here and DownloadCurlCli sends it back with -b.
        ready = Run({"curl", "-s", "-o", "/dev/null", "-c", cookieJar.string(), "-d", login,
                     base + std::string(contract::kUpdateScript)}) == 0;
    }

    // The service is stopped before the folder it serves from is deleted. It is null when the
    // constructor returned early. The error_code overload keeps a failed removal from throwing out
    // of the destructor.
    ~Environment() {
        if (service) {
            service->Stop();
        }
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }

    // Runs a program found on PATH and waits for it. Returns its exit code, or -1 if it could not
    // be started or was ended by a signal. The arguments are taken by value because argv needs
    // mutable pointers, which stay valid as args is not changed afterwards.
    static int Run(std::vector<std::string> args) {
        std::vector<char*> argv;
        for (auto& arg : args) {
            argv.push_back(arg.data());
        }
        argv.push_back(nullptr);
        pid_t pid = 0;
        if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
            return -1;
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
};

// Benchmark functions receive only their State, so they reach the environment through this
// pointer. It refers to a local of main and is set before the benchmarks run.
Environment* g_env = nullptr;

// The login happens before the loop and so is not timed; the loop then times the two-byte answers
// to "f=-1" on the same client.
void SmallPostsOurs(benchmark::State& state) {
    net::CHttpClient client;
    client.AddParam(g_env->login);
    client.SetUrl(g_env->base + std::string(contract::kUpdateScript));
    if (client.Perform() != 0) {
        state.SkipWithError("login failed");
        return;
    }
    const std::string url = g_env->base + std::string(contract::kGetScript);
    for (auto _ : state) {
        client.ClearParams();
        client.AddParam("f=-1");
        client.SetUrl(url);
        if (client.Perform() != 0 || client.ResponseLength() != 2) {
            state.SkipWithError("request failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}

// libcurl treats a return value other than the number of bytes offered as a write error and aborts
// the transfer.
std::size_t Collect(char* data, std::size_t size, std::size_t count, void* out) {
    static_cast<std::string*>(out)->append(data, size * count);
    return size * count;
}

void SmallPostsBareCurl(benchmark::State& state) {
    CURL* curl = curl_easy_init();
    std::string answer;
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer);
    curl_easy_setopt(curl, CURLOPT_COOKIEFILE, "");
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    const std::string login = g_env->base + std::string(contract::kUpdateScript);
    curl_easy_setopt(curl, CURLOPT_URL, login.c_str());
    // libcurl keeps only the pointer to the body, so the string must outlive the request; g_env's
    // does.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, g_env->login.c_str());
    if (curl_easy_perform(curl) != CURLE_OK) {
        // No return is needed: a skipped state makes the loop below run zero times, and the handle
        // still reaches its cleanup.
        state.SkipWithError("login failed");
    }
    const std::string url = g_env->base + std::string(contract::kGetScript);
    for (auto _ : state) {
        // Collect appends, so without this the second answer would bring the size to 4 and fail
        // the check.
        answer.clear();
        curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, "f=-1");
        if (curl_easy_perform(curl) != CURLE_OK || answer.size() != 2) {
            state.SkipWithError("request failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
    curl_easy_cleanup(curl);
}

void DownloadOurs(benchmark::State& state) {
    net::CHttpClient client;
    client.AddParam(g_env->login);
    client.SetUrl(g_env->base + std::string(contract::kUpdateScript));
    if (client.Perform() != 0) {
        state.SkipWithError("login failed");
        return;
    }
    const fs::path target = g_env->root / "ours.bin";
    for (auto _ : state) {
        // Opening and closing the file are timed too, as they are within the curl process on the
        // other side.
        std::FILE* out = std::fopen(target.c_str(), "wb");
        client.ClearParams();
        client.AddParam(g_env->bigIndex);
        client.SetUrl(g_env->base + std::string(contract::kGetScript));
        const int result = client.Perform(
            [out](const char* data, std::size_t n) { return std::fwrite(data, 1, n, out) == n; });
        std::fclose(out);
        // A 256 MiB file must arrive as 268435458 bytes, the two extra belonging to the answer
        // around it.
        if (result != 0 || client.ReceivedBytes() != g_env->bigSize + 2) {
            state.SkipWithError("download failed");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * g_env->bigSize));
}

// Each iteration includes starting a curl process and its new connection, which the large file is
// meant to outweigh.
void DownloadCurlCli(benchmark::State& state) {
    const fs::path target = g_env->root / "peer.bin";
    for (auto _ : state) {
        if (Environment::Run({"curl", "-s", "-o", target.string(), "-b", g_env->cookieJar.string(),
                              "-d", g_env->bigIndex,
                              g_env->base + std::string(contract::kGetScript)}) != 0 ||
            fs::file_size(target) != g_env->bigSize + 2) {
            state.SkipWithError("curl failed");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * g_env->bigSize));
}

// Prints as usual and keeps each benchmark's real time per iteration.
class KeepingReporter : public benchmark::ConsoleReporter {
  public:
    KeepingReporter() : ConsoleReporter(::isatty(1) ? OO_Defaults : OO_Tabular) {}
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& run : runs) {
            // The fastest repetition: the least disturbed by other load on the machine.
            if (run.run_type == Run::RT_Iteration && !run.error_occurred) {
                // With repetitions the library also reports aggregates such as the standard
                // deviation; the check above keeps those out of the minimum. function_name is the
                // bare registered name, without suffixes for repetitions or real time.
                const auto [it, added] =
                    times.emplace(run.run_name.function_name, run.GetAdjustedRealTime());
                if (!added) {
                    it->second = std::min(it->second, run.GetAdjustedRealTime());
                }
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
    // Peer time over our time: 50 against 40 gives 1.25. A missing result gives 0. Times are in
    // each benchmark's own unit, so both of a pair must be registered with the same one.
    double Ratio(const std::string& peer, const std::string& ours) const {
        const auto p = times.find(peer);
        const auto o = times.find(ours);
        return p == times.end() || o == times.end() || o->second <= 0 ? 0 : p->second / o->second;
    }
    std::map<std::string, double> times;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    // Must come before Environment, whose constructor already logs in through a CHttpClient.
    net::GlobalInit();
    Environment env;
    if (!env.ready) {
        std::fprintf(stderr, "benchmark environment could not be prepared\n");
        return 1;
    }
    g_env = &env;
    // Real time is used because much of the work happens outside the benchmark thread, in the
    // service or a curl process, where its CPU time would not show it.
    benchmark::RegisterBenchmark(kPostsOurs, SmallPostsOurs)
        ->UseRealTime()
        ->Repetitions(3)
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark(kPostsPeer, SmallPostsBareCurl)
        ->UseRealTime()
        ->Repetitions(3)
        ->Unit(benchmark::kMicrosecond);
    // Three iterations in each of three repetitions make nine downloads per side, 2.25 GiB at the
    // default size.
    benchmark::RegisterBenchmark(kDownloadOurs, DownloadOurs)
        ->UseRealTime()
        ->Iterations(3)
        ->Repetitions(3)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(kDownloadPeer, DownloadCurlCli)
        ->UseRealTime()
        ->Iterations(3)
        ->Repetitions(3)
        ->Unit(benchmark::kMillisecond);

    KeepingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    // RUSAGE_SELF leaves out the curl children. Linux gives ru_maxrss in KiB, so dividing by 1024
    // yields whole MiB, rounded down.
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    std::printf(
        "ratio_posts_vs_libcurl=%.2f ratio_download_vs_curl=%.2f peak_rss_mib=%ld "
        "download_mib=%llu (goals: >=0.80, >=0.90, <32)\n",
        reporter.Ratio(kPostsPeer, kPostsOurs), reporter.Ratio(kDownloadPeer, kDownloadOurs),
        usage.ru_maxrss / 1024, static_cast<unsigned long long>(env.bigSize >> 20));
    // The goals are only printed; missing one does not change the exit status.
    return 0;
}
