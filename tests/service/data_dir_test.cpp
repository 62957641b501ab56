// The data folder commands, the list encoding and the password hashes of the reference
// service, and the velqa-service executable itself.

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "net/service_contract.h"
#include "service/catalog.h"
#include "service/data_dir.h"
#include "service/password_hash.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace contract = net::contract;

class TempDir {
  public:
    TempDir() {
        std::string pattern = (fs::temp_directory_path() / "velqa-datadir-XXXXXX").string();
        EXPECT_NE(nullptr, ::mkdtemp(pattern.data()));
        m_path = pattern;
    }
    ~TempDir() {
        std::error_code ignored;
        fs::remove_all(m_path, ignored);
    }
    const fs::path& Path() const { return m_path; }

  private:
    fs::path m_path;
};

TEST(ListEncoding, RecordsAreLaidOutFieldByFieldBigEndian) {
    service::CatalogEntry entry;
    entry.listPath = "Reports\\Daily\\table.css";
    entry.size = 0x00010203;
    for (int i = 0; i < 15; ++i) {
        entry.stamp[i] = static_cast<unsigned char>('a' + i);
    }
    entry.stampChecked = true;
    for (int i = 0; i < 16; ++i) {
        entry.digest[i] = static_cast<unsigned char>(0xF0 + i);
    }
    std::vector<service::CatalogEntry> entries(258, entry);
    entries[1].stampChecked = false;
    const std::string list = service::Catalog::EncodeList(entries);
    ASSERT_EQ(4u + 258u * 284u, list.size());
    EXPECT_EQ('L', list[0]);
    EXPECT_EQ(0x01, list[2]);
    EXPECT_EQ(0x02, list[3]);
    const std::string record = list.substr(4, 284);
    EXPECT_EQ(entry.listPath, record.substr(contract::kRecordPathOffset, entry.listPath.size()));
    EXPECT_EQ(std::string(248 - entry.listPath.size(), '\0'),
              record.substr(entry.listPath.size(), 248 - entry.listPath.size()));
    EXPECT_EQ(std::string("\x00\x01\x02\x03", 4), record.substr(contract::kRecordSizeOffset, 4));
    EXPECT_EQ("abcdefghijklmno", record.substr(contract::kRecordStampOffset, 15));
    EXPECT_EQ(1, record[contract::kRecordStampCheckedOffset]);
    EXPECT_EQ(0, list[4 + 284 + contract::kRecordStampCheckedOffset]);
    EXPECT_EQ('\xF0', record[contract::kRecordDigestOffset]);
    EXPECT_EQ('\xFF', record[283]);
}

TEST(ListEncoding, ListPathsAreRelativeWithBackslashes) {
    const std::pair<std::string, std::string> cases[] = {
        {"a/b/c.txt", "a\\b\\c.txt"},
        {"a\\b", "a\\b"},
        {"x", "x"},
        {"/abs", ""},
        {"a/../b", ""},
        {"./a", ""},
        {"a//b", ""},
        {"c:/x", ""},
        {"", ""},
        {"a/", ""},
        {"a\x01", ""},
        {"\xff", ""},
        {"Docs/Übersicht.txt", "Docs\\Übersicht.txt"},
    };
    for (const auto& [input, expected] : cases) {
        EXPECT_EQ(expected, service::Catalog::NormalizeListPath(input)) << input;
    }
}

TEST(ListEncoding, UnlistableCatalogueFilesAreLeftOutWithAWarning) {
    TempDir dir;
    fs::create_directories(dir.Path() / "catalog" / "ok");
    std::ofstream(dir.Path() / "catalog" / "ok" / "good.txt") << "good";
    std::ofstream(dir.Path() / "catalog" / "back\\slash.txt") << "bad";
    std::ofstream(dir.Path() / "catalog" / std::string(249, 'l')) << "long";
    fs::create_symlink("/etc/passwd", dir.Path() / "catalog" / "link");
    fs::create_directory_symlink("/etc", dir.Path() / "catalog" / "dirlink");
    std::ofstream(dir.Path() / "catalog.manifest") << "stamp-checked missing.txt\n";
    service::Catalog catalog(dir.Path());
    std::vector<std::string> warnings;
    const auto entries = catalog.Snapshot(&warnings);
    ASSERT_EQ(1u, entries.size());
    EXPECT_EQ("ok\\good.txt", entries[0].listPath);
    EXPECT_EQ(5u, warnings.size());
}

TEST(PasswordHash, StoresNoClearPasswordAndVerifiesOnlyTheRightOne) {
    const std::string hash = service::HashPassword("s3cret&pw", 1000);
    EXPECT_EQ(0u, hash.find("pbkdf2-sha256$1000$"));
    EXPECT_EQ(std::string::npos, hash.find("s3cret"));
    EXPECT_NE(hash, service::HashPassword("s3cret&pw", 1000)) << "salts must differ";
    EXPECT_TRUE(service::VerifyPassword("s3cret&pw", hash));
    for (const std::string wrong : {"s3cret&p", "s3cret&pw ", "", "S3cret&pw"}) {
        EXPECT_FALSE(service::VerifyPassword(wrong, hash)) << wrong;
    }
    for (const std::string stored :
         {"", "plain", "pbkdf2-sha256$", "pbkdf2-sha256$0$00$00", "pbkdf2-sha256$x$00$00",
          "pbkdf2-sha256$99999999999$00$00", "pbkdf2-sha256$10$0$00", "pbkdf2-sha256$10$00$",
          "md5$10$00$00"}) {
        EXPECT_FALSE(service::VerifyPassword("", stored)) << stored;
    }
}

TEST(DataDir, InitRefusesAFolderInUseAndUnitsNeedValidSerials) {
    TempDir dir;
    std::ofstream(dir.Path() / "keep.txt") << "mine";
    service::SampleUnit sample;
    std::string error;
    EXPECT_FALSE(service::InitDataDir(dir.Path(), &sample, &error));
    EXPECT_TRUE(fs::exists(dir.Path() / "keep.txt"));

    const fs::path data = dir.Path() / "data";
    ASSERT_TRUE(service::InitDataDir(data, &sample, &error)) << error;
    EXPECT_EQ("VQ000001", sample.serial);
    EXPECT_EQ(16u, sample.password.size());

    struct Case {
        std::string serial;
        std::string password;
        bool added;
    };
    const Case cases[] = {
        {"VQ2", "pw", true},
        {"VQ2", "pw", false},  // in use
        {"VQ000001", "x", false},
        {"", "pw", false},
        {"..", "pw", false},
        {"a/b", "pw", false},
        {"a&b", "pw", false},
        {std::string(65, 'v'), "pw", false},
        // The client keeps at most 9 bytes of a serial number: 9 is the longest one taken.
        {"VQ0000009", "pw", true},
        {"VQ00000010", "pw", false},
        {"VQ3", "", false},
        {"VQ3", "a\nb", false},
        {"VQ3", "\xff", false},
        {"VQ.4_x-Y", "ünï&=", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.added, service::AddUnit(data, c.serial, c.password, &error))
            << c.serial << " / " << c.password << ": " << error;
    }
    EXPECT_FALSE(service::AddUnit(data, "VQ12345678", "pw", &error));
    EXPECT_NE(std::string::npos, error.find("longer than 9")) << "says why: " << error;
    EXPECT_FALSE(service::AddUnit(dir.Path() / "nothing", "VQ5", "pw", &error));
    EXPECT_FALSE(service::MarkStampChecked(data, "No\\such.file", &error));
    EXPECT_FALSE(service::MarkStampChecked(data, "../service.db", &error));
    EXPECT_TRUE(service::MarkStampChecked(data, "App/version.txt", &error)) << error;
}

// ---- The executable --------------------------------------------------------------------------

struct Child {
    pid_t pid = -1;
    FILE* out = nullptr;
};

// Starts velqa-service with `args`, its stdin from `input`, its stdout readable.
Child Spawn(const std::vector<std::string>& args, const std::string& input = "") {
    int toChild[2];
    int fromChild[2];
    EXPECT_EQ(0, ::pipe(toChild));
    EXPECT_EQ(0, ::pipe(fromChild));
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, toChild[0], 0);
    posix_spawn_file_actions_adddup2(&actions, fromChild[1], 1);
    posix_spawn_file_actions_addclose(&actions, toChild[1]);
    posix_spawn_file_actions_addclose(&actions, fromChild[0]);
    std::vector<std::string> all = {VELQA_SERVICE_EXE};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& arg : all) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    Child child;
    EXPECT_EQ(0,
              posix_spawn(&child.pid, VELQA_SERVICE_EXE, &actions, nullptr, argv.data(), environ));
    posix_spawn_file_actions_destroy(&actions);
    ::close(toChild[0]);
    ::close(fromChild[1]);
    if (!input.empty()) {
        EXPECT_EQ(static_cast<ssize_t>(input.size()),
                  ::write(toChild[1], input.data(), input.size()));
    }
    ::close(toChild[1]);
    child.out = ::fdopen(fromChild[0], "r");
    return child;
}

std::string ReadLine(FILE* in) {
    char line[512];
    return std::fgets(line, sizeof line, in) != nullptr ? std::string(line) : std::string();
}

int Wait(Child& child) {
    int status = 0;
    ::waitpid(child.pid, &status, 0);
    std::fclose(child.out);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(Executable, InitAddUnitServeAndStopOnSignal) {
    TempDir dir;
    const std::string data = (dir.Path() / "data").string();
    Child init = Spawn({"init", data});
    const std::string serial = ReadLine(init.out);
    const std::string password = ReadLine(init.out);
    EXPECT_EQ(0, Wait(init));
    EXPECT_EQ("serial=VQ000001\n", serial);
    EXPECT_EQ(0u, password.find("password=")) << password;

    Child add = Spawn({"add-unit", data, "VQ77"}, "pass word&x\n");
    EXPECT_EQ("added unit VQ77\n", ReadLine(add.out));
    EXPECT_EQ(0, Wait(add));
    Child again = Spawn({"add-unit", data, "VQ77"}, "other\n");
    EXPECT_EQ(1, Wait(again));

    for (const int signal : {SIGTERM, SIGINT}) {
        Child serve = Spawn({"serve", data, "--listen", "127.0.0.1:0"});
        const std::string first = ReadLine(serve.out);
        EXPECT_EQ(0u, first.find("listening on http://127.0.0.1:")) << first;
        const int port = std::atoi(first.substr(first.rfind(':') + 1).c_str());
        EXPECT_GT(port, 0) << first;
        ::kill(serve.pid, signal);
        EXPECT_EQ(0, Wait(serve)) << signal;
    }

    Child usage = Spawn({"serve"});
    EXPECT_EQ(2, Wait(usage));
    Child notData = Spawn({"serve", dir.Path().string()});
    EXPECT_EQ(1, Wait(notData));
    Child badListen = Spawn({"serve", data, "--listen", "nowhere"});
    EXPECT_EQ(1, Wait(badListen));
}

}  // namespace
