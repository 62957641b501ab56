#include "app/console.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/main_dialog.h"
#include "card/credentials.h"
#include "card/settings.h"
#include "net/proxy_discovery.h"
#include "net/service_contract.h"
#include "platform/console.h"
#include "res/dialogs.h"
#include "texts/text_ids.h"
#include "texts/texts.h"
#include "ui/headless/headless_backend.h"
#include "update/client_version.h"

namespace {

using namespace texts::ids;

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
        // With no carriage return left, cr is npos and substr takes the whole rest, which the loop
        // writes before it breaks.
        const std::string_view part = text.substr(0, cr);
        std::fwrite(part.data(), 1, part.size(), stdout);
        if (cr == std::string_view::npos) {
            break;
        }
        text.remove_prefix(cr + 1);
    }
}

const char* IconWord(unsigned flags) {
    // The mask drops the button bits, which share the same flags value.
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
        downloaded_ = false;
        for (int id : {res::IDC_STATUS, res::IDC_FILE_COUNTER, res::IDC_FILE_PROGRESS_TEXT}) {
            if (ui::Control* c = dialog.GetDlgItem(id)) {
                c->SetPeer(this);
            }
        }
    }

    void Changed(ui::Control& control, ui::ControlChange what) override {
        if (control.Id() == res::IDC_STATUS) {
            if (what == ui::ControlChange::TextAppended) {
                // AppendedFrom() gives where the new piece starts, so text already printed is not
                // printed again.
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
            // Attach registers only three controls, so what is left here is the file caption.
            caption_ = control.GetWindowText();
            PrintProgressLine();
        }
    }

    // Removes the progress line and prints the status text held back, so that what follows
    // (a message box line, the end of the program) starts on a line of its own.
    void Flush() {
        // The progress line goes first, otherwise the held text would be written onto the end of
        // it. pending_ never contains a newline, so one is added to end the line.
        ClearProgressLine();
        if (!pending_.empty()) {
            WriteWithoutCarriageReturns(pending_);
            std::fputc('\n', stdout);
            pending_.clear();
        }
        std::fflush(stdout);
    }

    // Whether the status text named a download (a card file or a new client) since Attach.
    bool Downloaded() const { return downloaded_; }
    // Message boxes, each printed as one line.
    void CountBox() { ++boxes_; }
    int Boxes() const { return boxes_; }

  private:
    // Prints `fresh`, the status text added since the last call.
    void PrintStatus(std::string_view fresh) {
        if (fresh.empty()) {
            return;
        }
        // The status says that the connection is not encrypted: so does standard error, where
        // a batch run's warnings go.
        if (const std::string notEncrypted =
                WithoutCarriageReturns(texts::GetText(kTextNotEncrypted));
            !notEncrypted.empty() &&
            WithoutCarriageReturns(fresh).find(notEncrypted) != std::string::npos) {
            std::fprintf(stderr, "velqa: %s", notEncrypted.c_str());
            std::fflush(stderr);
        }
        for (const int text : {kTextDownloading, kTextDownloadingClient}) {
            downloaded_ = downloaded_ || fresh.find(texts::GetText(text)) != std::string_view::npos;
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
        // A caption alone is not shown; the line first appears once the counter has text.
        if (!terminal_ || counter_.empty()) {
            return;
        }
        std::string line = counter_;
        if (!caption_.empty()) {
            line += "  " + caption_;
        }
        // An unchanged line is not redrawn. The test of lineShown_ matters: after
        // ClearProgressLine shownLine_ still holds the old text, though the terminal no longer
        // shows it.
        if (lineShown_ && line == shownLine_) {
            std::fflush(stdout);
            return;
        }
        // The carriage return goes back to the first column and the escape sequence erases to the
        // end of the line, so a shorter line leaves no tail of a longer one.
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
    bool downloaded_ = false;
    int boxes_ = 0;
    bool lineShown_ = false;
    std::string shownLine_;
    std::string pending_;  // terminal only: the start of a status line not yet printed
    std::string counter_;
    std::string caption_;
};

ConsolePrinter& Printer() {
    // Allocated and never deleted, so no destructor runs at exit while a control or a worker's
    // report might still reach the printer.
    static auto* printer = new ConsolePrinter;
    return *printer;
}

// After "Cannot connect to server" and "Invalid Response from server": the address that was
// tried, so that a missing or wrong velqa.ini shows.
void PrintTriedAddress() {
    const Settings settings = CurrentSettings();
    std::fprintf(stderr, "velqa: the address tried was %s%.*s (%s)\n",
                 net::UrlWithoutUserInfo(settings.serverBaseUrl).c_str(),
                 static_cast<int>(net::contract::kUpdateScript.size()),
                 net::contract::kUpdateScript.data(), ServerBaseUrlOrigin(settings).c_str());
}

const char* const kUsage =
    "Usage: velqa [b] [e] [wifi]\n"
    "       velqa --help | --version\n"
    "\n"
    "Keeps the software on the VELQA device's SD card up to date. Run it from the card: the\n"
    "working directory is the card, and velqa.ini, pass.ini and ver.dat are read there.\n"
    "\n"
    "Commands:\n"
    "  (none)     open the main window\n"
    "  b          run an update at once and close when it ends (unattended); without a\n"
#ifdef _WIN32
    "             desktop, or started from a command prompt, in the console\n"
#else
    "             desktop, in the console\n"
#endif
    "  e          how a freshly downloaded client starts itself (the self-update gives it)\n"
    "  wifi       in the console: says that the WiFi settings dialog needs a desktop\n"
    "  --help     this text\n"
    "  --version  the version\n"
    "  b and e may also be written /b, -b, /e, -e.\n"
    "\n"
    "velqa.ini, in the working directory, one key=value a line:\n"
    "  ServerBaseUrl=URL      scheme and host of the update service\n"
    "                         (default http://127.0.0.1:8080)\n"
    "  TrustedPublisher=FILE  PEM certificate whose signature a new client must carry,\n"
    "                         relative to the card (default velqa-publisher.pem)\n"
    "  Proxy=URL              the proxy for every request, or \"direct\" for none (default:\n"
#ifdef _WIN32
    "                         Windows' proxy settings)\n"
#else
    "                         the desktop's proxy settings, else https_proxy, http_proxy,\n"
    "                         all_proxy and no_proxy)\n"
#endif
    "\n"
    "Environment:\n"
    "  VELQA_UI=console       the console front end even with a desktop\n"
#ifndef _WIN32
    "  DISPLAY, WAYLAND_DISPLAY  the desktop to draw on; without either, the console\n"
    "  XDG_DATA_HOME          pass.ini's password is sealed with a key kept in\n"
    "                         $XDG_DATA_HOME/velqa (default ~/.local/share/velqa); without\n"
    "                         that key the password must be typed again\n"
    "  LANGUAGE, LC_ALL, LC_MESSAGES, LANG  Japanese for ja, English otherwise\n"
#endif
    "\n"
    "Exit status:\n"
    "  0  the run ended without a warning\n"
    "  1  a warning was shown (in the console, a line that begins with [warning])\n"
    "  2  in the console, no command or an unknown one was given (velqa b runs an update)\n"
    "\n"
    "In the console, with no password stored for this card and user, velqa b asks for the\n"
    "serial number and password on the terminal and stores them, sealed, in pass.ini once the\n"
    "service has accepted them.\n";

}  // namespace

std::string ServerBaseUrlOrigin(const Settings& settings) {
    if (settings.serverBaseUrlSet) {
        return "ServerBaseUrl of velqa.ini";
    }
    if (!settings.fileRead) {
        std::error_code error;
        return std::filesystem::exists(kSettingsFileName, error)
                   ? "the built-in default: velqa.ini in the working directory cannot be read"
                   : "the built-in default: there is no velqa.ini in the working directory";
    }
    return "the built-in default: velqa.ini has no ServerBaseUrl line";
}

std::string SettingsNotes(const Settings& settings) {
    std::string notes;
    for (const auto& line : settings.notUnderstood) {
        std::string what;
        if (line.key.empty()) {
            what = "not a key=value line";
        } else if (line.key == "ServerBaseUrl" || line.key == "TrustedPublisher") {
            what = line.key + " without a value";
        } else {
            what = "unknown key \"" + line.key + "\"";
        }
        notes += "velqa: " + std::string(kSettingsFileName) + ":" + std::to_string(line.number) +
                 ": " + what + ", line skipped\n";
    }
    return notes;
}

std::optional<std::string> UnknownArgument(const std::vector<std::string>& arguments) {
    for (const auto& argument : arguments) {
        std::string word = argument;
        if (!word.empty() && (word.front() == '/' || word.front() == '-')) {
            word.erase(0, 1);
        }
        if (word != "b" && word != "e" && !AsksForWifiSettings({argument})) {
            return argument;
        }
    }
    return std::nullopt;
}

void PrintUnknownCommand(const std::string& argument) {
    std::fprintf(stderr, "velqa: unknown command \"%s\"\n", argument.c_str());
    std::fputs(kUsage, stderr);
    std::fflush(stderr);
}

// Matches are exact and case-sensitive, unlike those of AsksForWifiSettings.
InfoRequest InfoAsked(const std::vector<std::string>& arguments) {
    for (const auto& argument : arguments) {
        if (argument == "--help" || argument == "-h" || argument == "/?") {
            return InfoRequest::Help;
        }
        if (argument == "--version") {
            return InfoRequest::Version;
        }
    }
    return InfoRequest::None;
}

void PrintUsage() {
    std::fputs(kUsage, stdout);
    std::fflush(stdout);
}

void PrintVersion() {
    // Needs at least three characters, one for each part: "310" prints as 3.1.0.
    const std::string digits = update::RunningClientVersionText();
    std::printf("velqa %c.%c.%c\n", digits[0], digits[1], digits[2]);
    std::fflush(stdout);
}

bool AskForMissingCredentials(const std::string& cardFolder, std::string* serial,
                              std::string* password) {
    if (!platform::CanAskOnTerminal()) {
        return false;
    }
    const card::StoredCredentials stored = card::LoadCredentials(cardFolder);
    const bool needSerial = !stored.serial || stored.serial->empty();
    const bool needPassword = !stored.password || stored.password->empty();
    if (!needSerial && !needPassword) {
        return false;
    }
    // The prompts are the window's labels.
    const std::string serialLabel = std::string(texts::GetText(kTextSerialNumber)) + ": ";
    if (needSerial) {
        if (auto typed = platform::AskOnTerminal(serialLabel, true)) {
            *serial = std::move(*typed);
        } else {
            return false;  // input ended: the run says what it needs
        }
    } else {
        std::fprintf(stderr, "%s%s\n", serialLabel.c_str(), stored.serial->c_str());
    }
    if (needPassword) {
        if (auto typed =
                platform::AskOnTerminal(std::string(texts::GetText(kTextPassword)) + ": ", false)) {
            *password = std::move(*typed);
        } else {
            return false;
        }
    }
    return true;
}

void PrintConsoleHint() {
    std::fputs("velqa: without a window, an update run needs the argument \"b\" (velqa b)\n",
               stderr);
}

bool AsksForWifiSettings(const std::vector<std::string>& arguments) {
    for (const auto& argument : arguments) {
        std::string word = argument;
        // Only one leading character is dropped: "/WiFi" matches, "--wifi" leaves "-wifi" and does
        // not.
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
        Printer().CountBox();
        const bool yesNo = (box.flags & ui::MB_TYPEMASK) == ui::MB_YESNO;
        std::string text = WithoutCarriageReturns(box.text);
        while (!text.empty() && text.back() == '\n') {
            text.pop_back();
        }
        std::fprintf(stderr, "[%s] %s%s\n", IconWord(box.flags), text.c_str(),
                     yesNo ? " (answered No)" : "");
        if (box.text == texts::GetText(kTextCannotConnect) ||
            box.text == texts::GetText(kTextInvalidResponse)) {
            PrintTriedAddress();
        } else if (box.text == texts::GetText(kTextNeedCredentials)) {
            std::fputs(
                "velqa: to give the serial number and password, run velqa b in a terminal, which "
                "asks for them, or enter them in the window\n",
                stderr);
        }
        std::fflush(stderr);
        return yesNo ? ui::IDNO : ui::IDOK;
    });
    backend->SetDialogCreatedHook([](ui::CDialog& dialog) {
        if (dialog.TemplateId() == res::IDD_MAIN) {
            Printer().Attach(dialog);
        }
    });
    // The console program ends once the run has finished (a restart request may close the
    // window earlier). Both are the window's handlers' doing, so the loop only wakes for tasks.
    backend->When(res::IDD_MAIN)
        .WaitUntilHandled([](ui::CDialog& d) {
            auto& main = static_cast<CTarvexDlg&>(d);
            return main.FinishedWorkers() > 0 && !main.Busy();
        })
        .Do([](ui::CDialog& d) {
            Printer().Flush();
            d.EndDialog(ui::IDCANCEL);
        });
    ui::SetBackend(std::move(backend));
}

void FinishConsoleOutput(bool batch) {
    Printer().Flush();
    // A batch run shows no box when the card was current: the console says so in its place.
    if (batch && Printer().Boxes() == 0 && !Printer().Downloaded()) {
        std::string text = WithoutCarriageReturns(texts::GetText(kTextUpToDate));
        std::printf("%s\n", text.c_str());
        std::fflush(stdout);
    }
}

void PrintSettingsNotes() {
    const std::string notes = SettingsNotes(CurrentSettings());
    std::fputs(notes.c_str(), stderr);
    std::fflush(stderr);
}
