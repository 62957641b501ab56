#pragma once
// Which hosts a URL of the service's answers may reach, and whether the service is reached in
// clear. The service names the addresses of the new client and of the manual; a hostile
// service could name a host that only this computer or its network can reach (a router's
// page, an intranet server, a service on loopback) and have its answer saved on the card,
// from where the next update uploads the logs folder. Such addresses are for the service's
// URLs only when the service itself is on one (a service on the LAN or on this computer, as
// the tests and the demo use). Any thread.

#include <string>
#include <string_view>

struct sockaddr;

namespace net {

// Whether `address` (IPv4 or IPv6) is one that only this computer or its own network can
// reach: loopback (127/8, ::1), unspecified (0/8, ::), private (10/8, 172.16/12, 192.168/16,
// the shared 100.64/10), link-local (169.254/16, fe80::/10), unique-local (fc00::/7) or the
// old site-local (fec0::/10), and IPv4 addresses of those kinds written as IPv6 (::ffff:a.b.c.d,
// ::a.b.c.d). Other families are not: libcurl connects only over IPv4 and IPv6.
bool IsPrivateAddress(const sockaddr* address);

// The host of `url` ("scheme://user:pw@host:port/path"), in lower case, without the brackets
// of an IPv6 address and without a trailing dot; "" when there is none.
std::string UrlHost(std::string_view url);

// Whether the host of `url` is a private address (see IsPrivateAddress): written as one, named
// "localhost", or a name that this computer resolves to at least one such address. Blocks while
// the name is resolved; a name that does not resolve is not private.
bool HostIsPrivate(std::string_view url);

// Whether requests to `serverBaseUrl` go unencrypted to another computer: an http:// URL
// whose host is not this computer (an address of 127/8 or ::1, or "localhost"). Nothing is
// resolved.
bool IsPlainHttpToAnotherComputer(std::string_view serverBaseUrl);

}  // namespace net
