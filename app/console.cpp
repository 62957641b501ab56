#include "app/console.h"

#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>

#include "app/main_dialog.h"
#include "res/dialogs.h"
#include "ui/headless/headless_backend.h"

namespace {

std::string WithoutCarriageReturns(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c != '\r') {
            out += c;
        }
    }
    return out;
}

const char* IconWord(unsigned flags) {
    switch (flags & ui::MB_ICONMASK) {
        case ui::MB_ICONINFORMATION:
            return "information";
        case ui::MB_ICONQUESTION:
            return "question";
        default:
            return "warning";  // a box without an icon shows the warning icon
    }
}

// Mirrors the main window's status box, counter and file caption onto the console.
class ConsolePrinter : public ui::ControlPeer {
  public:
    void Attach(ui::CDialog& dialog) {
        printed_.clear();
        for (int id : {res::IDC_STATUS, res::IDC_FILE_COUNTER, res::IDC_FILE_PROGRESS_TEXT}) {
            if (ui::Control* c = dialog.GetDlgItem(id)) {
                c->SetPeer(this);
            }
        }
    }

    void Changed(ui::Control& control, ui::ControlChange what) override {
        if (what != ui::ControlChange::Text) {
            return;
        }
        if (control.Id() == res::IDC_STATUS) {
            PrintStatus(control.GetWindowText());
        } else if (control.Id() == res::IDC_FILE_COUNTER) {
            counter_ = control.GetWindowText();
            PrintProgressLine();
        } else {
            caption_ = control.GetWindowText();
            PrintProgressLine();
        }
    }

    void ClearProgressLine() {
        if (lineShown_) {
            std::fputs("\r\x1b[K", stdout);
            lineShown_ = false;
        }
    }

  private:
    void PrintStatus(const std::string& text) {
        std::string fresh;
        if (text.compare(0, printed_.size(), printed_) == 0) {
            fresh = text.substr(printed_.size());
        } else {
            fresh = text;  // a new run replaced the text
        }
        printed_ = text;
        if (fresh.empty()) {
            return;
        }
        ClearProgressLine();
        std::fputs(WithoutCarriageReturns(fresh).c_str(), stdout);
        std::fflush(stdout);
        PrintProgressLine();
    }

    void PrintProgressLine() {
        if (!terminal_ || counter_.empty()) {
            return;
        }
        std::printf("\r%s  %s\x1b[K", counter_.c_str(), caption_.c_str());
        std::fflush(stdout);
        lineShown_ = true;
    }

    bool terminal_ = ::isatty(STDOUT_FILENO) != 0;
    bool lineShown_ = false;
    std::string printed_;
    std::string counter_;
    std::string caption_;
};

ConsolePrinter& Printer() {
    static auto* printer = new ConsolePrinter;
    return *printer;
}

}  // namespace

void PrintConsoleHint() {
    std::fputs("velqa: without a window, an update run needs the argument \"b\" (velqa b)\n",
               stderr);
}

void InstallConsoleFrontEnd() {
    auto backend = std::make_unique<ui::HeadlessBackend>();
    backend->SetBoxHandler([](const ui::BoxRecord& box) {
        Printer().ClearProgressLine();
        std::fflush(stdout);
        const bool yesNo = (box.flags & ui::MB_TYPEMASK) == ui::MB_YESNO;
        std::string text = WithoutCarriageReturns(box.text);
        while (!text.empty() && text.back() == '\n') {
            text.pop_back();
        }
        std::fprintf(stderr, "[%s] %s%s\n", IconWord(box.flags), text.c_str(),
                     yesNo ? " (answered No)" : "");
        std::fflush(stderr);
        return yesNo ? ui::IDNO : ui::IDOK;
    });
    backend->SetDialogCreatedHook([](ui::CDialog& dialog) {
        if (dialog.TemplateId() == res::IDD_MAIN) {
            Printer().Attach(dialog);
        }
    });
    // The console program ends once the run has finished (a restart request may close the
    // window earlier).
    backend->When(res::IDD_MAIN)
        .WaitUntil([](ui::CDialog& d) {
            auto& main = static_cast<CTarvexDlg&>(d);
            return main.FinishedWorkers() > 0 && !main.Busy();
        })
        .Do([](ui::CDialog& d) {
            Printer().ClearProgressLine();
            std::fflush(stdout);
            d.EndDialog(ui::IDCANCEL);
        });
    ui::SetBackend(std::move(backend));
}
