// The consent dialog and the user details form on the drawn backend (scripts/test starts
// Xvfb; without DISPLAY these tests skip): the whole policy in both languages, its first line
// visible on opening and its last line after scrolling, lines wrapped at the control's width,
// and the form's labels. Screenshots are kept under artifacts/ in the build folder.
#include <gtest/gtest.h>

#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <wx/app.h>
#include <wx/button.h>
#include <wx/dialog.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include "account/agree_dialog.h"
#include "account/reg_dialog.h"
#include "res/dialogs.h"
#include "texts/texts.h"
#include "ui/dialog.h"
#include "ui/window.h"
#include "ui/wx/wx_backend.h"
#include "ui/wx/wx_test_access.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using ui::CDialog;
using ui::wx::WxTestAccess;
namespace fs = std::filesystem;

template <typename T>
T* Widget(CDialog& d, int id) {
    return dynamic_cast<T*>(WxTestAccess::WidgetOf(d, id));
}

bool Drawn(CDialog& d) {
    return WxTestAccess::Drawn(d);
}

// Saves what the display shows of the dialog's window as artifacts/<name>.
void Screenshot(CDialog& d, const std::string& name) {
    const unsigned long xid = WxTestAccess::XWindowOf(WxTestAccess::WindowOf(d));
    ASSERT_NE(0u, xid) << name;
    fs::create_directories(VELQA_ARTIFACT_DIR);
    const std::string path = std::string(VELQA_ARTIFACT_DIR) + "/" + name;
    fs::remove(path);
    std::vector<std::string> args = {"import", "-window", std::to_string(xid), path};
    std::vector<char*> argv;
    for (auto& a : args) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    pid_t pid = 0;
    ASSERT_EQ(0, posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ)) << name;
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << name;
    EXPECT_TRUE(fs::exists(path) && fs::file_size(path) > 0) << name;
}

// Lets the toolkit lay out and scroll: runs its pending events (no sleeping), each round
// after `step`, until `done` holds, at most a bounded number of rounds. GTK lays out wrapped
// text in the background, so a scroll asked for early may land short and is asked again.
// GTK lays out and scrolls a long text view in idle steps of its own, so the result of a
// step shows only after the event loop has run for a while; how long depends on the load of
// the machine. Runs the loop until `done` holds, within a time budget.
bool SettleUntil(const std::function<bool()>& done, const std::function<void()>& step = {}) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        if (done()) {
            return true;
        }
        if (step) {
            step();
        }
        wxTheApp->Yield(true);
    }
    return done();
}

class AccountOnScreen : public ::testing::Test {
  protected:
    void SetUp() override {
        const char* display = std::getenv("DISPLAY");
        if (display == nullptr || *display == '\0') {
            GTEST_SKIP() << "no display";
        }
        static const bool started = [] {
            setenv("GSETTINGS_BACKEND", "memory", 0);  // no settings daemon on the test display
            static char name[] = "account_wx_test";
            char* argv[] = {name, nullptr};
            auto backend = ui::wx::MakeWxBackend(1, argv);
            if (!backend) {
                return false;
            }
            ui::SetBackend(std::move(backend));
            return true;
        }();
        ASSERT_TRUE(started) << "the toolkit cannot open display " << display;
        WxTestAccess::Reset();
        WxTestAccess::SetTimeBudget(30s);
        running_ = true;
    }
    void TearDown() override {
        if (running_) {
            EXPECT_FALSE(WxTestAccess::TimedOut()) << "a modal loop waited in vain";
            texts::SetUiLanguage(texts::kLanguageEnglish);
        }
    }

  private:
    bool running_ = false;
};

TEST_F(AccountOnScreen, ConsentDialogShowsTheWholePolicyInBothLanguages) {
    struct Case {
        std::uint16_t language;
        const char* tag;
        const char* title;
        const char* accept;
        const char* deny;
    };
    const Case cases[] = {
        {texts::kLanguageEnglish, "en", "Privacy policy", "Accept", "Deny"},
        {texts::kLanguageJapanese, "ja", "ユーザー登録につきまして", "同意する", "同意しない"},
    };
    for (const auto& c : cases) {
        texts::SetUiLanguage(c.language);
        CAgreeDialog dialog;
        WxTestAccess::When(res::IDD_PRIVACY_POLICY)
            .WaitUntil(Drawn)
            .Do([&](CDialog& d) {
                WxTestAccess::FlushUpdates();
                EXPECT_EQ(wxString::FromUTF8(c.title), WxTestAccess::WindowOf(d)->GetTitle());
                EXPECT_EQ(wxString::FromUTF8(c.accept), Widget<wxButton>(d, ui::IDOK)->GetLabel());
                EXPECT_EQ(wxString::FromUTF8(c.deny),
                          Widget<wxButton>(d, ui::IDCANCEL)->GetLabel());
                EXPECT_EQ(ui::IDOK, d.FocusedId()) << c.tag;

                auto* text = Widget<wxTextCtrl>(d, res::IDC_POLICY_TEXT);
                ASSERT_NE(nullptr, text);
                // The whole document: the widget holds the control's plain text.
                std::string plain = d.GetDlgItem(res::IDC_POLICY_TEXT)->GetWindowText();
                std::string expected;
                for (std::size_t i = 0; i < plain.size(); ++i) {
                    if (!(plain[i] == '\r' && i + 1 < plain.size() && plain[i + 1] == '\n')) {
                        expected += plain[i];
                    }
                }
                const wxString shown = text->GetValue();
                EXPECT_EQ(wxString::FromUTF8(expected), shown) << c.tag;

                const wxSize client = text->GetClientSize();
                const int lineHeight = text->GetCharHeight();
                const auto visible = [&](long position) {
                    const wxPoint p = text->PositionToCoords(position);
                    return p != wxDefaultPosition && p.y >= 0 && p.y + lineHeight <= client.y &&
                           p.x >= 0 && p.x < client.x;
                };
                // Trailing line end aside, where the last line starts.
                wxString body = shown;
                while (body.EndsWith("\n")) {
                    body.RemoveLast();
                }
                const long lastLine = static_cast<long>(body.rfind('\n')) + 1;
                const long end = static_cast<long>(body.length()) - 1;

                EXPECT_TRUE(SettleUntil([&] { return visible(0); })) << c.tag << " first line";
                EXPECT_FALSE(visible(end)) << c.tag << ": the document fits without scrolling";
                Screenshot(d, std::string("consent_") + c.tag + "_top.png");

                // Long paragraphs wrap at the control's width: no horizontal scrolling.
                long longestStart = 0;
                long longestLength = 0;
                long start = 0;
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
            .WaitUntil(Drawn)
            .Do([&](CDialog& d) {
                WxTestAccess::FlushUpdates();
                EXPECT_EQ(wxString::FromUTF8(c.title), WxTestAccess::WindowOf(d)->GetTitle());
                for (const auto& [id, label] : c.labels) {
                    wxWindow* widget = WxTestAccess::WidgetOf(d, id);
                    ASSERT_NE(nullptr, widget) << id;
                    EXPECT_EQ(wxString::FromUTF8(label), widget->GetLabel()) << c.tag << " " << id;
                    EXPECT_TRUE(widget->IsShown()) << id;
                }
                Screenshot(d, std::string("user_details_") + c.tag + ".png");
                // Text longer than a field takes is cut to fit, in UTF-16 units.
                EXPECT_TRUE(WxTestAccess::Type(d, res::IDC_REG_NAME, std::string(40, 'n')));
                EXPECT_EQ(std::string(32, 'n'), d.GetDlgItem(res::IDC_REG_NAME)->GetWindowText());
                const std::string house = "\xF0\x9F\x8F\xA0";  // two units each
                EXPECT_TRUE(WxTestAccess::Type(d, res::IDC_REG_ZIP, house + house + house + house));
                EXPECT_EQ(house + house + house, d.GetDlgItem(res::IDC_REG_ZIP)->GetWindowText());
            })
            .Escape();
        EXPECT_EQ(ui::IDCANCEL, form.DoModal()) << c.tag;
    }
}

}  // namespace
