#pragma once
// Proxy discovery: which proxy the clients of a command use to reach the update service, so
// that the tool works behind a company proxy without a setting of its own.
//
// Every command that talks to the service (the update run, the manual download, the change
// of user details) asks once, right after constructing its clients and before its first
// request, and hands a found proxy to every client it constructed (ApplyCommandProxy):
//
//     const Settings settings = CurrentSettings();
//     net::ApplyCommandProxy(settings.serverBaseUrl, settings.proxy, {&mainClient, &second});
//
// Without a proxy the clients go direct: a client never looks for a proxy itself (libcurl's
// own reading of the proxy environment variables is off). Nothing is cached between calls
// and nothing is reported to the user.
//
// A proxy string may hold credentials ("http://user:password@host:port"). They go to libcurl
// with the string and must never appear in the status text, a message box or a log; nothing
// here shows or logs a proxy.

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "platform/proxy_sources.h"

namespace net {

// The value of the Proxy setting that turns proxies off ("direct://" is taken too; case does
// not matter).
inline constexpr std::string_view kProxyDirect = "direct";

// The URL for which the desktop's automatic configuration is asked: `serverBaseUrl` without
// the user name and password that it may carry, followed by "/", the service's root. Proxy
// rules look at the scheme, host and port; the credentials would reach the helper's command
// line, libproxy and any PAC script. It is never fetched.
std::string ProxyProbeUrl(std::string_view serverBaseUrl);

// `url` without the user name and password that its authority may carry ("user:pw@host").
std::string UrlWithoutUserInfo(std::string_view url);

// The proxy for requests to the update service at `serverBaseUrl` (scheme and host, as in
// velqa.ini), or nothing when the clients are to go direct. The first rule that yields one
// decides:
//  1. `proxySetting`, the Proxy value of velqa.ini, when not empty: "direct" gives nothing,
//     anything else is the result as written. No other source is asked; this is for users
//     whose desktop settings are wrong.
//  2. The desktop (sources.DesktopProxies for the probe URL): its first entry that is not
//     "direct://". The desktop applies its own list of hosts to bypass.
//  3. The environment, for the probe URL's scheme: https_proxy (or HTTPS_PROXY) for https,
//     http_proxy for http (HTTP_PROXY is not read, as libcurl does not read it), then
//     all_proxy (or ALL_PROXY); an empty value counts as unset. Nothing when no_proxy (or
//     NO_PROXY) names the service's host: a comma- or space-separated list of host names
//     (each also matching its subdomains; a leading "." or "*." is ignored), IP addresses,
//     IPv4 networks ("10.0.0.0/8") or "*" for every host; ports in entries are ignored.
//  4. Nothing.
// The string is handed on unchanged: neither parsed nor tested here. CHttpClient::SetProxy
// drops one that is too long, and that client then goes direct.
//
// Runs on the calling thread and blocks while the desktop's automatic configuration runs
// (at most the source's time budget). Any thread; keeps no state between calls.
std::optional<std::string> DiscoverProxy(std::string_view serverBaseUrl,
                                         std::string_view proxySetting,
                                         platform::ProxySources& sources);

// The same with this computer's sources (platform::SystemProxySources()).
std::optional<std::string> DiscoverProxy(std::string_view serverBaseUrl,
                                         std::string_view proxySetting = {});

class CHttpClient;

// DiscoverProxy(serverBaseUrl, proxySetting) with this computer's sources, and, when it finds
// a proxy, CHttpClient::SetProxy with it on every client of `clients` (null entries are
// skipped). Without one the clients go direct. It takes the settings' values, not the
// settings, so that net/ knows nothing of card/. Any thread; it blocks as DiscoverProxy does.
void ApplyCommandProxy(std::string_view serverBaseUrl, std::string_view proxySetting,
                       std::initializer_list<CHttpClient*> clients);

// Whether the no_proxy list `noProxy` names `host` (a host name or an IP address, IPv6
// without brackets), by the rules of step 3 above.
bool NoProxyMatches(std::string_view noProxy, std::string_view host);

}  // namespace net
