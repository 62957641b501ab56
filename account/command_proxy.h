#pragma once
// The proxy of the commands of this folder: asked once per command, right after its clients
// are made and before its first request.

#include <initializer_list>

namespace net {
class CHttpClient;
}

namespace account {

// Asks for the proxy to use for the update service at the configured ServerBaseUrl (the
// Proxy setting, else the desktop, else the environment) and, when there is one, gives it to
// every client in `clients` (null entries are skipped). Without one the clients go direct.
// Any thread; it may take as long as the system's proxy search takes (at most its budget).
void ApplyCommandProxy(std::initializer_list<net::CHttpClient*> clients);

}  // namespace account
