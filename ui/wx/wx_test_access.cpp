/*
 * Gives tests a handle on the real windows of the current wx backend. The script builders only
 * append steps; the static functions act at once, reaching the backend through Backend() and a
 * dialog's window through Window(). The built-in input and answer steps call those same static
 * functions when they run, so scripted and direct input take one path. Apart from a script's own
 * step list no state is kept here: scripts, box answers and time-outs are handed to the backend.
 */
#include "ui/wx/wx_test_access.h"

#include <cstdio>
#include <cstdlib>

#include <wx/filedlg.h>
#include <wx/textctrl.h>

#include "ui/wx/gtk_shim.h"
#include "ui/wx/wx_internal.h"

namespace ui::wx {
namespace {

// Aborts instead of returning null, so callers can use the reference unchecked. Active() asks
// CurrentWxBackend() directly and is therefore the one call here that may be made under another
// backend.
WxBackend& Backend() {
    WxBackend* b = CurrentWxBackend();
    if (b == nullptr) {
        std::fprintf(stderr, "WxTestAccess used while the current backend is not the wx one\n");
        std::abort();
    }
    return *b;
}

// The result may be null, and callers that look inside the window test for it first.
DialogWindow* Window(const CDialog& dialog) {
    return Backend().WindowOf(dialog);
}

}  // namespace

WxScript& WxScript::Click(int id) {
    // The id is captured by value because the step runs long after this call has returned. The
    // result of the click is dropped, so a script that must know whether it landed needs a Do step
    // that checks.
    steps.push_back({nullptr, [id](CDialog& d) { WxTestAccess::Click(d, id); }});
    return *this;
}

WxScript& WxScript::Type(int id, std::string text) {
    steps.push_back(
        {nullptr, [id, text = std::move(text)](CDialog& d) { WxTestAccess::Type(d, id, text); }});
    return *this;
}

WxScript& WxScript::Enter() {
    steps.push_back({nullptr, [](CDialog& d) { WxTestAccess::PressEnter(d); }});
    return *this;
}

WxScript& WxScript::Escape() {
    steps.push_back({nullptr, [](CDialog& d) { WxTestAccess::PressEscape(d); }});
    return *this;
}

WxScript& WxScript::WaitUntil(std::function<bool(CDialog&)> condition) {
    // This step has a condition and no action, so whatever runs the steps must accept a null
    // action.
    steps.push_back({std::move(condition), nullptr});
    return *this;
}

WxScript& WxScript::Do(std::function<void(CDialog&)> action) {
    steps.push_back({nullptr, std::move(action)});
    return *this;
}

WxScript& WxScript::AnswerBox(int button) {
    // Both halves ignore the dialog they are given: the condition and the press each ask the
    // backend for the box shown at that moment.
    steps.push_back({[](CDialog&) { return WxTestAccess::ShownBox().has_value(); },
                     [button](CDialog&) { WxTestAccess::PressBoxButton(button); }});
    return *this;
}

WxScript& WxScript::AnswerSaveDialog(std::optional<std::string> name) {
    steps.push_back({[](CDialog&) { return WxTestAccess::ShownSaveDialog() != nullptr; },
                     [name = std::move(name)](CDialog&) { WxTestAccess::EndSaveDialog(name); }});
    return *this;
}

bool WxTestAccess::Active() {
    return CurrentWxBackend() != nullptr;
}

void WxTestAccess::Reset() {
    Backend().ResetForTest();
}

WxScript& WxTestAccess::When(int templateId) {
    return Backend().When(templateId);
}

void WxTestAccess::SetDialogCreatedHook(std::function<void(CDialog&)> hook) {
    Backend().SetDialogCreatedHook(std::move(hook));
}

void WxTestAccess::AnswerBoxes(int answer) {
    Backend().AnswerBoxes(answer);
}

void WxTestAccess::SetBoxHandler(std::function<int(const BoxRecord&)> handler) {
    Backend().SetBoxHandler(std::move(handler));
}

std::vector<BoxRecord> WxTestAccess::Boxes() {
    return Backend().Boxes();
}

std::optional<BoxRecord> WxTestAccess::ShownBox() {
    MessageBoxWindow* box = Backend().ShownBox();
    if (box == nullptr) {
        return std::nullopt;
    }
    const MessageBoxRequest& r = box->Request();
    // The fixed 0 stands where an answer would be: the box is still open, so no button has
    // dismissed it yet.
    return BoxRecord{r.text, r.title, r.flags, 0, r.fromWorker};
}

wxDialog* WxTestAccess::ShownBoxWindow() {
    return Backend().ShownBox();
}

bool WxTestAccess::PressBoxButton(int button) {
    MessageBoxWindow* box = Backend().ShownBox();
    // False means either that no box is shown or that the box did not take the button.
    return box != nullptr && box->Press(button);
}

wxFileDialog* WxTestAccess::ShownSaveDialog() {
    return Backend().ShownSaveDialog();
}

bool WxTestAccess::EndSaveDialog(std::optional<std::string> name) {
    wxFileDialog* dialog = Backend().ShownSaveDialog();
    if (dialog == nullptr) {
        return false;
    }
    // Only a missing name cancels; an empty string still counts as a name and ends the dialog with
    // wxID_OK.
    if (!name) {
        dialog->EndModal(wxID_CANCEL);
        return true;
    }
    // The name has to be set before EndModal, which ends the modal loop and lets the code that
    // opened the dialog read its result.
    dialog->SetFilename(ToWx(*name));
    dialog->EndModal(wxID_OK);
    return true;
}

std::optional<bool> WxTestAccess::AsksBeforeOverwrite(wxFileDialog* dialog) {
    if (dialog == nullptr) {
        return std::nullopt;
    }
    return gtk::ChooserConfirmsOverwrite(dialog->GetHandle());
}

void WxTestAccess::SetTimeBudget(std::chrono::milliseconds budget) {
    Backend().SetTimeBudget(budget);
}

bool WxTestAccess::TimedOut() {
    return Backend().TimedOut();
}

wxDialog* WxTestAccess::WindowOf(const CDialog& dialog) {
    return Window(dialog);
}

wxWindow* WxTestAccess::WidgetOf(const CDialog& dialog, int id) {
    DialogWindow* w = Window(dialog);
    // Null covers a dialog without a window as well as an id without a control.
    ControlWidget* p = w != nullptr ? w->PeerFor(id) : nullptr;
    return p != nullptr ? p->Widget() : nullptr;
}

wxWindow* WxTestAccess::WidgetAt(const CDialog& dialog, std::size_t index) {
    DialogWindow* w = Window(dialog);
    ControlWidget* p = w != nullptr ? w->PeerAt(index) : nullptr;
    return p != nullptr ? p->Widget() : nullptr;
}

bool WxTestAccess::Drawn(const CDialog& dialog) {
    DialogWindow* w = Window(dialog);
    return w != nullptr && w->Drawn();
}

int WxTestAccess::RedrawCount(const CDialog& dialog) {
    DialogWindow* w = Window(dialog);
    // A dialog without a window also gives 0, so check WindowOf first where the difference
    // matters.
    return w != nullptr ? w->RedrawCount() : 0;
}

DialogUnits WxTestAccess::UnitsOf(const CDialog& dialog) {
    DialogWindow* w = Window(dialog);
    return w != nullptr ? w->Units() : DialogUnits{};
}

wxRect WxTestAccess::ExpectedRect(const CDialog& dialog, const ControlTemplate& control) {
    DialogWindow* w = Window(dialog);
    // Computed from the template, while AllocatedRect reports what GTK really gave; a layout test
    // compares the two.
    return w != nullptr ? w->TemplateRect(control) : wxRect();
}

wxSize WxTestAccess::ExpectedClientSize(const CDialog& dialog) {
    DialogWindow* w = Window(dialog);
    return w != nullptr ? w->TemplateClientSize() : wxSize();
}

std::optional<wxRect> WxTestAccess::AllocatedRect(wxWindow* widget) {
    if (widget == nullptr) {
        return std::nullopt;
    }
    const auto a = gtk::WidgetAllocation(widget->GetHandle());
    if (!a) {
        return std::nullopt;
    }
    return wxRect(a->x, a->y, a->width, a->height);
}

std::optional<bool> WxTestAccess::ShowsTextPlainly(wxWindow* edit) {
    // The cast gives null for a null pointer too, so no separate check is needed. Multi-line edits
    // are left out because GTK builds them from a text view, not from the entry widget asked about
    // below.
    auto* text = dynamic_cast<wxTextCtrl*>(edit);
    if (text == nullptr || text->IsMultiLine()) {
        return std::nullopt;
    }
    return gtk::EntryTextVisible(text->GetHandle());
}

unsigned long WxTestAccess::XWindowOf(wxWindow* window) {
    return window != nullptr ? gtk::XWindowId(window->GetHandle()) : 0;
}

void WxTestAccess::FlushUpdates() {
    Backend().FlushAll();
}

bool WxTestAccess::Click(CDialog& dialog, int id) {
    DialogWindow* w = Window(dialog);
    return w != nullptr && w->ClickControl(id);
}

bool WxTestAccess::Type(CDialog& dialog, int id, const std::string& text) {
    DialogWindow* w = Window(dialog);
    return w != nullptr && w->TypeText(id, text);
}

void WxTestAccess::PressEnter(CDialog& dialog) {
    if (DialogWindow* w = Window(dialog)) {
        w->PressEnter();
    }
}

void WxTestAccess::PressEscape(CDialog& dialog) {
    if (DialogWindow* w = Window(dialog)) {
        w->PressEscape();
    }
}

}  // namespace ui::wx
