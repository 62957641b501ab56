// The account commands from the main window on the headless backend, wired as the program
// wires them, against the reference service in process: a registration lands decoded in the
// service's database, and the manual downloaded to a chosen path is the published document.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/main_dialog.h"
#include "app/services.h"
#include "card/settings.h"
#include "net/http_client.h"
#include "res/dialogs.h"
#include "service/data_dir.h"
#include "service/sample_manual.h"
#include "service/update_service.h"
#include "tests/support/files.h"
#include "texts/texts.h"
#include "ui/headless/headless_backend.h"
#include "ui/window.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testsupport::ReadFile;
using testsupport::WriteFile;

constexpr const char* kSerial = "VQACCT01";
// The '&' separates fields in URL-encoded data, so a password placed there unescaped would be cut
// to "secret" and refused.
constexpr const char* kPassword = "secret&1";

struct Details {
    std::string name, company, distributor, zip, address1, address2, phone, fax, email;
};

// Each test gets a temporary folder and a service instance of its own, so the stored registrations
// and published manuals of one test can't reach another. The UI backend, language and settings are
// process-wide instead, which is why NewDriver sets all three for every window.
class AccountEndToEnd : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(0, net::GlobalInit());
        std::string pattern = "/tmp/velqa-e2e-account-XXXXXX";
        // mkdtemp overwrites the six X characters in place, so it needs a mutable buffer, and
        // `root` can only be taken from the string afterwards.
        ASSERT_NE(nullptr, ::mkdtemp(pattern.data()));
        root = pattern;
        data = root / "data";
        std::string error;
        service::SampleUnit sample;
        ASSERT_TRUE(service::InitDataDir(data, &sample, &error)) << error;
        ASSERT_TRUE(service::AddUnit(data, kSerial, kPassword, &error)) << error;
        service_ = std::make_unique<service::UpdateService>(data);
        // Port 0 lets the system pick a free port, so parallel runs don't collide. The address is
        // therefore known only after this call, and NewDriver reads it from BaseUrl().
        ASSERT_GT(service_->Start("127.0.0.1", 0), 0) << service_->Error();
    }
    void TearDown() override {
        // The service stops before its data folder is removed below.
        service_->Stop();
        // A test may end with Japanese selected, and the setting would carry over into the next
        // test of this process.
        texts::SetUiLanguage(texts::kLanguageEnglish);
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }

    // Installs a fresh backend and returns a plain pointer to it, since ownership moves into
    // SetBackend. Call it before constructing the dialog, and read a driver's results before the
    // next call puts another backend in its place.
    ui::HeadlessBackend* NewDriver(std::uint16_t language) {
        auto backend = std::make_unique<ui::HeadlessBackend>();
        auto* driver = backend.get();
        driver->SetTimeBudget(60s);
        ui::SetBackend(std::move(backend));
        texts::SetUiLanguage(language);
        Settings settings;
        settings.serverBaseUrl = service_->BaseUrl();
        SetCurrentSettings(settings);
        return driver;
    }

    MainWindowServices Services() const {
        // Everything but the card folder and the module path stays as the program itself wires it,
        // so a change to the defaults is exercised here too.
        MainWindowServices s = DefaultMainWindowServices();
        s.cardFolder = (root / "card").string();
        s.modulePath = [] { return std::string("/card/velqa"); };
        return s;
    }

    static std::vector<std::string> Boxes(const ui::HeadlessBackend& driver) {
        std::vector<std::string> boxes;
        for (const auto& b : driver.Boxes()) {
            // Text and flags are joined by '|', so one string comparison checks both the wording
            // and the icon of a box.
            boxes.push_back(b.text + "|" + std::to_string(b.flags));
        }
        return boxes;
    }

    // "Change user info" with consent given and `details` sent.
    std::vector<std::string> Register(std::uint16_t language, const Details& d) {
        auto* driver = NewDriver(language);
        CTarvexDlg main(Services());
        // Scripts are attached to dialog ids and must all be in place before DoModal, which
        // returns only once the main window closes. The final Escape closes it; without that step
        // the run would last until the 60 s budget ends.
        driver->When(res::IDD_MAIN)
            .Type(res::IDC_SERIAL, kSerial)
            .Type(res::IDC_PASSWORD, kPassword)
            .Click(res::IDC_CHANGE_USER_INFO)
            .Escape();
        driver->When(res::IDD_PRIVACY_POLICY).Click(ui::IDOK);
        driver->When(res::IDD_USER_DETAILS)
            .Type(res::IDC_REG_NAME, d.name)
            .Type(res::IDC_REG_COMPANY, d.company)
            .Type(res::IDC_REG_DISTRIBUTOR, d.distributor)
            .Type(res::IDC_REG_ZIP, d.zip)
            .Type(res::IDC_REG_ADDRESS1, d.address1)
            .Type(res::IDC_REG_ADDRESS2, d.address2)
            .Type(res::IDC_REG_PHONE, d.phone)
            .Type(res::IDC_REG_FAX, d.fax)
            .Type(res::IDC_REG_EMAIL, d.email)
            .Click(ui::IDOK);
        main.DoModal();
        EXPECT_FALSE(driver->TimedOut());
        return Boxes(*driver);
    }

    // "Download user manual", saving to `path` (nothing: the dialog is cancelled).
    std::vector<std::string> Download(const std::optional<std::string>& path,
                                      ui::HeadlessBackend** used = nullptr) {
        auto* driver = NewDriver(texts::kLanguageEnglish);
        // An empty optional stands for a cancelled save dialog. The answer is set up front because
        // nothing can step in once DoModal runs.
        driver->AnswerSaveDialog(path);
        // The dialog is declared before its script because the WaitUntil condition captures it by
        // reference. That wait keeps Escape from closing the window while the download worker is
        // still busy.
        CTarvexDlg main(Services());
        driver->When(res::IDD_MAIN)
            .Type(res::IDC_SERIAL, kSerial)
            .Type(res::IDC_PASSWORD, kPassword)
            .Click(res::IDC_DOWNLOAD_MANUAL)
            .WaitUntil([&](ui::CDialog&) { return main.FinishedWorkers() == 1; })
            .Escape();
        main.DoModal();
        // Workers are joined before the boxes are collected and before the caller reads the saved
        // file.
        ui::JoinWorkers();
        EXPECT_FALSE(driver->TimedOut());
        if (used != nullptr) {
            *used = driver;
        }
        return Boxes(*driver);
    }

    fs::path root;
    fs::path data;
    std::unique_ptr<service::UpdateService> service_;
};

TEST_F(AccountEndToEnd, ARegistrationLandsDecodedInTheServicesDatabase) {
    // The values hold characters that URL encoding must escape: an apostrophe, '&', '=', '@' and a
    // '+' that would decode to a space. The empty zip and the single blank in address2 check that
    // the two stay distinct.
    const Details english{"Jane O'Neil", "Orlo & Sons", "Shop=1",          "", "1 Main St", " ",
                          "+1 555 0100", "-",           "jane@example.com"};
    const Details japanese{"山田 太郎",    "オルロ株式会社", "購入店",
                           "1000001",      "東京都千代田区", "1-2-3",
                           "03-1234-5678", "03-1234-5679",   "taro@example.jp"};
    const std::string sent = std::to_string(ui::MB_OK | ui::MB_ICONINFORMATION);
    EXPECT_EQ(std::vector<std::string>{"Please check your email for confirmation message and try "
                                       "again|" +
                                       sent},
              Register(texts::kLanguageEnglish, english));
    // Both the box text and the `lang` value checked below follow the UI language that Register
    // selects.
    EXPECT_EQ(std::vector<std::string>{"メールを確認して認証を行ってください。|" + sent},
              Register(texts::kLanguageJapanese, japanese));

    std::vector<service::Registration> stored;
    std::string error;
    ASSERT_TRUE(service::ListRegistrations(data, &stored, &error)) << error;
    // This has to be an ASSERT: the loop below indexes the two-element `expected` by position, so
    // a third record would read past its end. It also relies on the records being listed in the
    // order they were sent.
    ASSERT_EQ(2u, stored.size());
    const std::pair<const Details*, const char*> expected[] = {{&english, "en"}, {&japanese, "ja"}};
    for (std::size_t i = 0; i < stored.size(); ++i) {
        const Details& d = *expected[i].first;
        const service::Registration& r = stored[i];
        EXPECT_EQ(kSerial, r.serial);
        EXPECT_EQ(expected[i].second, r.lang);
        // The extra parentheses keep the preprocessor from splitting the braced lists at their
        // commas into further macro arguments.
        EXPECT_EQ((std::vector<std::string>{d.name, d.company, d.distributor, d.zip, d.address1,
                                            d.address2, d.phone, d.fax, d.email}),
                  (std::vector<std::string>{r.name, r.company, r.distributor, r.zip, r.address1,
                                            r.address2, r.phone, r.fax, r.email}))
            << r.lang;
        EXPECT_FALSE(r.received.empty());
    }
}

TEST_F(AccountEndToEnd, TheManualSavedToAChosenPathIsThePublishedDocument) {
    // The sample manual that a new data folder publishes.
    const fs::path chosen = root / "saved" / "VELQA manual.pdf";
    // Only the parent folder is created, so the first download has to create the file itself. The
    // path contains a space on purpose of the later comparison with OpenedDocuments.
    fs::create_directories(chosen.parent_path());
    ui::HeadlessBackend* driver = nullptr;
    // An empty list means that a successful download shows no message box.
    EXPECT_TRUE(Download(chosen.string(), &driver).empty());
    EXPECT_EQ(ReadFile(data / "files" / "manual" / "manual_en.pdf"), ReadFile(chosen));
    EXPECT_EQ(service::SampleManualPdf(), ReadFile(chosen));
    ASSERT_EQ(1u, driver->SaveRequests().size());
    EXPECT_EQ("manual_en.pdf", driver->SaveRequests()[0].defaultName);
    EXPECT_EQ(std::vector<std::string>{chosen.string()}, driver->OpenedDocuments());

    // A larger edition, published later, replaces the file saved before.
    std::string edition = "%PDF-1.4\n";
    // The loop tests the total size, so the nine header bytes count and the edition is exactly
    // 5,242,880 bytes. The filler runs 0, 138, 25 and so on through values 0 to 250, including
    // zero and newline bytes. It repeats every 251 bytes, so a lost or doubled 4096-byte block
    // would shift the pattern and show in the comparison.
    for (std::size_t i = 0; edition.size() < std::size_t{5} * 1024 * 1024; ++i) {
        edition += static_cast<char>(i * 7919 % 251);
    }
    WriteFile(root / "edition 2.pdf", edition);
    std::string error;
    ASSERT_TRUE(service::PublishManual(data, root / "edition 2.pdf", &error)) << error;
    EXPECT_TRUE(Download(chosen.string(), &driver).empty());
    EXPECT_EQ(edition, ReadFile(chosen));
    // Index 0 is right again because each Download starts with a new backend. The suggested name
    // follows the published file, with the space of "edition 2.pdf" turned into an underscore.
    EXPECT_EQ("edition_2.pdf", driver->SaveRequests()[0].defaultName);

    // Refused credentials: the service's refusal is no "PDF AT: http://" answer.
    auto* refused = NewDriver(texts::kLanguageEnglish);
    // The steps of Download are repeated here because that helper types the valid password. No
    // save answer is scripted, as the expected outcome is a single warning box.
    CTarvexDlg main(Services());
    refused->When(res::IDD_MAIN)
        .Type(res::IDC_SERIAL, kSerial)
        .Type(res::IDC_PASSWORD, "wrong")
        .Click(res::IDC_DOWNLOAD_MANUAL)
        .WaitUntil([&](ui::CDialog&) { return main.FinishedWorkers() == 1; })
        .Escape();
    main.DoModal();
    ui::JoinWorkers();
    EXPECT_EQ(std::vector<std::string>{"Invalid Response from server|" +
                                       std::to_string(ui::MB_OK | ui::MB_ICONWARNING)},
              Boxes(*refused));
}

}  // namespace
