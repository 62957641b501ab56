/*
 * Connects the main window's commands to the subsystems that carry them out. cardFolder and
 * restartDelayMs keep their defaults, so the card is the working directory and a restart waits 200
 * ms.
 */
#include "app/services.h"

#include "account/change_user_info.h"
#include "account/manual_download.h"
#include "platform/process.h"
#include "platform/program_path.h"
#include "update/client_swap.h"
#include "update/update_run.h"
#include "wifi/wifi_settings_dialog.h"

MainWindowServices DefaultMainWindowServices() {
    MainWindowServices s;
    s.runUpdate = [](UpdateJob& job) { return RunUpdate(job); };
    // The program path is read when the swap runs, not when this table is built.
    s.swapClient = [] { return SwapClientOnStart(platform::ProgramPath()); };
    s.changeUserInfo = [](CTarvexDlg& window) {
        account::ChangeUserInfo({window, window.m_strSerial, window.m_strPassword, window.m_bNotify,
                                 window.m_strStatus});
    };
    s.downloadManual = [](UpdateJob& job) { return account::DownloadManual(job); };
    s.wifiSettings = RunWiFiSettings;
    s.startNewClient = [] { return platform::StartProgram(kNewClientFileName, {"/e"}); };
    s.modulePath = [] { return platform::ProgramPath(); };
    return s;
}
