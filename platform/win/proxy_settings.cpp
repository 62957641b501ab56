/*
 * Chooses one Windows proxy list, splits it for a URL and decodes the binary registry value that
 * serves as the last source. FirstProxyList asks the WindowsProxyAnswers it is given and stops at
 * the first list that is not empty, so later sources are not queried needlessly.
 * ReadWinHttpSettingsProxy passes the raw bytes to ParseWinHttpSettings together with the same
 * WOW64 answer that selected the registry view, because the expected header depends on it. No
 * state is kept between calls.
 */
#include "platform/win/proxy_settings.h"

#include <cstdint>

#include "platform/win/win_util.h"

namespace platform::win {
namespace {

constexpr std::size_t kHeaderBytes = 16;
// With at least 20 bytes, the four numbers at offsets 0 to 12 can be read without leaving the
// value.
constexpr std::size_t kMinValueBytes = 20;
constexpr std::uint32_t kMaxProxyBytes = 1024;  // lengths from this on are refused
constexpr std::uint32_t kHeaderNative = 24;
constexpr std::uint32_t kHeaderWow64 = 40;
constexpr std::uint32_t kFlagProxy = 2;

// The hex bytes 18 00 00 00 give 24. The caller makes sure that four bytes exist at the offset.
std::uint32_t Le32(std::string_view bytes, std::size_t at) {
    const auto byte = [&](std::size_t i) {
        return std::uint32_t{static_cast<unsigned char>(bytes[at + i])};
    };
    return byte(0) | (byte(1) << 8) | (byte(2) << 16) | (byte(3) << 24);
}

bool IsListSeparator(wchar_t c) {
    return c == L';' || c == L' ' || c == L'\t' || c == L'\r' || c == L'\n';
}

// Only the first argument is folded, and only A to Z, so the second must already be lower case, as
// the scheme from ProxiesForUrl is.
bool EqualsNoCase(std::wstring_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        wchar_t c = a[i];
        if (c >= L'A' && c <= L'Z') {
            c = static_cast<wchar_t>(c - L'A' + L'a');
        }
        if (c != static_cast<unsigned char>(b[i])) {
            return false;
        }
    }
    return true;
}

}  // namespace

std::wstring FirstProxyList(WindowsProxyAnswers& answers, const std::wstring& url) {
    if (const auto user = answers.User()) {
        if (!user->manualProxy.empty()) {
            return user->manualProxy;
        }
        // A nonzero flag other than 1, say 2, enters this branch too, but then Automatic is asked
        // with detect false and goes by the script URL.
        if (user->autoDetect != 0 || !user->scriptUrl.empty()) {
            // Detection, when the flag says so exactly, rules out the script even when it
            // finds nothing.
            std::wstring automatic =
                answers.Automatic(url, user->autoDetect == TRUE, user->scriptUrl);
            if (!automatic.empty()) {
                return automatic;
            }
        }
    }
    if (std::wstring fallback = answers.Default(); !fallback.empty()) {
        return fallback;
    }
    return answers.Registry();
}

std::vector<std::string> ProxiesForUrl(std::wstring_view list, std::string_view url) {
    const std::string_view scheme = url.starts_with("https:") ? "https" : "http";
    std::vector<std::string> proxies;
    std::size_t at = 0;
    while (at < list.size()) {
        while (at < list.size() && IsListSeparator(list[at])) {
            ++at;
        }
        std::size_t end = at;
        while (end < list.size() && !IsListSeparator(list[end])) {
            ++end;
        }
        std::wstring_view entry = list.substr(at, end - at);
        at = end;
        if (entry.empty()) {
            continue;
        }
        // "scheme=proxy": for that scheme only. A "://" before the "=" is part of a URL.
        const std::size_t equals = entry.find(L'=');
        const std::size_t colon = entry.find(L':');
        if (equals != std::wstring_view::npos &&
            (colon == std::wstring_view::npos || equals < colon)) {
            if (!EqualsNoCase(entry.substr(0, equals), scheme)) {
                continue;
            }
            entry.remove_prefix(equals + 1);
        }
        // An entry such as http= names no proxy and is dropped.
        if (!entry.empty()) {
            proxies.push_back(Narrow(entry));
        }
    }
    return proxies;
}

std::optional<std::wstring> ParseWinHttpSettings(std::string_view value, bool wow64) {
    if (value.size() < kMinValueBytes) {
        return std::nullopt;
    }
    if (Le32(value, 0) != (wow64 ? kHeaderWow64 : kHeaderNative) || Le32(value, 4) != 0 ||
        (Le32(value, 8) & kFlagProxy) == 0) {
        return std::nullopt;
    }
    const std::uint32_t length = Le32(value, 12);
    // The size check above keeps the subtraction from wrapping; a value of 20 bytes leaves room
    // for a length of at most 4.
    if (length == 0 || length >= kMaxProxyBytes || length > value.size() - kHeaderBytes) {
        return std::nullopt;
    }
    std::wstring proxy;
    proxy.reserve(length);
    for (std::size_t i = 0; i < length; ++i) {
        proxy.push_back(static_cast<wchar_t>(static_cast<unsigned char>(value[kHeaderBytes + i])));
    }
    return proxy;
}

bool IsWow64() {
    using IsWow64Function = BOOL(WINAPI*)(HANDLE, PBOOL);
    const HMODULE kernel = ::GetModuleHandleW(L"kernel32");
    if (kernel == nullptr) {
        return false;
    }
    const auto function = reinterpret_cast<IsWow64Function>(
        reinterpret_cast<void*>(::GetProcAddress(kernel, "IsWow64Process")));
    BOOL wow64 = FALSE;
    return function != nullptr && function(::GetCurrentProcess(), &wow64) && wow64;
}

std::optional<std::wstring> ReadWinHttpSettingsProxy(HKEY root, const wchar_t* subkey) {
    const bool wow64 = IsWow64();
    HKEY key = nullptr;
    // Without the extra flag, a 32-bit process would be redirected to the 32-bit view of
    // HKEY_LOCAL_MACHINE\SOFTWARE.
    if (::RegOpenKeyExW(root, subkey, 0, KEY_READ | (wow64 ? KEY_WOW64_64KEY : 0), &key) !=
        ERROR_SUCCESS) {
        return std::nullopt;
    }
    std::optional<std::wstring> proxy;
    DWORD type = 0;
    DWORD size = 0;
    if (::RegQueryValueExW(key, L"WinHttpSettings", nullptr, &type, nullptr, &size) ==
            ERROR_SUCCESS &&
        type == REG_BINARY && size >= kMinValueBytes) {
        std::string value(size, '\0');
        // A value that changed size since is read as it is now, or not at all.
        if (::RegQueryValueExW(key, L"WinHttpSettings", nullptr, &type,
                               reinterpret_cast<BYTE*>(value.data()), &size) == ERROR_SUCCESS &&
            type == REG_BINARY && size <= value.size()) {
            // A value that shrank leaves unused zeros at the end; cutting them makes the parser
            // check the length against bytes really read.
            value.resize(size);
            proxy = ParseWinHttpSettings(value, wow64);
        }
    }
    ::RegCloseKey(key);
    return proxy;
}

}  // namespace platform::win
