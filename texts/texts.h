#pragma once
// The program's two built-in text tables (English and Japanese) and the label lists through
// which every dialog sets its labels when it opens. Every text the user sees comes from here,
// by its integer id (named in texts/text_ids.h), except the privacy-policy documents and a few
// fixed formats.
//
// The table is chosen once, during static initialisation, from the desktop's user-interface
// language (platform::UserInterfaceLanguage), and stays for the whole run.
// Texts are UTF-8.

#include <cstdint>

namespace ui {
class CDialog;
}

namespace texts {

// One row of a text table. A table ends with a row whose id is 0.
struct TextEntry {
    int id;
    const char* text;
};

// One row of a label list: the dialog's control `controlId` gets text `textId`. A list ends
// with a row whose text id is 0. -1 is a valid control id (an unnamed static label).
struct ControlTextEntry {
    int controlId;
    int textId;
};

extern const TextEntry EnglishTexts[];
extern const TextEntry JapaneseTexts[];

// Language identifiers as the desktop reports them.
inline constexpr std::uint16_t kLanguageJapanese = 0x0411;
inline constexpr std::uint16_t kLanguageEnglish = 0x0409;

// The process-wide user-interface language and the table chosen from it: JapaneseTexts for
// kLanguageJapanese, EnglishTexts for every other value. Both are set during static
// initialisation and not changed afterwards (SetUiLanguage is for tests, before any worker
// thread runs). Until that initialisation has run they hold English.
extern std::uint16_t UiLanguage;
extern const TextEntry* ActiveTextTable;

// The text of `id` in ActiveTextTable, or "" when the table has no such id (0 included). The
// result is the table's own constant text: callers copy or format it and never free it.
// Any thread.
const char* GetText(int id);

// For each row of `list`, in order, up to the row whose text id is 0: if `dialog` has a
// control with the row's control id, that control's window text becomes GetText(textId);
// a row whose control does not exist is skipped silently and the rows after it still apply.
// A null list does nothing. User-interface thread.
void ApplyTexts(const ControlTextEntry* list, ui::CDialog& dialog);

// Sets UiLanguage and ActiveTextTable. For tests, and for start-up.
void SetUiLanguage(std::uint16_t language);

// Label lists of the dialogs, in the order they are applied. The privacy-policy dialog sets
// its two buttons one by one instead (control 1 gets text 72, control 2 text 73).
inline constexpr ControlTextEntry kMainWindowLabels[] = {
    {1, 2},    {1000, 3}, {1030, 4}, {1031, 5},  {1032, 6},
    {1006, 7}, {1007, 8}, {1010, 9}, {1012, 10}, {0, 0},
};
inline constexpr ControlTextEntry kUserDetailsLabels[] = {
    {1, 12},    {2, 13},    {1033, 14}, {1034, 15}, {1035, 17}, {1036, 18},
    {1037, 19}, {1038, 20}, {1039, 21}, {-1, 16},   {0, 0},
};
inline constexpr ControlTextEntry kWifiSettingsLabels[] = {
    {1, 36},    {2, 37},    {1040, 22}, {1010, 24}, {1011, 23}, {1041, 25},
    {1012, 26}, {1013, 27}, {1014, 28}, {1042, 29}, {1032, 6},  {1043, 30},
    {1017, 31}, {1018, 32}, {1007, 33}, {1021, 34}, {1044, 35}, {0, 0},
};

}  // namespace texts
