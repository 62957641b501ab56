#pragma once
// CTarvexDlg: the program's only top-level window, bound to dialog resource 102. It shows the
// serial number, password, the "Receive update news" box, the status box, two progress bars
// with their captions and the command buttons, starts the update worker and takes the
// worker's reports (UM_STATUS_CHANGED, UM_FILE_PROGRESS, UM_UPDATE_FINISHED,
// UM_CLIENT_RESTART). User-interface thread only.

#include <cstdint>
#include <functional>
#include <string>

#include "channel/status_channel.h"
#include "ui/dialog.h"

// The product's name, as the window title shows it beside the version.
inline constexpr const char* kProductName = "VELQA";

class CTarvexDlg;

// What the window calls for the commands that live in other subsystems. Tests replace them.
struct MainWindowServices {
    WorkerRun runUpdate;       // body of the update worker
    WorkerRun downloadManual;  // body of the manual download worker
    // The start-up swap of a new client; returns the program's own full path after it.
    std::function<std::string()> swapClient;
    // On this thread, given the window whose fields the command reads and writes.
    std::function<void(CTarvexDlg& window)> changeUserInfo;
    // Modal, on this thread; `serial` is 8-bit text of at most 20 bytes, `cardFolder` is
    // the window's cardFolder.
    std::function<void(const std::string& serial, const std::string& cardFolder)> wifiSettings;
    // Starts the new client with "/e" (detached, no shell); the name is relative to the
    // working directory. Returns whether it started.
    std::function<bool()> startNewClient;
    // The program's own full path.
    std::function<std::string()> modulePath;
    // Folder of pass.ini (the working directory).
    std::string cardFolder = ".";
    // How long OnClientRestart waits before it acts, so the worker can finish its writes.
    int restartDelayMs = 200;
};

class CTarvexDlg : public ui::CDialog {
  public:
    explicit CTarvexDlg(MainWindowServices services);

    bool OnInitDialog() override;
    void DoDataExchange(ui::DataExchange& dx) override;

    void OnStartUpdate();
    void OnChangeUserInfo();
    void OnDownloadManual();
    void OnWiFiSettings();
    void SetTitleAndLabels();

    std::intptr_t OnUpdateFinished(std::uintptr_t wParam, std::intptr_t lParam);
    std::intptr_t OnStatusChanged(std::uintptr_t wParam, std::intptr_t lParam);
    std::intptr_t OnFileProgress(std::uintptr_t wParam, std::intptr_t lParam);
    std::intptr_t OnClientRestart(std::uintptr_t wParam, std::intptr_t lParam);

    // How many workers have reported UM_UPDATE_FINISHED since the window opened.
    int FinishedWorkers() const { return m_finishedWorkers; }
    bool Busy() const { return m_busy; }

    ui::GrowingText m_strStatus;  // grows by the pieces of the status text
    std::string m_strSerial;
    std::string m_strPassword;
    int m_bNotify = 0;
    ui::Control* m_filesProgress = nullptr;
    ui::Control* m_fileProgress = nullptr;
    std::string m_strFileCounter;
    std::string m_strFileProgress;
    ui::Control* m_statusEdit = nullptr;
    bool m_bSwapOnStart = false;
    bool m_bAutoStart = false;
    bool m_bBatch = false;
    // Credentials typed at the console's prompt: the run stores them once the service accepts
    // them, also when it downloads nothing.
    bool m_bStoreWhenListed = false;
    std::string m_szModulePath;  // at most 254 UTF-16 units

  private:
    void SetCommandsEnabled(bool enabled);
    void StartWorker(const WorkerRun& run, bool download);

    MainWindowServices m_services;
    TextCursor m_statusTaken;              // how far m_strStatus holds ProgressState::statusText
    std::uint64_t m_statusGeneration = 0;  // m_strStatus.Generation() at that take
    int m_finishedWorkers = 0;
    bool m_busy = false;
};
