#pragma once
// A fresh headless window layer for one test: a new backend with a time budget (a hung dialog
// fails instead of hanging the run), English texts and an empty progress state. Workers are
// joined at the end of the test.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "channel/status_channel.h"
#include "texts/texts.h"
#include "ui/headless/headless_backend.h"
#include "ui/window.h"

namespace testsupport {

inline void ResetProgressState() {
    auto& s = GetProgressState();
    s.filesDone = 0;
    s.filesTotal = 0;
    s.statusText.Set("");
    s.currentFileName.Set("");
    s.currentFileSize = 0;
    s.currentFilePercent = 0;
    s.statusPending = 0;
    s.progressPending = 0;
    s.statusQueued = 0;
    s.progressQueued = 0;
}

// Installs a new headless backend as the process's backend and returns it (owned by the
// window layer).
inline ui::HeadlessBackend* InstallHeadless(std::chrono::milliseconds budget) {
    auto backend = std::make_unique<ui::HeadlessBackend>();
    auto* driver = backend.get();
    driver->SetTimeBudget(budget);
    ui::SetBackend(std::move(backend));
    texts::SetUiLanguage(texts::kLanguageEnglish);
    ResetProgressState();
    return driver;
}

class HeadlessTest : public ::testing::Test {
  protected:
    void SetUp() override { driver = InstallHeadless(std::chrono::seconds(20)); }
    void TearDown() override {
        ui::JoinWorkers();
        EXPECT_FALSE(driver->TimedOut());
        texts::SetUiLanguage(texts::kLanguageEnglish);
    }
    ui::HeadlessBackend* driver = nullptr;
};

}  // namespace testsupport
