// Proxy discovery with a double for the computer's proxy sources: the order of the sources,
// the Proxy setting, no_proxy, and what the clients do with what is found.

#include "net/proxy_discovery.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "net/http_client.h"
#include "tests/support/scripted_server.h"

namespace {

using testsupport::Reply;
using testsupport::ScriptedServer;

// The desktop's answer and the environment, as a test lays them out; records what the
// discovery asked.
class FakeSources : public platform::ProxySources {
  public:
    std::vector<std::string> desktop;
    std::map<std::string, std::string> environment;
    std::vector<std::string> desktopAsked;

    std::vector<std::string> DesktopProxies(const std::string& url) override {
        desktopAsked.push_back(url);
        return desktop;
    }
    std::optional<std::string> Environment(const char* name) override {
        const auto it = environment.find(name);
        if (it == environment.end()) {
            return std::nullopt;
        }
        return it->second;
    }
};

std::string Show(const std::optional<std::string>& proxy) {
    return proxy ? *proxy : "(none)";
}

struct SourceCase {
    const char* what;
    const char* serverBaseUrl;
    const char* setting;
    std::vector<std::string> desktop;
    std::map<std::string, std::string> environment;
    const char* expected;  // null: no proxy
    bool desktopAsked;
};

TEST(ProxyDiscovery, SourcesAreAskedInOrderAndTheFirstAnswerWins) {
    const char* http = "http://update.example.com";
    const char* https = "https://update.example.com";
    const SourceCase cases[] = {
        {"nothing anywhere", http, "", {}, {}, nullptr, true},
        {"desktop before environment",
         http,
         "",
         {"http://desk:1"},
         {{"http_proxy", "http://env:2"}},
         "http://desk:1",
         true},
        {"a desktop that says direct leaves it to the environment",
         http,
         "",
         {"direct://"},
         {{"http_proxy", "http://env:2"}},
         "http://env:2",
         true},
        {"the first entry that is not direct",
         http,
         "",
         {"direct://", "DIRECT://", "socks5://sock:3", "http://desk:1"},
         {},
         "socks5://sock:3",
         true},
        {"credentials stay in the string",
         http,
         "",
         {"http://user:pa%40ss@desk:1"},
         {},
         "http://user:pa%40ss@desk:1",
         true},
        {"a list per scheme is handed on whole",
         http,
         "",
         {"http=a:1;https=b:2"},
         {},
         "http=a:1;https=b:2",
         true},
        {"environment when the desktop has nothing",
         http,
         "",
         {},
         {{"http_proxy", "proxy.lan:3128"}},
         "proxy.lan:3128",
         true},
        {"http_proxy before all_proxy",
         http,
         "",
         {},
         {{"http_proxy", "http://h:1"}, {"all_proxy", "http://a:2"}},
         "http://h:1",
         true},
        {"all_proxy when the scheme has none",
         http,
         "",
         {},
         {{"all_proxy", "socks5://a:2"}},
         "socks5://a:2",
         true},
        {"ALL_PROXY in capitals", http, "", {}, {{"ALL_PROXY", "http://A:2"}}, "http://A:2", true},
        {"an empty variable counts as unset",
         http,
         "",
         {},
         {{"http_proxy", ""}, {"all_proxy", "http://a:2"}},
         "http://a:2",
         true},
        // HTTP_PROXY can be set from a request header in CGI-style environments.
        {"HTTP_PROXY is not read", http, "", {}, {{"HTTP_PROXY", "http://H:1"}}, nullptr, true},
        {"http_proxy is not for https",
         https,
         "",
         {},
         {{"http_proxy", "http://h:1"}},
         nullptr,
         true},
        {"https_proxy for https",
         https,
         "",
         {},
         {{"http_proxy", "http://h:1"}, {"https_proxy", "http://s:2"}},
         "http://s:2",
         true},
        {"HTTPS_PROXY in capitals",
         https,
         "",
         {},
         {{"HTTPS_PROXY", "http://S:2"}},
         "http://S:2",
         true},
        {"https_proxy before HTTPS_PROXY",
         https,
         "",
         {},
         {{"https_proxy", "http://s:2"}, {"HTTPS_PROXY", "http://S:2"}},
         "http://s:2",
         true},
        {"https_proxy is not for http",
         http,
         "",
         {},
         {{"https_proxy", "http://s:2"}},
         nullptr,
         true},
        {"the setting overrides every source",
         http,
         "http://set:4",
         {"http://desk:1"},
         {{"http_proxy", "http://env:2"}},
         "http://set:4",
         false},
        {"the setting is taken as written", http, "user:pw@set:4", {}, {}, "user:pw@set:4", false},
        {"Proxy=direct turns proxies off",
         http,
         "direct",
         {"http://desk:1"},
         {{"http_proxy", "http://env:2"}},
         nullptr,
         false},
        {"Proxy=DIRECT as well", http, "DIRECT", {"http://desk:1"}, {}, nullptr, false},
        {"Proxy=direct:// as well",
         http,
         "direct://",
         {},
         {{"all_proxy", "http://a:2"}},
         nullptr,
         false},
    };
    for (const auto& c : cases) {
        FakeSources sources;
        sources.desktop = c.desktop;
        sources.environment = c.environment;
        const auto proxy = net::DiscoverProxy(c.serverBaseUrl, c.setting, sources);
        EXPECT_EQ(c.expected != nullptr ? c.expected : "(none)", Show(proxy)) << c.what;
        EXPECT_EQ(c.desktopAsked, !sources.desktopAsked.empty()) << c.what;
    }
}

TEST(ProxyDiscovery, TheDesktopIsAskedOnceForTheServiceRoot) {
    FakeSources sources;
    net::DiscoverProxy("https://update.example.com:8443", "", sources);
    EXPECT_EQ(std::vector<std::string>{"https://update.example.com:8443/"}, sources.desktopAsked);
    // Nothing is kept: the next command asks again.
    net::DiscoverProxy("https://update.example.com:8443", "", sources);
    EXPECT_EQ(2u, sources.desktopAsked.size());
}

struct NoProxyCase {
    const char* list;
    const char* host;
    bool matches;
};

TEST(ProxyDiscovery, NoProxyEntries) {
    const NoProxyCase cases[] = {
        {"example.com", "example.com", true},
        {"example.com", "update.example.com", true},
        {"example.com", "badexample.com", false},
        {"update.example.com", "example.com", false},
        {".example.com", "example.com", true},
        {".example.com", "a.b.example.com", true},
        {"*.example.com", "update.example.com", true},
        {"EXAMPLE.com", "Update.Example.COM", true},
        {"example.com.", "example.com", true},
        {"example.com:8080", "example.com", true},
        {"*", "anything.test", true},
        {"*x", "x", false},
        {"other.com,example.com", "example.com", true},
        {"other.com  example.com", "example.com", true},
        {" other.com , example.com ", "example.com", true},
        {"", "example.com", false},
        {" , ,", "example.com", false},
        {"localhost,127.0.0.1", "127.0.0.1", true},
        {"0.0.1", "127.0.0.1", false},  // an address matches only as a whole
        {"10.0.0.0/8", "10.20.30.40", true},
        {"10.0.0.0/8", "11.0.0.1", false},
        {"192.168.1.0/24", "192.168.1.77", true},
        {"192.168.1.0/24", "192.168.2.1", false},
        {"127.0.0.1/32", "127.0.0.1", true},
        {"0.0.0.0/0", "203.0.113.9", true},
        {"10.0.0.0/33", "10.0.0.1", false},
        {"10.0.0.0/", "10.0.0.1", false},
        {"10.0.0.0/8", "ten.example.com", false},
        {"::1", "::1", true},
        {"[::1]:8080", "::1", true},
        {"[::1]", "::2", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.matches, net::NoProxyMatches(c.list, c.host))
            << "no_proxy=\"" << c.list << "\" host " << c.host;
    }
}

struct NoProxyEnvironmentCase {
    const char* what;
    const char* serverBaseUrl;
    std::vector<std::string> desktop;
    std::map<std::string, std::string> environment;
    const char* expected;
};

TEST(ProxyDiscovery, NoProxyKeepsTheEnvironmentsProxyFromTheServiceOnly) {
    const NoProxyEnvironmentCase cases[] = {
        {"named host",
         "http://update.example.com",
         {},
         {{"http_proxy", "http://env:1"}, {"no_proxy", "example.com"}},
         nullptr},
        {"another host",
         "http://update.example.com",
         {},
         {{"http_proxy", "http://env:1"}, {"no_proxy", "example.org"}},
         "http://env:1"},
        {"NO_PROXY in capitals",
         "https://update.example.com",
         {},
         {{"https_proxy", "http://env:1"}, {"NO_PROXY", "update.example.com"}},
         nullptr},
        {"all_proxy too",
         "http://update.example.com",
         {},
         {{"all_proxy", "http://env:1"}, {"no_proxy", "*"}},
         nullptr},
        {"host taken from a URL with credentials and port",
         "http://me@Update.Example.com:8080",
         {},
         {{"http_proxy", "http://env:1"}, {"no_proxy", "update.example.com"}},
         nullptr},
        {"IPv6 service address",
         "http://[::1]:8080",
         {},
         {{"http_proxy", "http://env:1"}, {"no_proxy", "::1"}},
         nullptr},
        {"address in a network",
         "http://10.1.2.3:8080",
         {},
         {{"http_proxy", "http://env:1"}, {"no_proxy", "10.0.0.0/8"}},
         nullptr},
        // The desktop keeps its own list of hosts to bypass.
        {"not applied to the desktop's answer",
         "http://update.example.com",
         {"http://desk:2"},
         {{"http_proxy", "http://env:1"}, {"no_proxy", "example.com"}},
         "http://desk:2"},
    };
    for (const auto& c : cases) {
        FakeSources sources;
        sources.desktop = c.desktop;
        sources.environment = c.environment;
        const auto proxy = net::DiscoverProxy(c.serverBaseUrl, "", sources);
        EXPECT_EQ(c.expected != nullptr ? c.expected : "(none)", Show(proxy)) << c.what;
    }
}

// The root of the service, without the credentials that ServerBaseUrl may carry: the probe URL
// reaches the proxy helper's command line, libproxy and PAC scripts.
TEST(ProxyDiscovery, ProbeUrlIsTheServiceRootWithoutCredentials) {
    const struct {
        const char* serverBaseUrl;
        const char* probe;
    } cases[] = {
        {"http://127.0.0.1:8080", "http://127.0.0.1:8080/"},
        {"http://user:secret@update.test:8080", "http://update.test:8080/"},
        {"https://user@update.test", "https://update.test/"},
        {"http://u:p@ss@update.test/velqa", "http://update.test/velqa/"},
        {"http://update.test/a@b", "http://update.test/a@b/"},  // not in the authority
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.probe, net::ProxyProbeUrl(c.serverBaseUrl)) << c.serverBaseUrl;
    }
    FakeSources sources;
    (void)net::DiscoverProxy("http://user:secret@update.test:8080", "", sources);
    EXPECT_EQ(std::vector<std::string>{"http://update.test:8080/"}, sources.desktopAsked);
}

// The longest proxy text a client takes is 1,022 bytes; a longer one found by the discovery is
// dropped by SetProxy, and that client goes direct.
TEST(ProxyDiscovery, ClientsTakeAFoundProxyOfUpTo1022BytesAndGoDirectOtherwise) {
    ScriptedServer server;
    server.On("/script/update.php", Reply::Text("direct"));
    server.On("http://update.example.test/script/update.php", Reply::Text("through proxy"));

    const std::string head = "http://velqa:";
    const std::string tail = "@127.0.0.1:" + std::to_string(server.Port());
    const auto proxyOfSize = [&](std::size_t bytes) {
        return head + std::string(bytes - head.size() - tail.size(), 'k') + tail;
    };
    struct Case {
        std::size_t bytes;
        const char* answer;
    };
    for (const Case c : {Case{1022, "through proxy"}, Case{1023, "direct"}}) {
        FakeSources sources;
        sources.desktop = {proxyOfSize(c.bytes)};
        const auto proxy = net::DiscoverProxy("http://update.example.test", "", sources);
        ASSERT_TRUE(proxy.has_value());
        EXPECT_EQ(c.bytes, proxy->size()) << "handed on unchanged";

        net::CHttpClient client;
        client.SetProxy(*proxy);
        client.AddParam("serial=1");
        // A client that went through the proxy sends the absolute URL; one that went direct
        // needs the server's own address.
        const std::string url = c.bytes <= net::CHttpClient::kMaxProxyBytes
                                    ? "http://update.example.test/script/update.php"
                                    : server.Url("/script/update.php");
        ASSERT_TRUE(client.SetUrl(url));
        ASSERT_EQ(0, client.Perform()) << c.bytes;
        EXPECT_EQ(c.answer, std::string(client.ResponseData())) << c.bytes;
    }
    const auto requests = server.Requests();
    ASSERT_EQ(2u, requests.size());
    EXPECT_EQ("http://update.example.test/script/update.php", requests[0].target);
    // The credentials of the proxy URL reach the proxy.
    EXPECT_EQ(0u, requests[0].Header("Proxy-Authorization").rfind("Basic ", 0))
        << requests[0].Header("Proxy-Authorization").substr(0, 10);
    EXPECT_EQ("/script/update.php", requests[1].target);
    EXPECT_FALSE(requests[1].HasHeader("Proxy-Authorization"));
}

}  // namespace
