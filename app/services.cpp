#include "app/services.h"

#include "account/change_user_info.h"
#include "account/manual_download.h"
#include "platform/process.h"
#include "platform/program_path.h"
#include "texts/texts.h"
#include "ui/window.h"
#include "update/client_swap.h"
#include "update/update_run.h"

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
    s.changeUserInfo = [](CTarvexDlg& window) {
        account::ChangeUserInfo({window, window.m_strSerial, window.m_strPassword, window.m_bNotify,
                                 window.m_strStatus});
    };
    s.downloadManual = [](UpdateJob& job) { return account::DownloadManual(job); };
    s.wifiSettings = [](const std::string&) { CommandNotAvailable(); };
    s.startNewClient = [] { platform::StartProgram(kNewClientFileName, {"/e"}); };
    s.modulePath = [] { return platform::ProgramPath(); };
    return s;
}
