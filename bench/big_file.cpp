// One big file: `velqa b` downloads a 1 GiB file onto a fresh card, next to `curl -o` of the
// same file from the same service (login and download in one `curl -K`) followed by
// `md5sum` of what it wrote: the same work, since the run digests what it writes.
//
//   build/release/bench/big_file [--mib N] [--runs N]
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "bench/card_bench.h"

namespace fs = std::filesystem;

int main(int argc, char** argv) {
    const bench::Options options = bench::ParseOptions(argc, argv, 1, 1024);
    const std::string room = std::to_string(options.mib + 256) + "m";
    bench::Service service(room);
    std::mt19937_64 random(2);
    const std::uintmax_t bytes = static_cast<std::uintmax_t>(options.mib) << 20;
    bench::WriteRandomFile(service.Catalogue() / "big.bin", bytes, random);
    if (!service.Start()) {
        std::fprintf(stderr, "the service did not start\n");
        return 1;
    }
    bench::Card card(options, service, room);
    bench::Scratch peer("peer", room);
    const fs::path target = peer.Path() / "big.bin";
    const fs::path config = peer.Path() / "curl.conf";
    {
        std::ofstream out(config);
        out << "silent\nshow-error\n";
        out << "url = \"" << service.Url() << "/script/update.php\"\ncookie = \"\"\n"
            << "data = \"" << service.LoginBody() << "\"\noutput = \"/dev/null\"\n";
        out << "next\nurl = \"" << service.Url() << "/script/get.php\"\ncookie = \"\"\n"
            << "data = \"f=0\"\noutput = \"" << target.string() << "\"\n";
    }

    std::vector<long> idle;
    for (int i = 0; i < 3; ++i) {
        idle.push_back(card.RunIdleProgram().peakRssKiB);
    }
    std::vector<double> ours, cpu, curlOnly, theirs;
    long peak = 0;
    for (long run = 0; run < options.runs; ++run) {
        fs::remove(card.Path() / "big.bin");
        fs::remove(card.Path() / "ver.dat");
        const bench::Outcome velqa = card.RunProgram();
        std::error_code ec;
        if (!velqa.ok || fs::file_size(card.Path() / "big.bin", ec) != bytes) {
            std::fprintf(stderr, "velqa b failed (exit %d): %s\n", velqa.status,
                         velqa.errorText.c_str());
            return 1;
        }
        ours.push_back(velqa.seconds);
        cpu.push_back(velqa.cpuSeconds);
        peak = std::max(peak, velqa.peakRssKiB);
        fs::remove(card.Path() / "big.bin");  // room for the peer's copy

        fs::remove(target);
        const bench::Outcome curl = bench::RunProcess({"curl", "-K", config.string()});
        const bench::Outcome md5sum = bench::RunProcess({"md5sum", target.string()});
        if (!curl.ok || !md5sum.ok || fs::file_size(target, ec) != bytes + 2) {
            std::fprintf(stderr, "curl or md5sum failed: %s%s\n", curl.errorText.c_str(),
                         md5sum.errorText.c_str());
            return 1;
        }
        fs::remove(target);
        curlOnly.push_back(curl.seconds);
        theirs.push_back(curl.seconds + md5sum.seconds);
        std::printf("run %ld: velqa b %.3f s (cpu %.3f s), curl -o %.3f s + md5sum %.3f s\n",
                    run + 1, velqa.seconds, velqa.cpuSeconds, curl.seconds, md5sum.seconds);
    }
    const double idleMiB = static_cast<double>(bench::Best(idle)) / 1024.0;
    const double peakMiB = static_cast<double>(peak) / 1024.0;
    std::printf("big_file: %ld MiB, card on %s, best of %ld\n", options.mib,
                card.Mounted() ? "tmpfs" : "a plain folder", options.runs);
    bench::PrintFigure("velqa_b_s", bench::Best(ours), "s");
    bench::PrintFigure("velqa_b_cpu_s", bench::Best(cpu), "s");
    bench::PrintFigure("curl_o_s", bench::Best(curlOnly), "s");
    bench::PrintFigure("curl_o_then_md5sum_s", bench::Best(theirs), "s");
    bench::PrintFigure("ratio_vs_curl_then_md5sum", bench::Best(ours) / bench::Best(theirs));
    bench::PrintFigure("ratio_vs_curl", bench::Best(ours) / bench::Best(curlOnly));
    bench::PrintFigure("peak_rss_mib", peakMiB, "MiB");
    bench::PrintFigure("idle_rss_mib", idleMiB, "MiB");
    bench::PrintFigure("working_memory_mib", peakMiB - idleMiB, "MiB");
    return 0;
}
