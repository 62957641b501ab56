#pragma once
// Where Windows keeps proxy settings, in the order the desktop answers the proxy discovery
// (platform/proxy_sources.h); platform/win only. The first source that yields a proxy ends
// the search:
//  1. the user's Internet settings (WinHttpGetIEProxyConfigForCurrentUser): their manual
//     proxy, whatever else they say;
//  2. else, when they ask for it, the automatic configuration for the probe URL
//     (WinHttpGetProxyForUrl): automatic detection (DHCP, DNS) when the auto-detect flag is
//     exactly 1, and then nothing else; otherwise the script that they name;
//  3. WinHTTP's default proxy of the machine (WinHttpGetDefaultProxyConfiguration);
//  4. the registry value WinHttpSettings (ReadWinHttpSettingsProxy).
//
// Windows gives a proxy as a list ("host:port", "http=a:80;https=b:443", entries separated
// by ';' or white space). libcurl takes one proxy, so the list is split here into the
// entries that serve the URL's scheme, in their order: entries without "scheme=", and
// those whose scheme is the URL's ("http" or "https"). Each entry is handed on as it is.

#include <windows.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::win {

// What WinHTTP and the registry answer; a double in tests.
class WindowsProxyAnswers {
  public:
    virtual ~WindowsProxyAnswers() = default;

    struct UserSettings {
        DWORD autoDetect = 0;      // the flag as Windows stores it (a BOOL)
        std::wstring scriptUrl;    // the automatic configuration script, or empty
        std::wstring manualProxy;  // the manual proxy list, or empty
    };
    // The user's Internet settings, or nothing when they cannot be read.
    virtual std::optional<UserSettings> User() = 0;
    // The automatic proxy list for `url`: by detection when `detect`, else by `scriptUrl`.
    // Empty when none is found or the query fails.
    virtual std::wstring Automatic(const std::wstring& url, bool detect,
                                   const std::wstring& scriptUrl) = 0;
    // WinHTTP's default proxy list, or empty.
    virtual std::wstring Default() = 0;
    // The proxy of the registry value WinHttpSettings, or empty.
    virtual std::wstring Registry() = 0;
};

// The proxy list of the first source that yields one, by the order above, or empty.
std::wstring FirstProxyList(WindowsProxyAnswers& answers, const std::wstring& url);

// The entries of the Windows proxy list `list` that serve `url` (UTF-8), in their order.
std::vector<std::string> ProxiesForUrl(std::wstring_view list, std::string_view url);

// The proxy string of a WinHttpSettings value (REG_BINARY, numbers little-endian):
//     offset 0   32-bit header: 40 in a WOW64 process, 24 otherwise
//     offset 4   32-bit: 0
//     offset 8   32-bit flags: bit 1 (value 2) set when a proxy is configured
//     offset 12  32-bit L: length of the proxy string in bytes, below 1024
//     offset 16  L bytes, one 8-bit character each (each becomes the code point of that value)
// What follows the string (a bypass list) is not read. Nothing when the value is shorter
// than 20 bytes, breaks a rule above, ends before the string does, or holds an empty string.
std::optional<std::wstring> ParseWinHttpSettings(std::string_view value, bool wow64);

// Whether this process runs under WOW64 (IsWow64Process, looked up at run time; a system
// without it has no WOW64).
bool IsWow64();

// Reads the value WinHttpSettings of the key `subkey` under `root` (the 64-bit view under
// WOW64) and parses it. The system's value lies under HKEY_LOCAL_MACHINE, key
// "SOFTWARE\Microsoft\Windows\CurrentVersion\Internet Settings\Connections"
// (kWinHttpSettingsKey).
std::optional<std::wstring> ReadWinHttpSettingsProxy(HKEY root, const wchar_t* subkey);
inline constexpr const wchar_t* kWinHttpSettingsKey =
    L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\Connections";

}  // namespace platform::win
