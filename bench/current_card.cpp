// A current card: `velqa b` on a card that an earlier run brought up to date with every file
// of a 10,000-file list (4-64 KiB each), so the run logs in, compares every file (size and
// MD5) and downloads nothing, next to `find CARD/sw -type f -exec md5sum {} +` over the same
// files. The login alone (`curl` sending the same update request) is shown as the service's
// share.
//
//   build/release/bench/current_card [--files N] [--runs N]
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "bench/card_bench.h"

namespace fs = std::filesystem;

int main(int argc, char** argv) {
    const bench::Options options = bench::ParseOptions(argc, argv, 10000, 0);
    bench::Service service("2g");
    std::mt19937_64 random(1);
    const std::vector<std::string> paths =
        bench::WriteCardFiles(service.Catalogue(), options.files, random);
    std::uintmax_t bytes = 0;
    for (const auto& p : paths) {
        bytes += fs::file_size(service.Catalogue() / p);
    }
    if (!service.Start()) {
        std::fprintf(stderr, "the service did not start\n");
        return 1;
    }
    bench::Card card(options, service, "2g");
    bench::Scratch output("output", "64m");
    const fs::path status = output.Path() / "status.txt";
    const fs::path stored = card.Path() / "ver.dat";

    // The card is brought up to date by the program itself, as a user's card is: every file,
    // and the accepted list "ver.dat", come from a first run.
    const bench::Outcome first = card.RunProgram(status.string());
    if (!first.ok || !fs::exists(stored)) {
        std::fprintf(stderr, "the first run failed (exit %d): %s\n", first.status,
                     first.errorText.c_str());
        return 1;
    }
    const auto storedTime = fs::last_write_time(stored);
    const auto check = [&](const bench::Outcome& velqa) {
        std::ifstream in(status);
        std::stringstream text;
        text << in.rdbuf();
        if (!velqa.ok || fs::last_write_time(stored) != storedTime ||
            text.str().find("Downloading") != std::string::npos) {
            std::fprintf(stderr, "the card was not current (exit %d): %s\n%.2000s", velqa.status,
                         velqa.errorText.c_str(), text.str().c_str());
            return false;
        }
        return true;
    };
    if (!check(card.RunProgram(status.string()))) {
        return 1;
    }

    std::vector<long> idle;
    for (int i = 0; i < 3; ++i) {
        idle.push_back(card.RunIdleProgram().peakRssKiB);
    }
    std::vector<double> ours, theirs, cpu, login;
    long peak = 0;
    for (long run = 0; run < options.runs; ++run) {
        const bench::Outcome velqa = card.RunProgram(status.string());
        if (!check(velqa)) {
            return 1;
        }
        ours.push_back(velqa.seconds);
        cpu.push_back(velqa.cpuSeconds);
        peak = std::max(peak, velqa.peakRssKiB);

        const bench::Outcome md5sum = bench::RunProcess(
            {"find", (card.Path() / "sw").string(), "-type", "f", "-exec", "md5sum", "{}", "+"});
        if (!md5sum.ok) {
            std::fprintf(stderr, "md5sum failed: %s\n", md5sum.errorText.c_str());
            return 1;
        }
        theirs.push_back(md5sum.seconds);

        const bench::Outcome request =
            bench::RunProcess({"curl", "-sS", "-d", service.LoginBody(), "-o", "/dev/null",
                               service.Url() + "/script/update.php"});
        login.push_back(request.seconds);
        std::printf(
            "run %ld: velqa b %.3f s (cpu %.3f s), find -exec md5sum %.3f s, login %.3f s\n",
            run + 1, velqa.seconds, velqa.cpuSeconds, md5sum.seconds, request.seconds);
    }
    const double idleMiB = static_cast<double>(bench::Best(idle)) / 1024.0;
    const double peakMiB = static_cast<double>(peak) / 1024.0;
    std::printf("current_card: %ld files, %.1f MB, card on %s, best of %ld\n", options.files,
                static_cast<double>(bytes) / 1e6, card.Mounted() ? "tmpfs" : "a plain folder",
                options.runs);
    bench::PrintFigure("velqa_b_s", bench::Best(ours), "s");
    bench::PrintFigure("velqa_b_cpu_s", bench::Best(cpu), "s");
    bench::PrintFigure("md5sum_s", bench::Best(theirs), "s");
    bench::PrintFigure("ratio_vs_md5sum", bench::Best(ours) / bench::Best(theirs));
    bench::PrintFigure("login_and_list_s", bench::Best(login), "s");
    bench::PrintFigure("peak_rss_mib", peakMiB, "MiB");
    bench::PrintFigure("idle_rss_mib", idleMiB, "MiB");
    bench::PrintFigure("working_memory_mib", peakMiB - idleMiB, "MiB");
    bench::PrintFigure("list_mib", static_cast<double>(options.files) * 284 / 1048576.0, "MiB");
    return 0;
}
