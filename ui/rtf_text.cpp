#include "ui/rtf_text.h"

#include <algorithm>
#include <map>
#include <unordered_set>

#include "platform/code_page.h"

namespace ui {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Windows-1252 bytes 0x80..0x9F; the other high bytes are the Latin-1 characters.
constexpr char16_t kCp1252High[32] = {
    0x20AC, 0xFFFD, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0xFFFD, 0x017D, 0xFFFD, 0xFFFD, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0xFFFD, 0x017E, 0x0178,
};

// Encodes one code point in one to four bytes. Surrogates and values above 0x10FFFF are replaced
// first, so the output stays valid UTF-8 whatever is passed in. 0x20AC takes the three-byte
// branch: 0xE0 | 2, 0x80 | 0x02 and 0x80 | 0x2C give E2 82 AC.
void AppendUtf8(std::string& out, char32_t c) {
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
        c = kReplacement;
    }
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

std::string DecodeCp1252(std::string_view bytes) {
    std::string out;
    for (unsigned char b : bytes) {
        if (b < 0x80) {
            out += static_cast<char>(b);
        } else if (b < 0xA0) {
            // Byte 0x80 is entry 0, the euro sign; an undefined byte such as 0x81 finds 0xFFFD in
            // the table.
            AppendUtf8(out, kCp1252High[b - 0x80]);
        } else {
            AppendUtf8(out, b);
        }
    }
    return out;
}

// The code page of a font's character set (\fcharsetN); 0 when the set names none, so that
// the document's code page applies.
int CodePageOfCharset(int charset) {
    switch (charset) {
        case 77:
            return 10000;
        case 128:
            return 932;
        case 129:
            return 949;
        case 130:
            return 1361;
        case 134:
            return 936;
        case 136:
            return 950;
        case 161:
            return 1253;
        case 162:
            return 1254;
        case 163:
            return 1258;
        case 177:
            return 1255;
        case 178:
            return 1256;
        case 186:
            return 1257;
        case 204:
            return 1251;
        case 222:
            return 874;
        case 238:
            return 1250;
        case 255:
            return 437;
        default:
            return 0;  // ANSI, default, symbol and the rest
    }
}

// Decodes 8-bit text in Windows code pages: through the system's converters, or by table
// for code page 1252 and any page the system cannot convert.
class CodePageDecoder {
  public:
    // When the converters give no result for a page, the bytes go through the 1252 table as well,
    // so text comes back even for a page number the system doesn't know.
    std::string Decode(int codePage, std::string_view bytes) {
        if (codePage != 1252) {
            if (auto text = converters_.Decode(codePage, bytes)) {
                return std::move(*text);
            }
        }
        return DecodeCp1252(bytes);
    }

  private:
    platform::CodePageConverters converters_;
};

// Text gets through in Body only. Control words are still parsed in the other two, so that braces
// are matched and binary data is stepped over there as well.
enum class Destination { Body, FontTable, Skip };

// What a group inherits and what ends with it: OpenGroup copies the enclosing state and CloseGroup
// drops the copy. In {\b x{\i y}z} the y is bold and italic, the z only bold.
struct GroupState {
    Destination destination = Destination::Body;
    bool bold = false;
    bool italic = false;
    bool underline = false;
    bool hidden = false;
    int halfPoints = 0;
    RtfAlign align = RtfAlign::Left;
    int ucSkip = 1;
    // -1 means that no \f is in force, so the document's default font applies.
    int font = -1;
};

// Groups whose text is never part of the body.
bool IsSkippedDestination(std::string_view word) {
    static const std::unordered_set<std::string_view> kSkipped = {
        "colortbl",     "stylesheet",
        "info",         "pict",
        "object",       "header",
        "headerl",      "headerr",
        "headerf",      "footer",
        "footerl",      "footerr",
        "footerf",      "footnote",
        "annotation",   "themedata",
        "latentstyles", "colorschememapping",
        "datastore",    "xmlnstbl",
        "listtable",    "listoverridetable",
        "rsidtbl",      "revtbl",
        "filetbl",      "generator",
        "fldinst",      "pgdsctbl",
        "nonshppict",   "shppict",
        "shp",          "shpinst",
        "sp",           "template",
        "mmathPr",      "docvar",
        "bkmkstart",    "bkmkend",
        "private",      "xe",
        "tc",           "atnid",
        "atnauthor",    "atrfstart",
        "atrfend",      "fchars",
        "lchars",
    };
    return kSkipped.count(word) != 0;
}

// Keeps a view of the input, so the caller's text must outlive the reader; the runs own their
// strings.
class Reader {
  public:
    explicit Reader(std::string_view rtf) : in_(rtf) {}

    std::vector<RtfRun> Read() {
        // The base state stands for text outside any group. CloseGroup never pops it, so State()
        // is valid before the first brace and after a surplus closing one.
        stack_.push_back(GroupState{});
        while (pos_ < in_.size()) {
            const char c = in_[pos_];
            if (c == '{') {
                ++pos_;
                OpenGroup();
            } else if (c == '}') {
                ++pos_;
                CloseGroup();
            } else if (c == '\\') {
                ReadControl();
            } else if (c == '\r' || c == '\n') {
                ++pos_;  // line breaks of the file are no text
            } else {
                ++pos_;
                TextByte(static_cast<unsigned char>(c));
            }
        }
        FlushBytes();
        return std::move(runs_);
    }

  private:
    GroupState& State() { return stack_.back(); }
    const GroupState& State() const { return stack_.back(); }

    void OpenGroup() {
        FlushBytes();
        skipChars_ = 0;
        // Past the limit, groups are counted but get no entry of their own. groupStart_ is cleared
        // because a \* here would otherwise mark the enclosing group as skipped and lose the rest
        // of its text.
        if (stack_.size() >= kRtfMaxDepth) {
            ++overflow_;
            groupStart_ = false;
            return;
        }
        stack_.push_back(State());
        groupStart_ = true;
    }

    void CloseGroup() {
        // The pending bytes belong to the group that is ending; after the pop they would be
        // decoded and styled with the outer group's font and look.
        FlushBytes();
        skipChars_ = 0;
        groupStart_ = false;
        // Groups without an entry are the innermost ones, so closing braces use up the count
        // first. Popping instead would end an outer group's formatting too early.
        if (overflow_ > 0) {
            --overflow_;
            return;
        }
        if (stack_.size() > 1) {
            stack_.pop_back();
        }
    }

    // A character of fallback text after \uN, skipped. Returns whether it was skipped.
    bool SkipFallback() {
        if (skipChars_ > 0) {
            --skipChars_;
            return true;
        }
        return false;
    }

    // Buffers the byte because a double-byte character can arrive as two escapes: in page 932,
    // \'82\'a0 is the one character U+3042, and decoding the halves apart would lose it.
    void TextByte(unsigned char b) {
        groupStart_ = false;
        if (SkipFallback() || State().destination != Destination::Body) {
            return;
        }
        bytes_ += static_cast<char>(b);
    }

    // Reads a control symbol, or a control word with its optional number and delimiter. \fs24 and
    // a space give the word fs with param 24. A minus counts as a sign only when a digit follows
    // it, as in \li-360.
    void ReadControl() {
        ++pos_;  // the backslash
        if (pos_ >= in_.size()) {
            return;
        }
        const char c = in_[pos_];
        if (!IsLetter(c)) {
            ++pos_;
            ControlSymbol(c);
            return;
        }
        const std::size_t start = pos_;
        // A name is cut at 32 letters; what follows is read as ordinary input.
        while (pos_ < in_.size() && IsLetter(in_[pos_]) && pos_ - start < 32) {
            ++pos_;
        }
        const std::string_view word = in_.substr(start, pos_ - start);
        bool hasParam = false;
        long long param = 0;
        bool negative = false;
        if (pos_ < in_.size() && in_[pos_] == '-' && pos_ + 1 < in_.size() &&
            IsDigit(in_[pos_ + 1])) {
            negative = true;
            ++pos_;
        }
        std::size_t digits = 0;
        while (pos_ < in_.size() && IsDigit(in_[pos_])) {
            // Digits after the tenth are consumed but ignored, so param can't overflow. 9999999999
            // still fits here and is clamped to 2147483647 below.
            if (digits < 10) {
                param = param * 10 + (in_[pos_] - '0');
            }
            ++digits;
            ++pos_;
            hasParam = true;
        }
        if (negative) {
            param = -param;
        }
        if (pos_ < in_.size() && in_[pos_] == ' ') {
            ++pos_;  // the delimiter belongs to the control word
        }
        ControlWord(word, hasParam,
                    static_cast<int>(std::clamp<long long>(param, -2147483647LL, 2147483647LL)));
    }

    static bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
    static bool IsDigit(char c) { return c >= '0' && c <= '9'; }

    static int HexValue(char c) {
        if (c >= '0' && c <= '9') {
            return c - '0';
        }
        if (c >= 'a' && c <= 'f') {
            return c - 'a' + 10;
        }
        if (c >= 'A' && c <= 'F') {
            return c - 'A' + 10;
        }
        return -1;
    }

    void ControlSymbol(char c) {
        // \* counts only at the start of a group, so the flag is saved before it is cleared.
        const bool wasGroupStart = groupStart_;
        groupStart_ = false;
        switch (c) {
            case '\'': {
                // \'e9 gives 14 * 16 + 9 = 233. With a bad or cut-off pair only the backslash and
                // the quote are consumed, and the characters after them are read as text.
                int value = -1;
                if (pos_ + 1 < in_.size()) {
                    const int hi = HexValue(in_[pos_]);
                    const int lo = HexValue(in_[pos_ + 1]);
                    if (hi >= 0 && lo >= 0) {
                        value = hi * 16 + lo;
                        pos_ += 2;
                    }
                }
                if (value >= 0) {
                    TextByte(static_cast<unsigned char>(value));
                }
                return;
            }
            case '*':
                if (wasGroupStart) {
                    State().destination = Destination::Skip;
                }
                return;
            case '\\':
            case '{':
            case '}':
                TextByte(static_cast<unsigned char>(c));
                return;
            // A backslash at the end of a line acts like \par. With CR LF the CR makes the break
            // and Read drops the LF.
            case '\r':
            case '\n':
                if (!SkipFallback()) {
                    EmitText("\n");
                }
                return;
            case '~':
                EmitChar(0x00A0);
                return;
            case '_':
                EmitChar(0x2011);
                return;
            default:
                SkipFallback();  // \- (optional hyphen), \| and others show nothing
                return;
        }
    }

    void ControlWord(std::string_view word, bool hasParam, int param) {
        const bool wasGroupStart = groupStart_;
        groupStart_ = false;
        if (word == "bin") {
            // Binary data follows; its bytes are never text and may hold braces.
            FlushBytes();
            const std::size_t n = hasParam && param > 0 ? static_cast<std::size_t>(param) : 0;
            pos_ = std::min(in_.size(), pos_ + n);
            return;
        }
        if (word == "u") {
            FlushBytes();
            // A character code; negative values stand for codes above 32767.
            const char32_t unit = static_cast<char16_t>(param < 0 ? param + 65536 : param);
            skipChars_ = 0;
            EmitUnit(unit);
            skipChars_ = State().ucSkip;
            return;
        }
        // A whole control word counts as one fallback character and then has no effect.
        if (SkipFallback()) {
            return;
        }
        GroupState& s = State();
        if (word == "fonttbl") {
            s.destination = Destination::FontTable;
            return;
        }
        if (IsSkippedDestination(word)) {
            // Apart from \pict and \fldinst, these words open a destination only at the start of a
            // group and are ignored elsewhere. The mark sits in the group's own state, so body
            // text resumes after its closing brace.
            if (wasGroupStart || word == "pict" || word == "fldinst") {
                s.destination = Destination::Skip;
            }
            return;
        }
        if (s.destination == Destination::FontTable) {
            if (word == "f" && hasParam) {
                // {\f0\fcharset204 ...} files page 1251 under font 0, so a later \f0 \'cf in the
                // body decodes to U+041F.
                fontTableEntry_ = param;
            } else if (word == "fcharset" && hasParam) {
                if (const int page = CodePageOfCharset(param); page != 0) {
                    // try_emplace leaves a page that is already there alone, so \cpg wins
                    // whichever of the two comes first.
                    fontCodePages_.try_emplace(fontTableEntry_, page);
                }
            } else if (word == "cpg" && hasParam && param > 0) {
                fontCodePages_[fontTableEntry_] = param;  // an explicit page wins
            }
            return;
        }
        if (s.destination == Destination::Skip) {
            return;
        }
        if (word == "ansicpg" && hasParam && param > 0) {
            codePage_ = param;
        } else if (word == "mac") {
            codePage_ = 10000;
        } else if (word == "pc") {
            codePage_ = 437;
        } else if (word == "pca") {
            codePage_ = 850;
        } else if (word == "deff" && hasParam) {
            defaultFont_ = param;
        } else if (word == "uc" && hasParam) {
            s.ucSkip = std::clamp(param, 0, 16);
        } else if (word == "par" || word == "line" || word == "sect" || word == "page" ||
                   word == "row") {
            EmitText("\n");
        } else if (word == "tab" || word == "cell") {
            EmitText("\t");
        } else if (word == "emdash") {
            EmitChar(0x2014);
        } else if (word == "endash") {
            EmitChar(0x2013);
        } else if (word == "bullet") {
            EmitChar(0x2022);
        } else if (word == "lquote") {
            EmitChar(0x2018);
        } else if (word == "rquote") {
            EmitChar(0x2019);
        } else if (word == "ldblquote") {
            EmitChar(0x201C);
        } else if (word == "rdblquote") {
            EmitChar(0x201D);
        } else {
            Format(word, hasParam, param);
        }
    }

    void Format(std::string_view word, bool hasParam, int param) {
        // The buffered bytes were read under the old look and font, so they go out before either
        // changes; after \f, CodePage() would answer for the new font.
        FlushBytes();
        GroupState& s = State();
        // \b and \b1 switch on, \b0 switches off.
        const bool on = !hasParam || param != 0;
        if (word == "b") {
            s.bold = on;
        } else if (word == "i") {
            s.italic = on;
        } else if (word == "ul" || word == "uld" || word == "uldb" || word == "ulw" ||
                   word == "ulth" || word == "uldash") {
            s.underline = on;
        } else if (word == "ulnone") {
            s.underline = false;
        } else if (word == "v") {
            s.hidden = on;
        } else if (word == "fs" && hasParam && param > 0) {
            // Capped at 200 points; a size of zero or less leaves the last one in force.
            s.halfPoints = std::min(param, 400);
        } else if (word == "f" && hasParam) {
            s.font = param;
        } else if (word == "plain") {
            s.bold = s.italic = s.underline = s.hidden = false;
            s.halfPoints = 0;
            s.font = -1;
        } else if (word == "pard") {
            s.align = RtfAlign::Left;
        } else if (word == "ql") {
            s.align = RtfAlign::Left;
        } else if (word == "qc") {
            s.align = RtfAlign::Centre;
        } else if (word == "qr") {
            s.align = RtfAlign::Right;
        } else if (word == "qj") {
            s.align = RtfAlign::Justified;
        }
    }

    // UTF-16 unit from \uN: pairs of surrogates make one character.
    void EmitUnit(char32_t unit) {
        if (unit >= 0xD800 && unit <= 0xDBFF) {
            if (highSurrogate_ != 0) {
                // Cleared before the call, or EmitText would add a second replacement for the same
                // half.
                highSurrogate_ = 0;
                EmitChar(kReplacement);
            }
            highSurrogate_ = unit;
            return;
        }
        if (unit >= 0xDC00 && unit <= 0xDFFF) {
            if (highSurrogate_ != 0) {
                // 0xD83D and 0xDE00 give 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
                const char32_t c = 0x10000 + ((highSurrogate_ - 0xD800) << 10) + (unit - 0xDC00);
                highSurrogate_ = 0;
                EmitChar(c);
            } else {
                EmitChar(kReplacement);
            }
            return;
        }
        EmitChar(unit);
    }

    // The code page of 8-bit text in the current font.
    int CodePage() const {
        // A \f outranks \deff, and a font with no recorded page falls back to the document's.
        const int font = State().font >= 0 ? State().font : defaultFont_;
        if (auto it = fontCodePages_.find(font); it != fontCodePages_.end()) {
            return it->second;
        }
        return codePage_;
    }

    void FlushBytes() {
        if (bytes_.empty()) {
            return;
        }
        // The buffer is emptied first because EmitText flushes a non-empty one, and the two would
        // otherwise call each other without end.
        std::string bytes;
        bytes.swap(bytes_);
        EmitText(decoder_.Decode(CodePage(), bytes));
    }

    void EmitChar(char32_t c) {
        std::string text;
        AppendUtf8(text, c);
        EmitText(text);
    }

    void EmitText(const std::string& text) {
        // Returning on empty text keeps empty runs out of the result.
        if (State().destination != Destination::Body || State().hidden || text.empty()) {
            return;
        }
        // These bytes came earlier in the document than the new text, so they have to precede it
        // in the runs.
        if (!bytes_.empty()) {
            FlushBytes();
        }
        // Reset before the nested call, which would otherwise meet the same half again. That call
        // puts U+FFFD ahead of the new text.
        if (highSurrogate_ != 0) {
            highSurrogate_ = 0;  // a lone first half of a pair
            EmitText("\xEF\xBF\xBD");
        }
        const GroupState& s = State();
        RtfRun look;
        look.bold = s.bold;
        look.italic = s.italic;
        look.underline = s.underline;
        look.halfPoints = s.halfPoints;
        look.align = s.align;
        // The look is compared only when text arrives, so formatting switched on and off with
        // nothing between leaves no trace and the text joins the last run.
        if (runs_.empty() || !runs_.back().SameLook(look)) {
            runs_.push_back(look);
        }
        runs_.back().text += text;
    }

    std::string_view in_;
    std::size_t pos_ = 0;
    std::vector<GroupState> stack_;
    std::size_t overflow_ = 0;
    // Set by an opening brace and cleared by the next text or control; a line break leaves it set.
    bool groupStart_ = false;
    int skipChars_ = 0;
    std::string bytes_;
    char32_t highSurrogate_ = 0;
    int codePage_ = 1252;
    int defaultFont_ = 0;
    // The font that the next \fcharset or \cpg describes; -1 until the table names one.
    int fontTableEntry_ = -1;
    std::map<int, int> fontCodePages_;
    CodePageDecoder decoder_;
    std::vector<RtfRun> runs_;
};

}  // namespace

// substr stops at the end of a shorter text, so short or empty input simply compares unequal.
bool IsRtf(std::string_view text) {
    return text.substr(0, 5) == "{\\rtf";
}

// IsRtf is not asked first: non-empty text without braces or backslashes comes back as one run,
// minus its line breaks.
std::vector<RtfRun> ReadRtf(std::string_view rtf) {
    return Reader(rtf).Read();
}

std::string RtfPlainText(const std::vector<RtfRun>& runs) {
    std::string text;
    for (const auto& r : runs) {
        text += r.text;
    }
    return text;
}

}  // namespace ui
