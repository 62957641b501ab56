#pragma once
// A dialog template of res/ as the extended dialog resource of Windows (DLGTEMPLATEEX and its
// DLGITEMTEMPLATEEX items), ready for DialogBoxIndirectParamW: the same controls, ids,
// positions and sizes in dialog units, in the same (tab) order, with the template's font.
// Windows itself turns the dialog units into pixels with that font, as it does for a
// compiled resource.
//
// Rich edit controls use the class of Msftedit.dll (RICHEDIT50W), progress bars the common
// control msctls_progress32: the caller loads the one and initialises the other first.

#include <cstdint>
#include <string>
#include <vector>

#include "ui/dialog_template.h"

namespace ui::win32 {

// The Win32 window style and extended style of a control of kind `kind` with the template's
// style bits.
struct Win32Style {
    std::uint32_t style = 0;
    std::uint32_t exStyle = 0;
};
Win32Style ControlStyle(ControlKind kind, unsigned styleBits);
Win32Style DialogStyle(unsigned dialogStyleBits);

// The window class of a control kind, as a dialog item names it.
std::u16string ControlClass(ControlKind kind);

// A font by face and size in points.
struct DialogFont {
    std::u16string face;
    int points = 8;
};

// The font the dialog of `tmpl` is drawn with: the template's, except that the logical dialog
// font ("MS Shell Dlg") becomes `systemFont`, the desktop's own dialog font (the message font),
// when one is given. Windows maps the logical name through its font substitutes, which wine
// on a Japanese system points at a bitmap font whose "Q" reads as "0".
DialogFont DialogFontFor(const DialogTemplate& tmpl, const DialogFont* systemFont);

// The whole DLGTEMPLATEEX of `tmpl`, titled `caption` (UTF-8), with the font `font` (whose
// average letter sets the dialog units); DWORD-aligned, as the dialog functions require (the
// vector's storage is aligned well beyond that).
std::vector<std::uint32_t> BuildDialogResource(const DialogTemplate& tmpl,
                                               const std::string& caption, const DialogFont& font);

}  // namespace ui::win32
