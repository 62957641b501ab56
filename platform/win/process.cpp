#include "platform/process.h"

#include <windows.h>

#include <vector>

#include "platform/win/win_util.h"

namespace platform {
namespace {

// `arg` as one argument of a command line, quoted so that the C runtime's and
// CommandLineToArgvW's parsing give it back unchanged.
std::wstring Quote(const std::wstring& arg) {
    if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
        return arg;
    }
    std::wstring out = L"\"";
    for (auto it = arg.begin();; ++it) {
        std::size_t backslashes = 0;
        while (it != arg.end() && *it == L'\\') {
            ++it;
            ++backslashes;
        }
        if (it == arg.end()) {
            out.append(backslashes * 2, L'\\');  // they precede the closing quote
            break;
        }
        if (*it == L'"') {
            out.append(backslashes * 2 + 1, L'\\');
        } else {
            out.append(backslashes, L'\\');
        }
        out.push_back(*it);
    }
    out.push_back(L'"');
    return out;
}

// The full path of `path`; a bare name is taken in the working directory.
std::wstring FullPath(const std::string& path) {
    std::wstring wide = win::Widen(path);
    if (wide.find_first_of(L"\\/") == std::wstring::npos) {
        wide = L".\\" + wide;
    }
    std::vector<wchar_t> full(MAX_PATH);
    for (;;) {
        const DWORD n =
            ::GetFullPathNameW(wide.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
        if (n == 0) {
            return {};
        }
        if (n < full.size()) {
            return std::wstring(full.data(), n);
        }
        full.resize(n + 1);
    }
}

}  // namespace

bool StartProgram(const std::string& path, const std::vector<std::string>& args) {
    const std::wstring program = FullPath(path);
    if (program.empty()) {
        return false;
    }
    std::wstring commandLine = Quote(program);
    for (const auto& a : args) {
        commandLine += L' ';
        commandLine += Quote(win::Widen(a));
    }
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION started{};
    // The program is named in full (no search path), inherits no handle of this process and
    // lives on in a process group of its own after this process ends.
    if (!::CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr, FALSE,
                          CREATE_UNICODE_ENVIRONMENT | CREATE_NEW_PROCESS_GROUP, nullptr, nullptr,
                          &startup, &started)) {
        return false;
    }
    ::CloseHandle(started.hThread);
    ::CloseHandle(started.hProcess);
    return true;
}

}  // namespace platform
