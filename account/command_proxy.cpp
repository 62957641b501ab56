#include "account/command_proxy.h"

#include "card/settings.h"
#include "net/http_client.h"
#include "update/update_run.h"

namespace account {

void ApplyCommandProxy(std::initializer_list<net::CHttpClient*> clients) {
    const auto proxy = update::DiscoverRunProxy(CurrentSettings().serverBaseUrl);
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
