#include "app/console.h"

#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

#include "app/main_dialog.h"
#include "res/dialogs.h"
#include "ui/headless/headless_backend.h"

namespace {

std::string WithoutCarriageReturns(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c != '\r') {
            out += c;
        }
    }
    return out;
}

// Writes `text` to standard output without its carriage returns (console lines end in "\n").
void WriteWithoutCarriageReturns(std::string_view text) {
    while (!text.empty()) {
        const auto cr = text.find('\r');
        const std::string_view part = text.substr(0, cr);
        std::fwrite(part.data(), 1, part.size(), stdout);
        if (cr == std::string_view::npos) {
            break;
        }
        text.remove_prefix(cr + 1);
    }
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

// Mirrors the main window's status box, counter and file caption onto the console. The status
// box grows by appended pieces, and each piece is printed once as it comes; a text set whole
// (the first report of a run) is printed whole. On a terminal the counter and caption share
// one line that is redrawn in place; status text then goes out line by line, so that the
// redrawn line never overwrites half a status line.
class ConsolePrinter : public ui::ControlPeer {
  public:
    void Attach(ui::CDialog& dialog) {
        pending_.clear();
        for (int id : {res::IDC_STATUS, res::IDC_FILE_COUNTER, res::IDC_FILE_PROGRESS_TEXT}) {
            if (ui::Control* c = dialog.GetDlgItem(id)) {
                c->SetPeer(this);
            }
        }
    }

    void Changed(ui::Control& control, ui::ControlChange what) override {
        if (control.Id() == res::IDC_STATUS) {
            if (what == ui::ControlChange::TextAppended) {
                PrintStatus(
                    std::string_view(control.GetWindowText()).substr(control.AppendedFrom()));
            } else if (what == ui::ControlChange::Text) {
                pending_.clear();  // a new text replaced what was held back
                PrintStatus(control.GetWindowText());
            }
            return;
        }
        if (what != ui::ControlChange::Text) {
            return;
        }
        if (control.Id() == res::IDC_FILE_COUNTER) {
            counter_ = control.GetWindowText();
            PrintProgressLine();
        } else {
            caption_ = control.GetWindowText();
            PrintProgressLine();
        }
    }

    // Removes the progress line and prints the status text held back, so that what follows
    // (a message box line, the end of the program) starts on a line of its own.
    void Flush() {
        ClearProgressLine();
        if (!pending_.empty()) {
            WriteWithoutCarriageReturns(pending_);
            std::fputc('\n', stdout);
            pending_.clear();
        }
        std::fflush(stdout);
    }

  private:
    // Prints `fresh`, the status text added since the last call.
    void PrintStatus(std::string_view fresh) {
        if (fresh.empty()) {
            return;
        }
        if (!terminal_) {
            WriteWithoutCarriageReturns(fresh);
            std::fflush(stdout);
            return;
        }
        const auto lineEnd = fresh.rfind('\n');
        if (lineEnd == std::string_view::npos) {
            pending_ += fresh;
            return;
        }
        ClearProgressLine();
        WriteWithoutCarriageReturns(pending_);
        WriteWithoutCarriageReturns(fresh.substr(0, lineEnd + 1));
        pending_.assign(fresh.substr(lineEnd + 1));
        PrintProgressLine();
    }

    void PrintProgressLine() {
        if (!terminal_ || counter_.empty()) {
            return;
        }
        std::string line = counter_;
        if (!caption_.empty()) {
            line += "  " + caption_;
        }
        if (lineShown_ && line == shownLine_) {
            std::fflush(stdout);
            return;
        }
        std::printf("\r%s\x1b[K", line.c_str());
        std::fflush(stdout);
        shownLine_ = line;
        lineShown_ = true;
    }

    void ClearProgressLine() {
        if (lineShown_) {
            std::fputs("\r\x1b[K", stdout);
            lineShown_ = false;
        }
    }

    bool terminal_ = ::isatty(STDOUT_FILENO) != 0;
    bool lineShown_ = false;
    std::string shownLine_;
    std::string pending_;  // terminal only: the start of a status line not yet printed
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

bool AsksForWifiSettings(const std::vector<std::string>& arguments) {
    for (const auto& argument : arguments) {
        std::string word = argument;
        if (!word.empty() && (word.front() == '/' || word.front() == '-')) {
            word.erase(0, 1);
        }
        for (char& c : word) {
            if (c >= 'A' && c <= 'Z') {
                c = static_cast<char>(c - 'A' + 'a');
            }
        }
        if (word == "wifi") {
            return true;
        }
    }
    return false;
}

void PrintNoWifiDialog() {
    std::fputs(
        "velqa: without a window, there is no WiFi settings dialog (it needs a desktop "
        "display)\n",
        stderr);
}

void InstallConsoleFrontEnd() {
    auto backend = std::make_unique<ui::HeadlessBackend>();
    backend->SetBoxHandler([](const ui::BoxRecord& box) {
        Printer().Flush();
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
            Printer().Flush();
            d.EndDialog(ui::IDCANCEL);
        });
    ui::SetBackend(std::move(backend));
}

void FinishConsoleOutput() {
    Printer().Flush();
}
