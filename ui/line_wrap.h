#pragma once
// How the drawn backends show the text of a multi-line edit that wraps its lines (the status
// box). Lines wrap at spaces; a short word (one to three characters, as the "OK" that ends a
// downloaded file's line, "-" or a byte count) is bound to the word before it by a no-break
// space, so that a wrapped line never leaves such a word alone on the next line. Only what is
// shown changes: the control keeps its text, and what the user types is taken back.

#include <string>
#include <string_view>

namespace ui {

class Control;

// Whether `control` is shown that way: a multi-line edit without automatic horizontal
// scrolling, which wraps its lines.
bool WrapsAtWords(const Control& control);

// `text` (UTF-8) with each space that comes right before a word of at most three characters
// replaced by U+00A0. Stateless per character, so appended pieces can be shown piece by piece
// (a piece that starts with a space carries the word after it).
std::string BindShortWords(std::string_view text);

// The reverse: every U+00A0 back to a space.
std::string UnbindWords(std::string_view shown);

}  // namespace ui
