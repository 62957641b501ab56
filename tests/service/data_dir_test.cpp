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
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "net/service_contract.h"
#include "service/catalog.h"
#include "service/data_dir.h"
#include "service/database.h"
#include "service/password_hash.h"
#include "service/sample_manual.h"

// Drives the data folder functions directly on throwaway folders, then starts the built executable
// as a child process and judges it by its exit status and the first lines it prints. The direct
// tests call the library and compare bytes, files or database rows. The process tests go through
// Spawn, ReadLine and Wait in that order, because Wait closes the stream ReadLine reads from.
// AddRegistration writes rows straight into the database, so listing can be tested without a
// running service. The variable declared here hands the test's own environment on to the children.
extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace contract = net::contract;

class TempDir {
  public:
    TempDir() {
        // mkdtemp replaces the six X characters in place and creates the folder, so it needs the
        // writable buffer of a string variable. Only afterwards does the pattern hold the real
        // path.
        std::string pattern = (fs::temp_directory_path() / "velqa-datadir-XXXXXX").string();
        EXPECT_NE(nullptr, ::mkdtemp(pattern.data()));
        m_path = pattern;
    }
    ~TempDir() {
        std::error_code ignored;
        // The overload with an error code does not report a failed removal by throwing, which in a
        // destructor would end the whole test program.
        fs::remove_all(m_path, ignored);
    }
    const fs::path& Path() const { return m_path; }

  private:
    fs::path m_path;
};

// A record is 284 bytes: 248 for the path padded with NULs, 4 for the size, 15 for the stamp, 1
// for the checked flag and 16 for the digest. The values are picked so that a swapped byte or
// shifted field shows up.
TEST(ListEncoding, RecordsAreLaidOutFieldByFieldBigEndian) {
    service::CatalogEntry entry;
    entry.listPath = "Reports\\Daily\\table.css";
    // The four bytes 00 01 02 03 all differ, so a little-endian size would be caught below.
    entry.size = 0x00010203;
    for (int i = 0; i < 15; ++i) {
        entry.stamp[i] = static_cast<unsigned char>('a' + i);
    }
    entry.stampChecked = true;
    for (int i = 0; i < 16; ++i) {
        entry.digest[i] = static_cast<unsigned char>(0xF0 + i);
    }
    // 258 is 0x0102, so the two count bytes of the header come out as 1 and 2. A count below 256
    // would leave the high byte untested.
    std::vector<service::CatalogEntry> entries(258, entry);
    // Only the second record loses its flag, which shows that the flag is taken from its own
    // entry; it is read below at 4 + 284 plus the flag's offset.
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
    // The length is given because the expected bytes begin with a NUL, where a plain C string
    // would already end.
    EXPECT_EQ(std::string("\x00\x01\x02\x03", 4), record.substr(contract::kRecordSizeOffset, 4));
    EXPECT_EQ("abcdefghijklmno", record.substr(contract::kRecordStampOffset, 15));
    EXPECT_EQ(1, record[contract::kRecordStampCheckedOffset]);
    EXPECT_EQ(0, list[4 + 284 + contract::kRecordStampCheckedOffset]);
    EXPECT_EQ('\xF0', record[contract::kRecordDigestOffset]);
    // The digest runs from F0 to FF, so its sixteenth byte must fill the last position of the
    // record, 268 + 15 = 283.
    EXPECT_EQ('\xFF', record[283]);
}

TEST(ListEncoding, ListPathsAreRelativeWithBackslashes) {
    // An empty result means the path is refused. Absolute paths, dot components, empty components,
    // a drive letter, control characters and invalid UTF-8 all end that way, while slashes turn
    // into backslashes and existing backslashes stay.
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
    // On Linux this is one file whose name contains a backslash. In the list it would read as
    // slash.txt inside a folder named back, so it has to be left out.
    std::ofstream(dir.Path() / "catalog" / "back\\slash.txt") << "bad";
    // The path field holds 248 bytes, so a name of 249 is the shortest that cannot fit.
    std::ofstream(dir.Path() / "catalog" / std::string(249, 'l')) << "long";
    // Both links lead out of the catalogue. Following them would publish files of the host system,
    // so neither the file link nor the folder link may yield an entry.
    fs::create_symlink("/etc/passwd", dir.Path() / "catalog" / "link");
    fs::create_directory_symlink("/etc", dir.Path() / "catalog" / "dirlink");
    std::ofstream(dir.Path() / "catalog.manifest") << "stamp-checked missing.txt\n";
    service::Catalog catalog(dir.Path());
    std::vector<std::string> warnings;
    const auto entries = catalog.Snapshot(&warnings);
    ASSERT_EQ(1u, entries.size());
    EXPECT_EQ("ok\\good.txt", entries[0].listPath);
    // The five warnings match the five things that cannot be listed: the backslash name, the long
    // name, the two links and the manifest line for a file that does not exist.
    EXPECT_EQ(5u, warnings.size());
}

TEST(PasswordHash, StoresNoClearPasswordAndVerifiesOnlyTheRightOne) {
    // The second argument is the iteration count and is stored as the second field of the hash,
    // between the scheme name and the salt, which is why the prefix can be predicted.
    const std::string hash = service::HashPassword("s3cret&pw", 1000);
    EXPECT_EQ(0u, hash.find("pbkdf2-sha256$1000$"));
    EXPECT_EQ(std::string::npos, hash.find("s3cret"));
    EXPECT_NE(hash, service::HashPassword("s3cret&pw", 1000)) << "salts must differ";
    EXPECT_TRUE(service::VerifyPassword("s3cret&pw", hash));
    for (const std::string wrong : {"s3cret&p", "s3cret&pw ", "", "S3cret&pw"}) {
        EXPECT_FALSE(service::VerifyPassword(wrong, hash)) << wrong;
    }
    // Malformed stored values must fail even for an empty password. The entry that ends in a
    // dollar sign matters most: its hash is empty, and comparing zero bytes would otherwise count
    // as a match. The others cover zero, non-numeric and huge iteration counts, an odd number of
    // hex digits and a foreign scheme.
    for (const std::string stored :
         {"", "plain", "pbkdf2-sha256$", "pbkdf2-sha256$0$00$00", "pbkdf2-sha256$x$00$00",
          "pbkdf2-sha256$99999999999$00$00", "pbkdf2-sha256$10$0$00", "pbkdf2-sha256$10$00$",
          "md5$10$00$00"}) {
        EXPECT_FALSE(service::VerifyPassword("", stored)) << stored;
    }
}

TEST(DataDir, InitRefusesAFolderInUseAndUnitsNeedValidSerials) {
    TempDir dir;
    // A single foreign file is enough to make the folder count as in use. The refusal must also
    // leave that file alone, which is checked after the call.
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
    // The rows run in order against one data folder, so earlier rows affect later ones: VQ2
    // succeeds once and is then taken. VQ3 stays free throughout, so its three refusals can only
    // come from the password.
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
    // Ten characters, one more than allowed. This call stands outside the table because the text
    // of its error is checked as well.
    EXPECT_FALSE(service::AddUnit(data, "VQ12345678", "pw", &error));
    EXPECT_NE(std::string::npos, error.find("longer than 9")) << "says why: " << error;
    EXPECT_FALSE(service::AddUnit(dir.Path() / "nothing", "VQ5", "pw", &error));
    EXPECT_FALSE(service::MarkStampChecked(data, "No\\such.file", &error));
    // This file does exist, one level above the catalogue, so the refusal shows that the path
    // itself is judged and not merely whether something is there.
    EXPECT_FALSE(service::MarkStampChecked(data, "../service.db", &error));
    EXPECT_TRUE(service::MarkStampChecked(data, "App/version.txt", &error)) << error;
}

TEST(DataDir, InitPublishesTheSampleManual) {
    TempDir dir;
    service::SampleUnit sample;
    std::string error;
    ASSERT_TRUE(service::InitDataDir(dir.Path() / "data", &sample, &error)) << error;
    std::ifstream in(dir.Path() / "data" / "files" / "manual" / "manual_en.pdf", std::ios::binary);
    // The extra parentheses around the first iterator keep the compiler from reading this line as
    // a function declaration.
    const std::string stored((std::istreambuf_iterator<char>(in)),
                             std::istreambuf_iterator<char>());
    EXPECT_EQ(service::SampleManualPdf(), stored);
}

// Checks what a PDF reader relies on first: header, trailer, and a cross-reference table
// whose every offset points at the start of its object; the page stream's length is exact.
TEST(SampleManual, IsAPdfWithExactCrossReferences) {
    const std::string pdf = service::SampleManualPdf();
    ASSERT_TRUE(pdf.starts_with("%PDF-1.4\n"));
    ASSERT_TRUE(pdf.ends_with("\n%%EOF\n"));
    // The search runs from the end because the last startxref is the one that counts. The keyword
    // and its newline take 10 characters, and the number after them is the byte offset of the
    // table.
    const std::size_t startxref = pdf.rfind("startxref\n");
    ASSERT_NE(std::string::npos, startxref);
    const std::size_t xref = std::stoul(pdf.substr(startxref + 10));
    ASSERT_EQ(0u, pdf.compare(xref, 5, "xref\n"));
    std::size_t at = xref + 5;
    const std::size_t newline = pdf.find('\n', at);
    const std::string range = pdf.substr(at, newline - at);
    // The range says that the table starts at object 0 and has 8 entries, so objects 1 to 7 are
    // the real ones checked in the loop.
    ASSERT_EQ("0 8", range);
    at = newline + 1;
    EXPECT_EQ("0000000000 65535 f \n", pdf.substr(at, 20));
    for (int object = 1; object < 8; ++object) {
        // Entries are exactly 20 bytes long, so the one for object 3 starts 60 bytes into the
        // table. Its first 10 digits are the offset and the remaining 10 characters are fixed for
        // an object in use.
        const std::string entry = pdf.substr(at + 20 * static_cast<std::size_t>(object), 20);
        ASSERT_EQ(" 00000 n \n", entry.substr(10)) << entry;
        const std::size_t offset = std::stoul(entry.substr(0, 10));
        // The text after the number, from the space to the end of obj, has 6 characters; for
        // object 3 the comparison therefore covers 7.
        EXPECT_EQ(0u, pdf.compare(offset, std::to_string(object).size() + 6,
                                  std::to_string(object) + " 0 obj"))
            << object;
    }
    EXPECT_NE(std::string::npos, pdf.find("trailer\n<< /Size 8 /Root 1 0 R"));
    const std::size_t length = pdf.find("/Length ");
    const std::size_t stream = pdf.find("stream\n", length) + 7;
    const std::size_t end = pdf.find("endstream", stream);
    // The data begins right after the newline of the stream keyword, 7 characters on, and is
    // counted up to endstream, so a line break before endstream belongs to the length.
    EXPECT_EQ(std::stoul(pdf.substr(length + 8)), end - stream);
    EXPECT_NE(std::string::npos, pdf.find("(VELQA User Manual) Tj"));
}

// Inserts one registration as register.php stores it.
void AddRegistration(const fs::path& data, const std::vector<std::string>& fields) {
    // Expects twelve fields in the column order of the statement. A failed assertion here leaves
    // only this helper, and the calling test carries on with the failure recorded.
    std::string error;
    auto db = service::Database::Open(data / "service.db", false, &error);
    ASSERT_TRUE(db) << error;
    ASSERT_TRUE(db->Execute(
        "INSERT INTO registrations (serial, name, company, distributor, zip, address1, address2, "
        "phone, fax, email, lang, received) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        {fields[0], fields[1], fields[2], fields[3], fields[4], fields[5], fields[6], fields[7],
         fields[8], fields[9], fields[10], fields[11]}))
        << db->Error();
}

TEST(DataDir, RegistrationsAreListedAndShownSafely) {
    TempDir dir;
    const fs::path data = dir.Path() / "data";
    service::SampleUnit sample;
    std::string error;
    ASSERT_TRUE(service::InitDataDir(data, &sample, &error)) << error;
    std::vector<service::Registration> list;
    ASSERT_TRUE(service::ListRegistrations(data, &list, &error)) << error;
    EXPECT_TRUE(list.empty());

    AddRegistration(data, {"VQ000001", "山田 太郎", "Orlo", "Shop", "", "1-2-3", " ", "03", "04",
                           "t@example.com", "ja", "2024-05-01T10:00:00Z"});
    // Details are whatever a unit sent: a terminal escape stays visible as text.
    AddRegistration(data, {"VQ2", "Eve\x1b[2J", "Line\nbreak", "d", "z", "a1", "a2", "p", "f", "e",
                           "en", "2024-05-02T11:00:00Z"});
    ASSERT_TRUE(service::ListRegistrations(data, &list, &error)) << error;
    ASSERT_EQ(2u, list.size());
    EXPECT_EQ("山田 太郎", list[0].name);
    EXPECT_EQ("ja", list[0].lang);
    // The blank values are deliberate: an empty zip still prints its label and a space, and an
    // address2 of one space prints two, so nothing sent is trimmed or dropped.
    EXPECT_EQ(
        "#1 2024-05-01T10:00:00Z VQ000001 ja\n"
        "  name: 山田 太郎\n  company: Orlo\n  distributor: Shop\n  zip: \n  address1: 1-2-3\n"
        "  address2:  \n  phone: 03\n  fax: 04\n  email: t@example.com\n",
        service::FormatRegistration(list[0]));
    const std::string second = service::FormatRegistration(list[1]);
    EXPECT_NE(std::string::npos, second.find("  name: Eve\\x1b[2J\n")) << second;
    // The line break comes out as the four characters \x0a, so a value cannot start a line of its
    // own and pose as another field.
    EXPECT_NE(std::string::npos, second.find("  company: Line\\x0abreak\n")) << second;
    EXPECT_FALSE(service::ListRegistrations(dir.Path() / "none", &list, &error));
}

// ---- The executable --------------------------------------------------------------------------

struct Child {
    pid_t pid = -1;
    // Owned by the struct's user until Wait closes it.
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
    // The actions run in the child in the order they are added: first the pipe ends take the
    // places of stdin and stdout, then the child drops its copies of the parent's ends. If it kept
    // the writing end of its own input, it would never see the end of that input.
    posix_spawn_file_actions_adddup2(&actions, toChild[0], 0);
    posix_spawn_file_actions_adddup2(&actions, fromChild[1], 1);
    posix_spawn_file_actions_addclose(&actions, toChild[1]);
    posix_spawn_file_actions_addclose(&actions, fromChild[0]);
    std::vector<std::string> all = {VELQA_SERVICE_EXE};
    all.insert(all.end(), args.begin(), args.end());
    // The array points into the strings of the vector above, so that vector must stay alive and
    // unchanged until the child has been started. The list has to end with a null pointer.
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
    // The input is written in one go after the start. The writing end is closed afterwards whether
    // or not there was input, so a child that reads finds the end of it.
    if (!input.empty()) {
        EXPECT_EQ(static_cast<ssize_t>(input.size()),
                  ::write(toChild[1], input.data(), input.size()));
    }
    ::close(toChild[1]);
    // The stream takes over the descriptor, so closing the stream in Wait closes the pipe too.
    child.out = ::fdopen(fromChild[0], "r");
    return child;
}

// Blocks until a line or the end of the output arrives. The newline is kept, a longer line is cut
// at 511 characters, and the end of the output gives an empty string.
std::string ReadLine(FILE* in) {
    char line[512];
    return std::fgets(line, sizeof line, in) != nullptr ? std::string(line) : std::string();
}

// The child is reaped before its output is closed, so it does not meet a broken pipe while
// finishing. A normal exit returns its status; death by a signal returns 128 plus the number, 143
// for SIGTERM.
int Wait(Child& child) {
    int status = 0;
    ::waitpid(child.pid, &status, 0);
    std::fclose(child.out);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// --help and --version answer on standard output and succeed; a wrong command line gets the
// usage on standard error and status 2.
TEST(Executable, HelpAndVersionSucceed) {
    // The version is a string of digits and its first three characters become the dotted form: 310
    // would print as 3.1.0.
    const std::string digits = VELQA_CLIENT_VERSION;
    const std::pair<std::vector<std::string>, std::pair<int, std::string>> cases[] = {
        {{"--help"}, {0, "usage:\n"}},
        {{"-h"}, {0, "usage:\n"}},
        {{"--version"},
         {0, std::string("velqa-service ") + digits[0] + "." + digits[1] + "." + digits[2] + "\n"}},
        {{"--bogus"}, {2, ""}},
        {{}, {2, ""}},
    };
    for (const auto& [args, expected] : cases) {
        Child child = Spawn(args);
        // The line must be read before Wait closes the stream. For the two failing command lines
        // it is empty, which shows that nothing went to standard output.
        const std::string first = ReadLine(child.out);
        EXPECT_EQ(expected.first, Wait(child)) << (args.empty() ? "" : args[0]);
        EXPECT_EQ(expected.second, first) << (args.empty() ? "" : args[0]);
    }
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

    // The password arrives on standard input and not as an argument. Its space and ampersand must
    // be accepted.
    Child add = Spawn({"add-unit", data, "VQ77"}, "pass word&x\n");
    EXPECT_EQ("added unit VQ77\n", ReadLine(add.out));
    EXPECT_EQ(0, Wait(add));
    Child again = Spawn({"add-unit", data, "VQ77"}, "other\n");
    EXPECT_EQ(1, Wait(again));

    Child none = Spawn({"registrations", data});
    EXPECT_EQ("0 registrations\n", ReadLine(none.out));
    EXPECT_EQ(0, Wait(none));
    AddRegistration(data, {"VQ77", "Aiko", "c", "d", "z", "a1", "a2", "p", "f", "e@x", "en",
                           "2024-05-01T10:00:00Z"});
    Child listed = Spawn({"registrations", data});
    EXPECT_EQ("#1 2024-05-01T10:00:00Z VQ77 en\n", ReadLine(listed.out));
    EXPECT_EQ("  name: Aiko\n", ReadLine(listed.out));
    EXPECT_EQ(0, Wait(listed));

    for (const int signal : {SIGTERM, SIGINT}) {
        // Port 0 lets the system pick a free one, so parallel runs do not collide. Reading the
        // first line also makes the test wait until the service is listening before the signal is
        // sent.
        Child serve = Spawn({"serve", data, "--listen", "127.0.0.1:0"});
        const std::string first = ReadLine(serve.out);
        EXPECT_EQ(0u, first.find("listening on http://127.0.0.1:")) << first;
        // The address contains earlier colons, so the port is taken after the last one. atoi stops
        // at the newline and gives 0 when no digits follow, which the next check rejects.
        const int port = std::atoi(first.substr(first.rfind(':') + 1).c_str());
        EXPECT_GT(port, 0) << first;
        ::kill(serve.pid, signal);
        // A status of 0 shows that the process handled the signal and left by itself; if the
        // signal had killed it, Wait would return 143 or 130.
        EXPECT_EQ(0, Wait(serve)) << signal;
    }

    Child usage = Spawn({"serve"});
    EXPECT_EQ(2, Wait(usage));
    // This folder exists but is only the parent of the data folder. Such a failure gives status 1,
    // while the incomplete command line above gives 2.
    Child notData = Spawn({"serve", dir.Path().string()});
    EXPECT_EQ(1, Wait(notData));
    Child badListen = Spawn({"serve", data, "--listen", "nowhere"});
    EXPECT_EQ(1, Wait(badListen));
}

}  // namespace
