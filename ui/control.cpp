#include "ui/control.h"

#include "platform/utf.h"

namespace ui {

Control::Control(const ControlTemplate& tmpl)
    : tmpl_(tmpl),
      text_(tmpl.label),
      enabled_((tmpl.style & style::kDisabled) == 0),
      visible_((tmpl.style & style::kHidden) == 0),
      passwordChar_((tmpl.style & style::kPassword) != 0 ? U'\u25CF' : 0) {}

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

void Control::SetWindowTextUnlimited(const std::string& text) {
    text_ = text;
    Notify(ControlChange::Text);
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
