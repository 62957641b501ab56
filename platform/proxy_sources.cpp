#include "platform/proxy_sources.h"

#include <dlfcn.h>
#include <proxy.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <future>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

namespace platform {
namespace {

// libproxy's PAC runner plugin starts JavaScriptCore, whose helper threads outlive the
// question. Freeing the factory unloads the plugin and, with it, JavaScriptCore, and those
// threads then crash in code that is no longer mapped. Once libproxy has loaded
// JavaScriptCore it therefore stays loaded for the life of the process.
void KeepJavaScriptCoreLoaded() {
    for (const char* name : {"libjavascriptcoregtk-4.0.so.18", "libjavascriptcoregtk-4.1.so.0"}) {
        // RTLD_NOLOAD: only a library that is loaded already. The handle is never closed.
        (void)::dlopen(name, RTLD_LAZY | RTLD_NOLOAD | RTLD_NODELETE);
    }
}

// One question to a new libproxy factory, so that settings and PAC scripts are read afresh.
std::vector<std::string> AskLibproxy(const std::string& url) {
    std::vector<std::string> proxies;
    pxProxyFactory* factory = px_proxy_factory_new();
    if (factory == nullptr) {
        return proxies;
    }
    KeepJavaScriptCoreLoaded();
    char** list = px_proxy_factory_get_proxies(factory, url.c_str());
    KeepJavaScriptCoreLoaded();
    for (char** p = list; p != nullptr && *p != nullptr; ++p) {
        proxies.emplace_back(*p);
    }
    px_proxy_factory_free_proxies(list);
    px_proxy_factory_free(factory);
    return proxies;
}

// Drops the entries that libproxy took from the environment: its fallback reads these
// variables and hands their values on unchanged.
void DropEnvironmentEcho(std::vector<std::string>& proxies) {
    for (const char* name :
         {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "ftp_proxy", "FTP_PROXY"}) {
        const char* value = std::getenv(name);
        if (value == nullptr || *value == '\0') {
            continue;
        }
        const std::string echo(value);
        proxies.erase(std::remove(proxies.begin(), proxies.end(), echo), proxies.end());
    }
}

}  // namespace

struct LibproxySources::Queries {
    struct GivenUp {
        std::jthread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };

    // Joins the given-up questions that have ended since.
    void JoinFinished() {
        std::erase_if(givenUp, [](const GivenUp& q) { return q.done->load(); });
    }

    std::mutex mutex;
    std::vector<GivenUp> givenUp;
};

LibproxySources::LibproxySources(std::chrono::milliseconds budget)
    : m_budget(budget), m_queries(std::make_unique<Queries>()) {}

// Destroying m_queries joins every question that is still running.
LibproxySources::~LibproxySources() = default;

std::vector<std::string> LibproxySources::DesktopProxies(const std::string& url) {
    {
        std::lock_guard lock(m_queries->mutex);
        m_queries->JoinFinished();
    }
    auto answer = std::make_shared<std::promise<std::vector<std::string>>>();
    std::future<std::vector<std::string>> future = answer->get_future();
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::jthread thread;
    try {
        thread = std::jthread([url, answer, done] {
            try {
                answer->set_value(AskLibproxy(url));
            } catch (...) {
                answer->set_exception(std::current_exception());
            }
            done->store(true);
        });
    } catch (const std::system_error&) {
        return {};
    }
    if (future.wait_for(m_budget) != std::future_status::ready) {
        std::lock_guard lock(m_queries->mutex);
        m_queries->givenUp.push_back({std::move(thread), std::move(done)});
        return {};
    }
    thread.join();
    std::vector<std::string> proxies;
    try {
        proxies = future.get();
    } catch (...) {
        return {};
    }
    DropEnvironmentEcho(proxies);
    return proxies;
}

std::optional<std::string> LibproxySources::Environment(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) {
        return std::nullopt;
    }
    return std::string(value);
}

ProxySources& SystemProxySources() {
    // Never destroyed: a worker that is still asking when the process ends must not find it
    // gone.
    static auto* sources = new LibproxySources();
    return *sources;
}

}  // namespace platform
