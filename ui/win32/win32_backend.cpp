#include "ui/win32/win32_backend.h"

// The window layer's headers before Windows': these define macros (MB_OK, IDOK, SF_RTF,
// SendMessage, ...) with the names of the layer's own constants and functions, which hold the
// same values.
#include "platform/ui_language.h"
#include "ui/dialog.h"
#include "ui/line_wrap.h"
#include "ui/win32/dialog_resource.h"
// clang-format off
#include <windows.h>
// windows.h first: the others need its types.
#include <commctrl.h>
#include <commdlg.h>
#include <objbase.h>
#include <richedit.h>
#include <shellapi.h>
// clang-format on
// The layer's GetWindowText, not Windows' ANSI one.
#undef GetWindowText

#include <algorithm>
#include <atomic>
#include <cwchar>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace ui::win32 {
namespace {

// Taken from the WM_APP range, which Windows leaves to applications, so it cannot clash with a
// system message.
constexpr UINT kRunTask = WM_APP + 1;
constexpr wchar_t kQueueClass[] = L"velqa.tasks";

// Asks for the length first, then converts. The byte count is passed explicitly, so n includes no
// terminator and the wstring supplies its own. Empty input returns early because the API treats a
// length of 0 as an error.
std::wstring Wide(std::string_view utf8) {
    if (utf8.empty()) {
        return {};
    }
    const int n =
        ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(n), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
    return out;
}

// The reverse of Wide, with the same two passes and the same early return for empty input.
std::string Narrow(std::wstring_view wide) {
    if (wide.empty()) {
        return {};
    }
    const int n = ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()),
                                        nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(n), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), out.data(), n,
                          nullptr, nullptr);
    return out;
}

// Where an edit that wraps its lines may break them: at spaces and tabs only. The edit
// control's own procedure also breaks at a no-break space, which binds a line's short words
// (ui/line_wrap.h).
bool IsBreak(wchar_t c) {
    return c == L' ' || c == L'\t';
}

int CALLBACK WrapAtSpaces(LPWSTR text, int current, int length, int action) {
    switch (action) {
        case WB_ISDELIMITER:
            return current >= 0 && current < length && IsBreak(text[current]) ? TRUE : FALSE;
        case WB_LEFT: {
            if (current <= 0) {
                return 0;
            }
            int index = current - 1;
            while (index > 0 && IsBreak(text[index])) {
                --index;
            }
            while (index > 0 && !IsBreak(text[index])) {
                --index;
            }
            return IsBreak(text[index]) ? index + 1 : index;
        }
        case WB_RIGHT: {
            int index = current < 0 ? 0 : current;
            while (index < length && !IsBreak(text[index])) {
                ++index;
            }
            while (index < length && IsBreak(text[index])) {
                ++index;
            }
            return index;
        }
        default:
            return 0;
    }
}

int CALLBACK NoteFontFound(const LOGFONTW*, const TEXTMETRICW*, DWORD, LPARAM found) {
    *reinterpret_cast<bool*>(found) = true;
    return 0;
}

// Whether the font `face` is installed with the Japanese (Shift-JIS) character set.
bool DrawsJapanese(const std::u16string& face) {
    LOGFONTW query{};
    query.lfCharSet = SHIFTJIS_CHARSET;
    std::copy_n(face.begin(), std::min<std::size_t>(face.size(), LF_FACESIZE - 1),
                query.lfFaceName);
    bool found = false;
    const HDC screen = ::GetDC(nullptr);
    ::EnumFontFamiliesExW(screen, &query, &NoteFontFound, reinterpret_cast<LPARAM>(&found), 0);
    ::ReleaseDC(nullptr, screen);
    return found;
}

// The desktop's dialog font: the message font of the non-client metrics, in points at the
// screen's resolution, as the system's own message boxes draw their text. A Japanese user
// interface needs Japanese glyphs: where the message font has none (wine's is Tahoma, and for
// the logical dialog font it falls back to a bitmap font), the first Japanese user-interface
// font installed takes its place.
DialogFont SystemDialogFont() {
    NONCLIENTMETRICSW metrics{};
    metrics.cbSize = sizeof metrics;
    if (!::SystemParametersInfoW(SPI_GETNONCLIENTMETRICS, sizeof metrics, &metrics, 0)) {
        return {};
    }
    const HDC screen = ::GetDC(nullptr);
    const int dpi = screen != nullptr ? ::GetDeviceCaps(screen, LOGPIXELSY) : 96;
    if (screen != nullptr) {
        ::ReleaseDC(nullptr, screen);
    }
    const LONG height = metrics.lfMessageFont.lfHeight;
    DialogFont font;
    const wchar_t* face = metrics.lfMessageFont.lfFaceName;
    font.face.assign(face, face + ::wcsnlen(face, LF_FACESIZE));
    font.points = ::MulDiv(height < 0 ? -height : height, 72, dpi > 0 ? dpi : 96);
    constexpr std::uint16_t kJapanese = 0x0411;
    if (platform::UserInterfaceLanguage() == kJapanese && !DrawsJapanese(font.face)) {
        for (const char16_t* japanese :
             {u"Yu Gothic UI", u"Meiryo UI", u"MS UI Gothic", u"IPAPGothic", u"IPAGothic"}) {
            if (DrawsJapanese(japanese)) {
                font.face = japanese;
                break;
            }
        }
    }
    return font;
}

std::wstring WindowText(HWND window) {
    const int length = ::GetWindowTextLengthW(window);
    // One extra character for the terminator that GetWindowTextW writes.
    std::wstring text(static_cast<std::size_t>(length) + 1, L'\0');
    const int got = ::GetWindowTextW(window, text.data(), length + 1);
    // The reported length may be larger than the text really is, so the string is cut to what was
    // copied; this also drops the terminator. A failed read gives an empty string.
    text.resize(static_cast<std::size_t>(got > 0 ? got : 0));
    return text;
}

// EM_STREAMIN's reader of a document held in memory.
struct StreamSource {
    std::string_view rest;
};

// The control calls this repeatedly until it delivers 0 bytes. With 10 bytes left and a 4-byte
// buffer the calls deliver 4, 4, 2 and then 0. The view in the cookie shrinks each time and so
// serves as the read position.
DWORD CALLBACK ReadDocument(DWORD_PTR cookie, LPBYTE buffer, LONG size, LONG* delivered) {
    auto* source = reinterpret_cast<StreamSource*>(cookie);
    const auto n = std::min<std::size_t>(source->rest.size(), static_cast<std::size_t>(size));
    std::copy_n(source->rest.data(), n, buffer);
    source->rest.remove_prefix(n);
    *delivered = static_cast<LONG>(n);
    // Zero means no error; any other value would abort the streaming.
    return 0;
}

// Replaces the document of the rich edit `window` with `document` read as `format`.
void StreamInto(HWND window, const std::string& document, unsigned format) {
    // May live on the stack, and may view the caller's string, because SendMessageW returns only
    // after the whole document has been read.
    StreamSource source{document};
    EDITSTREAM stream{};
    stream.dwCookie = reinterpret_cast<DWORD_PTR>(&source);
    stream.pfnCallback = &ReadDocument;
    // Any format other than SF_RTF is loaded as plain text, with the code page carried in the high
    // word of the flags.
    const WPARAM flags =
        format == SF_RTF ? SF_RTF : static_cast<WPARAM>(SF_TEXT | SF_USECODEPAGE | (CP_UTF8 << 16));
    ::SendMessageW(window, EM_STREAMIN, flags, reinterpret_cast<LPARAM>(&stream));
}

class Win32Backend;

// One open dialog: its window and the peers of its controls.
struct OpenDialog {
    // The record is a local of RunModal and lives exactly as long as that call. The window's
    // DWLP_USER slot, the backend's stack, the dialog's listeners and the peers all point to it.
    Win32Backend* backend = nullptr;
    CDialog* dialog = nullptr;
    // Null until WM_INITDIALOG arrives; code that may run earlier has to test it.
    HWND window = nullptr;
    bool ending = false;  // EndDialog was called on the window
    int updating = 0;     // > 0 while the program changes a control (its notifications are ours)
    // Owns the peers; the controls hold plain pointers to them, which RunModal clears before this
    // vector goes.
    std::vector<std::unique_ptr<ControlPeer>> peers;
};

bool IsButtonKind(ControlKind kind) {
    return kind == ControlKind::PushButton || kind == ControlKind::CheckBox ||
           kind == ControlKind::RadioButton;
}

bool IsEditKind(ControlKind kind) {
    return kind == ControlKind::Edit || kind == ControlKind::RichEdit;
}

// Mirrors a control's state onto its window.
class WindowPeer final : public ControlPeer {
  public:
    WindowPeer(OpenDialog& owner, HWND window) : owner_(owner), window_(window) {}

    // Windows sends notifications such as EN_CHANGE from inside the calls made by Apply. While the
    // counter is above 0 DialogProc ignores them, so a value set by the program is not stored back
    // as if the user had typed it. A counter, unlike a flag, stays right when changes nest.
    void Changed(Control& c, ControlChange what) override {
        ++owner_.updating;
        Apply(c, what);
        --owner_.updating;
    }

    // Everything at once, as the dialog opens.
    void ApplyAll(Control& c) {
        Changed(c, ControlChange::Text);
        Changed(c, ControlChange::Enabled);
        Changed(c, ControlChange::Visible);
        if (c.Kind() == ControlKind::CheckBox || c.Kind() == ControlKind::RadioButton) {
            Changed(c, ControlChange::Checked);
        }
        if (c.Kind() == ControlKind::ProgressBar) {
            Changed(c, ControlChange::Range);
            Changed(c, ControlChange::Position);
        }
        if (IsEditKind(c.Kind())) {
            SetInnerMargins();
            if (WrapsAtWords(c)) {
                ::SendMessageW(window_, EM_SETWORDBREAKPROC, 0,
                               reinterpret_cast<LPARAM>(&WrapAtSpaces));
            }
            if (c.GetLimitText() > 0) {
                Changed(c, ControlChange::TextLimit);
            }
            Changed(c, ControlChange::PasswordChar);
        }
        if (c.Kind() == ControlKind::RichEdit) {
            Changed(c, ControlChange::WordWrap);
        }
    }

    // The control's text as its window shows it: where lines wrap, short words are bound to
    // the word before them (ui/line_wrap.h).
    static std::string Shown(const Control& c, std::string_view text) {
        return WrapsAtWords(c) ? BindShortWords(text) : std::string(text);
    }

  private:
    // Room between an edit's text (or a password's dots) and its border: two dialog units
    // each side, as the dialog's font measures them.
    void SetInnerMargins() {
        RECT margin{0, 0, 2, 0};
        const HWND dialog = ::GetParent(window_);
        if (dialog == nullptr || !::MapDialogRect(dialog, &margin)) {
            return;
        }
        ::SendMessageW(window_, EM_SETMARGINS, EC_LEFTMARGIN | EC_RIGHTMARGIN,
                       MAKELPARAM(margin.right, margin.right));
    }

    void Apply(Control& c, ControlChange what) {
        switch (what) {
            case ControlChange::Text:
                if (c.Kind() == ControlKind::RichEdit) {
                    StreamInto(window_, c.Document(), c.DocumentFormat());
                } else {
                    ::SetWindowTextW(window_, Wide(Shown(c, c.GetWindowText())).c_str());
                }
                break;
            case ControlChange::TextAppended: {
                const std::wstring piece =
                    Wide(Shown(c, std::string_view(c.GetWindowText()).substr(c.AppendedFrom())));
                const int end = ::GetWindowTextLengthW(window_);
                ::SendMessageW(window_, EM_SETSEL, end, end);
                ::SendMessageW(window_, EM_REPLACESEL, FALSE,
                               reinterpret_cast<LPARAM>(piece.c_str()));
                break;
            }
            case ControlChange::Enabled:
                ::EnableWindow(window_, c.IsWindowEnabled() ? TRUE : FALSE);
                break;
            case ControlChange::Visible:
                ::ShowWindow(window_, c.IsWindowVisible() ? SW_SHOWNA : SW_HIDE);
                break;
            case ControlChange::Checked:
                ::SendMessageW(window_, BM_SETCHECK,
                               c.GetCheck() != 0 ? BST_CHECKED : BST_UNCHECKED, 0);
                break;
            case ControlChange::Range:
                ::SendMessageW(window_, PBM_SETRANGE32, c.RangeLower(), c.RangeUpper());
                break;
            case ControlChange::Position:
                ::SendMessageW(window_, PBM_SETPOS, c.GetPos(), 0);
                break;
            case ControlChange::TextLimit:
                if (c.Kind() == ControlKind::RichEdit) {
                    ::SendMessageW(window_, EM_EXLIMITTEXT, 0, c.GetLimitText());
                } else {
                    ::SendMessageW(window_, EM_LIMITTEXT, c.GetLimitText(), 0);
                }
                break;
            case ControlChange::PasswordChar: {
                const char32_t ch = c.GetPasswordChar();
                ::SendMessageW(window_, EM_SETPASSWORDCHAR, ch > 0xFFFF ? L'*' : ch, 0);
                ::InvalidateRect(window_, nullptr, TRUE);
                break;
            }
            case ControlChange::Selection:
                ::SendMessageW(window_, EM_SETSEL, c.SelStart(), c.SelEnd());
                break;
            case ControlChange::ScrollCaret:
                ::SendMessageW(window_, EM_SCROLLCARET, 0, 0);
                break;
            case ControlChange::Focus:
                if (c.HasFocus() && owner_.window != nullptr) {
                    ::SendMessageW(owner_.window, WM_NEXTDLGCTL, reinterpret_cast<WPARAM>(window_),
                                   TRUE);
                }
                break;
            case ControlChange::WordWrap:
                if (c.Kind() == ControlKind::RichEdit) {
                    ::SendMessageW(window_, EM_SETTARGETDEVICE, 0, c.WordWrap() ? 0 : 1);
                }
                break;
        }
    }

    // A reference to RunModal's local record, so a peer must not outlive that call.
    OpenDialog& owner_;
    HWND window_;
};

INT_PTR CALLBACK DialogProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

class Win32Backend final : public Backend {
  public:
    // Stores the backend in the queue window, where QueueProc finds it. The thread id is what
    // RunModal checks its caller against.
    Win32Backend(HWND queue, DWORD uiThread) : queue_(queue), uiThread_(uiThread) {
        ::SetWindowLongPtrW(queue_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
    }

    void RunModal(CDialog& dialog) override {
        if (::GetCurrentThreadId() != uiThread_) {
            // Windows belong to the thread that made the backend.
            dialog.EndDialog(IDCANCEL);
            return;
        }
        OpenDialog open;
        open.backend = this;
        open.dialog = &dialog;
        const HWND owner = stack_.empty() ? nullptr : stack_.back()->window;
        stack_.push_back(&open);
        ++depth_;
        dialog.SetTitleListener([&open](const std::string& title) {
            if (open.window != nullptr) {
                ::SetWindowTextW(open.window, Wide(title).c_str());
            }
        });
        dialog.SetRedrawListener([&open] {
            if (open.window != nullptr) {
                ::RedrawWindow(open.window, nullptr, nullptr,
                               RDW_INVALIDATE | RDW_ERASE | RDW_UPDATENOW | RDW_ALLCHILDREN);
            }
        });
        static const DialogFont systemFont = SystemDialogFont();
        const std::vector<std::uint32_t> resource =
            BuildDialogResource(dialog.Template(), dialog.GetWindowText(),
                                DialogFontFor(dialog.Template(), &systemFont));
        const INT_PTR result = ::DialogBoxIndirectParamW(
            ::GetModuleHandleW(nullptr), reinterpret_cast<LPCDLGTEMPLATEW>(resource.data()), owner,
            &DialogProc, reinterpret_cast<LPARAM>(&open));
        if (result == -1 || !dialog.Ended()) {
            dialog.EndDialog(IDCANCEL);  // the window could not be made, or went on its own
        }
        for (const auto& c : dialog.Controls()) {
            c->SetPeer(nullptr);
        }
        dialog.SetTitleListener(nullptr);
        dialog.SetRedrawListener(nullptr);
        stack_.pop_back();
        --depth_;
        CheckEnded();
    }

    void Post(std::function<void()> task) override {
        {
            // The task is queued before its message is posted, so the message cannot arrive ahead
            // of it. The lock is released before PostMessageW.
            std::lock_guard lock(mutex_);
            tasks_.push_back(std::move(task));
        }
        // One message per task: every modal loop of the thread runs them, in their order.
        ::PostMessageW(queue_, kRunTask, 0, 0);
    }

    int ShowMessageBox(const MessageBoxRequest& request) override {
        const HWND owner = stack_.empty() ? nullptr : stack_.back()->window;
        // The flags pass straight through because the layer's constants have the Win32 values. The
        // box runs a message loop of its own, so posted tasks go on running while it is open.
        const int answer = ::MessageBoxW(owner, Wide(request.text).c_str(),
                                         Wide(request.title).c_str(), request.flags);
        CheckEnded();
        // Zero means that the box could not be shown. A yes/no question then counts as answered
        // No: flags 0x24 masked with 0x0F give 4, MB_YESNO, so the result is IDNO. Other boxes
        // yield IDOK.
        if (answer == 0) {
            return (request.flags & MB_TYPEMASK) == MB_YESNO ? IDNO : IDOK;
        }
        return answer;
    }

    std::optional<std::string> ShowSaveDialog(const SaveFileRequest& request) override {
        // Serves as input and output: it starts with the proposed name and receives the chosen
        // path. The copy below is cut to 32767 characters so that a terminator remains.
        std::wstring file(32768, L'\0');
        const std::wstring name = Wide(request.defaultName);
        std::copy_n(name.begin(), std::min(name.size(), file.size() - 1), file.begin());
        // The API wants pairs of description and pattern, each ended by a NUL, with one more NUL
        // after the last. The two pushed here end the strings and c_str supplies the closing one.
        std::wstring filter = Wide(request.filterDescription);
        filter.push_back(L'\0');
        filter += Wide(request.filterPattern);
        filter.push_back(L'\0');
        // The text after the last dot becomes the extension added to names typed without one:
        // "*.pdf" gives "pdf". For "*.*" the result is "*", which is no real extension, so none is
        // set.
        const std::size_t dot = request.filterPattern.rfind('.');
        const std::wstring extension =
            dot == std::string::npos ? std::wstring() : Wide(request.filterPattern.substr(dot + 1));
        OPENFILENAMEW ofn{};
        ofn.lStructSize = sizeof ofn;
        ofn.hwndOwner = stack_.empty() ? nullptr : stack_.back()->window;
        ofn.lpstrFilter = filter.c_str();
        ofn.lpstrFile = file.data();
        ofn.nMaxFile = static_cast<DWORD>(file.size());
        ofn.lpstrDefExt = extension.empty() || extension == L"*" ? nullptr : extension.c_str();
        ofn.Flags = OFN_OVERWRITEPROMPT | OFN_NOCHANGEDIR | OFN_PATHMUSTEXIST | OFN_EXPLORER |
                    OFN_HIDEREADONLY;
        // The call returns 0 both when the user cancels and when the dialog fails; the caller gets
        // nullopt in either case.
        const bool chosen = ::GetSaveFileNameW(&ofn) != 0;
        CheckEnded();
        if (!chosen) {
            return std::nullopt;
        }
        // Through c_str, so that the string ends at the first NUL and not after all 32768
        // characters.
        return Narrow(file.c_str());
    }

    bool OpenDocument(const std::string& path) override {
        // The shell may use COM on this thread.
        const HRESULT com =
            ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
        // ShellExecuteW returns a number disguised as a handle: values above 32 mean success,
        // lower ones are error codes.
        const auto result = reinterpret_cast<INT_PTR>(
            ::ShellExecuteW(nullptr, L"open", Wide(path).c_str(), nullptr, nullptr, SW_SHOWNORMAL));
        // Each successful CoInitializeEx needs its CoUninitialize, also when COM was already
        // running on the thread (S_FALSE). If the thread uses another COM mode the call fails and
        // there is nothing to undo.
        if (SUCCEEDED(com)) {
            ::CoUninitialize();
        }
        return result > 32;
    }

    bool LoopRunning() const override { return depth_.load() > 0; }

    // Runs the oldest queued task (queue window, user-interface thread).
    void RunOneTask() {
        std::function<void()> task;
        {
            // The task is moved out and the lock released before it runs. A task may itself call
            // Post, which would deadlock on this mutex, or open a dialog whose loop runs the tasks
            // behind it.
            std::lock_guard lock(mutex_);
            if (tasks_.empty()) {
                return;
            }
            task = std::move(tasks_.front());
            tasks_.pop_front();
        }
        task();
        CheckEnded();
    }

    // Ends the window of every dialog that the program ended.
    void CheckEnded() {
        for (OpenDialog* open : stack_) {
            // Skips a dialog whose window does not exist yet; InitDialog calls this again once it
            // does. The ending flag makes EndDialog run once per window. EndDialog merely tells
            // the modal loop to stop, so the stack does not change during this walk.
            if (open->window != nullptr && !open->ending && open->dialog->Ended()) {
                open->ending = true;
                ::EndDialog(open->window, open->dialog->Result());
            }
        }
    }

    HWND WindowOf(const CDialog& dialog) const {
        for (const OpenDialog* open : stack_) {
            if (open->dialog == &dialog) {
                return open->window;
            }
        }
        return nullptr;
    }

  private:
    HWND queue_;
    DWORD uiThread_;
    // Innermost dialog last; points to locals of the RunModal calls in progress.
    std::vector<OpenDialog*> stack_;
    // Follows the size of the stack as an atomic, because worker threads ask LoopRunning before
    // they post work and may not touch the stack itself.
    std::atomic<int> depth_{0};
    // Guards tasks_, which any thread may fill.
    std::mutex mutex_;
    std::deque<std::function<void()>> tasks_;
};

std::atomic<Win32Backend*> g_backend{nullptr};

// Messages sent while the window is being created arrive before the constructor has stored the
// backend pointer, hence the null test.
LRESULT CALLBACK QueueProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == kRunTask) {
        auto* backend = reinterpret_cast<Win32Backend*>(::GetWindowLongPtrW(window, GWLP_USERDATA));
        if (backend != nullptr) {
            backend->RunOneTask();
        }
        return 0;
    }
    return ::DefWindowProcW(window, message, wParam, lParam);
}

// The check state of every check box and radio button, as the user left it.
void StoreChecks(OpenDialog& open) {
    for (const auto& c : open.dialog->Controls()) {
        if (c->Kind() == ControlKind::CheckBox || c->Kind() == ControlKind::RadioButton) {
            const HWND item = ::GetDlgItem(open.window, c->Id());
            c->StoreUserCheck(::SendMessageW(item, BM_GETCHECK, 0, 0) == BST_CHECKED ? 1 : 0);
        }
    }
}

// Tells each control whether it has the focus, so the previous holder is cleared in the same pass.
void StoreFocus(OpenDialog& open, int id) {
    for (const auto& c : open.dialog->Controls()) {
        c->StoreFocus(c->Id() == id);
    }
}

// The program's icon (its icon resource 1, when it has one) in the caption and the task bar.
void SetProgramIcon(HWND window) {
    const HINSTANCE instance = ::GetModuleHandleW(nullptr);
    const struct {
        WPARAM which;
        int width, height;
    } icons[] = {
        {ICON_SMALL, ::GetSystemMetrics(SM_CXSMICON), ::GetSystemMetrics(SM_CYSMICON)},
        {ICON_BIG, ::GetSystemMetrics(SM_CXICON), ::GetSystemMetrics(SM_CYICON)},
    };
    for (const auto& icon : icons) {
        // LR_SHARED leaves the icon with the system, so nobody has to destroy it. The call returns
        // null when there is no such resource, and the window then keeps its default icon.
        const HANDLE image = ::LoadImageW(instance, MAKEINTRESOURCEW(1), IMAGE_ICON, icon.width,
                                          icon.height, LR_SHARED);
        if (image != nullptr) {
            ::SendMessageW(window, WM_SETICON, icon.which, reinterpret_cast<LPARAM>(image));
        }
    }
}

// Runs inside WM_INITDIALOG, before the dialog is shown. The window handle is recorded first
// because peers and CheckEnded rely on it, and the peers are attached before RunInitDialog so that
// whatever the dialog changes there reaches its windows. The result tells Windows whether to set
// the focus itself.
BOOL InitDialog(HWND window, OpenDialog& open) {
    open.window = window;
    SetProgramIcon(window);
    CDialog& dialog = *open.dialog;
    // The child windows come in template order (several labels may share an id).
    HWND item = ::GetWindow(window, GW_CHILD);
    for (const auto& c : dialog.Controls()) {
        // Controls without a child window to match are left without a peer.
        if (item == nullptr) {
            break;
        }
        const HWND next = ::GetWindow(item, GW_HWNDNEXT);
        auto peer = std::make_unique<WindowPeer>(open, item);
        peer->ApplyAll(*c);
        c->SetPeer(peer.get());
        open.peers.push_back(std::move(peer));
        item = next;
    }
    BOOL managerFocus = FALSE;
    // When RunInitDialog returns false, the dialog has chosen the focus and managerFocus stays
    // FALSE, so Windows does not move it.
    if (dialog.RunInitDialog()) {
        // The dialog leaves the focus to the dialog manager: the first tab stop that takes it.
        managerFocus = TRUE;
        for (const auto& c : dialog.Controls()) {
            if (c->HasStyle(style::kTabStop) && c->IsWindowEnabled() && c->IsWindowVisible()) {
                // Setting the focus through the dialog also records it in the controls, which the
                // choice made by Windows would not do here, so FALSE is returned afterwards.
                dialog.GotoDlgCtrl(c->Id());
                managerFocus = FALSE;
                break;
            }
        }
    }
    // The dialog may have ended itself during its initialisation.
    open.backend->CheckEnded();
    return managerFocus;
}

INT_PTR CALLBACK DialogProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_INITDIALOG) {
        ::SetWindowLongPtrW(window, DWLP_USER, lParam);
        return InitDialog(window, *reinterpret_cast<OpenDialog*>(lParam));
    }
    auto* open = reinterpret_cast<OpenDialog*>(::GetWindowLongPtrW(window, DWLP_USER));
    if (open == nullptr || message != WM_COMMAND || open->updating > 0 || open->ending) {
        return FALSE;
    }
    const int id = LOWORD(wParam);
    const int code = HIWORD(wParam);
    const auto item = reinterpret_cast<HWND>(lParam);
    Control* control = open->dialog->GetDlgItem(id);
    if (item == nullptr || code == BN_CLICKED) {
        // A click, or Enter and Escape from the dialog manager (IDOK, IDCANCEL).
        if (control != nullptr && !IsButtonKind(control->Kind()) && item != nullptr) {
            return FALSE;
        }
        if (control == nullptr && id != IDOK && id != IDCANCEL) {
            return FALSE;
        }
        StoreChecks(*open);
        open->dialog->SendCommand(id);
        open->backend->CheckEnded();
        return TRUE;
    }
    if (control == nullptr) {
        return FALSE;
    }
    switch (code) {
        case EN_CHANGE:
            control->StoreUserText(WrapsAtWords(*control) ? UnbindWords(Narrow(WindowText(item)))
                                                          : Narrow(WindowText(item)));
            return TRUE;
        case EN_SETFOCUS:
            // The dialog manager selects an edit's whole text when it gives it the focus (as
            // after a message box whose owner's focused button was disabled); in a box of
            // several lines, such as the status log, that only hides what it says. The
            // selection goes once the manager is done.
            if (control->HasStyle(style::kMultiline) || control->HasStyle(style::kReadOnly)) {
                ::PostMessageW(item, EM_SETSEL, static_cast<WPARAM>(-1), 0);
            }
            StoreFocus(*open, id);
            return TRUE;
        case BN_SETFOCUS:
            StoreFocus(*open, id);
            return TRUE;
        default:
            return FALSE;
    }
}

}  // namespace

std::unique_ptr<Backend> MakeWin32Backend() {
    INITCOMMONCONTROLSEX controls{};
    controls.dwSize = sizeof controls;
    controls.dwICC = ICC_STANDARD_CLASSES | ICC_PROGRESS_CLASS | ICC_WIN95_CLASSES;
    // From System32 only: by its bare name it would be looked for beside the program first.
    if (!::InitCommonControlsEx(&controls) ||
        ::LoadLibraryExW(L"Msftedit.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32) == nullptr) {
        return nullptr;
    }
    const HINSTANCE instance = ::GetModuleHandleW(nullptr);
    WNDCLASSEXW queueClass{};
    queueClass.cbSize = sizeof queueClass;
    queueClass.lpfnWndProc = &QueueProc;
    queueClass.hInstance = instance;
    queueClass.lpszClassName = kQueueClass;
    if (::RegisterClassExW(&queueClass) == 0 && ::GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
        return nullptr;
    }
    const HWND queue = ::CreateWindowExW(0, kQueueClass, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                         instance, nullptr);
    if (queue == nullptr) {
        return nullptr;
    }
    auto backend = std::make_unique<Win32Backend>(queue, ::GetCurrentThreadId());
    g_backend.store(backend.get());
    return backend;
}

// Returns the HWND as void* so that the header does not need windows.h. Null before a backend is
// made or when the dialog is not open.
void* WindowOf(const CDialog& dialog) {
    Win32Backend* backend = g_backend.load();
    return backend == nullptr ? nullptr : backend->WindowOf(dialog);
}

}  // namespace ui::win32
