#pragma once
// A reader for the part of RTF that documents saved by a word processor use for their body
// text: paragraphs, line breaks, tabs, bold, italic, underline, hidden text, font size,
// paragraph alignment, Unicode escapes (\uN with \ucN fallback skipping) and 8-bit escapes
// (\'hh in the code page of the current font: its \cpgN, else its character set, else the
// document's \ansicpgN). Everything else is passed over: unknown control words, and the groups
// that hold no body text (font and colour tables, style sheet, document information, pictures,
// objects, headers and footers, theme, colour-scheme, latent-style and data-store groups, and
// every group marked \*).
//
// The rich text control of the window layer reads its documents with it, so every backend
// holds the same text. Nothing here depends on a toolkit. Any thread.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace ui {

enum class RtfAlign { Left, Centre, Right, Justified };

struct RtfRun {
    std::string text;  // UTF-8; "\n" ends a paragraph or a line, "\t" is a tab
    bool bold = false;
    bool italic = false;
    bool underline = false;
    int halfPoints = 0;  // font size in half points; 0 when the document names none
    RtfAlign align = RtfAlign::Left;

    bool SameLook(const RtfRun& other) const {
        return bold == other.bold && italic == other.italic && underline == other.underline &&
               halfPoints == other.halfPoints && align == other.align;
    }
};

// Groups nested deeper than this are read as plain text of the enclosing group.
inline constexpr std::size_t kRtfMaxDepth = 512;

// Whether `text` is an RTF document (it begins with "{\rtf"), as a rich edit control decides
// when it is given text.
bool IsRtf(std::string_view text);

// The body text of `rtf` as runs of equal formatting, in document order; adjacent runs never
// look the same and no run is empty. The text is valid UTF-8 whatever the input. Never fails:
// malformed input gives whatever text could be read.
std::vector<RtfRun> ReadRtf(std::string_view rtf);

// The text of the runs joined, without formatting.
std::string RtfPlainText(const std::vector<RtfRun>& runs);

}  // namespace ui
