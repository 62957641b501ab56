// The built program updating itself, on a tmpfs card (a plain folder when mounting is not
// allowed), against the reference service offering a client signed with `velqa-service
// sign-client`: the new client is downloaded, verified, started with "/e", swaps itself in and
// completes a run; every client that must be refused leaves the card as it was.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "service/data_dir.h"
#include "service/sign_client.h"
#include "tests/support/files.h"
#include "tests/support/process_util.h"
#include "tests/support/program_on_card.h"
#include "tests/support/temp_card.h"
#include "tests/support/test_signing.h"

namespace {

namespace fs = std::filesystem;
using testsupport::ReadFile;
using testsupport::TestSigner;
using testsupport::WriteFile;

const std::string kVersionPrefix = "velqa-client-version:";

// The program's bytes with its version text saying `digits`: a newer or older build.
std::string WithVersion(std::string program, const std::string& digits) {
    const std::string from = kVersionPrefix + VELQA_CLIENT_VERSION;
    std::size_t count = 0;
    for (auto at = program.find(from); at != std::string::npos; at = program.find(from, at)) {
        program.replace(at + kVersionPrefix.size(), 3, digits);
        ++count;
    }
    EXPECT_EQ(1u, count) << "the program carries its version text once";
    return program;
}

std::string Digits(int delta) {
    return std::to_string(std::stoi(VELQA_CLIENT_VERSION) + delta);
}

// Every file on the card, as "path" => size and a hash of the content (the program is too
// large to print when a comparison fails).
std::map<std::string, std::string> Files(const fs::path& card) {
    std::map<std::string, std::string> files;
    for (const auto& f : testsupport::FilesBelow(card)) {
        const std::string bytes = ReadFile(card / f);
        files[f] = std::to_string(bytes.size()) + " bytes, hash " +
                   std::to_string(std::hash<std::string>{}(bytes));
    }
    return files;
}

class SelfUpdate : public testsupport::ProgramOnCard {
  public:  // the tables' steps reach the fixture
    using ProgramOnCard::data;
    using ProgramOnCard::root;

    static void SetUpTestSuite() {
        publisher = new TestSigner(TestSigner::SelfSigned("VELQA Publisher"));
        stranger = new TestSigner(TestSigner::SelfSigned("VELQA Publisher"));
    }
    static void TearDownTestSuite() {
        delete publisher;
        delete stranger;
    }

    void SetUp() override {
        ProgramOnCard::SetUp();
        const testsupport::TempCard& mount =
            AddCard("card", "256m");  // room for two sanitizer builds of the program
        card = mount.path();
        mounted = mount.mounted();
        WriteFile(root / "publisher.key", publisher->keyPem);
        WriteFile(root / "publisher.pem", publisher->certPem);
        program = ReadFile(VELQA_BIN);
        ASSERT_FALSE(program.empty());
        LayProgram(card);
        WriteFile(card / "velqa-publisher.pem", publisher->certPem);
    }

    // Writes `bytes` as a client, signs it with the publisher's key through the service's
    // tool and publishes it as `version`, as the maker would. Returns the bytes served.
    std::string Publish(const std::string& bytes, int version) {
        const fs::path unsignedClient = root / ("client-" + std::to_string(version));
        const fs::path signedClient = root / ("velqa-" + std::to_string(version));
        WriteFile(unsignedClient, bytes);
        const auto sign = testsupport::Run(
            {VELQA_SERVICE_BIN, "sign-client", (root / "publisher.key").string(),
             (root / "publisher.pem").string(), unsignedClient.string(), signedClient.string()},
            root.string());
        EXPECT_EQ(0, sign.status) << sign.err;
        const auto publish = testsupport::Run(
            {VELQA_SERVICE_BIN, "publish-client", data.string(), std::to_string(version),
             signedClient.string(), "--platform", "linux"},
            root.string());
        EXPECT_EQ(0, publish.status) << publish.err;
        EXPECT_EQ("", publish.err) << "signed, and its version text agrees";
        return ReadFile(signedClient);
    }

    // Runs the program on the card; returns when it and every program it started have ended
    // (they share its output).
    testsupport::ProcessResult RunVelqa(const std::vector<std::string>& args) {
        return RunOn(card, args);
    }

    // The same in process, for the many clients of the refusal table: `bytes` signed by
    // `signer` (nothing: unsigned) and published as `version`.
    std::string PublishQuickly(const std::string& bytes, const TestSigner* signer, int version) {
        std::string client = bytes;
        std::string error;
        if (signer != nullptr) {
            EXPECT_TRUE(
                service::SignClientBytes(bytes, signer->keyPem, signer->certPem, &client, &error))
                << error;
        }
        const fs::path file = root / ("velqa-" + std::to_string(version));
        WriteFile(file, client);
        EXPECT_TRUE(
            service::PublishClient(data, version, file, &error, service::ClientPlatform::Linux))
            << error;
        return client;
    }

    std::string RequestsLog() const { return ReadFile(data / "requests.log"); }

    static inline TestSigner* publisher = nullptr;
    static inline TestSigner* stranger = nullptr;
    fs::path card;
    bool mounted = false;
    std::string program;
};

TEST_F(SelfUpdate, SignedNewerClientIsVerifiedRestartedSwappedInAndCompletesARun) {
    const int version = std::stoi(Digits(1));
    const std::string newer = Publish(WithVersion(program, Digits(1)), version);

    const auto run = RunVelqa({"b"});

    // The old program ends without a box; the new one ran without "b" and says so.
    EXPECT_EQ(0, run.status) << run.err;
    EXPECT_EQ("[information] Update complete\n", run.err);
    EXPECT_NE(std::string::npos, run.out.find("Downloading client udate... \n")) << run.out;
    EXPECT_NE(std::string::npos, run.out.find("Downloading file: ")) << run.out;

    EXPECT_TRUE(newer == ReadFile(card / "velqa")) << "the new client is installed";
    EXPECT_FALSE(fs::exists(card / "new_velqa"));
    EXPECT_FALSE(fs::exists(card / "old_velqa"));
    EXPECT_TRUE(fs::exists(card / "ver.dat")) << "the new client's run completed";
    EXPECT_EQ(0, ::access((card / "velqa").c_str(), X_OK));

    const std::string log = RequestsLog();
    EXPECT_NE(std::string::npos, log.find("clientversion=" + std::string(VELQA_CLIENT_VERSION) +
                                          " platform=linux answer=C version=" + Digits(1)))
        << log;
    EXPECT_NE(std::string::npos, log.find("GET /files/client/" + Digits(1) + "-linux/")) << log;
    EXPECT_NE(std::string::npos, log.find("clientversion=" + Digits(1)))
        << log << "the new client reports the version its bytes carry";
}

// The run that receives a client sends no logs; the new client's first run does, from the
// program's place after the swap (it used to look for "new_velqa", gone by then, and left the
// logs until the next start).
TEST_F(SelfUpdate, TheNewClientsFirstRunSendsTheLogs) {
    if (!mounted) {
        GTEST_SKIP() << "needs a tmpfs card: logs come from the root of the card's file system";
    }
    WriteFile(card / "logs/device.log", "device log");
    Publish(WithVersion(program, Digits(1)), std::stoi(Digits(1)));

    const auto run = RunVelqa({"b"});
    EXPECT_EQ(0, run.status) << run.err;
    EXPECT_FALSE(fs::exists(card / "logs")) << "sent and cleared by the new client's run";
    const auto received = testsupport::FilesBelow(data / "logs");
    ASSERT_EQ(1u, received.size());
    EXPECT_EQ("device log", ReadFile(data / "logs" / *received.begin()));
}

TEST_F(SelfUpdate, LeftoverOldClientNoLongerBlocksTheSwap) {
    WriteFile(card / "old_velqa", "left from a swap that failed half way");
    const std::string newer = Publish(WithVersion(program, Digits(1)), std::stoi(Digits(1)));
    const auto run = RunVelqa({"b"});
    EXPECT_EQ(0, run.status) << run.err;
    EXPECT_TRUE(newer == ReadFile(card / "velqa"));
    EXPECT_FALSE(fs::exists(card / "new_velqa"));
    EXPECT_FALSE(fs::exists(card / "old_velqa"));
}

// The fault of a fleet of both systems: a Windows client published for Windows (the default)
// is never offered to a Linux card, whose run goes on with its files.
TEST_F(SelfUpdate, WindowsClientIsNotOfferedToLinuxCards) {
    std::string windows = "MZ";
    windows.resize(0x3C, '\0');
    windows += std::string("\x80\0\0\0", 4);
    windows.resize(0x80, '\0');
    windows += std::string("PE\0\0", 4) + "velqa-client-version:" + Digits(1);
    WriteFile(root / "velqa.exe", windows);
    const auto publish = testsupport::Run({VELQA_SERVICE_BIN, "publish-client", data.string(),
                                           Digits(1), (root / "velqa.exe").string()},
                                          root.string());
    ASSERT_EQ(0, publish.status) << publish.err;
    EXPECT_EQ("published client " + Digits(1) + " for windows\n", publish.out);

    const auto run = RunVelqa({"b"});
    EXPECT_EQ(0, run.status) << run.err;
    EXPECT_EQ("", run.err);
    EXPECT_TRUE(program == ReadFile(card / "velqa")) << "velqa byte for byte";
    EXPECT_FALSE(fs::exists(card / "new_velqa"));
    EXPECT_TRUE(fs::exists(card / "ver.dat")) << "the run took its files";
    const std::string log = RequestsLog();
    EXPECT_NE(std::string::npos, log.find("platform=linux answer=L")) << log;
    EXPECT_EQ(std::string::npos, log.find("GET /files/client/")) << log;
}

struct RefusedCase {
    const char* what;
    std::function<void(SelfUpdate&, int version)> publish;  // publishes the client as `version`
    bool removePublisher = false;
};

TEST_F(SelfUpdate, RefusedClientsLeaveTheCardAsItWasAndRequestNoRestart) {
    const RefusedCase cases[] = {
        {"tampered",
         [](SelfUpdate& t, int version) {
             std::string changed =
                 t.PublishQuickly(WithVersion(t.program, Digits(1)), publisher, version);
             // The published copy changed after signing, as on the way to the client.
             changed[changed.size() / 2] ^= 0x01;
             const fs::path folder = t.data / "files/client" / (std::to_string(version) + "-linux");
             WriteFile(folder / *testsupport::FilesBelow(folder).begin(), changed);
         }},
        {"unsigned",
         [](SelfUpdate& t, int version) {
             t.PublishQuickly(WithVersion(t.program, Digits(1)), nullptr, version);
         }},
        {"signed by another key",
         [](SelfUpdate& t, int version) {
             t.PublishQuickly(WithVersion(t.program, Digits(1)), stranger, version);
         }},
        {"signed by the publisher, same version",
         [](SelfUpdate& t, int version) { t.PublishQuickly(t.program, publisher, version); }},
        {"signed by the publisher, older version",
         [](SelfUpdate& t, int version) {
             t.PublishQuickly(WithVersion(t.program, Digits(-1)), publisher, version);
         }},
        {"no trusted publisher configured",
         [](SelfUpdate& t, int version) {
             t.PublishQuickly(WithVersion(t.program, Digits(1)), publisher, version);
         },
         true},
    };
    int version = std::stoi(Digits(1));
    for (const auto& c : cases) {
        c.publish(*this, version);
        if (c.removePublisher) {
            fs::remove(card / "velqa-publisher.pem");
        }
        const auto before = Files(card);
        const std::size_t logBefore = RequestsLog().size();

        const auto run = RunVelqa({"b"});

        // One box: had a restart been asked for, starting the missing new client would add a
        // second one.
        EXPECT_EQ(1, run.status) << c.what;
        EXPECT_EQ("[warning] Error downloading data\n", run.err) << c.what;
        EXPECT_EQ(before, Files(card)) << c.what;
        EXPECT_TRUE(program == ReadFile(card / "velqa")) << c.what << ": velqa byte for byte";
        EXPECT_FALSE(fs::exists(card / "new_velqa")) << c.what;
        EXPECT_EQ(std::string::npos, RequestsLog().find("get.php", logBefore)) << c.what;
        EXPECT_NE(std::string::npos,
                  RequestsLog().find("GET /files/client/" + std::to_string(version), logBefore))
            << c.what;
        ++version;
    }
}

}  // namespace
