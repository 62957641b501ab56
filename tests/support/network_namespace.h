#pragma once
// A network namespace of the test's own, for tests that need a service on an address that is
// not private (a "public" address: one of 198.51.100.0/24, kept for documentation) or names
// that no name server answers. Only the loopback interface is there, up, with 127.0.0.1 and
// the test's addresses; nothing sent from inside leaves the namespace (the machine's name
// server and every outside address are unreachable, so a name that is not in /etc/hosts fails
// at once). The namespace ends with the process.

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace testsupport {

// Moves this process into a new network namespace with `addresses` (IPv4, each a /32) on the
// loopback interface. Call it before the process starts a thread: threads started earlier stay
// outside. Returns "" on success, else why it could not (the process may not make namespaces
// unless it runs as root). A second call does nothing and returns what the first returned.
inline std::string EnterOwnNetworkNamespace(const std::vector<std::string>& addresses) {
    static const std::string result = [&]() -> std::string {
        if (::unshare(CLONE_NEWNET) != 0) {
            return std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno);
        }
        const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (s < 0) {
            return std::string("socket: ") + std::strerror(errno);
        }
        const auto up = [s](const std::string& name) {
            ifreq request{};
            std::strncpy(request.ifr_name, name.c_str(), IFNAMSIZ - 1);
            if (::ioctl(s, SIOCGIFFLAGS, &request) != 0) {
                return false;
            }
            request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
            return ::ioctl(s, SIOCSIFFLAGS, &request) == 0;
        };
        std::string why;
        if (!up("lo")) {
            why = std::string("lo up: ") + std::strerror(errno);
        }
        for (std::size_t i = 0; i < addresses.size() && why.empty(); ++i) {
            ifreq request{};
            const std::string alias = "lo:" + std::to_string(i + 1);
            std::strncpy(request.ifr_name, alias.c_str(), IFNAMSIZ - 1);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            if (::inet_pton(AF_INET, addresses[i].c_str(), &address.sin_addr) != 1) {
                why = "not an IPv4 address: " + addresses[i];
                break;
            }
            std::memcpy(&request.ifr_addr, &address, sizeof address);
            if (::ioctl(s, SIOCSIFADDR, &request) != 0 || !up(alias)) {
                why = "address " + addresses[i] + ": " + std::strerror(errno);
            }
        }
        ::close(s);
        return why;
    }();
    return result;
}

}  // namespace testsupport
