// The built program in console mode behind a forwarding proxy that the test starts on
// loopback: the proxy found through http_proxy, GNOME's proxy settings (a keyfile settings
// backend in a temporary folder), a PAC script served on loopback and the Proxy setting of
// velqa.ini. The service is named by a host name that does not resolve, so a request that
// bypassed the proxy would fail; the proxy's own log shows every request of the run. Without
// a proxy, or with one turned off, nothing reaches the proxy and the run still succeeds.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.h"
#include "tests/support/files.h"
#include "tests/support/forward_proxy.h"
#include "tests/support/process_util.h"
#include "tests/support/program_on_card.h"
#include "tests/support/scripted_server.h"
#include "tests/support/temp_card.h"

namespace {

namespace fs = std::filesystem;
using testsupport::FilesBelow;
using testsupport::ReadFile;
using testsupport::RecordedRequest;
using testsupport::WriteFile;

// A name that never resolves (RFC 2606): only the proxy can reach the service by it.
constexpr const char* kServiceHost = "velqa-update.test";

// Every variable by which the program or libproxy could find a proxy other than the one a
// test sets.
const char* const kProxyVariables[] = {
    "http_proxy",      "HTTP_PROXY",       "https_proxy",       "HTTPS_PROXY",
    "ftp_proxy",       "FTP_PROXY",        "all_proxy",         "ALL_PROXY",
    "no_proxy",        "NO_PROXY",         "_PX_DEBUG_PACURL",  "GNOME_DESKTOP_SESSION_ID",
    "DESKTOP_SESSION", "KDE_FULL_SESSION", "GSETTINGS_BACKEND", "XDG_CONFIG_HOME",
};

std::string Base64(const std::string& bytes) {
    static constexpr char kDigits[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
        const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) |
                           (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                           static_cast<unsigned char>(bytes[i + 2]);
        for (int shift = 18; shift >= 0; shift -= 6) {
            out += kDigits[(v >> shift) & 63];
        }
    }
    if (i < bytes.size()) {
        unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
        if (i + 1 < bytes.size()) {
            v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        }
        out += kDigits[(v >> 18) & 63];
        out += kDigits[(v >> 12) & 63];
        out += i + 1 < bytes.size() ? kDigits[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

class ProxiedRun : public testsupport::ProgramOnCard {
  protected:
    void SetUp() override {
        // Before any thread starts: the program inherits this environment.
        for (const char* name : kProxyVariables) {
            ::unsetenv(name);
        }
        ProgramOnCard::SetUp();
        servicePort = url.substr(url.rfind(':') + 1);
        desktop = root / "desktop";
        const testsupport::TempCard& mount = AddCard("card");
        card = mount.path();
        mounted = mount.mounted();
        // Each test writes velqa.ini itself (WriteSettings).
        testsupport::LayProgram(card, {.passIni = testsupport::PlainCredentials(serial, password)});
        WriteFile(card / "logs" / "run1.log", "first log");
        WriteFile(card / "logs" / "2026" / "run2.log", "second log");
        catalog = FilesBelow(data / "catalog");
        ASSERT_FALSE(catalog.empty());
    }

    void TearDown() override {
        proxy.Stop();
        ProgramOnCard::TearDown();
    }

    // The service by a name that only the proxy can reach, or by its address.
    std::string NamedService() const {
        return "http://" + std::string(kServiceHost) + ":" + servicePort;
    }
    std::string DirectService() const { return "http://127.0.0.1:" + servicePort; }

    void WriteSettings(const std::string& serverBaseUrl, const std::string& proxyLine = {}) {
        WriteFile(card / "velqa.ini", "ServerBaseUrl=" + serverBaseUrl + "\n" + proxyLine);
    }

    // A GNOME session whose proxy settings are `keyfile`, for the program's environment.
    std::map<std::string, std::string> GnomeSession(const std::string& keyfile) {
        WriteFile(desktop / "glib-2.0" / "settings" / "keyfile", keyfile);
        return {{"DESKTOP_SESSION", "gnome"},
                {"GSETTINGS_BACKEND", "keyfile"},
                {"XDG_CONFIG_HOME", desktop.string()}};
    }

    testsupport::ProcessResult RunVelqa(const std::map<std::string, std::string>& env = {}) {
        return RunOn(card, {"b"}, env);
    }

    // The run succeeded, and every request it made went through the proxy to the service:
    // the update request first, each log file, each listed file, the closing "f=-1" last. The
    // service is another computer's name reached over plain http: the status and standard
    // error say so, once.
    void ExpectWholeRunThroughTheProxy(const testsupport::ProcessResult& run) {
        EXPECT_EQ(0, run.status) << run.out << run.err;
        const std::string notEncrypted =
            "The connection to the server is not encrypted (http): the serial number and "
            "password can be read on the network.\n";
        EXPECT_EQ("velqa: " + notEncrypted, run.err);
        EXPECT_EQ(0u, run.out.find("Connecting to server.. \n" + notEncrypted)) << run.out;
        for (const auto& f : catalog) {
            EXPECT_EQ(ReadFile(data / "catalog" / f), ReadFile(card / f)) << f;
        }
        const std::vector<RecordedRequest> log = proxy.Log();
        const std::string base = NamedService() + "/script/";
        ASSERT_FALSE(log.empty()) << "nothing reached the proxy";
        EXPECT_EQ(base + "update.php", log.front().target);
        std::set<std::string> fileNumbers;
        std::size_t uploads = 0;
        for (const auto& request : log) {
            EXPECT_EQ("POST", request.method) << request.target;
            EXPECT_EQ(0u, request.target.rfind(base, 0)) << request.target;
            if (request.target == base + "get.php") {
                fileNumbers.insert(request.body);
            } else if (request.target == base + "logupload.php") {
                ++uploads;
            }
        }
        std::set<std::string> expected{"f=-1"};
        for (std::size_t i = 0; i < catalog.size(); ++i) {
            expected.insert("f=" + std::to_string(i));
        }
        EXPECT_EQ(expected, fileNumbers);
        EXPECT_EQ("f=-1", log.back().body);
        if (mounted) {
            EXPECT_EQ(2u, uploads);
            EXPECT_FALSE(fs::exists(card / "logs"));
        }
    }

    fs::path card, desktop;
    bool mounted = false;
    std::string servicePort;
    std::set<std::string> catalog;
    testsupport::ForwardProxy proxy;
};

TEST_F(ProxiedRun, ProxyFromTheHttpProxyVariable) {
    WriteSettings(NamedService());
    const auto run = RunVelqa({{"http_proxy", proxy.Url()}});
    ExpectWholeRunThroughTheProxy(run);
}

TEST_F(ProxiedRun, ProxyFromGnomeSettings) {
    WriteSettings(NamedService());
    const auto env = GnomeSession(
        "[system/proxy]\nmode='manual'\nignore-hosts=@as []\n"
        "[system/proxy/http]\nhost='127.0.0.1'\nport=" +
        std::to_string(proxy.Port()) + "\n");
    const auto run = RunVelqa(env);
    ExpectWholeRunThroughTheProxy(run);
}

TEST_F(ProxiedRun, ProxyFromAPacScriptServedOnLoopback) {
    testsupport::ScriptedServer pacServer;
    pacServer.On("/velqa.pac", testsupport::Reply::Text("function FindProxyForURL(url, host) {\n"
                                                        "  if (shExpMatch(host, '*.test'))\n"
                                                        "    return 'PROXY 127.0.0.1:" +
                                                        std::to_string(proxy.Port()) +
                                                        "';\n"
                                                        "  return 'DIRECT';\n}\n"));
    WriteSettings(NamedService());
    const auto env = GnomeSession("[system/proxy]\nmode='auto'\nautoconfig-url='" +
                                  pacServer.Url("/velqa.pac") + "'\nignore-hosts=@as []\n");
    const auto run = RunVelqa(env);
    ExpectWholeRunThroughTheProxy(run);
    // One discovery per run: the script was fetched once.
    EXPECT_EQ(1u, pacServer.RequestCount());
}

TEST_F(ProxiedRun, ProxySettingWinsAndItsCredentialsReachOnlyTheProxy) {
    const std::string secret = "Pr0xy-s3cret";
    WriteSettings(NamedService(), "Proxy=http://velqa:" + secret +
                                      "@127.0.0.1:" + std::to_string(proxy.Port()) + "\n");
    // A desktop proxy and an environment proxy that do not work: the setting overrides both.
    auto env = GnomeSession(
        "[system/proxy]\nmode='manual'\n[system/proxy/http]\nhost='127.0.0.1'\nport=1\n");
    env["http_proxy"] = "http://127.0.0.1:1";
    const auto run = RunVelqa(env);
    ExpectWholeRunThroughTheProxy(run);
    for (const auto& request : proxy.Log()) {
        EXPECT_EQ("Basic " + Base64("velqa:" + secret), request.Header("Proxy-Authorization"))
            << request.target;
    }
    EXPECT_EQ(std::string::npos, run.out.find(secret)) << "status text shows no credentials";
    EXPECT_EQ(std::string::npos, run.err.find(secret)) << "no box shows credentials";
}

// Started as a desktop starts it from a card mounted "showexec": the program file has no
// execute permission and runs through the dynamic loader (/proc/self/exe then names the
// loader). The desktop's proxy is still asked, through the loader too.
TEST_F(ProxiedRun, ProxyFromGnomeSettingsWhenStartedThroughTheLoader) {
    WriteSettings(NamedService());
    fs::permissions(card / "velqa",
                    fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    const std::string loader = platform::OwnLoader();
    ASSERT_FALSE(loader.empty());
    auto env = GnomeSession(
        "[system/proxy]\nmode='manual'\nignore-hosts=@as []\n"
        "[system/proxy/http]\nhost='127.0.0.1'\nport=" +
        std::to_string(proxy.Port()) + "\n");
    const auto run = testsupport::Run({loader, (card / "velqa").string(), "b"}, card.string(),
                                      ConsoleEnvironment(env));
    ExpectWholeRunThroughTheProxy(run);
}

// The proxy question is asked in a helper process whose command line every local user can
// read: it never holds the user name and password that ServerBaseUrl may carry. The PAC script
// is held back until every process's command line has been read, so the helper is there.
TEST_F(ProxiedRun, NoProcessOfTheRunHasTheServiceCredentialsOnItsCommandLine) {
    const std::string secret = "S3rvice-s3cret";
    std::promise<void> scanned;
    std::shared_future<void> released = scanned.get_future().share();
    testsupport::ScriptedServer pacServer;
    const std::string pac = "function FindProxyForURL(url, host) { return 'PROXY 127.0.0.1:" +
                            std::to_string(proxy.Port()) + "'; }\n";
    pacServer.On("/velqa.pac", [released, pac](const RecordedRequest&) {
        released.wait_for(std::chrono::seconds(60));
        return testsupport::Reply::Text(pac);
    });
    WriteSettings("http://velqa:" + secret + "@" + std::string(kServiceHost) + ":" + servicePort);
    const auto env = GnomeSession("[system/proxy]\nmode='auto'\nautoconfig-url='" +
                                  pacServer.Url("/velqa.pac") + "'\nignore-hosts=@as []\n");
    testsupport::ProcessResult run;
    std::jthread velqa([&] { run = RunVelqa(env); });

    const bool asked = pacServer.WaitForRequests(1);
    std::vector<std::string> helpers;
    std::vector<std::string> leaks;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string pid = entry.path().filename().string();
        if (pid.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        std::string line = ReadFile(entry.path() / "cmdline");
        std::replace(line.begin(), line.end(), '\0', ' ');
        // Other tests' helpers may run meanwhile: this run's asks for its own service's port.
        if (line.find("--velqa-proxy-question") != std::string::npos &&
            line.find(":" + servicePort + "/") != std::string::npos) {
            helpers.push_back(line);
        }
        if (line.find(secret) != std::string::npos) {
            leaks.push_back(pid + ": " + line);
        }
    }
    scanned.set_value();
    velqa.join();
    ASSERT_TRUE(asked) << "the proxy question never fetched the script";
    EXPECT_EQ(std::vector<std::string>{}, leaks);
    ASSERT_EQ(1u, helpers.size()) << "the helper was running while the lines were read";
    EXPECT_NE(std::string::npos,
              helpers[0].find("http://" + std::string(kServiceHost) + ":" + servicePort + "/"))
        << helpers[0];
    ExpectWholeRunThroughTheProxy(run);
}

struct DirectCase {
    const char* what;
    const char* proxyLine;
    // "PROXY" stands for the proxy's URL, "DESKTOP" for the folder of the GNOME settings.
    std::map<std::string, std::string> env;
};

TEST_F(ProxiedRun, WithoutAProxyRequestsGoDirect) {
    const DirectCase cases[] = {
        {"no proxy anywhere", "", {}},
        {"Proxy=direct turns the environment's proxy off",
         "Proxy=direct\n",
         {{"http_proxy", "PROXY"}}},
        {"no_proxy names the service", "", {{"http_proxy", "PROXY"}, {"no_proxy", "127.0.0.1"}}},
        {"GNOME's settings say none",
         "",
         {{"DESKTOP_SESSION", "gnome"},
          {"GSETTINGS_BACKEND", "keyfile"},
          {"XDG_CONFIG_HOME", "DESKTOP"}}},
    };
    WriteFile(desktop / "glib-2.0" / "settings" / "keyfile",
              "[system/proxy]\nmode='none'\n[system/proxy/http]\nhost='127.0.0.1'\nport=" +
                  std::to_string(proxy.Port()) + "\n");
    for (const auto& c : cases) {
        WriteSettings(DirectService(), c.proxyLine);
        std::map<std::string, std::string> env = c.env;
        for (auto& [name, value] : env) {
            if (value == "PROXY") {
                value = proxy.Url();
            } else if (value == "DESKTOP") {
                value = desktop.string();
            }
        }
        const auto run = RunVelqa(env);
        EXPECT_EQ(0, run.status) << c.what << "\n" << run.out << run.err;
        EXPECT_EQ("", run.err) << c.what;
        EXPECT_EQ(0u, proxy.Log().size()) << c.what;
    }
    for (const auto& f : catalog) {
        EXPECT_EQ(ReadFile(data / "catalog" / f), ReadFile(card / f)) << f;
    }
}

}  // namespace
