// Which addresses a URL of the service's answers may not reach, and a client that refuses them:
// on a direct connection by the address it is about to connect to, through a proxy by the
// URL's host.
#include "net/address_policy.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <curl/curl.h>

#include <string>

#include "net/http_client.h"
#include "tests/support/forward_proxy.h"
#include "tests/support/scripted_server.h"

namespace {

using testsupport::Reply;

// `text` (an IPv4 or IPv6 address) as a socket address.
bool Private(const char* text) {
    sockaddr_storage storage{};
    if (auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
        inet_pton(AF_INET, text, &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
    } else if (auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
               inet_pton(AF_INET6, text, &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
    } else {
        ADD_FAILURE() << "not an address: " << text;
    }
    return net::IsPrivateAddress(reinterpret_cast<const sockaddr*>(&storage));
}

TEST(AddressPolicy, AddressesOnlyThisComputerOrItsNetworkReachArePrivate) {
    const struct {
        const char* address;
        bool isPrivate;
    } cases[] = {
        {"127.0.0.1", true},
        {"127.255.0.2", true},
        {"0.0.0.0", true},
        {"10.1.2.3", true},
        {"172.16.0.1", true},
        {"172.31.255.255", true},
        {"192.168.1.1", true},
        {"169.254.169.254", true},  // a cloud's metadata service
        {"100.64.0.1", true},
        {"100.127.255.255", true},
        {"::1", true},
        {"::", true},
        {"fe80::1", true},
        {"fd12:3456::1", true},
        {"fc00::1", true},
        {"fec0::1", true},
        {"::ffff:127.0.0.1", true},
        {"::ffff:10.0.0.1", true},
        {"::ffff:192.168.0.1", true},
        {"172.15.255.255", false},
        {"172.32.0.1", false},
        {"100.63.255.255", false},
        {"100.128.0.1", false},
        {"8.8.8.8", false},
        {"198.51.100.7", false},
        {"192.169.0.1", false},
        {"2001:db8::1", false},
        {"::ffff:8.8.8.8", false},
        {"fe00::1", false},
        {"ff02::1", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.isPrivate, Private(c.address)) << c.address;
    }
}

TEST(AddressPolicy, HostsAsWrittenAndAsResolved) {
    const struct {
        const char* url;
        const char* host;
        bool isPrivate;
    } cases[] = {
        {"http://127.0.0.1:8080/docs/manual.pdf", "127.0.0.1", true},
        {"http://user:pw@LocalHost:8080/", "localhost", true},
        {"http://velqa.localhost/", "velqa.localhost", true},
        {"http://[::1]:80/x", "::1", true},
        {"http://10.0.0.8?x@y/", "10.0.0.8", true},
        {"http://198.51.100.7/manual.pdf", "198.51.100.7", false},
        {"http://198.51.100.7./x", "198.51.100.7", false},
        {"no host", "no host", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.host, net::UrlHost(c.url)) << c.url;
        EXPECT_EQ(c.isPrivate, net::HostIsPrivate(c.url)) << c.url;
    }
}

TEST(AddressPolicy, PlainHttpToAnotherComputerIsTold) {
    const struct {
        const char* serverBaseUrl;
        bool inClear;
    } cases[] = {
        {"http://update.example.com", true},
        {"HTTP://192.168.1.20:8080", true},
        {"http://user:pw@update.example.com", true},
        {"https://update.example.com", false},
        {"http://127.0.0.1:8080", false},
        {"http://127.9.9.9", false},
        {"http://localhost:8080", false},
        {"http://[::1]:8080", false},
        {"http://[2001:db8::1]", true},
        {"", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.inClear, net::IsPlainHttpToAnotherComputer(c.serverBaseUrl)) << c.serverBaseUrl;
    }
}

// Directly, the refusal comes as the socket is opened: nothing reaches the server.
TEST(AddressPolicy, AClientThatRefusesPrivateAddressesDoesNotConnectToOne) {
    ASSERT_EQ(0, net::GlobalInit());
    testsupport::ScriptedServer server;
    server.On("/secret", Reply::Text("intranet"));
    for (const std::string& url :
         {server.Url("/secret"), "http://localhost:" + std::to_string(server.Port()) + "/secret"}) {
        net::CHttpClient client;
        client.RefusePrivateAddresses();
        ASSERT_TRUE(client.SetUrl(url));
        EXPECT_EQ(CURLE_COULDNT_CONNECT, client.Perform()) << url;
        EXPECT_TRUE(client.AddressRefused()) << url;
        EXPECT_EQ(nullptr, client.ResponseData()) << url;
    }
    EXPECT_EQ(0, server.Connections());

    net::CHttpClient plain;
    ASSERT_TRUE(plain.SetUrl(server.Url("/secret")));
    EXPECT_EQ(CURLE_OK, plain.Perform());
    EXPECT_FALSE(plain.AddressRefused());
    EXPECT_STREQ("intranet", plain.ResponseData());
}

// Through a proxy, which resolves names itself, the URL's host is judged: an address as written
// or a name as this computer resolves it is refused before anything is sent. (A name that only
// the proxy knows goes to the proxy: tests/account/private_address_test.cpp, where no name
// server is asked.) The test's proxy sends every request to 127.0.0.1.
TEST(AddressPolicy, ThroughAProxyTheUrlsHostIsJudged) {
    ASSERT_EQ(0, net::GlobalInit());
    testsupport::ScriptedServer server;
    server.On("/doc", Reply::Text("document"));
    testsupport::ForwardProxy proxy;
    const std::string port = std::to_string(server.Port());
    const struct {
        std::string url;
        bool refused;
    } cases[] = {
        {"http://127.0.0.2:" + port + "/doc", true},
        {"http://localhost:" + port + "/doc", true},
        {"http://[::1]:" + port + "/doc", true},
        {"http://198.51.100.9:" + port + "/doc", false},
    };
    for (const auto& c : cases) {
        net::CHttpClient client;
        client.RefusePrivateAddresses();
        ASSERT_TRUE(client.SetProxy(proxy.Url()));
        ASSERT_TRUE(client.SetUrl(c.url));
        const int result = client.Perform();
        EXPECT_EQ(c.refused, client.AddressRefused()) << c.url;
        EXPECT_EQ(c.refused ? CURLE_COULDNT_CONNECT : CURLE_OK, result) << c.url;
    }
    ASSERT_EQ(1u, proxy.Log().size()) << "only the allowed request reached the proxy";
    EXPECT_EQ("http://198.51.100.9:" + port + "/doc", proxy.Log()[0].target);
}

}  // namespace
