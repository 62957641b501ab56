// The parts of files.h that both systems share, written over the seams each system implements
// (OpenRegularFile, ReadSome).
#include "platform/files.h"

namespace platform {

std::optional<std::string> ReadRegularFile(const std::string& path, std::size_t limit) {
    UniqueFd file;
    if (OpenRegularFile(path, &file) != 0) {
        return std::nullopt;
    }
    std::string bytes(limit, '\0');
    std::size_t got = 0;
    while (got < limit) {
        const long long n = ReadSome(file.Get(), bytes.data() + got, limit - got);
        if (n < 0) {
            return std::nullopt;
        }
        if (n == 0) {
            break;
        }
        got += static_cast<std::size_t>(n);
    }
    bytes.resize(got);
    return bytes;
}

}  // namespace platform
