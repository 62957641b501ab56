#pragma once
// Start-up: the command line, the choice of front end, and the run of the main dialog.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/main_dialog.h"
#include "ui/backend.h"

// Reads the command line into two flags. Each argument is examined by itself: one leading
// "/" or "-" is removed, and the rest must be exactly "b" or "e" (case-sensitive); anything
// else is ignored without a message.
class CCustomCommandLineInfo {
  public:
    void ParseParam(const std::string& argument);
    void ParseCommandLine(const std::vector<std::string>& arguments);

    int m_bAfterClientUpdate = 0;  // "e": started by the previous client after a self-update
    int m_bBatch = 0;              // "b": unattended run
};

// The main dialog's start-up flags that the command line gives.
struct StartupFlags {
    bool swapOnStart = false;
    bool autoStart = false;
    bool batch = false;
};
StartupFlags StartupFlagsFor(const CCustomCommandLineInfo& info);

// The application: builds the main dialog, maps the command line onto its start-up flags and
// runs it modally. The process ends when the dialog ends.
class CTarvexApp {
  public:
    // Returns the process's exit status: 0 when no warning box was shown, 1 otherwise; 2 when
    // the console front end was started without "b" or "e"; 0 after "--help" or "--version",
    // which only print (see console.h). The console front end has no WiFi settings dialog;
    // asked for it (the argument "wifi"), it prints a line that says so; without stored
    // credentials it may ask for them on the terminal (AskForMissingCredentials).
    // `drawnBackend` makes the backend of real windows; without one (or without a display)
    // the console front end is used.
    int Run(int argc, char** argv, MainWindowServices services,
            const std::function<std::unique_ptr<ui::Backend>()>& drawnBackend = nullptr);
};

// The exit status after the main dialog has ended: 1 once the process has shown a box with the
// warning icon or with no icon (ui::WarningBoxCount), else 0.
int ExitStatusAfterRun();

// Whether the console front end is used: VELQA_UI=console; no desktop to draw on (on POSIX
// systems neither DISPLAY nor WAYLAND_DISPLAY set); or, for an unattended run (`batch`), a
// start from a console on Windows (platform::BatchRunUsesConsole).
bool UseConsoleFrontEnd(bool batch);
