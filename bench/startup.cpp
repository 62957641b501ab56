// Start-up of the program without a run, in both front ends:
//   console: `velqa` with VELQA_UI=console, which prints its hint and ends (the idle program
//            of the card benchmarks): wall time from spawn to exit, peak resident size;
//   drawn:   `velqa` on the X display of $DISPLAY: wall time from spawn until its main window
//            is mapped, resident size at that moment; then it is ended.
// Each also counts the shared libraries the program has mapped (console: as the dynamic
// loader reports them with LD_DEBUG=files, in a run of its own; drawn: /proc/PID/maps).
//
//   build/release/bench/startup [--runs N] [--before PATH]
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "bench/card_bench.h"

// Sets up a card for the current program and, if given, for an earlier one, and counts each one's
// console libraries once before the timed runs. Every run then starts the idle console program of
// each card and, when an X display can be reached, the drawn one as well. DrawnStart watches the
// root window for a mapped child, reads the process's figures from /proc and kills it. The results
// gather in Figures, whose entries match the cards by index, and the best ones are printed at the
// end.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// Distinct shared libraries named in a /proc/PID/maps text.
int LibrariesIn(const std::string& maps) {
    // A library usually has several lines in maps, one per mapped segment; the set counts it once.
    std::set<std::string> names;
    std::size_t start = 0;
    while (start < maps.size()) {
        // A last line without a newline makes find return npos; the clamp to the text's size then
        // lets the loop end after that line.
        const std::size_t end = std::min(maps.find('\n', start), maps.size());
        const std::string line = maps.substr(start, end - start);
        // The columns before the path hold no slash, so the first one starts the path: a line
        // ending in "/usr/lib/libc.so.6" adds just that part.
        const std::size_t slash = line.find('/');
        if (slash != std::string::npos && line.find(".so", slash) != std::string::npos) {
            names.insert(line.substr(slash));
        }
        start = end + 1;
    }
    return static_cast<int>(names.size());
}

std::string ReadText(const std::string& path) {
    std::ifstream in(path);
    // Reads until the end instead of asking for a size, since /proc files report a size of 0. A
    // file that can't be opened gives an empty string.
    return std::string(std::istreambuf_iterator<char>(in), {});
}

long StatusKiB(const std::string& status, const char* field) {
    const std::size_t at = status.find(field);
    // atol skips the blanks after the field name and stops at the unit, so "VmRSS:   10240 kB"
    // gives 10240. A field that is not found gives 0.
    return at == std::string::npos ? 0 : std::atol(status.c_str() + at + std::strlen(field));
}

// Libraries the dynamic loader maps for the console's idle program (LD_DEBUG=files).
int ConsoleLibraries(const bench::Card& card, const std::string& scratch) {
    // The loader adds a dot and the process id to this name, which is why the logs are found by
    // prefix below.
    const std::string log = scratch + "/ld-debug";
    bench::RunProcess({"./velqa"}, card.Path().string(),
                      {"VELQA_UI=console", "LD_DEBUG=files", "LD_DEBUG_OUTPUT=" + log});
    // One log per process: the program's, and the shell's that started it (the smaller).
    int most = 0;
    for (const auto& entry : std::filesystem::directory_iterator(scratch)) {
        if (entry.path().filename().string().rfind("ld-debug", 0) != 0) {
            continue;
        }
        const std::string text = ReadText(entry.path().string());
        int count = 0;
        // The loader writes this phrase once for each object it loads, so its occurrences are the
        // count.
        for (std::size_t at = text.find("generating link map"); at != std::string::npos;
             at = text.find("generating link map", at + 1)) {
            ++count;
        }
        most = std::max(most, count);
        // The folder is shared by the programs; a log left behind could be taken for the next
        // one's.
        std::filesystem::remove(entry.path());
    }
    return most;
}

// ok stays false when the program could not be started or no window was mapped in time; the other
// fields are to be used only when it is true.
struct Drawn {
    bool ok = false;
    double seconds = 0;
    long rssKiB = 0;
    int libraries = 0;
};

// `velqa` on the display: until its first top-level window is mapped.
Drawn DrawnStart(xcb_connection_t* x, xcb_window_t root, const bench::Card& card) {
    Drawn result;
    // Asks the server to report changes to the root's children, among them a top-level window
    // being mapped. This is done before the spawn so that a fast start can't be missed.
    const std::uint32_t mask[] = {XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY};
    xcb_change_window_attributes(x, root, XCB_CW_EVENT_MASK, mask);
    // xcb buffers requests; without the flush this one could still be waiting here when the window
    // appears.
    xcb_flush(x);
    // Events left from an earlier start are dropped, or an old map event would end the new wait at
    // once. xcb hands over each event for the caller to free.
    while (xcb_generic_event_t* stale = xcb_poll_for_event(x)) {
        std::free(stale);
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    // The child changes folder before it executes, so "./velqa" is looked up in the card's folder.
    posix_spawn_file_actions_addchdir_np(&actions, card.Path().c_str());
    const char* argv[] = {"./velqa", nullptr};
    pid_t pid = 0;
    // Taken after the preparations, so they are not part of the start-up time.
    const auto start = Clock::now();
    const int spawned =
        ::posix_spawn(&pid, argv[0], &actions, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        return result;
    }
    const int xfd = xcb_get_file_descriptor(x);
    const auto deadline = start + std::chrono::seconds(30);
    while (!result.ok && Clock::now() < deadline) {
        // The queue is emptied before select, because xcb may already have read events from the
        // socket, which would then look idle.
        while (xcb_generic_event_t* event = xcb_poll_for_event(x)) {
            // The top bit marks events sent by another client; masking it off leaves the event
            // type.
            if ((event->response_type & 0x7F) == XCB_MAP_NOTIFY) {
                result.ok = true;
            }
            std::free(event);
        }
        if (!result.ok) {
            fd_set read;
            FD_ZERO(&read);
            FD_SET(xfd, &read);
            // Waits at most 0.1 s at a time, so the 30 s deadline is still checked when no event
            // arrives.
            timeval wait{0, 100000};
            ::select(xfd + 1, &read, nullptr, nullptr, &wait);
        }
    }
    result.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const std::string proc = "/proc/" + std::to_string(pid);
    // The /proc entries must be read while the process is alive, so this comes before the kill.
    result.rssKiB = StatusKiB(ReadText(proc + "/status"), "VmRSS:");
    result.libraries = LibrariesIn(ReadText(proc + "/maps"));
    ::kill(pid, SIGKILL);
    // Reaps the process, so it is gone before the next measurement starts.
    int status = 0;
    ::waitpid(pid, &status, 0);
    return result;
}

// The figures of one program. The vectors get one value per run; the library counts hold a single
// number.
struct Figures {
    std::string name;
    std::vector<double> consoleSeconds;
    std::vector<long> consoleRssKiB;
    int consoleLibraries = 0;
    std::vector<double> drawnSeconds;
    std::vector<long> drawnRssKiB;
    int drawnLibraries = 0;
};

}  // namespace

int main(int argc, char** argv) {
    const bench::Options options = bench::ParseOptions(argc, argv, 0, 0);
    bench::Service service("64m");
    if (!service.Start()) {
        std::fprintf(stderr, "the service did not start\n");
        return 1;
    }
    bench::Scratch scratch("startup", "16m");
    std::vector<std::unique_ptr<bench::Card>> cards;
    std::vector<Figures> figures;
    for (const auto& [name, program] :
         {std::pair<std::string, std::string>{"velqa", options.program},
          {"before", options.before}}) {
        if (!program.empty()) {
            cards.push_back(std::make_unique<bench::Card>(program, service, "64m"));
            figures.push_back(Figures{name});
            figures.back().consoleLibraries =
                ConsoleLibraries(*cards.back(), scratch.Path().string());
        }
    }

    int screen = 0;
    xcb_connection_t* x =
        std::getenv("DISPLAY") != nullptr ? xcb_connect(nullptr, &screen) : nullptr;
    // xcb_connect reports failure through the connection's error state, not a null pointer, and
    // even a failed connection has to be released. A null x afterwards means that the drawn part
    // is left out.
    if (x != nullptr && xcb_connection_has_error(x) != 0) {
        xcb_disconnect(x);
        x = nullptr;
    }
    xcb_window_t root = 0;
    if (x != nullptr) {
        xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(x));
        // Steps to the screen named by the display, which xcb_connect stored in screen: ":0.1"
        // takes one step.
        for (int i = 0; i < screen && screens.rem > 0; ++i) {
            xcb_screen_next(&screens);
        }
        root = screens.data->root;
    }

    for (long run = 0; run < options.runs; ++run) {
        std::printf("run %ld:", run + 1);
        // The programs take turns within a run, so a slow phase of the machine is less likely to
        // fall on one alone.
        for (std::size_t p = 0; p < cards.size(); ++p) {
            const bench::Outcome idle = cards[p]->RunIdleProgram();
            // The idle program is expected to end with 2 after its hint; another status means that
            // something else was timed.
            if (idle.status != 2) {
                std::fprintf(stderr, "%s: the idle program ended with %d: %s\n",
                             figures[p].name.c_str(), idle.status, idle.errorText.c_str());
                return 1;
            }
            figures[p].consoleSeconds.push_back(idle.seconds);
            figures[p].consoleRssKiB.push_back(idle.peakRssKiB);
            std::printf(" %s console %.3f s", figures[p].name.c_str(), idle.seconds);
            if (x != nullptr) {
                const Drawn drawn = DrawnStart(x, root, *cards[p]);
                if (!drawn.ok) {
                    std::fprintf(stderr, "%s: no window appeared\n", figures[p].name.c_str());
                    return 1;
                }
                figures[p].drawnSeconds.push_back(drawn.seconds);
                figures[p].drawnRssKiB.push_back(drawn.rssKiB);
                // Overwritten in each run, so the count of the last one is printed.
                figures[p].drawnLibraries = drawn.libraries;
                std::printf(", drawn %.3f s", drawn.seconds);
            }
            std::printf(";");
        }
        std::printf("\n");
    }
    std::printf("startup: best of %ld%s\n", options.runs,
                x != nullptr ? "" : " (no display: the drawn front end is not measured)");
    for (const Figures& f : figures) {
        // The current program's figures keep their plain names, while the earlier one's become,
        // for example, before_console_start_s.
        const std::string prefix = f.name == "velqa" ? "" : f.name + "_";
        const auto figure = [&](const char* what, double value, const char* unit) {
            bench::PrintFigure((prefix + what).c_str(), value, unit);
        };
        figure("console_start_s", bench::Best(f.consoleSeconds), "s");
        // Sizes are kept in KiB and printed in MiB: 5120 becomes 5.
        figure("console_idle_rss_mib", static_cast<double>(bench::Best(f.consoleRssKiB)) / 1024,
               "MiB");
        figure("console_libraries", f.consoleLibraries, "");
        // Without a display the drawn vectors are empty and there is no best value to take.
        if (x != nullptr) {
            figure("drawn_window_s", bench::Best(f.drawnSeconds), "s");
            figure("drawn_idle_rss_mib", static_cast<double>(bench::Best(f.drawnRssKiB)) / 1024,
                   "MiB");
            figure("drawn_libraries", f.drawnLibraries, "");
        }
    }
    if (x != nullptr) {
        xcb_disconnect(x);
    }
    return 0;
}
