// "Change user info" from the main window: consent, the check request, the form on the same
// client, and the one box that tells the outcome, for every row of the failure table.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "tests/account/account_fixture.h"
#include "update/client_version.h"

namespace {

using testsupport::InformationBox;
using testsupport::Reply;
using testsupport::WarningBox;

constexpr const char* kSerial = "VQ000001";
constexpr const char* kPassword = "p&w=1";  // sent as typed

// Each test goes through Press, which scripts the main window, the consent dialog and the form on
// the shared headless driver and then runs the real main dialog modally. The command therefore
// takes its normal path against the test server, and the tests judge it from the boxes, the
// recorded dialogs and the requests that arrived.
class ChangeUserInfoTest : public testsupport::AccountCommandTest {
  protected:
    // Deny presses the Cancel button and Escape closes the dialog without a button. The outcome
    // table expects the same box and no request for both.
    enum class Consent { Accept, Deny, Escape };
    enum class Form { Send, Cancel };

    struct Run {
        std::string status;  // box 1001 after the command
        int result = 0;
    };

    // Types the credentials (and unticks the news box when `notify` is false), clicks "Change
    // user info", answers the consent dialog and the form, and closes the window.
    Run Press(const std::string& password, Consent consent, Form form, bool notify = true,
              bool batch = false) {
        // A new dialog is built for every call, so text typed or a box unticked in one run cannot
        // carry over into the next.
        CTarvexDlg main(Services());
        // Set before the dialog runs, so the command sees it when clicked. The third row of the
        // request test sets it and still expects the body of the first row.
        main.m_bBatch = batch;
        Run run;
        // Scripts are only registered here; nothing is played until DoModal at the end. The
        // reference is kept so that the optional click and the remaining steps continue this same
        // script in order.
        auto& script = driver->When(res::IDD_MAIN)
                           .Type(res::IDC_SERIAL, kSerial)
                           .Type(res::IDC_PASSWORD, password);
        // The click toggles the box, which starts ticked: without the click the body carries
        // notify=1, with it the field is absent altogether.
        if (!notify) {
            script.Click(res::IDC_NOTIFY);
        }
        // The status has to be read after the command's click and before Escape, while the window
        // and its controls still exist. The lambda holds `run` by reference, which is valid
        // because DoModal returns before this function does.
        script.Click(res::IDC_CHANGE_USER_INFO)
            .Do([&](ui::CDialog& d) {
                run.status = d.GetDlgItem(res::IDC_STATUS)->GetWindowText();
            })
            .Escape();
        // Registered even for runs in which the dialog never opens, such as the one with an empty
        // password. Whether it did open is checked through `opened`, not here.
        auto& agree = driver->When(res::IDD_PRIVACY_POLICY);
        if (consent == Consent::Accept) {
            agree.Click(ui::IDOK);
        } else if (consent == Consent::Deny) {
            agree.Click(ui::IDCANCEL);
        } else {
            agree.Escape();
        }
        auto& details = driver->When(res::IDD_USER_DETAILS);
        if (form == Form::Send) {
            // The zip field is deliberately absent from this list: the byte-for-byte test expects
            // it as "zip=00", an empty text with only its terminator. Changing any value here also
            // changes the hex strings expected by the tests below.
            details.Type(res::IDC_REG_NAME, "Aiko")
                .Type(res::IDC_REG_COMPANY, "Orlo")
                .Type(res::IDC_REG_DISTRIBUTOR, "Shop")
                .Type(res::IDC_REG_ADDRESS1, "1-2-3")
                .Type(res::IDC_REG_ADDRESS2, "Tokyo")
                .Type(res::IDC_REG_PHONE, "03")
                .Type(res::IDC_REG_FAX, "04")
                .Type(res::IDC_REG_EMAIL, "a@example.com")
                .Click(ui::IDOK);
        } else {
            details.Click(ui::IDCANCEL);
        }
        // Everything scripted above happens inside this call, including the nested dialogs, so all
        // scripts must be registered before it.
        run.result = main.DoModal();
        return run;
    }
};

TEST_F(ChangeUserInfoTest, EachOutcomeEndsWithItsOneBox) {
    // The rows fill these members by position, so a member added or moved here shifts the meaning
    // of every row. An empty {} stands for no reply, no boxes or no dialogs, depending on its
    // place.
    struct Case {
        const char* what;
        std::string password = kPassword;
        Consent consent = Consent::Accept;
        // Also serves as the sign that consent was given: the loop derives the expected status
        // text from whether this holds a reply.
        std::optional<Reply> update;  // none: no request is made
        // Matters only in rows whose check is answered with "L1"; in the others the form never
        // opens and the value has no effect.
        Form form = Form::Send;
        std::optional<Reply> registration;
        // A list rather than one text, so that the cancelled form can expect no box at all and a
        // second, unwanted box fails the comparison.
        std::vector<std::string> boxes;
        std::vector<int> dialogs;  // opened after the main window
        std::size_t requests = 0;
    };
    // Compared exactly, including the space before the line break.
    const std::string connecting = "Connecting to server.. \r\n";
    const std::string invalid = "Invalid Response from server";
    const int kConsent = res::IDD_PRIVACY_POLICY;
    const int kForm = res::IDD_USER_DETAILS;
    const Case cases[] = {
        {"empty password",
         "",
         Consent::Accept,
         {},
         Form::Send,
         {},
         {WarningBox("Need User ID and Password")},
         {},
         0},
        {"consent denied",
         kPassword,
         Consent::Deny,
         {},
         Form::Send,
         {},
         {WarningBox("Could not complete user registration")},
         {kConsent},
         0},
        {"consent dialog closed",
         kPassword,
         Consent::Escape,
         {},
         Form::Send,
         {},
         {WarningBox("Could not complete user registration")},
         {kConsent},
         0},
        {"no connection",
         kPassword,
         Consent::Accept,
         Reply::Text("L1").ResettingAfter(1),
         Form::Send,
         {},
         {WarningBox("Cannot connect to server")},
         {kConsent},
         1},
        {"empty answer",
         kPassword,
         Consent::Accept,
         Reply::Text(""),
         Form::Send,
         {},
         {WarningBox(invalid)},
         {kConsent},
         1},
        {"one byte 'L' is too short",
         kPassword,
         Consent::Accept,
         Reply::Text("L"),
         Form::Send,
         {},
         {WarningBox(invalid)},
         {kConsent},
         1},
        {"client update needed",
         kPassword,
         Consent::Accept,
         Reply::Text("Client Update: http://h/files/client/311/velqa.exe"),
         Form::Send,
         {},
         {WarningBox("An application update is needed. Please click on \"Update\" button "
                     "first")},
         {kConsent},
         1},
        {"'C' without the whole prefix",
         kPassword,
         Consent::Accept,
         Reply::Text("Client Update: http:/"),
         Form::Send,
         {},
         {WarningBox(invalid)},
         {kConsent},
         1},
        {"client update over https",
         kPassword,
         Consent::Accept,
         Reply::Text("Client Update: https://h/velqa.exe"),
         Form::Send,
         {},
         {WarningBox(invalid)},
         {kConsent},
         1},
        {"credentials refused",
         kPassword,
         Consent::Accept,
         Reply::Text("I refused", 403),
         Form::Send,
         {},
         {WarningBox("Incorrect serial number or password")},
         {kConsent},
         1},
        {"lower-case 'l'",
         kPassword,
         Consent::Accept,
         Reply::Text("l1"),
         Form::Send,
         {},
         {WarningBox(invalid)},
         {kConsent},
         1},
        {"any other first byte",
         kPassword,
         Consent::Accept,
         Reply::Text("<html>"),
         Form::Send,
         {},
         {WarningBox(invalid)},
         {kConsent},
         1},
        {"form cancelled",
         kPassword,
         Consent::Accept,
         Reply::Text("L1"),
         Form::Cancel,
         {},
         {},
         {kConsent, kForm},
         1},
        {"details sent",
         kPassword,
         Consent::Accept,
         Reply::Text("L1"),
         Form::Send,
         Reply::Text(" Done"),
         {InformationBox("Please check your email for confirmation message and try again")},
         {kConsent, kForm},
         2},
        {"unexpected answer to the details",
         kPassword,
         Consent::Accept,
         Reply::Text("L1"),
         Form::Send,
         Reply::Text("Done"),
         {WarningBox("User registration cannot be completed, please check your internet "
                     "connection and try again")},
         {kConsent, kForm},
         2},
        {"details post failed",
         kPassword,
         Consent::Accept,
         Reply::Text("L1"),
         Form::Send,
         Reply::Text(" Done").ResettingAfter(1),
         {WarningBox("User registration cannot be completed, please check your internet "
                     "connection and try again")},
         {kConsent, kForm},
         2},
    };
    for (const auto& c : cases) {
        // Each row gets its own driver, so scripts registered by the previous row's Press cannot
        // answer this row's dialogs.
        driver = testsupport::InstallHeadless(std::chrono::seconds(20));
        // The hook belongs to the driver just replaced, so it has to be set again for each row,
        // before Press opens the first window.
        driver->SetDialogCreatedHook([this](ui::CDialog& d) { opened.push_back(d.TemplateId()); });
        opened.clear();
        // The server lives through all rows and its count keeps growing, so each row is measured
        // from where it started.
        const std::size_t before = server.RequestCount();
        if (c.update) {
            server.Enqueue("/script/update.php", *c.update);
        }
        if (c.registration) {
            server.Enqueue("/script/register.php", *c.registration);
        }
        const Run run = Press(c.password, c.consent, c.form);
        EXPECT_EQ(c.boxes, BoxLines()) << c.what;
        // The first entry is the main window itself and is skipped. For "details sent", main,
        // consent and form are recorded, leaving consent and form to compare in that order.
        std::vector<int> dialogs(opened.begin() + 1, opened.end());
        EXPECT_EQ(c.dialogs, dialogs) << c.what;
        // This also catches requests that should not happen: a denied consent must leave the count
        // unchanged, and a cancelled form must add only the check.
        EXPECT_EQ(before + c.requests, server.RequestCount()) << c.what;
        // Once past the consent dialog the status shows text 40, and keeps it.
        const bool pastConsent = c.update.has_value();
        EXPECT_EQ(pastConsent ? connecting : std::string(), run.status) << c.what;
        EXPECT_FALSE(driver->TimedOut()) << c.what;
    }
}

TEST_F(ChangeUserInfoTest, ChecksTheCredentialsWithoutBatchAndPostsOnTheSameClient) {
    struct Case {
        bool notify;
        bool batch;
        std::string body;
    };
    // The password "p&w=1" appears unescaped, so its own & and = stand in the body beside the real
    // separators.
    const Case cases[] = {
        {true, false,
         "serial=VQ000001&pwd=p&w=1&notify=1&clientversion=" VELQA_CLIENT_VERSION
         "&platform=linux"},
        {false, false,
         "serial=VQ000001&pwd=p&w=1&clientversion=" VELQA_CLIENT_VERSION "&platform=linux"},
        {true, true,
         "serial=VQ000001&pwd=p&w=1&notify=1&clientversion=" VELQA_CLIENT_VERSION
         "&platform=linux"},  // never batch
    };
    server.On("/script/update.php", Reply::Text("L1").WithCookie("VELQASESSID=abc; Path=/"));
    server.On("/script/register.php", Reply::Text(" Done"));
    for (const auto& c : cases) {
        const std::size_t before = server.RequestCount();
        Press(kPassword, Consent::Accept, Form::Send, c.notify, c.batch);
        const auto requests = server.Requests();
        // Fatal on mismatch because the lines below index the list. With 2 requests before the
        // run, the size must be 4, and entries 2 and 3 are the check and the details.
        ASSERT_EQ(before + 2, requests.size());
        const auto& check = requests[before];
        EXPECT_EQ("POST /script/update.php", check.method + " " + check.path);
        EXPECT_EQ(c.body, check.body);
        const auto& details = requests[before + 1];
        EXPECT_EQ("POST /script/register.php", details.method + " " + details.path);
        // Each text field is sent as the hex of its bytes plus a terminating zero: "Aiko" is 41 69
        // 6B 6F, then 00.
        EXPECT_TRUE(details.body.starts_with("name=41696B6F00&company=4F726C6F00&"))
            << details.body;
        EXPECT_TRUE(details.body.ends_with("&lang=en")) << details.body;
        // The form posted through the command's client: the session cookie came along.
        EXPECT_EQ("abc", details.Cookie("VELQASESSID").value_or("")) << c.body;
    }
    // Consent was asked on every run.
    EXPECT_EQ(3, std::count(opened.begin(), opened.end(), res::IDD_PRIVACY_POLICY));
}

// What the command sends, byte for byte: the credential check, then the form on the same
// client and connection, with the session cookie the check's answer set.
TEST_F(ChangeUserInfoTest, TheRequestsOfTheCommandAreWhatTheyHaveAlwaysBeen) {
    server.On("/script/update.php", Reply::Text("L1").WithCookie("VELQASESSID=abc; Path=/"));
    server.On("/script/register.php", Reply::Text(" Done"));
    Press(kPassword, Consent::Accept, Form::Send);
    // Checked first and fatally, so that a command that ended early is reported by its box and not
    // as a long difference in the wire text.
    ASSERT_EQ(std::vector<std::string>{InformationBox(
                  "Please check your email for confirmation message and try again")},
              BoxLines());

    const std::string check =
        "serial=VQ000001&pwd=p&w=1&notify=1&clientversion=" + update::RunningClientVersionText() +
        "&platform=linux";
    // The same hex form for every typed field: "03" becomes 30 33 00. Only lang is sent as plain
    // text.
    const std::string form =
        "name=41696B6F00&company=4F726C6F00&distributor=53686F7000&zip=00&address1=312D322D3300&"
        "address2=546F6B796F00&phone=303300&fax=303400&email=61406578616D706C652E636F6D00&"
        "lang=en";
    // The lengths are computed because the version text in the check body can change in size. Only
    // the second request carries the cookie, without its Path attribute, and both end in
    // "[connection 1]", which proves that the connection was reused.
    EXPECT_EQ(
        "POST /script/update.php HTTP/1.1\n"
        "Host: 127.0.0.1:PORT\n"
        "User-Agent: velqa-updater/1.0\n"
        "Accept: */*\n"
        "Content-Length: " +
            std::to_string(check.size()) +
            "\n"
            "Content-Type: application/x-www-form-urlencoded\n"
            "\n" +
            check +
            "\n"
            "[connection 1]\n"
            "POST /script/register.php HTTP/1.1\n"
            "Host: 127.0.0.1:PORT\n"
            "User-Agent: velqa-updater/1.0\n"
            "Accept: */*\n"
            "Cookie: VELQASESSID=abc\n"
            "Content-Length: " +
            std::to_string(form.size()) +
            "\n"
            "Content-Type: application/x-www-form-urlencoded\n"
            "\n" +
            form +
            "\n"
            "[connection 1]\n",
        server.WireText());
}

}  // namespace
