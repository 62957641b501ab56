// The user details form on the headless backend: its labels, limits and required fields, and
// the exact post it makes to a scripted service, with the result value of every answer.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "account/reg_dialog.h"
#include "card/settings.h"
#include "net/http_client.h"
#include "res/dialogs.h"
#include "tests/support/headless_fixture.h"
#include "tests/support/scripted_server.h"
#include "texts/texts.h"

namespace {

using testsupport::Reply;
using testsupport::ScriptedServer;

// Stored in the result before a form runs, so a test can tell that the form wrote nothing.
constexpr std::int32_t kUntouched = 12345;

// One complete set of details, typed into the form by id.
struct Details {
    // The defaults form a complete set that the form accepts, so a test changes just the field it
    // is about.
    std::string name = "abc";
    std::string company = "Orlo Works";
    std::string distributor = "Shop";
    std::string zip = "1000001";
    std::string address1 = "1-2-3 Main St";
    std::string address2 = "Springfield";
    std::string phone = "+81 3 1234";
    std::string fax = "+81 3 1235";
    std::string email = "owner@example.com";
};

// This queues the steps without running them; they are played in DoModal. Typing replaces what a
// field holds, so a test can call this first and then overwrite single fields.
void TypeDetails(ui::DialogScript& script, const Details& d) {
    script.Type(res::IDC_REG_NAME, d.name)
        .Type(res::IDC_REG_COMPANY, d.company)
        .Type(res::IDC_REG_DISTRIBUTOR, d.distributor)
        .Type(res::IDC_REG_ZIP, d.zip)
        .Type(res::IDC_REG_ADDRESS1, d.address1)
        .Type(res::IDC_REG_ADDRESS2, d.address2)
        .Type(res::IDC_REG_PHONE, d.phone)
        .Type(res::IDC_REG_FAX, d.fax)
        .Type(res::IDC_REG_EMAIL, d.email);
}

// Works on UTF-8 bytes, not characters: "山" gives E5B1B1. The bytes are taken as unsigned because
// a negative char would index outside the digit table.
std::string Hex(const std::string& text) {
    static const char* digits = "0123456789ABCDEF";
    std::string out;
    for (unsigned char b : text) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    // The closing zero byte is part of the value, so an empty text still gives "00".
    return out + "00";
}

// The body is compared as one string, so the order of the fields here is part of what the tests
// demand.
std::string ExpectedBody(const Details& d, bool english) {
    std::string body = "name=" + Hex(d.name) + "&company=" + Hex(d.company) +
                       "&distributor=" + Hex(d.distributor) + "&zip=" + Hex(d.zip) +
                       "&address1=" + Hex(d.address1) + "&address2=" + Hex(d.address2) +
                       "&phone=" + Hex(d.phone) + "&fax=" + Hex(d.fax) + "&email=" + Hex(d.email);
    // The language parameter is appended last and left out for the Japanese interface.
    return english ? body + "&lang=en" : body;
}

// Each test gets its own server, client and result, so request counts start at zero. The form
// finds the server through the current settings, while the client and the result are lent to it by
// pointer.
class RegDialogTest : public testsupport::HeadlessTest {
  protected:
    void SetUp() override {
        HeadlessTest::SetUp();
        ASSERT_EQ(0, net::GlobalInit());
        Settings settings;
        settings.serverBaseUrl = server.BaseUrl();
        SetCurrentSettings(settings);
        // The standing answer is a success. Tests that need another one queue it, and a queued
        // reply is used before this one.
        server.On("/script/register.php", Reply::Text(" Done"));
    }

    // Opens the form with the client and result lent, runs `script`, and returns DoModal's
    // result.
    int RunForm(const std::function<void(ui::DialogScript&)>& script, bool lend = true) {
        // The pointers have to be set before DoModal. With lend false they keep the values the
        // constructor gave them, which is how the form without a client is tested.
        CRegDialog form;
        if (lend) {
            form.m_pClient = &client;
            form.m_pResult = &result;
        }
        script(driver->When(res::IDD_USER_DETAILS));
        return form.DoModal();
    }

    // Declared before the client, so the client is destroyed first, while the server still exists.
    ScriptedServer server;
    net::CHttpClient client;
    std::int32_t result = kUntouched;
};

// Each row sends exactly one request, which is why the checks at the end can pick requests by row
// number.
TEST_F(RegDialogTest, PostsEveryFieldAsHexWithItsZeroByte) {
    struct Case {
        const char* what;
        Details details;
        std::uint16_t language;
    };
    Details plain;
    Details noZip;
    noZip.zip = "";
    Details spaces;
    spaces.fax = " ";
    Details japanese;
    japanese.name = "山";
    // The three characters take nine bytes and the last one four, so the field is sent as 26 hex
    // digits followed by "00".
    japanese.address2 = "東京都\xF0\x9F\x8F\xA0";  // a character of two UTF-16 units
    const Case cases[] = {
        {"all fields, English", plain, texts::kLanguageEnglish},
        {"no postal code", noZip, texts::kLanguageEnglish},
        {"a field of one space counts as filled", spaces, texts::kLanguageEnglish},
        {"Japanese interface: no language parameter", japanese, texts::kLanguageJapanese},
        {"other East Asian interfaces are English", japanese, 0x0412},
    };
    for (const auto& c : cases) {
        // The language must be set before the form is built, since it decides the language
        // parameter.
        texts::SetUiLanguage(c.language);
        const std::size_t before = server.RequestCount();
        // The lent client still holds the parameters of the request before the form.
        client.AddParam("serial=VQ1&pwd=x&clientversion=310");
        // Without this reset, the success stored by the previous row could pass for this one's.
        result = kUntouched;
        EXPECT_EQ(ui::IDOK, RunForm([&](ui::DialogScript& s) {
                      TypeDetails(s, c.details);
                      s.Click(ui::IDOK);
                  }))
            << c.what;
        // Stops the test when nothing was sent; otherwise back() would return an earlier row's
        // request, or fail on an empty list.
        ASSERT_EQ(before + 1, server.RequestCount()) << c.what;
        const auto request = server.Requests().back();
        EXPECT_EQ("POST", request.method) << c.what;
        EXPECT_EQ("/script/register.php", request.path) << c.what;
        // An exact match also proves that the parameters added above were dropped before the post.
        EXPECT_EQ(ExpectedBody(c.details, c.language != texts::kLanguageJapanese), request.body)
            << c.what;
        EXPECT_EQ(kRegisterSent, result) << c.what;
        client.ClearParams();
    }
    // Two of the bodies, spelled out.
    const auto requests = server.Requests();
    EXPECT_NE(std::string::npos, requests[0].body.find("name=61626300&"));
    // An empty postal code is still sent as a parameter, holding just its zero byte.
    EXPECT_NE(std::string::npos, requests[1].body.find("&zip=00&"));
    EXPECT_NE(std::string::npos, requests[2].body.find("&fax=2000&"));
    EXPECT_TRUE(requests[3].body.starts_with("name=E5B1B100&"));
    // Ending on the email shows that no language parameter follows.
    EXPECT_TRUE(requests[3].body.ends_with("&email=" + Hex("owner@example.com")));
}

TEST_F(RegDialogTest, ResultTellsHowTheServiceAnswered) {
    struct Case {
        Reply reply;
        std::int32_t result;
    };
    // An answer of the wrong length is reported as such whatever it says: "Done" has four bytes
    // and " Done" with a newline six. " done" has the right five but differs in case, so it gets
    // the other code.
    const Case cases[] = {
        {Reply::Text(" Done"), kRegisterSent},
        {Reply::Text(" Done", 500), kRegisterSent},  // the status is never looked at
        {Reply::Text("Done"), kRegisterAnswerNotFiveBytes},
        {Reply::Text(" Done\n"), kRegisterAnswerNotFiveBytes},
        {Reply::Text(""), kRegisterAnswerNotFiveBytes},
        {Reply::Text(" done"), kRegisterAnswerNotDone},
        {Reply::Text("E no session", 403), kRegisterAnswerNotFiveBytes},
        {Reply::Text(" Done").ResettingAfter(2), kRegisterTransportFailed},
    };
    for (const auto& c : cases) {
        server.Enqueue("/script/register.php", c.reply);
        result = kUntouched;
        // The form closes with IDOK even when the service refuses or the connection breaks, so a
        // caller has to read the result to learn the outcome.
        EXPECT_EQ(ui::IDOK, RunForm([&](ui::DialogScript& s) {
                      TypeDetails(s, Details{});
                      // Enter acts as a click on OK, which covers the second way to send the form.
                      s.Enter();
                  }));
        EXPECT_EQ(c.result, result) << "'" << c.reply.body << "' " << c.reply.status;
    }
}

TEST_F(RegDialogTest, NoConnectionIsATransportFailure) {
    Settings settings;
    settings.serverBaseUrl = "http://127.0.0.1:1";  // nothing listens there
    // Replaces the address set in SetUp, which has to happen before the form opens. The next
    // test's SetUp puts the scripted server back.
    SetCurrentSettings(settings);
    EXPECT_EQ(ui::IDOK, RunForm([](ui::DialogScript& s) {
                  TypeDetails(s, Details{});
                  s.Click(ui::IDOK);
              }));
    EXPECT_EQ(kRegisterTransportFailed, result);
}

TEST_F(RegDialogTest, EveryRequiredFieldMustBeFilled) {
    // The postal code is missing from this list because the form accepts it empty.
    const int required[] = {res::IDC_REG_NAME,     res::IDC_REG_COMPANY,  res::IDC_REG_DISTRIBUTOR,
                            res::IDC_REG_ADDRESS1, res::IDC_REG_ADDRESS2, res::IDC_REG_PHONE,
                            res::IDC_REG_FAX,      res::IDC_REG_EMAIL};
    for (const int id : required) {
        // The driver is shared by all rounds and keeps their boxes, so each round counts from
        // here.
        const std::size_t boxesBefore = driver->Boxes().size();
        std::string kept;
        EXPECT_EQ(ui::IDOK, RunForm([&](ui::DialogScript& s) {
                      TypeDetails(s, Details{});
                      // The first OK meets one empty field and must be refused. After the field is
                      // filled, the second OK sends the form and ends DoModal.
                      s.Type(id, "").Click(ui::IDOK);
                      // The form is still open, with the user's input intact.
                      s.Do([&](ui::CDialog& d) {
                          EXPECT_FALSE(d.Ended()) << id;
                          kept = d.GetDlgItem(res::IDC_REG_EMAIL)->GetWindowText();
                      });
                      // One character is enough for any required field, the email included, so its
                      // format is not checked.
                      s.Type(id, "x").Click(ui::IDOK);
                  }))
            << id;
        const auto boxes = driver->Boxes();
        ASSERT_EQ(boxesBefore + 1, boxes.size()) << id;
        EXPECT_EQ("Please fill all the fields", boxes.back().text) << id;
        EXPECT_EQ(ui::MB_OK | ui::MB_ICONWARNING, boxes.back().flags) << id;
        // In the email round the field read back is the one that was emptied, so an empty text is
        // right there.
        EXPECT_EQ(id == res::IDC_REG_EMAIL ? "" : "owner@example.com", kept) << id;
    }
    // Only the second OK of each round was sent.
    EXPECT_EQ(std::size(required), server.RequestCount());
}

TEST_F(RegDialogTest, FieldsStartEmptyAndStopAtTheirLimits) {
    struct Limit {
        int id;
        int units;
    };
    const Limit limits[] = {
        {res::IDC_REG_NAME, 32},  {res::IDC_REG_COMPANY, 32},  {res::IDC_REG_DISTRIBUTOR, 32},
        {res::IDC_REG_ZIP, 7},    {res::IDC_REG_ADDRESS1, 32}, {res::IDC_REG_ADDRESS2, 32},
        {res::IDC_REG_PHONE, 20}, {res::IDC_REG_FAX, 20},      {res::IDC_REG_EMAIL, 255},
    };
    Details longest;
    std::string typedName;
    RunForm([&](ui::DialogScript& s) {
        // This step is queued ahead of the typing, so it sees the fields as the form opens.
        s.Do([&](ui::CDialog& d) {
            for (const auto& l : limits) {
                EXPECT_EQ("", d.GetDlgItem(l.id)->GetWindowText()) << l.id;
                EXPECT_EQ(l.units, d.GetDlgItem(l.id)->GetLimitText()) << l.id;
            }
        });
        // Fills the required fields so that OK really sends; the name and the postal code are then
        // overwritten with texts that are too long.
        TypeDetails(s, Details{});
        // 33 characters: the 33rd never arrives. Limits count UTF-16 units.
        s.Type(res::IDC_REG_NAME, std::string(32, 'n') + "X");
        // Four characters of two units each make eight, one over the limit of seven. Three fit
        // with six units, and the fourth is dropped whole instead of leaving half a character.
        s.Type(res::IDC_REG_ZIP,
               "\xF0\x9F\x8F\xA0\xF0\x9F\x8F\xA0\xF0\x9F\x8F\xA0\xF0\x9F\x8F\xA0");
        s.Click(ui::IDOK);
    });
    // The limits are checked on what was sent, not just on what the controls report.
    const std::string body = server.Requests().at(0).body;
    EXPECT_NE(std::string::npos, body.find("name=" + Hex(std::string(32, 'n')) + "&")) << body;
    EXPECT_NE(std::string::npos,
              body.find("&zip=" + Hex("\xF0\x9F\x8F\xA0\xF0\x9F\x8F\xA0\xF0\x9F\x8F\xA0") + "&"))
        << body;
}

TEST_F(RegDialogTest, CancelAndAFormWithoutClientSendNothing) {
    // All fields are filled, so it is the way of closing that prevents the post and not a missing
    // value.
    EXPECT_EQ(ui::IDCANCEL, RunForm([](ui::DialogScript& s) {
                  TypeDetails(s, Details{});
                  s.Click(ui::IDCANCEL);
              }));
    EXPECT_EQ(ui::IDCANCEL, RunForm([](ui::DialogScript& s) {
                  TypeDetails(s, Details{});
                  s.Escape();
              }));
    // Checked before the last run, which is not lent the result and could not change it.
    EXPECT_EQ(kUntouched, result);
    // Without a client, OK still closes the form as usual, with no request and no box to show that
    // nothing was sent.
    EXPECT_EQ(ui::IDOK, RunForm(
                            [](ui::DialogScript& s) {
                                TypeDetails(s, Details{});
                                s.Click(ui::IDOK);
                            },
                            false));
    EXPECT_EQ(0u, server.RequestCount());
    EXPECT_TRUE(driver->Boxes().empty());
}

TEST_F(RegDialogTest, LabelsAndTitleComeFromTheTextTable) {
    struct Case {
        std::uint16_t language;
        std::vector<std::pair<int, std::string>> labels;
        const char* title;
    };
    const Case cases[] = {
        {texts::kLanguageEnglish,
         {{ui::IDOK, "OK"},
          {ui::IDCANCEL, "Cancel"},
          {1033, "Name"},
          {1034, "Company"},
          {1035, "Address"},
          {1036, "Phone"},
          {1037, "Fax"},
          {1038, "Email"},
          {1039, "Distributor"},
          {res::IDC_STATIC, "P.C."}},
         "User registration"},
        {texts::kLanguageJapanese,
         {{ui::IDOK, "送信"},
          {ui::IDCANCEL, "中止"},
          {1033, "お名前"},
          {1034, "会社名"},
          {1035, "住所"},
          {1036, "電話"},
          {1037, "ファックス"},
          {1038, "メールアドレス"},
          {1039, "購入店名"},
          {res::IDC_STATIC, "  〒"}},
         "ユーザー登録"},
    };
    for (const auto& c : cases) {
        // Set before the form is built, so that its controls take their texts from this language.
        texts::SetUiLanguage(c.language);
        RunForm([&](ui::DialogScript& s) {
            // The labels can be read only while the form is open, hence from a step inside
            // DoModal.
            s.Do([&](ui::CDialog& d) {
                EXPECT_EQ(c.title, d.GetWindowText());
                for (const auto& [id, label] : c.labels) {
                    EXPECT_EQ(label, d.GetDlgItem(id)->GetWindowText()) << c.language << " " << id;
                }
            });
            // Closes the form so that DoModal returns; no field was filled, so OK would be
            // refused.
            s.Escape();
        });
    }
}

}  // namespace
