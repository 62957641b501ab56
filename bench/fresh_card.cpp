// A fresh card: every file of a 10,000-file list (4-64 KiB each) is downloaded by `velqa b`,
// next to `curl -K` sending the same requests (the login, one "/script/get.php" per file,
// the closing "f=-1") on one connection and writing each answer to its file.
//
//   build/release/bench/fresh_card [--files N] [--runs N] [--before PATH]
//
// On a FAT card (VELQA_BENCH_CARD=vfat, see card_bench.h; scripts/powercut --bench) each
// writer's time includes a `sync` of its card afterwards: curl leaves its files in memory,
// velqa makes them durable as it goes. On a slow card (VELQA_BENCH_DEVICE) the card's own
// counts of the fastest run of each are printed too (its writes, flushes and busy time).
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>

#include "bench/card_bench.h"

namespace fs = std::filesystem;

namespace {

std::size_t CountFiles(const fs::path& folder) {
    std::size_t n = 0;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        n += it->is_regular_file() ? 1 : 0;
    }
    return n;
}

std::size_t CountLines(const fs::path& file, const std::string& start) {
    std::ifstream in(file);
    std::string line;
    std::size_t n = 0;
    while (std::getline(in, line)) {
        n += line.rfind(start, 0) == 0 ? 1 : 0;
    }
    return n;
}

}  // namespace

int main(int argc, char** argv) {
    const bench::Options options = bench::ParseOptions(argc, argv, 10000, 0);
    bench::Service service("2g");
    std::mt19937_64 random(1);
    const std::vector<std::string> paths =
        bench::WriteCardFiles(service.Catalogue(), options.files, random);
    const std::uintmax_t bytes = bench::TotalSize(service.Catalogue(), paths);
    if (!service.Start()) {
        std::fprintf(stderr, "the service did not start\n");
        return 1;
    }
    bench::Scratch peer("peer", "2g");
    bench::Scratch output("output", "256m");
    const fs::path status = output.Path() / "status.txt";

    const auto listed = bench::ListOrder(paths);
    const fs::path config = output.Path() / "curl.conf";
    {
        std::ofstream out(config);
        out << "silent\nshow-error\n";
        out << "url = \"" << service.Url() << "/script/update.php\"\ncookie = \"\"\n"
            << "data = \"" << service.LoginBody() << "\"\noutput = \"/dev/null\"\n";
        for (std::size_t i = 0; i < listed.size(); ++i) {
            out << "next\nurl = \"" << service.Url() << "/script/get.php\"\ncookie = \"\"\n"
                << "data = \"f=" << i << "\"\noutput = \""
                << (peer.Path() / listed[i].second).string() << "\"\ncreate-dirs\n";
        }
        out << "next\nurl = \"" << service.Url() << "/script/get.php\"\ncookie = \"\"\n"
            << "data = \"f=-1\"\noutput = \"/dev/null\"\n";
    }

    // The program, and the earlier build when one is given, each on a card of its own.
    std::vector<std::unique_ptr<bench::Card>> cards;
    std::vector<bench::ProgramRuns> programs;
    for (const auto& [name, program] :
         {std::pair<std::string, std::string>{"velqa", options.program},
          {"before", options.before}}) {
        if (!program.empty()) {
            cards.push_back(std::make_unique<bench::Card>(program, service, "2g"));
            programs.push_back(bench::ProgramRuns{name});
            programs.back().MeasureIdle(*cards.back());
        }
    }
    std::vector<double> theirs;
    std::vector<double> theirsCpu;
    std::vector<bench::Scratch::DeviceCounts> theirsDevice;
    for (long run = 0; run < options.runs; ++run) {
        std::printf("run %ld:", run + 1);
        for (std::size_t p = 0; p < cards.size(); ++p) {
            const bench::Card& card = *cards[p];
            fs::remove_all(card.Path() / "sw");
            fs::remove(card.Path() / "ver.dat");
            const bench::Scratch::DeviceCounts before = card.Counts();
            bench::Outcome velqa = card.RunProgram(status.string());
            if (card.NeedsSync()) {
                velqa.seconds += card.Sync().seconds;
            }
            const bench::Scratch::DeviceCounts used = card.Counts() - before;
            const std::size_t written = CountFiles(card.Path() / "sw");
            const std::size_t reported = CountLines(status, "Downloading file: ");
            if (!velqa.ok || written != paths.size() || reported != paths.size() ||
                !fs::exists(card.Path() / "ver.dat")) {
                std::fprintf(stderr, "%s: velqa b failed (exit %d, %zu files, %zu reported): %s\n",
                             programs[p].name.c_str(), velqa.status, written, reported,
                             velqa.errorText.c_str());
                return 1;
            }
            programs[p].Add(velqa, used);
            // Room on the machine for the next one. On a FAT card the removal's own write-back
            // is done here, untimed: left to the kernel, it would land in whichever run comes
            // some 30 s later and be counted there.
            fs::remove_all(card.Path() / "sw");
            if (card.NeedsSync()) {
                (void)card.Sync();
            }
            std::printf(" %s %.3f s (cpu %.3f s),", programs[p].name.c_str(), velqa.seconds,
                        velqa.cpuSeconds);
        }
        fs::remove_all(peer.Path() / "sw");
        if (peer.NeedsSync()) {
            (void)peer.Sync();
        }
        const bench::Scratch::DeviceCounts before = peer.Counts();
        bench::Outcome curl = bench::RunProcess({"curl", "-K", config.string()});
        if (peer.NeedsSync()) {
            curl.seconds += peer.Sync().seconds;
        }
        theirsDevice.push_back(peer.Counts() - before);
        if (!curl.ok || CountFiles(peer.Path() / "sw") != paths.size()) {
            std::fprintf(stderr, "curl -K failed (exit %d): %s\n", curl.status,
                         curl.errorText.c_str());
            return 1;
        }
        theirs.push_back(curl.seconds);
        theirsCpu.push_back(curl.cpuSeconds);
        std::printf(" curl -K %.3f s (cpu %.3f s)\n", curl.seconds, curl.cpuSeconds);
    }
    std::printf("fresh_card: %ld files, %.1f MB, card on %s, best of %ld\n", options.files,
                static_cast<double>(bytes) / 1e6, cards.front()->Kind().c_str(), options.runs);
    bench::PrintFigure("curl_K_s", bench::Best(theirs), "s");
    bench::PrintFigure("curl_K_cpu_s", bench::Best(theirsCpu), "s");
    bench::PrintDeviceCounts("curl_K", theirs, theirsDevice);
    for (const auto& program : programs) {
        program.Print("ratio_vs_curl", bench::Best(theirs));
    }
    bench::PrintFigure("list_mib", static_cast<double>(options.files) * 284 / 1048576.0, "MiB");
    return 0;
}
