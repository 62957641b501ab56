#include "account/reg_dialog.h"

#include <string_view>

#include "card/settings.h"
#include "net/http_client.h"
#include "net/service_contract.h"
#include "res/dialogs.h"
#include "texts/text_ids.h"
#include "texts/texts.h"
#include "ui/window.h"

namespace {

namespace contract = net::contract;
using namespace texts::ids;

}  // namespace

CRegDialog::CRegDialog() : CDialog(res::UserDetailsDialog()) {}

// Serves both directions: UpdateData(true) copies the controls into the fields, UpdateData(false)
// the fields into the controls. Each length check directly follows the exchange of its own control
// and belongs with it, so keep the pairs together when adding a field.
void CRegDialog::DoDataExchange(ui::DataExchange& dx) {
    ui::DDX_Text(dx, res::IDC_REG_NAME, m_strName);
    ui::DDV_MaxChars(dx, res::IDC_REG_NAME, m_strName, kNameUnits);
    ui::DDX_Text(dx, res::IDC_REG_COMPANY, m_strCompany);
    ui::DDV_MaxChars(dx, res::IDC_REG_COMPANY, m_strCompany, kCompanyUnits);
    ui::DDX_Text(dx, res::IDC_REG_ADDRESS1, m_strAddress1);
    ui::DDV_MaxChars(dx, res::IDC_REG_ADDRESS1, m_strAddress1, kAddressUnits);
    ui::DDX_Text(dx, res::IDC_REG_ADDRESS2, m_strAddress2);
    ui::DDV_MaxChars(dx, res::IDC_REG_ADDRESS2, m_strAddress2, kAddressUnits);
    ui::DDX_Text(dx, res::IDC_REG_PHONE, m_strPhone);
    ui::DDV_MaxChars(dx, res::IDC_REG_PHONE, m_strPhone, kPhoneUnits);
    ui::DDX_Text(dx, res::IDC_REG_FAX, m_strFax);
    ui::DDV_MaxChars(dx, res::IDC_REG_FAX, m_strFax, kFaxUnits);
    ui::DDX_Text(dx, res::IDC_REG_EMAIL, m_strEmail);
    ui::DDV_MaxChars(dx, res::IDC_REG_EMAIL, m_strEmail, kEmailUnits);
    ui::DDX_Text(dx, res::IDC_REG_ZIP, m_strZip);
    ui::DDV_MaxChars(dx, res::IDC_REG_ZIP, m_strZip, kZipUnits);
    ui::DDX_Text(dx, res::IDC_REG_DISTRIBUTOR, m_strDistributor);
    ui::DDV_MaxChars(dx, res::IDC_REG_DISTRIBUTOR, m_strDistributor, kDistributorUnits);
}

bool CRegDialog::OnInitDialog() {
    CDialog::OnInitDialog();
    SetWindowText(texts::GetText(kTextUserDetailsTitle));
    texts::ApplyTexts(texts::kUserDetailsLabels, *this);
    return true;
}

void CRegDialog::OnOK() {
    UpdateData(true);
    // Only a field of length 0 is empty; spaces are content. The postal code may stay empty.
    for (const std::string* field : {&m_strName, &m_strCompany, &m_strAddress1, &m_strAddress2,
                                     &m_strPhone, &m_strFax, &m_strEmail, &m_strDistributor}) {
        // Returning before the base OnOK is what keeps the form open with the input still in its
        // controls.
        if (field->empty()) {
            ui::MessageBox(texts::GetText(kTextFillAllFields), ui::MB_OK | ui::MB_ICONWARNING);
            return;
        }
    }
    // With either pointer missing the form still closes with IDOK, but nothing is posted and no
    // outcome is written.
    if (m_pClient != nullptr && m_pResult != nullptr) {
        PostDetails();
    }
    CDialog::OnOK();
}

void CRegDialog::PostDetails() {
    net::CHttpClient& client = *m_pClient;
    std::string url = CurrentSettings().serverBaseUrl;
    url.append(contract::kRegisterScript);
    client.SetUrl(url);  // a refused URL makes Perform fail
    UpdateData(true);
    // The client may already have served another request, whose parameters would otherwise go out
    // together with the details.
    client.ClearParams();
    // In the order the service takes them (contract::kRegisterFields).
    const std::string* const values[] = {&m_strName,  &m_strCompany,  &m_strDistributor,
                                         &m_strZip,   &m_strAddress1, &m_strAddress2,
                                         &m_strPhone, &m_strFax,      &m_strEmail};
    // Checks the count, not the order. Values and names are paired by index, so reordering one
    // array alone would still compile and post values under the wrong names.
    static_assert(std::size(values) == std::size(contract::kRegisterFields));
    for (std::size_t i = 0; i < std::size(values); ++i) {
        // For example, "Ann" has size 3, so 4 bytes are encoded and the value sent is 416E6E00.
        const std::string& value = *values[i];
        // The terminating zero byte goes out too, as "00".
        client.AddHexParam(contract::kRegisterFields[i], value.c_str(),
                           static_cast<int>(value.size() + 1));
    }
    if (texts::UiLanguage != texts::kLanguageJapanese) {
        std::string lang(contract::kLangParam);
        lang += '=';
        lang += contract::kLangEnglish;
        client.AddParam(lang);
    }
    // Success is assumed until a check fails. The length is compared before the content because
    // the view below spans exactly kRegisterDone.size() bytes: " Done" plus a newline is 6 bytes
    // and gives -2, while another 5-byte text gives -3.
    std::int32_t result = kRegisterSent;
    if (client.Perform() != 0) {
        result = kRegisterTransportFailed;
    } else if (static_cast<std::size_t>(client.ResponseLength()) !=
               contract::kRegisterDone.size()) {
        result = kRegisterAnswerNotFiveBytes;
    } else if (std::string_view(client.ResponseData(), contract::kRegisterDone.size()) !=
               contract::kRegisterDone) {
        result = kRegisterAnswerNotDone;
    }
    *m_pResult = result;
}
