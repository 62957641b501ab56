/*
 * Answers proxy questions from WinHTTP, the registry and the process environment. DesktopProxies
 * builds a WinHttpAnswers for the call, lets FirstProxyList query it and hands the winning list to
 * ProxiesForUrl. Failed queries turn into empty strings or no settings, so that the search moves
 * on to the next source. The shared object has no data members, so calls share no state through
 * it.
 */
#include "platform/proxy_sources.h"

#include <windows.h>
// windows.h first: winhttp.h needs its types.
#include <winhttp.h>

#include "platform/win/proxy_settings.h"
#include "platform/win/win_util.h"

// The desktop's answer comes from WinHTTP and the registry, in the order of
// platform/win/proxy_settings.h; every call asks them afresh.

namespace platform {
namespace {

// Takes a string that WinHTTP allocated and frees it.
std::wstring Take(LPWSTR text) {
    // The text is copied before its memory is freed, and null, an unset field, becomes an empty
    // string.
    std::wstring copy = text != nullptr ? std::wstring(text) : std::wstring();
    if (text != nullptr) {
        ::GlobalFree(text);
    }
    return copy;
}

class WinHttpAnswers final : public win::WindowsProxyAnswers {
  public:
    explicit WinHttpAnswers(std::chrono::milliseconds budget) : m_budget(budget) {}

    std::optional<UserSettings> User() override {
        WINHTTP_CURRENT_USER_IE_PROXY_CONFIG config{};
        if (!::WinHttpGetIEProxyConfigForCurrentUser(&config)) {
            return std::nullopt;
        }
        UserSettings settings;
        settings.autoDetect = static_cast<DWORD>(config.fAutoDetect);
        // These strings belong to the caller once the query succeeds; the bypass list is taken
        // only to free it.
        settings.scriptUrl = Take(config.lpszAutoConfigUrl);
        settings.manualProxy = Take(config.lpszProxy);
        (void)Take(config.lpszProxyBypass);
        return settings;
    }

    std::wstring Automatic(const std::wstring& url, bool detect,
                           const std::wstring& scriptUrl) override {
        const HINTERNET session = ::WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_DEFAULT_PROXY,
                                                WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0);
        if (session == nullptr) {
            return {};
        }
        // Fetching a script may not hang the command: every step of it has the budget.
        const int budget = static_cast<int>(m_budget.count());
        ::WinHttpSetTimeouts(session, budget, budget, budget, budget);
        WINHTTP_AUTOPROXY_OPTIONS options{};
        if (detect) {
            options.dwFlags = WINHTTP_AUTOPROXY_AUTO_DETECT;
            options.dwAutoDetectFlags =
                WINHTTP_AUTO_DETECT_TYPE_DHCP | WINHTTP_AUTO_DETECT_TYPE_DNS_A;
        } else {
            options.dwFlags = WINHTTP_AUTOPROXY_CONFIG_URL;
            // Only the pointer is stored, so the string has to outlive the WinHttpGetProxyForUrl
            // call, as the parameter does.
            options.lpszAutoConfigUrl = scriptUrl.c_str();
        }
        // Keeps the user's logon credentials from being sent automatically when the script's
        // server asks for them.
        options.fAutoLogonIfChallenged = FALSE;
        WINHTTP_PROXY_INFO info{};
        std::wstring proxy;
        if (::WinHttpGetProxyForUrl(session, url.c_str(), &options, &info)) {
            proxy = Take(info.lpszProxy);
            (void)Take(info.lpszProxyBypass);
        }
        ::WinHttpCloseHandle(session);
        return proxy;
    }

    std::wstring Default() override {
        WINHTTP_PROXY_INFO info{};
        if (!::WinHttpGetDefaultProxyConfiguration(&info)) {
            return {};
        }
        (void)Take(info.lpszProxyBypass);
        return Take(info.lpszProxy);
    }

    std::wstring Registry() override {
        return win::ReadWinHttpSettingsProxy(HKEY_LOCAL_MACHINE, win::kWinHttpSettingsKey)
            .value_or(std::wstring());
    }

  private:
    // Limit for each of resolving, connecting, sending and receiving, so a whole lookup may take
    // longer than this.
    std::chrono::milliseconds m_budget;
};

class WindowsProxySources final : public ProxySources {
  public:
    std::vector<std::string> DesktopProxies(const std::string& url) override {
        WinHttpAnswers answers(kDesktopProxyBudget);
        return win::ProxiesForUrl(win::FirstProxyList(answers, win::Widen(url)), url);
    }

    std::optional<std::string> Environment(const char* name) override {
        const std::wstring wide = win::Widen(name);
        ::SetLastError(ERROR_SUCCESS);
        // The size includes the terminating zero. A result of 0 alone does not say that the
        // variable is missing, so the last error, cleared just above, decides.
        const DWORD size = ::GetEnvironmentVariableW(wide.c_str(), nullptr, 0);
        if (size == 0) {
            if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) {
                return std::nullopt;
            }
            return std::string();
        }
        std::wstring value(size, L'\0');
        const DWORD n = ::GetEnvironmentVariableW(wide.c_str(), value.data(), size);
        // On success n leaves out the terminating zero: abc gives size 4, then n 3. A larger n
        // means that the value grew between the calls, and it is refused rather than returned cut.
        if (n >= size) {
            return std::nullopt;
        }
        value.resize(n);
        return win::Narrow(value);
    }
};

}  // namespace

ProxySources& SystemProxySources() {
    // Never destroyed: a worker that is still asking when the process ends must not find it
    // gone.
    static auto* sources = new WindowsProxySources();
    return *sources;
}

}  // namespace platform
