#pragma once
// The main window on the headless backend, wired to the account commands as the program wires
// them, in front of a scripted loopback service.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "app/main_dialog.h"
#include "app/services.h"
#include "card/settings.h"
#include "net/http_client.h"
#include "res/dialogs.h"
#include "tests/support/headless_fixture.h"
#include "tests/support/scripted_server.h"
#include "ui/headless/headless_backend.h"

namespace testsupport {

class AccountCommandTest : public HeadlessTest {
  protected:
    void SetUp() override {
        HeadlessTest::SetUp();
        ASSERT_EQ(0, net::GlobalInit());
        Settings settings;
        settings.serverBaseUrl = server.BaseUrl();
        SetCurrentSettings(settings);
        driver->SetDialogCreatedHook([this](ui::CDialog& d) { opened.push_back(d.TemplateId()); });
        std::string pattern = "/tmp/velqa-account-XXXXXX";
        ASSERT_NE(nullptr, ::mkdtemp(pattern.data()));
        folder = pattern;
    }
    void TearDown() override {
        HeadlessTest::TearDown();
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    }

    // The program's services, with no pass.ini to load.
    MainWindowServices Services() const {
        MainWindowServices s = DefaultMainWindowServices();
        s.cardFolder = (folder / "card").string();
        s.modulePath = [] { return std::string("/card/velqa"); };
        s.restartDelayMs = 0;
        return s;
    }

    // Every message box shown so far as "text|flags".
    std::vector<std::string> BoxLines() const {
        std::vector<std::string> lines;
        for (const auto& b : driver->Boxes()) {
            lines.push_back(b.text + "|" + std::to_string(b.flags));
        }
        return lines;
    }

    std::vector<std::string> RequestPaths() const {
        std::vector<std::string> paths;
        for (const auto& r : server.Requests()) {
            paths.push_back(r.method + " " + r.path);
        }
        return paths;
    }

    ScriptedServer server;
    std::filesystem::path folder;  // a fresh folder for the test's files
    std::vector<int> opened;       // templates of the dialogs opened, in order
};

inline std::string WarningBox(const std::string& text) {
    return text + "|" + std::to_string(ui::MB_OK | ui::MB_ICONWARNING);
}

inline std::string InformationBox(const std::string& text) {
    return text + "|" + std::to_string(ui::MB_OK | ui::MB_ICONINFORMATION);
}

}  // namespace testsupport
