#include "ui/control.h"

#include <atomic>

#include "platform/utf.h"

namespace ui {
namespace {

std::uint64_t NextTextRevision() {
    static std::atomic<std::uint64_t> last{0};
    return ++last;
}

}  // namespace

Control::Control(const ControlTemplate& tmpl)
    : tmpl_(tmpl),
      text_(tmpl.label),
      enabled_((tmpl.style & style::kDisabled) == 0),
      visible_((tmpl.style & style::kHidden) == 0),
      passwordChar_((tmpl.style & style::kPassword) != 0 ? U'\u25CF' : 0) {
    TextChanged();
}

void Control::Notify(ControlChange what) {
    if (peer_ != nullptr) {
        peer_->Changed(*this, what);
    }
}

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
    text_ = text;
    TextChanged();
    Notify(ControlChange::Text);
}

void Control::AppendText(std::string_view piece) {
    if (piece.empty()) {
        return;
    }
    appendedFrom_ = text_.size();
    text_.append(piece);
    const auto first = static_cast<unsigned char>(piece.front());
    if (first >= 0x80 && first < 0xC0) {
        // The piece may finish a character that the text ended with: count it whole.
        textUnits_ = static_cast<int>(platform::Utf16Length(text_));
    } else {
        textUnits_ += static_cast<int>(platform::Utf16Length(piece));
    }
    textRevision_ = NextTextRevision();
    Notify(ControlChange::TextAppended);
}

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

void Control::ScrollCaret() {
    ++scrollCaretCount_;
    Notify(ControlChange::ScrollCaret);
}

}  // namespace ui
