/*
 * Asks Windows for the path of the running executable, converts it to UTF-8 and trims it to a bare
 * name. A failed lookup stays an empty string through the later steps.
 */
#include "platform/program_path.h"

#include <windows.h>

#include <vector>

#include "platform/win/win_util.h"

namespace platform {

std::string ProgramPath() {
    std::vector<wchar_t> buffer(MAX_PATH);
    for (;;) {
        const DWORD n =
            ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (n == 0) {
            return {};
        }
        // A count equal to the buffer size means a cut path, so the buffer doubles from 260 until
        // 33280 also fails.
        if (n < buffer.size()) {
            return win::Narrow(std::wstring_view(buffer.data(), n));
        }
        if (buffer.size() >= 32768) {
            return {};
        }
        buffer.resize(buffer.size() * 2);
    }
}

std::string FileNameOf(const std::string& path) {
    const auto separator = path.find_last_of("\\/");
    return separator == std::string::npos ? path : path.substr(separator + 1);
}

std::string ProgramBaseName() {
    std::string name = FileNameOf(ProgramPath());
    // Only the last extension goes: a.b.exe becomes a.b, and .tool stays whole.
    if (const auto dot = name.rfind('.'); dot != std::string::npos && dot != 0) {
        name.erase(dot);
    }
    return name;
}

}  // namespace platform
