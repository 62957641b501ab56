#include "update/kilobyte_progress.h"

#include <cstdint>
#include <limits>

#include "channel/status_channel.h"

namespace update {
namespace {

// Whole kilobytes of a byte count; 0 for anything that is not a count, capped at what a
// 32-bit counter holds.
std::int32_t Kilobytes(double bytes) {
    if (!(bytes >= 0.0)) {
        return 0;
    }
    const double kilobytes = bytes / 1024.0;
    if (kilobytes >= static_cast<double>(std::numeric_limits<std::int32_t>::max())) {
        return std::numeric_limits<std::int32_t>::max();
    }
    return static_cast<std::int32_t>(kilobytes);
}

}  // namespace

int KilobyteProgress(void* context, double dlTotal, double dlNow, double /*ulTotal*/,
                     double /*ulNow*/) {
    const auto* job = static_cast<const UpdateJob*>(context);
    if (job == nullptr) {
        return 0;
    }
    ProgressState& state = GetProgressState();
    const std::int32_t total = Kilobytes(dlTotal);
    const std::int32_t done = Kilobytes(dlNow);
    const std::int32_t previousTotal = state.filesTotal.exchange(total);
    const std::int32_t previousDone = state.filesDone.exchange(done);
    if (total != previousTotal || done != previousDone) {
        PostStatus(job->hwnd);
    }
    return 0;
}

}  // namespace update
