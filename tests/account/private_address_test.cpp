// The manual and the client come from the service's side of the network: with the service on
// an address that is not private, an answer that names a private address (loopback, the LAN)
// is refused before anything is sent there. The test runs in a network namespace of its own,
// where the service has such an address (198.51.100.7, kept for documentation) and the
// "intranet" is a server on 127.0.0.1.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "account/manual_download.h"
#include "tests/account/account_fixture.h"
#include "tests/support/files.h"
#include "tests/support/forward_proxy.h"
#include "tests/support/network_namespace.h"
#include "tests/support/temp_dir.h"
#include "tests/update/run_harness.h"

namespace {

namespace fs = std::filesystem;
using testsupport::ReadFile;
using testsupport::Reply;
using testsupport::WarningBox;

constexpr const char* kServiceAddress = "198.51.100.7";
constexpr const char* kDocumentsAddress = "198.51.100.8";  // another host on the Internet
const std::string kPdf = "%PDF-1.4 the manual";
const std::string kNotAClient =
    "The update service offers a client that is not a program for this operating system and "
    "processor, so it cannot run here. Nothing was saved; ask the service to publish a client for "
    "this system.|0";

class ServiceElsewhere : public testsupport::AccountCommandTest {
  protected:
    static void SetUpTestSuite() {
        why = testsupport::EnterOwnNetworkNamespace({kServiceAddress, kDocumentsAddress});
    }

    void SetUp() override {
        AccountCommandTest::SetUp();
        if (!why.empty()) {
            GTEST_SKIP() << "needs a network namespace of its own: " << why;
        }
        service = std::make_unique<testsupport::ScriptedServer>(std::chrono::seconds(30),
                                                                kServiceAddress);
        documents = std::make_unique<testsupport::ScriptedServer>(std::chrono::seconds(30),
                                                                  kDocumentsAddress);
        documents->OnOther([](const testsupport::RecordedRequest&) { return Reply::Text(kPdf); });
        // `server` of the fixture, on 127.0.0.1, is the intranet.
        server.OnOther([](const testsupport::RecordedRequest&) { return Reply::Text(kPdf); });
        UseService(service->BaseUrl(), "direct");
    }

    static void UseService(const std::string& baseUrl, const std::string& proxy) {
        Settings settings;
        settings.serverBaseUrl = baseUrl;
        settings.proxy = proxy;
        SetCurrentSettings(settings);
    }

    // Clicks "Download user manual" with the service answering "PDF AT: `url`"; the save dialog
    // is answered with `saveAs`.
    void Press(testsupport::ScriptedServer& locator, const std::string& url,
               const fs::path& saveAs) {
        driver = testsupport::InstallHeadless(std::chrono::seconds(20));
        locator.Enqueue("/script/manual.php", Reply::Text("PDF AT: " + url));
        driver->AnswerSaveDialog(saveAs.string());
        CTarvexDlg main(Services());
        driver->When(res::IDD_MAIN)
            .Type(res::IDC_SERIAL, "VQ000001")
            .Type(res::IDC_PASSWORD, "pw")
            .Click(res::IDC_DOWNLOAD_MANUAL)
            .WaitUntil([&](ui::CDialog&) { return main.FinishedWorkers() == 1; })
            .Escape();
        main.DoModal();
        ui::JoinWorkers();
    }

    static inline std::string why;
    std::unique_ptr<testsupport::ScriptedServer> service;
    std::unique_ptr<testsupport::ScriptedServer> documents;
};

TEST_F(ServiceElsewhere, AManualAtAPrivateAddressIsAnUnusableAnswer) {
    const std::string port = std::to_string(server.Port());
    const struct {
        std::string url;
        bool refused;
    } cases[] = {
        {server.Url("/secret"), true},
        {"http://localhost:" + port + "/secret", true},
        {"http://127.0.0.2:" + port + "/secret", true},
        {"http://10.1.2.3:" + port + "/secret", true},
        {"http://[::1]:" + port + "/secret", true},
        {documents->Url("/docs/manual.pdf"), false},
    };
    for (const auto& c : cases) {
        const fs::path saved = folder / "manual.pdf";
        fs::remove(saved);
        Press(*service, c.url, saved);
        if (c.refused) {
            EXPECT_EQ(std::vector<std::string>{WarningBox("Invalid Response from server")},
                      BoxLines())
                << c.url;
            EXPECT_FALSE(fs::exists(saved)) << c.url;
            EXPECT_TRUE(driver->SaveRequests().empty()) << c.url;
        } else {
            EXPECT_TRUE(BoxLines().empty()) << c.url;
            EXPECT_EQ(kPdf, ReadFile(saved)) << c.url;
        }
    }
    EXPECT_EQ(0u, server.RequestCount()) << "nothing reached the intranet";
    EXPECT_EQ(1u, documents->RequestCount());
}

// Through a proxy the proxy resolves names: an address as written or a name that this computer
// resolves to a private address is refused, a name that only the proxy knows goes to it. Here
// every name but localhost fails to resolve (no name server in the namespace), and the proxy
// takes every request to the port on 127.0.0.1.
TEST_F(ServiceElsewhere, ThroughAProxyTheManualsHostIsJudgedAsWritten) {
    testsupport::ScriptedServer locator;
    testsupport::ForwardProxy proxy;
    UseService("http://velqa-update.test:" + std::to_string(locator.Port()), proxy.Url());
    const std::string port = std::to_string(server.Port());
    for (const std::string& url :
         {"http://127.0.0.1:" + port + "/secret", "http://localhost:" + port + "/secret"}) {
        Press(locator, url, folder / "manual.pdf");
        EXPECT_EQ(std::vector<std::string>{WarningBox("Invalid Response from server")}, BoxLines())
            << url;
        EXPECT_FALSE(fs::exists(folder / "manual.pdf")) << url;
    }
    Press(locator, "http://docs.velqa.test:" + port + "/manual.pdf", folder / "manual.pdf");
    EXPECT_TRUE(BoxLines().empty());
    EXPECT_EQ(kPdf, ReadFile(folder / "manual.pdf"));
    ASSERT_EQ(1u, server.RequestCount()) << "only the allowed request reached the proxy's target";
    EXPECT_EQ("http://docs.velqa.test:" + port + "/manual.pdf", proxy.Log().back().target);
}

// The client update: a client at a private address fails as a download does, and nothing is
// asked there; one on the Internet is fetched (and then judged: this one is no program). The
// status says, as the run starts, that the connection to the service is not encrypted.
TEST_F(ServiceElsewhere, AClientAtAPrivateAddressIsNotFetched) {
    testsupport::TempDir card;
    card.Write("velqa", "installed client");
    for (const auto& [url, reached] :
         {std::pair{server.Url("/velqa"), false},
          std::pair{"http://localhost:" + std::to_string(server.Port()) + "/velqa", false},
          std::pair{documents->Url("/velqa"), true}}) {
        auto* run = update_test::PrepareHeadless(service->BaseUrl(), "direct");
        service->Enqueue("/script/update.php", Reply::Text("Client Update: " + url));
        UpdateJob job;
        job.serial = "S1";
        job.password = "pw";
        const std::size_t before = documents->RequestCount();
        const auto out = update_test::RunOnCard(*run, job, card.path());
        EXPECT_EQ(std::vector<std::string>{reached ? kNotAClient : "Error downloading data|0"},
                  update_test::BoxLines(out.boxes))
            << url;
        ASSERT_FALSE(out.events.empty());
        EXPECT_EQ(
            "Connecting to server.. \r\nThe connection to the server is not encrypted (http): the "
            "serial number and password can be read on the network.\r\n",
            out.events.front().status);
        EXPECT_EQ(reached ? 1u : 0u, documents->RequestCount() - before) << url;
        EXPECT_FALSE(card.Exists("new_velqa")) << url;
        EXPECT_EQ("installed client", card.Read("velqa")) << url;
    }
    EXPECT_EQ(0u, server.RequestCount()) << "nothing reached the intranet";
}

}  // namespace
