// The privacy-policy consent dialog and its two documents: the pieces as the program holds
// them, the stream-in callback, and the dialog on the headless backend in both languages.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "account/agree_dialog.h"
#include "res/dialogs.h"
#include "res/policy_documents.h"
#include "tests/support/headless_fixture.h"
#include "texts/texts.h"
#include "ui/control.h"
#include "ui/rtf_text.h"

namespace {

using testsupport::HeadlessTest;

// Binary mode keeps the bytes as stored. A file that cannot be opened reads as an empty string, so
// the caller has to check for that.
std::string ReadPolicyFile(const std::string& name) {
    std::ifstream in(std::string(VELQA_POLICY_DIR) + "/" + name, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The null pointer ends the array, while an empty piece adds nothing and the loop goes on. Nothing
// is put between pieces: "ab", "", "cd" gives "abcd".
std::string Joined(const char* const* pieces) {
    std::string document;
    for (int i = 0; pieces[i] != nullptr; ++i) {
        document += pieces[i];
    }
    return document;
}

// One policy with what the tests expect of it. The pointers are borrowed from static data;
// `pieces` must end with a null pointer, as the loops over it have no other bound.
struct PolicyCase {
    const char* name;
    const char* const* pieces;
    const char* file;
    std::uint16_t language;
    // What a reader of the document sees: its first and last lines, and what it must speak of.
    const char* firstLine;
    const char* lastLine;
    // Searched as plain substrings of the document's text, so each phrase must match byte for byte
    // and lie within one line.
    std::vector<std::string> subjects;
};

// The order counts: the dialog test takes entry 0 as the English policy and entry 1 as the
// Japanese one.
const PolicyCase kPolicies[] = {
    {"English",
     res::EnglishPolicyPieces,
     "privacy_policy_en.rtf",
     texts::kLanguageEnglish,
     "VELQA Privacy Policy for User Registration",
     "Do you agree to this privacy policy? Click \u201cAccept\u201d to agree and go on to the "
     "registration form, or \u201cDeny\u201d to stop without sending any details.",
     {"your name;", "your e-mail address.", "your postal address", "your phone number",
      "e-mails about software updates", "How we protect them",
      "pass on your details to outside parties", "72 hours", "\u201cReceive update news\u201d",
      "If your details are ever exposed"}},
    {"Japanese",
     res::JapanesePolicyPieces,
     "privacy_policy_ja.rtf",
     texts::kLanguageJapanese,
     "ユーザー登録における個人情報の取り扱いについて",
     "以上の内容に同意いただけますか。同意いただける場合は「同意する」を押して登録フォームへ"
     "お進みください。「同意しない」を押した場合、情報は送信されません。",
     {"お名前", "メールアドレス", "郵便番号および住所", "電話番号",
      "ソフトウェアアップデートに関するご案内", "情報の保護",
      "第三者に販売、貸与、その他の方法で提供することはありません", "情報漏えいが発生した場合",
      "「アップデート案内」のチェックを外して"}},
};

// The lines of `text` ("\r\n" line ends), without empty ones.
std::vector<std::string> Lines(const std::string& text) {
    // For "a\r\n\r\nb" the line ends are found at 1 and 3: "a" is kept, the empty line at 3 is
    // skipped, and "b" at 5 runs to the end of the text.
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find("\r\n", start);
        if (end == std::string::npos) {
            end = text.size();
        }
        if (end > start) {
            lines.push_back(text.substr(start, end - start));
        }
        // After a last line without a line end this is size + 2, which the loop condition takes as
        // the end.
        start = end + 2;
    }
    return lines;
}

TEST(PolicyDocuments, PiecesAreTheDocumentAsAWordProcessorSavedIt) {
    for (const auto& c : kPolicies) {
        std::size_t empty = 0;
        int count = 0;
        for (; c.pieces[count] != nullptr; ++count) {
            const std::string piece = c.pieces[count];
            EXPECT_LE(piece.size(), static_cast<std::size_t>(res::kMaxPolicyPieceBytes))
                << c.name << " piece " << count;
            // RTF readers ignore bare line breaks, so the array holds each line without its line
            // end.
            EXPECT_EQ(std::string::npos, piece.find_first_of("\r\n")) << c.name << count;
            // The bytes are taken as unsigned, since with a signed char a byte from 0x80 up would
            // be negative and pass the check.
            for (unsigned char b : piece) {
                ASSERT_LT(b, 0x80) << c.name << " piece " << count;
            }
            empty += piece.empty() ? 1 : 0;
        }
        EXPECT_GT(count, 50) << c.name;
        const std::string document = Joined(c.pieces);
        // The pieces are the lines of the file, so both read the same.
        const std::string file = ReadPolicyFile(c.file);
        ASSERT_FALSE(file.empty()) << c.file;
        // The parsed text is compared, not the bytes: the file has line breaks between its lines
        // and the joined pieces have none.
        EXPECT_EQ(ui::RtfPlainText(ui::ReadRtf(file)), ui::RtfPlainText(ui::ReadRtf(document)))
            << c.name;
        for (const char* header :
             {"{\\rtf1", "\\ansi", "\\ansicpg1252", "\\uc2", "\\deflang1033", "\\deflangfe1041",
              "{\\fonttbl", "{\\colortbl", "{\\stylesheet", "{\\info", "{\\*\\themedata",
              "{\\*\\colorschememapping", "{\\*\\latentstyles", "{\\*\\datastore"}) {
            EXPECT_NE(std::string::npos, document.find(header)) << c.name << " " << header;
        }
        if (c.language == texts::kLanguageJapanese) {
            // Shift_JIS fonts with their names escaped, the text as \uN and two fallback bytes.
            EXPECT_NE(std::string::npos, document.find("\\fcharset128"));
            EXPECT_NE(std::string::npos, document.find("\\'82\\'6c\\'82\\'72 "));
            EXPECT_NE(std::string::npos, document.find("\\u12518\\'83\\'86"));  // ユ
            EXPECT_EQ(2u, empty);
        } else {
            // Latin fonts only, and no Japanese in the text (UTF-8 lead bytes of U+3000 on).
            EXPECT_EQ(std::string::npos, document.find("\\fcharset128"));
            const std::string text = ui::RtfPlainText(ui::ReadRtf(document));
            // Each listed byte can only start a three-byte character, never continue one, so a
            // match means a character from U+3000 to U+9FFF. The curly quotes of the English text
            // start with 0xE2 and do not match.
            EXPECT_EQ(std::string::npos, text.find_first_of("\xE3\xE4\xE5\xE6\xE7\xE8\xE9"));
        }
    }
}

TEST(PolicyDocuments, EachIsAPrivacyPolicyForTheRegistrationDetails) {
    for (const auto& c : kPolicies) {
        // The search runs on the parsed text because the raw document holds Japanese as numeric
        // escapes, where these phrases would not be found.
        const std::string text = ui::RtfPlainText(ui::ReadRtf(Joined(c.pieces)));
        for (const auto& subject : c.subjects) {
            EXPECT_NE(std::string::npos, text.find(subject)) << c.name << ": " << subject;
        }
        // None of the word processor's own data reaches the text.
        for (const char* noise : {"504b", "3c3f", "Normal;", "Arial", "panose", "lsd"}) {
            EXPECT_EQ(std::string::npos, text.find(noise)) << c.name << ": " << noise;
        }
    }
}

// A piece array that a test lays out itself.
struct Pieces {
    std::vector<std::string> texts;
    std::vector<const char*> pointers;
    // The pointers refer to the strings in `texts`, so they are taken only after the member holds
    // its final contents. Changing `texts` later, or copying the object, would leave pointers to
    // strings it does not own.
    explicit Pieces(std::vector<std::string> t) : texts(std::move(t)) {
        for (const auto& s : texts) {
            pointers.push_back(s.c_str());
        }
        // With no pieces at all, this terminator is the only entry, and the stream ends at once.
        pointers.push_back(nullptr);
    }
    void* Cookie() { return pointers.data(); }
};

// Calls PolicyStreamIn with `size` bytes until it delivers 0; returns what each call gave.
std::vector<std::string> Stream(void* cookie, std::int32_t size) {
    // The callback's position is a global, not part of the cookie, so each run has to start it at
    // the first piece.
    PolicyPieceIndex = 0;
    std::vector<std::string> calls;
    // Eight bytes more than the callback is told of, filled with 0xEE, to show a write past the
    // end.
    std::vector<std::uint8_t> buffer(static_cast<std::size_t>(size) + 8, 0xEE);
    // The bound ends the test even if the callback never reports 0.
    for (int guard = 0; guard < 100; ++guard) {
        // A callback that leaves the count unset ends the loop through the -1.
        std::int32_t delivered = -1;
        EXPECT_EQ(0u, PolicyStreamIn(cookie, buffer.data(), size, &delivered));
        EXPECT_LE(delivered, size);
        // Never a byte past the buffer it was given.
        for (std::size_t i = static_cast<std::size_t>(size); i < buffer.size(); ++i) {
            EXPECT_EQ(0xEE, buffer[i]);
        }
        if (delivered <= 0) {
            break;
        }
        // The length is passed explicitly because the buffer keeps bytes of earlier calls after
        // the delivered ones.
        calls.emplace_back(reinterpret_cast<const char*>(buffer.data()),
                           static_cast<std::size_t>(delivered));
    }
    return calls;
}

TEST(PolicyStreamIn, DeliversWholePiecesThatFit) {
    struct Case {
        std::vector<std::string> pieces;
        std::int32_t size;
        std::vector<std::string> calls;
    };
    // With 5 bytes, "ab" and "cd" take 4 and "ef" would make 6, so it waits for the next call.
    // "toolong" needs 7 and never fits in 5: that call delivers 0, which reads as the end, and "x"
    // is not reached.
    const Case cases[] = {
        {{"ab", "cd", "ef"}, 4, {"abcd", "ef"}},
        {{"ab", "cd", "ef"}, 5, {"abcd", "ef"}},  // a piece is never split
        {{"ab", "", "cd"}, 2, {"ab", "cd"}},      // an empty piece does not end the document
        {{"", "", "x"}, 1, {"x"}},
        {{"abc", "toolong", "x"}, 5, {"abc"}},  // a piece longer than the buffer ends it
        {{}, 10, {}},
    };
    for (const auto& c : cases) {
        Pieces pieces(c.pieces);
        std::string input;
        for (const auto& p : c.pieces) {
            // The brackets make empty pieces visible in a failure message: "[ab][][cd]".
            input += "[" + p + "]";
        }
        EXPECT_EQ(c.calls, Stream(pieces.Cookie(), c.size)) << input << " / " << c.size;
    }
}

TEST(PolicyStreamIn, ThePoliciesFitTheControlsBufferWhole) {
    for (const auto& c : kPolicies) {
        std::string streamed;
        for (const auto& call :
             Stream(const_cast<const char**>(c.pieces), ui::Control::kStreamInBufferBytes)) {
            // A piece larger than the control's buffer would end the stream early, so equality
            // with the joined pieces shows that none is cut off or lost.
            streamed += call;
        }
        EXPECT_EQ(Joined(c.pieces), streamed) << c.name;
    }
}

TEST_F(HeadlessTest, ConsentDialogShowsThePolicyOfTheInterfaceLanguage) {
    struct Case {
        std::uint16_t language;
        const PolicyCase& policy;
        const char* title;
        const char* accept;
        const char* deny;
    };
    const Case cases[] = {
        {texts::kLanguageEnglish, kPolicies[0], "Privacy policy", "Accept", "Deny"},
        {texts::kLanguageJapanese, kPolicies[1], "ユーザー登録につきまして", "同意する",
         "同意しない"},
        // Chinese is not Japanese: English document and captions
        {0x0804, kPolicies[0], "Privacy policy", "Accept", "Deny"},
    };
    for (const auto& c : cases) {
        texts::SetUiLanguage(c.language);
        // Twice: the second opening shows the whole document again.
        for (int opening = 0; opening < 2; ++opening) {
            // The global piece index outlives each dialog, so a second opening that did not
            // restart it would find no pieces left.
            CAgreeDialog dialog;
            driver->When(res::IDD_PRIVACY_POLICY)
                .Do([&](ui::CDialog& d) {
                    EXPECT_EQ(c.title, d.GetWindowText());
                    EXPECT_EQ(c.accept, d.GetDlgItem(ui::IDOK)->GetWindowText());
                    EXPECT_EQ(c.deny, d.GetDlgItem(ui::IDCANCEL)->GetWindowText());
                    ui::Control* text = d.GetDlgItem(res::IDC_POLICY_TEXT);
                    const auto lines = Lines(text->GetWindowText());
                    // Guards front() and back() below. A failure leaves only this lambda, not the
                    // test body.
                    ASSERT_GT(lines.size(), 10u);
                    EXPECT_EQ(c.policy.firstLine, lines.front()) << c.language;
                    EXPECT_EQ(c.policy.lastLine, lines.back()) << c.language;
                    EXPECT_TRUE(text->WordWrap());
                    EXPECT_TRUE(text->RichText().front().bold);  // the title
                })
                .Click(ui::IDOK);
            // The script above is only registered; it plays while DoModal runs.
            EXPECT_EQ(ui::IDOK, dialog.DoModal()) << c.language << " " << opening;
        }
    }
}

TEST_F(HeadlessTest, ConsentDialogReturnsTheUsersChoice) {
    struct Case {
        const char* action;
        int expected;
    };
    const Case cases[] = {
        {"accept", ui::IDOK},
        {"enter", ui::IDOK},  // Accept is the default button
        {"deny", ui::IDCANCEL},
        {"escape", ui::IDCANCEL},
    };
    for (const auto& c : cases) {
        CAgreeDialog dialog;
        // Held by reference, so the step chosen below is added to the registered script before
        // DoModal starts it.
        auto& script = driver->When(res::IDD_PRIVACY_POLICY);
        const std::string action = c.action;
        if (action == "accept") {
            script.Click(ui::IDOK);
        } else if (action == "enter") {
            script.Enter();
        } else if (action == "deny") {
            script.Click(ui::IDCANCEL);
        } else {
            // Any other action name lands here too, so a new case needs its own branch.
            script.Escape();
        }
        EXPECT_EQ(c.expected, dialog.DoModal()) << c.action;
    }
}

}  // namespace
