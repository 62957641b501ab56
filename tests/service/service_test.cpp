// The reference update service, in process on 127.0.0.1:0, spoken to through CHttpClient:
// every script answers as the client relies on, and refuses what it must.

#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/evp.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "net/http_client.h"
#include "net/service_contract.h"
#include "service/catalog.h"
#include "service/data_dir.h"
#include "service/database.h"
#include "service/sample_manual.h"
#include "service/update_service.h"
#include "tests/support/files.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testsupport::ReadFile;
using testsupport::WriteFile;
namespace contract = net::contract;
using net::CHttpClient;

// A missing response becomes an empty string. Otherwise the length is passed along, because file
// lists and file contents contain NUL bytes that would cut a C string short.
std::string Answer(const CHttpClient& client) {
    return client.ResponseData() == nullptr
               ? std::string()
               : std::string(client.ResponseData(),
                             static_cast<std::size_t>(client.ResponseLength()));
}

// Returns the 16 raw bytes and not hex text, since that is the form in which a list record carries
// its digest.
std::string Md5(const std::string& data) {
    unsigned char digest[16];
    unsigned int length = 0;
    EVP_Digest(data.data(), data.size(), digest, &length, EVP_md5(), nullptr);
    return std::string(reinterpret_cast<char*>(digest), 16);
}

// Encodes text the way the registration fields expect it: two upper-case hex digits per byte and a
// closing 00. The text ab gives 616200, and an empty text gives just 00.
std::string Hex(std::string_view text) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string out;
    // The bytes are taken as unsigned, because a negative char from UTF-8 text would shift to a
    // negative index into the digits.
    for (const unsigned char c : text) {
        out += kDigits[c >> 4];
        out += kDigits[c & 15];
    }
    return out + "00";
}

// A record of a file list answer, read field by field.
struct WireRecord {
    std::string path;
    std::uint32_t size;
    // All 15 bytes are kept, including trailing NULs, so tests can check the padding.
    std::string stamp;
    unsigned char stampChecked;
    std::string digest;
};

// Expects a list answer with its 4-byte header present. The record count comes from the header and
// must account for the exact size of the answer, so extra or missing bytes are reported.
std::vector<WireRecord> ParseList(const std::string& answer) {
    std::vector<WireRecord> records;
    const auto* p = reinterpret_cast<const unsigned char*>(answer.data());
    // The count is big-endian: bytes 1 and 2 mean 1 * 256 + 2 = 258 records.
    const std::size_t count = p[2] * 256u + p[3];
    EXPECT_EQ(contract::kListHeaderSize + count * contract::kRecordSize, answer.size());
    for (std::size_t i = 0; i < count; ++i) {
        const std::string record = answer.substr(4 + i * 284, 284);
        const auto* r = reinterpret_cast<const unsigned char*>(record.data());
        // The path ends at its first NUL and the other fields sit at fixed positions. Each size
        // byte is widened to 32 bits before it is shifted, so a high top byte cannot overflow a
        // signed int.
        records.push_back({record.substr(0, record.find('\0')),
                           (std::uint32_t{r[248]} << 24) | (std::uint32_t{r[249]} << 16) |
                               (std::uint32_t{r[250]} << 8) | r[251],
                           record.substr(252, 15), r[267], record.substr(268, 16)});
    }
    return records;
}

class TempDir {
  public:
    // Each fixture holds two of these folders, and the random suffix keeps them apart, as it does
    // for test programs running at the same time.
    TempDir() {
        std::string pattern = (fs::temp_directory_path() / "velqa-service-XXXXXX").string();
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

// A fresh data folder with the sample unit, served in process.
class ServiceTest : public ::testing::Test {
  protected:
    // The data folder must exist before the service is built on it. Port 0 asks for a free port,
    // and Start returns the chosen one, so a value above 0 means success. A failed assertion here
    // keeps the test body from running.
    void SetUp() override {
        ASSERT_EQ(0, net::GlobalInit());
        std::string error;
        ASSERT_TRUE(service::InitDataDir(data, &sample, &error)) << error;
        service = std::make_unique<service::UpdateService>(data);
        ASSERT_GT(service->Start("127.0.0.1", 0), 0) << service->Error();
    }
    void TearDown() override { service->Stop(); }

    static net::HttpClientOptions Options() {
        net::HttpClientOptions options;
        // A hang fails within a minute; eight logins at once hash eight passwords, which on a
        // loaded machine with the sanitizers takes more than ten seconds.
        options.connectTimeout = 60s;
        options.idleTimeout = 60s;
        return options;
    }

    // The base address ends without a slash, so the part added to it has to begin with one.
    std::string Url(std::string_view script) const {
        return service->BaseUrl() + std::string(script);
    }

    // Posts `params` to `script` on `client` and returns the answer ("<failed>" on failure).
    std::string Post(CHttpClient& client, std::string_view script, const std::string& params) {
        // Clients are reused for several requests, so the fields of the last one must go first.
        // The session survives this, which is what lets a test log in and then call other scripts
        // on the same client.
        client.ClearParams();
        client.AddParam(params);
        EXPECT_TRUE(client.SetUrl(Url(script)));
        const int result = client.Perform();
        EXPECT_EQ(0, result) << script << " " << params;
        // The marker matches no expected answer, so a failed transfer cannot pass for an empty
        // reply.
        return result == 0 ? Answer(client) : "<failed>";
    }

    // The order of the fields matters: the service refuses a body with the password before the
    // serial number. The password goes in as it is, without escaping.
    std::string LoginBody(const std::string& password, const std::string& version = "310") const {
        return "serial=" + sample.serial + "&pwd=" + password + "&clientversion=" + version;
    }

    // Logs `client` in with the sample unit and returns the list answer.
    std::string Login(CHttpClient& client) {
        std::string answer = Post(client, contract::kUpdateScript, LoginBody(sample.password));
        // The guard keeps an empty answer from being indexed. The failure is recorded, but the
        // answer is still returned, as the helper must give its caller a value.
        EXPECT_EQ('L', answer.empty() ? '\0' : answer[0]);
        return answer;
    }

    // Uploads a log file named `fileName` whose name part says `namePart`.
    std::string Upload(CHttpClient& client, const std::string& fileName, const std::string& content,
                       const std::string& namePart) {
        // The local name and the name part are separate on purpose. The local file must be one
        // that can be created, while the name part may be something no file system would take, and
        // that is the one under test.
        const fs::path file = scratch.Path() / fileName;
        WriteFile(file, content);
        client.ClearParams();
        EXPECT_EQ(0, client.AddFormPart("file", net::FormOption::File, file.c_str()));
        EXPECT_EQ(0, client.AddFormPart("name", net::FormOption::CopyContents, namePart.c_str()));
        EXPECT_TRUE(client.SetUrl(Url(contract::kLogUploadScript)));
        EXPECT_EQ(0, client.Perform());
        return Answer(client);
    }

    // The folder in which the service keeps the logs of the sample unit; it does not exist until
    // an upload has succeeded.
    fs::path UnitLogs() const { return data / "logs" / sample.serial; }

    std::string RequestLog() const { return ReadFile(data / "requests.log"); }

    TempDir root;
    TempDir scratch;
    // Built from the folder declared above it. Members are initialised in the order of their
    // declaration, so the two must not change places.
    fs::path data = root.Path() / "data";
    service::SampleUnit sample;
    // Declared last and therefore destroyed first, so the service is gone before its folders are
    // deleted.
    std::unique_ptr<service::UpdateService> service;
};

// ---- update.php
// ----------------------------------------------------------------------------------

TEST_F(ServiceTest, UpdateRefusesWrongCredentialsWithI) {
    // The bodies cover a wrong password, one with an extra character, an unknown unit, a serial
    // number shaped like a path, swapped fields, a missing password and plain rubbish. All get the
    // same answer, so a caller cannot tell an unknown unit from a wrong password.
    const std::vector<std::string> bodies = {
        LoginBody("wrong"),
        LoginBody(sample.password + "x"),
        "serial=VQ999999&pwd=" + sample.password + "&clientversion=310",
        "serial=../../etc&pwd=x&clientversion=310",
        "pwd=" + sample.password + "&serial=" + sample.serial,
        "serial=" + sample.serial,
        "garbage",
    };
    for (const auto& body : bodies) {
        CHttpClient client(Options());
        EXPECT_EQ(contract::kRefusedCredentials, Post(client, contract::kUpdateScript, body))
            << body;
    }
}

TEST_F(ServiceTest, UpdateAnswersTheCatalogueAsAFileList) {
    CHttpClient client(Options());
    const auto records = ParseList(Login(client));
    ASSERT_EQ(9u, records.size());
    std::vector<std::string> paths;
    for (const auto& record : records) {
        paths.push_back(record.path);
        std::string relative = record.path;
        // List paths use backslashes, so they are turned back before the file is read from disk.
        // Size and digest are then compared with the real content and not with fixed values.
        std::replace(relative.begin(), relative.end(), '\\', '/');
        const std::string content = ReadFile(data / "catalog" / relative);
        EXPECT_EQ(content.size(), record.size) << record.path;
        EXPECT_EQ(Md5(content), record.digest) << record.path;
        // In a new data folder one file alone is marked as stamp-checked; the rest must carry 0.
        EXPECT_EQ(record.path == "Config\\device.ini" ? 1 : 0, record.stampChecked) << record.path;
        // Default stamp: modification time as 14 digits and a NUL.
        EXPECT_EQ(std::string::npos, record.stamp.substr(0, 14).find_first_not_of("0123456789"))
            << record.path;
        EXPECT_EQ('\0', record.stamp[14]) << record.path;
    }
    // The order is that of the bytes, so upper case sorts before lower case: Lang comes before
    // diag.bin, and Archive before table.css. The order is part of the contract, because clients
    // ask for files by their position in this list.
    const std::vector<std::string> expected = {
        "App\\Modules\\Lang\\ja.txt", "App\\Modules\\diag.bin",
        "App\\version.txt",           "Config\\device.ini",
        "Docs\\Übersicht.txt",        "Reports\\Daily\\Archive\\table.css",
        "Reports\\Daily\\table.css",  "Reports\\Monthly\\summary.html",
        "Reports\\table.css",
    };
    EXPECT_EQ(expected, paths);
    EXPECT_NE(std::string::npos, RequestLog().find("answer=L records=9"));
}

TEST_F(ServiceTest, ManifestAndCatalogueChangesShowInTheNextList) {
    // Both changes are made while the service is running, so the list has to be built afresh at
    // login and not once at the start.
    WriteFile(data / "catalog" / "New" / "added.txt", "added");
    // Appending keeps the manifest lines the data folder came with. The two valid lines also show
    // that paths may be written with either kind of slash, and the last one must be reported
    // without spoiling the others.
    std::ofstream(data / "catalog.manifest", std::ios::app)
        << "stamp V2-2024 New/added.txt\nstamp-checked App\\version.txt\nnonsense line\n";
    CHttpClient client(Options());
    const auto records = ParseList(Login(client));
    const auto added = std::find_if(records.begin(), records.end(),
                                    [](const auto& r) { return r.path == "New\\added.txt"; });
    ASSERT_NE(records.end(), added);
    // Seven characters of text and eight NULs fill the 15 bytes. A stamp from the manifest takes
    // the place of the modification time.
    EXPECT_EQ(std::string("V2-2024\0\0\0\0\0\0\0\0", 15), added->stamp);
    const auto version = std::find_if(records.begin(), records.end(),
                                      [](const auto& r) { return r.path == "App\\version.txt"; });
    ASSERT_NE(records.end(), version);
    EXPECT_EQ(1, version->stampChecked);
    EXPECT_NE(std::string::npos, RequestLog().find("not understood: nonsense line"));
}

TEST_F(ServiceTest, PasswordsWithAmpersandsAndFlagsAreUnderstood) {
    std::string error;
    // This password contains ampersands and even a pwd field of its own. Splitting the body at
    // each ampersand would cut it to a, so the service has to find its end by the known fields
    // that close the body.
    ASSERT_TRUE(service::AddUnit(data, "VQ2", "a&b=c&pwd=d", &error)) << error;
    // The same password is followed by no flag, either flag alone or both. The flags must not be
    // counted as part of it.
    const std::string bodies[] = {
        "serial=VQ2&pwd=a&b=c&pwd=d&clientversion=310",
        "serial=VQ2&pwd=a&b=c&pwd=d&notify=1&clientversion=310",
        "serial=VQ2&pwd=a&b=c&pwd=d&notify=1&batch=1&clientversion=310",
        "serial=VQ2&pwd=a&b=c&pwd=d&batch=1&clientversion=310",
    };
    for (const auto& body : bodies) {
        CHttpClient client(Options());
        const std::string answer = Post(client, contract::kUpdateScript, body);
        EXPECT_EQ('L', answer.at(0)) << body;
    }
    // The log must hold neither this password nor, below, that of the sample unit, although it
    // records the requests themselves.
    EXPECT_EQ(std::string::npos, RequestLog().find("a&b=c")) << "the log holds a password";
    EXPECT_EQ(std::string::npos, RequestLog().find(sample.password));
}

TEST_F(ServiceTest, NewerPublishedClientIsOfferedToOlderClientsOnly) {
    const std::string exe = "MZ new client bytes";
    WriteFile(scratch.Path() / "velqa.exe", exe);
    std::string error;
    ASSERT_TRUE(service::PublishClient(data, 311, scratch.Path() / "velqa.exe", &error)) << error;
    // A version can be published once, so a file already on offer is not replaced.
    EXPECT_FALSE(service::PublishClient(data, 311, scratch.Path() / "velqa.exe", &error));

    struct Case {
        std::string version;
        bool offered;
    };
    // 311 is on offer, so 310 and 1 are older and get its address. An equal or higher version gets
    // the normal file list, so a newer client is not sent back.
    for (const Case& c :
         {Case{"310", true}, Case{"1", true}, Case{"311", false}, Case{"400", false}}) {
        CHttpClient client(Options());
        const std::string answer =
            Post(client, contract::kUpdateScript, LoginBody(sample.password, c.version));
        if (c.offered) {
            EXPECT_EQ("Client Update: " + service->BaseUrl() + "/files/client/311/velqa.exe",
                      answer)
                << c.version;
        } else {
            EXPECT_EQ('L', answer.at(0)) << c.version;
        }
    }
    // Wrong credentials are refused before anything is offered.
    CHttpClient refused(Options());
    EXPECT_EQ(contract::kRefusedCredentials,
              Post(refused, contract::kUpdateScript, LoginBody("wrong")));

    // The new client comes by GET on a client without cookies.
    CHttpClient download(Options());
    ASSERT_TRUE(download.SetUrlA((service->BaseUrl() + "/files/client/311/velqa.exe").c_str()));
    ASSERT_EQ(0, download.Perform());
    EXPECT_EQ(exe, Answer(download));
}

// Each system is offered only its own clients: the Linux client names its platform last, the
// Windows client names none.
TEST_F(ServiceTest, EachSystemIsOfferedOnlyItsOwnClient) {
    std::string error;
    WriteFile(scratch.Path() / "velqa.exe", "MZ windows client");
    // The literal is split because E is itself a hex digit: written in one piece, the escape would
    // run on into the letters that follow it.
    WriteFile(scratch.Path() / "velqa",
              "\x7f"
              "ELF linux client");
    ASSERT_TRUE(service::PublishClient(data, 311, scratch.Path() / "velqa.exe", &error)) << error;
    // The same number as the Windows client just published. Versions are kept apart by platform,
    // so this is no duplicate, while a second Linux 312 below is.
    ASSERT_TRUE(service::PublishClient(data, 311, scratch.Path() / "velqa", &error,
                                       service::ClientPlatform::Linux))
        << error;
    ASSERT_TRUE(service::PublishClient(data, 312, scratch.Path() / "velqa", &error,
                                       service::ClientPlatform::Linux))
        << error;
    EXPECT_FALSE(service::PublishClient(data, 312, scratch.Path() / "velqa", &error,
                                        service::ClientPlatform::Linux));
    EXPECT_EQ("client 312 for linux is published already", error);

    const std::string windows =
        "Client Update: " + service->BaseUrl() + "/files/client/311/velqa.exe";
    // Linux files live in a folder with the platform in its name, so both systems can have the
    // same version side by side.
    const std::string linux312 =
        "Client Update: " + service->BaseUrl() + "/files/client/312-linux/velqa";
    struct Case {
        std::string tail;    // after "&clientversion=310"
        std::string answer;  // "L": the file list
    };
    // Windows has 311 and Linux has 312, so the version in the address shows which set was
    // searched. In the last row the trailing text becomes part of the password, which then no
    // longer matches.
    const Case cases[] = {
        {"", windows},  // no platform: a Windows client, as every client before the field
        {"&platform=windows", windows},
        {"&platform=linux", linux312},
        {"&platform=macos", "L"},      // a system without clients gets its list
        {"&platform=linux&x=1", "I"},  // not the last field: part of the password
    };
    for (const auto& c : cases) {
        CHttpClient client(Options());
        const std::string answer =
            Post(client, contract::kUpdateScript, LoginBody(sample.password) + c.tail);
        // A one-character expectation stands for the kind of answer and is compared with the first
        // byte only, as a file list is too long to spell out here. A longer one must match in
        // full.
        if (c.answer.size() == 1) {
            EXPECT_EQ(c.answer[0], answer.at(0)) << c.tail;
        } else {
            EXPECT_EQ(c.answer, answer) << c.tail;
        }
    }
    // A Linux client at the newest Linux version gets its list, though a Windows client of
    // that version would not be current; each file comes by GET.
    CHttpClient current(Options());
    EXPECT_EQ('L', Post(current, contract::kUpdateScript,
                        LoginBody(sample.password, "312") + "&platform=linux")
                       .at(0));
    for (const auto& [path, content] :
         {std::pair<std::string, std::string>{"/files/client/312-linux/velqa",
                                              "\x7f"
                                              "ELF linux client"},
          {"/files/client/311/velqa.exe", "MZ windows client"}}) {
        CHttpClient download(Options());
        ASSERT_TRUE(download.SetUrlA((service->BaseUrl() + path).c_str()));
        ASSERT_EQ(0, download.Perform());
        EXPECT_EQ(content, Answer(download)) << path;
    }
    // The log notes the platform as the service understood it, so a request without the field
    // shows up as windows.
    EXPECT_NE(std::string::npos, RequestLog().find("clientversion=310 platform=linux answer=C"));
    EXPECT_NE(std::string::npos, RequestLog().find("clientversion=310 platform=windows answer=C"));
}

// A data folder from before clients had a platform: its clients are Windows clients.
TEST_F(ServiceTest, ClientsPublishedBeforePlatformsAreWindowsClients) {
    // The service is stopped before its database is changed underneath it. A new one has to be
    // built afterwards, because opening the folder is what the test is about.
    service->Stop();
    {
        sqlite3* db = nullptr;
        ASSERT_EQ(SQLITE_OK, sqlite3_open((data / service::kDatabaseFile).c_str(), &db));
        // Puts back a table without a platform column and gives it one release. The service must
        // cope with this layout when it starts and treat the row as a Windows client.
        const char* old =
            "DROP TABLE releases;"
            "CREATE TABLE releases (id INTEGER PRIMARY KEY, kind TEXT NOT NULL CHECK (kind IN "
            "('client', 'manual')), version INTEGER NOT NULL, file TEXT NOT NULL, published "
            "TEXT NOT NULL);"
            "INSERT INTO releases (kind, version, file, published) VALUES "
            "('client', 311, 'client/311/velqa.exe', '2024-01-01T00:00:00Z');";
        EXPECT_EQ(SQLITE_OK, sqlite3_exec(db, old, nullptr, nullptr, nullptr));
        sqlite3_close(db);
    }
    // The row was inserted by hand, without PublishClient, so the file it names has to be put in
    // place by hand too.
    WriteFile(data / "files" / "client" / "311" / "velqa.exe", "MZ old");
    service = std::make_unique<service::UpdateService>(data);
    ASSERT_GT(service->Start("127.0.0.1", 0), 0) << service->Error();
    CHttpClient windows(Options());
    EXPECT_EQ("Client Update: " + service->BaseUrl() + "/files/client/311/velqa.exe",
              Post(windows, contract::kUpdateScript, LoginBody(sample.password)));
    // No release belongs to Linux here, so this client gets its list although 311 is higher than
    // its 310.
    CHttpClient linuxClient(Options());
    EXPECT_EQ('L', Post(linuxClient, contract::kUpdateScript,
                        LoginBody(sample.password) + "&platform=linux")
                       .at(0));
}

// ---- get.php
// -------------------------------------------------------------------------------------

TEST_F(ServiceTest, GetServesBfAndTheContentOfEachRecordOfTheSessionsList) {
    CHttpClient client(Options());
    const auto records = ParseList(Login(client));
    for (std::size_t i = 0; i < records.size(); ++i) {
        std::string relative = records[i].path;
        std::replace(relative.begin(), relative.end(), '\\', '/');
        // The index is the position in the list this session received at login, starting at 0.
        const std::string answer = Post(client, contract::kGetScript, "f=" + std::to_string(i));
        // The comparison is a plain true or false, so a mismatch prints the path and the length
        // instead of a whole file.
        EXPECT_TRUE("BF" + ReadFile(data / "catalog" / relative) == answer)
            << records[i].path << " answered " << answer.size() << " bytes";
    }
    // Of the negative indexes, -1 is the one accepted: it is answered with OK and no content,
    // while -2 is refused in the next test.
    EXPECT_EQ("OK", Post(client, contract::kGetScript, "f=-1"));
}

TEST_F(ServiceTest, GetRefusesBadIndexesAndRequestsWithoutASession) {
    CHttpClient client(Options());
    Login(client);
    // The sample catalogue has nine files, so 8 is the last valid index and 9 the first one past
    // the end. The number must also be written plainly: a leading zero, a trailing letter, an
    // empty value and one too big for 32 bits are all refused.
    for (const std::string body :
         {"f=9", "f=65535", "f=-2", "f=abc", "f=", "f=1x", "f=01", "x=1", "f=99999999999"}) {
        EXPECT_EQ(contract::kRefusedBadIndex, Post(client, contract::kGetScript, body)) << body;
    }
    CHttpClient stranger(Options());
    EXPECT_EQ(contract::kRefusedNoSession, Post(stranger, contract::kGetScript, "f=0"));
    // The session is checked first, so even the index that normally gets OK is refused here.
    EXPECT_EQ(contract::kRefusedNoSession, Post(stranger, contract::kGetScript, "f=-1"));
}

TEST_F(ServiceTest, ALargeFileStreamsToASinkWithItsPrefix) {
    // The odd 7 bytes keep the size from being a multiple of a usual buffer size, so the last
    // piece is a short one.
    std::string big(5 * 1024 * 1024 + 7, '\0');
    for (std::size_t i = 0; i < big.size(); ++i) {
        // The product alone repeats every 256 bytes. Mixing in the position shifted by 9 changes
        // the pattern every 512 bytes, so a lost, doubled or swapped block does not go unnoticed.
        big[i] = static_cast<char>((i * 131) ^ (i >> 9));
    }
    WriteFile(data / "catalog" / "Big" / "firmware.bin", big);
    CHttpClient client(Options());
    const auto records = ParseList(Login(client));
    const auto it = std::find_if(records.begin(), records.end(),
                                 [](const auto& r) { return r.path == "Big\\firmware.bin"; });
    ASSERT_NE(records.end(), it);
    client.ClearParams();
    // The distance from the start of the list is the index to ask for.
    client.AddParam("f=" + std::to_string(it - records.begin()));
    ASSERT_TRUE(client.SetUrl(Url(contract::kGetScript)));
    std::string streamed;
    ASSERT_EQ(0, client.Perform([&](const char* bytes, std::size_t n) {
        streamed.append(bytes, n);
        return true;
    }));
    // The count includes the two bytes of the prefix: 5242887 bytes of content make 5242889
    // received.
    EXPECT_EQ(big.size() + 2, client.ReceivedBytes());
    EXPECT_TRUE(streamed == "BF" + big);
}

// ---- logsetdir.php and logupload.php ----------------------------------------------------------

TEST_F(ServiceTest, LogsAreStoredPerUnitAndFolderWithoutReplacingEarlierOnes) {
    CHttpClient client(Options());
    Login(client);
    // No folder has been set yet, so this file belongs directly in the unit's own folder.
    EXPECT_EQ("OK", Upload(client, "root.log", "root log", "root.log"));
    EXPECT_EQ("OK", Post(client, contract::kLogSetDirScript, "dir=a"));
    // The path counts from the unit's folder and not from the folder set before: the next file
    // must end up in a/b and not in a/a/b.
    EXPECT_EQ("OK", Post(client, contract::kLogSetDirScript, "dir=a/b"));
    EXPECT_EQ("OK", Upload(client, "x.log", "deep", "x.log"));
    // The same name in the same folder again. The earlier file has to stay, and the new one is
    // stored with .1 added.
    EXPECT_EQ("OK", Upload(client, "x.log", "deep again", "x.log"));
    EXPECT_EQ("OK", Post(client, contract::kLogSetDirScript, "dir=R%26D 100%25"));  // "R&D 100%"
    EXPECT_EQ("OK", Upload(client, "r.log", "escaped", "r.log"));
    // Folder names may also come as plain UTF-8; percent signs are needed just for characters with
    // a meaning in the body.
    EXPECT_EQ("OK", Post(client, contract::kLogSetDirScript, "dir=日誌 1"));
    EXPECT_EQ("OK", Upload(client, "ü.log", "utf-8", "ü.log"));
    std::string big(3 * 1024 * 1024, '\0');
    for (std::size_t i = 0; i < big.size(); ++i) {
        // The shift changes the pattern every 4096 bytes, so a block written in the wrong place
        // makes the comparison fail.
        big[i] = static_cast<char>(i * 7 + (i >> 12));
    }
    EXPECT_EQ("OK", Upload(client, "trace.bin", big, "trace.bin"));
    EXPECT_TRUE(big == ReadFile(UnitLogs() / "日誌 1" / "trace.bin"));

    EXPECT_EQ("root log", ReadFile(UnitLogs() / "root.log"));
    EXPECT_EQ("deep", ReadFile(UnitLogs() / "a" / "b" / "x.log"));
    EXPECT_EQ("deep again", ReadFile(UnitLogs() / "a" / "b" / "x.log.1"));
    EXPECT_EQ("utf-8", ReadFile(UnitLogs() / "日誌 1" / "ü.log"));
    EXPECT_EQ("escaped", ReadFile(UnitLogs() / "R&D 100%" / "r.log"));

    std::string error;
    auto db = service::Database::Open(data / "service.db", false, &error);
    ASSERT_TRUE(db) << error;
    std::vector<std::string> stored;
    // Joining the columns gives one string per upload, which keeps the expected values readable. A
    // log in the unit's root has an empty folder, so its row begins with the separator.
    db->Query(
        "SELECT folder || '|' || name || '|' || stored_as || '|' || size FROM log_uploads "
        "ORDER BY id",
        {}, [&](const service::SqlRow& row) { stored.push_back(row[0]); });
    const std::vector<std::string> expected = {
        "|root.log|VQ000001/root.log|8",
        "a/b|x.log|VQ000001/a/b/x.log|4",
        "a/b|x.log|VQ000001/a/b/x.log.1|10",
        "R&D 100%|r.log|VQ000001/R&D 100%/r.log|7",
        "日誌 1|ü.log|VQ000001/日誌 1/ü.log|5",
        "日誌 1|trace.bin|VQ000001/日誌 1/trace.bin|3145728",
    };
    EXPECT_EQ(expected, stored);
}

TEST_F(ServiceTest, HostileLogFoldersAreRefusedAndLaterFilesStayInTheUnitsFolder) {
    // The list mixes climbing out, absolute paths, empty components, backslashes, a drive letter,
    // a control character and invalid UTF-8. The last two hide the dots or slashes behind percent
    // codes, so the check has to come after decoding.
    const std::string hostile[] = {
        "dir=../escape",
        "dir=a/../../escape",
        "dir=/etc",
        "dir=a//b",
        "dir=a/",
        "dir=..",
        "dir=.",
        "dir=a\\..\\..\\b",
        "dir=C:/x",
        "dir=a/\x01",
        "dir=\xff\xfe",
        "x=a",
        "dir=%2E%2E/escape",
        "dir=a%2F..%2F..",
    };
    for (const auto& body : hostile) {
        CHttpClient client(Options());
        Login(client);
        // A valid folder is set first, so the test can tell whether a refusal clears it or leaves
        // it in force.
        EXPECT_EQ("OK", Post(client, contract::kLogSetDirScript, "dir=good"));
        const std::string answer = Post(client, contract::kLogSetDirScript, body);
        // A body without the dir field is a malformed request and not a bad path, so it has its
        // own answer.
        EXPECT_EQ(body == "x=a" ? contract::kRefusedBadRequest : contract::kRefusedBadPath, answer)
            << body;
        // A refused folder sends the next file to the unit's own root, not to the last folder.
        EXPECT_EQ("OK", Upload(client, "after.log", body, "after.log")) << body;
    }
    EXPECT_FALSE(fs::exists(data / "escape"));
    // This is where the first two paths would lead if they were followed from the unit's folder.
    EXPECT_FALSE(fs::exists(data / "logs" / "escape"));
    EXPECT_FALSE(fs::exists(UnitLogs() / "good" / "after.log"));
    EXPECT_TRUE(fs::exists(UnitLogs() / "after.log"));
}

TEST_F(ServiceTest, HostileLogNamesAndUploadsWithoutASessionAreRefused) {
    CHttpClient client(Options());
    Login(client);
    // A log name must be a single plain component. The last two entries show that a colon and a
    // control character are refused as well.
    const std::string names[] = {"../evil.log", "a/b.log", "..", ".", "a\\b.log", "c:x", "x\x01"};
    for (const auto& name : names) {
        // The uploaded file itself has a harmless name, so the refusal must come from the name
        // part.
        EXPECT_EQ(contract::kRefusedBadPath, Upload(client, "plain.log", "x", name)) << name;
    }
    EXPECT_FALSE(fs::exists(data / "logs" / "evil.log"));
    // A refused upload must not even create the unit's folder.
    EXPECT_FALSE(fs::exists(UnitLogs()));
    // Only the temporary folder is left, and empty.
    EXPECT_TRUE(fs::is_empty(data / "logs" / ".incoming"));

    CHttpClient stranger(Options());
    EXPECT_EQ(contract::kRefusedNoSession, Upload(stranger, "plain.log", "x", "plain.log"));
    EXPECT_EQ(contract::kRefusedNoSession, Post(stranger, contract::kLogSetDirScript, "dir=a"));
    EXPECT_FALSE(fs::exists(UnitLogs()));

    // Not a form at all.
    EXPECT_EQ(contract::kRefusedBadRequest, Post(client, contract::kLogUploadScript, "file=x"));
}

// ---- register.php
// --------------------------------------------------------------------------------

TEST_F(ServiceTest, RegisterStoresTheDecodedDetailsOfTheSessionsUnit) {
    // The values test the decoding: UTF-8 text, an ampersand that would split the body if it were
    // not encoded, an empty field and a single space that must survive.
    const std::vector<std::pair<std::string, std::string>> details = {
        {"name", "山田 太郎"}, {"company", "Orlo & Co"}, {"distributor", "Shop"},
        {"zip", ""},           {"address1", "1-2-3"},    {"address2", " "},
        {"phone", "0123"},     {"fax", "0456"},          {"email", "t@example.com"},
    };
    std::string body;
    for (const auto& [key, value] : details) {
        body += (body.empty() ? "" : "&") + key + "=" + Hex(value);
    }
    CHttpClient client(Options());
    Login(client);
    EXPECT_EQ(" Done", Post(client, contract::kRegisterScript, body + "&lang=en"));
    // The same details without a language. They are stored as a second row, which gets ja as its
    // language.
    EXPECT_EQ(" Done", Post(client, contract::kRegisterScript, body));

    std::string error;
    auto db = service::Database::Open(data / "service.db", false, &error);
    ASSERT_TRUE(db) << error;
    std::vector<service::SqlRow> rows;
    db->Query(
        "SELECT serial, name, company, zip, address2, email, lang FROM registrations "
        "ORDER BY id",
        {}, [&](const service::SqlRow& row) { rows.push_back(row); });
    ASSERT_EQ(2u, rows.size());
    // The serial number was not among the fields sent; it comes from the session, so a client
    // cannot register another unit.
    EXPECT_EQ(
        (service::SqlRow{"VQ000001", "山田 太郎", "Orlo & Co", "", " ", "t@example.com", "en"}),
        rows[0]);
    EXPECT_EQ("ja", rows[1][6]);
    // The request log must not repeat the personal details.
    EXPECT_EQ(std::string::npos, RequestLog().find("t@example.com"));
}

TEST_F(ServiceTest, RegisterRefusesMalformedDetailsAndStrangers) {
    // Each value is one letter followed by the closing 00, and zip is the closing 00 alone. This
    // is the smallest complete set of fields.
    const std::string good =
        "name=6100&company=6200&distributor=6300&zip=00&address1=6400&"
        "address2=6500&phone=6600&fax=6700&email=6800";
    CHttpClient stranger(Options());
    EXPECT_EQ(contract::kRefusedNoSession, Post(stranger, contract::kRegisterScript, good));

    CHttpClient client(Options());
    Login(client);
    // Cutting four characters removes the last value, 6800, so the second and third bodies differ
    // from the good one in that value alone.
    const std::string bad[] = {
        "name=6100",                               // fields missing
        good.substr(0, good.size() - 4) + "680",   // odd hex
        good.substr(0, good.size() - 4) + "6G00",  // not hex
        good + "&lang=fr",                         // unknown language
    };
    for (const auto& body : bad) {
        EXPECT_EQ(contract::kRefusedBadRequest, Post(client, contract::kRegisterScript, body))
            << body;
    }
    // The good body still works on the same client, so the refusals came from the changes above
    // and did not end the session.
    EXPECT_EQ(" Done", Post(client, contract::kRegisterScript, good));
}

// ---- manual.php
// ------------------------------------------------------------------------------------

TEST_F(ServiceTest, ManualIsNamedAfterTheCredentialsAndServedByGet) {
    // The answer is a prefix followed by a full address. The lambda drops the prefix and fetches
    // the rest with a new client, so the download works without a session.
    const auto fetch = [&](const std::string& answer) {
        CHttpClient download(Options());
        EXPECT_TRUE(download.SetUrlA(answer.substr(contract::kManualPrefix.size()).c_str()));
        EXPECT_EQ(0, download.Perform());
        return Answer(download);
    };
    CHttpClient client(Options());
    const std::string credentials = "serial=" + sample.serial + "&pwd=" + sample.password;
    EXPECT_EQ(contract::kRefusedCredentials,
              Post(client, contract::kManualScript, "serial=" + sample.serial + "&pwd=no"));
    // A new data folder offers the sample manual.
    std::string answer = Post(client, contract::kManualScript, credentials);
    EXPECT_EQ("PDF AT: " + service->BaseUrl() + "/files/manual/manual_en.pdf", answer);
    EXPECT_EQ(service::SampleManualPdf(), fetch(answer));

    // The latest published manual wins.
    const std::string pdf = "%PDF-1.4 manual";
    // The space in the file name becomes an underscore in the published address below, so the
    // address needs no escaping.
    WriteFile(scratch.Path() / "manual v2.pdf", pdf);
    std::string error;
    ASSERT_TRUE(service::PublishManual(data, scratch.Path() / "manual v2.pdf", &error)) << error;
    answer = Post(client, contract::kManualScript, credentials);
    EXPECT_EQ("PDF AT: " + service->BaseUrl() + "/files/manual/manual_v2.pdf", answer);
    EXPECT_EQ(pdf, fetch(answer));
}

TEST_F(ServiceTest, OnlyPublishedFilesAreServed) {
    // The database and the catalogue file do exist, so being refused does not depend on a missing
    // file. The paths try to reach them directly and with dots, plain or encoded; the others name
    // files that were not published.
    const std::string paths[] = {
        "/files/manual/missing.pdf",
        "/files/manual/../service.db",
        "/files/../service.db",
        "/files/client/311/velqa.exe",
        "/service.db",
        "/catalog/App/version.txt",
        "/files/manual/%2e%2e/service.db",
    };
    for (const auto& path : paths) {
        CHttpClient client(Options());
        ASSERT_TRUE(client.SetUrl(Url(path)));
        // Even a refusal is a completed transfer for the client, so the result is 0 and the reason
        // is in the body.
        EXPECT_EQ(0, client.Perform()) << path;
        EXPECT_EQ(contract::kRefusedNotFound, Answer(client)) << path;
    }
}

// ---- Protocol abuse -----------------------------------------------------------------------------

TEST_F(ServiceTest, OversizedBodiesAreRefusedWithoutBeingRead) {
    const fs::path big = scratch.Path() / "big.bin";
    // One mebibyte is far more than any login needs.
    WriteFile(big, std::string(1024 * 1024, 'b'));
    CHttpClient client(Options());
    ASSERT_EQ(0, client.AddFormPart("file", net::FormOption::File, big.c_str()));
    ASSERT_TRUE(client.SetUrl(Url(contract::kUpdateScript)));
    // The result is not required to be 0; an answer is checked only if one arrived.
    const int result = client.Perform();
    // The service may close the connection while the body is still being sent.
    if (result == 0) {
        EXPECT_EQ(contract::kRefusedTooLarge, Answer(client));
    }
    // And it goes on serving.
    CHttpClient next(Options());
    EXPECT_EQ('L', Login(next).at(0));
}

TEST_F(ServiceTest, ManyClientsAtOnceAreAllServed) {
    std::vector<std::thread> threads;
    // Counted from eight threads at once, hence atomic. The threads record success here, and the
    // check follows once all have finished.
    std::atomic<int> lists{0};
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            // Each thread has a client of its own, so nothing but the service is shared under
            // load.
            CHttpClient client(Options());
            client.AddParam(LoginBody(sample.password));
            client.SetUrl(Url(contract::kUpdateScript));
            if (client.Perform() == 0 && Answer(client).at(0) == 'L') {
                ++lists;
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(8, lists.load());
}

// ---- the session-lock model of the network benchmark
// -------------------------------------------------------------

// Four requests of one session sent at once on four connections take their turns: together
// at least four script times. Without the model they would take about one.
TEST_F(ServiceTest, WithTheSessionLockModelOneSessionsScriptsTakeTurns) {
    constexpr auto kScript = 150ms;
    service::ServiceOptions options;
    options.sessionScriptTime = kScript;
    // A second service on the same data folder, next to the one of the fixture. The sample unit
    // can therefore log in here too, and the delay applies to this instance alone.
    service::UpdateService locked(data, options);
    const int port = locked.Start("127.0.0.1", 0);
    ASSERT_GT(port, 0) << locked.Error();

    // A plain HTTP client is used because the session cookie has to be handed to four separate
    // connections by hand.
    httplib::Client login("127.0.0.1", port);
    const auto listed = login.Post(std::string(contract::kUpdateScript), LoginBody(sample.password),
                                   "application/x-www-form-urlencoded");
    ASSERT_TRUE(listed);
    const std::string setCookie = listed->get_header_value("Set-Cookie");
    // Keeps the name and value and drops the attributes: VELQASESSID=abc; path=/ becomes
    // VELQASESSID=abc. Without a semicolon the whole header is kept.
    const std::string cookie = setCookie.substr(0, setCookie.find(';'));
    ASSERT_EQ(0u, cookie.rfind("VELQASESSID=", 0)) << setCookie;

    std::atomic<int> served{0};
    // The clock starts after the login, so the time of that script does not help to reach the
    // limit.
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // The loop variable is captured by value, since it changes while the threads are starting.
        // The indexes 0 to 3 all lie within the nine files of the list.
        threads.emplace_back([&, t] {
            httplib::Client client("127.0.0.1", port);
            const auto answer =
                client.Post(std::string(contract::kGetScript), {{"Cookie", cookie}},
                            "f=" + std::to_string(t), "application/x-www-form-urlencoded");
            if (answer && answer->status == 200 && answer->body.rfind("BF", 0) == 0) {
                ++served;
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(4, served.load());
    // Four turns of 150 ms make at least 600 ms. There is no upper limit, so a slow machine does
    // not fail the test.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 4 * kScript);
    locked.Stop();
}

}  // namespace
