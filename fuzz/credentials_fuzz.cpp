// Fuzz target: the reader of the stored credentials file (pass.ini).

#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "card/credentials.h"
#include "platform/seal.h"
#include "platform/utf.h"

namespace {

std::string g_dataFolder;

void RemoveDataFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(g_dataFolder, ignored);
}

bool IsValidUtf8(const std::string& text) {
    return platform::SanitizeUtf8(text) == text;
}

}  // namespace

// A user data folder of our own with a key in it, so that sealed lines reach the cipher and
// the real home is never touched.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    const char* base = std::getenv("TMPDIR");
    std::string pattern =
        std::string(base != nullptr && base[0] == '/' ? base : "/tmp") + "/velqa-fuzz-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
        std::abort();
    }
    g_dataFolder = pattern;
    std::atexit(RemoveDataFolder);
    ::setenv("XDG_DATA_HOME", g_dataFolder.c_str(), 1);
    ::setenv("HOME", g_dataFolder.c_str(), 1);
    if (!platform::SealSecret("fuzz")) {
        std::abort();
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const card::StoredCredentials got = card::ParseCredentials(bytes);
    if (!got.opened) {
        __builtin_trap();
    }
    if (got.serial && (!IsValidUtf8(*got.serial) || platform::Utf16Length(*got.serial) > 9)) {
        __builtin_trap();
    }
    if (got.password && !IsValidUtf8(*got.password)) {
        __builtin_trap();
    }
    return 0;
}
