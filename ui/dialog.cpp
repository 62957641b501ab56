/*
 * Runs modal dialogs on plain-state controls. DoModal builds the controls from the template, lets
 * the current backend run its loop and frees them when the loop returns. Values move between
 * members and controls through the exchange functions, which UpdateData reaches by way of the
 * virtual DoDataExchange. Input comes in through SendCommand and SendMessage, where a registered
 * handler goes before the default for the id. EndDialog only marks the dialog as ended and wakes
 * the loop; the controls go once the loop has returned.
 */
#include "ui/dialog.h"

#include <atomic>
#include <mutex>
#include <unordered_map>

#include "platform/utf.h"
#include "ui/backend.h"

namespace ui {
namespace {

// Live dialogs by handle. Read on the user-interface thread only; the lock keeps the map
// itself sound when a handle is looked up while another dialog opens.
std::mutex& RegistryMutex() {
    static auto* m = new std::mutex;
    return *m;
}
std::unordered_map<WindowHandle, CDialog*>& Registry() {
    static auto* r = new std::unordered_map<WindowHandle, CDialog*>;
    return *r;
}
std::atomic<WindowHandle> g_nextHandle{1};

bool IsRadio(const Control* c) {
    return c != nullptr && c->Kind() == ControlKind::RadioButton;
}

}  // namespace

void DDX_Text(DataExchange& dx, int id, std::string& value) {
    Control* c = dx.Dialog().GetDlgItem(id);
    if (c == nullptr) {
        return;
    }
    if (dx.Saving()) {
        value = c->GetWindowText();
    } else {
        c->SetWindowTextUnlimited(value);
    }
}

void GrowingText::Assign(std::string text) {
    text_ = std::move(text);
    ++generation_;
    // The recorded byte count belongs to the old text; without the reset a load could append a
    // tail of the new text to the old one.
    exchanged_.reset();
}

void DDX_Text(DataExchange& dx, int id, GrowingText& value) {
    Control* c = dx.Dialog().GetDlgItem(id);
    if (c == nullptr) {
        return;
    }
    // An equal revision proves that the edit still holds exactly the first `bytes` bytes of text_,
    // as the last exchange left them.
    const bool unchangedSince = value.exchanged_ && value.exchanged_->revision == c->TextRevision();
    if (dx.Saving()) {
        if (!unchangedSince || value.exchanged_->bytes != value.text_.size()) {
            value.Assign(c->GetWindowText());
        }
    } else if (unchangedSince && value.exchanged_->bytes <= value.text_.size()) {
        // After a load at 100 bytes and an Append of 20, only bytes 100 to 119 are sent.
        c->AppendText(std::string_view(value.text_).substr(value.exchanged_->bytes));
    } else {
        c->SetWindowTextUnlimited(value.text_);
    }
    // Taken after the update, since setting or appending text gives the edit a new revision.
    value.exchanged_ = GrowingText::Exchanged{c->TextRevision(), value.text_.size()};
}

void DDX_Check(DataExchange& dx, int id, int& value) {
    Control* c = dx.Dialog().GetDlgItem(id);
    if (c == nullptr) {
        return;
    }
    if (dx.Saving()) {
        value = c->GetCheck();
    } else {
        c->SetCheck(value != 0 ? 1 : 0);
    }
}

void DDX_Radio(DataExchange& dx, int firstId, int& value) {
    const std::vector<Control*> group = dx.Dialog().RadioGroup(firstId);
    if (group.empty()) {
        return;
    }
    if (dx.Saving()) {
        value = -1;
    }
    int index = 0;
    for (Control* c : group) {
        if (dx.Saving()) {
            if (c->GetCheck() != 0) {
                value = index;
            }
        } else {
            // A value of -1, or one past the last button, matches no index and so clears the whole
            // group.
            c->SetCheck(index == value ? 1 : 0);
        }
        ++index;
    }
}

void DDX_Control(DataExchange& dx, int id, Control*& control) {
    control = dx.Dialog().GetDlgItem(id);
}

// On save this works on `value` and not on the control, so DoDataExchange must call it after the
// DDX_Text that fills `value`.
void DDV_MaxChars(DataExchange& dx, int id, std::string& value, int units) {
    if (dx.Saving()) {
        if (platform::Utf16Length(value) > static_cast<std::size_t>(units)) {
            value = platform::CutToUtf16Units(value, static_cast<std::size_t>(units));
        }
    } else if (Control* c = dx.Dialog().GetDlgItem(id)) {
        c->SetLimitText(units);
    }
}

// Keeps a reference to the template, which must outlive the dialog.
CDialog::CDialog(const DialogTemplate& tmpl) : tmpl_(tmpl), title_(tmpl.caption) {}

CDialog::~CDialog() {
    DestroyControls();
}

int CDialog::DoModal() {
    MarkUiThread();
    // Cleared before the loop starts, so that one dialog object can be run again; a leftover
    // ended_ would stop the loop at once.
    ended_ = false;
    result_ = 0;
    CreateControls();
    CurrentBackend().RunModal(*this);
    DestroyControls();
    return result_;
}

bool CDialog::OnInitDialog() {
    UpdateData(false);
    return true;
}

void CDialog::DoDataExchange(DataExchange&) {}

void CDialog::OnOK() {
    if (UpdateData(true)) {
        EndDialog(IDOK);
    }
}

void CDialog::OnCancel() {
    EndDialog(IDCANCEL);
}

bool CDialog::UpdateData(bool save) {
    DataExchange dx(*this, save);
    DoDataExchange(dx);
    return true;
}

void CDialog::EndDialog(int result) {
    if (ended_) {
        return;
    }
    ended_ = true;
    result_ = result;
    // Wake the loop so it sees the end even when nothing else is queued.
    CurrentBackend().Post([] {});
}

Control* CDialog::GetDlgItem(int id) {
    for (auto& c : controls_) {
        if (c->Id() == id) {
            return c.get();
        }
    }
    return nullptr;
}

// Finds the button, walks back to the group's start, then collects forwards. With radio buttons 10
// (group style), 11, 12 and 13 (group style), asking for 12 walks back to 10 and returns 10, 11
// and 12.
std::vector<Control*> CDialog::RadioGroup(int id) {
    std::size_t self = 0;
    while (self < controls_.size() && controls_[self]->Id() != id) {
        ++self;
    }
    if (self == controls_.size() || !IsRadio(controls_[self].get())) {
        return {};
    }
    std::size_t first = self;
    while (first > 0 && !controls_[first]->HasStyle(style::kGroup) &&
           IsRadio(controls_[first - 1].get())) {
        --first;
    }
    std::vector<Control*> group;
    for (std::size_t i = first; i < controls_.size(); ++i) {
        Control* c = controls_[i].get();
        if (i != first && (c->HasStyle(style::kGroup) || !IsRadio(c))) {
            break;
        }
        group.push_back(c);
    }
    return group;
}

void CDialog::SetWindowText(const std::string& title) {
    title_ = title;
    if (titleListener_) {
        titleListener_(title_);
    }
}

// Only controls whose focus changes are told. An unknown id takes the focus from whichever control
// had it, and FocusedId then returns 0.
void CDialog::GotoDlgCtrl(int id) {
    for (auto& c : controls_) {
        const bool focus = c->Id() == id;
        if (c->HasFocus() != focus) {
            c->StoreFocus(focus);
            if (c->Peer() != nullptr) {
                c->Peer()->Changed(*c, ControlChange::Focus);
            }
        }
    }
}

int CDialog::FocusedId() const {
    for (const auto& c : controls_) {
        if (c->HasFocus()) {
            return c->Id();
        }
    }
    return 0;
}

void CDialog::RedrawWindow() {
    if (redrawListener_) {
        redrawListener_();
    }
}

std::intptr_t CDialog::SendCommand(int id) {
    if (auto it = commands_.find(id); it != commands_.end()) {
        // Called through a copy, so a handler that replaces its own map entry does not destroy
        // itself while running.
        auto handler = it->second;
        handler();
        return 0;
    }
    if (id == IDOK) {
        OnOK();
    } else if (id == IDCANCEL) {
        OnCancel();
    }
    return 0;
}

std::intptr_t CDialog::SendMessage(unsigned message, std::uintptr_t wParam, std::intptr_t lParam) {
    if (auto it = messages_.find(message); it != messages_.end()) {
        auto handler = it->second;
        return handler(wParam, lParam);
    }
    return 0;
}

void CDialog::CreateControls() {
    DestroyControls();
    for (const auto& t : tmpl_.controls) {
        controls_.push_back(std::make_unique<Control>(t));
    }
    title_ = tmpl_.caption;
    // Each opening gets a new handle, so one kept from an earlier run finds no dialog.
    handle_ = g_nextHandle.fetch_add(1);
    std::lock_guard lock(RegistryMutex());
    Registry()[handle_] = this;
}

void CDialog::DestroyControls() {
    // A handle of 0 means already unregistered, which lets the destructor run this again after
    // DoModal.
    if (handle_ != 0) {
        std::lock_guard lock(RegistryMutex());
        Registry().erase(handle_);
        handle_ = 0;
    }
    controls_.clear();
}

bool CDialog::RunInitDialog() {
    return OnInitDialog();
}

void CDialog::SetTitleListener(std::function<void(const std::string&)> listener) {
    titleListener_ = std::move(listener);
}

void CDialog::SetRedrawListener(std::function<void()> listener) {
    redrawListener_ = std::move(listener);
}

CDialog* CDialog::FromHandle(WindowHandle handle) {
    std::lock_guard lock(RegistryMutex());
    auto it = Registry().find(handle);
    return it == Registry().end() ? nullptr : it->second;
}

void CDialog::OnCommandId(int id, std::function<void()> handler) {
    commands_[id] = std::move(handler);
}

void CDialog::OnMessageId(unsigned message,
                          std::function<std::intptr_t(std::uintptr_t, std::intptr_t)> handler) {
    messages_[message] = std::move(handler);
}

}  // namespace ui
