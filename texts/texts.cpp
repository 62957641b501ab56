/*
 * Looks up user-visible texts by integer id in one of two constant tables and writes them into
 * dialog controls. A static initialiser asks the platform for the user-interface language and
 * points ActiveTextTable at a table; GetText then scans whatever that pointer names, and
 * ApplyTexts calls it for each row of a label list whose control exists. Switching the language
 * affects later lookups only: controls already labelled keep their text until something sets it
 * again.
 */
#include "texts/texts.h"

#include <initializer_list>
#include <string_view>

#include "platform/ui_language.h"
#include "ui/control.h"
#include "ui/dialog.h"

namespace texts {

// Ids have gaps, such as 38 and 43, and are matched by value, so a row's position does not matter
// as long as it precedes the closing zero row. Rows with conversions are format strings: text 1
// takes two strings and text 58 one integer, so a changed conversion needs changed arguments
// wherever the text is formatted.
const TextEntry EnglishTexts[] = {
    {1, "%s software update ( v %s )"},
    {2, "Exit"},
    {3, "Start update"},
    {4, "Status"},
    {5, "Serial number"},
    {6, "Password"},
    {7, "Receive update news"},
    {8, "Change user info"},
    {9, "Download user manual"},
    {10, "WiFi settings"},
    {11, "User registration"},
    {12, "OK"},
    {13, "Cancel"},
    {14, "Name"},
    {15, "Company"},
    {16, "P.C."},
    {17, "Address"},
    {18, "Phone"},
    {19, "Fax"},
    {20, "Email"},
    {21, "Distributor"},
    {22, "Operation mode"},
    {23, "Client"},
    {24, "Standalone"},
    {25, "Security"},
    {26, "Open"},
    {27, "WPA"},
    {28, "WPA2"},
    {29, "SSID"},
    {30, "IP Address"},
    {31, "Automatic (DHCP)"},
    {32, "Manual"},
    {33, "Reset to defaults"},
    {34, "Show password"},
    {35, "MAC Address"},
    {36, "Save"},
    {37, "Cancel"},
    {39, "Need User ID and Password"},
    {40, "Connecting to server.. \r\n"},
    {41, "Cannot connect to server"},
    {42, "Invalid Response from server"},
    {44,
     "User registration cannot be completed, please check your internet connection and try again"},
    {45, "Could not complete user registration"},
    {46, "Please check your email for confirmation message and try again"},
    {49, "Incorrect serial number or password"},
    {50, "Your software is up to date. No update is required at this time"},
    {52, "Downloading client udate... \r\n"},
    {53, "Error downloading data"},
    {54, "Memory Error"},
    {55, "Download cannot be completed (1)"},
    {56, "Download cannot be completed (2)"},
    {57, "Download cannot be completed (3)"},
    {58, "Cannot create file (%d)"},
    {59, " - %d bytes:"},
    {60, " OK\r\n\r\n"},
    {61, "Update failed"},
    {63, "Update complete"},
    {64, "Downloading file: "},
    {66, "Downloading user manual..."},
    {67, "File cannot be saved"},
    {68, "Please fill all the fields"},
    {69, "An application update is needed. Please click on \"Update\" button first"},
    {70, "Files"},
    {71, "Privacy policy"},
    {72, "Accept"},
    {73, "Deny"},
    {74,
     "The update service offers a client that is not a program for this operating system and "
     "processor, so it cannot run here. Nothing was saved; ask the service to publish a client "
     "for this system."},
    {90, "Same card file as an earlier entry, not downloaded: "},
    {91,
     "The connection to the server is not encrypted (http): the serial number and password can "
     "be read on the network.\r\n"},
    {0, nullptr},
};

// Carries the same ids as EnglishTexts. GetText does not fall back to the other table, so an id
// added only to the English one would come out as an empty string here. Conversions must match row
// by row too, because the arguments have to fit whichever table is active.
const TextEntry JapaneseTexts[] = {
    {1, "%s  ｱｯﾌﾟﾃﾞｰﾄ ( v %s )"},
    {2, "終了"},
    {3, "アップデートチェック"},
    {4, "診断ソフトダウンロード:"},
    {5, "本体シリアルNO"},
    {6, "パスワード"},
    {7, "アップデート案内"},
    {8, "登録内容変更"},
    {9, "取扱説明書"},
    {10, "WiFiの設定"},
    {11, "ユーザー登録"},
    {12, "送信"},
    {13, "中止"},
    {14, "お名前"},
    {15, "会社名"},
    {16, "  〒"},
    {17, "住所"},
    {18, "電話"},
    {19, "ファックス"},
    {20, "メールアドレス"},
    {21, "購入店名"},
    {22, "モード"},
    {23, "クライアント"},
    {24, "スタンドアロン"},
    {25, "セキュリティ"},
    {26, "なし"},
    {27, "WPA"},
    {28, "WPA2"},
    {29, "SSID"},
    {30, "IP アドレス"},
    {31, "自動"},
    {32, "手動"},
    {33, "設定リセット"},
    {34, "パスワードを表示"},
    {35, "MAC アドレス"},
    {36, "保存"},
    {37, "キャンセル"},
    {39, "IDとパスワードを確認してください。"},
    {40, "サーバーに接続しています... \r\n"},
    {41, "サーバーからの応答がありません。"},
    {42, "再試行してください。"},
    {44, "送信できませんでした！メールアドレスを確認して下さい。"},
    {45, "登録できませんでした"},
    {46, "メールを確認して認証を行ってください。"},
    {49, "本体とカードが一致しません。"},
    {50, "現在のソフトは最新です。"},
    {52, "Downloading client udate... \r\n"},
    {53, "Error downloading data"},
    {54, "Memory Error"},
    {55, "ダウンロード失敗 (1)"},
    {56, "ダウンロード失敗 (2)"},
    {57, "ダウンロード失敗 (3)"},
    {58, "SDカードに書込みできません。 (%d)"},
    {59, " - %d bytes:"},
    {60, " OK\r\n\r\n"},
    {61, "Update failed"},
    {63, "アップデート完了"},
    {64, "ダウンロードソフト: "},
    {66, "取扱説明書ダウンロード..."},
    {67, "File cannot be saved"},
    {68, "未入力欄があります。"},
    {69,
     "新しいアプリケーションに変わっています\n\"アップデートチェック\"を行ってから\n\"登録内容変更"
     "\"へお進みください"},
    {70, "ファイル"},
    {71, "ユーザー登録につきまして"},
    {72, "同意する"},
    {73, "同意しない"},
    {74,
     "サーバーが提供しているクライアントはこのOSとプロセッサ用のプログラムではないため、このパソコ"
     "ン"
     "では使用できません。何も保存していません。"},
    {90, "前の項目とカード上で同じファイルのため、ダウンロードしません: "},
    {91,
     "サーバーとの通信は暗号化されていません "
     "(http)。シリアルNOとパスワードがネットワーク上で読み取られる"
     "おそれがあります。\r\n"},
    {0, nullptr},
};

// Constant-initialised, so code that runs during static initialisation before the choice
// below still finds a complete (English) table.
constinit std::uint16_t UiLanguage = kLanguageEnglish;
constinit const TextEntry* ActiveTextTable = EnglishTexts;

namespace {

// The language is chosen once, before main runs.
[[maybe_unused]] const bool g_languageChosen = [] {
    // Dynamic initialisers in different source files run in no fixed order, so
    // UserInterfaceLanguage must not rely on globals that are set up dynamically elsewhere.
    SetUiLanguage(platform::UserInterfaceLanguage());
    return true;
}();

}  // namespace

const char* GetText(int id) {
    for (const TextEntry* row = ActiveTextTable; row->id != 0; ++row) {
        if (row->id == id) {
            return row->text;
        }
    }
    // Empty rather than null, because ApplyTexts turns the result into a std::string, which cannot
    // be built from a null pointer.
    return "";
}

void ApplyTexts(const ControlTextEntry* list, ui::CDialog& dialog) {
    if (list == nullptr) {
        return;
    }
    for (const ControlTextEntry* row = list; row->textId != 0; ++row) {
        if (ui::Control* control = dialog.GetDlgItem(row->controlId)) {
            // With English active, the row {1000, 3} gives control 1000 the text "Start update". A
            // text id that the table lacks does not skip the row: it blanks the control's text.
            control->SetWindowText(GetText(row->textId));
        }
    }
}

void SetUiLanguage(std::uint16_t language) {
    UiLanguage = language;
    // The whole identifier is compared: 0x0411 selects Japanese, while 0x0011 falls to English and
    // UiLanguage still keeps 0x0011. Texts handed out earlier stay valid after a switch, since
    // both tables last for the whole run.
    ActiveTextTable = language == kLanguageJapanese ? JapaneseTexts : EnglishTexts;
}

}  // namespace texts
