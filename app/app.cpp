#include "app/app.h"

#include <cstdlib>
#include <cstring>

#include "app/console.h"
#include "app/main_dialog.h"
#include "platform/console.h"
#include "ui/window.h"

void CCustomCommandLineInfo::ParseParam(const std::string& argument) {
    std::string rest = argument;
    // One character at most is removed: "b", "-b" and "/b" are the same, while "--b" leaves "-b"
    // and is ignored.
    if (!rest.empty() && (rest.front() == '/' || rest.front() == '-')) {
        rest.erase(0, 1);
    }
    if (rest == "b") {
        m_bBatch = 1;
    } else if (rest == "e") {
        m_bAfterClientUpdate = 1;
    }
}

void CCustomCommandLineInfo::ParseCommandLine(const std::vector<std::string>& arguments) {
    for (const auto& a : arguments) {
        ParseParam(a);
    }
}

// The two arguments add up: "e" gives swap and auto start, "b" gives auto start and batch, and
// both together set all three.
StartupFlags StartupFlagsFor(const CCustomCommandLineInfo& info) {
    StartupFlags flags;
    if (info.m_bAfterClientUpdate != 0) {
        flags.swapOnStart = true;
        flags.autoStart = true;
    }
    if (info.m_bBatch != 0) {
        flags.autoStart = true;
        flags.batch = true;
    }
    return flags;
}

bool UseConsoleFrontEnd(bool batch) {
    // Any value other than "console" has no effect; the choice then falls to the desktop test
    // below.
    const char* mode = std::getenv("VELQA_UI");
    if (mode != nullptr && std::strcmp(mode, "console") == 0) {
        return true;
    }
    return !platform::HasDesktop() || (batch && platform::BatchRunUsesConsole());
}

int CTarvexApp::Run(int argc, char** argv, MainWindowServices services,
                    const std::function<std::unique_ptr<ui::Backend>()>& drawnBackend) {
    const std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
    // "--help" and "--version" answer in the console, with or without a desktop, and nothing
    // else happens.
    if (const InfoRequest asked = InfoAsked(arguments); asked != InfoRequest::None) {
        platform::UseStartingConsole();
        if (asked == InfoRequest::Help) {
            PrintUsage();
        } else {
            PrintVersion();
        }
        return 0;
    }
    CCustomCommandLineInfo info;
    info.ParseCommandLine(arguments);

    const StartupFlags flags = StartupFlagsFor(info);
    bool console = !drawnBackend || UseConsoleFrontEnd(flags.batch);
    if (!console) {
        // A display that cannot be opened falls back to the console.
        if (auto backend = drawnBackend()) {
            ui::SetBackend(std::move(backend));
        } else {
            console = true;
        }
    }
    if (console) {
        platform::UseStartingConsole();
        // The window ignores arguments it does not know; the console, which has only its
        // commands, names the unknown one.
        if (const auto unknown = UnknownArgument(arguments)) {
            PrintUnknownCommand(*unknown);
            return 2;
        }
        // The console has no WiFi settings dialog: asked for one, it says so.
        const bool wifiAsked = AsksForWifiSettings(arguments);
        if (wifiAsked) {
            PrintNoWifiDialog();
        }
        if (!flags.autoStart) {
            if (!wifiAsked) {
                PrintConsoleHint();
            }
            return 2;
        }
        PrintSettingsNotes();
        InstallConsoleFrontEnd();
        services.wifiSettings = [](const std::string&, const std::string&) { PrintNoWifiDialog(); };
    }

    const std::string cardFolder = services.cardFolder;
    CTarvexDlg dialog(std::move(services));
    // A client that a self-update restarted ("e") runs detached from the terminal: it never
    // asks.
    if (console && !flags.swapOnStart) {
        dialog.m_bStoreWhenListed =
            AskForMissingCredentials(cardFolder, &dialog.m_strSerial, &dialog.m_strPassword);
    }
    dialog.m_bSwapOnStart = flags.swapOnStart;
    dialog.m_bAutoStart = flags.autoStart;
    dialog.m_bBatch = flags.batch;
    dialog.DoModal();
    if (console) {
        FinishConsoleOutput(flags.batch);
    }
    return ExitStatusAfterRun();
}

int ExitStatusAfterRun() {
    // 1 once this process showed a box with the warning icon, or with no icon (which shows
    // it), whatever came after it; information boxes and questions do not count. A failed run
    // or command shows such a box (the refused login, the file that cannot be written, "Update
    // failed"); a run that succeeds shows an information box or, in batch mode, none.
    return ui::WarningBoxCount() == 0 ? 0 : 1;
}
