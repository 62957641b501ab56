// A current card with some changed files: a card that an earlier run brought up to date with
// every file of a 1,000-file list (4-64 KiB each), on which `velqa b` finds --changed files (20)
// changed in the catalogue since; it logs in, compares every file and downloads those. Next to
// it `curl -K` sends the requests a tool that already knew which files changed would send (the
// login, one "/script/get.php" for each changed file, the closing "f=-1") and writes each answer
// to its file on a card of its own. Each run changes other files. With --cold the kernel's page
// cache is dropped before each run of either, so that velqa reads the card to digest it.
//
//   build/release/bench/changed_card [--files N] [--changed N] [--runs N] [--cold 1]
//                                    [--before PATH]
//
// On a FAT card each time includes a `sync` of the card afterwards, as fresh_card's does; on a
// slow card (VELQA_BENCH_DEVICE, card_bench.h) the card's counts of the fastest run are printed.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>

#include "bench/card_bench.h"

namespace fs = std::filesystem;

namespace {

long TakeFlag(int& argc, char** argv, const std::string& flag, long fallback) {
    for (int i = 1; i + 1 < argc; ++i) {
        if (argv[i] == flag) {
            const long value = std::atol(argv[i + 1]);
            for (int j = i; j + 2 <= argc; ++j) {
                argv[j] = argv[j + 2];
            }
            argc -= 2;
            return value > 0 ? value : fallback;
        }
    }
    return fallback;
}

void DropCaches() {
    ::sync();
    std::ofstream("/proc/sys/vm/drop_caches") << "3\n";
}

}  // namespace

int main(int argc, char** argv) {
    const long changed = TakeFlag(argc, argv, "--changed", 20);
    const bool cold = TakeFlag(argc, argv, "--cold", 0) != 0;
    const bench::Options options = bench::ParseOptions(argc, argv, 1000, 0);
    bench::Service service("2g");
    std::mt19937_64 random(1);
    const std::vector<std::string> paths =
        bench::WriteCardFiles(service.Catalogue(), options.files, random);
    if (!service.Start()) {
        std::fprintf(stderr, "the service did not start\n");
        return 1;
    }
    bench::Scratch peer("peer", "2g");
    bench::Scratch output("output", "256m");
    const fs::path status = output.Path() / "status.txt";

    const auto listed = bench::ListOrder(paths);

    // Every card starts current: the program's from a first run, curl's as a copy.
    std::vector<std::unique_ptr<bench::Card>> cards;
    std::vector<bench::ProgramRuns> programs;
    for (const auto& [name, program] :
         {std::pair<std::string, std::string>{"velqa", options.program},
          {"before", options.before}}) {
        if (program.empty()) {
            continue;
        }
        cards.push_back(std::make_unique<bench::Card>(program, service, "2g"));
        programs.push_back(bench::ProgramRuns{name});
        const bench::Outcome first = cards.back()->RunProgram(status.string());
        if (!first.ok || !fs::exists(cards.back()->Path() / "ver.dat")) {
            std::fprintf(stderr, "%s: the first run failed (exit %d): %s\n", name.c_str(),
                         first.status, first.errorText.c_str());
            return 1;
        }
        programs.back().MeasureIdle(*cards.back());
    }
    fs::copy(service.Catalogue() / "sw", peer.Path() / "sw", fs::copy_options::recursive);
    for (const auto& card : cards) {
        (void)card->Sync();
    }
    (void)peer.Sync();

    std::vector<double> theirs;
    std::vector<double> theirsCpu;
    std::vector<bench::Scratch::DeviceCounts> theirsDevice;
    std::size_t next = 0;  // the next file to change, in list order spread over the list
    const std::size_t stride = std::max<std::size_t>(1, listed.size() / changed);
    for (long run = 0; run < options.runs; ++run) {
        // Other files each run, their sizes kept (the comparison then digests them too).
        std::vector<std::size_t> picked;
        for (long i = 0; i < changed; ++i) {
            picked.push_back((next + static_cast<std::size_t>(i) * stride) % listed.size());
        }
        next = (next + 1) % stride;
        std::sort(picked.begin(), picked.end());
        for (const std::size_t index : picked) {
            const fs::path file = service.Catalogue() / listed[index].second;
            bench::WriteRandomFile(file, fs::file_size(file), random);
        }
        const fs::path config = output.Path() / "curl.conf";
        {
            std::ofstream out(config);
            out << "silent\nshow-error\n";
            out << "url = \"" << service.Url() << "/script/update.php\"\ncookie = \"\"\n"
                << "data = \"" << service.LoginBody() << "\"\noutput = \"/dev/null\"\n";
            for (const std::size_t index : picked) {
                out << "next\nurl = \"" << service.Url() << "/script/get.php\"\ncookie = \"\"\n"
                    << "data = \"f=" << index << "\"\noutput = \""
                    << (peer.Path() / listed[index].second).string() << "\"\n";
            }
            out << "next\nurl = \"" << service.Url() << "/script/get.php\"\ncookie = \"\"\n"
                << "data = \"f=-1\"\noutput = \"/dev/null\"\n";
        }

        std::printf("run %ld:", run + 1);
        for (std::size_t p = 0; p < cards.size(); ++p) {
            const bench::Card& card = *cards[p];
            if (cold) {
                DropCaches();
            }
            const bench::Scratch::DeviceCounts before = card.Counts();
            bench::Outcome velqa = card.RunProgram(status.string());
            if (card.NeedsSync()) {
                velqa.seconds += card.Sync().seconds;
            }
            const bench::Scratch::DeviceCounts used = card.Counts() - before;
            std::ifstream in(status);
            std::size_t downloaded = 0;
            for (std::string line; std::getline(in, line);) {
                downloaded += line.find("Downloading file: ") != std::string::npos ? 1 : 0;
            }
            if (!velqa.ok || downloaded != picked.size()) {
                std::fprintf(stderr, "%s: velqa b failed (exit %d, %zu downloaded of %zu): %s\n",
                             programs[p].name.c_str(), velqa.status, downloaded, picked.size(),
                             velqa.errorText.c_str());
                return 1;
            }
            programs[p].Add(velqa, used);
            std::printf(" %s %.3f s (cpu %.3f s),", programs[p].name.c_str(), velqa.seconds,
                        velqa.cpuSeconds);
        }
        if (cold) {
            DropCaches();
        }
        const bench::Scratch::DeviceCounts before = peer.Counts();
        bench::Outcome curl = bench::RunProcess({"curl", "-K", config.string()});
        if (peer.NeedsSync()) {
            curl.seconds += peer.Sync().seconds;
        }
        theirsDevice.push_back(peer.Counts() - before);
        if (!curl.ok) {
            std::fprintf(stderr, "curl -K failed (exit %d): %s\n", curl.status,
                         curl.errorText.c_str());
            return 1;
        }
        theirs.push_back(curl.seconds);
        theirsCpu.push_back(curl.cpuSeconds);
        std::printf(" curl -K %.3f s (cpu %.3f s)\n", curl.seconds, curl.cpuSeconds);
    }
    std::printf("changed_card: %ld changed of %ld files, card on %s, %s cache, best of %ld\n",
                changed, options.files, cards.front()->Kind().c_str(), cold ? "cold" : "warm",
                options.runs);
    bench::PrintFigure("curl_K_s", bench::Best(theirs), "s");
    bench::PrintFigure("curl_K_cpu_s", bench::Best(theirsCpu), "s");
    bench::PrintDeviceCounts("curl_K", theirs, theirsDevice);
    for (const auto& program : programs) {
        program.Print("ratio_vs_curl", bench::Best(theirs));
    }
    return 0;
}
