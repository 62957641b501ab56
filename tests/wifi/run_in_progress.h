#pragma once
// RunInProgress: a card and a scripted update service on which an update run started from the
// main window stops inside its log upload until the test lets it go on. The WiFi command can
// then be tried while the run works. The card is a tmpfs mount of its own (the log root is the
// card's drive root); tests skip when mounting is not allowed. While the object lives the
// card is the working directory, as it is for the program.

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>

#include "app/main_dialog.h"
#include "card/settings.h"
#include "card/wifi_settings.h"
#include "tests/support/files.h"
#include "tests/support/scripted_server.h"
#include "tests/support/temp_card.h"
#include "tests/update/list_builder.h"
#include "ui/backend.h"
#include "update/update_run.h"
#include "wifi/wifi_settings_dialog.h"

namespace wifi_test {

inline std::string CurrentDirectory() {
    char buffer[PATH_MAX];
    return ::getcwd(buffer, sizeof buffer) != nullptr ? buffer : "";
}

// The settings file that holds `record`: its 280 bytes and their hash.
inline std::string SettingsFileBytes(const card::wifi::WifiSettingsRecord& record) {
    std::string bytes = card::wifi::RecordBytes(record);
    const std::uint32_t hash = card::wifi::Djb2Hash(bytes);
    for (int i = 0; i < 4; ++i) {
        bytes += static_cast<char>((hash >> (8 * i)) & 0xFF);
    }
    return bytes;
}

class RunInProgress {
  public:
    RunInProgress() : previous_(CurrentDirectory()) {
        testsupport::WriteFile(card.path() / "velqa", "program");
        testsupport::WriteFile(card.path() / "x.txt", "1");
        testsupport::WriteFile(card.path() / "logs" / "a.log", "log");
        std::filesystem::create_directories(card.path() / "wifi");
        EXPECT_EQ(0, ::chdir(card.path().c_str()));

        server.On(
            "/script/update.php",
            testsupport::Reply::Text(update_test::ListAnswer({update_test::Record("x.txt", "1")})));
        server.On("/script/get.php", testsupport::Reply::Text("OK"));
        server.On("/script/logupload.php", [this](const testsupport::RecordedRequest&) {
            uploading_ = true;
            ui::CurrentBackend().Post([] {});  // wakes a script waiting for Uploading()
            // Held until the test has done what it does during the run (or for the budget).
            std::unique_lock lock(mutex_);
            releasedChanged_.wait_for(lock, std::chrono::seconds(30), [this] { return released_; });
            return testsupport::Reply::Text("OK");
        });
        Settings settings;
        settings.serverBaseUrl = server.BaseUrl();
        SetCurrentSettings(settings);
    }
    ~RunInProgress() {
        Release();
        server.Stop();
        EXPECT_EQ(0, ::chdir(previous_.c_str()));
    }
    RunInProgress(const RunInProgress&) = delete;
    RunInProgress& operator=(const RunInProgress&) = delete;

    bool Usable() const { return card.mounted(); }

    // The program's own services for the WiFi command, on the card as working directory.
    MainWindowServices Services() const {
        MainWindowServices s;
        s.cardFolder = ".";
        s.modulePath = [path = (card.path() / "velqa").string()] { return path; };
        s.runUpdate = [](UpdateJob& job) { return RunUpdateOnCard(job, "."); };
        s.wifiSettings = RunWiFiSettings;
        s.startNewClient = [] { return true; };
        s.restartDelayMs = 0;
        return s;
    }

    // Whether the run is inside the log upload now, waiting for Release.
    bool Uploading() const { return uploading_.load(); }
    void Release() {
        {
            std::lock_guard lock(mutex_);
            released_ = true;
        }
        releasedChanged_.notify_all();
    }

    testsupport::TempCard card;
    testsupport::ScriptedServer server;

  private:
    std::string previous_;
    std::atomic<bool> uploading_{false};
    std::mutex mutex_;
    std::condition_variable releasedChanged_;
    bool released_ = false;
};

}  // namespace wifi_test
