// The update run next to the tools a user would otherwise reach for, in one go, against the
// reference service running as its own process (so that this process's memory is the
// client's alone):
//   BM_UpdateAllCurrent  a full run on a card of current files (4-64 KiB each) next to
//                        `find CARD -type f -exec md5sum {} +` over the same files
//   BM_Download          a run that downloads one file next to `curl -o FILE` of the same
//                        file from the same service (and next to curl followed by md5sum, the
//                        same work as the run, which digests what it writes); peak RSS of the
//                        run; the 1 MiB case is the base line for peak_above_1mib_mib
//   BM_StoredListIndex   judging N stamp-checked records against an N-record ver.dat, next to
//                        one plain read of that file and to re-reading it for every record
// Sizes: VELQA_BENCH_FILES (default 10000), VELQA_BENCH_DOWNLOAD_MIB (default 256; the full
// measurement is 1024). Cards are tmpfs mounts when the process may mount (tmpfs=1), so that
// neither side waits for a disk.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench/card_bench.h"
#include "card/file_record.h"
#include "card/settings.h"
#include "channel/status_channel.h"
#include "net/http_client.h"
#include "platform/card.h"
#include "platform/proxy_sources.h"
#include "service/data_dir.h"
#include "texts/texts.h"
#include "ui/dialog.h"
#include "ui/headless/headless_backend.h"
#include "update/record_compare.h"
#include "update/update_run.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* kSerial = "VQBENCH1";
constexpr const char* kPassword = "bench-pw";

double Seconds(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

long EnvNumber(const char* name, long fallback) {
    const char* text = std::getenv(name);
    return text != nullptr && std::atol(text) > 0 ? std::atol(text) : fallback;
}

// Runs argv with stdout and stderr discarded; seconds taken, or -1 when it failed.
double RunTool(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const auto& a : args) {
        argv.push_back(const_cast<char*>(a.c_str()));
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    const auto start = Clock::now();
    pid_t pid = 0;
    const int spawned = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        return -1;
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    const double seconds = Seconds(start);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? seconds : -1;
}

// A fresh folder, with a tmpfs mounted on it when allowed.
class Scratch {
  public:
    explicit Scratch(const char* tag, const std::string& tmpfsSize = "") {
        std::string pattern =
            (fs::temp_directory_path() / (std::string("velqa-bench-") + tag + "-XXXXXX")).string();
        if (::mkdtemp(pattern.data()) != nullptr) {
            path_ = pattern;
        }
        if (!tmpfsSize.empty()) {
            const std::string options = "size=" + tmpfsSize + ",mode=0755";
            mounted_ = ::mount("tmpfs", path_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV,
                               options.c_str()) == 0;
        }
    }
    ~Scratch() {
        if (mounted_) {
            ::umount2(path_.c_str(), MNT_DETACH);
        }
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    const std::string& path() const { return path_; }
    bool mounted() const { return mounted_; }

  private:
    std::string path_;
    bool mounted_ = false;
};

void WriteRandom(const fs::path& path, std::size_t size, std::mt19937_64& random) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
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

// The reference service on a data folder of its own, as a separate process.
class ServiceProcess {
  public:
    ServiceProcess() : scratch_("service") {
        std::string error;
        service::SampleUnit sample;
        ok_ = service::InitDataDir(Data(), &sample, &error) &&
              service::AddUnit(Data(), kSerial, kPassword, &error);
        if (ok_) {
            fs::remove_all(Data() / service::kCatalogDir);  // the benchmark's own catalogue
            fs::create_directories(Data() / service::kCatalogDir);
            std::ofstream(Data() / service::kManifestFile, std::ios::trunc);
        }
    }
    ~ServiceProcess() { Stop(); }

    fs::path Data() const { return fs::path(scratch_.path()) / "data"; }
    fs::path Catalogue() const { return Data() / service::kCatalogDir; }

    bool Start() {
        return ok_ && bench::StartServiceProcess(VELQA_SERVICE_EXE, Data(), &pid_, &url_);
    }
    void Stop() { bench::StopServiceProcess(&pid_); }
    const std::string& Url() const { return url_; }

  private:
    Scratch scratch_;
    bool ok_ = false;
    pid_t pid_ = 0;
    std::string url_;
};

const ui::DialogTemplate kBenchWindow{9901, 100, 100, 0, "MS Shell Dlg", 8, "bench", {}};

// Takes the run's reports the way the main window does, and nothing more.
class AckWindow : public ui::CDialog {
  public:
    AckWindow() : CDialog(kBenchWindow) {
        OnMessageId(UM_STATUS_CHANGED, [this](std::uintptr_t, std::intptr_t) {
            const bool waited = BeginStatusReport();
            (void)GetProgressState().statusText.TakeNew(cursor_);
            if (waited) {
                AcknowledgeStatus();
            }
            return 0;
        });
        OnMessageId(UM_FILE_PROGRESS, [](std::uintptr_t, std::intptr_t) {
            const bool waited = BeginFileProgressReport();
            (void)GetProgressState().currentFileName.Get();
            if (waited) {
                AcknowledgeFileProgress();
            }
            return 0;
        });
        OnMessageId(UM_UPDATE_FINISHED, [this](std::uintptr_t, std::intptr_t) {
            EndDialog(0);
            return 0;
        });
    }

  private:
    TextCursor cursor_;
};

std::uint64_t PeakRssKiB() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0) {
            return std::stoull(line.substr(6));
        }
    }
    return 0;
}

void ResetPeakRss() {
    std::ofstream("/proc/self/clear_refs") << "5";
}

struct RunMeasure {
    double seconds = 0;
    double peakMiB = 0;
    std::vector<ui::BoxRecord> boxes;
};

// One update run on `card` against `baseUrl`, with a headless window taking the reports.
RunMeasure RunUpdateOnce(const std::string& baseUrl, const std::string& card) {
    auto backend = std::make_unique<ui::HeadlessBackend>();
    auto* driver = backend.get();
    driver->AnswerBoxes(ui::IDOK);
    ui::SetBackend(std::move(backend));
    Settings settings;
    settings.serverBaseUrl = baseUrl;
    SetCurrentSettings(settings);

    RunMeasure measure;
    AckWindow window;
    driver->When(kBenchWindow.id).Do([&](ui::CDialog& d) {
        auto job = std::make_unique<UpdateJob>();
        job->hwnd = d.GetSafeHwnd();
        job->serial = kSerial;
        job->password = kPassword;
        job->batch = 1;  // no closing box
        UpdateJob* raw = job.release();
        ui::StartWorker([raw, &measure, card] {
            ResetPeakRss();
            const auto start = Clock::now();
            UpdateThreadEntry(std::unique_ptr<UpdateJob>(raw),
                              [card](UpdateJob& j) { return RunUpdateOnCard(j, card); });
            measure.seconds = Seconds(start);
            measure.peakMiB = static_cast<double>(PeakRssKiB()) / 1024.0;
        });
    });
    window.DoModal();
    ui::JoinWorkers();
    measure.boxes = driver->Boxes();
    return measure;
}

// Seconds that `count` reports of current records take through the headless window alone:
// the part of a run that the channel's reports cost, whatever the files.
double ReportsOnlySeconds(long count) {
    auto backend = std::make_unique<ui::HeadlessBackend>();
    auto* driver = backend.get();
    ui::SetBackend(std::move(backend));
    double seconds = 0;
    AckWindow window;
    driver->When(kBenchWindow.id).Do([&](ui::CDialog& d) {
        const auto hwnd = d.GetSafeHwnd();
        ui::StartWorker([hwnd, count, &seconds] {
            const auto start = Clock::now();
            for (long i = 0; i < count; ++i) {
                GetProgressState().currentFileName.Set("file" + std::to_string(i) + ".bin");
                PostStatusAndFileProgress(hwnd);
            }
            seconds = Seconds(start);
            ui::PostMessage(hwnd, UM_UPDATE_FINISHED, 0, 0);
        });
    });
    window.DoModal();
    ui::JoinWorkers();
    return seconds;
}

void Fail(benchmark::State& state, const std::string& why) {
    state.SkipWithError(why.c_str());
}

void BM_UpdateAllCurrent(benchmark::State& state) {
    const long files = EnvNumber("VELQA_BENCH_FILES", state.range(0));
    ServiceProcess service;
    Scratch card("card", "4g");
    std::mt19937_64 random(1);
    std::uniform_int_distribution<std::size_t> size(4 * 1024, 64 * 1024);
    for (long i = 0; i < files; ++i) {
        const std::string relative =
            "sw/" + std::to_string(i % 100) + "/file" + std::to_string(i) + ".bin";
        WriteRandom(fs::path(card.path()) / relative, size(random), random);
        const fs::path listed = service.Catalogue() / relative;
        fs::create_directories(listed.parent_path());
        fs::copy_file(fs::path(card.path()) / relative, listed);
    }
    if (!service.Start()) {
        return Fail(state, "the service did not start");
    }
    RunUpdateOnce(service.Url(), card.path());  // warms the page cache and the service's digests
    double ours = 0;
    double theirs = 0;
    double peak = 0;
    for (auto _ : state) {
        const RunMeasure run = RunUpdateOnce(service.Url(), card.path());
        if (!run.boxes.empty() || fs::exists(fs::path(card.path()) / "ver.dat")) {
            return Fail(state, "the card was not current: " + (run.boxes.empty()
                                                                   ? std::string("files written")
                                                                   : run.boxes.front().text));
        }
        ours += run.seconds;
        peak = std::max(peak, run.peakMiB);
        const double md5 = RunTool(
            {"sh", "-c", "find '" + card.path() + "' -type f -exec md5sum {} + >/dev/null"});
        if (md5 < 0) {
            return Fail(state, "md5sum failed");
        }
        theirs += md5;
    }
    const auto n = static_cast<double>(state.iterations());
    state.counters["reports_only_ms"] = ReportsOnlySeconds(files) * 1e3;
    {
        // The comparisons alone, one after another on one thread.
        std::vector<card::FileRecord> records;
        std::mt19937_64 again(1);
        for (long i = 0; i < files; ++i) {
            card::FileRecord r;
            card::SetPathText(
                r, "sw\\" + std::to_string(i % 100) + "\\file" + std::to_string(i) + ".bin");
            r.size = static_cast<std::uint32_t>(
                fs::file_size(fs::path(card.path()) / ("sw/" + std::to_string(i % 100) + "/file" +
                                                       std::to_string(i) + ".bin")));
            records.push_back(r);
        }
        platform::UniqueFd root;
        platform::OpenCardRoot(card.path(), &root);
        const auto start = Clock::now();
        for (auto& r : records) {
            benchmark::DoNotOptimize(update::CompareRecord(root.Get(), r, nullptr));
        }
        state.counters["compare_only_ms"] = Seconds(start) * 1e3;
    }
    {
        // The service's part: the update request and its list answer alone.
        net::CHttpClient client;
        client.AddParam(std::string("serial=") + kSerial + "&pwd=" + kPassword +
                        "&clientversion=" VELQA_CLIENT_VERSION);
        client.SetUrl(service.Url() + "/script/update.php");
        const auto start = Clock::now();
        client.Perform();
        state.counters["list_request_ms"] = Seconds(start) * 1e3;
    }
    state.counters["files"] = static_cast<double>(files);
    state.counters["run_ms"] = ours / n * 1e3;
    state.counters["md5sum_ms"] = theirs / n * 1e3;
    state.counters["ratio_vs_md5sum"] = theirs > 0 ? ours / theirs : 0;
    state.counters["peak_rss_mib"] = peak;
    state.counters["tmpfs"] = card.mounted() ? 1 : 0;
}
BENCHMARK(BM_UpdateAllCurrent)->Arg(10000)->Iterations(3)->Unit(benchmark::kMillisecond);

// Peak RSS of the 1 MiB download, the base line of the larger one.
double g_peakOneMiB = 0;

void BM_Download(benchmark::State& state) {
    const long mib = state.range(0) == 1 ? 1 : EnvNumber("VELQA_BENCH_DOWNLOAD_MIB", 256);
    const std::size_t bytes = static_cast<std::size_t>(mib) << 20;
    ServiceProcess service;
    std::mt19937_64 random(2);
    WriteRandom(service.Catalogue() / "big.bin", bytes, random);
    if (!service.Start()) {
        return Fail(state, "the service did not start");
    }
    Scratch cookies("curl");
    const std::string jar = cookies.path() + "/jar";
    double ours = 0;
    double theirs = 0;
    double theirsWithDigest = 0;
    double peak = 0;
    bool tmpfs = false;
    for (auto _ : state) {
        {
            Scratch card("card", std::to_string(mib + 64) + "m");
            tmpfs = card.mounted();
            const RunMeasure run = RunUpdateOnce(service.Url(), card.path());
            if (!run.boxes.empty() || fs::file_size(fs::path(card.path()) / "big.bin") != bytes) {
                return Fail(state, "the download failed: " +
                                       (run.boxes.empty() ? "" : run.boxes.front().text));
            }
            ours += run.seconds;
            peak = std::max(peak, run.peakMiB);
        }
        {
            Scratch target("curl", std::to_string(mib + 64) + "m");
            const std::string login = std::string("serial=") + kSerial + "&pwd=" + kPassword +
                                      "&clientversion=" VELQA_CLIENT_VERSION;
            if (RunTool({"curl", "-sS", "-c", jar, "-d", login, "-o", "/dev/null",
                         service.Url() + "/script/update.php"}) < 0) {
                return Fail(state, "curl could not log in");
            }
            const double seconds =
                RunTool({"curl", "-sS", "-b", jar, "-d", "f=0", "-o", target.path() + "/big.bin",
                         service.Url() + "/script/get.php"});
            if (seconds < 0) {
                return Fail(state, "curl failed");
            }
            theirs += seconds;
            // The run also digests what it wrote; curl and md5sum together do the same work.
            const double md5 = RunTool({"md5sum", target.path() + "/big.bin"});
            if (md5 < 0) {
                return Fail(state, "md5sum failed");
            }
            theirsWithDigest += seconds + md5;
        }
    }
    // The transport alone: the same request on a CHttpClient whose sink drops the bytes.
    double transport = 0;
    {
        net::CHttpClient client;
        client.AddParam(std::string("serial=") + kSerial + "&pwd=" + kPassword +
                        "&clientversion=" VELQA_CLIENT_VERSION);
        client.SetUrl(service.Url() + "/script/update.php");
        client.Perform();
        client.ClearParams();
        client.AddParam("f=0");
        client.SetUrl(service.Url() + "/script/get.php");
        std::uint64_t got = 0;
        const auto start = Clock::now();
        const int result = client.Perform([&got](const char*, std::size_t size) {
            got += size;
            return true;
        });
        transport = Seconds(start);
        if (result != 0 || got != bytes + 2) {
            return Fail(state, "the plain transfer failed");
        }
    }
    const auto n = static_cast<double>(state.iterations());
    const double mibs = static_cast<double>(mib);
    state.counters["transport_mib_per_s"] = transport > 0 ? mibs / transport : 0;
    state.counters["mib"] = mibs;
    state.counters["run_mib_per_s"] = ours > 0 ? mibs * n / ours : 0;
    state.counters["curl_mib_per_s"] = theirs > 0 ? mibs * n / theirs : 0;
    state.counters["throughput_vs_curl"] = ours > 0 ? theirs / ours : 0;
    state.counters["throughput_vs_curl_then_md5sum"] = ours > 0 ? theirsWithDigest / ours : 0;
    state.counters["peak_rss_mib"] = peak;
    if (mib == 1) {
        g_peakOneMiB = peak;
    } else if (g_peakOneMiB > 0) {
        state.counters["peak_above_1mib_mib"] = peak - g_peakOneMiB;
    }
    state.counters["tmpfs"] = tmpfs ? 1 : 0;
}
BENCHMARK(BM_Download)->Arg(1)->Arg(0)->Iterations(3)->Unit(benchmark::kMillisecond);

// Bytes this process has read through read() and friends so far.
std::uint64_t BytesReadByProcess() {
    std::ifstream io("/proc/self/io");
    std::string key;
    std::uint64_t value = 0;
    while (io >> key >> value) {
        if (key == "rchar:") {
            return value;
        }
    }
    return 0;
}

void BM_StoredListIndex(benchmark::State& state) {
    const long count = EnvNumber("VELQA_BENCH_FILES", state.range(0));
    Scratch card("verdat");
    const std::string path = card.path() + "/ver.dat";
    std::vector<card::FileRecord> listed;
    {
        std::string bytes;
        for (long i = 0; i < count; ++i) {
            card::FileRecord r;
            card::SetPathText(
                r, "sw\\" + std::to_string(i % 100) + "\\file" + std::to_string(i) + ".bin");
            r.size = static_cast<std::uint32_t>(i);
            r.stampChecked = 1;
            bytes += card::StoredBytes(r);
            listed.push_back(r);
        }
        std::ofstream(path, std::ios::binary) << bytes;
    }
    std::vector<char> buffer(64 * 1024);
    const auto oneRead = [&] {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        std::size_t total = 0;
        ssize_t n = 0;
        while ((n = ::read(fd, buffer.data(), buffer.size())) > 0) {
            total += static_cast<std::size_t>(n);
        }
        ::close(fd);
        benchmark::DoNotOptimize(total);
    };
    double indexSeconds = 0;
    double readSeconds = 0;
    std::uint64_t bytesRead = 0;
    oneRead();
    for (auto _ : state) {
        const std::uint64_t readBefore = BytesReadByProcess();
        auto start = Clock::now();
        const auto index = card::StoredListIndex::Load(path);
        std::size_t found = 0;
        for (const auto& r : listed) {
            found += index->Find(r) != nullptr;
        }
        indexSeconds += Seconds(start);
        bytesRead += BytesReadByProcess() - readBefore;
        if (found != listed.size()) {
            return Fail(state, "records not found");
        }
        start = Clock::now();
        oneRead();
        readSeconds += Seconds(start);
    }
    // What judging every record by reading ver.dat from its start would cost, from a sample.
    double naiveSeconds = 0;
    const std::size_t samples = std::min<std::size_t>(20, listed.size());
    for (std::size_t k = 0; k < samples; ++k) {
        const auto& wanted = listed[k * listed.size() / samples];
        const auto start = Clock::now();
        auto reader = card::StoredListReader::Open(path);
        card::FileRecord r;
        while (reader->Next(r) && card::PathText(r) != card::PathText(wanted)) {
        }
        naiveSeconds += Seconds(start);
    }
    const auto n = static_cast<double>(state.iterations());
    state.counters["naive_rereads_ms"] = samples > 0 ? naiveSeconds / static_cast<double>(samples) *
                                                           static_cast<double>(listed.size()) * 1e3
                                                     : 0;
    state.counters["records"] = static_cast<double>(count);
    state.counters["index_and_lookups_ms"] = indexSeconds / n * 1e3;
    state.counters["one_read_ms"] = readSeconds / n * 1e3;
    state.counters["ratio_vs_one_read"] = readSeconds > 0 ? indexSeconds / readSeconds : 0;
    // How many times the judging read ver.dat's bytes (1: one pass over the file).
    state.counters["reads_of_ver_dat"] =
        static_cast<double>(bytesRead) / n / static_cast<double>(fs::file_size(path));
}
BENCHMARK(BM_StoredListIndex)->Arg(10000)->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    // The runs ask the desktop for a proxy by starting this program as the helper.
    platform::AnswerProxyQuestionIfAsked(argc, argv);
    net::GlobalInit();
    texts::SetUiLanguage(texts::kLanguageEnglish);
    ::signal(SIGPIPE, SIG_IGN);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
