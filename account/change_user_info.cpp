#include "account/change_user_info.h"

#include <cstdint>
#include <string_view>

#include "account/agree_dialog.h"
#include "account/reg_dialog.h"
#include "card/settings.h"
#include "channel/status_channel.h"
#include "net/http_client.h"
#include "net/proxy_discovery.h"
#include "net/service_contract.h"
#include "texts/text_ids.h"
#include "texts/texts.h"
#include "ui/window.h"
#include "update/update_request.h"

namespace account {
namespace {

namespace contract = net::contract;
using namespace texts::ids;

void Warn(int text) {
    ui::MessageBox(texts::GetText(text), ui::MB_OK | ui::MB_ICONWARNING);
}

// The text of the box that ends the command for the update request's `answer`, or 0 when the
// credentials were accepted (a file list).
int RefusalText(std::string_view answer) {
    // Catches an empty answer before front() reads its first byte.
    if (answer.size() < 2) {
        return kTextInvalidResponse;
    }
    switch (answer.front()) {
        case contract::kAnswerClientUpdate:
            return answer.starts_with(contract::kClientUpdatePrefix) ? kTextClientUpdateNeeded
                                                                     : kTextInvalidResponse;
        case contract::kAnswerRefused:
            return kTextRefused;
        case contract::kAnswerList:
            return 0;  // the list itself is not needed here
        default:
            return kTextInvalidResponse;
    }
}

}  // namespace

void ChangeUserInfo(const MainWindowFields& main) {
    net::CHttpClient client;
    main.window.UpdateData(true);
    if (main.serial.empty() || main.password.empty()) {
        Warn(kTextNeedCredentials);
        return;
    }
    main.window.UpdateData(true);
    {
        CAgreeDialog consent;
        if (consent.DoModal() != ui::IDOK) {
            Warn(kTextRegistrationRefused);
            return;
        }
    }
    main.status.Assign(texts::GetText(kTextConnecting));
    main.window.UpdateData(false);

    const Settings settings = CurrentSettings();
    net::ApplyCommandProxy(settings.serverBaseUrl, settings.proxy, {&client});
    // The update request of a run, but never in batch mode.
    UpdateJob check;
    check.serial = main.serial;
    check.password = main.password;
    check.notify = main.notify != 0 ? 1 : 0;
    check.batch = 0;
    if (update::SendUpdateRequest(check, client, settings.serverBaseUrl) != 0) {
        Warn(kTextCannotConnect);
        return;
    }
    const std::string answer(client.ResponseData() != nullptr ? client.ResponseData() : "",
                             static_cast<std::size_t>(client.ResponseLength()));
    if (const int refusal = RefusalText(answer); refusal != 0) {
        Warn(refusal);
        return;
    }

    std::int32_t result = 0;
    CRegDialog form;
    form.m_pClient = &client;
    form.m_pResult = &result;
    if (form.DoModal() != ui::IDOK) {
        return;  // the user cancelled: no message
    }
    if (result != kRegisterSent) {
        Warn(kTextNotRegistered);
    } else {
        ui::MessageBox(texts::GetText(kTextCheckEmail), ui::MB_OK | ui::MB_ICONINFORMATION);
    }
}

}  // namespace account
