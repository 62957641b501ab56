/*
 * Tells whether an address, or the host of a URL, lies on this computer or in a private or
 * link-local range, and whether a base URL would carry plain HTTP to another computer. Both URL
 * checks take the host from UrlHost, which hands it on in lower case. HostIsPrivate judges a
 * written address by its bits and resolves other names first; socket addresses and written ones
 * end in the same range tests.
 */
#include "net/address_policy.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <optional>

#include "net/http_client.h"

namespace net {
namespace {

char Lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool IsPrivateIpv4(std::uint32_t a) {  // host byte order
    const auto in = [a](std::uint32_t network, int bits) {
        return (a >> (32 - bits)) == (network >> (32 - bits));
    };
    return in(0x00000000, 8) ||   // "this network": connects to this computer
           in(0x0A000000, 8) ||   // 10/8
           in(0x64400000, 10) ||  // 100.64/10, carrier-grade NAT
           in(0x7F000000, 8) ||   // loopback
           in(0xA9FE0000, 16) ||  // link-local
           in(0xAC100000, 12) ||  // 172.16/12
           in(0xC0A80000, 16);    // 192.168/16
}

std::uint32_t Ipv4At(const unsigned char* bytes) {
    return static_cast<std::uint32_t>(bytes[0]) << 24 | static_cast<std::uint32_t>(bytes[1]) << 16 |
           static_cast<std::uint32_t>(bytes[2]) << 8 | bytes[3];
}

bool IsPrivateIpv6(const unsigned char* b) {
    constexpr std::array<unsigned char, 10> kZeros{};
    const bool firstTenZero = std::equal(kZeros.begin(), kZeros.end(), b);
    if (firstTenZero && b[10] == 0xFF && b[11] == 0xFF) {
        return IsPrivateIpv4(Ipv4At(b + 12));  // ::ffff:a.b.c.d
    }
    if (firstTenZero && b[10] == 0 && b[11] == 0) {
        // ::, ::1 and the old IPv4-compatible ::a.b.c.d
        return IsPrivateIpv4(Ipv4At(b + 12)) || Ipv4At(b + 12) <= 1;
    }
    // The masks keep just the prefix bits: 0xFE lets both fc and fd through, and fe9a:: is
    // link-local because 0x9A & 0xC0 is 0x80.
    return (b[0] & 0xFE) == 0xFC ||                    // fc00::/7, unique-local
           (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) ||  // fe80::/10, link-local
           (b[0] == 0xFE && (b[1] & 0xC0) == 0xC0);    // fec0::/10, site-local
}

// `host` as a written address: IPv4 in dotted form or IPv6.
bool IsWrittenPrivateAddress(const std::string& host, bool* written) {
    in_addr v4{};
    in6_addr v6{};
    // inet_pton takes only the full four-part decimal form, so 127.1 does not count as written.
    if (inet_pton(AF_INET, host.c_str(), &v4) == 1) {
        *written = true;
        return IsPrivateIpv4(ntohl(v4.s_addr));
    }
    if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
        *written = true;
        return IsPrivateIpv6(reinterpret_cast<const unsigned char*>(&v6));
    }
    *written = false;
    return false;
}

bool IsLocalhostName(std::string_view host) {
    return host == "localhost" || host.ends_with(".localhost");
}

}  // namespace

bool IsPrivateAddress(const sockaddr* address) {
    if (address == nullptr) {
        return false;
    }
    if (address->sa_family == AF_INET) {
        sockaddr_in v4{};
        std::memcpy(&v4, address, sizeof v4);
        return IsPrivateIpv4(ntohl(v4.sin_addr.s_addr));
    }
    if (address->sa_family == AF_INET6) {
        sockaddr_in6 v6{};
        std::memcpy(&v6, address, sizeof v6);
        return IsPrivateIpv6(reinterpret_cast<const unsigned char*>(&v6.sin6_addr));
    }
    return false;
}

std::string UrlHost(std::string_view url) {
    if (const auto end = url.find("://"); end != std::string_view::npos) {
        url.remove_prefix(end + 3);
    }
    // Cut before the search for '@', so that one in a path or query is not taken for the end of a
    // user part.
    url = url.substr(0, url.find_first_of("/?#"));
    if (const auto at = url.rfind('@'); at != std::string_view::npos) {
        url.remove_prefix(at + 1);
    }
    std::string_view host;
    if (!url.empty() && url.front() == '[') {
        host = url.substr(1, url.find(']') - 1);
    } else {
        host = url.substr(0, url.find(':'));
    }
    if (!host.empty() && host.back() == '.') {
        host.remove_suffix(1);
    }
    std::string lower(host);
    std::transform(lower.begin(), lower.end(), lower.begin(), Lower);
    return lower;
}

bool HostIsPrivate(std::string_view url) {
    const std::string host = UrlHost(url);
    if (host.empty()) {
        return false;
    }
    if (IsLocalhostName(host)) {
        return true;
    }
    bool written = false;
    // `written` tells a public address, which is final, from a name, which still has to be looked
    // up.
    if (const bool isPrivate = IsWrittenPrivateAddress(host, &written); written) {
        return isPrivate;
    }
    (void)GlobalInit();  // Windows' sockets start with libcurl
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0) {
        return false;
    }
    bool isPrivate = false;
    // One private address among the results is enough.
    for (const addrinfo* a = found; a != nullptr && !isPrivate; a = a->ai_next) {
        isPrivate = IsPrivateAddress(a->ai_addr);
    }
    freeaddrinfo(found);
    return isPrivate;
}

bool IsPlainHttpToAnotherComputer(std::string_view serverBaseUrl) {
    constexpr std::string_view kHttp = "http://";
    // The size test must come first, as std::equal reads seven characters of the URL unchecked.
    if (serverBaseUrl.size() < kHttp.size() ||
        !std::equal(kHttp.begin(), kHttp.end(), serverBaseUrl.begin(),
                    [](char a, char b) { return a == Lower(b); })) {
        return false;
    }
    const std::string host = UrlHost(serverBaseUrl);
    if (host.empty() || IsLocalhostName(host)) {
        return false;
    }
    in_addr v4{};
    in6_addr v6{};
    if (inet_pton(AF_INET, host.c_str(), &v4) == 1) {
        return (ntohl(v4.s_addr) >> 24) != 127;
    }
    if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
        return !IN6_IS_ADDR_LOOPBACK(&v6);
    }
    // Other names are not resolved and count as another computer.
    return true;
}

}  // namespace net
