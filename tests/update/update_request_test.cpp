// The sending of the update request, and the checks and conversion of a file list answer.
#include "update/update_request.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "tests/support/scripted_server.h"
#include "tests/update/list_builder.h"
#include "texts/texts.h"
#include "ui/window.h"

namespace {

using update::FileListResult;
using update_test::ListAnswer;
using update_test::Record;

// The password "a&b" has to reach the server unescaped, and the count of one request rules out a
// repeated post.
TEST(UpdateRequestTest, SendsOnePostToTheUpdateScript) {
    testsupport::ScriptedServer server;
    server.On("/script/update.php", testsupport::Reply::Text("I"));
    UpdateJob job;
    job.serial = "S1";
    job.password = "a&b";
    job.notify = 1;
    net::CHttpClient client;
    client.AddParam("stale=1");  // left from an earlier request: not sent
    ASSERT_EQ(0, update::SendUpdateRequest(job, client, server.BaseUrl()));
    EXPECT_EQ(std::string("I"), client.ResponseData());
    const auto requests = server.Requests();
    ASSERT_EQ(1u, requests.size());
    EXPECT_EQ("POST", requests[0].method);
    EXPECT_EQ("/script/update.php", requests[0].target);
    EXPECT_EQ("serial=S1&pwd=a&b&notify=1&clientversion=" VELQA_CLIENT_VERSION "&platform=linux",
              requests[0].body);
    EXPECT_EQ("velqa-updater/1.0", requests[0].Header("User-Agent"));
}

TEST(UpdateRequestTest, TransportFailureIsReported) {
    // Declared outside the block so that the number outlives the server that held the port.
    int port = 0;
    {
        testsupport::ScriptedServer server;  // a port nobody listens on once it stops
        port = server.Port();
    }
    UpdateJob job;
    job.serial = "S";
    job.password = "P";
    net::CHttpClient client;
    // The test asks only for a nonzero result, not for a particular error code.
    EXPECT_NE(0,
              update::SendUpdateRequest(job, client, "http://127.0.0.1:" + std::to_string(port)));
}

// Builds a list answer of `length` bytes: the kind 'L', the record count in bytes 2 and 3 with the
// high byte first, and zeros elsewhere. A count of 0x0102 is stored as 1, 2. The length must be at
// least 1, and it need not agree with the count, which is what the length tests rely on.
std::string Answer(std::size_t length, int count) {
    std::string a(length, '\0');
    a[0] = 'L';
    // Index 3 exists only from four bytes on; a shorter answer carries no count.
    if (length > 3) {
        a[2] = static_cast<char>((count >> 8) & 0xFF);
        a[3] = static_cast<char>(count & 0xFF);
    }
    return a;
}

struct LengthCase {
    std::size_t length;
    int count;
    FileListResult::Reason reason;
};

// A list is 4 header bytes plus 284 for each record, so one record needs 288 bytes and 258 need
// 258 * 284 + 4 = 73276. Below 30 bytes the answer is too short whatever its count says; from 30
// on, the length is held against the count. With 288 bytes and count 256, bytes 2 and 3 are 1 and
// 0: read in the wrong order they would give 1, and the list would pass.
TEST(ParseFileListTest, LengthChecks) {
    texts::SetUiLanguage(texts::kLanguageEnglish);
    using R = FileListResult::Reason;
    const LengthCase cases[] = {
        {2, 0, R::TooShort},
        {4, 0, R::TooShort},  // an empty list is never accepted
        {29, 1, R::TooShort},
        {30, 0, R::WrongLength},
        {287, 1, R::WrongLength},
        {288, 1, R::None},
        {289, 1, R::WrongLength},
        {288, 256, R::WrongLength},  // byte 2 is the high byte
        {73276, 0x0102, R::None},    // 258 records
        {258 * 284 + 4 + 284, 258, R::WrongLength},
    };
    for (const auto& c : cases) {
        const FileListResult r = update::ParseFileList(Answer(c.length, c.count));
        const std::string input =
            std::to_string(c.length) + " bytes, count " + std::to_string(c.count);
        EXPECT_EQ(c.reason, r.reason) << input;
        if (c.reason == R::None) {
            EXPECT_EQ(FileListResult::Status::Accepted, r.status) << input;
            EXPECT_EQ(static_cast<std::size_t>(c.count), r.records.size()) << input;
        } else {
            EXPECT_EQ(FileListResult::Status::Invalid, r.status) << input;
            EXPECT_EQ(ui::MB_ICONWARNING, r.boxFlags) << input;
            // The "(#2)" in the box text is what tells a wrong length from an answer that is too
            // short.
            EXPECT_EQ(c.reason == R::WrongLength ? "Invalid Response from server (#2)"
                                                 : "Invalid Response from server",
                      r.message)
                << input;
        }
    }
}

// Both slashes separate path parts, and a leading one or a colon is refused. So is "a\\b/..",
// although it would resolve to "a", still inside the card.
TEST(ParseFileListTest, AnyEscapingPathRejectsTheWholeList) {
    const char* const escaping[] = {
        "\\Windows\\x.dll", "/etc/passwd", "C:\\x.exe", "a\\b:c", "..", "..\\x", "../x",
        "a\\..\\..\\x",     "a/../../x",   "a\\b/..",
    };
    for (const char* bad : escaping) {
        // The bad record comes last, so two good ones have been read by then; the result must
        // still hold no records.
        const auto answer =
            ListAnswer({Record("ok.txt", "1"), Record("dir\\ok2.txt", "2"), Record(bad, "3")});
        const FileListResult r = update::ParseFileList(answer);
        EXPECT_EQ(FileListResult::Reason::PathEscapes, r.reason) << bad;
        EXPECT_EQ("Invalid Response from server", r.message) << bad;
        EXPECT_TRUE(r.records.empty()) << bad;
    }
    // Dots are harmful only as a part that is exactly "..": longer names with dots, "..." and a
    // single "." are accepted.
    const char* const confined[] = {"..file", "a\\...\\b", "file..", "a\\.\\b"};
    for (const char* good : confined) {
        const FileListResult r = update::ParseFileList(ListAnswer({Record(good, "1")}));
        EXPECT_EQ(FileListResult::Status::Accepted, r.status) << good;
    }
}

TEST(ParseFileListTest, ConvertsSizeAndCarriesEveryOtherByte) {
    // One record as sent: the path from byte 0, the size in 248 to 251 with the high byte first,
    // the stamp from 252, stampChecked at 267 and the digest in 268 to 283.
    std::string wire(284, '\0');
    const std::string path = "dir\\file.bin";
    wire.replace(0, path.size(), path);
    wire[200] = 'X';  // after the path's NUL: carried along unread
    wire[248] = 0x00;
    wire[249] = 0x01;
    wire[250] = 0x00;
    wire[251] = 0x00;  // 65,536
    for (int i = 0; i < 15; ++i) {
        wire[252 + i] = static_cast<char>('a' + i);
    }
    wire[267] = 7;  // stampChecked as received
    for (int i = 0; i < 16; ++i) {
        wire[268 + i] = static_cast<char>(0xF0 + i);
    }
    // The second header byte is not checked, so 'z' passes. The count bytes are appended singly
    // because a plain literal would end at its first NUL.
    std::string answer = "Lz";
    answer += '\0';
    answer += '\1';
    answer += wire;
    const FileListResult r = update::ParseFileList(answer);
    ASSERT_EQ(FileListResult::Status::Accepted, r.status);
    ASSERT_EQ(1u, r.records.size());
    const auto& rec = r.records[0];
    EXPECT_EQ(65536u, rec.size);
    EXPECT_EQ(path, card::PathText(rec));
    EXPECT_EQ('X', rec.path[200]);
    EXPECT_EQ(7, rec.stampChecked);
    EXPECT_EQ('a', rec.stamp[0]);
    EXPECT_EQ(0xFF, rec.digest[15]);
    // In ver.dat the same size is little-endian.
    const std::string stored = card::StoredBytes(rec);
    // The explicit length 4 keeps the NULs. The wire's 00 01 00 00 becomes 00 00 01 00, while
    // everything from byte 252 on is stored unchanged.
    EXPECT_EQ(std::string("\x00\x00\x01\x00", 4), stored.substr(248, 4));
    EXPECT_EQ(wire.substr(252), stored.substr(252));
}

// The out-of-memory case ("Internal Error #1") lives in out_of_memory_test.cpp, which is built
// without sanitizers.

}  // namespace

// The run takes the list as it arrives (UpdateAnswer): every answer above, cut into pieces of
// any size, gives what ParseFileList gives for it whole; other answers are kept whole. The
// records are handed on as they arrive, in place: an accepted list's records are those handed
// on, and nothing past an escaping path is.
TEST(UpdateAnswerTest, TakesEveryAnswerAsParseFileListDoesWhateverThePieces) {
    texts::SetUiLanguage(texts::kLanguageEnglish);
    std::vector<std::string> answers;
    // The same lengths and counts as in LengthChecks.
    for (const auto& [length, count] :
         std::vector<std::pair<std::size_t, int>>{{2, 0},
                                                  {4, 0},
                                                  {29, 1},
                                                  {30, 0},
                                                  {287, 1},
                                                  {288, 1},
                                                  {289, 1},
                                                  {288, 256},
                                                  {73276, 0x0102},
                                                  {258 * 284 + 4 + 284, 258}}) {
        answers.push_back(Answer(length, count));
    }
    answers.push_back(ListAnswer({Record("ok.txt", "1"), Record("..\\x", "2")}));
    answers.push_back(ListAnswer({Record("a\\..\\..\\x", "1"), Record("ok.txt", "2")}));
    answers.push_back(ListAnswer({Record("ok.txt", "1"), Record("dir\\b.bin", "22")}));
    // An escaping path after the count: the length is what is wrong.
    answers.push_back(ListAnswer({Record("ok.txt", "1")}) + std::string(284, '/'));
    for (const std::string& whole : answers) {
        const FileListResult want = update::ParseFileList(whole);
        // Pieces of 1 and 3 bytes cut through the 4-byte header; 283 and 285 are one off a
        // record's 284, so the cuts drift through the fields; 16384 takes the short answers whole
        // and the 73276 bytes in five pieces.
        for (const std::size_t piece : {std::size_t{1}, std::size_t{3}, std::size_t{283},
                                        std::size_t{285}, std::size_t{16384}}) {
            update::UpdateAnswer answer;
            const card::FileRecord* handed = nullptr;
            std::size_t arrived = 0;
            std::size_t listedAtFirst = 0;
            bool inPlace = true;
            answer.OnRecordsArrived(
                [&](const card::FileRecord* records, std::size_t n, std::size_t listed) {
                    if (handed == nullptr) {
                        listedAtFirst = listed;
                    }
                    // Each call must pass the same array, so it may not move as it fills. It must
                    // also bring at least one new record, stay within the listed count and repeat
                    // the count of the first call.
                    inPlace = inPlace && (handed == nullptr || handed == records) && n > arrived &&
                              n <= listed && listed == listedAtFirst;
                    handed = records;
                    arrived = n;
                });
            for (std::size_t at = 0; at < whole.size(); at += piece) {
                // The last piece is cut to what remains: 288 bytes in pieces of 283 arrive as 283
                // and 5.
                ASSERT_TRUE(answer.Consume(whole.data() + at, std::min(piece, whole.size() - at)));
            }
            const std::string input =
                std::to_string(whole.size()) + " bytes in pieces of " + std::to_string(piece);
            EXPECT_EQ(whole.size(), answer.Length()) << input;
            EXPECT_EQ('L', answer.Kind()) << input;
            const FileListResult got = answer.TakeList();
            EXPECT_EQ(want.status, got.status) << input;
            EXPECT_EQ(want.reason, got.reason) << input;
            EXPECT_EQ(want.count, got.count) << input;
            EXPECT_EQ(want.message, got.message) << input;
            EXPECT_EQ(want.boxFlags, got.boxFlags) << input;
            EXPECT_TRUE(want.records == got.records) << input;
            EXPECT_TRUE(inPlace) << input;
            // Only an accepted list has to match what was handed on; a refused one may have handed
            // on records before its fault showed.
            if (got.status == FileListResult::Status::Accepted) {
                EXPECT_EQ(got.records.size(), arrived) << input;
                // The taken records still lie at the address handed on, so pointers kept from the
                // callback remain valid after TakeList.
                EXPECT_TRUE(got.records.empty() || got.records.data() == handed) << input;
            }
            // Fourth from the end is the list with "..\\x" as its second record, so an answer
            // added after it shifts this index. One record is handed on even when both arrive in a
            // single piece.
            if (whole == answers[answers.size() - 4]) {
                EXPECT_EQ(1u, arrived) << input << ": the record before the escaping path";
            }
        }
    }
    // Not a list: kept as it came, up to the limit, past which the request fails.
    update::UpdateAnswer client(10);
    EXPECT_TRUE(client.Consume("C:", 2));
    EXPECT_TRUE(client.Consume("http://", 7));
    EXPECT_EQ('C', client.Kind());
    EXPECT_EQ("C:http://", client.Text());
    EXPECT_FALSE(client.Consume("xx", 2));
    update::UpdateAnswer list(300);
    EXPECT_FALSE(list.Consume(Answer(301, 1).data(), 301)) << "a list is held to the limit too";
}
