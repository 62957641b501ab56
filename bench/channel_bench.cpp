// How much processor time a worker burns while it waits for the window to take a report.
// The worker blocks on the handshake flag; a second thread plays the window and acknowledges
// after a fixed delay. Reported: the worker's CPU time per wait next to the wait's length.
#include <benchmark/benchmark.h>

#include <time.h>

#include <chrono>
#include <thread>

#include "channel/status_channel.h"

namespace {

double ThreadCpuMs() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

void BM_HandshakeWaitCpu(benchmark::State& state) {
    const auto delay = std::chrono::milliseconds(state.range(0));
    double cpuMs = 0;
    double wallMs = 0;
    for (auto _ : state) {
        std::thread window([delay] {
            // The window takes the report only after `delay`.
            while (GetProgressState().statusPending.load() == 0) {
                std::this_thread::yield();
            }
            std::this_thread::sleep_for(delay);
            AcknowledgeStatus();
        });
        const auto start = std::chrono::steady_clock::now();
        const double cpuStart = ThreadCpuMs();
        PostStatusHandshake(0);  // no window: the post is dropped, the wait still happens
        cpuMs += ThreadCpuMs() - cpuStart;
        wallMs +=
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                .count();
        window.join();
    }
    const auto n = static_cast<double>(state.iterations());
    state.counters["worker_cpu_ms_per_wait"] = cpuMs / n;
    state.counters["wait_ms"] = wallMs / n;
    state.counters["cpu_share"] = wallMs > 0 ? cpuMs / wallMs : 0;
}
BENCHMARK(BM_HandshakeWaitCpu)->Arg(50)->Arg(200)->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
