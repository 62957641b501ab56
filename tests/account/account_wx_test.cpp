// The consent dialog and the user details form on the drawn backend (scripts/test starts
// Xvfb; without DISPLAY these tests skip): the whole policy in both languages, its first line
// visible on opening and its last line after scrolling, lines wrapped at the control's width,
// and the form's labels. Screenshots are kept under artifacts/ in the build folder.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <wx/button.h>
#include <wx/dialog.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include "account/agree_dialog.h"
#include "account/reg_dialog.h"
#include "res/dialogs.h"
#include "tests/support/wx_screen.h"
#include "texts/texts.h"
#include "ui/dialog.h"
#include "ui/window.h"
#include "ui/wx/wx_test_access.h"

namespace {

using namespace std::chrono_literals;
using testsupport::Screenshot;
using testsupport::SettleUntil;
using testsupport::Widget;
using ui::CDialog;
using ui::wx::WxTestAccess;
namespace fs = std::filesystem;

class AccountOnScreen : public testsupport::WxScreenTest {
  protected:
    AccountOnScreen() : WxScreenTest("account_wx_test") {}
};

// Runs once per language. The steps chained on When() are set up before DoModal(), since DoModal()
// holds this thread until the dialog ends; the checks in Do() run while the dialog is open. The
// closing Enter() makes DoModal() return IDOK.
TEST_F(AccountOnScreen, ConsentDialogShowsTheWholePolicyInBothLanguages) {
    struct Case {
        std::uint16_t language;
        const char* tag;
        const char* title;
        const char* accept;
        const char* deny;
    };
    // The expected titles and button captions are literals here, not looked up through texts, so a
    // change of wording in the program has to be repeated in this table.
    const Case cases[] = {
        {texts::kLanguageEnglish, "en", "Privacy policy", "Accept", "Deny"},
        {texts::kLanguageJapanese, "ja", "ユーザー登録につきまして", "同意する", "同意しない"},
    };
    for (const auto& c : cases) {
        // The language is set before the dialog is constructed, so its texts are taken in the
        // language of this case.
        texts::SetUiLanguage(c.language);
        CAgreeDialog dialog;
        WxTestAccess::When(res::IDD_PRIVACY_POLICY)
            .WaitUntil(WxTestAccess::Drawn)
            .Do([&](CDialog& d) {
                WxTestAccess::FlushUpdates();
                EXPECT_EQ(wxString::FromUTF8(c.title), WxTestAccess::WindowOf(d)->GetTitle());
                EXPECT_EQ(wxString::FromUTF8(c.accept), Widget<wxButton>(d, ui::IDOK)->GetLabel());
                EXPECT_EQ(wxString::FromUTF8(c.deny),
                          Widget<wxButton>(d, ui::IDCANCEL)->GetLabel());
                // Accept must hold the focus on opening, before any step of the script moves it.
                EXPECT_EQ(ui::IDOK, d.FocusedId()) << c.tag;

                auto* text = Widget<wxTextCtrl>(d, res::IDC_POLICY_TEXT);
                // A failing ASSERT leaves only this lambda, not the test body: the remaining
                // checks of this language are skipped and the loop goes on.
                ASSERT_NE(nullptr, text);
                // The whole document: the widget holds the control's plain text.
                std::string plain = d.GetDlgItem(res::IDC_POLICY_TEXT)->GetWindowText();
                std::string expected;
                // Turns each CR LF pair into a single LF, the line end wxTextCtrl reports:
                // "a\r\nb" becomes "a\nb". A CR without a following LF is kept, also as the last
                // character, where the bounds test comes before the read of plain[i + 1].
                for (std::size_t i = 0; i < plain.size(); ++i) {
                    if (!(plain[i] == '\r' && i + 1 < plain.size() && plain[i + 1] == '\n')) {
                        expected += plain[i];
                    }
                }
                const wxString shown = text->GetValue();
                EXPECT_EQ(wxString::FromUTF8(expected), shown) << c.tag;

                // The client area leaves out borders and scroll bars, so a character hidden behind
                // a scroll bar does not count as visible.
                const wxSize client = text->GetClientSize();
                const int lineHeight = text->GetCharHeight();
                // True when the character at this position has its full line height inside the
                // client area. Horizontally only its left edge is tested. Coordinates are relative
                // to the client area and change with each scroll, so the result holds for the
                // current scroll position only.
                const auto visible = [&](long position) {
                    const wxPoint p = text->PositionToCoords(position);
                    return p != wxDefaultPosition && p.y >= 0 && p.y + lineHeight <= client.y &&
                           p.x >= 0 && p.x < client.x;
                };
                // Trailing line end aside, where the last line starts.
                wxString body = shown;
                // Without this, the last line would be the empty one after the final line end.
                // Only the tail is cut, so indexes into body remain valid positions in the widget.
                while (body.EndsWith("\n")) {
                    body.RemoveLast();
                }
                // For "ab\ncd" rfind gives 2, so lastLine is 3 and end is 4. With no line end at
                // all, npos cast to long is -1 and lastLine becomes 0.
                const long lastLine = static_cast<long>(body.rfind('\n')) + 1;
                const long end = static_cast<long>(body.length()) - 1;

                EXPECT_TRUE(SettleUntil([&] { return visible(0); })) << c.tag << " first line";
                // Has to come before any scrolling. It also gives the last check its meaning: the
                // end is out of view now, so scrolling must bring it in.
                EXPECT_FALSE(visible(end)) << c.tag << ": the document fits without scrolling";
                Screenshot(d, std::string("consent_") + c.tag + "_top.png");

                // Long paragraphs wrap at the control's width: no horizontal scrolling.
                long longestStart = 0;
                long longestLength = 0;
                long start = 0;
                // Finds the longest paragraph. The loop runs one step past the last character so
                // that a final paragraph without a line end is counted too; the length test comes
                // first and keeps body[i] in range. For "ab\ncde", i = 2 records length 2 at 0,
                // then i = 6 records length 3 at 3. On a tie the earlier paragraph stays.
                for (long i = 0; i <= static_cast<long>(body.length()); ++i) {
                    if (i == static_cast<long>(body.length()) || body[i] == '\n') {
                        if (i - start > longestLength) {
                            longestStart = start;
                            longestLength = i - start;
                        }
                        start = i + 1;
                    }
                }
                EXPECT_TRUE(SettleUntil([&] { return visible(longestStart); },
                                        [&] { text->ShowPosition(longestStart); }))
                    << c.tag;
                // Both points are read without scrolling in between, so their y values can be
                // compared: a last character lower than the first means the paragraph takes more
                // than one row.
                const wxPoint first = text->PositionToCoords(longestStart);
                const wxPoint last = text->PositionToCoords(longestStart + longestLength - 1);
                EXPECT_GT(last.y, first.y) << c.tag << ": the longest paragraph did not wrap";
                EXPECT_LT(last.x, client.x) << c.tag;

                // Scrolled to the end, the closing question shows whole.
                EXPECT_TRUE(SettleUntil([&] { return visible(lastLine) && visible(end); },
                                        [&] { text->ShowPosition(text->GetLastPosition()); }))
                    << c.tag << " last line";
                Screenshot(d, std::string("consent_") + c.tag + "_end.png");
            })
            .Enter();
        EXPECT_EQ(ui::IDOK, dialog.DoModal()) << c.tag;
    }
}

// A real Escape key ends the consent dialog with IDCANCEL, with the focus on Accept (as it
// opens) and with the focus in the policy text, whose text view would keep the key.
TEST_F(AccountOnScreen, EscapeKeyDeniesTheConsent) {
    texts::SetUiLanguage(texts::kLanguageEnglish);
    for (const int focus : {ui::IDOK, res::IDC_POLICY_TEXT}) {
        CAgreeDialog dialog;
        // The script has no closing step of its own, so the dialog depends on the real key press
        // to end.
        auto& script = WxTestAccess::When(res::IDD_PRIVACY_POLICY).WaitUntil(WxTestAccess::Drawn);
        testsupport::Activate(script)
            .Do([focus](CDialog& d) { WxTestAccess::WidgetOf(d, focus)->SetFocus(); })
            .WaitUntil([focus](CDialog& d) { return d.FocusedId() == focus; })
            .Do([](CDialog&) {
                // With no window named, xdotool sends the key to whichever window has the keyboard
                // focus, hence the activation and the wait for the focus before this step.
                // --clearmodifiers keeps a held Shift or Ctrl from altering the key.
                std::string out;
                EXPECT_EQ(0, testsupport::RunProgram(
                                 {"xdotool", "key", "--clearmodifiers", "Escape"}, &out))
                    << out;
            });
        EXPECT_EQ(ui::IDCANCEL, dialog.DoModal()) << "focus on " << focus;
    }
}

// Opens a new form per language, compares title and labels, then tries the length limits of two
// fields. Escape ends the form, so DoModal() returns IDCANCEL.
TEST_F(AccountOnScreen, FormShowsItsLabelsInBothLanguages) {
    struct Case {
        std::uint16_t language;
        const char* tag;
        const char* title;
        std::vector<std::pair<int, std::string>> labels;
    };
    const Case cases[] = {
        {texts::kLanguageEnglish,
         "en",
         "User registration",
         {{ui::IDOK, "OK"},
          {ui::IDCANCEL, "Cancel"},
          {res::IDC_REG_NAME_LABEL, "Name"},
          {res::IDC_REG_COMPANY_LABEL, "Company"},
          {res::IDC_REG_DISTRIBUTOR_LABEL, "Distributor"},
          {res::IDC_REG_ADDRESS_LABEL, "Address"},
          {res::IDC_STATIC, "P.C."},
          {res::IDC_REG_PHONE_LABEL, "Phone"},
          {res::IDC_REG_FAX_LABEL, "Fax"},
          {res::IDC_REG_EMAIL_LABEL, "Email"}}},
        {texts::kLanguageJapanese,
         "ja",
         "ユーザー登録",
         {{ui::IDOK, "送信"},
          {ui::IDCANCEL, "中止"},
          {res::IDC_REG_NAME_LABEL, "お名前"},
          {res::IDC_REG_COMPANY_LABEL, "会社名"},
          {res::IDC_REG_DISTRIBUTOR_LABEL, "購入店名"},
          {res::IDC_REG_ADDRESS_LABEL, "住所"},
          {res::IDC_STATIC, "  〒"},
          {res::IDC_REG_PHONE_LABEL, "電話"},
          {res::IDC_REG_FAX_LABEL, "ファックス"},
          {res::IDC_REG_EMAIL_LABEL, "メールアドレス"}}},
    };
    for (const auto& c : cases) {
        texts::SetUiLanguage(c.language);
        CRegDialog form;
        WxTestAccess::When(res::IDD_USER_DETAILS)
            .WaitUntil(WxTestAccess::Drawn)
            .Do([&](CDialog& d) {
                WxTestAccess::FlushUpdates();
                EXPECT_EQ(wxString::FromUTF8(c.title), WxTestAccess::WindowOf(d)->GetTitle());
                for (const auto& [id, label] : c.labels) {
                    wxWindow* widget = WxTestAccess::WidgetOf(d, id);
                    ASSERT_NE(nullptr, widget) << id;
                    // The match is exact, including the two leading spaces of the Japanese postal
                    // mark; GetLabel() would also return any "&" mnemonic.
                    EXPECT_EQ(wxString::FromUTF8(label), widget->GetLabel()) << c.tag << " " << id;
                    EXPECT_TRUE(widget->IsShown()) << id;
                }
                // Taken before the typing below, so the picture shows the form without the test's
                // input.
                Screenshot(d, std::string("user_details_") + c.tag + ".png");
                // Text longer than a field takes is cut to fit, in UTF-16 units.
                EXPECT_TRUE(WxTestAccess::Type(d, res::IDC_REG_NAME, std::string(40, 'n')));
                EXPECT_EQ(std::string(32, 'n'), d.GetDlgItem(res::IDC_REG_NAME)->GetWindowText());
                // One code point outside the 16-bit range: 4 bytes in UTF-8, a surrogate pair in
                // UTF-16. Four of them are 8 units; the three that remain are 6, and no half pair
                // is left behind.
                const std::string house = "\xF0\x9F\x8F\xA0";  // two units each
                EXPECT_TRUE(WxTestAccess::Type(d, res::IDC_REG_ZIP, house + house + house + house));
                EXPECT_EQ(house + house + house, d.GetDlgItem(res::IDC_REG_ZIP)->GetWindowText());
            })
            .Escape();
        EXPECT_EQ(ui::IDCANCEL, form.DoModal()) << c.tag;
    }
}

}  // namespace
