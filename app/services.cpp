#include "app/services.h"

#include "platform/process.h"
#include "platform/program_path.h"
#include "texts/texts.h"
#include "ui/window.h"
#include "update/client_swap.h"
#include "update/update_run.h"
#include "wifi/wifi_settings_dialog.h"

namespace {

// Shown by the commands that this version does not offer yet.
void CommandNotAvailable() {
    ui::MessageBox("This command is not available in this version.", ui::MB_ICONINFORMATION);
}

}  // namespace

MainWindowServices DefaultMainWindowServices() {
    MainWindowServices s;
    s.runUpdate = [](UpdateJob& job) { return RunUpdate(job); };
    s.swapClient = [] { SwapClientOnStart(platform::ProgramPath()); };
    s.changeUserInfo = CommandNotAvailable;
    s.downloadManual = [](UpdateJob&) {
        CommandNotAvailable();
        return 0;
    };
    s.wifiSettings = RunWiFiSettings;
    s.startNewClient = [] { return platform::StartProgram(kNewClientFileName, {"/e"}); };
    s.modulePath = [] { return platform::ProgramPath(); };
    return s;
}
