#pragma once
// Dialog resources as data: each dialog is a table of controls (id, kind, style, position and
// size in dialog units) in template order, which is also the tab order.

#include <string>
#include <vector>

namespace ui {

enum class ControlKind {
    PushButton,
    Edit,
    Static,
    CheckBox,
    RadioButton,
    GroupBox,
    ProgressBar,
    RichEdit,
};

// Control styles (bit flags).
namespace style {
inline constexpr unsigned kDefault = 1u << 0;      // default push button
inline constexpr unsigned kMultiline = 1u << 1;    // edit
inline constexpr unsigned kPassword = 1u << 2;     // edit shows password characters
inline constexpr unsigned kReadOnly = 1u << 3;     // edit
inline constexpr unsigned kAutoHScroll = 1u << 4;  // edit
inline constexpr unsigned kAutoVScroll = 1u << 5;  // edit
inline constexpr unsigned kVScroll = 1u << 6;      // vertical scroll bar
inline constexpr unsigned kBorder = 1u << 7;
inline constexpr unsigned kTabStop = 1u << 8;
inline constexpr unsigned kGroup = 1u << 9;      // first control of a group (radio groups)
inline constexpr unsigned kAuto = 1u << 10;      // automatic check box / radio button
inline constexpr unsigned kDisabled = 1u << 11;  // starts disabled
inline constexpr unsigned kHidden = 1u << 12;    // starts hidden
inline constexpr unsigned kHScroll = 1u << 13;   // horizontal scroll bar
inline constexpr unsigned kWantReturn = 1u << 14;
}  // namespace style

// Dialog styles (bit flags).
namespace dialog_style {
inline constexpr unsigned kCaption = 1u << 0;
inline constexpr unsigned kSysMenu = 1u << 1;
inline constexpr unsigned kModalFrame = 1u << 2;
inline constexpr unsigned kAppWindow = 1u << 3;  // own taskbar entry
}  // namespace dialog_style

struct ControlTemplate {
    int id;
    ControlKind kind;
    unsigned style;
    int x, y, width, height;  // dialog units
    std::string label;        // placeholder label of the resource
};

struct DialogTemplate {
    int id;
    int width, height;  // dialog units
    unsigned style;
    std::string font;  // face name
    int pointSize;
    std::string caption;                    // placeholder caption
    std::vector<ControlTemplate> controls;  // template order = tab order
};

}  // namespace ui
