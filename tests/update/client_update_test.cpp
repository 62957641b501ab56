// The client self-update step of the update run against a scripted service: the download and
// its progress, the restart request, and every way the new client is refused, with what stays
// on the card.
#include "update/client_update.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <functional>
#include <optional>

#include "platform/safe_write.h"
#include "tests/support/io_faults.h"
#include "tests/support/scripted_server.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_signing.h"
#include "tests/update/run_harness.h"
#include "update/client_version.h"

namespace {

using testsupport::Reply;
using testsupport::SignOptions;
using testsupport::TestSigner;

constexpr const char* kClientPath = "/files/client/311/velqa";
constexpr const char* kConnecting = "Connecting to server.. \r\n";
constexpr const char* kDownloading = "Downloading client udate... \r\n";
const std::string kDownloadError = "Error downloading data|0";
const std::string kInvalid = "Invalid Response from server|0";
const std::string kOtherSystem =
    "The update service offers a client that is not a program for this operating system and "
    "processor, so it cannot run here. Nothing was saved; ask the service to publish a client for "
    "this system.|0";

// A Windows program of `size` bytes as its first bytes show it: "MZ", the PE header at 0x80.
std::string WindowsProgram(std::size_t size) {
    std::string bytes = "MZ";
    bytes.resize(0x3C, '\0');
    // The four bytes at 0x3C hold the offset of the PE header in little-endian order, so 80 00 00
    // 00 reads as 0x80, where the next padding ends.
    bytes += std::string("\x80\0\0\0", 4);
    bytes.resize(0x80, '\0');
    // The length 4 matters: built from the literal alone, the string would stop at its first zero
    // byte, and the resize below would then put 'w' into the last two bytes of the signature.
    bytes += std::string("PE\0\0", 4);
    // This resize also cuts, so a size below 0x84 (132) would lose part of the header. The
    // smallest size used here is 300.
    bytes.resize(size, 'w');
    return bytes;
}

// Three digits: the running client's version moved by `delta`.
std::string Version(int delta) {
    // Zero padding keeps the width: a running version of 41 with delta 1 gives "042". The three
    // digits hold as long as the sum lies between 0 and 999.
    char text[8];
    std::snprintf(text, sizeof text, "%03d", update::RunningClientVersion() + delta);
    return text;
}

// The first bytes of an ELF program for `machine` (62: x86-64, 183: AArch64), 64-bit.
std::string ElfHeader(unsigned char machine = 62) {
    std::string bytes = std::string("\x7f") + "ELF\x02\x01\x01";
    bytes.resize(16, '\0');
    bytes += std::string("\x02\x00", 2);
    bytes += static_cast<char>(machine);
    bytes += '\0';
    return bytes;
}

// A client of some 150 KiB whose bytes carry `versionText` (nothing: no version text).
std::string Client(const std::optional<std::string>& versionText, unsigned char machine = 62) {
    std::string bytes = ElfHeader(machine);
    bytes += std::string(std::size_t{100} * 1024, 'c');
    if (versionText) {
        bytes += "velqa-client-version:" + *versionText + std::string(1, '\0');
    }
    bytes += std::string(std::size_t{50} * 1024, 'd');
    return bytes;
}

class ClientUpdateTest : public ::testing::Test {
  public:  // the tables' steps reach the fixture
    static void SetUpTestSuite() {
        // Both signers carry the same subject name and differ in their keys, so the case signed by
        // the stranger can be refused for its key but not for its name.
        publisher = new TestSigner(TestSigner::SelfSigned("VELQA Publisher"));
        stranger = new TestSigner(TestSigner::SelfSigned("VELQA Publisher"));
    }
    static void TearDownTestSuite() {
        delete publisher;
        delete stranger;
    }

    // The starting state is a card with an installed client and the publisher's certificate under
    // the name "velqa-publisher.pem". With that in place, a signed newer client is accepted
    // without further preparation.
    void SetUp() override {
        driver = update_test::PrepareHeadless(server.BaseUrl());
        card.Write("velqa", "installed client");
        card.Write("velqa-publisher.pem", publisher->certPem);
    }

    // The service offers a new client, served as `reply`; `answer` replaces the client answer.
    void Offer(Reply reply, std::optional<std::string> answer = std::nullopt) {
        // The table test calls this once per case on the same server, so it relies on a later On
        // for a path taking the place of the earlier one.
        server.On("/script/update.php",
                  Reply::Text(answer ? *answer : "Client Update: " + server.Url(kClientPath)));
        server.On(kClientPath, std::move(reply));
    }

    // The count covers all requests since the server was made. A test with several runs therefore
    // takes the number before a run and subtracts it afterwards.
    std::size_t ClientRequests() const {
        std::size_t n = 0;
        for (const auto& r : server.Requests()) {
            n += r.path == kClientPath ? 1 : 0;
        }
        return n;
    }

    update_test::RunOutcome Run(int batch = 0) {
        UpdateJob job;
        job.serial = "S1";
        job.password = "pw";
        job.batch = batch;
        return update_test::RunOnCard(*driver, job, card.path());
    }

    // Returning the parameters rather than a count lets one comparison check both things: a result
    // equal to {1} means exactly one restart request, and that its wParam was 1.
    static std::vector<std::uintptr_t> Restarts(const update_test::RunOutcome& out) {
        std::vector<std::uintptr_t> restarts;
        for (const auto& e : out.events) {
            if (e.message == UM_CLIENT_RESTART) {
                restarts.push_back(e.wParam);
            }
        }
        return restarts;
    }

    static inline TestSigner* publisher = nullptr;
    static inline TestSigner* stranger = nullptr;
    testsupport::ScriptedServer server;
    ui::HeadlessBackend* driver = nullptr;
    testsupport::TempDir card;
};

TEST_F(ClientUpdateTest, SignedNewerClientBecomesNewVelqaAndRestartIsRequested) {
    const std::string newer = testsupport::AppendSignature(Client(Version(1)), *publisher);
    Offer(Reply::Text(newer));
    const auto out = Run();

    // The message after << is evaluated only when the check fails, so at(0) is not reached while
    // the list of boxes is empty.
    EXPECT_TRUE(out.boxes.empty()) << update_test::BoxLines(out.boxes).at(0);
    // Comparing inside EXPECT_TRUE makes a mismatch print the short text instead of two binary
    // strings of more than 150 KiB each.
    EXPECT_TRUE(newer == card.Read("new_velqa")) << "new_velqa holds the download";
    struct stat st {};
    ASSERT_EQ(0, ::stat(card.Path("new_velqa").c_str(), &st));
    // The mask drops the file type bits but keeps the set-id and sticky bits, so the check covers
    // these as well: the new client must be executable and writable by its owner alone.
    EXPECT_EQ(0755u, st.st_mode & 07777);
    EXPECT_EQ("installed client", card.Read("velqa"));
    EXPECT_EQ((std::vector<std::string>{"new_velqa", "velqa", "velqa-publisher.pem"}), card.List())
        << "no staged file is left, nothing else is written";

    const auto requests = server.Requests();
    // An assertion that ends the test, because the lines below index the second request. The first
    // one asks the update script, the second fetches the client.
    ASSERT_EQ(2u, requests.size());
    EXPECT_EQ("GET", requests[1].method);
    EXPECT_EQ(kClientPath, requests[1].target);
    EXPECT_EQ("", requests[1].body);
    EXPECT_EQ(0, requests[1].cookies.size()) << "the second client shares nothing with the first";

    // Text 40, then text 52 in its place, then kilobytes, then the restart request. Text 52
    // replaces text 40 only once the window has taken it; nothing else waits.
    ASSERT_GE(out.events.size(), 3u);
    EXPECT_EQ(kConnecting, out.events[0].status);
    // Division rounds down, as the reported progress must: 153629 bytes, the client before
    // signing, would count as 150.
    const std::int32_t kilobytes = static_cast<std::int32_t>(newer.size() / 1024);
    // Starting at -1 lets a first report of 0 kilobytes pass the check that progress does not go
    // backwards.
    std::int32_t lastDone = -1;
    std::size_t progress = 0;
    for (std::size_t i = 1; i < out.events.size(); ++i) {
        const auto& e = out.events[i];
        // Repeated reports of the connecting text may still arrive before the download text, so
        // they are skipped here rather than counted as progress.
        if (e.message != UM_STATUS_CHANGED || e.status == kConnecting) {
            continue;
        }
        ++progress;
        EXPECT_FALSE(e.handshake);
        EXPECT_EQ(kDownloading, e.status);
        EXPECT_LE(e.filesDone, kilobytes);
        EXPECT_GE(e.filesDone, lastDone);
        lastDone = e.filesDone;
    }
    // The number of reports is left open, since it may vary between runs. The exact end value is
    // read from the progress state below, not from the last event.
    EXPECT_GE(progress, 1u);
    EXPECT_EQ(kilobytes, GetProgressState().filesDone.load());
    EXPECT_EQ(kilobytes, GetProgressState().filesTotal.load());
    EXPECT_EQ(std::vector<std::uintptr_t>{1}, Restarts(out));
    EXPECT_EQ(UM_CLIENT_RESTART, out.events.back().message);
    EXPECT_EQ(0, out.result);
}

TEST_F(ClientUpdateTest, BatchRunAsksForTheRestartToo) {
    Offer(Reply::Text(testsupport::AppendSignature(Client(Version(1)), *publisher)));
    const auto out = Run(1);
    EXPECT_TRUE(out.boxes.empty());
    // The window closes on the request; the batch run's own closing request comes after it
    // and is dropped with the window.
    EXPECT_EQ(std::vector<std::uintptr_t>{1}, Restarts(out));
    EXPECT_TRUE(card.Exists("new_velqa"));
}

// What the client update sends, byte for byte: the update request on the main client, then
// the client's GET on the second one, a connection of its own, with no cookie of the first.
TEST_F(ClientUpdateTest, TheRequestsOfAClientUpdateAreWhatTheyHaveAlwaysBeen) {
    driver = update_test::PrepareHeadless(server.BaseUrl(), "direct");
    server.On("/script/update.php", Reply::Text("Client Update: " + server.Url(kClientPath))
                                        .WithCookie("VELQASESSID=0123abcd; Path=/; HttpOnly"));
    server.On(kClientPath,
              Reply::Text(testsupport::AppendSignature(Client(Version(1)), *publisher)));
    UpdateJob job;
    job.serial = "VQ000001";
    job.password = "p&w=rd";
    job.notify = 1;
    job.batch = 1;
    const auto out = update_test::RunOnCard(*driver, job, card.path());
    ASSERT_TRUE(out.boxes.empty()) << update_test::BoxLines(out.boxes).at(0);
    ASSERT_EQ(std::vector<std::uintptr_t>{1}, Restarts(out));

    const std::string body = "serial=VQ000001&pwd=p&w=rd&notify=1&batch=1&clientversion=" +
                             update::RunningClientVersionText() + "&platform=linux";
    EXPECT_EQ(
        "POST /script/update.php HTTP/1.1\n"
        "Host: 127.0.0.1:PORT\n"
        "User-Agent: velqa-updater/1.0\n"
        "Accept: */*\n"
        "Content-Length: " +
            std::to_string(body.size()) +
            "\n"
            "Content-Type: application/x-www-form-urlencoded\n"
            "\n" +
            body +
            "\n"
            "[connection 1]\n"
            "GET /files/client/311/velqa HTTP/1.1\n"
            "Host: 127.0.0.1:PORT\n"
            "User-Agent: velqa-updater/1.0\n"
            "Accept: */*\n"
            "\n"
            "\n"
            "[connection 2]\n",
        server.WireText());
}

// The boxes must match completely and in order, so an additional box fails a case just as a
// missing one does.
struct StepCase {
    const char* what;
    std::function<void(ClientUpdateTest&)> prepare;
    std::vector<std::string> boxes;
    std::optional<std::string> newClient;  // "new_velqa" afterwards; nothing: absent
    std::size_t clientRequests;
};

TEST_F(ClientUpdateTest, EveryRefusalShowsItsBoxAndRequestsNoRestart) {
    const std::string client = Client(Version(1));
    const std::string good = testsupport::AppendSignature(client, *publisher);
    const auto offer = [](const std::string& body) {
        return [body](ClientUpdateTest& t) { t.Offer(Reply::Text(body)); };
    };
    const auto withLeftover = [](const std::function<void(ClientUpdateTest&)>& prepare) {
        return [prepare](ClientUpdateTest& t) {
            t.card.Write("new_velqa", "earlier attempt");
            prepare(t);
        };
    };
    std::string tampered = good;
    tampered[std::size_t{50} * 1024] ^= 0x20;
    SignOptions nameInCertificate;  // a version text outside the signed bytes counts for nothing
    nameInCertificate.extraCertsPem = {
        TestSigner::IssuedBy(*publisher, "velqa-client-version:999").certPem};

    const StepCase cases[] = {
        {"answer begins with 'C' but is not a client answer",
         [](ClientUpdateTest& t) { t.Offer(Reply::Text("x"), "Client Update: https://h/c"); },
         {kInvalid},
         std::nullopt,
         0},
        {"answer too short for the prefix",
         [](ClientUpdateTest& t) { t.Offer(Reply::Text("x"), "Client Update: http:/"); },
         {kInvalid},
         std::nullopt,
         0},
        {"download fails: connection reset",
         withLeftover([good](ClientUpdateTest& t) {
             t.Offer(Reply::Text(good).ResettingAfter(good.size() / 2));
         }),
         {kDownloadError},
         "earlier attempt",
         1},
        {"URL too long to send whole",
         [good](ClientUpdateTest& t) {
             t.Offer(Reply::Text(good),
                     "Client Update: " + t.server.Url(kClientPath) + "?" + std::string(500, 'q'));
         },
         {kDownloadError},
         std::nullopt,
         0},
        {"unsigned", withLeftover(offer(client)), {kDownloadError}, std::nullopt, 1},
        {"tampered after signing",
         withLeftover(offer(tampered)),
         {kDownloadError},
         std::nullopt,
         1},
        {"signed by another key",
         offer(testsupport::AppendSignature(client, *stranger)),
         {kDownloadError},
         std::nullopt,
         1},
        {"signed, same version",
         offer(testsupport::AppendSignature(Client(Version(0)), *publisher)),
         {kDownloadError},
         std::nullopt,
         1},
        {"signed, older version",
         offer(testsupport::AppendSignature(Client(Version(-1)), *publisher)),
         {kDownloadError},
         std::nullopt,
         1},
        {"signed, no version text",
         offer(testsupport::AppendSignature(Client(std::nullopt), *publisher)),
         {kDownloadError},
         std::nullopt,
         1},
        {"version text only outside the signed bytes",
         offer(testsupport::AppendSignature(Client(std::nullopt), *publisher, nameInCertificate)),
         {kDownloadError},
         std::nullopt,
         1},
        {"no trusted publisher on the card",
         [good](ClientUpdateTest& t) {
             std::remove(t.card.Path("velqa-publisher.pem").c_str());
             t.Offer(Reply::Text(good));
         },
         {kDownloadError},
         std::nullopt,
         1},
        {"empty download", offer(""), {kDownloadError}, std::nullopt, 1},
        // A program for another system stops the download at its first bytes and writes
        // nothing: the reset after 60 KiB (or the end that never comes) is never reached.
        {"Windows program, the connection reset after 60 KiB",
         withLeftover([](ClientUpdateTest& t) {
             t.Offer(Reply::Text(WindowsProgram(std::size_t{1} << 20))
                         .ResettingAfter(std::size_t{60} * 1024));
         }),
         {kOtherSystem},
         "earlier attempt",
         1},
        {"Windows program without end",
         [](ClientUpdateTest& t) { t.Offer(Reply::Text(WindowsProgram(4096)).Endlessly()); },
         {kOtherSystem},
         std::nullopt,
         1},
        {"small Windows program, signed",
         offer(testsupport::AppendSignature(
             WindowsProgram(300) + "velqa-client-version:" + Version(1), *publisher)),
         {kOtherSystem},
         std::nullopt,
         1},
        // Nothing but a program for this system and processor is a client, signed or not.
        {"error page with an error status",
         [](ClientUpdateTest& t) { t.Offer(Reply::Text("<html>not found</html>", 404)); },
         {kOtherSystem},
         std::nullopt,
         1},
        {"signed shell script with the version text",
         offer(testsupport::AppendSignature(
             "#!/bin/sh\n# velqa-client-version:" + Version(1) + "\nexec sh\n", *publisher)),
         {kOtherSystem},
         std::nullopt,
         1},
        {"signed ELF for another processor",
         withLeftover(offer(testsupport::AppendSignature(Client(Version(1), 183), *publisher))),
         {kOtherSystem},
         "earlier attempt",
         1},
    };
    for (const auto& c : cases) {
        std::remove(card.Path("new_velqa").c_str());
        card.Write("velqa-publisher.pem", publisher->certPem);
        c.prepare(*this);
        driver = update_test::PrepareHeadless(server.BaseUrl());
        const std::size_t before = ClientRequests();
        const auto out = Run();

        EXPECT_EQ(c.boxes, update_test::BoxLines(out.boxes)) << c.what;
        EXPECT_TRUE(Restarts(out).empty()) << c.what;
        if (c.newClient) {
            EXPECT_EQ(*c.newClient, card.Read("new_velqa")) << c.what;
        } else {
            EXPECT_FALSE(card.Exists("new_velqa")) << c.what;
        }
        EXPECT_EQ("installed client", card.Read("velqa")) << c.what;
        EXPECT_EQ(c.clientRequests, ClientRequests() - before) << c.what;
        EXPECT_EQ(0, out.result) << c.what;
        std::vector<std::string> others = card.List();
        std::erase_if(others, [](const std::string& name) {
            return name == "velqa" || name == "new_velqa" || name == "velqa-publisher.pem";
        });
        EXPECT_TRUE(others.empty()) << c.what << ": no staged file is left";
    }
}

struct CardFaultCase {
    platform::IoCall call;
    const char* site;  // where in the safe-write helper every such call fails
    int error;
    std::size_t clientRequests;  // the file is created before the download
};

TEST_F(ClientUpdateTest, CardThatRefusesTheFileGivesCannotCreateAndKeepsTheLeftover) {
    const std::string good = testsupport::AppendSignature(Client(Version(1)), *publisher);
    Offer(Reply::Text(good));
    const CardFaultCase cases[] = {
        {platform::IoCall::Open, "StagedFile::Open", EROFS, 0},
        {platform::IoCall::Write, "StagedFile::Write", ENOSPC, 1},
        {platform::IoCall::Flush, "StagedFile::Commit", EIO, 1},
        {platform::IoCall::Rename, "StagedFile::Commit", EIO, 1},
    };
    for (const auto& c : cases) {
        card.Write("new_velqa", "earlier attempt");
        driver = update_test::PrepareHeadless(server.BaseUrl());
        const std::size_t before = ClientRequests();
        testsupport::FailingCalls hook(c.call, c.error, c.site);
        std::optional<testsupport::ScopedIoFaults> faults(&hook);
        const auto out = Run();
        faults.reset();

        const char* step = platform::IoCallName(c.call);
        EXPECT_GT(hook.Failed(), 0) << step << ": no call at " << c.site;
        EXPECT_EQ(std::vector<std::string>{"Cannot create file (0)|0"},
                  update_test::BoxLines(out.boxes))
            << step;
        EXPECT_TRUE(Restarts(out).empty()) << step;
        EXPECT_EQ("earlier attempt", card.Read("new_velqa")) << step;
        EXPECT_EQ((std::vector<std::string>{"new_velqa", "velqa", "velqa-publisher.pem"}),
                  card.List())
            << step;
        EXPECT_EQ(c.clientRequests, ClientRequests() - before) << step;
    }
}

TEST_F(ClientUpdateTest, TrustedPublisherIsTheFileTheSettingNames) {
    const std::string good = testsupport::AppendSignature(Client(Version(1)), *publisher);
    Offer(Reply::Text(good));
    // Without this removal the test could pass through the default file, and would not show that
    // the setting decides which certificate is used.
    std::remove(card.Path("velqa-publisher.pem").c_str());
    card.Write("keys/maker.pem", publisher->certPem);
    driver = update_test::PrepareHeadless(server.BaseUrl());
    // Changing a copy of the current settings keeps every other value. The name is given relative
    // to the card folder, where the certificate was just written, and must be set before the run
    // starts.
    Settings settings = CurrentSettings();
    settings.trustedPublisher = "keys/maker.pem";
    SetCurrentSettings(settings);
    const auto out = Run();
    EXPECT_TRUE(out.boxes.empty());
    EXPECT_TRUE(good == card.Read("new_velqa")) << "new_velqa holds the download";
    EXPECT_EQ(std::vector<std::uintptr_t>{1}, Restarts(out));
}

}  // namespace
