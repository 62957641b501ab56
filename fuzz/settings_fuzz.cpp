// Fuzz target: the reader of the tool's settings file (velqa.ini).

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "card/settings.h"

namespace {

// A value as the reader hands it on: one line's worth, trimmed, never empty.
bool IsTrimmedValue(const std::string& value) {
    return !value.empty() && value.find('\n') == std::string::npos &&
           value.find_first_of(" \t\r") != 0 && value.find_last_of(" \t\r") != value.size() - 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const Settings got = ParseSettings(bytes);
    // The service's address is the default or one line's value without its trailing slashes
    // (what stood before them is kept as it was): every script path is appended to it.
    if (got.serverBaseUrl.empty() || got.serverBaseUrl.back() == '/' ||
        got.serverBaseUrl.find('\n') != std::string::npos ||
        got.serverBaseUrl.find_first_of(" \t\r") == 0) {
        __builtin_trap();
    }
    if (got.trustedPublisher != kDefaultTrustedPublisher && !IsTrimmedValue(got.trustedPublisher)) {
        __builtin_trap();
    }
    if (!got.proxy.empty() && !IsTrimmedValue(got.proxy)) {
        __builtin_trap();
    }
    // What a value holds is read from the file, not from what follows it: the same file with
    // one more line that names no key reads the same.
    const Settings more = ParseSettings(std::string(bytes) + "\nnot a setting\n");
    if (more.serverBaseUrl != got.serverBaseUrl || more.trustedPublisher != got.trustedPublisher ||
        more.proxy != got.proxy) {
        __builtin_trap();
    }
    return 0;
}
