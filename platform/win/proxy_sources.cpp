#include "platform/proxy_sources.h"

#include <windows.h>

#include "platform/win/win_util.h"

// The user's Internet settings, WinHTTP's automatic configuration and the registry are not
// asked yet: the desktop answers nothing, and the discovery goes on with the Proxy setting
// and the environment.

namespace platform {
namespace {

class WindowsProxySources final : public ProxySources {
  public:
    std::vector<std::string> DesktopProxies(const std::string&) override { return {}; }

    std::optional<std::string> Environment(const char* name) override {
        const std::wstring wide = win::Widen(name);
        ::SetLastError(ERROR_SUCCESS);
        const DWORD size = ::GetEnvironmentVariableW(wide.c_str(), nullptr, 0);
        if (size == 0) {
            if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) {
                return std::nullopt;
            }
            return std::string();
        }
        std::wstring value(size, L'\0');
        const DWORD n = ::GetEnvironmentVariableW(wide.c_str(), value.data(), size);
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
