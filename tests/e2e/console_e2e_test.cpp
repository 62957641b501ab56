// The built program in console mode against the reference service, on a tmpfs card (a plain
// folder when mounting is not allowed): what it writes to the card, what it prints, and its
// exit status.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>

#include "tests/e2e/process_util.h"
#include "tests/support/files.h"
#include "tests/support/temp_card.h"

namespace {

namespace fs = std::filesystem;
using testsupport::FilesBelow;
using testsupport::ReadFile;
using testsupport::WriteFile;

class ConsoleProgram : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/velqa-e2e-XXXXXX";
        root = mkdtemp(tmpl);
        data = root / "service";
        card = root / "card";
        cardMount.emplace(card, "128m");
        mounted = cardMount->mounted();

        const auto init = e2e::Run({VELQA_SERVICE_BIN, "init", data.string()}, root.string());
        ASSERT_EQ(0, init.status) << init.err;
        serial = Value(init.out, "serial=");
        password = Value(init.out, "password=");
        ASSERT_FALSE(serial.empty());
        ASSERT_FALSE(password.empty());

        const std::string first =
            service.Start({VELQA_SERVICE_BIN, "serve", data.string(), "--listen", "127.0.0.1:0"});
        const std::string prefix = "listening on ";
        ASSERT_EQ(0u, first.rfind(prefix, 0)) << first;
        url = first.substr(prefix.size());

        fs::copy_file(VELQA_BIN, card / "velqa");
        WriteFile(card / "velqa.ini", "ServerBaseUrl=" + url + "\n");
        WriteFile(card / "pass.ini", "serial=" + serial + "\r\npass=" + password + "\r\n");
    }

    void TearDown() override {
        service.Stop();
        cardMount.reset();
        fs::remove_all(root);
    }

    static std::string Value(const std::string& text, const std::string& key) {
        const auto at = text.find(key);
        if (at == std::string::npos) {
            return {};
        }
        const auto end = text.find('\n', at);
        return text.substr(at + key.size(), end - at - key.size());
    }

    e2e::ProcessResult RunVelqa(const std::vector<std::string>& args) {
        std::vector<std::string> argv{(card / "velqa").string()};
        argv.insert(argv.end(), args.begin(), args.end());
        return e2e::Run(argv, card.string(),
                        {{"VELQA_UI", "console"}, {"XDG_DATA_HOME", (root / "xdg").string()}});
    }

    fs::path root, data, card;
    std::optional<testsupport::TempCard> cardMount;
    bool mounted = false;
    std::string serial, password, url;
    e2e::Background service;
};

TEST_F(ConsoleProgram, BatchRunBringsTheCardUpToDateAndSealsThePassword) {
    // A stale copy of one catalogue file, and log files to upload.
    const auto catalog = FilesBelow(data / "catalog");
    ASSERT_FALSE(catalog.empty());
    const std::string stale = *catalog.begin();
    WriteFile(card / stale, "stale content");
    WriteFile(card / "logs" / "run1.log", "first log");
    WriteFile(card / "logs" / "2026" / "run2.log", "second log");

    const auto run = RunVelqa({"b"});
    EXPECT_EQ(0, run.status) << run.err;
    EXPECT_EQ("", run.err) << "a successful batch run shows no box";
    EXPECT_NE(std::string::npos, run.out.find("Connecting to server.. \n")) << run.out;
    EXPECT_NE(std::string::npos, run.out.find("Downloading file: ")) << run.out;
    EXPECT_NE(std::string::npos, run.out.find(" OK\n")) << run.out;

    for (const auto& f : catalog) {
        EXPECT_EQ(ReadFile(data / "catalog" / f), ReadFile(card / f)) << f;
    }
    EXPECT_EQ(catalog.size() * 284, fs::file_size(card / "ver.dat"));

    const std::string pass = ReadFile(card / "pass.ini");
    EXPECT_EQ(0u, pass.rfind("serial=" + serial + "\r\nsealed=", 0)) << pass;
    EXPECT_EQ(std::string::npos, pass.find(password)) << "the password is stored sealed";
    EXPECT_EQ(std::string::npos, pass.find("pass="));

    if (mounted) {
        EXPECT_FALSE(fs::exists(card / "logs")) << "uploaded logs are cleared from the card";
        const auto uploaded = FilesBelow(data / "logs" / serial);
        EXPECT_EQ(2u, uploaded.size());
    }

    // The card is current now: a second run downloads nothing and writes nothing.
    const auto verBefore = fs::last_write_time(card / "ver.dat");
    const auto again = RunVelqa({"b"});
    EXPECT_EQ(0, again.status) << again.err;
    EXPECT_EQ(std::string::npos, again.out.find("Downloading file: ")) << again.out;
    EXPECT_EQ(verBefore, fs::last_write_time(card / "ver.dat"));
}

TEST_F(ConsoleProgram, InteractiveRunReportsItsEndInABoxLine) {
    const auto first = RunVelqa({"e"});
    EXPECT_EQ(0, first.status) << first.err;
    EXPECT_EQ("[information] Update complete\n", first.err);
    const auto second = RunVelqa({"/e"});
    EXPECT_EQ(0, second.status);
    EXPECT_EQ("[information] Your software is up to date. No update is required at this time\n",
              second.err);
}

TEST_F(ConsoleProgram, RefusedPasswordIsAWarningAndExitStatusOne) {
    WriteFile(card / "pass.ini", "serial=" + serial + "\r\npass=wrong\r\n");
    const auto run = RunVelqa({"-b"});
    EXPECT_EQ(1, run.status);
    EXPECT_EQ("[warning] Incorrect serial number or password\n", run.err);
    EXPECT_EQ("serial=" + serial + "\r\npass=wrong\r\n", ReadFile(card / "pass.ini"));
    EXPECT_FALSE(fs::exists(card / "ver.dat"));
}

TEST_F(ConsoleProgram, WithoutAnUnattendedArgumentItOnlyGivesAHint) {
    const auto run = RunVelqa({});
    EXPECT_EQ(2, run.status);
    EXPECT_NE(std::string::npos, run.err.find("\"b\"")) << run.err;
    EXPECT_FALSE(fs::exists(card / "ver.dat"));
}

TEST_F(ConsoleProgram, AskedForTheWifiDialogItSaysItHasNone) {
    const std::string notice =
        "velqa: without a window, there is no WiFi settings dialog (it needs a desktop "
        "display)\n";
    const auto alone = RunVelqa({"wifi"});
    EXPECT_EQ(2, alone.status);
    EXPECT_EQ(notice, alone.err);
    EXPECT_FALSE(fs::exists(card / "wifi"));
    // With "b" the run still takes place after the notice.
    const auto withRun = RunVelqa({"/WiFi", "b"});
    EXPECT_EQ(0, withRun.status) << withRun.err;
    EXPECT_EQ(notice, withRun.err);
    EXPECT_TRUE(fs::exists(card / "ver.dat"));
}

}  // namespace
