#pragma once
// CRegDialog: the user details form, bound to dialog resource 129. The owner enters name,
// company, distributor, postal code, address, phone, fax and e-mail; on OK, with every
// required field filled, the form posts them to "/script/register.php" through the HTTP
// client that the caller lends it, writes the outcome into the integer the caller lends it and
// closes. It shows no message about the outcome; the caller does. Every field starts empty:
// nothing from an earlier submission is shown. User-interface thread only; the post blocks
// it until the service has answered or the transfer has failed.

#include <cstdint>
#include <string>

#include "ui/dialog.h"

namespace net {
class CHttpClient;
}

// Outcomes of the details post, written through CRegDialog::m_pResult.
inline constexpr std::int32_t kRegisterSent = 0;                 // the answer was exactly " Done"
inline constexpr std::int32_t kRegisterTransportFailed = -1;     // Perform reported an error
inline constexpr std::int32_t kRegisterAnswerNotFiveBytes = -2;  // any other length
inline constexpr std::int32_t kRegisterAnswerNotDone = -3;       // 5 bytes, not " Done"

class CRegDialog : public ui::CDialog {
  public:
    // Longest input of each field, in UTF-16 units. The edits stop typing there and cut pasted
    // text; a value read from a control is cut to the same length.
    static constexpr int kNameUnits = 32;
    static constexpr int kCompanyUnits = 32;
    static constexpr int kAddressUnits = 32;
    static constexpr int kPhoneUnits = 20;
    static constexpr int kFaxUnits = 20;
    static constexpr int kEmailUnits = 255;
    static constexpr int kZipUnits = 7;
    static constexpr int kDistributorUnits = 32;

    CRegDialog();

    // The standard initialisation (fields into the controls, each edit's limit), then the
    // title (text 11) and the labels. Returns true.
    bool OnInitDialog() override;
    void DoDataExchange(ui::DataExchange& dx) override;
    // The OK button (and Enter): reads the fields; with a required field empty shows text 68
    // and stays open, nothing sent; else posts the details when both pointers are set, and
    // closes with IDOK whatever the post's outcome. Cancel keeps the standard behaviour:
    // nothing is sent and the result integer is left alone.
    void OnOK() override;

    std::string m_strName;
    std::string m_strCompany;
    std::string m_strAddress1;
    std::string m_strAddress2;
    std::string m_strPhone;
    std::string m_strFax;
    std::string m_strEmail;
    net::CHttpClient* m_pClient = nullptr;  // lent by the caller, never owned
    std::int32_t* m_pResult = nullptr;      // lent by the caller, never owned
    std::string m_strZip;                   // the only field that may stay empty
    std::string m_strDistributor;

  private:
    // Posts the details on the lent client to ServerBaseUrl + "/script/register.php": the
    // URL replaced, the parameter string emptied, then "name", "company", "distributor",
    // "zip", "address1", "address2", "phone", "fax" and "email", each the upper-case hex of
    // its UTF-8 bytes and the terminating zero byte, then "lang=en" unless the interface is
    // Japanese. Writes the outcome through m_pResult. The answer stays in the client.
    void PostDetails();
};
