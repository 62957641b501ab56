// The window of a CDialog: widgets built from the template, their peers, and the handling of
// the user's input.
#include <algorithm>

#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/gauge.h>
#include <wx/iconbndl.h>
#include <wx/radiobut.h>
#include <wx/statbox.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include "platform/utf.h"
#include "ui/line_wrap.h"
#include "ui/rtf_text.h"
#include "ui/wx/gtk_shim.h"
#include "ui/wx/wx_internal.h"

namespace ui::wx {
namespace {

// Coalesced changes are drawn at most this often.
constexpr std::chrono::milliseconds kRedrawInterval{30};

// The enumerator's value is the bit number, so it must stay below the width of unsigned.
constexpr unsigned Bit(ControlChange what) {
    return 1u << static_cast<unsigned>(what);
}
// The changes that wait for the flush timer; Changed applies the others at once. A change added
// here also needs a place in the list in ApplyPending, which clears the whole mask but applies
// only the changes it names.
constexpr unsigned kCoalesced = Bit(ControlChange::Text) | Bit(ControlChange::TextAppended) |
                                Bit(ControlChange::Range) | Bit(ControlChange::Position) |
                                Bit(ControlChange::Selection) | Bit(ControlChange::ScrollCaret);

// TypeText relies on this before it casts the widget to wxTextCtrl.
bool IsTextKind(ControlKind kind) {
    return kind == ControlKind::Edit || kind == ControlKind::RichEdit;
}

// The display position (characters of the shown text, where "\r\n" shows as one line end)
// of the UTF-16 offset `units` into `text`; -1 or an offset past the end gives the end.
long DisplayPosition(std::string_view text, int units) {
    long position = 0;
    long counted = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        // Tested between characters, so an offset inside a "\r\n" or a surrogate pair gives the
        // position after the whole of it. In "a\r\nb", offset 2 passes 'a' (1 unit) and the line
        // end (3 units) and returns 2, as offset 3 does.
        if (units >= 0 && counted >= units) {
            return position;
        }
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
            i += 2;
            counted += 2;
            ++position;
            continue;
        }
        // The lead byte of a UTF-8 character gives its length. Any byte below 0xC0 steps by one,
        // so a stray continuation byte cannot stall the loop, and a character cut off at the end
        // only moves i past the size.
        const unsigned char lead = static_cast<unsigned char>(text[i]);
        std::size_t length = 1;
        if (lead >= 0xF0) {
            length = 4;
        } else if (lead >= 0xE0) {
            length = 3;
        } else if (lead >= 0xC0) {
            length = 2;
        }
        // A four-byte character is a surrogate pair in UTF-16, so it counts as two units but one
        // position.
        counted += length == 4 ? 2 : 1;
        i += length;
        ++position;
    }
    return position;
}

// Rich text controls wrap at word boundaries, and inside a word that is wider than a line.
long WrapStyle(bool wrap) {
    return wrap ? wxTE_BESTWRAP : wxTE_DONTWRAP;
}

// Replaces the whole document. Each run starts again from `base`, so bold, size or underline of
// one run does not carry over to the next.
void ShowRichText(wxTextCtrl& text, const std::vector<RtfRun>& runs, const wxFont& base) {
    text.Clear();
    for (const RtfRun& run : runs) {
        wxFont font = base;
        // A size of 0 or less keeps the size of the base font; 21 half points give 10.5 points.
        if (run.halfPoints > 0) {
            font.SetFractionalPointSize(run.halfPoints / 2.0);
        }
        font.SetWeight(run.bold ? wxFONTWEIGHT_BOLD : wxFONTWEIGHT_NORMAL);
        font.SetStyle(run.italic ? wxFONTSTYLE_ITALIC : wxFONTSTYLE_NORMAL);
        font.SetUnderlined(run.underline);
        wxTextAttr attr;
        attr.SetFont(font);
        switch (run.align) {
            case RtfAlign::Centre:
                attr.SetAlignment(wxTEXT_ALIGNMENT_CENTRE);
                break;
            case RtfAlign::Right:
                attr.SetAlignment(wxTEXT_ALIGNMENT_RIGHT);
                break;
            case RtfAlign::Justified:
                attr.SetAlignment(wxTEXT_ALIGNMENT_JUSTIFIED);
                break;
            case RtfAlign::Left:
                attr.SetAlignment(wxTEXT_ALIGNMENT_LEFT);
                break;
        }
        // AppendText writes in the default style, so the style has to be set before the text is
        // added.
        text.SetDefaultStyle(attr);
        text.AppendText(ToWx(run.text));
    }
    // Drops the last run's style for text added later, then shows the document from its top.
    text.SetDefaultStyle(wxTextAttr());
    text.SetInsertionPoint(0);
    text.ShowPosition(0);
}

}  // namespace

// Drops only a '\r' that stands right before a '\n'; a lone one stays. "a\r\nb\rc" becomes
// "a\nb\rc".
std::string CrLfToLf(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
            continue;
        }
        out += text[i];
    }
    return out;
}

// Adds '\r' only where a '\n' has none before it, so text that already has "\r\n" comes back
// unchanged.
std::string LfToCrLf(std::string_view text) {
    std::string out;
    // Room for one line end in 16 bytes; text with more of them only makes the string grow again.
    out.reserve(text.size() + text.size() / 16);
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) {
            out += '\r';
        }
        out += text[i];
    }
    return out;
}

// ---- ControlWidget -----------------------------------------------------------------------

ControlWidget::ControlWidget(DialogWindow& owner, Control& control, wxWindow* widget)
    : owner_(owner), control_(control), widget_(widget) {
    // The control keeps a plain pointer to this object, which the destructor takes back. The
    // control must therefore outlive this object.
    control_.SetPeer(this);
}

ControlWidget::~ControlWidget() {
    // Another peer may have been set in the meantime; that one stays attached.
    if (control_.Peer() == this) {
        control_.SetPeer(nullptr);
    }
}

// A rich edit counts as multi-line whatever its style says. The answer decides whether line ends
// are converted in Shown and Taken, whether text is appended in place, and whether Enter can
// belong to the control.
bool ControlWidget::IsMultilineEdit() const {
    return control_.Kind() == ControlKind::RichEdit ||
           (control_.Kind() == ControlKind::Edit && control_.HasStyle(style::kMultiline));
}

// A coalesced change only sets its bit. Apply reads the control's state when the flush comes, so
// ten text changes between two flushes cost one update with the last text. The other changes are
// applied here, inside an ApplyingScope so that OnText does not take the program's own text for
// the user's.
void ControlWidget::Changed(Control&, ControlChange what) {
    if ((Bit(what) & kCoalesced) != 0) {
        pending_ |= Bit(what);
        owner_.ScheduleFlush();
        return;
    }
    DialogWindow::ApplyingScope scope(owner_);
    Apply(what);
}

// Gives a newly made widget the control's state. Position needs no entry because Range sets the
// gauge's value too; selection, caret and focus are not applied here.
void ControlWidget::ApplyAll() {
    DialogWindow::ApplyingScope scope(owner_);
    pending_ = 0;
    for (ControlChange what :
         {ControlChange::Text, ControlChange::Enabled, ControlChange::Visible,
          ControlChange::Checked, ControlChange::Range, ControlChange::TextLimit,
          ControlChange::PasswordChar, ControlChange::WordWrap}) {
        Apply(what);
    }
}

void ControlWidget::ApplyPending() {
    if (pending_ == 0) {
        return;
    }
    DialogWindow::ApplyingScope scope(owner_);
    // The mask is copied and cleared before anything is applied, so a change reported meanwhile
    // sets its bit again and waits for the next flush instead of being lost.
    unsigned pending = pending_;
    pending_ = 0;
    // The range before the position, the text before the selection and the caret; a text set
    // whole includes what was appended to it.
    const unsigned text = Bit(ControlChange::Text) | Bit(ControlChange::TextAppended);
    for (ControlChange what :
         {ControlChange::Range, ControlChange::Position, ControlChange::Text,
          ControlChange::TextAppended, ControlChange::Selection, ControlChange::ScrollCaret}) {
        if ((pending & Bit(what)) != 0) {
            Apply(what);
            if ((Bit(what) & text) != 0) {
                pending &= ~text;
            }
        }
    }
}

void ControlWidget::Apply(ControlChange what) {
    switch (what) {
        case ControlChange::Text:
            ApplyText();
            break;
        case ControlChange::TextAppended:
            ApplyAppended();
            break;
        case ControlChange::Enabled:
            widget_->Enable(control_.IsWindowEnabled());
            // GTK takes the focus from a control that is disabled and leaves the window with
            // no focus at all, so that no key (not even Escape or Enter) reached the dialog
            // afterwards. The dialog still counts the control as focused, as the original
            // platform does; once it is enabled again it gets the focus back, unless some
            // window of the program has the focus by then (the user put it elsewhere, or
            // another dialog is open).
            if (control_.IsWindowEnabled() && control_.HasFocus() &&
                wxWindow::FindFocus() == nullptr) {
                widget_->SetFocus();
            }
            break;
        case ControlChange::Visible:
            widget_->Show(control_.IsWindowVisible());
            break;
        case ControlChange::Checked:
            if (auto* check = dynamic_cast<wxCheckBox*>(widget_)) {
                check->SetValue(control_.GetCheck() != 0);
            } else if (auto* radio = dynamic_cast<wxRadioButton*>(widget_)) {
                // GTK keeps one button of a group checked; a button is only ever turned on.
                if (control_.GetCheck() != 0) {
                    radio->SetValue(true);
                }
            }
            break;
        case ControlChange::Range:
        case ControlChange::Position:
            ApplyRange();
            break;
        case ControlChange::TextLimit:
            // The limit is set on single-line edits only; a multi-line one is left as it is.
            if (auto* text = dynamic_cast<wxTextCtrl*>(widget_);
                text != nullptr && !text->IsMultiLine()) {
                gtk::LimitEntryUnits(text->GetHandle(), control_.GetLimitText());
            }
            break;
        case ControlChange::PasswordChar:
            if (auto* text = dynamic_cast<wxTextCtrl*>(widget_);
                text != nullptr && !text->IsMultiLine()) {
                const char32_t mask = control_.GetPasswordChar();
                gtk::SetEntryMask(text->GetHandle(), mask == 0, mask);
            }
            break;
        case ControlChange::Selection:
            ApplySelection();
            break;
        case ControlChange::ScrollCaret:
            if (auto* edit = dynamic_cast<wxTextCtrl*>(widget_)) {
                edit->ShowPosition(DisplayPositionOf(*edit, control_.SelEnd()));
            }
            break;
        case ControlChange::Focus:
            // Only the control that gains the focus acts. The one that loses it needs no call,
            // since the toolkit moves the focus away by itself.
            if (control_.HasFocus()) {
                widget_->SetFocus();
            }
            break;
        case ControlChange::WordWrap:
            if (auto* edit = dynamic_cast<wxTextCtrl*>(widget_);
                edit != nullptr && control_.Kind() == ControlKind::RichEdit) {
                // The old wrap bits have to be cleared first: wxTE_BESTWRAP is 0, so adding it to
                // the style would not turn wxTE_DONTWRAP off.
                const long style =
                    edit->GetWindowStyleFlag() & ~(wxTE_DONTWRAP | wxTE_WORDWRAP | wxTE_CHARWRAP);
                const long wanted = style | WrapStyle(control_.WordWrap());
                if (wanted != edit->GetWindowStyleFlag()) {
                    edit->SetWindowStyleFlag(wanted);
                }
            }
            break;
    }
}

void ControlWidget::ApplyText() {
    const std::string& text = control_.GetWindowText();
    // Counts bytes of the control's own text, before line ends are converted. ApplyAppended starts
    // from this offset, so it has to be set whenever the whole text is shown.
    shownBytes_ = text.size();
    auto* edit = dynamic_cast<wxTextCtrl*>(widget_);
    if (edit == nullptr) {
        // Labels: "&" marks the mnemonic as on the original platform.
        widget_->SetLabel(ToWx(CrLfToLf(text)));
        return;
    }
    // A formatted document takes precedence over the plain text of the control.
    if (control_.Kind() == ControlKind::RichEdit && !control_.RichText().empty()) {
        ShowRichText(*edit, control_.RichText(), owner_.GetFont());
        return;
    }
    const wxString shown = ToWx(Shown(text));
    // Reports mostly add lines at the end of the status box: append what is new instead of
    // replacing thousands of lines.
    const wxString current = edit->GetValue();
    // Setting equal text again would lose the user's caret and scroll position for nothing.
    if (shown == current) {
        return;
    }
    // Appends when the widget's text is a true prefix of the new one: with "a\nb" shown and
    // "a\nb\nc" wanted, only "\nc" is added. An empty widget takes the other branch.
    if (IsMultilineEdit() && shown.length() > current.length() && !current.empty() &&
        shown.StartsWith(current)) {
        edit->AppendText(shown.Mid(current.length()));
        // The caret goes to the start here. A selection or caret change waiting in the same flush
        // is applied after the text and so still has its effect.
        edit->SetInsertionPoint(0);
    } else {
        // ChangeValue sends no wxEVT_TEXT, unlike SetValue.
        edit->ChangeValue(shown);
    }
}

void ControlWidget::ApplyAppended() {
    const std::string& text = control_.GetWindowText();
    auto* edit = dynamic_cast<wxTextCtrl*>(widget_);
    // A text shorter than what was shown cannot be a continuation of it, so it is shown whole.
    // Labels and rich edits take that way too.
    if (edit == nullptr || control_.Kind() != ControlKind::Edit || shownBytes_ > text.size()) {
        ApplyText();
        return;
    }
    // Only what the widget does not show yet; the edit keeps its lines and is not laid out
    // again. A "\r\n" split between two pieces waits for its second half.
    std::string_view piece = std::string_view(text).substr(shownBytes_);
    // The '\r' held back is not counted in shownBytes_, so the next call begins with it. With "ab"
    // shown, "ab\r" adds nothing; once the text is "ab\r\nc" the piece is "\r\nc", the widget gets
    // "\nc", and shownBytes_ becomes 5.
    if (IsMultilineEdit() && !piece.empty() && piece.back() == '\r') {
        piece.remove_suffix(1);
    }
    if (piece.empty()) {
        return;
    }
    edit->AppendText(ToWx(Shown(piece)));
    // Adds the length of the piece as the control holds it, not of the converted text, which may
    // be shorter.
    shownBytes_ += piece.size();
}

// Turns the control's text into what the widget shows. A single-line edit shows its text
// unchanged; Taken makes the way back, so a conversion added here needs its counterpart there.
std::string ControlWidget::Shown(std::string_view text) const {
    if (!IsMultilineEdit()) {
        return std::string(text);
    }
    return WrapsAtWords(control_) ? BindShortWords(CrLfToLf(text)) : CrLfToLf(text);
}

// Turns what the widget holds into the control's form, with "\r\n" line ends and the bound words
// released, so that handlers do not see the changes made for display.
std::string ControlWidget::Taken(std::string_view shown) const {
    if (!IsMultilineEdit()) {
        return std::string(shown);
    }
    return WrapsAtWords(control_) ? UnbindWords(LfToCrLf(shown)) : LfToCrLf(shown);
}

// The widget already shows what the user typed, so all of the stored text counts as shown. Without
// this the next append would start at an old offset and repeat or skip text. Call it after the
// text has been stored.
void ControlWidget::NoteUserText() {
    shownBytes_ = control_.GetWindowText().size();
}

long ControlWidget::DisplayPositionOf(wxTextCtrl& edit, int units) const {
    // The end of a long text is where reports put the caret: no need to walk the text.
    if (units < 0 || units >= control_.GetWindowTextLength()) {
        return edit.GetLastPosition();
    }
    return DisplayPosition(control_.GetWindowText(), units);
}

void ControlWidget::ApplyRange() {
    auto* gauge = dynamic_cast<wxGauge*>(widget_);
    if (gauge == nullptr) {
        return;
    }
    // The bar shows (position - lower) of (upper - lower); an empty or reversed range shows
    // an empty bar.
    const long long lower = control_.RangeLower();
    const long long upper = control_.RangeUpper();
    const long long span = upper - lower;
    if (span <= 0) {
        gauge->SetRange(1);
        gauge->SetValue(0);
        return;
    }
    // A position outside the range shows as an empty or a full bar.
    const long long value = std::clamp<long long>(control_.GetPos() - lower, 0, span);
    // The gauge takes int values, so a span above 2^30 is scaled down. Range 10 to 60 at position
    // 35 gives span 50 and value 25, shown as 25 of 50. A span of 2^31 at its half gives 2^29 of
    // 2^30. With 32-bit limits the product below stays within 64 bits.
    const int range = static_cast<int>(std::min<long long>(span, 1 << 30));
    gauge->SetRange(range);
    gauge->SetValue(static_cast<int>(value * range / span));
}

void ControlWidget::ApplySelection() {
    auto* edit = dynamic_cast<wxTextCtrl*>(widget_);
    if (edit == nullptr) {
        return;
    }
    const long end = DisplayPositionOf(*edit, control_.SelEnd());
    // A negative start means no selection, while a negative end means the end of the text.
    if (control_.SelStart() < 0) {
        edit->SetInsertionPoint(end);  // no selection, caret kept at the end given
    } else {
        edit->SetSelection(DisplayPositionOf(*edit, control_.SelStart()), end);
    }
}

// ---- DialogWindow ------------------------------------------------------------------------

DialogWindow::DialogWindow(WxBackend& backend, CDialog& dialog, wxWindow* parent)
    : backend_(backend), dialog_(dialog), font_(DialogFont(dialog.Template())), flushTimer_(this) {
    const DialogTemplate& tmpl = dialog.Template();
    long windowStyle = 0;
    if ((tmpl.style & dialog_style::kCaption) != 0) {
        windowStyle |= wxCAPTION;
    }
    if ((tmpl.style & dialog_style::kSysMenu) != 0) {
        windowStyle |= wxSYSTEM_MENU | wxCLOSE_BOX;
    }
    // A window of its own (in the taskbar) has no owner.
    const bool appWindow = (tmpl.style & dialog_style::kAppWindow) != 0;
    if (appWindow) {
        // With a null parent alone, wxDialog would choose the application's top window as its
        // parent.
        windowStyle |= wxDIALOG_NO_PARENT;
    }
    Create(appWindow ? nullptr : parent, wxID_ANY, ToWx(dialog.GetWindowText()), wxDefaultPosition,
           wxDefaultSize, windowStyle);
    if (appWindow) {
        gtk::MarkAsMainWindow(GetHandle());
    }
    SetFont(font_);
    // Has to come before CreateWidgets and TemplateClientSize, which turn dialog units into pixels
    // with units_.
    units_ = MeasureDialogUnits(*this, font_);
    SetIcons(AppIcons());
    CreateWidgets();
    // The template's size is that of the client area, so the title bar and frame come on top of
    // it.
    SetClientSize(TemplateClientSize());
    if (GetParent() != nullptr) {
        CentreOnParent();
    } else {
        Centre();
    }
    // Bound after CreateWidgets, so events raised while the widgets are first filled do not reach
    // these handlers. Command events travel up from the controls to the dialog, so one binding
    // serves all of them.
    Bind(wxEVT_BUTTON, &DialogWindow::OnButton, this);
    Bind(wxEVT_CHECKBOX, &DialogWindow::OnCheckBox, this);
    Bind(wxEVT_RADIOBUTTON, &DialogWindow::OnRadio, this);
    Bind(wxEVT_TEXT, &DialogWindow::OnText, this);
    Bind(wxEVT_CHAR_HOOK, &DialogWindow::OnCharHook, this);
    Bind(wxEVT_CLOSE_WINDOW, &DialogWindow::OnClose, this);
    Bind(wxEVT_TIMER, [this](wxTimerEvent&) { FlushUpdates(); });
    Bind(wxEVT_PAINT, [this](wxPaintEvent& e) {
        // Lets the normal painting go on; this handler only watches for the first one.
        e.Skip();
        if (!drawn_) {
            drawn_ = true;
            backend_.Post([] {});  // lets scripts that wait for the first drawing go on
        }
    });
}

DialogWindow::~DialogWindow() {
    // No flush may arrive once the peers are gone.
    flushTimer_.Stop();
    peers_.clear();  // the controls outlive their widgets; detach before the widgets go
}

// Each value is rounded on its own. With base units 7 and 15, x 7 gives 49/4, so 12 pixels; width
// 50 gives 350/4 = 87.5, so 88; y 14 gives 210/8, so 26.
wxRect DialogWindow::TemplateRect(const ControlTemplate& c) const {
    return wxRect(units_.X(c.x), units_.Y(c.y), units_.X(c.width), units_.Y(c.height));
}

wxSize DialogWindow::TemplateClientSize() const {
    const DialogTemplate& tmpl = dialog_.Template();
    return wxSize(units_.X(tmpl.width), units_.Y(tmpl.height));
}

// Widgets are made in the order of the template's controls. The toolkit depends on it: a radio
// button without wxRB_GROUP joins the group of the one made before it, and the tab order follows
// creation.
void DialogWindow::CreateWidgets() {
    const auto& controls = dialog_.Controls();
    for (std::size_t i = 0; i < controls.size(); ++i) {
        Control& c = *controls[i];
        // A radio group starts at a button with the group style, or after any other control.
        const bool firstOfGroup = c.Kind() == ControlKind::RadioButton &&
                                  (c.HasStyle(style::kGroup) || i == 0 ||
                                   controls[i - 1]->Kind() != ControlKind::RadioButton);
        wxWindow* widget = CreateWidget(c, firstOfGroup);
        widget->SetFont(font_);
        // Focus events do not travel up to the parent, so each widget needs its own binding.
        widget->Bind(wxEVT_SET_FOCUS, &DialogWindow::OnFocus, this);
        peers_.push_back(std::make_unique<ControlWidget>(*this, c, widget));
        peers_.back()->ApplyAll();
    }
}

// Makes the bare widget with an empty label; ApplyAll fills in text and state afterwards. The
// dialog, as parent, owns the widget and deletes it.
wxWindow* DialogWindow::CreateWidget(const Control& control, bool firstOfRadioGroup) {
    const ControlTemplate& t = control.Template();
    const wxRect r = TemplateRect(t);
    const wxPoint pos = r.GetPosition();
    const wxSize size = r.GetSize();
    // A control without a positive id gets one from the toolkit, so a widget's id may differ from
    // its control's. Event handlers therefore look up the peer by widget.
    const int id = t.id > 0 ? t.id : wxID_ANY;
    const long border = (t.style & style::kBorder) != 0 ? 0 : wxBORDER_NONE;
    switch (t.kind) {
        case ControlKind::PushButton: {
            auto* button = new wxButton(this, id, wxString(), pos, size);
            if ((t.style & style::kDefault) != 0) {
                button->SetDefault();
            }
            return button;
        }
        case ControlKind::Edit: {
            long s = border;
            if ((t.style & style::kMultiline) != 0) {
                // Without automatic horizontal scrolling a multi-line edit wraps its lines.
                s |= wxTE_MULTILINE |
                     ((t.style & style::kAutoHScroll) != 0 ? wxTE_DONTWRAP : wxTE_WORDWRAP);
            } else if ((t.style & style::kPassword) != 0) {
                s |= wxTE_PASSWORD;
            }
            if ((t.style & style::kReadOnly) != 0) {
                s |= wxTE_READONLY;
            }
            auto* edit = new wxTextCtrl(this, id, wxString(), pos, size, s);
            if ((t.style & style::kMultiline) != 0) {
                gtk::SetTextViewLayout(edit->GetHandle(), units_.X(2), units_.Y(1));
            }
            return edit;
        }
        case ControlKind::RichEdit: {
            // Lines wrap at the control's width while the control says so; then there is no
            // horizontal scrolling.
            long s = border | wxTE_MULTILINE | wxTE_RICH2 | WrapStyle(control.WordWrap());
            if ((t.style & style::kReadOnly) != 0) {
                s |= wxTE_READONLY;
            }
            auto* edit = new wxTextCtrl(this, id, wxString(), pos, size, s);
            gtk::SetTextViewLayout(edit->GetHandle(), units_.X(2), units_.Y(1));
            return edit;
        }
        case ControlKind::Static:
            // Without wxST_NO_AUTORESIZE the label would change size with its text and leave the
            // template's rectangle.
            return new wxStaticText(this, id, wxString(), pos, size, wxST_NO_AUTORESIZE);
        case ControlKind::CheckBox: {
            auto* check = new wxCheckBox(this, id, wxString(), pos, size);
            gtk::LetLabelShrink(check->GetHandle());
            return check;
        }
        case ControlKind::RadioButton: {
            auto* radio = new wxRadioButton(this, id, wxString(), pos, size,
                                            firstOfRadioGroup ? wxRB_GROUP : 0);
            gtk::LetLabelShrink(radio->GetHandle());
            return radio;
        }
        case ControlKind::GroupBox:
            return new wxStaticBox(this, id, wxString(), pos, size);
        case ControlKind::ProgressBar:
            // The range of 100 lasts only until ApplyAll sets the control's own.
            return new wxGauge(
                this, id, 100, pos, size,
                wxGA_HORIZONTAL | wxGA_SMOOTH |
                    ((t.style & style::kBorder) != 0 ? wxBORDER_SIMPLE : wxBORDER_NONE));
    }
    // Reached only by a kind without a case above; the caller uses the result without a null
    // check.
    return new wxStaticText(this, id, wxString(), pos, size);
}

// Returns the first match, so where several controls share an id the later ones cannot be reached
// this way. Null when there is none.
ControlWidget* DialogWindow::PeerFor(int id) {
    for (auto& p : peers_) {
        if (p->GetControl().Id() == id) {
            return p.get();
        }
    }
    return nullptr;
}

ControlWidget* DialogWindow::PeerForWidget(const wxObject* widget) {
    for (auto& p : peers_) {
        if (p->Widget() == widget) {
            return p.get();
        }
    }
    return nullptr;
}

// A timer already running will pick up this change too. Otherwise the wait is what remains of the
// interval: 10 ms after the last flush it is 20 ms, and after 100 ms it is the minimum of 1 ms,
// since a one-shot timer needs a positive time.
void DialogWindow::ScheduleFlush() {
    if (flushTimer_.IsRunning()) {
        return;
    }
    const auto since = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - lastFlush_);
    const auto wait = std::max(std::chrono::milliseconds(1), kRedrawInterval - since);
    flushTimer_.StartOnce(static_cast<int>(wait.count()));
}

void DialogWindow::FlushUpdates() {
    // Needed when the flush is called directly rather than by the timer, which would otherwise
    // fire again with nothing to do.
    flushTimer_.Stop();
    lastFlush_ = std::chrono::steady_clock::now();
    bool changed = false;
    for (auto& p : peers_) {
        // Has to be read before ApplyPending, which clears the mask.
        changed = changed || p->HasPending();
        p->ApplyPending();
    }
    if (changed) {
        // Counts flushes that had something to apply, not single changes.
        ++redraws_;
    }
}

void DialogWindow::RestoreFocus() {
    if (ControlWidget* p = PeerFor(dialog_.FocusedId())) {
        p->Widget()->SetFocus();
    }
}

// Runs the dialog's handlers for the command, then tells the backend that the event is over. The
// window must still exist when the handlers return, because backend_ is read after them.
void DialogWindow::Command(int id) {
    dialog_.SendCommand(id);
    backend_.AfterEvent();
}

void DialogWindow::OnButton(wxCommandEvent& e) {
    ControlWidget* p = PeerForWidget(e.GetEventObject());
    if (p == nullptr) {
        e.Skip();
        return;
    }
    Command(p->GetControl().Id());
}

void DialogWindow::OnCheckBox(wxCommandEvent& e) {
    ControlWidget* p = PeerForWidget(e.GetEventObject());
    if (p == nullptr) {
        e.Skip();
        return;
    }
    Control& c = p->GetControl();
    auto* check = static_cast<wxCheckBox*>(p->Widget());
    // An automatic check box has already toggled on screen. The new state is stored before the
    // command is sent, so the handlers read the new value.
    if (c.HasStyle(style::kAuto)) {
        c.StoreUserCheck(check->GetValue() ? 1 : 0);
    } else {
        // A plain check box changes only when the program checks it.
        ApplyingScope scope(*this);
        // The toolkit has toggled the box by now, so it is set back to the control's state; the
        // handlers may then change it.
        check->SetValue(c.GetCheck() != 0);
    }
    Command(c.Id());
}

void DialogWindow::OnRadio(wxCommandEvent& e) {
    ControlWidget* p = PeerForWidget(e.GetEventObject());
    if (p == nullptr) {
        e.Skip();
        return;
    }
    // The toolkit has switched the group; store every button of it.
    for (Control* r : dialog_.RadioGroup(p->GetControl().Id())) {
        if (auto* radio = dynamic_cast<wxRadioButton*>(PeerFor(r->Id())->Widget())) {
            r->StoreUserCheck(radio->GetValue() ? 1 : 0);
        }
    }
    // Sent only after the whole group is stored, so a handler never sees two buttons checked or
    // none because of a half-finished update.
    Command(p->GetControl().Id());
}

void DialogWindow::OnText(wxCommandEvent& e) {
    // Text that the program puts into the widget raises the same event. Stored back, it would
    // count as typed by the user.
    if (Applying()) {
        return;
    }
    ControlWidget* p = PeerForWidget(e.GetEventObject());
    // The rich text control keeps the document it was given.
    if (p == nullptr || p->GetControl().Kind() != ControlKind::Edit) {
        return;
    }
    const std::string text = FromWx(static_cast<wxTextCtrl*>(p->Widget())->GetValue());
    p->GetControl().StoreUserText(p->Taken(text));
    p->NoteUserText();
}

void DialogWindow::OnFocus(wxFocusEvent& e) {
    e.Skip();
    ControlWidget* focused = PeerForWidget(e.GetEventObject());
    if (focused == nullptr) {
        return;
    }
    // Every peer is told, so the control that had the focus before gives it up in the same pass.
    for (auto& p : peers_) {
        p->GetControl().StoreFocus(p.get() == focused);
    }
    backend_.Post([] {});  // lets scripts that wait for the focus go on
}

// The hook sees a key before the focused widget does, which is how Escape and Enter reach the
// dialog from any control. A key that is not skipped goes no further.
void DialogWindow::OnCharHook(wxKeyEvent& e) {
    if (e.HasAnyModifiers()) {
        e.Skip();
        return;
    }
    switch (e.GetKeyCode()) {
        case WXK_ESCAPE:
            PressEscape();
            return;
        case WXK_RETURN:
        case WXK_NUMPAD_ENTER: {
            // Only a multi-line edit that asks for Enter keeps it; everywhere else Enter is the
            // dialog's default command.
            ControlWidget* focused = PeerFor(dialog_.FocusedId());
            if (focused != nullptr && focused->IsMultilineEdit() &&
                focused->GetControl().HasStyle(style::kWantReturn)) {
                e.Skip();
                return;
            }
            PressEnter();
            return;
        }
        default:
            e.Skip();
    }
}

void DialogWindow::OnClose(wxCloseEvent& e) {
    // The window is not closed here. The close box is only the cancel command, and the dialog's
    // handlers decide what follows.
    if (e.CanVeto()) {
        e.Veto();
    }
    Command(IDCANCEL);
}

// Acts as a user's click would: a disabled or hidden control refuses it, and so does a kind that
// cannot be clicked. False means that nothing was sent.
bool DialogWindow::ClickControl(int id) {
    ControlWidget* p = PeerFor(id);
    if (p == nullptr) {
        return false;
    }
    wxWindow* w = p->Widget();
    if (!w->IsEnabled() || !w->IsShown()) {
        return false;
    }
    wxCommandEvent click;
    click.SetId(w->GetId());
    click.SetEventObject(w);
    if (dynamic_cast<wxButton*>(w) != nullptr) {
        click.SetEventType(wxEVT_BUTTON);
    } else if (auto* check = dynamic_cast<wxCheckBox*>(w)) {
        // The toolkit changes the widget before it sends the event, and OnCheckBox and OnRadio
        // read the state from the widget, so it is changed first here as well. SetValue sends no
        // event of its own, so the handlers run once.
        check->SetValue(!check->GetValue());
        click.SetEventType(wxEVT_CHECKBOX);
        click.SetInt(check->GetValue() ? 1 : 0);
    } else if (auto* radio = dynamic_cast<wxRadioButton*>(w)) {
        radio->SetValue(true);
        click.SetEventType(wxEVT_RADIOBUTTON);
        click.SetInt(1);
    } else {
        return false;
    }
    // The handlers run before this returns, so a handler that opens a modal box holds the caller
    // until the box is closed.
    w->HandleWindowEvent(click);
    return true;
}

// Replaces the whole text instead of inserting at the caret. A control the user could not type
// into is refused with false.
bool DialogWindow::TypeText(int id, const std::string& text) {
    ControlWidget* p = PeerFor(id);
    if (p == nullptr || !IsTextKind(p->GetControl().Kind())) {
        return false;
    }
    auto* edit = static_cast<wxTextCtrl*>(p->Widget());
    if (!edit->IsEnabled() || !edit->IsShown() || !edit->IsEditable()) {
        return false;
    }
    // Outside an ApplyingScope on purpose: the event has to reach OnText, which stores the text in
    // the control. For a rich edit OnText stores nothing.
    edit->SetValue(ToWx(p->Shown(text)));  // sends wxEVT_TEXT
    return true;
}

// Shares the Enter handling of HeadlessBackend. It does not pass through Command, so AfterEvent
// has to be called here.
void DialogWindow::PressEnter() {
    HeadlessBackend::PressEnter(dialog_);
    backend_.AfterEvent();
}

void DialogWindow::PressEscape() {
    Command(IDCANCEL);
}

}  // namespace ui::wx
