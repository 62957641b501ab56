#pragma once
// The places where this computer keeps its proxy settings, as the proxy discovery
// (net/proxy_discovery.h) asks them. The discovery holds the order and the rules; a source
// only answers. Tests give the discovery a double; a Windows build gives it the user's
// Internet settings, WinHTTP's automatic configuration and default proxy, and the registry,
// behind DesktopProxies().
//
// Answers may hold proxy credentials ("http://user:password@host:port"). Nothing here shows,
// logs or keeps them.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace platform {

class ProxySources {
  public:
    virtual ~ProxySources() = default;

    // The desktop's proxies for `url`, best first: its manual proxy settings, or the answer of
    // its automatic configuration (a PAC script named by the settings or found by WPAD) run
    // for `url`. Each entry is a proxy URL as the desktop gives it ("http://host:port",
    // "socks5://host:port"); "direct://" stands for a direct connection. Empty when the
    // desktop has no settings or cannot be asked. May block while a script is fetched and
    // run, but not beyond the source's time budget. Any thread.
    virtual std::vector<std::string> DesktopProxies(const std::string& url) = 0;

    // The value of the environment variable `name`, or nothing when it is not set. Any
    // thread.
    virtual std::optional<std::string> Environment(const char* name) = 0;
};

// How long the desktop may take to answer one question (fetching and running a PAC script
// included) before the answer counts as empty.
inline constexpr std::chrono::seconds kDesktopProxyBudget{30};

// The desktop through libproxy (GNOME's proxy settings, PAC scripts, WPAD; the plugins that
// are installed decide what it can read), and the process environment.
//
// Every call of DesktopProxies() asks libproxy afresh, so a changed setting or PAC script
// counts at once; nothing is cached between calls. libproxy itself falls back to the
// http_proxy, https_proxy and no_proxy variables when it finds no desktop settings; an
// answer that only repeats one of those variables is dropped, so that the environment is
// read once, by the discovery's own rules.
//
// libproxy is asked in a helper process: the program file `helper` (by default, when empty,
// this program's own file) started with kProxyQuestionArgument and the URL, which loads
// libproxy, its configuration plugins and (for a PAC script) JavaScriptCore, writes its answer
// into a pipe and ends. A program file without execute permission (a card mounted
// "showexec", where this program itself runs through the dynamic loader) is started through
// the loader. The URL carries no credentials (net::ProxyProbeUrl): it is on the helper's
// command line, which every local user can read. Nothing of them
// is ever loaded into this process. libproxy sets no time limit on fetching a PAC script:
// a helper that has not answered within `budget` is killed, and the answer is empty. A
// helper that cannot be started, fails or crashes gives an empty answer too.
class LibproxySources final : public ProxySources {
  public:
    explicit LibproxySources(std::chrono::milliseconds budget = kDesktopProxyBudget,
                             std::string helper = {});

    std::vector<std::string> DesktopProxies(const std::string& url) override;
    std::optional<std::string> Environment(const char* name) override;

  private:
    std::chrono::milliseconds m_budget;
    std::string m_helper;
};

// The argument that makes the program a proxy helper: `program kProxyQuestionArgument URL`.
// main() hands such a start to AnswerProxyQuestion before anything else; it is not meant for
// users.
inline constexpr const char* kProxyQuestionArgument = "--velqa-proxy-question";

// The helper's side: loads libproxy, asks it for `url` and writes the proxies to standard
// output, each followed by a NUL byte, best first. Returns the process's exit status (0 when
// libproxy answered). The caller ends the process at once afterwards (std::_Exit): libproxy's
// factory is not freed, because JavaScriptCore's threads may still run in the plugin.
int AnswerProxyQuestion(const char* url);

// For main(), first thing: when the process was started as a proxy helper, answers and ends
// the process (std::_Exit); otherwise returns at once.
void AnswerProxyQuestionIfAsked(int argc, char** argv);

// The sources of this process: one LibproxySources that lives as long as the process.
ProxySources& SystemProxySources();

}  // namespace platform
