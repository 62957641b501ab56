#include "update/kilobyte_progress.h"

#include <cstdint>
#include <limits>

#include "channel/status_channel.h"

namespace update {
namespace {

// Whole kilobytes of a byte count as libcurl reports it; what is no count (negative, not a
// number) is 0 and what does not fit the counter is its largest value.
std::int32_t Kilobytes(double bytes) {
    if (!(bytes > 0.0)) {
        return 0;
    }
    const double kilobytes = bytes / 1024.0;
    constexpr auto kMax = std::numeric_limits<std::int32_t>::max();
    if (kilobytes >= static_cast<double>(kMax)) {
        return kMax;
    }
    return static_cast<std::int32_t>(kilobytes);
}

}  // namespace

int KilobyteProgress(void* context, double dlTotal, double dlNow, double /*ulTotal*/,
                     double /*ulNow*/) {
    ProgressState& state = GetProgressState();
    const std::int32_t total = Kilobytes(dlTotal);
    const std::int32_t done = Kilobytes(dlNow);
    const std::int32_t previousTotal = state.filesTotal.exchange(total);
    const std::int32_t previousDone = state.filesDone.exchange(done);
    const auto* job = static_cast<const UpdateJob*>(context);
    if (job != nullptr && (total != previousTotal || done != previousDone)) {
        PostStatus(job->hwnd);
    }
    return 0;
}

}  // namespace update
