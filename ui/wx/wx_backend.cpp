#include "ui/wx/wx_backend.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string_view>

#include <wx/app.h>
#include <wx/artprov.h>
#include <wx/button.h>
#include <wx/filedlg.h>
#include <wx/filename.h>
#include <wx/fontenum.h>
#include <wx/iconbndl.h>
#include <wx/image.h>
#include <wx/log.h>
#include <wx/mstream.h>
#include <wx/settings.h>
#include <wx/sizer.h>
#include <wx/statbmp.h>
#include <wx/stattext.h>
#include <wx/thread.h>
#include <wx/utils.h>

#include "platform/utf.h"
#include "ui/icon/app_icon.h"
#include "ui/wx/gtk_shim.h"
#include "ui/wx/wx_internal.h"

namespace ui::wx {
namespace {

// The toolkit's application object. It parses no command line (the program's own arguments
// are no toolkit options) and runs no main loop: events are handled by the modal loops.
class ToolkitApp : public wxApp {
  public:
    bool OnInit() override { return true; }
};

void PrintAssert(const wxString& file, int line, const wxString& func, const wxString& cond,
                 const wxString& msg) {
    std::fprintf(
        stderr, "wx assertion failed: %s:%d %s: %s %s\n", static_cast<const char*>(file.utf8_str()),
        line, static_cast<const char*>(func.utf8_str()), static_cast<const char*>(cond.utf8_str()),
        static_cast<const char*>(msg.utf8_str()));
}

bool StartToolkit(int argc, char** argv) {
    static bool tried = false;
    static bool started = false;
    if (tried) {
        return started;
    }
    tried = true;
    // The toolkit may take its own options out of the argument list; give it a copy so the
    // caller's list stays as it was. The copy lives as long as the toolkit.
    static std::vector<std::string> argStore;
    static std::vector<char*> args;
    for (int i = 0; i < argc; ++i) {
        argStore.emplace_back(argv[i] != nullptr ? argv[i] : "");
    }
    for (auto& a : argStore) {
        args.push_back(a.data());
    }
    args.push_back(nullptr);
    int toolkitArgc = argc;

    // Assertions and log messages go to the standard error stream: a dialog the toolkit opens
    // by itself would block an unattended run.
    wxSetAssertHandler(PrintAssert);
    wxApp::SetInstance(new ToolkitApp);
    delete wxLog::SetActiveTarget(new wxLogStderr);
    if (!wxEntryStart(toolkitArgc, args.data())) {
        return false;
    }
    if (!wxTheApp->CallOnInit()) {
        return false;
    }
    wxTheApp->SetExitOnFrameDelete(false);
    wxImage::AddHandler(new wxPNGHandler);
    gtk::InstallCompactStyle();
    started = true;
    return true;
}

bool IsDialogFontAlias(std::string_view face) {
    for (std::string_view alias :
         {"MS Shell Dlg", "MS Shell Dlg 2", "MS Sans Serif", "Microsoft Sans Serif", "System"}) {
        if (face == alias) {
            return true;
        }
    }
    return false;
}

// The yes/no buttons and the save dialog's title follow the user-interface language, by the
// rule the text table uses: the locale is the first non-empty of LC_ALL, LC_MESSAGES and LANG
// ("C" when none is set); unless it is "C" or "POSIX", the first entry of a non-empty LANGUAGE
// list takes its place; a language part (before any '_', '.' or '@') of "ja" is Japanese.
bool JapaneseUi() {
    const auto env = [](const char* name) {
        const char* value = std::getenv(name);
        return std::string(value != nullptr ? value : "");
    };
    std::string locale = "C";
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        if (!env(name).empty()) {
            locale = env(name);
            break;
        }
    }
    if (locale != "C" && locale != "POSIX") {
        const std::string list = env("LANGUAGE");
        std::size_t start = 0;
        while (start < list.size()) {
            const std::size_t end = std::min(list.find(':', start), list.size());
            if (end > start) {
                locale = list.substr(start, end - start);
                break;
            }
            start = end + 1;
        }
    }
    return locale.substr(0, locale.find_first_of("_.@")) == "ja";
}

std::uint64_t g_nextSerial = 1;

}  // namespace

wxString ToWx(const std::string& utf8) {
    return wxString::FromUTF8(platform::SanitizeUtf8(utf8));
}

std::string FromWx(const wxString& text) {
    const wxScopedCharBuffer buffer = text.utf8_str();
    return std::string(buffer.data(), buffer.length());
}

const wxIconBundle& AppIcons() {
    static const wxIconBundle* bundle = [] {
        auto* icons = new wxIconBundle;
        for (const auto& image : ui::AppIconImages()) {
            wxMemoryInputStream stream(image.png.data(), image.png.size());
            wxImage png(stream, wxBITMAP_TYPE_PNG);
            if (png.IsOk()) {
                wxIcon icon;
                icon.CopyFromBitmap(wxBitmap(png));
                icons->AddIcon(icon);
            }
        }
        return icons;
    }();
    return *bundle;
}

wxFont DialogFont(const DialogTemplate& tmpl) {
    const int points = tmpl.pointSize > 0 ? tmpl.pointSize : 8;
    if (!tmpl.font.empty() && !IsDialogFontAlias(tmpl.font) &&
        wxFontEnumerator::IsValidFacename(ToWx(tmpl.font))) {
        return wxFont(wxFontInfo(points).FaceName(ToWx(tmpl.font)));
    }
    return wxFont(wxFontInfo(points).Family(wxFONTFAMILY_SWISS));
}

namespace {

DialogUnits MeasureFont(wxWindow& window, const wxFont& font) {
    int width = 0;
    int height = 0;
    window.GetTextExtent(kBaseUnitLetters, &width, &height, nullptr, nullptr, &font);
    wxFont previous = window.GetFont();
    window.SetFont(font);
    const int charHeight = window.GetCharHeight();
    window.SetFont(previous);
    return DialogUnitsFromMetrics(width, charHeight > 0 ? charHeight : height);
}

}  // namespace

DialogUnits MeasureDialogUnits(wxWindow& window, const wxFont& font) {
    DialogUnits units = MeasureFont(window, font);
    // Under a Japanese locale the desktop's sans-serif is a Japanese font whose Latin letters
    // are narrow, which would shrink every dialog until its Japanese labels no longer fit.
    // The layout is therefore never smaller than with the desktop's Latin sans-serif.
    const wxFont latin(wxFontInfo(font.GetPointSize()).FaceName("DejaVu Sans"));
    if (latin.IsOk() && wxFontEnumerator::IsValidFacename("DejaVu Sans")) {
        const DialogUnits floor = MeasureFont(window, latin);
        units.baseX = std::max(units.baseX, floor.baseX);
        units.baseY = std::max(units.baseY, floor.baseY);
    }
    return units;
}

// ---- message box ------------------------------------------------------------------------

MessageBoxWindow::MessageBoxWindow(wxWindow* parent, const MessageBoxRequest& request)
    : request_(request) {
    const bool yesNo = YesNo();
    Create(parent, wxID_ANY, ToWx(request.title), wxDefaultPosition, wxDefaultSize,
           wxCAPTION | (yesNo ? 0 : wxSYSTEM_MENU | wxCLOSE_BOX));
    SetIcons(AppIcons());

    long iconFlag = wxICON_WARNING;
    switch (request.flags & MB_ICONMASK) {
        case MB_ICONQUESTION:
            iconFlag = wxICON_QUESTION;
            break;
        case MB_ICONINFORMATION:
            iconFlag = wxICON_INFORMATION;
            break;
        default:
            break;
    }
    auto* column = new wxBoxSizer(wxVERTICAL);
    auto* row = new wxBoxSizer(wxHORIZONTAL);
    row->Add(new wxStaticBitmap(this, wxID_ANY, wxArtProvider::GetMessageBoxIcon(iconFlag)), 0,
             wxALL, 12);
    auto* text = new wxStaticText(this, wxID_ANY, wxString());
    text->SetLabelText(ToWx(CrLfToLf(request.text)));
    text->Wrap(std::max(300, wxSystemSettings::GetMetric(wxSYS_SCREEN_X) / 3));
    row->Add(text, 1, wxALL | wxALIGN_CENTER_VERTICAL, 12);
    column->Add(row, 1, wxEXPAND);

    auto* buttons = new wxBoxSizer(wxHORIZONTAL);
    if (yesNo) {
        const bool ja = JapaneseUi();
        auto* yes = new wxButton(this, IDYES, ja ? wxString::FromUTF8("はい(&Y)") : "&Yes");
        auto* no = new wxButton(this, IDNO, ja ? wxString::FromUTF8("いいえ(&N)") : "&No");
        buttons->Add(yes, 0, wxRIGHT, 8);
        buttons->Add(no);
        yes->SetDefault();
    } else {
        auto* ok = new wxButton(this, IDOK, "OK");
        buttons->Add(ok);
        ok->SetDefault();
    }
    column->Add(buttons, 0, wxALIGN_CENTER_HORIZONTAL | wxLEFT | wxRIGHT | wxBOTTOM, 12);
    SetSizerAndFit(column);
    if (parent != nullptr) {
        CentreOnParent();
    } else {
        Centre();
    }
    Bind(wxEVT_BUTTON, &MessageBoxWindow::OnButton, this);
    Bind(wxEVT_CHAR_HOOK, &MessageBoxWindow::OnCharHook, this);
    Bind(wxEVT_CLOSE_WINDOW, &MessageBoxWindow::OnClose, this);
}

bool MessageBoxWindow::YesNo() const {
    return (request_.flags & MB_TYPEMASK) == MB_YESNO;
}

bool MessageBoxWindow::Press(int button) {
    auto* b = dynamic_cast<wxButton*>(FindWindow(button));
    if (b == nullptr || b->GetParent() != this || !IsModal()) {
        return false;
    }
    wxCommandEvent click(wxEVT_BUTTON, button);
    click.SetEventObject(b);
    b->HandleWindowEvent(click);
    return true;
}

void MessageBoxWindow::OnButton(wxCommandEvent& e) {
    const int id = e.GetId();
    if (id == IDOK || id == IDYES || id == IDNO) {
        EndModal(id);
    } else {
        e.Skip();
    }
}

void MessageBoxWindow::OnCharHook(wxKeyEvent& e) {
    switch (e.GetKeyCode()) {
        case WXK_ESCAPE:
            // A yes/no box has no cancel answer, so Escape does nothing there.
            if (!YesNo()) {
                EndModal(IDOK);
            }
            return;
        case WXK_RETURN:
        case WXK_NUMPAD_ENTER: {
            wxWindow* focus = wxWindow::FindFocus();
            if (focus != nullptr && focus->GetParent() == this &&
                dynamic_cast<wxButton*>(focus) != nullptr) {
                EndModal(focus->GetId());
            } else {
                EndModal(YesNo() ? IDYES : IDOK);
            }
            return;
        }
        default:
            e.Skip();
    }
}

void MessageBoxWindow::OnClose(wxCloseEvent& e) {
    if (YesNo() && e.CanVeto()) {
        e.Veto();
        return;
    }
    EndModal(IDOK);
}

// ---- backend ----------------------------------------------------------------------------

WxBackend::WxBackend() = default;
WxBackend::~WxBackend() = default;

WxBackend* CurrentWxBackend() {
    return dynamic_cast<WxBackend*>(&CurrentBackend());
}

wxWindow* WxBackend::TopWindow() const {
    return stack_.empty() ? nullptr : stack_.back()->window;
}

void WxBackend::RunModal(CDialog& dialog) {
    if (!wxThread::IsMain()) {
        // Windows belong to the toolkit's thread; a dialog asked for elsewhere cannot open.
        dialog.EndDialog(IDCANCEL);
        return;
    }
    FlushAll();
    Entry entry;
    entry.serial = g_nextSerial++;
    entry.dialog = &dialog;
    auto* window = new DialogWindow(*this, dialog, TopWindow());
    entry.window = window;
    entry.dialogWindow = window;
    stack_.push_back(&entry);
    ++loopDepth_;
    dialog.SetTitleListener([window](const std::string& title) { window->SetTitle(ToWx(title)); });
    dialog.SetRedrawListener([window] {
        window->FlushUpdates();
        window->Refresh();
        window->Update();
    });
    if (WxTestHooks* hooks = TestHooks()) {
        hooks->DialogCreated(entry);
    }
    if (dialog.RunInitDialog()) {
        // The dialog leaves the focus to the dialog manager: the first tab stop that can take it.
        for (const auto& c : dialog.Controls()) {
            if (c->HasStyle(style::kTabStop) && c->IsWindowEnabled() && c->IsWindowVisible()) {
                dialog.GotoDlgCtrl(c->Id());
                break;
            }
        }
    }
    if (!dialog.Ended()) {
        window->FlushUpdates();
        const std::uint64_t serial = entry.serial;
        Post([this, serial] {
            for (Entry* e : stack_) {
                if (e->serial == serial) {
                    e->opened = true;
                    e->dialogWindow->RestoreFocus();
                }
            }
        });
        LoopStarting();
        window->ShowModal();
    }
    stack_.pop_back();
    --loopDepth_;
    dialog.SetTitleListener(nullptr);
    dialog.SetRedrawListener(nullptr);
    delete window;
    CheckEnded();
    Stepped();
}

void WxBackend::Post(std::function<void()> task) {
    // wxApp::CallAfter queues through the toolkit's event queue; it is safe from any thread
    // and keeps the order of the calls.
    wxTheApp->CallAfter([this, task = std::move(task)] { RunTask(task); });
}

void WxBackend::RunTask(const std::function<void()>& task) {
    task();
    CheckEnded();
    Stepped();
    LoopStarting();
}

void WxBackend::AfterEvent() {
    CheckEnded();
    Stepped();
    LoopStarting();
}

void WxBackend::Stepped() {
    if (WxTestHooks* hooks = TestHooks()) {
        hooks->Advance();
    }
}

void WxBackend::LoopStarting() {
    if (WxTestHooks* hooks = TestHooks()) {
        hooks->RestartBudget();
    }
}

void WxBackend::CheckEnded() {
    if (stack_.empty()) {
        return;
    }
    Entry* top = stack_.back();
    if (top->dialog != nullptr && top->dialog->Ended() && top->window->IsModal()) {
        top->window->EndModal(top->dialog->Result());
    }
}

int WxBackend::ShowMessageBox(const MessageBoxRequest& request) {
    const int fallback = (request.flags & MB_TYPEMASK) == MB_YESNO ? IDNO : IDOK;
    if (!wxThread::IsMain()) {
        // No loop runs to show it (the windows have closed); answer as a dismissed box would.
        if (WxTestHooks* hooks = TestHooks()) {
            hooks->BoxEnded(
                {request.text, request.title, request.flags, fallback, request.fromWorker});
        }
        return fallback;
    }
    FlushAll();
    MessageBoxWindow box(TopWindow(), request);
    Entry entry;
    entry.serial = g_nextSerial++;
    entry.window = &box;
    entry.box = &box;
    entry.opened = true;
    stack_.push_back(&entry);
    ++loopDepth_;
    const BoxRecord shown{request.text, request.title, request.flags, fallback, request.fromWorker};
    if (WxTestHooks* hooks = TestHooks()) {
        hooks->BoxShown(entry.serial, shown);
    }
    LoopStarting();
    int answer = box.ShowModal();
    stack_.pop_back();
    --loopDepth_;
    if (answer != IDOK && answer != IDYES && answer != IDNO) {
        answer = fallback;
    }
    if (WxTestHooks* hooks = TestHooks()) {
        BoxRecord record = shown;
        record.answer = answer;
        hooks->BoxEnded(record);
    }
    CheckEnded();
    Stepped();
    return answer;
}

std::optional<std::string> WxBackend::ShowSaveDialog(const SaveFileRequest& request) {
    if (!wxThread::IsMain()) {
        return std::nullopt;
    }
    FlushAll();
    // No wxFD_CHANGE_DIR: the working directory (the card) stays as it is.
    wxFileDialog dialog(TopWindow(),
                        JapaneseUi() ? wxString::FromUTF8("名前を付けて保存") : "Save As",
                        wxString(), ToWx(request.defaultName),
                        ToWx(request.filterDescription) + "|" + ToWx(request.filterPattern),
                        wxFD_SAVE | wxFD_OVERWRITE_PROMPT);
    Entry entry;
    entry.serial = g_nextSerial++;
    entry.window = &dialog;
    entry.saveDialog = &dialog;
    entry.opened = true;
    stack_.push_back(&entry);
    ++loopDepth_;
    Post([] {});  // lets a test's script see the dialog once it shows
    LoopStarting();
    const int rc = dialog.ShowModal();
    stack_.pop_back();
    --loopDepth_;
    CheckEnded();
    Stepped();
    if (rc != wxID_OK) {
        return std::nullopt;
    }
    return FromWx(dialog.GetPath());
}

bool WxBackend::OpenDocument(const std::string& path) {
    // An absolute path never reads as an option of the desktop's opener, and the opener is
    // started without a shell.
    wxFileName name(ToWx(path));
    name.MakeAbsolute();
    const wxString document = name.GetFullPath();
    if (wxThread::IsMain()) {
        return wxLaunchDefaultApplication(document);
    }
    // The toolkit starts processes from its own thread only.
    if (!LoopRunning()) {
        return false;
    }
    auto result = std::make_shared<std::promise<bool>>();
    auto future = result->get_future();
    Post([result, document] { result->set_value(wxLaunchDefaultApplication(document)); });
    return future.get();
}

bool WxBackend::LoopRunning() const {
    return loopDepth_.load() > 0;
}

void WxBackend::FlushAll() {
    for (Entry* e : stack_) {
        if (e->dialogWindow != nullptr) {
            e->dialogWindow->FlushUpdates();
        }
    }
}

std::unique_ptr<Backend> MakeWxBackend(int argc, char** argv) {
    if (!StartToolkit(argc, argv)) {
        return nullptr;
    }
    return std::make_unique<WxBackend>();
}

}  // namespace ui::wx
