// The update worker against a scripted loopback service: every way the answer can be refused,
// the posts and handshakes of a run, progress, batch mode, and every download failure with
// the card left as it was.
#include "update/update_run.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <filesystem>
#include <map>
#include <optional>

#include "platform/safe_write.h"
#include "tests/support/card_snapshot.h"
#include "tests/support/files.h"
#include "tests/support/io_faults.h"
#include "tests/support/scripted_server.h"
#include "tests/support/temp_card.h"
#include "tests/support/temp_dir.h"
#include "tests/update/list_builder.h"
#include "tests/update/run_harness.h"

namespace {

namespace fs = std::filesystem;
using card::FileRecord;
using testsupport::Reply;
using testsupport::TempDir;
using testsupport::Tree;
using update_test::Event;
using update_test::ListAnswer;
using update_test::Record;

// The status text of a run begins with this, and the tests build the longer expected texts on it.
constexpr const char* kConnecting = "Connecting to server.. \r\n";
constexpr unsigned kPlain = ui::MB_OK;
constexpr unsigned kWarning = ui::MB_ICONWARNING;
constexpr unsigned kInfo = ui::MB_ICONINFORMATION;

// Same form as the lines of update_test::BoxLines, the text, a bar and the flags in decimal, so
// that one comparison covers both the wording and the icon of a box.
std::string BoxLine(const std::string& text, unsigned flags) {
    return text + "|" + std::to_string(flags);
}

// filesDone as the window last took it with a status report, or -1 when it took none.
int LastFilesDone(const update_test::RunOutcome& out) {
    int done = -1;
    for (const Event& e : out.events) {
        if (e.message == UM_STATUS_CHANGED) {
            done = e.filesDone;
        }
    }
    return done;
}

// Holds a scripted service, a temporary card and the headless window driver for one test. Run()
// uses the fixture's card with whatever driver is current. Tests that loop over cases use a card,
// and mostly a service, of their own for each case, so that requests and files do not carry over.
class UpdateRunTest : public ::testing::Test {
  protected:
    // The driver is prepared for one base address. A test that starts another service has to call
    // PrepareHeadless again with that address before it runs.
    void SetUp() override { driver = update_test::PrepareHeadless(server.BaseUrl()); }

    UpdateJob Job(int batch = 0) {
        UpdateJob job;
        job.serial = "S1";
        job.password = "pw";
        job.notify = 1;
        job.batch = batch;
        return job;  // no module path: no log upload
    }

    // The list, and each file's answer by index; "f=-1" gets "OK".
    void Serve(const std::vector<FileRecord>& records, std::map<int, Reply> files) {
        server.On("/script/update.php", Reply::Text(ListAnswer(records)));
        // The handler is called long after Serve has returned, so it owns the map of replies.
        server.On("/script/get.php",
                  [files = std::move(files)](const testsupport::RecordedRequest& r) {
                      // The body is "f=" and the record's index, counted from 0, so the number
                      // starts at the third character.
                      const int index = std::stoi(r.body.substr(2));
                      const auto it = files.find(index);
                      // An index without a scripted reply gets "OK" too. That lacks the "BF" in
                      // front of a file's content, so a download the test did not expect makes the
                      // run fail instead of passing unnoticed.
                      return it != files.end() ? it->second : Reply::Text("OK");
                  });
    }

    // The bodies come in the order the requests arrived and cover every run made against the
    // fixture's server, not just the last one.
    std::vector<std::string> GetBodies() const {
        std::vector<std::string> bodies;
        for (const auto& r : server.Requests()) {
            if (r.path == "/script/get.php") {
                bodies.push_back(r.body);
            }
        }
        return bodies;
    }

    update_test::RunOutcome Run(UpdateJob job) {
        return update_test::RunOnCard(*driver, std::move(job), card.path());
    }

    testsupport::ScriptedServer server;
    ui::HeadlessBackend* driver = nullptr;
    TempDir card;
};

// One answer to the list request and what the user gets to see for it.
struct AnswerCase {
    const char* what;
    std::string serial, password;
    std::optional<std::string> answer;  // nothing: no service listens
    std::string box;
    // Counts all requests the service received; 0 when the run ends before it connects or nobody
    // listens.
    std::size_t requests;
};

TEST_F(UpdateRunTest, RefusedAnswersShowTheirBoxAndLeaveTheCardAlone) {
    const std::string invalid = "Invalid Response from server";
    // A well-formed list of 4 + 2 * 284 = 572 bytes whose second path leaves the card. Other cases
    // reuse it with a changed first letter or with the last byte cut off, and those are refused
    // before the path matters.
    const auto escaping = ListAnswer({Record("ok.txt", "1"), Record("..\\up.txt", "2")});
    // Anything under two bytes is an invalid answer, so a lone "I" is not read as a refusal
    // although "I\n" is. The kind is case-sensitive: "l" is as unknown as "<html>". The icon
    // differs too: answers too short to tell a kind, and a client answer without an http address,
    // give a plain box, while unknown kinds and faulty lists give a warning.
    const AnswerCase cases[] = {
        {"no serial", "", "pw", "L", BoxLine("Need User ID and Password", kPlain), 0},
        {"no password", "S1", "", "L", BoxLine("Need User ID and Password", kPlain), 0},
        {"no service", "S1", "pw", std::nullopt, BoxLine("Cannot connect to server", kPlain), 0},
        {"empty answer", "S1", "pw", "", BoxLine(invalid, kPlain), 1},
        {"one byte", "S1", "pw", "L", BoxLine(invalid, kPlain), 1},
        {"refused", "S1", "pw", "I\n", BoxLine("Incorrect serial number or password", kPlain), 1},
        {"refused, one byte", "S1", "pw", "I", BoxLine(invalid, kPlain), 1},
        {"lower-case list", "S1", "pw", "l" + escaping.substr(1), BoxLine(invalid, kWarning), 1},
        {"unknown kind", "S1", "pw", "<html>", BoxLine(invalid, kWarning), 1},
        {"client answer, not http", "S1", "pw", "Client Update: ftp://h/new",
         BoxLine(invalid, kPlain), 1},
        {"list under 30 bytes", "S1", "pw", std::string("L\0\0\1", 4) + "abc",
         BoxLine(invalid, kWarning), 1},
        {"list of wrong length", "S1", "pw", escaping.substr(0, escaping.size() - 1),
         BoxLine(invalid + " (#2)", kWarning), 1},
        {"path leaves the card", "S1", "pw", escaping, BoxLine(invalid, kWarning), 1},
    };
    for (const auto& c : cases) {
        testsupport::ScriptedServer service;
        std::string base = service.BaseUrl();
        if (c.answer) {
            service.On("/script/update.php", Reply::Text(*c.answer));
            // Files would be served if asked for, so a run that went on after a refused list would
            // show up as a second request and as a file on the card.
            service.On("/script/get.php", Reply::Text("BFx"));
        } else {
            // The address was taken before the stop, so the run is sent to a port where nobody
            // listens any more.
            service.Stop();
        }
        driver = update_test::PrepareHeadless(base);
        // Left in place as a marker: it shows whether the run got as far as setting its own status
        // text.
        GetProgressState().statusText.Set("previous run");
        UpdateJob job = Job();
        job.serial = c.serial;
        job.password = c.password;
        const auto out = Run(job);

        EXPECT_EQ(0, out.result) << c.what;
        EXPECT_EQ(std::vector<std::string>{c.box}, update_test::BoxLines(out.boxes)) << c.what;
        EXPECT_EQ(c.requests, service.RequestCount()) << c.what;
        // Not even the good first record of the refused list, nor pass.ini, may reach the card.
        EXPECT_TRUE(Tree(card.path()).empty()) << c.what;
        // A missing serial or password is found before the status text is reset, so the text of
        // the previous run stays. Every other case has already announced the connection.
        EXPECT_EQ(c.box.starts_with("Need") ? "previous run" : kConnecting, out.statusAtEnd)
            << c.what;
        // Four digits, one for each progress control, 1 when it is visible. They stay hidden
        // because no list was accepted.
        EXPECT_EQ("0000", out.visibleAtEnd) << c.what;
        ASSERT_FALSE(out.events.empty()) << c.what;
        // The closing message comes last on refused runs as well.
        EXPECT_EQ(UM_UPDATE_FINISHED, out.events.back().message) << c.what;
    }
}

TEST_F(UpdateRunTest, DownloadsWhatDiffersAndReportsEveryStep) {
    card.Write("top.txt", "current");
    card.Write("changed.txt", "old");
    FileRecord changed = Record("changed.txt", "new");
    changed.digest = update_test::Md5("the service's digest may be wrong");
    const std::vector<FileRecord> records = {
        Record("top.txt", "current"),
        Record("a\\b\\new.bin", "fresh"),
        changed,
    };
    Serve(records, {{1, Reply::Text("BFfresh")}, {2, Reply::Text("BFnew")}});
    const auto out = Run(Job());

    EXPECT_EQ(0, out.result);
    EXPECT_EQ(std::vector<std::string>{BoxLine("Update complete", kInfo)},
              update_test::BoxLines(out.boxes));
    EXPECT_EQ((std::vector<std::string>{"f=1", "f=2", "f=-1"}), GetBodies());
    EXPECT_EQ("serial=S1&pwd=pw&notify=1&clientversion=" VELQA_CLIENT_VERSION "&platform=linux",
              server.Requests().at(0).body);

    const auto tree = Tree(card.path());
    EXPECT_EQ("current", tree.at("top.txt"));
    EXPECT_EQ("fresh", tree.at("a/b/new.bin"));
    EXPECT_EQ("new", tree.at("changed.txt"));
    EXPECT_TRUE(tree.contains("pass.ini"));
    EXPECT_EQ(7u, tree.size()) << "no temporary file is left";  // 3 files, a/, a/b/, 2 stored
    std::vector<FileRecord> stored = records;
    stored[2].digest = update_test::Md5("new");  // what was written, not what was announced
    EXPECT_EQ(update_test::StoredList(stored), tree.at("ver.dat"));

    const std::string s1 = std::string(kConnecting) + "Downloading file: a\\b\\new.bin";
    const std::string s2 = s1 + " - 5 bytes: OK\r\n\r\nDownloading file: changed.txt";
    EXPECT_EQ(s2 + " - 3 bytes: OK\r\n\r\n", out.statusAtEnd);

    // The window takes the reports as it gets to them, and a report made while an earlier one
    // is on its way rides on that one, so how many it sees depends on its speed. What it sees
    // only moves forward: each status text continues the one before, the counters never go
    // back, nothing waits, the progress controls appear once the list is taken and the file's
    // two go once the last file is done.
    std::string lastStatus;
    std::int32_t lastDone = 0;
    std::string visibility;  // the visibilities seen, each once, in order
    for (const Event& e : out.events) {
        if (visibility.empty() || visibility.substr(visibility.size() - 4) != e.visible) {
            visibility += e.visible;
        }
        EXPECT_FALSE(e.handshake);
        if (e.message != UM_STATUS_CHANGED) {
            continue;
        }
        EXPECT_TRUE(e.status.starts_with(lastStatus)) << e.status;
        EXPECT_GE(e.filesDone, lastDone);
        EXPECT_EQ(lastStatus.empty() ? 0 : 3, e.filesTotal);
        lastStatus = e.status;
        lastDone = e.filesDone;
    }
    ASSERT_FALSE(out.events.empty());
    EXPECT_EQ(UM_STATUS_CHANGED, out.events.front().message);
    EXPECT_TRUE(out.events.front().status.starts_with(kConnecting));
    EXPECT_EQ(out.statusAtEnd, lastStatus) << "the last report shows the whole text";
    EXPECT_EQ(3, lastDone);
    EXPECT_EQ("000011111100", visibility);
    EXPECT_EQ(UM_UPDATE_FINISHED, out.events.back().message);
    const auto last = std::find_if(out.events.rbegin(), out.events.rend(),
                                   [](const Event& e) { return e.message == UM_FILE_PROGRESS; });
    ASSERT_NE(out.events.rend(), last);
    EXPECT_EQ("", last->name);
    EXPECT_EQ(0u, last->size);
}

TEST_F(UpdateRunTest, CardThatNeedsNothingOnlyClosesTheRun) {
    // The closing request's answer is not read: one that never ends does not hold the run.
    for (const auto& [batch, endless] :
         {std::pair{0, false}, std::pair{1, false}, std::pair{0, true}}) {
        TempDir fresh;
        fresh.Write("x/one.txt", "1");
        // Holds a serial and a password other than the job's, so a run that saved its own would
        // change the file.
        fresh.Write("pass.ini", "serial=OLD\r\npass=old\r\n");
        const auto before = Tree(fresh.path());
        testsupport::ScriptedServer service;
        service.On("/script/update.php", Reply::Text(ListAnswer({Record("x\\one.txt", "1")})));
        service.On("/script/get.php", endless ? Reply::Text("OK").Endlessly() : Reply::Text("OK"));
        driver = update_test::PrepareHeadless(service.BaseUrl());
        const auto out = update_test::RunOnCard(*driver, Job(batch), fresh.path());

        std::vector<std::string> boxes;
        if (batch == 0) {
            boxes.push_back(
                BoxLine("Your software is up to date. No update is required at this time", kInfo));
        }
        EXPECT_EQ(boxes, update_test::BoxLines(out.boxes)) << batch;
        const auto requests = service.Requests();
        // One request for the list and one to close; the file itself is not requested.
        ASSERT_EQ(2u, requests.size()) << batch;
        EXPECT_EQ("/script/get.php", requests[1].path);
        EXPECT_EQ("f=-1", requests[1].body);
        EXPECT_EQ(before, Tree(fresh.path())) << "nothing written, not even pass.ini";
        // Guards the access to the last event but one below.
        ASSERT_GE(out.events.size(), 2u);
        if (batch == 1) {
            // The restart message follows the finished message; the two must not change places.
            EXPECT_EQ(UM_UPDATE_FINISHED, out.events[out.events.size() - 2].message);
            EXPECT_EQ(UM_CLIENT_RESTART, out.events.back().message);
            EXPECT_EQ(0u, out.events.back().wParam);
        }
    }
}

TEST_F(UpdateRunTest, BatchModeShowsNoClosingBoxButStillShowsErrors) {
    Serve({Record("a.txt", "A"), Record("b.txt", "B")},
          {{0, Reply::Text("BFA")}, {1, Reply::Text("nope")}});
    auto out = Run(Job(1));
    EXPECT_EQ((std::vector<std::string>{BoxLine("Download cannot be completed (3)", kPlain),
                                        BoxLine("Update failed", kWarning)}),
              update_test::BoxLines(out.boxes));
    EXPECT_EQ(UM_CLIENT_RESTART, out.events.back().message);

    Serve({Record("a.txt", "A"), Record("b.txt", "B")},
          {{0, Reply::Text("BFA")}, {1, Reply::Text("BFB")}});
    // A card of its own, because the failed run before has already changed the fixture's card.
    TempDir other;
    driver = update_test::PrepareHeadless(server.BaseUrl());
    out = update_test::RunOnCard(*driver, Job(1), other.path());
    EXPECT_TRUE(out.boxes.empty());
    EXPECT_EQ("B", other.Read("b.txt"));
    EXPECT_TRUE(other.Exists("ver.dat"));
    ASSERT_GE(out.events.size(), 2u);
    EXPECT_EQ(UM_UPDATE_FINISHED, out.events[out.events.size() - 2].message);
    EXPECT_EQ(UM_CLIENT_RESTART, out.events.back().message);
}

TEST_F(UpdateRunTest, FileListedTwiceIsJudgedAgainWhenItsTurnComes) {
    card.Write("a/x.bin", "old");
    // When the list is first compared with the card, both names of x.bin differ from "old". By the
    // time index 2 is reached, the download for index 0 has made it current, so f=2 is not sent.
    // Its reply is scripted all the same, so that only the missing request can prove the point.
    // The two spellings differ in the separator alone.
    Serve({Record("a\\x.bin", "new"), Record("b.txt", "b"), Record("a/x.bin", "new")},
          {{0, Reply::Text("BFnew")}, {1, Reply::Text("BFb")}, {2, Reply::Text("BFnew")}});
    const auto out = Run(Job());
    EXPECT_EQ(std::vector<std::string>{BoxLine("Update complete", kInfo)},
              update_test::BoxLines(out.boxes));
    EXPECT_EQ((std::vector<std::string>{"f=0", "f=1", "f=-1"}), GetBodies())
        << "the second listing finds the file downloaded for the first";
}

// Where downloads wait for their names in a batch (FAT), a record of a file still waiting is
// judged once the batch has given it its name, as if it had been written at once.
TEST_F(UpdateRunTest, FileListedTwiceIsJudgedAfterItsFirstDownloadTookItsName) {
    platform::ForceNamedTempFilesForTesting(true);
    card.Write("a/x.bin", "old");
    Serve({Record("a\\x.bin", "new"), Record("b.txt", "b"), Record("a/x.bin", "new")},
          {{0, Reply::Text("BFnew")}, {1, Reply::Text("BFb")}, {2, Reply::Text("BFnew")}});
    const auto out = Run(Job());
    platform::ForceNamedTempFilesForTesting(false);
    EXPECT_EQ(std::vector<std::string>{BoxLine("Update complete", kInfo)},
              update_test::BoxLines(out.boxes));
    EXPECT_EQ((std::vector<std::string>{"f=0", "f=1", "f=-1"}), GetBodies());
    EXPECT_EQ("new", card.Read("a/x.bin"));
    EXPECT_EQ("b", card.Read("b.txt"));
}

// On a card that ignores case, "Case\\readme.txt" and "Case\\README.txt" reach one file (here a
// hard link stands for the folding, as FAT and exFAT do it). The earlier record keeps the file;
// the later one is reported once and not downloaded, run after run.
TEST_F(UpdateRunTest, NamesThatReachTheSameCardFileAreDownloadedOnce) {
    card.Write("Case/readme.txt", "lower");
    ASSERT_EQ(0,
              ::link(card.Path("Case/readme.txt").c_str(), card.Path("Case/README.txt").c_str()));
    Serve({Record("Case\\readme.txt", "lower"), Record("Case\\README.txt", "UPPER"),
           Record("other.txt", "o")},
          {{0, Reply::Text("BFlower")}, {1, Reply::Text("BFUPPER")}, {2, Reply::Text("BFo")}});
    for (int run = 0; run < 2; ++run) {
        driver = update_test::PrepareHeadless(server.BaseUrl());
        const auto out = Run(Job(1));
        EXPECT_TRUE(out.boxes.empty()) << run;
        EXPECT_EQ("lower", card.Read("Case/readme.txt")) << run;
        EXPECT_EQ("lower", card.Read("Case/README.txt")) << run;
        const std::string twin =
            "Same card file as an earlier entry, not downloaded: "
            "Case\\README.txt\r\n\r\n";
        // The twin counts as done, after the current file; other.txt comes only the first time.
        EXPECT_EQ(kConnecting + twin +
                      (run == 0 ? "Downloading file: other.txt - 1 bytes: OK\r\n\r\n" : ""),
                  out.statusAtEnd)
            << run;
        EXPECT_EQ(3, LastFilesDone(out)) << run;
    }
    EXPECT_EQ((std::vector<std::string>{"f=2", "f=-1", "f=-1"}), GetBodies())
        << "neither run asks for the later name";
}

// On a card that tells case apart, the two names are two files, and both are written.
TEST_F(UpdateRunTest, NamesThatDifferInCaseAreTwoFilesWhereTheCardTellsCaseApart) {
    Serve({Record("Case\\readme.txt", "lower"), Record("Case\\README.txt", "UPPER")},
          {{0, Reply::Text("BFlower")}, {1, Reply::Text("BFUPPER")}});
    const auto out = Run(Job(1));
    EXPECT_TRUE(out.boxes.empty());
    EXPECT_EQ("lower", card.Read("Case/readme.txt"));
    EXPECT_EQ("UPPER", card.Read("Case/README.txt"));
    EXPECT_EQ((std::vector<std::string>{"f=0", "f=1", "f=-1"}), GetBodies());
}

TEST_F(UpdateRunTest, LinkWhereTheFileBelongsIsReplacedNotWrittenThrough) {
    TempDir outside;
    outside.Write("target.txt", "outside the card");
    // The content behind the link differs from the record, so the file is due for download, and a
    // write through the link would show in target.txt.
    fs::create_symlink(outside.Path("target.txt"), card.Path("a.txt"));
    Serve({Record("a.txt", "card file")}, {{0, Reply::Text("BFcard file")}});
    const auto out = Run(Job());
    EXPECT_EQ(std::vector<std::string>{BoxLine("Update complete", kInfo)},
              update_test::BoxLines(out.boxes));
    EXPECT_FALSE(fs::is_symlink(card.Path("a.txt")));
    EXPECT_EQ("card file", card.Read("a.txt"));
    EXPECT_EQ("outside the card", outside.Read("target.txt"));
}

// One faulty answer for the third record and what is left on the card and on the screen after it.
struct FaultCase {
    const char* what;
    Reply reply;
    std::string box;
    bool oldFile;           // the failing record's file exists on the card beforehand
    std::string statusEnd;  // what the status box ends with
};

TEST_F(UpdateRunTest, ThirdRecordFailingStopsTheLoopButClosesAndSpreadsTheStylesheet) {
    const std::string path = "x\\y\\z.bin";
    const std::string body(1000, 'z');
    const std::string tail = "Downloading file: x\\y\\z.bin";
    const FaultCase cases[] = {
        {"reset mid-body", Reply::Text("BF" + body).ResettingAfter(100),
         "Download cannot be completed (1)", true, tail},
        {"reset mid-body, new file", Reply::Text("BF" + body).ResettingAfter(100),
         "Download cannot be completed (1)", false, tail},
        {"prefix only", Reply::Text("BF"), "Download cannot be completed (2)", false, tail},
        {"one byte", Reply::Text("B"), "Download cannot be completed (2)", true, tail},
        {"wrong prefix", Reply::Text("E not found", 404), "Download cannot be completed (3)", false,
         tail + " - 9 bytes:"},
        {"wrong prefix, old file", Reply::Text("bf" + body), "Download cannot be completed (3)",
         true, tail + " - 1000 bytes:"},
    };
    for (const auto& c : cases) {
        TempDir fresh;
        fresh.Write("Reports/sub/table.css", "old style");
        fresh.Write("keep.txt", "kept");
        if (c.oldFile) {
            fresh.Write("x/y/z.bin", "previous");
        }
        const auto before = Tree(fresh.path());
        testsupport::ScriptedServer service;
        const std::vector<FileRecord> records = {
            Record("Reports\\table.css", "new style"),
            Record("keep.txt", "kept"),
            Record(path, body),
            Record("never.txt", "n"),
        };
        service.On("/script/update.php", Reply::Text(ListAnswer(records)));
        std::map<int, Reply> files = {{0, Reply::Text("BFnew style")}, {2, c.reply}};
        service.On("/script/get.php", [files](const testsupport::RecordedRequest& r) {
            const auto it = files.find(std::stoi(r.body.substr(2)));
            return it != files.end() ? it->second : Reply::Text("OK");
        });
        driver = update_test::PrepareHeadless(service.BaseUrl());
        const auto out = update_test::RunOnCard(*driver, Job(), fresh.path());

        EXPECT_EQ(
            (std::vector<std::string>{BoxLine(c.box, kPlain), BoxLine("Update failed", kWarning)}),
            update_test::BoxLines(out.boxes))
            << c.what;
        std::vector<std::string> bodies;
        for (const auto& r : service.Requests()) {
            if (r.path == "/script/get.php") {
                bodies.push_back(r.body);
            }
        }
        EXPECT_EQ((std::vector<std::string>{"f=0", "f=2", "f=-1"}), bodies) << c.what;

        auto expected = before;
        expected["Reports/table.css"] = "new style";
        expected["Reports/sub/table.css"] = "new style";  // spread although the run failed
        expected["AppData/"] = expected["AppData/Orlo/"] = expected["AppData/Orlo/Reports/"] = "";
        expected["AppData/Orlo/Reports/table.css"] = "new style";
        EXPECT_EQ(expected, Tree(fresh.path()))
            << c.what << ": previous file intact, no folders, no temporary file, no ver.dat";

        EXPECT_EQ(kConnecting +
                      std::string("Downloading file: Reports\\table.css - 9 bytes: OK\r\n\r\n") +
                      c.statusEnd,
                  out.statusAtEnd)
            << c.what;
        EXPECT_EQ("1111", out.visibleAtEnd) << c.what;
        EXPECT_EQ(2, LastFilesDone(out)) << c.what;
    }
}

TEST_F(UpdateRunTest, EndlessAnswerIsCutPastTheListedSizeAndKeepsThePreviousFile) {
    // It filled the card and, once the card refused it, was read for ever. A tmpfs card of its
    // own keeps a run that would fill it from filling anything else.
    testsupport::TempCard fresh("80m");
    if (!fresh.mounted()) {
        GTEST_SKIP() << "needs a tmpfs card of its own";
    }
    testsupport::WriteFile(fresh / "big.bin", "previous");
    const auto before = Tree(fresh.path());
    testsupport::ScriptedServer service;
    service.On("/script/update.php",
               Reply::Text(ListAnswer({Record("big.bin", std::string(1000, 'z'))})));
    service.On("/script/get.php", [](const testsupport::RecordedRequest& r) {
        // Sends the 1,000 bytes the list announces and then never ends, so the run has to stop
        // reading by itself.
        return r.body == "f=0" ? Reply::Text("BF" + std::string(1000, 'z')).Endlessly()
                               : Reply::Text("OK");
    });
    driver = update_test::PrepareHeadless(service.BaseUrl());
    const auto out = update_test::RunOnCard(*driver, Job(), fresh.path());

    // Cutting off an answer that is too long counts as a broken transfer, with the same number as
    // a connection reset in the middle.
    EXPECT_EQ((std::vector<std::string>{BoxLine("Download cannot be completed (1)", kPlain),
                                        BoxLine("Update failed", kWarning)}),
              update_test::BoxLines(out.boxes));
    EXPECT_EQ(before, Tree(fresh.path())) << "previous file intact, no temporary file";
}

struct CreateCase {
    const char* what;
    std::string path;
    std::vector<std::string> folders;  // on the card beforehand
    std::vector<std::string> files;
    std::string box;
};

TEST_F(UpdateRunTest, FileThatCannotBeCreatedNamesTheRecord) {
    const CreateCase cases[] = {
        // A file where a folder belongs: the folder cannot be created.
        {"file in the way", "a\\blocked\\f.txt", {"a"}, {"a/blocked"}, "Cannot create file (1003)"},
        // A link where a folder belongs is never followed out of the card.
        {"link in the way", "lnk\\f.txt", {}, {}, "Cannot create file (1003)"},
        // A folder where the file belongs: the file cannot be created.
        {"folder in the way", "a\\f.txt", {"a/f.txt"}, {}, "Cannot create file (3)"},
    };
    for (const auto& c : cases) {
        TempDir fresh;
        TempDir outside;
        for (const auto& f : c.folders) {
            fs::create_directories(fresh.Path(f));
        }
        for (const auto& f : c.files) {
            fresh.Write(f, "in the way");
        }
        if (std::string(c.what) == "link in the way") {
            fs::create_directory_symlink(outside.path(), fresh.Path("lnk"));
        }
        const auto before = Tree(fresh.path());
        testsupport::ScriptedServer service;
        service.On("/script/update.php",
                   Reply::Text(ListAnswer({Record("one.txt", "1"), Record("two.txt", "2"),
                                           Record(c.path, "content"), Record("four.txt", "4")})));
        service.On("/script/get.php", [](const testsupport::RecordedRequest& r) {
            const int index = std::stoi(r.body.substr(2));
            return Reply::Text(index == 2 ? "BFcontent" : "BF" + std::to_string(index + 1));
        });
        driver = update_test::PrepareHeadless(service.BaseUrl());
        const auto out = update_test::RunOnCard(*driver, Job(), fresh.path());

        EXPECT_EQ(
            (std::vector<std::string>{BoxLine(c.box, kPlain), BoxLine("Update failed", kWarning)}),
            update_test::BoxLines(out.boxes))
            << c.what;
        auto expected = before;
        expected["one.txt"] = "1";
        expected["two.txt"] = "2";
        EXPECT_EQ(expected, Tree(fresh.path())) << c.what;
        EXPECT_TRUE(Tree(outside.path()).empty()) << c.what;
        EXPECT_EQ(std::string(kConnecting) +
                      "Downloading file: one.txt - 1 bytes: OK\r\n\r\n"
                      "Downloading file: two.txt - 1 bytes: OK\r\n\r\n"
                      "Downloading file: " +
                      c.path + " - 7 bytes:",
                  out.statusAtEnd)
            << c.what;
        EXPECT_EQ(2, LastFilesDone(out)) << c.what;
    }
}

// One kind of system call that fails while the new file is staged, and the size of the file sent.
struct WriteFaultCase {
    const char* what;
    platform::IoCall call;
    const char* site;  // where in the safe-write helper every such call fails
    std::size_t size;
};

TEST_F(UpdateRunTest, WriteOrFlushFailureIsAFailureAndKeepsThePreviousFile) {
    const WriteFaultCase cases[] = {
        {"first block", platform::IoCall::Write, "StagedFile::Write", 1000},
        {"later block", platform::IoCall::Write, "StagedFile::Write", 3 * 1024 * 1024},
        {"temporary file", platform::IoCall::Open, "StagedFile::Open", 1000},
        {"flush", platform::IoCall::Flush, "StagedFile::Commit", 1000},
        {"rename", platform::IoCall::Rename, "StagedFile::Commit", 1000},
    };
    for (const auto& c : cases) {
        TempDir fresh;
        fresh.Write("d/e/file.bin", "previous");
        const auto before = Tree(fresh.path());
        const std::string content(c.size, 'c');
        testsupport::ScriptedServer service;
        service.On("/script/update.php",
                   Reply::Text(ListAnswer({Record("d\\e\\file.bin", content)})));
        service.On("/script/get.php", [content](const testsupport::RecordedRequest& r) {
            return Reply::Text(r.body == "f=0" ? "BF" + content : "OK");
        });
        driver = update_test::PrepareHeadless(service.BaseUrl());
        testsupport::FailingCalls hook(c.call, ENOSPC, c.site);
        std::optional<testsupport::ScopedIoFaults> faults(&hook);
        const auto out = update_test::RunOnCard(*driver, Job(), fresh.path());
        faults.reset();
        EXPECT_GT(hook.Failed(), 0) << c.what << ": no call at " << c.site;

        EXPECT_EQ((std::vector<std::string>{BoxLine("Cannot create file (1)", kPlain),
                                            BoxLine("Update failed", kWarning)}),
                  update_test::BoxLines(out.boxes))
            << c.what;
        EXPECT_EQ(before, Tree(fresh.path())) << c.what;
    }
}

TEST_F(UpdateRunTest, ProgressIsPostedOnlyWhenTheWholePercentGrows) {
    const std::string content(10000, 'p');
    Serve({Record("big.bin", content)},
          {{0, Reply::Text("BF" + content).Dripping(std::chrono::milliseconds(1), 37)}});
    const auto out = Run(Job());
    ASSERT_EQ(std::vector<std::string>{BoxLine("Update complete", kInfo)},
              update_test::BoxLines(out.boxes));
    // The window sees the percentage grow as the body arrives (at most one report every
    // kFileProgressInterval, and the reports it is too slow for ride on the one on its way).
    // The last ones may only be seen as the file's end.
    std::vector<unsigned> percents;
    for (const Event& e : out.events) {
        // Reports with size 0 are those without a current file, so they are left out.
        if (e.message == UM_FILE_PROGRESS && e.size > 0) {
            EXPECT_EQ(10000u, e.size);
            EXPECT_EQ("big.bin", e.name);
            EXPECT_FALSE(e.handshake);
            percents.push_back(e.percent);
        }
    }
    // The answer has 10,002 bytes for a listed size of 10,000, so the whole percentage runs from 0
    // to 100. As each value may be seen once, 101 reports are the limit.
    EXPECT_LE(percents.size(), 101u);
    EXPECT_GE(percents.size(), 2u) << "a dripping body is reported as it arrives";
    // Strictly growing: a report that repeats a percentage is an error as well.
    for (std::size_t i = 1; i < percents.size(); ++i) {
        EXPECT_LT(percents[i - 1], percents[i]);
    }
}

TEST(FileProgressHandlerTest, StoresOnlyAGrowingWholePercentageAndPostsAtMostEveryInterval) {
    // One call of the handler: the state before it, and the percentage and posts expected after
    // it.
    struct Step {
        std::uint32_t size;
        double now;
        bool intervalPassed;    // since the file's last post
        bool lineUnposted;      // the file's "Downloading file" line
        std::uint32_t percent;  // currentFilePercent afterwards
        bool progressPosted, statusPosted;
    };
    // The steps build on each other, since the stored percentage is not reset between them: after
    // 50 a lower value is ignored, and after 103 only 104 counts as growth. The value is bytes
    // received * 100 / listed size, cut to a whole number, so 5,050 of 10,000 gives 50. For a size
    // of 3 and 1e12 bytes it would be about 3.3e13, far beyond 32 bits, and the step is ignored.
    const Step steps[] = {
        {0, 500, true, true, 0, false, false},            // no download under way: nothing
        {10000, 99, true, false, 0, false, false},        // 0.99 %
        {10000, 100, true, false, 1, true, false},        //
        {10000, 200, false, false, 2, false, false},      // stored, shown with a later report
        {10000, 5050, true, false, 50, true, false},      // truncated
        {10000, 4000, true, false, 50, false, false},     // never back
        {10000, 10002, true, false, 100, true, false},    // the "BF" prefix counts
        {10000, 10300, false, false, 103, false, false},  // past 100 a little
        {3, 1e12, true, false, 103, false, false},        // no 32-bit percentage: nothing
        {3, std::nan(""), true, false, 103, false, false},
        // The file's line waits for the interval, then goes with the progress, grown or not.
        {10000, 10400, false, true, 104, false, false},
        {10000, 10400, true, true, 104, true, true},
        {10000, 10500, true, true, 105, true, true},
    };
    // The progress state is shared by the whole process, so it is reset before and after, to keep
    // this test and the others apart.
    testsupport::ResetProgressState();
    UpdateJob job;  // no window: the reports go nowhere
    update::FileProgress progress{&job};
    auto& s = GetProgressState();
    for (const Step& step : steps) {
        s.currentFileSize = step.size;
        // Cleared for every step, so that a count of 1 afterwards is the post of this step.
        s.progressQueued = 0;
        s.statusQueued = 0;
        const auto now = std::chrono::steady_clock::now();
        // Moves the last post back by one full interval, which is just enough for the next one to
        // be due.
        progress.lastPost = step.intervalPassed ? now - update::kFileProgressInterval : now;
        progress.statusUnposted = step.lineUnposted;
        // The total is passed as 0, so the percentage has to come from currentFileSize. The
        // handler returns 0 in every step, also when it ignores the values.
        EXPECT_EQ(0, update::FileProgressHandler(&progress, 0, step.now, 0, 0));
        const std::string what = std::to_string(step.size) + " " + std::to_string(step.now);
        EXPECT_EQ(step.percent, s.currentFilePercent.load()) << what;
        EXPECT_EQ(step.progressPosted ? 1 : 0, s.progressQueued.load()) << what;
        EXPECT_EQ(step.statusPosted ? 1 : 0, s.statusQueued.load()) << what;
        // The mark for the waiting line goes only when the line is really posted; otherwise it
        // stays for a later call.
        EXPECT_EQ(step.lineUnposted && !step.statusPosted, progress.statusUnposted) << what;
    }
    testsupport::ResetProgressState();
}

// ---- What real cards do ------------------------------------------------------------------------

// Runs the list `records` with answers by index on `cardFolder`, with `job`.
update_test::RunOutcome RunList(const std::vector<FileRecord>& records,
                                const std::map<int, Reply>& files, const std::string& cardFolder,
                                UpdateJob job) {
    // The service lives for this one run, so its requests cannot be looked at afterwards. Tests
    // that check them set up a server themselves.
    testsupport::ScriptedServer service;
    service.On("/script/update.php", Reply::Text(ListAnswer(records)));
    service.On("/script/get.php", [files](const testsupport::RecordedRequest& r) {
        const auto it = files.find(std::stoi(r.body.substr(2)));
        return it != files.end() ? it->second : Reply::Text("OK");
    });
    // Prepares a driver of its own and leaves the fixture's pointer as it is, so Run() must not be
    // called after this without preparing again.
    auto* driver = update_test::PrepareHeadless(service.BaseUrl());
    return update_test::RunOnCard(*driver, std::move(job), cardFolder);
}

// An answer for a record of size 0, with the card's file before and after.
struct EmptyCase {
    const char* what;
    std::optional<std::string> before;  // the card's file beforehand
    std::string answer;
    std::string box;
    std::optional<std::string> after;  // the card's file afterwards
};

// For a record of size 0 the bare "BF" is a whole file, while for a record with content it is
// refused as too short. One byte or none stays an error for an empty file too, and then an old
// file keeps its content.
TEST_F(UpdateRunTest, EmptyFileOfTheListIsAnsweredWithThePrefixAlone) {
    const std::string complete = BoxLine("Update complete", kInfo);
    const std::string tooShort = BoxLine("Download cannot be completed (2)", kPlain);
    const EmptyCase cases[] = {
        {"missing", std::nullopt, "BF", complete, ""},
        {"had content", "old content", "BF", complete, ""},
        {"one byte", std::nullopt, "B", tooShort, std::nullopt},
        {"nothing", "old", "", tooShort, "old"},
    };
    for (const auto& c : cases) {
        TempDir fresh;
        if (c.before) {
            fresh.Write("cfg/empty.ini", *c.before);
        }
        const std::vector<FileRecord> records = {Record("cfg\\empty.ini", "")};
        const auto out = RunList(records, {{0, Reply::Text(c.answer)}}, fresh.path(), Job());
        std::vector<std::string> boxes = {c.box};
        // Failed runs show a second box after the one that names the cause.
        if (c.box != complete) {
            boxes.push_back(BoxLine("Update failed", kWarning));
        }
        EXPECT_EQ(boxes, update_test::BoxLines(out.boxes)) << c.what;
        EXPECT_EQ(c.after.has_value(), fresh.Exists("cfg/empty.ini")) << c.what;
        if (c.after) {
            EXPECT_EQ(*c.after, fresh.Read("cfg/empty.ini")) << c.what;
        }
        if (c.box == complete) {
            EXPECT_TRUE(out.statusAtEnd.ends_with("cfg\\empty.ini - 0 bytes: OK\r\n\r\n"))
                << c.what << ": " << out.statusAtEnd;
            EXPECT_EQ(update_test::StoredList(records), fresh.Read("ver.dat")) << c.what;
            // The next run finds the empty file current: no run fails forever.
            const auto again = RunList(records, {{0, Reply::Text(c.answer)}}, fresh.path(), Job());
            EXPECT_EQ(
                std::vector<std::string>{BoxLine(
                    "Your software is up to date. No update is required at this time", kInfo)},
                update_test::BoxLines(again.boxes))
                << c.what;
        }
    }
}

struct ReadOnlyCase {
    const char* what;
    std::string path;  // record path; the card holds a read-only file there
    std::string box;
};

// The failing record has index 1, so the number is 2. It is also 2 inside a folder, and not 1002,
// because the folders are there and only the file is refused.
TEST_F(UpdateRunTest, ReadOnlyCardFileIsNotReplaced) {
    const ReadOnlyCase cases[] = {
        {"in the root", "ro.txt", "Cannot create file (2)"},
        {"in a folder", "d\\e\\ro.txt", "Cannot create file (2)"},
    };
    for (const auto& c : cases) {
        TempDir fresh;
        std::string onCard = c.path;
        std::replace(onCard.begin(), onCard.end(), '\\', '/');
        fresh.Write(onCard, "old");
        // A rename needs write permission on the folder, not on the file it replaces, so it would
        // succeed here. The file is kept only if its own permission is looked at.
        fs::permissions(fresh.Path(onCard),
                        fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
        const auto before = Tree(fresh.path());
        const auto out =
            RunList({Record("first.txt", "1"), Record(c.path, "new"), Record("third.txt", "3")},
                    {{0, Reply::Text("BF1")}, {1, Reply::Text("BFnew")}}, fresh.path(), Job());
        EXPECT_EQ(
            (std::vector<std::string>{BoxLine(c.box, kPlain), BoxLine("Update failed", kWarning)}),
            update_test::BoxLines(out.boxes))
            << c.what;
        auto expected = before;
        expected["first.txt"] = "1";
        EXPECT_EQ(expected, Tree(fresh.path())) << c.what << ": kept whole, no temporary file";
        // The three bytes of "new" were fetched before the file was refused. No "OK" follows.
        EXPECT_TRUE(out.statusAtEnd.ends_with(" - 3 bytes:")) << c.what << ": " << out.statusAtEnd;
    }
}

// The list once replaced the program, the publisher certificate and velqa.ini with files of
// its own. Such a record is handled as a file that may not be written: it is named, refused
// with its number, nothing is requested for it, and the run stops there.
TEST_F(UpdateRunTest, TheToolsOwnFilesAreNeverWrittenByTheList) {
    const char* paths[] = {
        "velqa",           "VELQA",     "velqa.exe",           "new_velqa",
        "Old_Velqa",       "velqa.ini", "VELQA.INI",           "pass.ini",
        "Ver.Dat",         "ver.dat",   "velqa-publisher.pem", "VELQA-Publisher.PEM",
        "velqa.ini\\x.txt"};
    for (const char* path : paths) {
        TempDir fresh;
        for (const char* own :
             {"velqa", "velqa.ini", "pass.ini", "ver.dat", "velqa-publisher.pem"}) {
            fresh.Write(own, std::string("own ") + own);
        }
        const auto before = Tree(fresh.path());
        const auto out = RunList(
            {Record("first.txt", "1"), Record(path, "hostile"), Record("third.txt", "3")},
            {{0, Reply::Text("BF1")}, {1, Reply::Text("BFhostile")}, {2, Reply::Text("BF3")}},
            fresh.path(), Job());
        EXPECT_EQ((std::vector<std::string>{BoxLine("Cannot create file (2)", kPlain),
                                            BoxLine("Update failed", kWarning)}),
                  update_test::BoxLines(out.boxes))
            << path;
        auto expected = before;
        expected["first.txt"] = "1";
        EXPECT_EQ(expected, Tree(fresh.path())) << path;
        // Named as its download would be, then the box; nothing was asked for it.
        EXPECT_EQ(std::string(kConnecting) +
                      "Downloading file: first.txt - 1 bytes: OK\r\n\r\n"
                      "Downloading file: " +
                      path,
                  out.statusAtEnd)
            << path;
        EXPECT_EQ(1, LastFilesDone(out)) << path;
    }
}

// A record that matches the tool's file byte for byte is refused too: it is never accepted
// into "ver.dat" as one of the list's files.
TEST_F(UpdateRunTest, AnOwnFileThatMatchesItsRecordIsStillRefused) {
    card.Write("velqa.ini", "ServerBaseUrl=http://127.0.0.1:1\n");
    Serve({Record("a.txt", "a"), Record("velqa.ini", "ServerBaseUrl=http://127.0.0.1:1\n")},
          {{0, Reply::Text("BFa")}});
    const auto out = Run(Job());
    EXPECT_EQ((std::vector<std::string>{BoxLine("Cannot create file (2)", kPlain),
                                        BoxLine("Update failed", kWarning)}),
              update_test::BoxLines(out.boxes));
    EXPECT_EQ((std::vector<std::string>{"f=0", "f=-1"}), GetBodies());
    EXPECT_FALSE(card.Exists("ver.dat"));
    EXPECT_EQ(std::string(kConnecting) +
                  "Downloading file: a.txt - 1 bytes: OK\r\n\r\nDownloading file: velqa.ini",
              out.statusAtEnd);
    EXPECT_EQ(1, LastFilesDone(out));
}

struct ProtectedCardCase {
    const char* what;
    std::string path;
    std::vector<std::string> folders;  // on the card before it is locked
    std::string box;
};

// As elsewhere the number is the record's place, with 1000 added when its folder cannot be made:
// 1001 for a new folder, 1 when the folder exists or the file goes to the root.
TEST_F(UpdateRunTest, WriteProtectedCardReportsTheAnswerAndThenTheStepThatFailed) {
    const ProtectedCardCase cases[] = {
        {"new folder", "newdir\\f.txt", {}, "Cannot create file (1001)"},
        {"folder exists", "olddir\\f.txt", {"olddir"}, "Cannot create file (1)"},
        {"in the root", "f.txt", {}, "Cannot create file (1)"},
    };
    for (const auto& c : cases) {
        testsupport::TempCard locked("1m");
        if (!locked.mounted()) {
            GTEST_SKIP() << "needs a tmpfs mount";
        }
        // The folders have to be made before the card is locked.
        for (const auto& f : c.folders) {
            fs::create_directories(locked / f);
        }
        // A read-only mount refuses every write, whatever the permissions of files and folders
        // say.
        ASSERT_TRUE(locked.MakeReadOnly());
        const std::string content(1000, 'c');
        const auto out = RunList({Record(c.path, content)}, {{0, Reply::Text("BF" + content)}},
                                 locked.path(), Job());
        EXPECT_EQ(
            (std::vector<std::string>{BoxLine(c.box, kPlain), BoxLine("Update failed", kWarning)}),
            update_test::BoxLines(out.boxes))
            << c.what;
        // The whole answer is received and its size shown before the card's refusal is reported,
        // so the user sees that the transfer was not at fault.
        EXPECT_TRUE(out.statusAtEnd.ends_with("Downloading file: " + c.path + " - 1000 bytes:"))
            << c.what << ": " << out.statusAtEnd;
    }
}

// Sizes of the old and the new file, whether the transfer breaks, and what becomes of the old
// file.
struct FullCardCase {
    const char* what;
    std::size_t oldSize, newSize;
    bool resetMidBody;
    std::string box;
    bool oldKept;  // the old file is still there afterwards
};

TEST_F(UpdateRunTest, NearlyFullCardMakesRoomOnlyWhenNothingElseFits) {
    // A card of 16 pages of 4 KiB.
    const std::string complete = BoxLine("Update complete", kInfo);
    // In pages of 4 KiB, the old file of 40 KiB takes 10 of the 16 and the new one of 48 KiB needs
    // 12. An old file of 8 KiB takes 2 and leaves 14, so a new one of 16 KiB with its 4 pages fits
    // beside it and the old file need not go.
    const FullCardCase cases[] = {
        // 6 pages free, 12 needed: only without the old file's 10 pages does it fit.
        {"fits only without the old", 40 * 1024, 48 * 1024, false, complete, false},
        // 18 pages fit in no way: the old file stays.
        {"fits in no way", 40 * 1024, 72 * 1024, false, BoxLine("Cannot create file (1)", kPlain),
         true},
        // It fits beside the old file, so the old file stays until the new one is whole.
        {"fits beside, transfer breaks", 8 * 1024, 16 * 1024, true,
         BoxLine("Download cannot be completed (1)", kPlain), true},
        // Made room, then the transfer broke: the next run repairs it.
        {"made room, transfer breaks", 40 * 1024, 48 * 1024, true,
         BoxLine("Download cannot be completed (1)", kPlain), false},
    };
    for (const auto& c : cases) {
        testsupport::TempCard small("64k");
        if (!small.mounted()) {
            GTEST_SKIP() << "needs a tmpfs mount";
        }
        const std::string oldContent(c.oldSize, 'o');
        const std::string newContent(c.newSize, 'n');
        testsupport::WriteFile(small / "big.bin", oldContent);
        Reply reply = Reply::Text("BF" + newContent);
        if (c.resetMidBody) {
            // Breaks after the first 1,000 bytes. The old file may already have been removed by
            // then, but the new one is far from whole.
            reply.ResettingAfter(1000);
        }
        const auto out =
            RunList({Record("big.bin", newContent)}, {{0, reply}}, small.path(), Job());
        std::vector<std::string> boxes = {c.box};
        if (c.box != complete) {
            boxes.push_back(BoxLine("Update failed", kWarning));
        }
        EXPECT_EQ(boxes, update_test::BoxLines(out.boxes)) << c.what;
        const auto tree = Tree(small.path());
        if (c.box == complete) {
            // Compared inside EXPECT_TRUE, so that a failure does not print tens of kilobytes.
            EXPECT_TRUE(newContent == tree.at("big.bin")) << c.what;
            EXPECT_EQ(3u, tree.size()) << c.what << ": big.bin, pass.ini, ver.dat";
        } else {
            EXPECT_EQ(c.oldKept, tree.contains("big.bin")) << c.what;
            if (c.oldKept) {
                EXPECT_TRUE(oldContent == tree.at("big.bin")) << c.what;
            }
            // At most the old file is left; pass.ini and ver.dat are not written after a failure.
            EXPECT_LE(tree.size(), 1u) << c.what << ": no temporary file";
        }
    }
}

TEST_F(UpdateRunTest, StoredFilesThatCannotBeWrittenKeepTheirOldContent) {
    // The download's steps pass; every later one (pass.ini, ver.dat) fails.
    struct Step {
        platform::IoCall call;
        const char* site;
    };
    for (const bool named : {false, true}) {
        // With named temporary files (as on FAT) a file's flush and rename are the batch's.
        const Step steps[] = {
            {platform::IoCall::Open, "StagedFile::Open"},
            {platform::IoCall::Write, "StagedFile::Write"},
            {platform::IoCall::Flush, named ? "CommitBatch::Take" : "StagedFile::Commit"},
            {platform::IoCall::Rename, named ? "RenameWaiting" : "StagedFile::Commit"},
        };
        for (const auto step : steps) {
            const std::string what = std::string(platform::IoCallName(step.call)) +
                                     (named ? ", named temporary files" : "");
            const std::string oldList = update_test::StoredList({Record("a.txt", "previous")});
            const auto lay = [&oldList](TempDir& folder) {
                folder.Write("pass.ini", "serial=OLD\r\npass=old\r\n");
                folder.Write("ver.dat", oldList);
                folder.Write("a.txt", "previous");
            };
            platform::ForceNamedTempFilesForTesting(named);
            // The download, pass.ini and ver.dat each replace an existing file in the same
            // way, so each makes a third of the run's calls of this kind: the download's go
            // through, every later one fails.
            TempDir counted;
            lay(counted);
            testsupport::FailingCalls counter(step.call, 0, step.site);
            std::optional<testsupport::ScopedIoFaults> faults(&counter);
            RunList({Record("a.txt", "new")}, {{0, Reply::Text("BFnew")}}, counted.path(), Job());
            faults.reset();
            ASSERT_GT(counter.Seen(), 0) << what << ": no call at " << step.site;
            ASSERT_EQ(0, counter.Seen() % 3) << what;

            TempDir fresh;
            lay(fresh);
            testsupport::FailingCalls hook(step.call, EROFS, step.site, counter.Seen() / 3 + 1);
            faults.emplace(&hook);
            const auto out =
                RunList({Record("a.txt", "new")}, {{0, Reply::Text("BFnew")}}, fresh.path(), Job());
            faults.reset();
            platform::ForceNamedTempFilesForTesting(false);
            EXPECT_GT(hook.Failed(), 0) << what;

            EXPECT_EQ(std::vector<std::string>{BoxLine("Update complete", kInfo)},
                      update_test::BoxLines(out.boxes))
                << what;
            const std::map<std::string, std::string> expected = {
                {"a.txt", "new"},
                {"pass.ini", "serial=OLD\r\npass=old\r\n"},
                {"ver.dat", oldList},
            };
            EXPECT_EQ(expected, Tree(fresh.path())) << what << ": old files whole, nothing left";
        }
    }
}

TEST_F(UpdateRunTest, LeftoverTemporaryFilesGoOnlyWhereTheRunStagesFiles) {
    // The pattern is the prefix and exactly twelve characters, lower-case letters or digits. The
    // first four names that are kept each break one part of it.
    const std::string leftover = ".velqa-tmp-abcdefghij12";
    const std::vector<std::string> removed = {
        leftover,                            // the card root
        "a/b/" + leftover,                   // the folder of a listed file
        "Reports/Daily/" + leftover,         // a folder that receives the stylesheet
        "AppData/Orlo/Reports/" + leftover,  //
    };
    const std::vector<std::string> kept = {
        ".velqa-tmp-short",             // not exactly the pattern
        ".velqa-tmp-ABCDEFGHIJ12",      //
        ".velqa-tmp-abcdefghij123",     //
        "x.velqa-tmp-abcdefghij12",     //
        "Other/" + leftover,            // nothing is staged there
        "Reports/NoStyle/" + leftover,  // no stylesheet, so no copy is made there
        "wifi/" + leftover,             // the WiFi dialog's folder, which may be saving now
        "a/" + leftover,                // a folder along a path, not a file's own
    };
    // The one listed file is already current, so nothing is downloaded in this run; the leftovers
    // must go all the same.
    card.Write("a/b/one.txt", "1");
    card.Write("Reports/Daily/table.css", "style");
    card.Write("Reports/NoStyle/report.html", "r");
    for (const auto& f : removed) {
        card.Write(f, "leftover");
    }
    for (const auto& f : kept) {
        card.Write(f, "keep");
    }
    // These two names fit the pattern in full, but one is a folder and the other a link. Only
    // plain files are removed, and the target of the link is not touched either.
    fs::create_directory(card.Path(".velqa-tmp-folder000000"));
    fs::create_symlink(card.Path("a/b/one.txt"), card.Path(".velqa-tmp-link00000000"));

    Serve({Record("a\\b\\one.txt", "1")}, {});
    const auto out = Run(Job());
    EXPECT_EQ(std::vector<std::string>{BoxLine(
                  "Your software is up to date. No update is required at this time", kInfo)},
              update_test::BoxLines(out.boxes));
    for (const auto& f : removed) {
        EXPECT_FALSE(card.Exists(f)) << f;
    }
    for (const auto& f : kept) {
        EXPECT_EQ("keep", card.Read(f)) << f;
    }
    EXPECT_TRUE(fs::is_directory(card.Path(".velqa-tmp-folder000000")));
    EXPECT_TRUE(fs::is_symlink(card.Path(".velqa-tmp-link00000000")));
    EXPECT_EQ("1", card.Read("a/b/one.txt"));
}

// Where the program lies in relation to the card, and whether the card's logs are then sent.
struct LogRootCase {
    const char* what;
    bool programOnCard;       // the program's file system: the card's, or another one
    const char* programPath;  // the program's path in its file system
    const char* cardFolder;   // the folder the run works on, in the program's file system
    bool uploaded;
};

// What counts is that the program lies directly at the root of the file system that also holds the
// folder of the run. The run itself may work in a folder further down, and the logs still come
// from the root.
TEST_F(UpdateRunTest, LogsAreTakenOnlyFromTheRootOfTheCardThatHoldsTheProgram) {
    const LogRootCase cases[] = {
        {"program at the card's root", true, "velqa", "", true},
        {"program at the card's root, run on a folder of it", true, "velqa", "data", true},
        // The logs at the root of a file system belong to the card only when the program
        // itself lies there: a program in /home/bob/tools on a /home partition took /home/logs.
        {"program in a folder of the card", true, "tools/velqa", "", false},
        {"program in a folder, run there", true, "tools/velqa", "tools", false},
        // Another file system: a home partition, a second stick.
        {"program at the root of another file system", false, "velqa", "", false},
    };
    for (const auto& c : cases) {
        // Two separate file systems, each with a log at its root, so that taking logs from the
        // wrong one shows.
        testsupport::TempCard cardFs("1m");
        testsupport::TempCard otherFs("1m");
        if (!cardFs.mounted() || !otherFs.mounted()) {
            GTEST_SKIP() << "needs tmpfs mounts";
        }
        testsupport::WriteFile(cardFs / "logs/card.log", "card log");
        testsupport::WriteFile(otherFs / "logs/other.log", "not the card's");
        const auto& programFs = c.programOnCard ? cardFs : otherFs;
        testsupport::WriteFile(programFs / c.programPath, "program");
        const fs::path cardFolder = cardFs.path() / c.cardFolder;
        // For an empty cardFolder this is the root itself, which already exists, and
        // create_directories accepts that.
        fs::create_directories(cardFolder);

        testsupport::ScriptedServer service;
        service.On("/script/update.php", Reply::Text(ListAnswer({Record("a.txt", "a")})));
        service.On("/script/get.php", Reply::Text("BFa"));
        service.On("/script/logsetdir.php", Reply::Text("OK"));
        service.On("/script/logupload.php", Reply::Text("OK"));
        driver = update_test::PrepareHeadless(service.BaseUrl());
        UpdateJob job = Job();
        // Setting the program's path is what brings the logs into play; Job() leaves it empty.
        job.modulePath = (programFs / c.programPath).string();
        const auto out = update_test::RunOnCard(*driver, job, cardFolder);

        EXPECT_EQ(std::vector<std::string>{BoxLine("Update complete", kInfo)},
                  update_test::BoxLines(out.boxes))
            << c.what;
        std::size_t uploads = 0;
        for (const auto& r : service.Requests()) {
            // Only the uploads are counted, not the request that sets the folder for them.
            uploads += r.path == "/script/logupload.php" ? 1 : 0;
        }
        EXPECT_EQ(c.uploaded ? 1u : 0u, uploads) << c.what;
        // A log that was uploaded is removed from the card; one that was not stays where it is.
        EXPECT_EQ(!c.uploaded, fs::exists(cardFs / "logs/card.log")) << c.what;
        EXPECT_EQ("not the card's", testsupport::ReadFile(otherFs / "logs/other.log")) << c.what;
    }
}

// The records are compared as the list arrives, before the run sweeps leftovers and uploads
// the logs: a listed file that either removes is still downloaded, as when every comparison
// came after them.
TEST_F(UpdateRunTest, AListedFileThatTheSweepOrTheLogUploadRemovesIsDownloaded) {
    const std::string leftover = ".velqa-tmp-abcdefghij12";
    const struct {
        const char* what;
        std::string onCard;  // also the record's path, with "/" for "\\"
    } cases[] = {
        {"a log that the upload sends and removes", "logs/day.log"},
        {"a leftover temporary file that the sweep removes", leftover},
    };
    for (const auto& c : cases) {
        testsupport::TempCard cardFs("1m");
        if (!cardFs.mounted()) {
            GTEST_SKIP() << "needs tmpfs mounts";
        }
        testsupport::WriteFile(cardFs / "velqa", "program");
        testsupport::WriteFile(cardFs / c.onCard, "same");
        std::string listed = c.onCard;
        std::replace(listed.begin(), listed.end(), '/', '\\');
        testsupport::ScriptedServer service;
        service.On("/script/update.php", Reply::Text(ListAnswer({Record(listed, "same")})));
        service.On("/script/get.php", Reply::Text("BFsame"));
        service.On("/script/logsetdir.php", Reply::Text("OK"));
        service.On("/script/logupload.php", Reply::Text("OK"));
        driver = update_test::PrepareHeadless(service.BaseUrl());
        UpdateJob job = Job(1);
        job.modulePath = (cardFs / "velqa").string();
        const auto out = update_test::RunOnCard(*driver, job, cardFs.path().string());

        EXPECT_TRUE(out.boxes.empty()) << c.what;
        std::vector<std::string> gets;
        for (const auto& r : service.Requests()) {
            if (r.path == "/script/get.php") {
                gets.push_back(r.body);
            }
        }
        EXPECT_EQ((std::vector<std::string>{"f=0", "f=-1"}), gets) << c.what;
        EXPECT_EQ("same", testsupport::ReadFile(cardFs / c.onCard)) << c.what;
    }
}

}  // namespace
