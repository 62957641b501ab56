/*
 * Looks up the proxy for the configured server address once and hands that one result to the
 * clients, leaving them untouched when there is none.
 */
#include "account/command_proxy.h"

#include "card/settings.h"
#include "net/http_client.h"
#include "net/proxy_discovery.h"

namespace account {

void ApplyCommandProxy(std::initializer_list<net::CHttpClient*> clients) {
    const Settings settings = CurrentSettings();
    const auto proxy = net::DiscoverProxy(settings.serverBaseUrl, settings.proxy);
    if (!proxy) {
        return;
    }
    for (net::CHttpClient* client : clients) {
        if (client != nullptr) {
            client->SetProxy(*proxy);
        }
    }
}

}  // namespace account
