/*
 * Keeps the state of a dialog control apart from whatever draws it. Setters store the new value
 * first and then tell the attached peer which aspect changed, so the peer can read the finished
 * state back; without a peer only the state changes. Text arrives by several routes, whole,
 * appended, streamed or typed, and each brings the unit count and revision back in step with it. A
 * rich edit control also keeps the source document and its parsed form beside the plain text.
 */
#include "ui/control.h"

#include <algorithm>
#include <atomic>
#include <utility>

#include "platform/utf.h"

namespace ui {
namespace {

// `text` with every "\n" that no "\r" precedes written as "\r\n".
std::string WithCrLf(const std::string& text) {
    std::string out;
    out.reserve(text.size() + text.size() / 16);
    for (std::size_t i = 0; i < text.size(); ++i) {
        // The test for index 0 comes first so that a leading newline does not read before the
        // string. "a\nb\r\nc" becomes "a\r\nb\r\nc": the pair already there is not doubled.
        if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) {
            out += '\r';
        }
        out += text[i];
    }
    return out;
}

// One counter serves all controls and starts at 1, so two text changes never share a number, even
// on different threads.
std::uint64_t NextTextRevision() {
    static std::atomic<std::uint64_t> last{0};
    return ++last;
}

}  // namespace

// A rich edit's label goes through SetDocument, since it may be RTF; TextChanged follows because
// that can replace text_.
Control::Control(const ControlTemplate& tmpl)
    : tmpl_(tmpl),
      text_(tmpl.label),
      enabled_((tmpl.style & style::kDisabled) == 0),
      visible_((tmpl.style & style::kHidden) == 0),
      passwordChar_((tmpl.style & style::kPassword) != 0 ? U'\u25CF' : 0),
      wordWrap_(tmpl.kind == ControlKind::RichEdit &&
                (tmpl.style & (style::kAutoHScroll | style::kHScroll)) == 0) {
    if (tmpl.kind == ControlKind::RichEdit) {
        SetDocument(tmpl.label);
    }
    TextChanged();
}

void Control::Notify(ControlChange what) {
    if (peer_ != nullptr) {
        peer_->Changed(*this, what);
    }
}

// The limit counts UTF-16 units, not bytes, and cuts only plain edit controls; zero or less means
// no limit.
void Control::SetWindowText(const std::string& text) {
    if (limit_ > 0 && tmpl_.kind == ControlKind::Edit) {
        SetWindowTextUnlimited(platform::CutToUtf16Units(text, static_cast<std::size_t>(limit_)));
    } else {
        SetWindowTextUnlimited(text);
    }
}

void Control::TextChanged() {
    textUnits_ = static_cast<int>(platform::Utf16Length(text_));
    textRevision_ = NextTextRevision();
}

void Control::SetWindowTextUnlimited(const std::string& text) {
    if (tmpl_.kind == ControlKind::RichEdit) {
        SetDocument(text);
    } else {
        text_ = text;
    }
    TextChanged();
    Notify(ControlChange::Text);
}

// The format is detected from the content here, whereas StreamIn goes by the caller's flag.
void Control::SetDocument(const std::string& text) {
    document_ = text;
    documentFormat_ = IsRtf(text) ? SF_RTF : SF_TEXT;
    if (IsRtf(text)) {
        rich_ = ReadRtf(text);
        text_ = WithCrLf(RtfPlainText(rich_));
    } else {
        rich_.clear();
        text_ = text;
    }
}

// Reads until the callback reports an error, delivers nothing or would exceed the size limit; what
// arrived before that still replaces the old text. A null callback therefore empties the control.
long Control::StreamIn(unsigned format, EditStream& stream) {
    std::string document;
    stream.error = 0;
    if (stream.callback != nullptr) {
        std::vector<std::uint8_t> buffer(kStreamInBufferBytes);
        for (;;) {
            std::int32_t delivered = 0;
            stream.error =
                stream.callback(stream.cookie, buffer.data(), kStreamInBufferBytes, &delivered);
            if (stream.error != 0 || delivered <= 0) {
                break;
            }
            // Caps the count at the buffer size, in case the callback claims to have delivered
            // more than fits.
            const auto n = static_cast<std::size_t>(std::min(delivered, kStreamInBufferBytes));
            if (document.size() + n > kMaxStreamInBytes) {
                break;
            }
            document.append(reinterpret_cast<const char*>(buffer.data()), n);
        }
    }
    documentFormat_ = (format & SF_RTF) != 0 ? SF_RTF : SF_TEXT;
    if ((format & SF_RTF) != 0) {
        rich_ = ReadRtf(document);
        text_ = WithCrLf(RtfPlainText(rich_));
    } else {
        rich_.clear();
        text_ = platform::SanitizeUtf8(document);
    }
    // Moved only now, because both branches above still read it.
    document_ = std::move(document);
    TextChanged();
    Notify(ControlChange::Text);
    return static_cast<long>(platform::Utf16Length(text_));
}

void Control::SetWordWrap(bool wrap) {
    wordWrap_ = wrap;
    Notify(ControlChange::WordWrap);
}

void Control::AppendText(std::string_view piece) {
    if (piece.empty()) {
        return;
    }
    // The byte offset where the new piece begins, taken before the append moves the end.
    appendedFrom_ = text_.size();
    text_.append(piece);
    const auto first = static_cast<unsigned char>(piece.front());
    // Bytes 0x80 to 0xBF continue a UTF-8 character. If the text ends in E3 81 and the piece is
    // 82, together they are one unit, which adding separate counts could miss. Otherwise only the
    // piece is counted, which keeps appending to a long text cheap.
    if (first >= 0x80 && first < 0xC0) {
        // The piece may finish a character that the text ended with: count it whole.
        textUnits_ = static_cast<int>(platform::Utf16Length(text_));
    } else {
        textUnits_ += static_cast<int>(platform::Utf16Length(piece));
    }
    textRevision_ = NextTextRevision();
    Notify(ControlChange::TextAppended);
}

// Applies no limit and sends no notification, so a peer handing over typed text does not get its
// own change back.
void Control::StoreUserText(const std::string& text) {
    text_ = text;
    TextChanged();
}

void Control::EnableWindow(bool enable) {
    enabled_ = enable;
    Notify(ControlChange::Enabled);
}

void Control::ShowWindow(bool show) {
    visible_ = show;
    Notify(ControlChange::Visible);
}

void Control::SetCheck(int checked) {
    checked_ = checked;
    Notify(ControlChange::Checked);
}

void Control::SetRange(int lower, int upper) {
    rangeLower_ = lower;
    rangeUpper_ = upper;
    Notify(ControlChange::Range);
}

void Control::SetPos(int pos) {
    pos_ = pos;
    Notify(ControlChange::Position);
}

// Applies to later SetWindowText calls; text already stored is not shortened.
void Control::SetLimitText(int units) {
    limit_ = units;
    Notify(ControlChange::TextLimit);
}

void Control::SetPasswordChar(char32_t ch) {
    passwordChar_ = ch;
    Notify(ControlChange::PasswordChar);
}

void Control::SetSel(int start, int end) {
    selStart_ = start;
    selEnd_ = end;
    Notify(ControlChange::Selection);
}

// Counted because a repeated request changes no other state.
void Control::ScrollCaret() {
    ++scrollCaretCount_;
    Notify(ControlChange::ScrollCaret);
}

}  // namespace ui
