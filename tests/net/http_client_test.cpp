// CHttpClient against the loopback ScriptedServer: what the server sends, and the exact request
// the client must have sent.

#include "net/http_client.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "net/service_contract.h"
#include "tests/support/scripted_server.h"

namespace {

using namespace std::chrono_literals;
using net::CHttpClient;
using net::FormOption;
using testsupport::Reply;
using testsupport::ScriptedServer;

// A null answer and an empty one both come out as an empty string here, so tests that care about
// the difference check ResponseData() themselves. The length is passed explicitly, which keeps
// zero bytes inside a binary answer.
std::string Answer(const CHttpClient& client) {
    return client.ResponseData() == nullptr
               ? std::string()
               : std::string(client.ResponseData(),
                             static_cast<std::size_t>(client.ResponseLength()));
}

// A folder of its own under the system's temporary folder, removed afterwards.
class TempDir {
  public:
    TempDir() {
        // mkdtemp overwrites the six X characters in place, so it needs a writable string. After
        // the call, pattern holds the real folder name, and that is what m_path takes.
        std::string pattern =
            (std::filesystem::temp_directory_path() / "velqa-net-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            // A constructor cannot use the ASSERT macros, because they return from the function,
            // so the failure is recorded and the code runs on.
            ADD_FAILURE() << "mkdtemp failed";
        }
        m_path = pattern;
    }
    ~TempDir() {
        // The error_code overload reports failure through its argument instead of throwing, which
        // matters in a destructor that may run after a failed assertion.
        std::error_code ignored;
        std::filesystem::remove_all(m_path, ignored);
    }
    const std::filesystem::path& Path() const { return m_path; }
    // Binary mode keeps "\r\n" and zero bytes as given. The stream is a temporary that is flushed
    // and closed at the end of its statement, so the file is complete on disk before its path is
    // returned.
    std::filesystem::path Write(const std::string& name, const std::string& content) const {
        auto path = m_path / name;
        std::ofstream(path, std::ios::binary) << content;
        return path;
    }

  private:
    std::filesystem::path m_path;
};

class HttpClientTest : public ::testing::Test {
  protected:
    // This runs before each test in the fixture, so GlobalInit is called many times in one process
    // and has to return 0 each time.
    void SetUp() override { ASSERT_EQ(0, net::GlobalInit()); }

    // Limits short enough for a test, long enough for a loaded machine.
    static net::HttpClientOptions TestOptions() {
        net::HttpClientOptions options;
        options.connectTimeout = 10s;
        options.idleTimeout = 2s;
        return options;
    }

    // GoogleTest builds a new fixture for each test, so the recorded requests start at zero and
    // indexes such as at(0) are reliable. Within one test, all clients that use this server share
    // its record.
    ScriptedServer server{30s};
};

// ---- Building the parameter string -------------------------------------------------------------

TEST_F(HttpClientTest, ParameterStringIsJoinedWithAmpersandsAndHexEncodedExactly) {
    struct Step {
        enum { Param, Hex } kind;
        std::string name;  // the text for Param
        std::vector<unsigned char> bytes;
        // Kept apart from bytes.size() so that a case can ask for fewer bytes than there are, for
        // none, or for a negative number.
        int count;
    };
    struct Case {
        std::vector<Step> steps;
        std::string expected;
    };
    // Each byte becomes two uppercase digits with its leading zero kept: 0x0A, 0xFF with count 2
    // gives "0AFF". A count of 0 or -5 still writes the name and the equals sign, giving "x=", so
    // the parameter is present but empty.
    const Case cases[] = {
        {{{Step::Param, "a=1", {}, 0}, {Step::Param, "b=2", {}, 0}, {Step::Param, "c=3", {}, 0}},
         "a=1&b=2&c=3"},
        {{{Step::Hex, "x", {0x0A, 0xFF}, 2}}, "x=0AFF"},
        {{{Step::Hex, "x", {0x0A, 0xFF}, 0}}, "x="},
        {{{Step::Hex, "x", {0x0A, 0xFF}, -5}}, "x="},
        {{{Step::Hex, "x", {0x0A, 0xFF}, 1}}, "x=0A"},  // only `count` bytes are taken
        {{{Step::Param, "a=1", {}, 0}, {Step::Hex, "name", {'a', 'b', 'c', 0}, 4}},
         "a=1&name=61626300"},
        {{{Step::Hex, "n", {0xE5, 0xB1, 0xB1, 0}, 4}}, "n=E5B1B100"},  // "山" and its zero byte
        {{{Step::Param, "pwd=a&b c%41", {}, 0}}, "pwd=a&b c%41"},      // nothing is escaped
    };
    for (const auto& c : cases) {
        CHttpClient client(TestOptions());
        for (const auto& step : c.steps) {
            if (step.kind == Step::Param) {
                client.AddParam(step.name);
            } else {
                client.AddHexParam(step.name, step.bytes.data(), step.count);
            }
        }
        EXPECT_EQ(c.expected, client.Params()) << c.expected;
        client.ClearParams();
        EXPECT_EQ("", client.Params());
    }
}

TEST_F(HttpClientTest, ParametersAreSentUnchangedAsThePostBody) {
    server.On("/script/update.php", Reply::Text("I"));
    CHttpClient client(TestOptions());
    // One AddParam call may carry several pairs. The text is taken as it stands, and an ampersand
    // is put only between calls, so these two calls yield four pairs in the body.
    client.AddParam("serial=VQ1&pwd=p&w=d");
    client.AddParam("clientversion=310");
    ASSERT_TRUE(client.SetUrl(server.Url("/script/update.php")));
    ASSERT_EQ(0, client.Perform());
    EXPECT_EQ("I", Answer(client));

    const auto requests = server.Requests();
    ASSERT_EQ(1u, requests.size());
    const auto& r = requests[0];
    EXPECT_EQ("POST", r.method);
    EXPECT_EQ("/script/update.php", r.target);
    EXPECT_EQ("serial=VQ1&pwd=p&w=d&clientversion=310", r.body);
    EXPECT_EQ("application/x-www-form-urlencoded", r.Header("Content-Type"));
    EXPECT_EQ("velqa-updater/1.0", r.Header("User-Agent"));
    EXPECT_FALSE(r.HasHeader("Cookie"));
    // The parameter string survives Perform.
    EXPECT_EQ("serial=VQ1&pwd=p&w=d&clientversion=310", client.Params());
}

TEST_F(HttpClientTest, NonAsciiParametersGoOutAsTheirUtf8Bytes) {
    server.On("/p", Reply::Text("ok"));
    CHttpClient client(TestOptions());
    // The two characters outside ASCII take three bytes each, so the body is 4 + 6 + 4 = 14 bytes.
    // Percent-encoding of those bytes or of the slash would make the comparison fail.
    client.AddParam("dir=日誌/sub");
    ASSERT_TRUE(client.SetUrl(server.Url("/p")));
    ASSERT_EQ(0, client.Perform());
    EXPECT_EQ("dir=日誌/sub", server.Requests().at(0).body);
}

// ---- Multipart form ----------------------------------------------------------------------------

TEST_F(HttpClientTest, FormSendsTheFilePartThenTheNamePart) {
    TempDir dir;
    // The explicit 19 is needed because the text holds a zero byte: 8 for "line one", 2 for the
    // line end, 4 for "line", 1 for the zero, 3 for "two" and 1 for the last newline. Without it
    // the string would end after 14 bytes.
    const auto file = dir.Write("event 1.log", std::string("line one\r\nline\0two\n", 19));
    server.On("/script/logupload.php", Reply::Text("OK"));

    CHttpClient client(TestOptions());
    // The free functions in net take no client argument. They add to the client this global points
    // at, so it must be set before the first part is added.
    net::CurrentHttpClient = &client;
    EXPECT_EQ(0, net::AddFormPart("file", FormOption::File, file.c_str()));
    EXPECT_EQ(0, net::AddFormPart("name", FormOption::CopyContents, "event 1.log"));
    ASSERT_TRUE(client.SetUrlA(server.Url("/script/logupload.php").c_str()));
    ASSERT_EQ(0, client.Perform());

    const auto r = server.Requests().at(0);
    EXPECT_EQ("POST", r.method);
    // The boundary differs from form to form, so it is read from the request's own header and then
    // built into the expected body. Finding the marker at position 0 also proves that nothing
    // precedes it.
    const std::string type = r.Header("Content-Type");
    const std::string marker = "multipart/form-data; boundary=";
    ASSERT_EQ(0u, type.find(marker)) << type;
    const std::string boundary = type.substr(marker.size());
    // The whole body is compared, so part order, header order, blank lines and the closing "--"
    // are all fixed. The file's bytes must appear unchanged, including the zero byte.
    const std::string expected =
        "--" + boundary + "\r\n" +
        "Content-Disposition: form-data; name=\"file\"; filename=\"event 1.log\"\r\n"
        "Content-Type: application/octet-stream\r\n\r\n" +
        std::string("line one\r\nline\0two\n", 19) + "\r\n--" + boundary + "\r\n" +
        "Content-Disposition: form-data; name=\"name\"\r\n\r\n"
        "event 1.log\r\n--" +
        boundary + "--\r\n";
    EXPECT_EQ(expected, r.body);

    // The form is gone after Perform: the next request on the client is a plain GET.
    ASSERT_EQ(0, client.Perform());
    EXPECT_EQ("GET", server.Requests().at(1).method);
    EXPECT_EQ("", server.Requests().at(1).body);
}

// The body of a multipart request with its boundary replaced by "BOUNDARY".
std::string WithoutBoundary(const testsupport::RecordedRequest& r) {
    const std::string type = r.Header("Content-Type");
    const std::string marker = "boundary=";
    const auto at = type.find(marker);
    if (at == std::string::npos) {
        return "not multipart: " + type;
    }
    const std::string boundary = type.substr(at + marker.size());
    std::string body = r.body;
    // A form with two parts contains the boundary three times: before each part and in the closing
    // line. After a replacement the search resumes at the same position and moves on to the next
    // occurrence.
    for (auto pos = body.find(boundary); pos != std::string::npos; pos = body.find(boundary, pos)) {
        body.replace(pos, boundary.size(), "BOUNDARY");
    }
    return body;
}

TEST_F(HttpClientTest, DescriptorPartGoesOutExactlyLikeAFilePart) {
    TempDir dir;
    server.On("/script/logupload.php", Reply::Text("OK"));
    // The names cover libcurl's guessed content types and the default.
    const char* names[] = {"event 1.log", "notes.txt",   "NOTES.TXT", "page.html",
                           "a.htm",       "pic.jpeg",    "data.xml",  "doc.pdf",
                           "img.png",     "noextension", ".hidden",   "日本.log"};
    for (const char* name : names) {
        const auto file = dir.Write(name, std::string("line one\r\nline\0two\n", 19));
        // The server is shared by all passes of the loop, so positions are relative to this count.
        // In the second pass it is 2, which puts the request by name at index 2 and the request by
        // descriptor at index 3.
        const std::size_t before = server.RequestCount();

        // The form built from a path is the reference here. Its parts are added through the member
        // functions, while the descriptor form below goes through the free functions, so the
        // comparison covers both routes.
        CHttpClient byName(TestOptions());
        ASSERT_EQ(0, byName.AddFormPart("file", FormOption::File, file.c_str())) << name;
        ASSERT_EQ(0, byName.AddFormPart("name", FormOption::CopyContents, name)) << name;
        ASSERT_TRUE(byName.SetUrl(server.Url("/script/logupload.php")));
        ASSERT_EQ(0, byName.Perform()) << name;

        const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0) << name;
        ::lseek(fd, 5, SEEK_SET);  // the descriptor's offset does not matter
        CHttpClient byDescriptor(TestOptions());
        net::CurrentHttpClient = &byDescriptor;
        ASSERT_EQ(0, net::AddFormFilePart("file", fd, name)) << name;
        ::close(fd);  // the client keeps its own
        ASSERT_EQ(0, net::AddFormPart("name", FormOption::CopyContents, name)) << name;
        ASSERT_TRUE(byDescriptor.SetUrl(server.Url("/script/logupload.php")));
        ASSERT_EQ(0, byDescriptor.Perform()) << name;
        net::CurrentHttpClient = nullptr;

        const auto requests = server.Requests();
        ASSERT_EQ(before + 2, requests.size()) << name;
        // Each form has its own boundary, so the raw bodies would differ even when everything else
        // matches.
        EXPECT_EQ(WithoutBoundary(requests[before]), WithoutBoundary(requests[before + 1])) << name;
    }
}

TEST_F(HttpClientTest, DescriptorPartSendsTheOpenedFileNotWhatTheNameLaterHolds) {
    TempDir dir;
    server.On("/s", Reply::Text("OK"));
    const auto file = dir.Write("a.log", "checked content");
    const auto other = dir.Write("other", "swapped in later");
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    CHttpClient client(TestOptions());
    // The last argument is the filename to announce, not a path to open: the file itself lies in
    // the temporary folder.
    ASSERT_EQ(0, client.AddFormFilePart("file", fd, "a.log"));
    ::close(fd);
    // The rename changes only what the name refers to. The first file lives on as long as a
    // descriptor to it is open, and the client holds one even though the test has closed its own.
    std::filesystem::rename(other, file);  // the name now holds another file
    ASSERT_TRUE(client.SetUrl(server.Url("/s")));
    ASSERT_EQ(0, client.Perform());
    const std::string body = server.Requests().at(0).body;
    EXPECT_NE(std::string::npos, body.find("checked content")) << body;
    EXPECT_EQ(std::string::npos, body.find("swapped in later")) << body;
}

TEST_F(HttpClientTest, DescriptorPartThatCannotBeReadWholeFailsTheRequest) {
    TempDir dir;
    server.On("/s", Reply::Text("OK"));
    {
        // Not a regular file: refused when added, nothing sent.
        const int folder = ::open(dir.Path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        CHttpClient client(TestOptions());
        EXPECT_EQ(CURLE_READ_ERROR, client.AddFormFilePart("file", folder, "x"));
        EXPECT_NE(0, client.AddFormFilePart("file", -1, "x"));
        ::close(folder);
        ASSERT_TRUE(client.SetUrl(server.Url("/s")));
        // A failed add is remembered, and Perform returns its error without contacting the server.
        // A caller that ignores the result of AddFormFilePart therefore cannot send a form with
        // its file missing.
        EXPECT_EQ(CURLE_READ_ERROR, client.Perform());
        EXPECT_EQ(0u, server.RequestCount());
    }
    {
        // Shorter at send time than when it was added: the request fails.
        const auto file = dir.Write("shrinks.log", std::string(100000, 'x'));
        const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
        CHttpClient client(TestOptions());
        ASSERT_EQ(0, client.AddFormFilePart("file", fd, "shrinks.log"));
        ::close(fd);
        // Unlike a rename, this changes the very file the client has open. It held 100000 bytes
        // when the part was added and has only 10 when the request is made.
        std::filesystem::resize_file(file, 10);
        ASSERT_TRUE(client.SetUrl(server.Url("/s")));
        EXPECT_NE(0, client.Perform());
    }
}

TEST_F(HttpClientTest, NonEmptyParametersWinOverAPendingFormWhichIsDropped) {
    TempDir dir;
    const auto file = dir.Write("a.log", "abc");
    server.On("/s", Reply::Text("OK"));
    CHttpClient client(TestOptions());
    ASSERT_EQ(0, client.AddFormPart("file", FormOption::File, file.c_str()));
    client.AddParam("f=-1");
    ASSERT_TRUE(client.SetUrl(server.Url("/s")));
    ASSERT_EQ(0, client.Perform());
    // Parameters survive Perform, so without this call the second request would be another POST of
    // "f=-1" and would not show whether the form had really been dropped.
    client.ClearParams();
    ASSERT_EQ(0, client.Perform());

    const auto requests = server.Requests();
    ASSERT_EQ(2u, requests.size());
    EXPECT_EQ("f=-1", requests[0].body);
    EXPECT_EQ("application/x-www-form-urlencoded", requests[0].Header("Content-Type"));
    EXPECT_EQ("GET", requests[1].method) << "the dropped form must not come back";
    EXPECT_EQ("", requests[1].body);
}

TEST_F(HttpClientTest, AFormWithAFileThatCannotBeReadFailsWithoutSendingAnything) {
    TempDir dir;
    server.On("/s", Reply::Text("OK"));
    CHttpClient client(TestOptions());
    const std::string missing = (dir.Path() / "gone.log").string();
    EXPECT_NE(0, client.AddFormPart("file", FormOption::File, missing.c_str()));
    // This part is accepted, but it does not repair the form: the earlier failure still makes the
    // first Perform fail.
    EXPECT_EQ(0, client.AddFormPart("name", FormOption::CopyContents, "gone.log"));
    ASSERT_TRUE(client.SetUrl(server.Url("/s")));
    EXPECT_NE(0, client.Perform());
    EXPECT_EQ(0u, server.RequestCount());
    // The broken form is released: the next request is sent.
    EXPECT_EQ(0, client.Perform());
    // The count of 1 comes from the second Perform alone. One failure uses up the broken form, and
    // the client stays usable.
    EXPECT_EQ(1u, server.RequestCount());
}

TEST_F(HttpClientTest, CurrentHttpClientCarriesFormPartsAndIsResetWhenItsClientEnds) {
    // The pointer is global and may have been set by an earlier test, so the case with no client
    // needs it cleared explicitly.
    net::CurrentHttpClient = nullptr;
    EXPECT_NE(0, net::AddFormPart("name", FormOption::CopyContents, "x"));
    {
        CHttpClient client(TestOptions());
        net::CurrentHttpClient = &client;
        EXPECT_EQ(0, net::AddFormPart("name", FormOption::CopyContents, "x"));
    }
    // Leaving the block destroyed the client, which took itself out of the global. Otherwise the
    // pointer would refer to a dead object and the next AddFormPart would use it.
    EXPECT_EQ(nullptr, net::CurrentHttpClient);
}

// ---- Cookies, status, redirects, answers
// ---------------------------------------------------------

TEST_F(HttpClientTest, CookiesComeBackOnTheSameClientOnly) {
    server.Enqueue("/script/update.php",
                   Reply::Text("L...").WithCookie("VELQASESSID=abc123; Path=/; HttpOnly"));
    server.On("/script/get.php", Reply::Text("BFx"));

    CHttpClient first(TestOptions());
    first.AddParam("serial=1&pwd=2");
    ASSERT_TRUE(first.SetUrl(server.Url("/script/update.php")));
    ASSERT_EQ(0, first.Perform());
    // Without this the second body would be "serial=1&pwd=2&f=0", since new parameters are
    // appended to the old ones.
    first.ClearParams();
    first.AddParam("f=0");
    ASSERT_TRUE(first.SetUrl(server.Url("/script/get.php")));
    ASSERT_EQ(0, first.Perform());

    CHttpClient second(TestOptions());
    second.AddParam("f=0");
    ASSERT_TRUE(second.SetUrl(server.Url("/script/get.php")));
    ASSERT_EQ(0, second.Perform());

    const auto requests = server.Requests();
    ASSERT_EQ(3u, requests.size());
    EXPECT_FALSE(requests[0].HasHeader("Cookie"));
    // The fallback text turns a missing cookie into an ordinary mismatch with a readable message.
    EXPECT_EQ("abc123", requests[1].Cookie("VELQASESSID").value_or("<none>"));
    EXPECT_FALSE(requests[2].HasHeader("Cookie")) << "clients must not share cookies";
    // One client keeps its connection open between requests.
    EXPECT_EQ(requests[0].connection, requests[1].connection);
}

TEST_F(HttpClientTest, AnswerIsTheBodyWhateverTheStatus) {
    struct Case {
        Reply reply;
        std::string body;
        long status;
    };
    // Error statuses and a redirect still count as successful transfers: Perform returns 0, and
    // the caller has to look at StatusCode to tell them apart. The last case has a zero byte and
    // bytes outside ASCII, so its length must be given.
    const Case cases[] = {
        {Reply::Text("not here", 404), "not here", 404},
        {Reply::Text("oops", 500), "oops", 500},
        {Reply::Text("moved", 302).WithHeader("Location", "/elsewhere"), "moved", 302},
        {Reply::Text(std::string("BF\0\x01\xff", 5)), std::string("BF\0\x01\xff", 5), 200},
    };
    for (const auto& c : cases) {
        // Each case gets its own server so that the request count belongs to that case alone. The
        // redirect target is served too: if the client followed it, the body would be "followed"
        // and the count 2.
        ScriptedServer local(30s);
        local.On("/x", c.reply);
        local.On("/elsewhere", Reply::Text("followed"));
        CHttpClient client(TestOptions());
        client.AddParam("a=1");
        ASSERT_TRUE(client.SetUrl(local.Url("/x")));
        EXPECT_EQ(0, client.Perform()) << c.body;
        EXPECT_EQ(c.body, Answer(client)) << c.body;
        ASSERT_NE(nullptr, client.ResponseData());
        // A zero byte follows the data and is not counted in ResponseLength, so a text answer can
        // be read as a C string.
        EXPECT_EQ('\0', client.ResponseData()[client.ResponseLength()]) << c.body;
        EXPECT_EQ(1u, local.RequestCount()) << "no redirect is followed: " << c.body;
        EXPECT_EQ(c.status, client.StatusCode()) << c.body;
    }
    // No answer at all: no status.
    const std::string url = server.Url("/gone");
    server.Stop();
    CHttpClient client(TestOptions());
    ASSERT_TRUE(client.SetUrl(url));
    EXPECT_NE(0, client.Perform());
    EXPECT_EQ(0, client.StatusCode());
}

TEST_F(HttpClientTest, EmptyAnswerGivesNullDataAndZeroLengthEvenAfterAFullOne) {
    server.Enqueue("/x", Reply::Text("first answer"));
    server.Enqueue("/x", Reply::Text(""));
    CHttpClient client(TestOptions());
    ASSERT_TRUE(client.SetUrl(server.Url("/x")));
    ASSERT_EQ(0, client.Perform());
    EXPECT_EQ("first answer", Answer(client));
    // An empty answer is a success, so callers must be ready for null data even after Perform
    // returns 0. The same client is used again to show that the first answer does not linger.
    ASSERT_EQ(0, client.Perform());
    EXPECT_EQ(nullptr, client.ResponseData());
    EXPECT_EQ(0, client.ResponseLength());
}

TEST_F(HttpClientTest, ClearResponseReleasesTheAnswer) {
    server.On("/x", Reply::Text("abc"));
    CHttpClient client(TestOptions());
    ASSERT_TRUE(client.SetUrl(server.Url("/x")));
    ASSERT_EQ(0, client.Perform());
    client.ClearResponse();
    EXPECT_EQ(nullptr, client.ResponseData());
    EXPECT_EQ(0, client.ResponseLength());
}

// ---- Limits and refusals -----------------------------------------------------------------------

TEST_F(HttpClientTest, UrlsAndParameterStringsThatDoNotFitAreRefusedNeverCut) {
    struct UrlCase {
        std::size_t length;
        bool accepted;
    };
    // The longest accepted URL is 499 bytes. One byte more is refused whole, because a shortened
    // URL could name a different resource.
    for (const UrlCase c : {UrlCase{499, true}, UrlCase{500, false}, UrlCase{4000, false}}) {
        ScriptedServer local(30s);
        local.On("/x", Reply::Text("ok"));
        CHttpClient client(TestOptions());
        const std::string good = local.Url("/x");
        ASSERT_TRUE(client.SetUrl(good));
        // The local URL ends in "/x" and "?q=" adds 3 characters, so the filler makes up the rest.
        // If the local URL has 24 characters, 499 needs 472 of them: 24 + 3 + 472.
        const std::string url = local.Url("/x?q=") + std::string(c.length - good.size() - 3, 'a');
        ASSERT_EQ(c.length, url.size());
        EXPECT_EQ(c.accepted, client.SetUrl(url)) << c.length;
        EXPECT_EQ(c.accepted ? 0 : CURLE_URL_MALFORMAT, client.Perform()) << c.length;
        // A refused URL does not fall back to the previous one.
        EXPECT_EQ(c.accepted ? 1u : 0u, local.RequestCount()) << c.length;
        if (c.accepted) {
            // Stepping back 2 characters from the end of the short URL lands on "/x", so this is
            // the path and query exactly as they stand in the request line.
            EXPECT_EQ(url.substr(good.size() - 2), local.Requests().at(0).target) << c.length;
        }
    }

    struct ParamCase {
        std::size_t length;
        bool sent;
    };
    for (const ParamCase c : {ParamCase{8191, true}, ParamCase{8192, false}}) {
        ScriptedServer local(30s);
        local.On("/x", Reply::Text("ok"));
        CHttpClient client(TestOptions());
        ASSERT_TRUE(client.SetUrl(local.Url("/x")));
        // AddParam reports nothing when the string grows too long; the refusal shows up in
        // Perform. The "v=" takes 2 of the counted bytes, so 8191 needs 8189 filler characters.
        client.AddParam("v=" + std::string(c.length - 2, 'b'));
        EXPECT_EQ(c.sent ? 0 : CURLE_BAD_FUNCTION_ARGUMENT, client.Perform()) << c.length;
        EXPECT_EQ(c.sent ? 1u : 0u, local.RequestCount()) << c.length;
        if (c.sent) {
            EXPECT_EQ(c.length, local.Requests().at(0).body.size());
        }
    }

    CHttpClient client(TestOptions());
    EXPECT_FALSE(client.SetUrlA(nullptr));
    EXPECT_FALSE(client.SetUrl(std::string("http://127.0.0.1/\0x", 19)));
    EXPECT_NE(0, client.Perform());
}

TEST_F(HttpClientTest, OnlyHttpUrlsAreFetched) {
    TempDir dir;
    const auto secret = dir.Write("secret.txt", "local file");
    CHttpClient client(TestOptions());
    // SetUrlA accepts the text, because the scheme is judged only in Perform. The file exists and
    // is readable, so the failure comes from the scheme and not from a missing file.
    ASSERT_TRUE(client.SetUrlA(("file://" + secret.string()).c_str()));
    EXPECT_EQ(CURLE_UNSUPPORTED_PROTOCOL, client.Perform());
    EXPECT_EQ(nullptr, client.ResponseData());
}

TEST_F(HttpClientTest, ProxyIsUsedAsGivenAndBadValuesLeaveItAsItWas) {
    // A proxy receives the full URL in the request line, not just the path, so the answer is
    // registered under the full URL. The host name belongs to the reserved "test" domain, so only
    // the proxy can make the request succeed.
    server.On("http://unit.test/script/update.php", Reply::Text("via proxy"));
    CHttpClient client(TestOptions());
    ASSERT_TRUE(client.SetProxy("127.0.0.1:" + std::to_string(server.Port())));
    // The refused values are an empty text, one that is a byte too long, and bytes that are not
    // valid UTF-8. They come after a good proxy so that the request below proves it is still in
    // force.
    EXPECT_FALSE(client.SetProxy(""));
    EXPECT_FALSE(client.SetProxy(std::string(1023, 'p')));
    EXPECT_FALSE(client.SetProxy("\xff\xfe"));
    client.AddParam("serial=1");
    ASSERT_TRUE(client.SetUrl("http://unit.test/script/update.php"));
    ASSERT_EQ(0, client.Perform());
    EXPECT_EQ("via proxy", Answer(client));
    EXPECT_EQ("http://unit.test/script/update.php", server.Requests().at(0).target);

    // 1022 bytes is the longest proxy text taken.
    CHttpClient other(TestOptions());
    EXPECT_TRUE(other.SetProxy("127.0.0.1:1/" + std::string(1022 - 12, 'p')));
}

TEST_F(HttpClientTest, OnlyATransferThatStaysIdleFails) {
    // Scaled down: an idle limit of 2.5 s stands for the 300 s of the program.
    struct Case {
        const char* what;
        Reply reply;
        int expected;
    };
    const Case cases[] = {
        // Silent for good: fails once the idle limit has passed.
        {"silent", Reply::Text("never").Stalling(), CURLE_OPERATION_TIMEDOUT},
        // Thinks for 1.8 s after the status line, then answers.
        {"pause", Reply::Text("late but whole").Dripping(1800ms, 100), CURLE_OK},
        // One byte every 1.2 s, far below 1 byte/s on average, but never idle for the limit:
        // a live service is waited for.
        {"trickle", Reply::Text("yes").Dripping(1200ms, 1), CURLE_OK},
    };
    for (const auto& c : cases) {
        ScriptedServer local(30s);
        local.On("/slow", c.reply);
        auto options = TestOptions();
        // The limit applies to each gap, not to the whole transfer. The three bytes of "yes" take
        // about 3.6 s in total, more than 2.5 s, but no single wait exceeds 1.2 s. The 1.8 s pause
        // also fits, because its 14 bytes then arrive in one piece.
        options.idleTimeout = 2500ms;
        CHttpClient client(options);
        ASSERT_TRUE(client.SetUrl(local.Url("/slow")));
        EXPECT_EQ(c.expected, client.Perform()) << c.what;
    }
}

TEST_F(HttpClientTest, ProductionLimitsWaitFiveMinutesForAnIdleService) {
    // A service that thinks for 75 s before it answers is live, not dead.
    const net::HttpClientOptions production;
    // The options are default-constructed on purpose: TestOptions shortens both limits and would
    // hide a change to the defaults. A pause of 75 s uses a quarter of the idle limit.
    EXPECT_EQ(std::chrono::milliseconds(300'000), production.idleTimeout);
    EXPECT_EQ(std::chrono::milliseconds(30'000), production.connectTimeout);
}

TEST_F(HttpClientTest, EndlessOrOversizedAnswersFailWithinTheLimit) {
    struct Case {
        const char* what;
        Reply reply;
        int expected;
    };
    // The error shows which check stopped the transfer. An answer without end is cut off while its
    // data is being stored, whereas one whose announced length is over the limit is refused for
    // its size.
    const Case cases[] = {
        {"endless", Reply::Text("").Endlessly(), CURLE_WRITE_ERROR},
        {"announced too long", Reply::Text(std::string(2 * 1024 * 1024, 'z')),
         CURLE_FILESIZE_EXCEEDED},
    };
    for (const auto& c : cases) {
        ScriptedServer local(30s);
        local.On("/big", c.reply);
        auto options = TestOptions();
        options.maxResponseBytes = 1024 * 1024;
        CHttpClient client(options);
        ASSERT_TRUE(client.SetUrl(local.Url("/big")));
        EXPECT_EQ(c.expected, client.Perform()) << c.what;
        // The limit holds for failed transfers as well: whatever was kept before the stop may not
        // exceed it.
        EXPECT_LE(client.ResponseLength(), 1024 * 1024) << c.what;
    }
    // Exactly at the limit is fine.
    server.On("/edge", Reply::Text(std::string(1024 * 1024, 'e')));
    auto options = TestOptions();
    options.maxResponseBytes = 1024 * 1024;
    CHttpClient client(options);
    ASSERT_TRUE(client.SetUrl(server.Url("/edge")));
    EXPECT_EQ(0, client.Perform());
    EXPECT_EQ(1024 * 1024, client.ResponseLength());
}

TEST_F(HttpClientTest, ConnectionResetMidBodyIsAFailure) {
    // The server breaks off after 1000 of 100000 bytes. The client must not pass the fragment off
    // as a complete short answer.
    server.On("/reset", Reply::Text(std::string(100000, 'r')).ResettingAfter(1000));
    CHttpClient client(TestOptions());
    ASSERT_TRUE(client.SetUrl(server.Url("/reset")));
    EXPECT_NE(0, client.Perform());
}

TEST_F(HttpClientTest, ConnectionRefusedIsAFailure) {
    const std::string url = server.Url("/x");
    // The URL is taken first, then the server is stopped, so the port is a real one on which
    // nothing listens any more.
    server.Stop();
    CHttpClient client(TestOptions());
    ASSERT_TRUE(client.SetUrl(url));
    EXPECT_EQ(CURLE_COULDNT_CONNECT, client.Perform());
}

// ---- Streaming and progress --------------------------------------------------------------------

struct ProgressLog {
    double lastTotal = 0;
    double lastNow = 0;
    int calls = 0;
    // A negative value never aborts. With 0, calls made before any data arrives let the transfer
    // go on, and the first call that reports a received byte stops it.
    double abortAfter = -1;
};

// The log travels through the untyped context pointer, so it must outlive the transfer. A nonzero
// return value asks the client to abort.
int RecordProgress(void* context, double dlTotal, double dlNow, double, double) {
    auto* log = static_cast<ProgressLog*>(context);
    ++log->calls;
    log->lastTotal = dlTotal;
    log->lastNow = dlNow;
    return (log->abortAfter >= 0 && dlNow > log->abortAfter) ? 1 : 0;
}

TEST_F(HttpClientTest, SinkReceivesTheWholeBodyInOrderWithProgressAndNoMemoryLimit) {
    // The body is a run of rising numbers, "BF0,1,2,...", so a lost, repeated or swapped piece
    // changes the text. A single repeated character would hide a swap.
    std::string body = "BF";
    for (int i = 0; body.size() < 3 * 1024 * 1024; ++i) {
        body += std::to_string(i) + ",";
    }
    server.On("/script/get.php", Reply::Text(body));
    auto options = TestOptions();
    options.maxResponseBytes = 1024;  // does not apply to a sink
    CHttpClient client(options);
    ProgressLog progress;
    client.SetProgressHandler(&RecordProgress, &progress);
    client.AddParam("f=0");
    ASSERT_TRUE(client.SetUrl(server.Url("/script/get.php")));
    std::string streamed;
    // The sink gets the body in pieces that need not end in a zero byte, so each is appended by
    // its length. Returning true asks for more.
    ASSERT_EQ(0, client.Perform([&](const char* data, std::size_t n) {
        streamed.append(data, n);
        return true;
    }));
    // EXPECT_EQ would print both strings on failure, each more than 3 MiB long.
    EXPECT_TRUE(streamed == body);
    // With a sink the client keeps no copy of the body. ReceivedBytes still counts what passed
    // through, so it is the way to learn the size.
    EXPECT_EQ(nullptr, client.ResponseData());
    EXPECT_EQ(body.size(), client.ReceivedBytes());
    EXPECT_GT(progress.calls, 0);
    EXPECT_EQ(static_cast<double>(body.size()), progress.lastTotal);
    EXPECT_EQ(static_cast<double>(body.size()), progress.lastNow);
}

TEST_F(HttpClientTest, SinkOrProgressHandlerCanAbortTheTransfer) {
    server.On("/big", Reply::Text(std::string(4 * 1024 * 1024, 'q')));
    {
        CHttpClient client(TestOptions());
        ASSERT_TRUE(client.SetUrl(server.Url("/big")));
        // A sink that returns false ends the transfer with the same code as an answer that
        // outgrows the memory limit, so the code alone does not tell the two apart.
        EXPECT_EQ(CURLE_WRITE_ERROR,
                  client.Perform([](const char*, std::size_t) { return false; }));
    }
    {
        CHttpClient client(TestOptions());
        ProgressLog progress;
        progress.abortAfter = 0;
        client.SetProgressHandler(&RecordProgress, &progress);
        ASSERT_TRUE(client.SetUrl(server.Url("/big")));
        // An abort by the progress handler has its own code, which lets a caller tell a cancelled
        // transfer from a failed one.
        EXPECT_EQ(CURLE_ABORTED_BY_CALLBACK, client.Perform());
    }
    {
        // Turned off again, the handler is no longer called.
        CHttpClient client(TestOptions());
        ProgressLog progress;
        // The log would still abort at the first byte, so a handler that was not really removed
        // would make Perform fail as well as raise the call count.
        progress.abortAfter = 0;
        client.SetProgressHandler(&RecordProgress, &progress);
        client.SetProgressHandler(nullptr);
        ASSERT_TRUE(client.SetUrl(server.Url("/big")));
        EXPECT_EQ(0, client.Perform());
        EXPECT_EQ(0, progress.calls);
    }
}

TEST_F(HttpClientTest, GlobalInitIsIdempotent) {
    // SetUp has already initialised the library for this test, so even this first call is a
    // repeat.
    EXPECT_EQ(0, net::GlobalInit());
    EXPECT_EQ(0, net::GlobalInit());
}

}  // namespace
