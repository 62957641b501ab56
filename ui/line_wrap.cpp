#include "ui/line_wrap.h"

#include "ui/control.h"

namespace ui {
namespace {

constexpr std::string_view kNoBreakSpace = "\xC2\xA0";
constexpr int kShortWord = 3;

bool EndsWord(char c) {
    return c == ' ' || c == '\r' || c == '\n' || c == '\t';
}

// Whether the word that starts at `from` has 1 to kShortWord characters (a UTF-8 character is
// one lead byte and its continuation bytes). A word that runs to the end of the text counts
// as it stands.
bool IsShortWord(std::string_view text, std::size_t from) {
    int characters = 0;
    std::size_t i = from;
    for (; i < text.size() && !EndsWord(text[i]); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80 && ++characters > kShortWord) {
            return false;
        }
    }
    return characters > 0;
}

}  // namespace

bool WrapsAtWords(const Control& control) {
    return control.Kind() == ControlKind::Edit && control.HasStyle(style::kMultiline) &&
           !control.HasStyle(style::kAutoHScroll);
}

std::string BindShortWords(std::string_view text) {
    std::string shown;
    shown.reserve(text.size() + text.size() / 8);
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == ' ' && IsShortWord(text, i + 1)) {
            shown += kNoBreakSpace;
        } else {
            shown += text[i];
        }
    }
    return shown;
}

std::string UnbindWords(std::string_view shown) {
    std::string text;
    text.reserve(shown.size());
    for (std::size_t i = 0; i < shown.size(); ++i) {
        if (shown.substr(i, kNoBreakSpace.size()) == kNoBreakSpace) {
            text += ' ';
            ++i;
        } else {
            text += shown[i];
        }
    }
    return text;
}

}  // namespace ui
