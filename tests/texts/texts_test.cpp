/*
 * Checks the English and Japanese text tables, how a language selects one of them, and how a list
 * of control and text ids fills the labels of a dialog. The language is state of the whole
 * process, so both fixtures save it when they are built and put it back when they are destroyed,
 * and their tests may switch it freely. The test of the language chosen at start depends on that
 * restoring. The table tests measure both tables against one list of ids, so a text added or
 * removed needs a change there as well.
 */
#include "texts/texts.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "platform/ui_language.h"
#include "platform/utf.h"
#include "texts/text_ids.h"
#include "ui/dialog.h"

namespace {

using texts::kLanguageEnglish;
using texts::kLanguageJapanese;

// Every id the program uses; the tables hold exactly these.
const std::vector<int> kAllIds = {
    1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23,
    24, 25, 26, 27, 28, 29, 30, 31, 32, 33, 34, 35, 36, 37, 39, 40, 41, 42, 44, 45, 46, 49, 50,
    52, 53, 54, 55, 56, 57, 58, 59, 60, 61, 63, 64, 66, 67, 68, 69, 70, 71, 72, 73, 74,
    90,  // a later list entry that reaches the same card file (a card that ignores case)
    91,  // the connection to the service is plain http to another computer
};

// Used in failure messages only. Any value other than Japanese is called "en", just as it gets the
// English table.
const char* LanguageName(std::uint16_t language) {
    return language == kLanguageJapanese ? "ja" : "en";
}

// Restores the process's table after a test switched it.
class TextTable : public ::testing::Test {
  protected:
    // GoogleTest builds a new fixture for each test and destroys it even after a failed ASSERT, so
    // a test that stops halfway does not leave its language to the next one.
    TextTable() : saved_(texts::UiLanguage) {}
    ~TextTable() override { texts::SetUiLanguage(saved_); }

  private:
    std::uint16_t saved_;
};

// A row with id 0 ends a table and is not part of the result. Order and repeated ids are kept,
// because the caller looks for repeats.
std::vector<int> IdsOf(const texts::TextEntry* table) {
    std::vector<int> ids;
    for (const texts::TextEntry* row = table; row->id != 0; ++row) {
        ids.push_back(row->id);
    }
    return ids;
}

TEST_F(TextTable, BothTablesHoldEveryIdOnceAndNothingElse) {
    for (const texts::TextEntry* table : {texts::EnglishTexts, texts::JapaneseTexts}) {
        const auto ids = IdsOf(table);
        const std::set<int> unique(ids.begin(), ids.end());
        // The set drops repeats: ids 1, 2, 2 would give 3 against 2.
        EXPECT_EQ(ids.size(), unique.size()) << "an id appears twice";
        // Comparing whole sets catches both a missing id and one that the list does not know.
        EXPECT_EQ(std::set<int>(kAllIds.begin(), kAllIds.end()), unique);
    }
}

TEST_F(TextTable, EveryIdResolvesInBothLanguages) {
    for (std::uint16_t language : {kLanguageEnglish, kLanguageJapanese}) {
        texts::SetUiLanguage(language);
        for (int id : kAllIds) {
            const char* text = texts::GetText(id);
            // An ASSERT, because the checks after it read the text and a null pointer has to stop
            // the test first.
            ASSERT_NE(nullptr, text) << LanguageName(language) << " " << id;
            EXPECT_STRNE("", text) << LanguageName(language) << " " << id;
            EXPECT_EQ(platform::SanitizeUtf8(text), text)
                << "not valid UTF-8: " << LanguageName(language) << " " << id;
        }
    }
}

// Each name of texts/text_ids.h is the id of the text it stands for, in both tables.
TEST_F(TextTable, EveryNamedIdIsTheTextItNames) {
    using namespace texts::ids;
    // Ties a name to its English wording, so a constant that got the number of another text is
    // noticed even though that number resolves.
    struct Case {
        int id;
        const char* english;
    };
    // The expected texts follow the table letter by letter, with line ends and unfilled %s and %d,
    // so a new wording has to be entered here too.
    const Case cases[] = {
        {kTextMainWindowTitle, "%s software update ( v %s )"},
        {kTextSerialNumber, "Serial number"},
        {kTextPassword, "Password"},
        {kTextWifiSettingsTitle, "WiFi settings"},
        {kTextUserDetailsTitle, "User registration"},
        {kTextFiles, "Files"},
        {kTextPrivacyPolicyTitle, "Privacy policy"},
        {kTextPrivacyPolicyAccept, "Accept"},
        {kTextPrivacyPolicyDeny, "Deny"},
        {kTextNeedCredentials, "Need User ID and Password"},
        {kTextConnecting, "Connecting to server.. \r\n"},
        {kTextCannotConnect, "Cannot connect to server"},
        {kTextInvalidResponse, "Invalid Response from server"},
        {kTextRefused, "Incorrect serial number or password"},
        {kTextClientUpdateNeeded,
         "An application update is needed. Please click on \"Update\" button first"},
        {kTextNotEncrypted,
         "The connection to the server is not encrypted (http): the serial number and password "
         "can be read on the network.\r\n"},
        {kTextNotRegistered,
         "User registration cannot be completed, please check your internet connection and try "
         "again"},
        {kTextRegistrationRefused, "Could not complete user registration"},
        {kTextCheckEmail, "Please check your email for confirmation message and try again"},
        {kTextFillAllFields, "Please fill all the fields"},
        {kTextUpToDate, "Your software is up to date. No update is required at this time"},
        {kTextDownloadFailed1, "Download cannot be completed (1)"},
        {kTextDownloadFailed2, "Download cannot be completed (2)"},
        {kTextDownloadFailed3, "Download cannot be completed (3)"},
        {kTextCannotCreateFile, "Cannot create file (%d)"},
        {kTextAnswerBytes, " - %d bytes:"},
        {kTextFileOk, " OK\r\n\r\n"},
        {kTextUpdateFailed, "Update failed"},
        {kTextUpdateComplete, "Update complete"},
        {kTextDownloading, "Downloading file: "},
        {kTextSameCardFile, "Same card file as an earlier entry, not downloaded: "},
        {kTextDownloadingClient, "Downloading client udate... \r\n"},
        {kTextDownloadError, "Error downloading data"},
        {kTextMemoryError, "Memory Error"},
        {kTextDownloadingManual, "Downloading user manual..."},
        {kTextCannotSave, "File cannot be saved"},
        {kTextClientForAnotherSystem,
         "The update service offers a client that is not a program for this operating system and "
         "processor, so it cannot run here. Nothing was saved; ask the service to publish a "
         "client for this system."},
    };
    for (const Case& c : cases) {
        texts::SetUiLanguage(kLanguageEnglish);
        EXPECT_STREQ(c.english, texts::GetText(c.id)) << c.id;
        texts::SetUiLanguage(kLanguageJapanese);
        // Japanese is only checked for being there; the exact wording of selected ids is compared
        // in TrickyTextsAreByteExact.
        EXPECT_STRNE("", texts::GetText(c.id)) << c.id;
    }
}

TEST_F(TextTable, UnknownIdGivesEmptyText) {
    for (std::uint16_t language : {kLanguageEnglish, kLanguageJapanese}) {
        texts::SetUiLanguage(language);
        // 0 is the end mark of a table, 75 follows the unbroken part of the list, 38, 43 and 62
        // are gaps inside it, and -1 and 1000 lie outside its range. A lookup that used the id as
        // a row number would fail on the gaps.
        for (int id : {0, 75, 38, 43, 62, -1, 1000}) {
            const char* text = texts::GetText(id);
            // An unknown id must give an empty string rather than null, so the result can be used
            // as a text without a check.
            ASSERT_NE(nullptr, text) << LanguageName(language) << " " << id;
            EXPECT_STREQ("", text) << LanguageName(language) << " " << id;
        }
    }
}

// Texts whose exact bytes are easy to get wrong: spaces at the ends and doubled, line ends,
// inner quotes, half-width katakana, and the places where the two tables differ in kind.
struct ExactText {
    // One row is one language and one id, so an id can be listed for a single language or several
    // times.
    std::uint16_t language;
    int id;
    const char* expected;
};
const ExactText kExactTexts[] = {
    {kLanguageEnglish, 1, "%s software update ( v %s )"},
    // Half-width katakana, two spaces after the first %s.
    {kLanguageJapanese, 1, "%s  \uFF71\uFF6F\uFF8C\uFF9F\uFF83\uFF9E\uFF70\uFF84 ( v %s )"},
    {kLanguageJapanese, 1,
     "%s  \xEF\xBD\xB1\xEF\xBD\xAF\xEF\xBE\x8C\xEF\xBE\x9F\xEF\xBE\x83\xEF\xBE\x9E\xEF\xBD\xB0"
     "\xEF\xBE\x84 ( v %s )"},
    {kLanguageEnglish, 12, "OK"},
    {kLanguageJapanese, 12, "\u9001\u4FE1"},  // send
    {kLanguageEnglish, 13, "Cancel"},
    {kLanguageJapanese, 13, "\u4E2D\u6B62"},
    {kLanguageEnglish, 37, "Cancel"},
    {kLanguageJapanese, 37, "\u30AD\u30E3\u30F3\u30BB\u30EB"},
    {kLanguageEnglish, 16, "P.C."},
    {kLanguageJapanese, 16, "  \u3012"},  // two leading spaces, postal mark
    {kLanguageEnglish, 40, "Connecting to server.. \r\n"},
    {kLanguageJapanese, 40,
     "\u30B5\u30FC\u30D0\u30FC\u306B\u63A5\u7D9A\u3057\u3066\u3044\u307E\u3059... \r\n"},
    {kLanguageEnglish, 52, "Downloading client udate... \r\n"},
    {kLanguageJapanese, 52, "Downloading client udate... \r\n"},
    {kLanguageEnglish, 58, "Cannot create file (%d)"},
    {kLanguageJapanese, 58,
     "SD\u30AB\u30FC\u30C9\u306B\u66F8\u8FBC\u307F\u3067\u304D\u307E\u305B\u3093\u3002 (%d)"},
    {kLanguageEnglish, 59, " - %d bytes:"},
    {kLanguageEnglish, 60, " OK\r\n\r\n"},
    {kLanguageJapanese, 60, " OK\r\n\r\n"},
    {kLanguageEnglish, 64, "Downloading file: "},
    {kLanguageJapanese, 64, "\u30C0\u30A6\u30F3\u30ED\u30FC\u30C9\u30BD\u30D5\u30C8: "},
    {kLanguageEnglish, 69,
     "An application update is needed. Please click on \"Update\" button first"},
    {kLanguageJapanese, 69,
     "\u65B0\u3057\u3044\u30A2\u30D7\u30EA\u30B1\u30FC\u30B7\u30E7\u30F3\u306B\u5909\u308F"
     "\u3063\u3066\u3044\u307E\u3059\n\"\u30A2\u30C3\u30D7\u30C7\u30FC\u30C8\u30C1\u30A7"
     "\u30C3\u30AF\"\u3092\u884C\u3063\u3066\u304B\u3089\n\"\u767B\u9332\u5185\u5BB9\u5909"
     "\u66F4\"\u3078\u304A\u9032\u307F\u304F\u3060\u3055\u3044"},
    {kLanguageJapanese, 30, "IP \u30A2\u30C9\u30EC\u30B9"},
    {kLanguageJapanese, 44,
     "\u9001\u4FE1\u3067\u304D\u307E\u305B\u3093\u3067\u3057\u305F\uFF01\u30E1\u30FC\u30EB"
     "\u30A2\u30C9\u30EC\u30B9\u3092\u78BA\u8A8D\u3057\u3066\u4E0B\u3055\u3044\u3002"},
    {kLanguageEnglish, 71, "Privacy policy"},
    {kLanguageJapanese, 71,
     "\u30E6\u30FC\u30B6\u30FC\u767B\u9332\u306B\u3064\u304D\u307E\u3057\u3066"},
};

TEST_F(TextTable, TrickyTextsAreByteExact) {
    for (const auto& c : kExactTexts) {
        texts::SetUiLanguage(c.language);
        // With std::string on one side the contents are compared; two char pointers would be
        // compared by address.
        EXPECT_EQ(std::string(c.expected), texts::GetText(c.id))
            << LanguageName(c.language) << " " << c.id;
    }
}

TEST_F(TextTable, SomeTextsReadTheSameInBothLanguages) {
    for (int id : {27, 28, 29, 52, 53, 54, 59, 60, 61, 67}) {
        texts::SetUiLanguage(kLanguageEnglish);
        // Kept as a copy, so the comparison does not depend on what the switch of language does to
        // the earlier text.
        const std::string english = texts::GetText(id);
        texts::SetUiLanguage(kLanguageJapanese);
        EXPECT_EQ(english, texts::GetText(id)) << id;
    }
    for (std::uint16_t language : {kLanguageEnglish, kLanguageJapanese}) {
        texts::SetUiLanguage(language);
        // The wording of this text differs between the languages, but both must end in the place
        // for the error number. A translation that lost the %d would drop the number from the
        // message.
        const std::string text = texts::GetText(58);
        EXPECT_TRUE(text.ends_with(" (%d)")) << LanguageName(language) << ": " << text;
    }
}

TEST_F(TextTable, LanguageChoosesTheTable) {
    struct Case {
        std::uint16_t language;
        const texts::TextEntry* table;
    };
    // Only 0x0411 leads to the Japanese table. Its neighbour 0x0412 and the value 0 fall back to
    // English like the others, so the rule has to compare the whole number.
    const Case cases[] = {
        {0x0411, texts::JapaneseTexts}, {0x0409, texts::EnglishTexts},
        {0x0804, texts::EnglishTexts},  {0x0412, texts::EnglishTexts},
        {0x0404, texts::EnglishTexts},  {0x0000, texts::EnglishTexts},
    };
    for (const auto& c : cases) {
        texts::SetUiLanguage(c.language);
        // The value asked for is kept even when the table falls back: after 0x0804 UiLanguage is
        // 0x0804 while the English table is active. Code that wants to know the table must
        // therefore not expect kLanguageEnglish here.
        EXPECT_EQ(c.language, texts::UiLanguage) << std::hex << c.language;
        // Compares addresses: the active table has to be the very array, not one with equal rows.
        EXPECT_EQ(c.table, texts::ActiveTextTable) << std::hex << c.language;
    }
}

// The table was chosen from the desktop's language before main ran (every test here restores
// it).
TEST(LanguageRule, ChosenFromTheDesktopAtStart) {
    // Asks the platform again and expects the answer that was used at start, so this holds only
    // while no earlier test has left another language behind.
    const std::uint16_t expected = platform::UserInterfaceLanguage();
    EXPECT_EQ(expected, texts::UiLanguage);
    EXPECT_EQ(expected == kLanguageJapanese ? texts::JapaneseTexts : texts::EnglishTexts,
              texts::ActiveTextTable);
}

// A dialog with controls 10, 20, 30 and -1, built without running it.
class LabelledDialog : public ::testing::Test {
  protected:
    // CreateControls is what makes GetDlgItem find the controls; no modal loop runs, so the tests
    // need no user and do not block.
    LabelledDialog() : saved_(texts::UiLanguage), dialog_(Template()) { dialog_.CreateControls(); }
    ~LabelledDialog() override { texts::SetUiLanguage(saved_); }

    static const ui::DialogTemplate& Template() {
        // Built once and shared, while each test gets a dialog of its own. The words "ten" to
        // "unnamed" are the starting labels, by which a test recognises a control that was left
        // alone.
        static const ui::DialogTemplate tmpl{
            500,
            100,
            100,
            0,
            "MS Shell Dlg",
            8,
            "caption",
            {
                {10, ui::ControlKind::PushButton, 0, 0, 0, 10, 10, "ten"},
                {20, ui::ControlKind::Static, 0, 0, 0, 10, 10, "twenty"},
                {30, ui::ControlKind::Static, 0, 0, 0, 10, 10, "thirty"},
                {-1, ui::ControlKind::Static, 0, 0, 0, 10, 10, "unnamed"},
            },
        };
        return tmpl;
    }
    // The control is used without a check, so `id` must be one of 10, 20, 30 and -1.
    std::string Text(int id) { return dialog_.GetDlgItem(id)->GetWindowText(); }

    std::uint16_t saved_;
    ui::CDialog dialog_;
};

TEST_F(LabelledDialog, MissingControlIsSkippedAndLaterRowsApplied) {
    // Each row pairs a control id with a text id. Row 99 must not stop the walk, or 20 would keep
    // "twenty". The row after {0, 0} would give control 10 another text, so "Exit" also proves
    // that the walk ended there.
    const texts::ControlTextEntry list[] = {
        {10, 2},            // Exit
        {99, 3},            // no such control
        {20, 4},            // Status, after the missing one
        {30, 75},           // no such text: the label becomes empty
        {-1, 16},           // the unnamed label
        {0, 0},   {10, 5},  // behind the end of the list
    };
    texts::SetUiLanguage(kLanguageEnglish);
    texts::ApplyTexts(list, dialog_);
    EXPECT_EQ("Exit", Text(10));
    EXPECT_EQ("Status", Text(20));
    EXPECT_EQ("", Text(30));
    // -1 is looked up like any other id and must not be taken for an end mark.
    EXPECT_EQ("P.C.", Text(-1));

    texts::SetUiLanguage(kLanguageJapanese);
    // The second pass runs over the English labels left by the first, so it shows that labels are
    // replaced and that one list serves both languages.
    texts::ApplyTexts(list, dialog_);
    EXPECT_EQ("\u7D42\u4E86", Text(10));
    EXPECT_EQ("\u8A3A\u65AD\u30BD\u30D5\u30C8\u30C0\u30A6\u30F3\u30ED\u30FC\u30C9:", Text(20));
    EXPECT_EQ("  \u3012", Text(-1));
}

TEST_F(LabelledDialog, ListEndsAtTextIdZero) {
    // The text id alone decides the end: {20, 0} names an existing control, yet its label stays
    // "twenty", and {30, 4} behind it is not reached. A text id of 0 therefore cannot be used to
    // blank a label; an unknown id such as 75 does that.
    const texts::ControlTextEntry list[] = {{10, 2}, {20, 0}, {30, 4}, {0, 0}};
    texts::SetUiLanguage(kLanguageEnglish);
    texts::ApplyTexts(list, dialog_);
    EXPECT_EQ("Exit", Text(10));
    EXPECT_EQ("twenty", Text(20));
    EXPECT_EQ("thirty", Text(30));
}

TEST_F(LabelledDialog, NullListChangesNothing) {
    texts::ApplyTexts(nullptr, dialog_);
    // "ten" comes from the template, so finding it shows that the call returned without touching
    // the control.
    EXPECT_EQ("ten", Text(10));
}

}  // namespace
