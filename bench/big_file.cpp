// One big file: `velqa b` downloads a 1 GiB file onto a fresh card, next to `curl -o` of the
// same file from the same service (login and download in one `curl -K`) followed by
// `md5sum` of what it wrote: the same work, since the run digests what it writes.
//
//   build/release/bench/big_file [--mib N] [--runs N] [--before PATH]
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>

#include "bench/card_bench.h"

namespace fs = std::filesystem;

// Each run measures the programs one after the other, then curl, then md5sum; a single failure or
// wrong file size ends the benchmark with 1 and no figures. Cards, peer folder and service are
// locals, so a return from here also cleans them up through their destructors.
int main(int argc, char** argv) {
    const bench::Options options = bench::ParseOptions(argc, argv, 1, 1024);
    // The default 1024 MiB gives "1280m", which holds one copy of the file but not two, so each
    // copy has to go before the next is written.
    const std::string room = std::to_string(options.mib + 256) + "m";
    bench::Service service(room);
    std::mt19937_64 random(2);
    const std::uintmax_t bytes = static_cast<std::uintmax_t>(options.mib) << 20;
    bench::WriteRandomFile(service.Catalogue() / "big.bin", bytes, random);
    // Has to come before the lines below: the curl configuration and each card's velqa.ini copy
    // the URL, which is unknown until the service listens.
    if (!service.Start()) {
        std::fprintf(stderr, "the service did not start\n");
        return 1;
    }
    bench::Scratch peer("peer", room);
    const fs::path target = peer.Path() / "big.bin";
    const fs::path config = peer.Path() / "curl.conf";
    {
        // The inner block closes the stream, so the configuration is complete before curl reads
        // it.
        std::ofstream out(config);
        out << "silent\nshow-error\n";
        out << "url = \"" << service.Url() << "/script/update.php\"\ncookie = \"\"\n"
            << "data = \"" << service.LoginBody() << "\"\noutput = \"/dev/null\"\n";
        // `next` begins a new set of options, hence url, cookie and data are given again, while
        // one curl process still makes both requests.
        out << "next\nurl = \"" << service.Url() << "/script/get.php\"\ncookie = \"\"\n"
            << "data = \"f=0\"\noutput = \"" << target.string() << "\"\n";
    }

    // Held by pointer because a Card contains Scratch members, which can be neither copied nor
    // moved. cards[p] and programs[p] belong to the same program.
    std::vector<std::unique_ptr<bench::Card>> cards;
    std::vector<bench::ProgramRuns> programs;
    for (const auto& [name, program] :
         {std::pair<std::string, std::string>{"velqa", options.program},
          {"before", options.before}}) {
        if (!program.empty()) {
            cards.push_back(std::make_unique<bench::Card>(program, service, room));
            programs.push_back(bench::ProgramRuns{name});
            programs.back().MeasureIdle(*cards.back());
        }
    }
    std::vector<double> curlOnly;
    std::vector<double> theirs;
    for (long run = 0; run < options.runs; ++run) {
        std::printf("run %ld:", run + 1);
        for (std::size_t p = 0; p < cards.size(); ++p) {
            const bench::Card& card = *cards[p];
            // The accepted list of the previous run; with it and big.bin gone the card is fresh
            // again. Nothing happens when it does not exist yet.
            fs::remove(card.Path() / "ver.dat");
            const bench::Outcome velqa = card.RunProgram();
            std::error_code ec;
            // For a missing file this overload returns the largest uintmax_t instead of throwing,
            // so the comparison fails as well.
            if (!velqa.ok || fs::file_size(card.Path() / "big.bin", ec) != bytes) {
                std::fprintf(stderr, "%s: velqa b failed (exit %d): %s\n", programs[p].name.c_str(),
                             velqa.status, velqa.errorText.c_str());
                return 1;
            }
            programs[p].Add(velqa);
            fs::remove(card.Path() / "big.bin");  // room for the next copy
            std::printf(" %s %.3f s (cpu %.3f s),", programs[p].name.c_str(), velqa.seconds,
                        velqa.cpuSeconds);
        }
        fs::remove(target);
        const bench::Outcome curl = bench::RunProcess({"curl", "-K", config.string()});
        const bench::Outcome md5sum = bench::RunProcess({"md5sum", target.string()});
        std::error_code ec;
        // curl ends with 0 even on an HTTP error page, so the size decides too. The raw response
        // has to be two bytes longer than the catalogue file, 1073741826 at the default size.
        if (!curl.ok || !md5sum.ok || fs::file_size(target, ec) != bytes + 2) {
            std::fprintf(stderr, "curl or md5sum failed: %s%s\n", curl.errorText.c_str(),
                         md5sum.errorText.c_str());
            return 1;
        }
        fs::remove(target);
        curlOnly.push_back(curl.seconds);
        // Summed per run, so the best is that of one real run: 1.0 + 0.9 and 1.1 + 0.7 give 1.8,
        // not 1.7.
        theirs.push_back(curl.seconds + md5sum.seconds);
        std::printf(" curl -o %.3f s + md5sum %.3f s\n", curl.seconds, md5sum.seconds);
    }
    std::printf("big_file: %ld MiB, card on %s, best of %ld\n", options.mib,
                cards.front()->Mounted() ? "tmpfs" : "a plain folder", options.runs);
    bench::PrintFigure("curl_o_s", bench::Best(curlOnly), "s");
    bench::PrintFigure("curl_o_then_md5sum_s", bench::Best(theirs), "s");
    for (const auto& program : programs) {
        program.Print("ratio_vs_curl_then_md5sum", bench::Best(theirs));
    }
    return 0;
}
