// A current card: `velqa b` on a card that an earlier run brought up to date with every file
// of a 10,000-file list (4-64 KiB each), so the run logs in, compares every file (size and
// MD5) and downloads nothing, next to `find CARD/sw -type f -exec md5sum {} +` over the same
// files. Shown beside: the login alone (`curl` sending the same update request: the
// service's share), the idle program (its start), and the comparison alone (the run's
// comparer over the accepted list, in this process).
//
//   build/release/bench/current_card [--files N] [--runs N] [--before PATH]
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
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
    const std::uintmax_t bytes = bench::TotalSize(service.Catalogue(), paths);
    if (!service.Start()) {
        std::fprintf(stderr, "the service did not start\n");
        return 1;
    }
    bench::Scratch output("output", "64m");
    const fs::path status = output.Path() / "status.txt";

    // Each card is brought up to date by its program, as a user's card is: every file, and
    // the accepted list "ver.dat", come from a first run.
    std::vector<std::unique_ptr<bench::Card>> cards;
    std::vector<bench::ProgramRuns> programs;
    std::vector<fs::file_time_type> storedTimes;
    for (const auto& [name, program] :
         {std::pair<std::string, std::string>{"velqa", options.program},
          {"before", options.before}}) {
        if (program.empty()) {
            continue;
        }
        cards.push_back(std::make_unique<bench::Card>(program, service, "2g"));
        programs.push_back(bench::ProgramRuns{name});
        const bench::Outcome first = cards.back()->RunProgram(status.string());
        const fs::path stored = cards.back()->Path() / "ver.dat";
        if (!first.ok || !fs::exists(stored)) {
            std::fprintf(stderr, "%s: the first run failed (exit %d): %s\n", name.c_str(),
                         first.status, first.errorText.c_str());
            return 1;
        }
        storedTimes.push_back(fs::last_write_time(stored));
        programs.back().MeasureIdle(*cards.back());
    }
    const auto runCurrent = [&](std::size_t p) -> std::optional<bench::Outcome> {
        const bench::Outcome velqa = cards[p]->RunProgram(status.string());
        std::ifstream in(status);
        std::stringstream text;
        text << in.rdbuf();
        if (!velqa.ok || fs::last_write_time(cards[p]->Path() / "ver.dat") != storedTimes[p] ||
            text.str().find("Downloading") != std::string::npos) {
            std::fprintf(stderr, "%s: the card was not current (exit %d): %s\n%.2000s",
                         programs[p].name.c_str(), velqa.status, velqa.errorText.c_str(),
                         text.str().c_str());
            return std::nullopt;
        }
        return velqa;
    };
    for (std::size_t p = 0; p < cards.size(); ++p) {
        if (!runCurrent(p)) {  // the page cache holds the card from here on
            return 1;
        }
    }

    // The run's comparison alone, in this process: every record of the accepted list judged
    // by the comparer on both processors, as the run takes them, without the window.
    std::vector<card::FileRecord> records;
    if (auto reader = card::StoredListReader::Open((cards.front()->Path() / "ver.dat").string())) {
        for (card::FileRecord r; reader->Next(r);) {
            records.push_back(r);
        }
    }
    platform::UniqueFd root;
    platform::OpenCardRoot(cards.front()->Path().string(), &root);

    std::vector<double> theirs;
    std::vector<double> theirsCpu;
    std::vector<double> login;
    std::vector<double> compare;
    std::vector<double> idleSeconds;
    for (long run = 0; run < options.runs; ++run) {
        std::printf("run %ld:", run + 1);
        for (std::size_t p = 0; p < cards.size(); ++p) {
            const auto velqa = runCurrent(p);
            if (!velqa) {
                return 1;
            }
            programs[p].Add(*velqa);
            std::printf(" %s %.3f s (cpu %.3f s),", programs[p].name.c_str(), velqa->seconds,
                        velqa->cpuSeconds);
        }
        const bench::Outcome md5sum =
            bench::RunProcess({"find", (cards.front()->Path() / "sw").string(), "-type", "f",
                               "-exec", "md5sum", "{}", "+"});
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
        idleSeconds.push_back(cards.front()->RunIdleProgram().seconds);
        std::printf(" find -exec md5sum %.3f s (cpu %.3f s), login %.3f s, comparison %.3f s\n",
                    md5sum.seconds, md5sum.cpuSeconds, request.seconds, compare.back());
    }
    std::printf("current_card: %ld files, %.1f MB, card on %s, best of %ld\n", options.files,
                static_cast<double>(bytes) / 1e6, cards.front()->Kind().c_str(), options.runs);
    bench::PrintFigure("md5sum_s", bench::Best(theirs), "s");
    bench::PrintFigure("md5sum_cpu_s", bench::Best(theirsCpu), "s");
    for (const auto& program : programs) {
        program.Print("ratio_vs_md5sum", bench::Best(theirs));
    }
    bench::PrintFigure("login_and_list_s", bench::Best(login), "s");
    bench::PrintFigure("idle_program_s", bench::Best(idleSeconds), "s");
    bench::PrintFigure("comparison_s", bench::Best(compare), "s");
    bench::PrintFigure("comparison_vs_md5sum", bench::Best(compare) / bench::Best(theirs));
    bench::PrintFigure("list_mib", static_cast<double>(options.files) * 284 / 1048576.0, "MiB");
    return 0;
}
