#include "net/proxy_discovery.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "net/address_policy.h"
#include "net/http_client.h"

namespace net {
namespace {

// Folds ASCII letters only and does not depend on the process locale.
char Lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string LowerCase(std::string_view text) {
    std::string lower(text);
    std::transform(lower.begin(), lower.end(), lower.begin(), Lower);
    return lower;
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && LowerCase(a) == LowerCase(b);
}

std::string_view Trim(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) {
        return {};
    }
    // A non-blank character was found above, so the search from the end succeeds too.
    return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

// "https" for "https://host/"; empty when there is no scheme.
std::string SchemeOf(std::string_view url) {
    const auto end = url.find("://");
    return end == std::string_view::npos ? std::string() : LowerCase(url.substr(0, end));
}

// A dotted-quad IPv4 address; nothing for anything else.
std::optional<std::uint32_t> ParseIpv4(std::string_view text) {
    std::uint32_t address = 0;
    for (int part = 0; part < 4; ++part) {
        if (part > 0) {
            if (text.empty() || text.front() != '.') {
                return std::nullopt;
            }
            text.remove_prefix(1);
        }
        std::size_t digits = 0;
        unsigned value = 0;
        // Reads up to four digits so that a fourth one is noticed and refused below; this bound
        // also keeps the value from overflowing.
        while (digits < text.size() && digits < 4 && text[digits] >= '0' && text[digits] <= '9') {
            value = value * 10 + static_cast<unsigned>(text[digits] - '0');
            ++digits;
        }
        if (digits == 0 || digits > 3 || value > 255) {
            return std::nullopt;
        }
        address = (address << 8) | value;
        text.remove_prefix(digits);
    }
    // Anything after the fourth part, such as a port or a fifth number, makes the text no address.
    if (!text.empty()) {
        return std::nullopt;
    }
    return address;
}

// Expects a host without port or brackets, so that a colon can only come from an IPv6 address.
bool IsIpAddress(std::string_view host) {
    return ParseIpv4(host).has_value() || host.find(':') != std::string_view::npos;
}

// "10.0.0.0/8" against an IPv4 host.
bool NetworkMatches(std::string_view network, std::string_view host) {
    // The caller passes only entries that contain a slash, so the position is valid.
    const auto slash = network.find('/');
    const auto base = ParseIpv4(network.substr(0, slash));
    const auto address = ParseIpv4(host);
    const std::string_view bitsText = network.substr(slash + 1);
    if (!base || !address || bitsText.empty() || bitsText.size() > 2 ||
        !std::all_of(bitsText.begin(), bitsText.end(),
                     [](char c) { return c >= '0' && c <= '9'; })) {
        return false;
    }
    int bits = 0;
    for (const char c : bitsText) {
        bits = bits * 10 + (c - '0');
    }
    if (bits > 32) {
        return false;
    }
    const std::uint32_t mask = bits == 0 ? 0 : ~std::uint32_t{0} << (32 - bits);
    return (*base & mask) == (*address & mask);
}

// Tests one exclusion entry. The host must already be in lower case, which NoProxyMatches sees to.
bool EntryMatches(std::string_view entry, std::string_view host) {
    if (entry == "*") {
        return true;
    }
    // The leading "*." or "." is dropped, so "*.example.com", ".example.com" and "example.com" all
    // match the domain itself and the names below it.
    if (entry.starts_with("*.")) {
        entry.remove_prefix(2);
    } else if (entry.starts_with('.')) {
        entry.remove_prefix(1);
    }
    if (entry.starts_with('[')) {
        entry = entry.substr(1, entry.find(']') - 1);
    } else if (entry.find('/') != std::string_view::npos) {
        // Exactly one colon means host:port; a bare IPv6 address has at least two and is kept
        // whole.
        return NetworkMatches(entry, host);
    } else if (std::count(entry.begin(), entry.end(), ':') == 1) {
        entry = entry.substr(0, entry.find(':'));  // host:port
    }
    if (!entry.empty() && entry.back() == '.') {
        entry.remove_suffix(1);
    }
    if (entry.empty()) {
        return false;
    }
    // For the entry "example.com", the host "a.example.com" has a dot just before the matching end
    // and is accepted below, while "badexample.com" has a "d" there and is not.
    const std::string name = LowerCase(entry);
    if (host == name) {
        return true;
    }
    // A host name also matches below the named domain; an address only as a whole.
    return !IsIpAddress(host) && host.size() > name.size() && host.ends_with(name) &&
           host[host.size() - name.size() - 1] == '.';
}

// The first of `names` that is set to a non-empty value.
std::optional<std::string> FirstSet(platform::ProxySources& sources,
                                    std::initializer_list<const char*> names) {
    for (const char* name : names) {
        if (auto value = sources.Environment(name); value && !value->empty()) {
            return value;
        }
    }
    return std::nullopt;
}

std::optional<std::string> EnvironmentProxy(platform::ProxySources& sources,
                                            const std::string& probeUrl) {
    if (const auto noProxy = FirstSet(sources, {"no_proxy", "NO_PROXY"});
        noProxy && NoProxyMatches(*noProxy, UrlHost(probeUrl))) {
        return std::nullopt;
    }
    const std::string scheme = SchemeOf(probeUrl);
    std::optional<std::string> proxy;
    if (scheme == "https") {
        proxy = FirstSet(sources, {"https_proxy", "HTTPS_PROXY"});
    } else if (scheme == "http") {
        // A CGI-style environment sets HTTP_PROXY from a request header, so it is not read.
        proxy = FirstSet(sources, {"http_proxy"});
    }
    if (!proxy) {
        proxy = FirstSet(sources, {"all_proxy", "ALL_PROXY"});
    }
    return proxy;
}

}  // namespace

std::string ProxyProbeUrl(std::string_view serverBaseUrl) {
    return UrlWithoutUserInfo(serverBaseUrl) + "/";
}

std::string UrlWithoutUserInfo(std::string_view url) {
    const auto scheme = url.find("://");
    const std::size_t from = scheme == std::string_view::npos ? 0 : scheme + 3;
    const std::size_t end = std::min(url.find_first_of("/?#", from), url.size());
    const auto at = url.rfind('@', end == 0 ? 0 : end - 1);
    if (at == std::string_view::npos || at < from) {
        return std::string(url);
    }
    return std::string(url.substr(0, from)) + std::string(url.substr(at + 1));
}

bool NoProxyMatches(std::string_view noProxy, std::string_view host) {
    const std::string name = LowerCase(host);
    // A probe URL without a host matches no entry, not even "*".
    if (name.empty()) {
        return false;
    }
    while (!noProxy.empty()) {
        // Commas, spaces and tabs all separate entries. "a.com, b.com" yields "a.com", an empty
        // piece and "b.com", and the empty piece is skipped.
        const auto end = noProxy.find_first_of(", \t");
        const std::string_view entry = Trim(noProxy.substr(0, end));
        noProxy = end == std::string_view::npos ? std::string_view{} : noProxy.substr(end + 1);
        if (!entry.empty() && EntryMatches(entry, name)) {
            return true;
        }
    }
    return false;
}

// A non-empty setting settles the matter: it either forces a direct connection or is returned
// unchanged, without asking the desktop or the environment.
std::optional<std::string> DiscoverProxy(std::string_view serverBaseUrl,
                                         std::string_view proxySetting,
                                         platform::ProxySources& sources) {
    if (!proxySetting.empty()) {
        if (EqualsNoCase(proxySetting, kProxyDirect) || EqualsNoCase(proxySetting, "direct://")) {
            return std::nullopt;
        }
        return std::string(proxySetting);
    }
    const std::string probeUrl = ProxyProbeUrl(serverBaseUrl);
    for (const std::string& entry : sources.DesktopProxies(probeUrl)) {
        if (!entry.empty() && !EqualsNoCase(entry, "direct://")) {
            return entry;
        }
    }
    return EnvironmentProxy(sources, probeUrl);
}

std::optional<std::string> DiscoverProxy(std::string_view serverBaseUrl,
                                         std::string_view proxySetting) {
    return DiscoverProxy(serverBaseUrl, proxySetting, platform::SystemProxySources());
}

void ApplyCommandProxy(std::string_view serverBaseUrl, std::string_view proxySetting,
                       std::initializer_list<CHttpClient*> clients) {
    const auto proxy = DiscoverProxy(serverBaseUrl, proxySetting);
    if (!proxy) {
        return;
    }
    for (CHttpClient* client : clients) {
        if (client != nullptr) {
            client->SetProxy(*proxy);
        }
    }
}

}  // namespace net
