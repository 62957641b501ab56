// The log walk against the loopback ScriptedServer: the requests it sends, in order, and what
// it leaves on the card.

#include "logs/log_upload.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "card/settings.h"
#include "net/http_client.h"
#include "net/service_contract.h"
#include "tests/support/scripted_server.h"
#include "tests/support/temp_card.h"
#include "tests/support/temp_dir.h"

namespace {

using testsupport::RecordedRequest;
using testsupport::Reply;
using testsupport::ScriptedServer;
using testsupport::TempDir;

const std::string kSetDir(net::contract::kLogSetDirScript);
const std::string kUpload(net::contract::kLogUploadScript);

// Empty when the directory cannot be determined.
std::string CurrentDirectory() {
    char buffer[PATH_MAX];
    return ::getcwd(buffer, sizeof buffer) ? buffer : "";
}

// Names in `folder` in the order the file system lists them.
std::vector<std::string> ListingOrder(const std::string& folder) {
    // The order is unsorted and differs between file systems, so tests derive their expectations
    // from it. It has to be taken before the walk, which deletes entries.
    std::vector<std::string> names;
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) {
        ADD_FAILURE() << "cannot list " << folder;
        return names;
    }
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") {
            names.push_back(name);
        }
    }
    ::closedir(dir);
    return names;
}

struct FormPart {
    std::string name;
    std::string filename;  // empty for a text part
    std::string content;
};

// Returns the text between the quotes after `key=`, or an empty string when the key is absent. The
// 2 added to the key's length skips the equals sign and the opening quote.
std::string Quoted(const std::string& headers, const std::string& key) {
    const auto at = headers.find(key + "=\"");
    if (at == std::string::npos) {
        return {};
    }
    const auto start = at + key.size() + 2;
    return headers.substr(start, headers.find('"', start) - start);
}

// Splits the body at the boundary named in the Content-Type header. A malformed form is recorded
// as a test failure, and the parts read up to then are returned.
std::vector<FormPart> ParseForm(const RecordedRequest& request) {
    std::vector<FormPart> parts;
    const std::string type = request.Header("Content-Type");
    const auto at = type.find("boundary=");
    if (type.rfind("multipart/form-data", 0) != 0 || at == std::string::npos) {
        ADD_FAILURE() << "not a multipart form: " << type;
        return parts;
    }
    // 9 is the length of "boundary=". In the body each boundary is preceded by two dashes.
    const std::string delimiter = "--" + type.substr(at + 9);
    const std::string& body = request.body;
    std::size_t pos = body.find(delimiter);
    while (pos != std::string::npos) {
        pos += delimiter.size();
        // Two dashes after the delimiter mark the end of the form.
        if (body.compare(pos, 2, "--") == 0) {
            break;
        }
        const auto headersEnd = body.find("\r\n\r\n", pos);
        // The line break before the next delimiter belongs to the delimiter, not to the content,
        // so a file that itself ends in a newline keeps it. If no header end was found, this
        // search starts past the end and fails too.
        const auto next = body.find("\r\n" + delimiter, headersEnd);
        if (headersEnd == std::string::npos || next == std::string::npos) {
            ADD_FAILURE() << "malformed form body";
            break;
        }
        const std::string headers = body.substr(pos, headersEnd - pos);
        // "; name" is searched with its separator because a plain "name" would also match inside
        // "filename". The content starts 4 bytes after headersEnd, past the blank line: for the
        // content "x", next is headersEnd + 5, and the length comes out as 1.
        parts.push_back({Quoted(headers, "; name"), Quoted(headers, "filename"),
                         body.substr(headersEnd + 4, next - headersEnd - 4)});
        // Skips the line break so that pos stands on the delimiter, as the top of the loop
        // expects.
        pos = next + 2;
    }
    return parts;
}

// One request as a line: "dir=<path>" for a set-directory request, "<name>: <content>" for
// an upload whose form is exactly the file part and then the name part, both with the name.
std::string Describe(const RecordedRequest& request) {
    if (request.path == kSetDir) {
        // The body already has the form "dir=<path>", so it is compared in its encoded form.
        return request.body;
    }
    if (request.path != kUpload) {
        return "unexpected " + request.path;
    }
    const auto parts = ParseForm(request);
    if (parts.size() != 2 || parts[0].name != "file" || parts[1].name != "name" ||
        !parts[1].filename.empty() || parts[0].filename != parts[1].content) {
        // A bad upload becomes a line that matches no expectation and shows its parts in the
        // failure output.
        std::string text = "malformed upload:";
        for (const auto& p : parts) {
            text += " [" + p.name + " filename=" + p.filename + " content=" + p.content + "]";
        }
        return text;
    }
    return parts[0].filename + ": " + parts[0].content;
}

// Gives each test its own card folder and server, and points the process-wide settings, client and
// failure flag at a fresh state. Tests fill logs/, call Upload(), then compare Sent() and what is
// left on the card.
class LogUploadTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(0, net::GlobalInit());
        server.On(kSetDir, Reply::Text("OK"));
        server.On(kUpload, Reply::Text("OK"));
        Settings settings;
        settings.serverBaseUrl = server.BaseUrl();
        SetCurrentSettings(settings);
        net::CurrentHttpClient = &client;
        // The flag is global, so a failure in an earlier test would otherwise carry over into this
        // one.
        logs::LogUploadFailed = false;
    }
    // The pointer refers to a member of the fixture and must not outlive it.
    void TearDown() override { net::CurrentHttpClient = nullptr; }

    // Runs the walk over the card's log root and checks that it left the working directory
    // alone.
    void Upload() {
        const std::string before = CurrentDirectory();
        logs::UploadLogFolder(logRoot, "*.*");
        EXPECT_EQ(before, CurrentDirectory());
    }

    // Requests in the order the server recorded them, one line each as Describe writes them.
    std::vector<std::string> Sent() const {
        std::vector<std::string> lines;
        for (const auto& request : server.Requests()) {
            lines.push_back(Describe(request));
        }
        return lines;
    }

    // Looks at the entry itself without following links, so a link counts as present whatever it
    // points to. The path is relative to logs/.
    bool Exists(const std::string& relative) const {
        std::error_code ignored;
        return std::filesystem::exists(
            std::filesystem::symlink_status(card.Path("logs/" + relative), ignored));
    }

    // Must be declared before logRoot, whose initializer calls it.
    TempDir card;
    const std::string logRoot = card.Path("logs");
    ScriptedServer server;
    net::CHttpClient client;
};

TEST_F(LogUploadTest, NoLogFolderSendsNothing) {
    Upload();
    EXPECT_EQ(0u, server.RequestCount());
    EXPECT_FALSE(logs::LogUploadFailed);

    // The second way for the log root to be unusable: the name exists but is a regular file, which
    // has to survive untouched.
    card.Write("logs", "a file where the folder belongs");
    Upload();
    EXPECT_EQ(0u, server.RequestCount());
    EXPECT_EQ("a file where the folder belongs", card.Read("logs"));
}

TEST_F(LogUploadTest, FilesOfTheRootAreSentDeletedAndTheRootRemoved) {
    // Upload() passes the mask "*.*", yet names without a dot are expected to be sent as well. The
    // list also covers a hidden file, a name and content with bytes outside ASCII, an empty file,
    // and a name with spaces and quotes.
    const std::vector<std::pair<std::string, std::string>> files = {
        {"device.log", "line 1\nline 2\n"},
        {"noextension", "x"},
        {".hidden", "h"},
        {"\xE6\x97\xA5\xE6\x9C\xAC.log", "\xE3\x81\x82"},
        {"empty.log", ""},
        {"spaces and 'quotes'.txt", "q"},
    };
    for (const auto& [name, content] : files) {
        card.Write("logs/" + name, content);
    }
    // Puts the contents into listing order, because the requests are compared as a sequence.
    std::vector<std::string> expected;
    for (const std::string& name : ListingOrder(logRoot)) {
        for (const auto& [fileName, content] : files) {
            if (fileName == name) {
                expected.push_back(name + ": " + content);
            }
        }
    }

    Upload();

    EXPECT_EQ(expected, Sent());
    EXPECT_FALSE(card.Exists("logs"));
    EXPECT_FALSE(logs::LogUploadFailed);
}

TEST_F(LogUploadTest, NestedFoldersAreAnnouncedOnEntryAndRemovedInnermostFirst) {
    // Only the innermost folder holds a file. The root gets no "dir=" line of its own, and each
    // folder below it is announced by its path relative to the root, even when it holds nothing
    // but another folder.
    card.Write("logs/a/b/x.log", "deep");
    Upload();
    EXPECT_EQ((std::vector<std::string>{"dir=a", "dir=a/b", "x.log: deep"}), Sent());
    EXPECT_FALSE(card.Exists("logs"));
    EXPECT_FALSE(logs::LogUploadFailed);
}

TEST_F(LogUploadTest, RootFilesListedAfterASubfolderGetNoNewSetDirectory) {
    // Where "sub" falls in the listing is up to the file system; five files make it likely that at
    // least one comes after it.
    for (const char* name : {"r1.log", "r2.log", "r3.log", "r4.log", "r5.log"}) {
        card.Write(std::string("logs/") + name, name);
    }
    card.Write("logs/sub/s.log", "s");
    std::vector<std::string> expected;
    for (const std::string& name : ListingOrder(logRoot)) {
        // The whole of "sub" is expected at its place in the listing, with no "dir=" line for the
        // return to the root.
        if (name == "sub") {
            expected.push_back("dir=sub");
            expected.push_back("s.log: s");
        } else {
            expected.push_back(name + ": " + name);
        }
    }
    Upload();
    EXPECT_EQ(expected, Sent());
    EXPECT_FALSE(card.Exists("logs"));
}

TEST_F(LogUploadTest, FolderNamesCannotAddParameters) {
    // A raw & would start a second parameter, + would be read as a space, and %41 would be decoded
    // to a letter. They must arrive as %26, %2B and %2541, while the equals sign stays as it is.
    card.Write("logs/a&b=1+c%41/f.log", "f");
    card.Write("logs/plain-folder_2.0/g.log", "g");
    Upload();
    const auto sent = Sent();
    // Searched for instead of compared in sequence, because either folder may be listed first.
    EXPECT_NE(sent.end(), std::find(sent.begin(), sent.end(), "dir=a%26b=1%2Bc%2541"));
    EXPECT_NE(sent.end(), std::find(sent.begin(), sent.end(), "dir=plain-folder_2.0"));
    EXPECT_FALSE(card.Exists("logs"));
}

// After a failure nothing more is deleted, so nothing more is sent either: a log the service
// got but the card kept would reach it again on the next run.
TEST_F(LogUploadTest, AFailedUploadStopsEveryLaterUploadAndDeletion) {
    card.Write("logs/sub/one.log", "1");
    card.Write("logs/sub/two.log", "2");
    // Empty folders spread around "sub" in the listing show what happens both before and after the
    // failure.
    for (const char* name : {"e1", "e2", "e3", "e4", "e5", "e6"}) {
        std::filesystem::create_directory(card.Path(std::string("logs/") + name));
    }
    const auto order = ListingOrder(logRoot);
    const auto sub = std::find(order.begin(), order.end(), "sub");
    // Queued for one upload only. The standing "OK" would answer the next one, so a second upload
    // would show up in the request count.
    server.Enqueue(kUpload, Reply::Text("OK").ResettingAfter(0));

    Upload();

    EXPECT_TRUE(logs::LogUploadFailed);
    EXPECT_EQ(8u, server.RequestCount());  // dir=sub and the first file, six dir=eN
    // Both files stay: the first because its upload failed, although the server had recorded the
    // request, the second because it was not tried.
    EXPECT_EQ("1", card.Read("logs/sub/one.log"));
    EXPECT_EQ("2", card.Read("logs/sub/two.log"));
    // Empty folders met before the failure are removed, those met after it are not.
    for (auto it = order.begin(); it != order.end(); ++it) {
        // Compares positions in the listing. With the order e1, sub, e2, folder e1 is gone, while
        // sub and e2 remain; sub itself counts as kept because its files are still in it.
        EXPECT_EQ(it >= sub, Exists(*it)) << *it;
    }
}

TEST_F(LogUploadTest, AnErrorStatusIsARefusalThatKeepsTheFile) {
    struct Case {
        int status;
        bool sent;  // counts as sent: deleted, nothing failed
    };
    const Case cases[] = {
        {200, true},  {204, true},  {302, true},  // any answer below 400 keeps the usual rule
        {400, false}, {403, false}, {404, false}, {413, false}, {500, false}, {503, false},
    };
    for (const auto& c : cases) {
        // Each case gets its own folder and server, so files kept by a refusal and earlier
        // requests do not affect the next count.
        TempDir fresh;
        fresh.Write("logs/one.log", "1");
        fresh.Write("logs/two.log", "2");
        ScriptedServer local;
        // Only uploads are scripted, since a root without subfolders leads to no set-directory
        // request.
        local.On(kUpload, Reply::Text(c.status >= 400 ? "E refused" : "OK", c.status));
        Settings settings;
        settings.serverBaseUrl = local.BaseUrl();
        SetCurrentSettings(settings);
        // A refusal sets the flag, so it is cleared before the next case.
        logs::LogUploadFailed = false;

        logs::UploadLogFolder(fresh.Path("logs"), "*.*");

        // Two files give two requests when the status counts as sent. A refusal of the first one
        // stops the walk at one request, and then both files and the folder must remain.
        EXPECT_EQ(c.sent ? 2u : 1u, local.RequestCount())
            << c.status << ": nothing is sent after a refusal";
        EXPECT_EQ(!c.sent, logs::LogUploadFailed.load()) << c.status;
        EXPECT_EQ(!c.sent, fresh.Exists("logs/one.log")) << c.status;
        EXPECT_EQ(!c.sent, fresh.Exists("logs/two.log")) << c.status;
        EXPECT_EQ(!c.sent, fresh.Exists("logs")) << c.status;
    }
}

// A log that could not be deleted after sending is not sent: the service would get it again on
// every run. It stays, with its folder, and the other logs go as usual.
TEST_F(LogUploadTest, AReadOnlyFileIsNeitherSentNorDeleted) {
    for (const char* name : {"f1.log", "f2.log", "f3.log", "f4.log"}) {
        card.Write(std::string("logs/sub/") + name, name);
    }
    const auto order = ListingOrder(card.Path("logs/sub"));
    // The second file in listing order is chosen so that the walk has to pass it and go on with
    // the files after it.
    std::filesystem::permissions(card.Path("logs/sub/" + order[1]),
                                 std::filesystem::perms::owner_read |
                                     std::filesystem::perms::group_read |
                                     std::filesystem::perms::others_read);
    Upload();
    const std::vector<std::string> expected = {"dir=sub", order[0] + ": " + order[0],
                                               order[2] + ": " + order[2],
                                               order[3] + ": " + order[3]};
    EXPECT_EQ(expected, Sent());
    EXPECT_FALSE(logs::LogUploadFailed) << "a kept log is no failure";
    for (std::size_t i = 0; i < order.size(); ++i) {
        EXPECT_EQ(i == 1, Exists("sub/" + order[i])) << order[i];
    }
    EXPECT_EQ(order[1], card.Read("logs/sub/" + order[1])) << "the read-only file is whole";
    // A second run sends nothing new: the service holds each log once.
    Upload();
    // The first run made four requests: dir=sub and three uploads. The folder is still there for
    // the kept file, so the second run announces it again, which makes five.
    EXPECT_EQ(expected.size() + 1, server.RequestCount()) << "only dir=sub again";
}

// An immutable file can be read and sent, but not deleted, even by root.
class ImmutableFile {
  public:
    // A failure to set the flag is not reported here but left to IsSet(), so that a test can skip
    // itself.
    explicit ImmutableFile(std::string path) : m_path(std::move(path)) { m_set = Set(true); }
    // The flag has to be cleared again, or the temporary folder could not be removed. It is
    // cleared only if this object set it.
    ~ImmutableFile() {
        if (m_set) {
            Set(false);
        }
    }
    bool IsSet() const { return m_set; }

  private:
    bool Set(bool on) {
        // Opened for reading because an immutable file refuses to be opened for writing, and this
        // function must also clear the flag.
        const int fd = ::open(m_path.c_str(), O_RDONLY | O_CLOEXEC);
        int flags = 0;
        bool ok = fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
        if (ok) {
            // Changes the one bit in the flags just read, so that the file's other attributes are
            // kept.
            flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
            ok = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
        }
        if (fd >= 0) {
            ::close(fd);
        }
        return ok;
    }
    std::string m_path;
    bool m_set = false;
};

TEST_F(LogUploadTest, AFileThatCannotBeDeletedIsNotSent) {
    for (const char* name : {"f1.log", "f2.log", "f3.log", "f4.log"}) {
        card.Write(std::string("logs/") + name, name);
    }
    const auto order = ListingOrder(logRoot);
    // A local of the test body, so it is destroyed before the fixture's card folder is.
    ImmutableFile stuck(card.Path("logs/" + order[1]));
    if (!stuck.IsSet()) {
        GTEST_SKIP() << "the temporary folder's file system cannot mark a file immutable";
    }
    Upload();
    EXPECT_EQ(3u, server.RequestCount());  // every file but the immutable one
    EXPECT_FALSE(logs::LogUploadFailed);
    for (std::size_t i = 0; i < order.size(); ++i) {
        EXPECT_EQ(i == 1, Exists(order[i])) << order[i];
    }
}

// A write-protected card (the lock switch): no log could be deleted, so none is sent.
TEST_F(LogUploadTest, AWriteProtectedCardSendsNothing) {
    // Uses a mount of its own, because making it read-only must not touch the folder of the
    // fixture.
    testsupport::TempCard locked("1m");
    if (!locked.mounted()) {
        GTEST_SKIP() << "needs a card of its own (tmpfs mount)";
    }
    std::filesystem::create_directories(locked / "logs/sub");
    std::ofstream(locked / "logs/a.log") << "a";
    std::ofstream(locked / "logs/sub/b.log") << "b";
    // Has to come after the files are written, since nothing can be created afterwards.
    ASSERT_TRUE(locked.MakeReadOnly());
    for (int run = 0; run < 2; ++run) {
        // Called directly because Upload() walks the fixture's own log root. The requests still
        // reach the fixture's server through the current settings.
        logs::UploadLogFolder((locked / "logs").string(), "*.*");
    }
    EXPECT_EQ(std::vector<std::string>({"dir=sub", "dir=sub"}), Sent()) << "no upload in two runs";
    EXPECT_FALSE(logs::LogUploadFailed);
    EXPECT_TRUE(std::filesystem::exists(locked / "logs/a.log"));
    EXPECT_TRUE(std::filesystem::exists(locked / "logs/sub/b.log"));
}

TEST_F(LogUploadTest, AFileThatChangesWhileSentIsKept) {
    card.Write("logs/live.log", "first part\n");
    const std::string path = card.Path("logs/live.log");
    // The handler runs after the file's content has arrived and before the answer goes out, so the
    // append falls between sending and deleting. The path is captured by value because the server
    // outlives this local variable.
    server.On(kUpload, [path](const RecordedRequest&) {
        std::ofstream(path, std::ios::app) << "written meanwhile\n";
        return Reply::Text("OK");
    });
    Upload();
    // The service got the text as it was before the append. Deleting the file now would lose the
    // second line, so the file stays and the run counts as failed.
    EXPECT_EQ((std::vector<std::string>{"live.log: first part\n"}), Sent());
    EXPECT_EQ("first part\nwritten meanwhile\n", card.Read("logs/live.log"));
    EXPECT_TRUE(logs::LogUploadFailed);
}

TEST_F(LogUploadTest, LinksAreNeitherSentNorFollowedNorDeleted) {
    TempDir outside;
    outside.Write("secret.txt", "secret");
    // Would be sent if the walk followed the directory link created below.
    outside.Write("sub/other.log", "other");
    card.Write("logs/real.log", "real");
    std::filesystem::create_symlink(outside.Path("secret.txt"), card.Path("logs/link.log"));
    std::filesystem::create_directory_symlink(outside.path(), card.Path("logs/away"));

    Upload();

    // No "dir=away" line either: a linked folder is not even announced.
    EXPECT_EQ((std::vector<std::string>{"real.log: real"}), Sent());
    EXPECT_FALSE(Exists("real.log"));
    // Exists() does not follow links, so these two checks see the links themselves and not their
    // targets.
    EXPECT_TRUE(Exists("link.log"));
    EXPECT_TRUE(Exists("away"));
    EXPECT_EQ("secret", outside.Read("secret.txt"));
    EXPECT_EQ("other", outside.Read("sub/other.log"));
    EXPECT_TRUE(logs::LogUploadFailed);  // the root still holds the links
}

TEST_F(LogUploadTest, ALinkedLogRootIsNotWalked) {
    TempDir outside;
    outside.Write("elsewhere.log", "x");
    // Here the root itself is the link, so the walk has to stop before listing anything.
    std::filesystem::create_directory_symlink(outside.path(), logRoot);
    Upload();
    EXPECT_EQ(0u, server.RequestCount());
    EXPECT_EQ("x", outside.Read("elsewhere.log"));
}

TEST_F(LogUploadTest, FoldersBeyondThePathLimitAreSkippedAndKept) {
    // Each level adds 201 bytes; the full path of the fifth level passes 1023 bytes.
    std::string relative;
    std::vector<std::string> levels;
    for (char c = 'a'; c <= 'f'; ++c) {
        // The first level is 200 bytes long; each later one adds a slash and 200 more.
        relative += (relative.empty() ? "" : "/") + std::string(200, c);
        levels.push_back(relative);
    }
    card.Write("logs/" + levels.back() + "/deep.log", "deep");
    card.Write("logs/top.log", "top");

    Upload();

    std::vector<std::string> expectedDirs;
    for (const auto& level : levels) {
        // The limit applies to the full path, so how many levels fit depends on the length of the
        // temporary folder's name. With a root of 20 bytes the fourth level reaches 824 bytes and
        // is announced, while the fifth reaches 1025 and is not.
        if (logRoot.size() + 1 + level.size() <= 1023) {
            expectedDirs.push_back("dir=" + level);
        }
    }
    // Makes sure that at least one level is over the limit; otherwise the test would show nothing
    // about skipping.
    ASSERT_LT(expectedDirs.size(), levels.size());
    std::vector<std::string> sentDirs;
    for (const auto& line : Sent()) {
        EXPECT_NE("deep.log: deep", line);
        // Only the "dir=" lines are compared, because top.log may be sent before or after the
        // folders.
        if (line.rfind("dir=", 0) == 0) {
            sentDirs.push_back(line);
        }
    }
    EXPECT_EQ(expectedDirs, sentDirs);
    EXPECT_EQ("deep", card.Read("logs/" + levels.back() + "/deep.log"));
    EXPECT_TRUE(logs::LogUploadFailed);  // the kept folders cannot be removed
}

TEST_F(LogUploadTest, NothingHappensWithoutAClientOrWithARelativeRoot) {
    card.Write("logs/a.log", "a");
    net::CurrentHttpClient = nullptr;
    Upload();
    // Restored so that the relative root is the only thing that can stop the second walk.
    net::CurrentHttpClient = &client;
    const std::string before = CurrentDirectory();
    // From inside the card folder the name "logs" does lead to the real log folder. Without this
    // step the walk could send nothing merely because the folder was not found.
    ASSERT_EQ(0, ::chdir(card.path().c_str()));
    logs::UploadLogFolder("logs", "*.*");
    // The working directory is shared by the whole process, so it is put back for the tests that
    // follow.
    ASSERT_EQ(0, ::chdir(before.c_str()));
    EXPECT_EQ(0u, server.RequestCount());
    EXPECT_EQ("a", card.Read("logs/a.log"));
}

}  // namespace
