#include "app/main_dialog.h"

#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>

#include "card/credentials.h"
#include "card/wifi_settings.h"
#include "platform/process.h"
#include "platform/program_path.h"
#include "platform/utf.h"
#include "res/dialogs.h"
#include "texts/text_ids.h"
#include "texts/texts.h"
#include "ui/window.h"

#ifndef VELQA_VERSION_TEXT
#error "VELQA_VERSION_TEXT (x.y.z) is set by app/CMakeLists.txt"
#endif

namespace {

using namespace texts::ids;
// Controls that are disabled while a worker runs, in the order they are switched.
constexpr int kBusyControls[] = {
    res::IDC_START_UPDATE,     res::IDC_SERIAL, res::IDC_PASSWORD,       res::IDC_NOTIFY,
    res::IDC_CHANGE_USER_INFO, ui::IDOK,        res::IDC_DOWNLOAD_MANUAL};

std::string Format(const char* format, auto... args) {
    const int n = std::snprintf(nullptr, 0, format, args...);
    if (n <= 0) {
        return {};
    }
    std::string out(static_cast<std::size_t>(n) + 1, '\0');
    std::snprintf(out.data(), out.size(), format, args...);
    out.resize(static_cast<std::size_t>(n));
    return out;
}

}  // namespace

CTarvexDlg::CTarvexDlg(MainWindowServices services)
    : CDialog(res::MainDialog()), m_services(std::move(services)) {
    OnCommandId(res::IDC_START_UPDATE, [this] { OnStartUpdate(); });
    OnCommandId(res::IDC_CHANGE_USER_INFO, [this] { OnChangeUserInfo(); });
    OnMessageId(UM_UPDATE_FINISHED, [this](auto w, auto l) { return OnUpdateFinished(w, l); });
    OnMessageId(UM_STATUS_CHANGED, [this](auto w, auto l) { return OnStatusChanged(w, l); });
    OnMessageId(UM_FILE_PROGRESS, [this](auto w, auto l) { return OnFileProgress(w, l); });
    OnMessageId(UM_CLIENT_RESTART, [this](auto w, auto l) { return OnClientRestart(w, l); });
    OnCommandId(res::IDC_DOWNLOAD_MANUAL, [this] { OnDownloadManual(); });
    OnCommandId(res::IDC_WIFI_SETTINGS, [this] { OnWiFiSettings(); });
}

void CTarvexDlg::DoDataExchange(ui::DataExchange& dx) {
    ui::DDX_Text(dx, res::IDC_STATUS, m_strStatus);
    ui::DDX_Text(dx, res::IDC_SERIAL, m_strSerial);
    ui::DDX_Text(dx, res::IDC_PASSWORD, m_strPassword);
    ui::DDX_Check(dx, res::IDC_NOTIFY, m_bNotify);
    ui::DDX_Control(dx, res::IDC_FILES_PROGRESS, m_filesProgress);
    ui::DDX_Control(dx, res::IDC_FILE_PROGRESS, m_fileProgress);
    ui::DDX_Text(dx, res::IDC_FILE_COUNTER, m_strFileCounter);
    ui::DDX_Text(dx, res::IDC_FILE_PROGRESS_TEXT, m_strFileProgress);
    ui::DDX_Control(dx, res::IDC_STATUS, m_statusEdit);
}

bool CTarvexDlg::OnInitDialog() {
    CDialog::OnInitDialog();

    const card::StoredCredentials stored = card::LoadCredentials(m_services.cardFolder);
    if (stored.opened) {
        if (stored.serial) {
            m_strSerial = *stored.serial;
        }
        if (stored.password) {
            m_strPassword = *stored.password;
        }
        UpdateData(false);
    }

    GotoDlgCtrl(res::IDC_START_UPDATE);
    SetTitleAndLabels();

    m_bNotify = 1;
    UpdateData(false);

    // The progress controls: the update run shows them.
    for (int id : RunControlIds()) {
        if (ui::Control* c = GetDlgItem(id)) {
            c->ShowWindow(false);
        }
    }

    // The program's path is taken after the swap, which renames the program: the first run
    // of a new client looks for its logs from where it now lies.
    std::string modulePath = m_services.modulePath ? m_services.modulePath() : std::string();
    if (m_bSwapOnStart && m_services.swapClient) {
        modulePath = m_services.swapClient();
    }
    m_szModulePath = platform::CutToUtf16Units(modulePath, kModulePathUnits - 1);
    if (m_bAutoStart) {
        OnStartUpdate();
    }
    return false;
}

void CTarvexDlg::SetTitleAndLabels() {
    SetWindowText(Format(texts::GetText(kTextMainWindowTitle), kProductName, VELQA_VERSION_TEXT));
    texts::ApplyTexts(texts::kMainWindowLabels, *this);
}

void CTarvexDlg::SetCommandsEnabled(bool enabled) {
    for (int id : kBusyControls) {
        if (ui::Control* c = GetDlgItem(id)) {
            c->EnableWindow(enabled);
        }
    }
    m_busy = !enabled;
}

void CTarvexDlg::StartWorker(const WorkerRun& run, bool download) {
    auto job = std::make_unique<UpdateJob>();
    UpdateData(true);
    job->hwnd = GetSafeHwnd();
    job->serial = m_strSerial;
    job->password = m_strPassword;
    job->notify = m_bNotify;
    job->batch = (!download && m_bBatch) ? 1 : 0;
    job->modulePath = m_szModulePath;
    job->storeWhenListed = (!download && m_bStoreWhenListed) ? 1 : 0;
    if (!download) {
        m_strFileProgress.clear();
        if (m_fileProgress != nullptr) {
            m_fileProgress->SetPos(0);
            m_fileProgress->SetRange(0, 100);
        }
    }
    SetCommandsEnabled(false);
    // The worker owns the job from here on.
    UpdateJob* owned = job.release();
    ui::StartWorker([owned, run, download] {
        std::unique_ptr<UpdateJob> mine(owned);
        if (download) {
            DownloadThreadEntry(std::move(mine), run);
        } else {
            UpdateThreadEntry(std::move(mine), run);
        }
    });
}

void CTarvexDlg::OnStartUpdate() {
    StartWorker(m_services.runUpdate, false);
}

void CTarvexDlg::OnDownloadManual() {
    if (m_services.downloadManual) {
        StartWorker(m_services.downloadManual, true);
    }
}

void CTarvexDlg::OnChangeUserInfo() {
    if (m_services.changeUserInfo) {
        m_services.changeUserInfo(*this);
    }
}

void CTarvexDlg::OnWiFiSettings() {
    // The serial number as the window last exchanged it (the edit is not read again), as 8-bit
    // text of at most 20 bytes, converted up to the first character that has no byte.
    const std::string serial =
        card::wifi::EightBitPrefix(m_strSerial, card::wifi::kSerialNumberBytes);
    if (m_services.wifiSettings) {
        m_services.wifiSettings(serial, m_services.cardFolder);
    }
}

std::intptr_t CTarvexDlg::OnUpdateFinished(std::uintptr_t, std::intptr_t) {
    SetCommandsEnabled(true);
    ++m_finishedWorkers;
    return 0;
}

std::intptr_t CTarvexDlg::OnStatusChanged(std::uintptr_t, std::intptr_t) {
    ProgressState& state = GetProgressState();
    const bool waited = BeginStatusReport();
    const std::int32_t done = state.filesDone.load();
    const std::int32_t total = state.filesTotal.load();
    // m_strStatus becomes a copy of the status text by taking only what was added since the
    // last report, unless the text was replaced or m_strStatus was changed here meanwhile.
    if (m_strStatus.Generation() != m_statusGeneration) {
        m_statusTaken = TextCursor{};
    }
    TextNews status = state.statusText.TakeNew(m_statusTaken);

    m_strFileCounter = Format("%d/%d %s", done, total, texts::GetText(kTextFiles));
    if (status.replaced) {
        m_strStatus.Assign(std::move(status.text));
    } else {
        m_strStatus.Append(status.text);
    }
    m_statusGeneration = m_strStatus.Generation();
    if (waited) {
        AcknowledgeStatus();
    }

    if (m_filesProgress != nullptr) {
        // The bar's range message carries 16-bit values: only the low 16 bits of the total.
        m_filesProgress->SetRange(1, static_cast<int>(static_cast<std::uint32_t>(total) & 0xFFFF));
        m_filesProgress->SetPos(done);
    }
    UpdateData(false);  // the status box gets only the new piece
    if (m_statusEdit != nullptr) {
        const int end = m_statusEdit->GetWindowTextLength();
        m_statusEdit->SetSel(end, end);
        m_statusEdit->ScrollCaret();
    }
    return 0;
}

std::intptr_t CTarvexDlg::OnFileProgress(std::uintptr_t, std::intptr_t) {
    ProgressState& state = GetProgressState();
    const bool waited = BeginFileProgressReport();
    const std::string name = state.currentFileName.Get();
    const std::uint32_t size = state.currentFileSize.load();
    const std::uint32_t percent = state.currentFilePercent.load();

    if (size == 0) {
        m_strFileProgress = name;
        if (waited) {
            AcknowledgeFileProgress();
        }
        if (m_fileProgress != nullptr) {
            m_fileProgress->SetPos(0);
        }
        UpdateData(false);
        return 0;
    }
    m_strFileProgress =
        Format("%s - %lu%% (%lu B)", name.c_str(), static_cast<unsigned long>(percent),
               static_cast<unsigned long>(size));
    if (ui::Control* caption = GetDlgItem(res::IDC_FILE_PROGRESS_TEXT)) {
        caption->SetWindowText(m_strFileProgress);
    }
    if (m_fileProgress != nullptr) {
        m_fileProgress->SetPos(static_cast<int>(percent));
    }
    if (waited) {
        AcknowledgeFileProgress();
    }
    return 0;
}

std::intptr_t CTarvexDlg::OnClientRestart(std::uintptr_t wParam, std::intptr_t) {
    std::this_thread::sleep_for(std::chrono::milliseconds(m_services.restartDelayMs));
    if (wParam != 0 && m_services.startNewClient && !m_services.startNewClient()) {
        // The new client cannot run: this program stays, and says so.
        // The downloaded client could not be started.
        ui::MessageBox(texts::GetText(kTextDownloadError), ui::MB_OK);
        return 0;
    }
    EndDialog(0);
    return 0;
}
