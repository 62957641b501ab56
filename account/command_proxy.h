#pragma once
// The proxy of the commands of this folder: asked once per command, right after its clients
// are made and before its first request.

#include <initializer_list>

namespace net {
class CHttpClient;
}

namespace account {

// Asks for the proxy to use for the update service at the configured ServerBaseUrl and, when
// there is one, gives it to every client in `clients` (null entries are skipped). Without one
// the clients keep going direct (libcurl's own proxy environment variables still apply). Any
// thread; it may take as long as the system's proxy search takes.
void ApplyCommandProxy(std::initializer_list<net::CHttpClient*> clients);

}  // namespace account
