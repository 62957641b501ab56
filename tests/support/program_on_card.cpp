/*
 * Prepares cards and a live service for end-to-end tests. The fixture's SetUp makes a root folder,
 * starts the service on a data folder inside it and copies the resulting address and credentials
 * into its own members. Those members then fill the defaults of each card laid through the
 * fixture, so a program run there reaches that service. Teardown goes in reverse, ending with the
 * root folder.
 */
#include "tests/support/program_on_card.h"

#include <stdlib.h>

#include <system_error>

#include "tests/support/files.h"

#ifndef VELQA_BIN
#error "VELQA_BIN and VELQA_SERVICE_BIN are set by tests/support/CMakeLists.txt"
#endif

namespace testsupport {

namespace fs = std::filesystem;

std::string ProgramPath() {
    return VELQA_BIN;
}

std::string ServicePath() {
    return VELQA_SERVICE_BIN;
}

void LayProgram(const fs::path& card, const ProgramFiles& files) {
    // copy_file throws when the target name already exists, so a card takes a given program name
    // once.
    fs::copy_file(files.program.empty() ? ProgramPath() : files.program, card / files.name);
    if (files.serverBaseUrl) {
        WriteFile(card / "velqa.ini", "ServerBaseUrl=" + *files.serverBaseUrl + files.lineEnd);
    }
    if (!files.passIni.empty()) {
        WriteFile(card / "pass.ini", files.passIni);
    }
}

std::string PlainCredentials(const std::string& serial, const std::string& password) {
    return "serial=" + serial + "\r\npass=" + password + "\r\n";
}

// Takes the first match anywhere in `text`. For "serial=AB\npassword=x\n" and "password=", the key
// is at 10 and the newline at 20, so one character is taken from 19: "x". Without a newline the
// count is huge and substr stops at the end of the text.
std::string ValueAfter(const std::string& text, const std::string& key) {
    const auto at = text.find(key);
    if (at == std::string::npos) {
        return {};
    }
    const auto end = text.find('\n', at);
    return text.substr(at + key.size(), end - at - key.size());
}

bool ReferenceService::Start(const fs::path& dataFolder) {
    data = dataFolder;
    const auto init = Run({ServicePath(), "init", data.string()}, data.parent_path().string());
    EXPECT_EQ(0, init.status) << init.err;
    serial = ValueAfter(init.out, "serial=");
    password = ValueAfter(init.out, "password=");
    EXPECT_FALSE(serial.empty()) << init.out;
    EXPECT_FALSE(password.empty()) << init.out;
    // Port 0 lets the system choose a free port, so the address is known only from the line the
    // service prints.
    const std::string first =
        process_.Start({ServicePath(), "serve", data.string(), "--listen", "127.0.0.1:0"});
    const std::string prefix = "listening on ";
    EXPECT_EQ(0u, first.rfind(prefix, 0)) << first;
    // The EXPECT checks above record a failure but do not leave the function, so the same
    // conditions decide the result.
    if (init.status != 0 || serial.empty() || password.empty() || first.rfind(prefix, 0) != 0) {
        return false;
    }
    url = first.substr(prefix.size());
    return true;
}

void ProgramOnCard::SetUp() {
    std::string pattern = "/tmp/velqa-e2e-XXXXXX";
    ASSERT_NE(nullptr, ::mkdtemp(pattern.data()));
    // mkdtemp has replaced the X's in `pattern` itself, so it now holds the real folder name.
    root = pattern;
    ASSERT_TRUE(service.Start(root / "service"));
    data = service.data;
    serial = service.serial;
    password = service.password;
    url = service.url;
}

void ProgramOnCard::TearDown() {
    service.Stop();
    cards_.clear();
    // TearDown also runs after a failed SetUp, when `root` may still be empty.
    if (!root.empty()) {
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }
}

TempCard& ProgramOnCard::AddCard(const std::string& name, const std::string& size) {
    // Held by pointer, so a returned reference stays valid when later cards make the vector grow.
    cards_.push_back(std::make_unique<TempCard>(root / name, size));
    return *cards_.back();
}

void ProgramOnCard::LayProgram(const fs::path& card) const {
    LayProgram(card, {});
}

void ProgramOnCard::LayProgram(const fs::path& card, ProgramFiles files) const {
    if (!files.serverBaseUrl) {
        files.serverBaseUrl = url;
    }
    // An empty passIni means the unit's credentials here; for a card without pass.ini, use the
    // free LayProgram.
    if (files.passIni.empty()) {
        files.passIni = PlainCredentials(serial, password);
    }
    testsupport::LayProgram(card, files);
}

std::map<std::string, std::string> ProgramOnCard::ConsoleEnvironment(
    std::map<std::string, std::string> more) const {
    // emplace leaves existing keys alone, so a value given in `more` wins over these defaults.
    more.emplace("VELQA_UI", "console");
    more.emplace("XDG_DATA_HOME", (root / "xdg").string());
    return more;
}

ProcessResult ProgramOnCard::RunOn(const fs::path& card, const std::vector<std::string>& args,
                                   const std::map<std::string, std::string>& env) const {
    // Runs the file called "velqa", whatever other name a program was laid under.
    std::vector<std::string> argv{(card / "velqa").string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return testsupport::Run(argv, card.string(), ConsoleEnvironment(env));
}

}  // namespace testsupport
