// The desktop source through the real libproxy, asked in a helper process: GNOME's proxy
// settings read from a keyfile settings backend in a temporary folder, a PAC script served on
// loopback, the environment fallback of libproxy, the time budget, and that libproxy never
// comes into this process. Each test sets the process environment before it starts any thread
// and puts it back afterwards (the helper inherits it).

#include "platform/proxy_sources.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/scripted_server.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using testsupport::Reply;
using testsupport::ScriptedServer;

// Every variable that libproxy or the discovery reads to find a proxy.
const char* const kProxyVariables[] = {
    "http_proxy",      "HTTP_PROXY",       "https_proxy",       "HTTPS_PROXY",
    "ftp_proxy",       "FTP_PROXY",        "all_proxy",         "ALL_PROXY",
    "no_proxy",        "NO_PROXY",         "_PX_DEBUG_PACURL",  "GNOME_DESKTOP_SESSION_ID",
    "DESKTOP_SESSION", "KDE_FULL_SESSION", "GSETTINGS_BACKEND", "XDG_CONFIG_HOME",
};

constexpr const char* kProbeUrl = "http://velqa-update.test:8080/";

class DesktopProxies : public ::testing::Test {
  protected:
    void SetUp() override {
        for (const char* name : kProxyVariables) {
            if (const char* value = std::getenv(name)) {
                saved_[name] = value;
            }
            ::unsetenv(name);
        }
    }
    void TearDown() override {
        for (const char* name : kProxyVariables) {
            ::unsetenv(name);
        }
        for (const auto& [name, value] : saved_) {
            ::setenv(name.c_str(), value.c_str(), 1);
        }
    }

    // A GNOME session whose settings are `keyfile` (GSettings keyfile format).
    void UseGnomeSettings(const std::string& keyfile) {
        home_.Write("glib-2.0/settings/keyfile", keyfile);
        ::setenv("DESKTOP_SESSION", "gnome", 1);
        ::setenv("GSETTINGS_BACKEND", "keyfile", 1);
        ::setenv("XDG_CONFIG_HOME", home_.path().c_str(), 1);
    }

    // The entries that name a proxy.
    static std::vector<std::string> Proxies(const std::vector<std::string>& answer) {
        std::vector<std::string> proxies;
        for (const auto& entry : answer) {
            if (entry != "direct://") {
                proxies.push_back(entry);
            }
        }
        return proxies;
    }

    // The sources as the program has them, with the test's helper in place of the program.
    static platform::LibproxySources Sources(
        std::chrono::milliseconds budget = platform::kDesktopProxyBudget) {
        return platform::LibproxySources(budget, VELQA_PROXY_HELPER);
    }

    static std::string PacPath() { return "/proxy.pac"; }
    static std::string AutoSettings(const std::string& pacUrl) {
        return "[system/proxy]\nmode='auto'\nautoconfig-url='" + pacUrl +
               "'\nignore-hosts=@as []\n";
    }

  private:
    std::map<std::string, std::string> saved_;
    testsupport::TempDir home_;
};

TEST_F(DesktopProxies, NoSettingsGiveNoProxy) {
    auto sources = Sources();
    EXPECT_EQ(std::vector<std::string>{}, Proxies(sources.DesktopProxies(kProbeUrl)));
}

TEST_F(DesktopProxies, GnomeManualSettings) {
    UseGnomeSettings(
        "[system/proxy]\nmode='manual'\nignore-hosts=@as []\n"
        "[system/proxy/http]\nhost='127.0.0.1'\nport=3128\n");
    auto sources = Sources();
    EXPECT_EQ(std::vector<std::string>{"http://127.0.0.1:3128"},
              Proxies(sources.DesktopProxies(kProbeUrl)));
}

TEST_F(DesktopProxies, GnomeManualSettingsWithCredentials) {
    UseGnomeSettings(
        "[system/proxy]\nmode='manual'\nignore-hosts=@as []\n"
        "[system/proxy/http]\nhost='127.0.0.1'\nport=3128\nuse-authentication=true\n"
        "authentication-user='velqa'\nauthentication-password='se cret'\n");
    auto sources = Sources();
    EXPECT_EQ(std::vector<std::string>{"http://velqa:se%20cret@127.0.0.1:3128"},
              Proxies(sources.DesktopProxies(kProbeUrl)));
}

TEST_F(DesktopProxies, GnomeModeNoneIsDirect) {
    UseGnomeSettings(
        "[system/proxy]\nmode='none'\n"
        "[system/proxy/http]\nhost='127.0.0.1'\nport=3128\n");
    auto sources = Sources();
    EXPECT_EQ(std::vector<std::string>{}, Proxies(sources.DesktopProxies(kProbeUrl)));
}

TEST_F(DesktopProxies, GnomeBypassListIsApplied) {
    UseGnomeSettings(
        "[system/proxy]\nmode='manual'\nignore-hosts=['velqa-update.test']\n"
        "[system/proxy/http]\nhost='127.0.0.1'\nport=3128\n");
    auto sources = Sources();
    EXPECT_EQ(std::vector<std::string>{}, Proxies(sources.DesktopProxies(kProbeUrl)));
}

TEST_F(DesktopProxies, PacScriptServedOnLoopbackIsFetchedAndRunForEveryQuestion) {
    ScriptedServer server;
    server.On(PacPath(), Reply::Text("function FindProxyForURL(url, host) {\n"
                                     "  if (host == 'velqa-update.test')\n"
                                     "    return 'PROXY 127.0.0.1:3129; DIRECT';\n"
                                     "  return 'DIRECT';\n"
                                     "}\n")
                             .WithHeader("Content-Type", "application/x-ns-proxy-autoconfig"));
    UseGnomeSettings(AutoSettings(server.Url(PacPath())));
    auto sources = Sources();
    EXPECT_EQ(std::vector<std::string>{"http://127.0.0.1:3129"},
              Proxies(sources.DesktopProxies(kProbeUrl)));
    EXPECT_EQ(std::vector<std::string>{},
              Proxies(sources.DesktopProxies("http://elsewhere.test/")));
    // Nothing is cached: every question fetches the script again.
    ASSERT_EQ(2u, server.RequestCount());
    EXPECT_EQ("GET", server.Requests()[1].method);
    EXPECT_EQ(PacPath(), server.Requests()[1].path);
}

TEST_F(DesktopProxies, PacScriptThatCannotBeFetchedGivesNoProxy) {
    ScriptedServer server;
    server.On(PacPath(), Reply::Text("not here", 404));
    UseGnomeSettings(AutoSettings(server.Url(PacPath())));
    auto sources = Sources();
    EXPECT_EQ(std::vector<std::string>{}, Proxies(sources.DesktopProxies(kProbeUrl)));
    EXPECT_EQ(1u, server.RequestCount());
}

TEST_F(DesktopProxies, AStalledPacServerIsGivenUpAfterTheBudget) {
    ScriptedServer server;
    server.On(PacPath(), Reply::Text("").Stalling());
    UseGnomeSettings(AutoSettings(server.Url(PacPath())));
    // Long enough for the helper to start and ask for the script on a busy machine.
    constexpr auto kBudget = 5s;
    auto sources = Sources(kBudget);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(std::vector<std::string>{}, sources.DesktopProxies(kProbeUrl));
    EXPECT_GE(std::chrono::steady_clock::now() - start, kBudget);
    EXPECT_EQ(1u, server.RequestCount()) << "the helper was waiting for the script";
    // The helper that was given up is gone (killed and reaped): no child is left.
    EXPECT_EQ(-1, ::waitpid(-1, nullptr, WNOHANG));
    EXPECT_EQ(ECHILD, errno);
    server.Stop();
}

// The lines of /proc/self/maps that name one of `names`.
std::vector<std::string> MappedLibraries(std::initializer_list<const char*> names) {
    std::ifstream maps("/proc/self/maps");
    std::vector<std::string> found;
    for (std::string line; std::getline(maps, line);) {
        for (const char* name : names) {
            if (line.find(name) != std::string::npos) {
                found.push_back(line);
            }
        }
    }
    return found;
}

TEST_F(DesktopProxies, LibproxyItsPluginsAndJavaScriptCoreNeverComeIntoThisProcess) {
    ScriptedServer server;
    server.On(PacPath(), Reply::Text("function FindProxyForURL(url, host) {\n"
                                     "  return 'PROXY 127.0.0.1:3129';\n"
                                     "}\n"));
    UseGnomeSettings(AutoSettings(server.Url(PacPath())));
    auto sources = Sources();
    EXPECT_EQ(std::vector<std::string>{"http://127.0.0.1:3129"},
              Proxies(sources.DesktopProxies(kProbeUrl)));
    EXPECT_EQ(std::vector<std::string>{},
              MappedLibraries({"libproxy", "javascriptcore", "libmodman", "/libproxy/"}));
}

TEST_F(DesktopProxies, TheHelperAnswersOnlyTheProgramThatStartedIt) {
    // Started by hand (not by a program waiting for its answer), it says nothing.
    UseGnomeSettings(
        "[system/proxy]\nmode='manual'\nignore-hosts=@as []\n"
        "[system/proxy/http]\nhost='127.0.0.1'\nport=3128\n");
    const std::string command =
        std::string(VELQA_PROXY_HELPER) + " " + platform::kProxyQuestionArgument + " " + kProbeUrl;
    FILE* helper = ::popen(command.c_str(), "r");
    ASSERT_NE(nullptr, helper);
    std::string output;
    for (int c = std::fgetc(helper); c != EOF; c = std::fgetc(helper)) {
        output += static_cast<char>(c);
    }
    const int status = ::pclose(helper);
    EXPECT_EQ("", output);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
}

TEST_F(DesktopProxies, AHelperThatCannotRunGivesNoProxy) {
    UseGnomeSettings(
        "[system/proxy]\nmode='manual'\nignore-hosts=@as []\n"
        "[system/proxy/http]\nhost='127.0.0.1'\nport=3128\n");
    for (const char* helper : {"/nonexistent/velqa", "/bin/false", "/bin/true"}) {
        platform::LibproxySources sources(platform::kDesktopProxyBudget, helper);
        EXPECT_EQ(std::vector<std::string>{}, sources.DesktopProxies(kProbeUrl)) << helper;
    }
}

// A helper file without execute permission, as the program on a card mounted "showexec" (which
// then runs through the dynamic loader itself): the helper is started through the loader.
TEST_F(DesktopProxies, AHelperWithoutExecutePermissionIsStartedThroughTheLoader) {
    UseGnomeSettings(
        "[system/proxy]\nmode='manual'\nignore-hosts=@as []\n"
        "[system/proxy/http]\nhost='127.0.0.1'\nport=3128\n");
    testsupport::TempDir folder;
    const std::string copy = folder.Path("velqa");
    std::filesystem::copy_file(VELQA_PROXY_HELPER, copy);
    std::filesystem::permissions(copy, std::filesystem::perms::owner_read |
                                           std::filesystem::perms::group_read |
                                           std::filesystem::perms::others_read);
    platform::LibproxySources sources(platform::kDesktopProxyBudget, copy);
    EXPECT_EQ(std::vector<std::string>{"http://127.0.0.1:3128"},
              Proxies(sources.DesktopProxies(kProbeUrl)));
}

TEST_F(DesktopProxies, LibproxysEnvironmentFallbackIsLeftToTheDiscovery) {
    ::setenv("http_proxy", "http://127.0.0.1:3130", 1);
    ::setenv("HTTPS_PROXY", "http://127.0.0.1:3131", 1);
    auto sources = Sources();
    EXPECT_EQ(std::vector<std::string>{}, Proxies(sources.DesktopProxies(kProbeUrl)));
    EXPECT_EQ(std::vector<std::string>{},
              Proxies(sources.DesktopProxies("https://velqa-update.test/")));
    EXPECT_EQ("http://127.0.0.1:3130", sources.Environment("http_proxy").value_or("(unset)"));
    EXPECT_EQ("(unset)", sources.Environment("all_proxy").value_or("(unset)"));
}

TEST_F(DesktopProxies, DesktopSettingsStillCountBesideTheEnvironment) {
    ::setenv("http_proxy", "http://127.0.0.1:3130", 1);
    UseGnomeSettings(
        "[system/proxy]\nmode='manual'\nignore-hosts=@as []\n"
        "[system/proxy/http]\nhost='127.0.0.1'\nport=3128\n");
    auto sources = Sources();
    EXPECT_EQ(std::vector<std::string>{"http://127.0.0.1:3128"},
              Proxies(sources.DesktopProxies(kProbeUrl)));
}

}  // namespace
