#include "platform/record_path.h"

#include <cerrno>

#include "platform/card.h"

namespace platform {

int SplitRecordPath(std::string_view recordPath, RecordComponents* out) {
    out->parts.clear();
    out->trailingSeparator = !recordPath.empty() && IsRecordSeparator(recordPath.back());
    std::size_t start = 0;
    while (start <= recordPath.size()) {
        std::size_t end = start;
        while (end < recordPath.size() && !IsRecordSeparator(recordPath[end])) {
            ++end;
        }
        const std::string_view part = recordPath.substr(start, end - start);
        if (part.find('\0') != std::string_view::npos) {
            return EINVAL;
        }
        if (part == "..") {
            return EACCES;
        }
        if (!part.empty() && part != ".") {
            out->parts.emplace_back(part);
        }
        start = end + 1;
    }
    return 0;
}

bool IsConfinedRecordPath(std::string_view recordPath) {
    if (!recordPath.empty() && IsRecordSeparator(recordPath.front())) {
        return false;
    }
    if (recordPath.find(':') != std::string_view::npos) {
        return false;
    }
    std::size_t start = 0;
    while (start <= recordPath.size()) {
        std::size_t end = start;
        while (end < recordPath.size() && !IsRecordSeparator(recordPath[end])) {
            ++end;
        }
        if (recordPath.substr(start, end - start) == "..") {
            return false;
        }
        start = end + 1;
    }
    return true;
}

}  // namespace platform
