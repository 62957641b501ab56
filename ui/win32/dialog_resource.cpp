/*
 * Lays out a dialog template in memory, byte by byte, as the extended dialog resource that Windows
 * reads. BuildDialogResource drives the work: it sends the header, the font and then one item per
 * control through a Writer, with style bits from DialogStyle and ControlStyle and class names from
 * ControlClass. UTF-8 text is converted by Utf16 on the way. DialogFontFor runs before that, in
 * the caller, because its result is passed in as the font. No state is kept between calls.
 */
#include "ui/win32/dialog_resource.h"

#include <windows.h>
// windows.h first: the others need its types.
#include <commctrl.h>
#include <richedit.h>

#include <cstring>

namespace ui::win32 {
namespace {

// Converts in two passes: the first call only measures, the second fills a string of that size.
// The explicit length means no terminator is counted or written. Empty input returns early because
// MultiByteToWideChar treats a length of 0 as an error.
std::u16string Utf16(const std::string& utf8) {
    if (utf8.empty()) {
        return {};
    }
    const int n =
        ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::u16string out(static_cast<std::size_t>(n), u'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()),
                          reinterpret_cast<wchar_t*>(out.data()), n);
    return out;
}

// Appends 16-bit and 32-bit words to a byte buffer, as the resource format lays them out.
class Writer {
  public:
    void Word(std::uint16_t w) {
        // Low byte first, as Windows reads it: 0x1234 is stored as 34 12.
        bytes_.push_back(static_cast<char>(w & 0xff));
        bytes_.push_back(static_cast<char>(w >> 8));
    }
    void Dword(std::uint32_t d) {
        Word(static_cast<std::uint16_t>(d & 0xffff));
        Word(static_cast<std::uint16_t>(d >> 16));
    }
    // Goes through a signed 16-bit value, so a negative coordinate keeps its two's complement
    // form: -1 is written as 0xffff.
    void Short(int v) { Word(static_cast<std::uint16_t>(static_cast<std::int16_t>(v))); }
    // A zero-terminated UTF-16 string.
    void String(const std::u16string& s) {
        for (const char16_t c : s) {
            Word(static_cast<std::uint16_t>(c));
        }
        Word(0);
    }
    // Pads with zeros up to the next multiple of four: 30 bytes become 32, while 32 stay as they
    // are.
    void AlignDword() {
        while (bytes_.size() % 4 != 0) {
            bytes_.push_back('\0');
        }
    }
    std::vector<std::uint32_t> Finish() {
        // Padding first makes the division below exact, so the copy fills the words without
        // running past them.
        AlignDword();
        std::vector<std::uint32_t> words(bytes_.size() / 4);
        std::memcpy(words.data(), bytes_.data(), bytes_.size());
        return words;
    }

  private:
    std::string bytes_;
};

}  // namespace

// The bits shared by all kinds are mapped first, then those whose meaning depends on the kind.
// exStyle stays 0 for every control.
Win32Style ControlStyle(ControlKind kind, unsigned bits) {
    const auto has = [bits](unsigned b) { return (bits & b) != 0; };
    Win32Style s;
    s.style = WS_CHILD;
    if (!has(style::kHidden)) {
        s.style |= WS_VISIBLE;
    }
    if (has(style::kDisabled)) {
        s.style |= WS_DISABLED;
    }
    if (has(style::kTabStop)) {
        s.style |= WS_TABSTOP;
    }
    if (has(style::kGroup)) {
        s.style |= WS_GROUP;
    }
    if (has(style::kVScroll)) {
        s.style |= WS_VSCROLL;
    }
    if (has(style::kHScroll)) {
        s.style |= WS_HSCROLL;
    }
    if (has(style::kBorder)) {
        s.style |= WS_BORDER;
    }
    switch (kind) {
        case ControlKind::PushButton:
            s.style |= has(style::kDefault) ? BS_DEFPUSHBUTTON : BS_PUSHBUTTON;
            break;
        case ControlKind::CheckBox:
            s.style |= has(style::kAuto) ? BS_AUTOCHECKBOX : BS_CHECKBOX;
            break;
        case ControlKind::RadioButton:
            s.style |= has(style::kAuto) ? BS_AUTORADIOBUTTON : BS_RADIOBUTTON;
            break;
        case ControlKind::GroupBox:
            s.style |= BS_GROUPBOX;
            break;
        case ControlKind::Static:
            s.style |= SS_LEFT;
            break;
        case ControlKind::ProgressBar:
            break;
        case ControlKind::Edit:
        case ControlKind::RichEdit:
            s.style |= ES_LEFT;
            if (has(style::kMultiline)) {
                s.style |= ES_MULTILINE;
            }
            if (has(style::kPassword)) {
                s.style |= ES_PASSWORD;
            }
            if (has(style::kReadOnly)) {
                s.style |= ES_READONLY;
            }
            if (has(style::kAutoHScroll)) {
                s.style |= ES_AUTOHSCROLL;
            }
            if (has(style::kAutoVScroll)) {
                s.style |= ES_AUTOVSCROLL;
            }
            if (has(style::kWantReturn)) {
                s.style |= ES_WANTRETURN;
            }
            break;
    }
    return s;
}

Win32Style DialogStyle(unsigned bits) {
    Win32Style s;
    // The dialog font of the template, in dialog units of that font (DS_SHELLFONT).
    s.style = WS_POPUP | DS_SETFONT | DS_FIXEDSYS | DS_CENTER;
    if ((bits & dialog_style::kCaption) != 0) {
        s.style |= WS_CAPTION;
    }
    // Windows shows a minimize box only together with the system menu, so the two are set as a
    // pair.
    if ((bits & dialog_style::kSysMenu) != 0) {
        s.style |= WS_SYSMENU | WS_MINIMIZEBOX;
    }
    if ((bits & dialog_style::kModalFrame) != 0) {
        s.style |= DS_MODALFRAME;
    }
    if ((bits & dialog_style::kAppWindow) != 0) {
        s.exStyle |= WS_EX_APPWINDOW;
    }
    return s;
}

std::u16string ControlClass(ControlKind kind) {
    switch (kind) {
        case ControlKind::PushButton:
        case ControlKind::CheckBox:
        case ControlKind::RadioButton:
        case ControlKind::GroupBox:
            return u"Button";
        case ControlKind::Edit:
            return u"Edit";
        case ControlKind::Static:
            return u"Static";
        case ControlKind::ProgressBar:
            return u"msctls_progress32";
        case ControlKind::RichEdit:
            return u"RICHEDIT50W";
    }
    // Reached only by a value outside the enumerators listed above.
    return u"Static";
}

DialogFont DialogFontFor(const DialogTemplate& tmpl, const DialogFont* systemFont) {
    const bool logical =
        tmpl.font.empty() || tmpl.font == "MS Shell Dlg" || tmpl.font == "MS Shell Dlg 2";
    // A system font without a face or with no positive size is passed over, as when the metrics
    // query failed and left a default DialogFont; the template's own values then apply, with 8
    // points in place of a missing size.
    if (logical && systemFont != nullptr && !systemFont->face.empty() && systemFont->points > 0) {
        return *systemFont;
    }
    return {Utf16(tmpl.font.empty() ? std::string("MS Shell Dlg") : tmpl.font),
            tmpl.pointSize > 0 ? tmpl.pointSize : 8};
}

std::vector<std::uint32_t> BuildDialogResource(const DialogTemplate& tmpl,
                                               const std::string& caption, const DialogFont& font) {
    Writer w;
    const Win32Style dialog = DialogStyle(tmpl.style);
    w.Word(1);       // dlgVer
    w.Word(0xffff);  // signature: extended
    w.Dword(0);      // helpID
    w.Dword(dialog.exStyle);
    w.Dword(dialog.style);
    // Windows reads exactly this many items, so it must match the number the loop below writes.
    w.Word(static_cast<std::uint16_t>(tmpl.controls.size()));
    w.Short(0);  // x, y: centred (DS_CENTER)
    w.Short(0);
    w.Short(tmpl.width);
    w.Short(tmpl.height);
    w.Word(0);  // no menu
    w.Word(0);  // the dialog class
    w.String(Utf16(caption));
    // These font fields are expected only because DialogStyle sets DS_SETFONT; without that flag
    // Windows would take them for the first item.
    w.Word(static_cast<std::uint16_t>(font.points));
    w.Word(FW_NORMAL);
    w.Word(DEFAULT_CHARSET << 8);  // italic (low byte): no; the character set
    w.String(font.face);
    // The order matters beyond tabbing: the backend's InitDialog pairs child windows with the
    // dialog's controls by position, not by id.
    for (const ControlTemplate& c : tmpl.controls) {
        // Each item must start on a DWORD boundary, and the strings before it can end on any even
        // offset.
        w.AlignDword();
        const Win32Style item = ControlStyle(c.kind, c.style);
        w.Dword(0);  // helpID
        w.Dword(item.exStyle);
        w.Dword(item.style);
        w.Short(c.x);
        w.Short(c.y);
        w.Short(c.width);
        w.Short(c.height);
        // Extended items hold a 32-bit id, so an id of -1 becomes 0xffffffff.
        w.Dword(static_cast<std::uint32_t>(c.id));
        w.String(ControlClass(c.kind));
        // Rich edits get their document once the dialog runs (EM_STREAMIN), not as a title.
        w.String(c.kind == ControlKind::RichEdit ? std::u16string() : Utf16(c.label));
        w.Word(0);  // no creation data
    }
    return w.Finish();
}

}  // namespace ui::win32
