// A current card: `velqa b` on a card that an earlier run brought up to date with every file
// of a 10,000-file list (4-64 KiB each), so the run logs in, compares every file (size and
// MD5) and downloads nothing, next to `find CARD/sw -type f -exec md5sum {} +` over the same
// files. Shown beside: the login alone (`curl` sending the same update request: the
// service's share), the idle program (its start), and the comparison alone (the run's
// comparer over the accepted list, in this process).
//
//   build/release/bench/current_card [--files N] [--runs N]
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "bench/card_bench.h"
#include "card/file_record.h"
#include "platform/card.h"
#include "update/record_compare.h"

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
    std::vector<double> idleSeconds;
    for (int i = 0; i < 3; ++i) {
        const bench::Outcome outcome = card.RunIdleProgram();
        idle.push_back(outcome.peakRssKiB);
        idleSeconds.push_back(outcome.seconds);
    }
    // The run's comparison alone, in this process: every record of the accepted list judged
    // by the comparer on both processors, as the run takes them, without the window.
    std::vector<card::FileRecord> records;
    if (auto reader = card::StoredListReader::Open(stored.string())) {
        for (card::FileRecord r; reader->Next(r);) {
            records.push_back(r);
        }
    }
    platform::UniqueFd root;
    platform::OpenCardRoot(card.Path().string(), &root);
    std::vector<double> compare;
    std::vector<double> ours, theirs, cpu, theirsCpu, login;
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
        theirsCpu.push_back(md5sum.cpuSeconds);

        const auto start = std::chrono::steady_clock::now();
        std::size_t current = 0;
        {
            std::vector<card::FileRecord> taken = records;
            update::RecordComparer comparer(root.Get(), taken, nullptr);
            for (std::size_t i = 0; i < taken.size(); ++i) {
                current += comparer.Take(i, taken[i]) == update::Comparison::Current ? 1 : 0;
            }
        }
        compare.push_back(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        if (current != paths.size()) {
            std::fprintf(stderr, "only %zu of %zu files compared current\n", current, paths.size());
            return 1;
        }

        const bench::Outcome request =
            bench::RunProcess({"curl", "-sS", "-d", service.LoginBody(), "-o", "/dev/null",
                               service.Url() + "/script/update.php"});
        login.push_back(request.seconds);
        std::printf(
            "run %ld: velqa b %.3f s (cpu %.3f s), find -exec md5sum %.3f s, login %.3f s, "
            "comparison %.3f s\n",
            run + 1, velqa.seconds, velqa.cpuSeconds, md5sum.seconds, request.seconds,
            compare.back());
    }
    const double idleMiB = static_cast<double>(bench::Best(idle)) / 1024.0;
    const double peakMiB = static_cast<double>(peak) / 1024.0;
    std::printf("current_card: %ld files, %.1f MB, card on %s, best of %ld\n", options.files,
                static_cast<double>(bytes) / 1e6, card.Mounted() ? "tmpfs" : "a plain folder",
                options.runs);
    bench::PrintFigure("velqa_b_s", bench::Best(ours), "s");
    bench::PrintFigure("velqa_b_cpu_s", bench::Best(cpu), "s");
    bench::PrintFigure("md5sum_s", bench::Best(theirs), "s");
    bench::PrintFigure("md5sum_cpu_s", bench::Best(theirsCpu), "s");
    bench::PrintFigure("ratio_vs_md5sum", bench::Best(ours) / bench::Best(theirs));
    bench::PrintFigure("login_and_list_s", bench::Best(login), "s");
    bench::PrintFigure("idle_program_s", bench::Best(idleSeconds), "s");
    bench::PrintFigure("comparison_s", bench::Best(compare), "s");
    bench::PrintFigure("comparison_vs_md5sum", bench::Best(compare) / bench::Best(theirs));
    bench::PrintFigure("peak_rss_mib", peakMiB, "MiB");
    bench::PrintFigure("idle_rss_mib", idleMiB, "MiB");
    bench::PrintFigure("working_memory_mib", peakMiB - idleMiB, "MiB");
    bench::PrintFigure("list_mib", static_cast<double>(options.files) * 284 / 1048576.0, "MiB");
    return 0;
}
