// The fault campaign of the update run. A reference run of a 20-file list on a tmpfs card
// downloads new files into new folders, replaces outdated ones, spreads a new stylesheet,
// uploads and clears the logs and writes "pass.ini" and "ver.dat"; every file-system call it
// makes on the card is numbered. Then the same run is repeated once for every call k, with
// call k failing (EIO, or ENOSPC), with unnamed and with named temporary files (a FAT card).
// After every run:
//  - every file and folder of the card is as it was before the run or as the reference run
//    left it: no final name holds a partial file, "pass.ini" and "ver.dat" are old or new;
//  - no temporary file is left, unless the call that failed was the removal of one: then the
//    next run removes it and completes;
//  - no log is gone unless the service received it;
//  - the run ends, with "Update complete" only when every listed file is new, or with
//    "Cannot create file" for the file that failed, followed by "Update failed".
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "card/file_record.h"
#include "platform/io_fault.h"
#include "platform/safe_write.h"
#include "tests/support/card_snapshot.h"
#include "tests/support/files.h"
#include "tests/support/io_faults.h"
#include "tests/support/scripted_server.h"
#include "tests/support/temp_card.h"
#include "tests/update/list_builder.h"
#include "tests/update/run_harness.h"

namespace {

namespace fs = std::filesystem;
using card::FileRecord;
using testsupport::NumberedCalls;
using testsupport::Reply;
using testsupport::StateOf;
using update_test::Record;

const std::string kOldCredentials = "serial=OLD\r\npass=old\r\n";
const std::string kNewCredentials = testsupport::SealedCredentialsText("S1", "pw");
constexpr const char* kComplete = "Update complete|64";
constexpr const char* kFailed = "Update failed|48";

// One file of the list: where it lies, what the service sends, what the card holds before.
struct ListedFile {
    const char* listPath;
    std::string content;
    std::optional<std::string> onCard;  // nothing: not on the card
    std::uint8_t stampChecked = 0;
    const char* stamp = "";
    const char* storedStamp = nullptr;  // its record in "ver.dat", with the card's digest
};

std::vector<ListedFile> Catalogue() {
    const std::string big(300 * 1024, 'b');  // large enough to be written on a thread of its own
    return {
        {"app.cfg", "config=1\n", "config=1\n"},
        {"readme.txt", "readme, second edition\n", "readme, first edition\n"},
        {"Data\\cur1.bin", "current one", "current one"},
        {"Data\\old1.bin", "new bytes!", "old bytes!"},
        {"Data\\old2.bin", "grown to a longer content", "short"},
        {"Data\\big.bin", big, std::nullopt},
        {"Data\\Sub\\cur3.txt", "current three", "current three"},
        {"Data\\Sub\\new.txt", "new in an existing folder", std::nullopt},
        {"Fonts\\f1.ttf", "font v2", "font v1"},
        {"New\\Deep\\n1.bin", "new one", std::nullopt},
        {"New\\Deep\\n2.bin", "new two", std::nullopt},
        {"New\\n3.txt", "new three", std::nullopt},
        {"Other\\n4.bin", "new four", std::nullopt},
        {"n5.txt", "new five", std::nullopt},
        {"Empty\\zero.bin", "", std::nullopt},
        {"Stamp\\kept.dat", "stamped, kept", "stamped, kept", 1, "s1", "s1"},
        {"Stamp\\changed.dat", "stamped, second", "stamped, first", 1, "v2", "v1"},
        {"Reports\\table.css", "body { color: new }", "body { color: old }"},
        {"Reports\\A\\report.txt", "report", "report"},
        {"Data\\cur2.bin", "current two", "current two"},
    };
}

std::string CardPath(std::string listPath) {
    for (char& c : listPath) {
        c = c == '\\' ? '/' : c;
    }
    return listPath;
}

// The card as the campaign compares it: a sealed pass.ini as what it holds.
testsupport::CardSnapshot Take(const fs::path& card) {
    return testsupport::TakeSnapshot(card, {.readSealedCredentials = true});
}

struct CampaignParam {
    int error;
    bool named;  // temporary files with a name, as on a FAT card
};

std::string ParamName(const ::testing::TestParamInfo<CampaignParam>& info) {
    return std::string(info.param.error == EIO ? "EIO" : "ENOSPC") +
           (info.param.named ? "Named" : "Unnamed");
}

class FaultCampaign : public ::testing::TestWithParam<CampaignParam> {
  protected:
    void SetUp() override {
        card_ = std::make_unique<testsupport::TempCard>("64m");
        if (!card_->mounted()) {
            GTEST_SKIP() << "needs a tmpfs card of its own (the logs lie at its root)";
        }
        files_ = Catalogue();
        std::vector<FileRecord> records;
        for (const auto& f : files_) {
            records.push_back(Record(f.listPath, f.content, f.stampChecked, f.stamp));
        }
        server_.On("/script/update.php", Reply::Text(update_test::ListAnswer(records)));
        server_.On("/script/get.php", [this](const testsupport::RecordedRequest& r) {
            const int index = std::stoi(r.body.substr(2));
            if (index < 0 || index >= static_cast<int>(files_.size())) {
                return Reply::Text("OK");
            }
            return Reply::Text("BF" + files_[static_cast<std::size_t>(index)].content);
        });
        server_.On("/script/logsetdir.php", Reply::Text("OK"));
        server_.On("/script/logupload.php", Reply::Text("OK"));
        platform::ForceNamedTempFilesForTesting(GetParam().named);
    }

    void TearDown() override { platform::ForceNamedTempFilesForTesting(false); }

    // Lays out the card as it is before every run.
    void Lay() {
        const fs::path root = card_->path();
        for (const auto& e : fs::directory_iterator(root)) {
            fs::remove_all(e.path());
        }
        std::vector<FileRecord> stored;
        for (const auto& f : files_) {
            if (f.onCard) {
                testsupport::WriteFile(root / CardPath(f.listPath), *f.onCard);
            }
            if (f.storedStamp != nullptr) {
                stored.push_back(Record(f.listPath, f.onCard.value_or(""), 1, f.storedStamp));
            }
        }
        stored.push_back(Record("app.cfg", "config=0\n"));
        testsupport::WriteFile(root / "ver.dat", update_test::StoredList(stored));
        testsupport::WriteFile(root / "pass.ini", kOldCredentials);
        testsupport::WriteFile(root / "velqa", "the program");
        for (const auto& [path, content] : Logs()) {
            testsupport::WriteFile(root / path, content);
        }
        for (const char* copy :
             {"Reports/A/table.css", "Reports/A/B/table.css", "AppData/Orlo/Reports/table.css"}) {
            testsupport::WriteFile(root / copy, "body { color: old }");
        }
        testsupport::WriteFile(root / "Reports/C/other.css", "left alone");
    }

    static std::map<std::string, std::string> Logs() {
        return {{"logs/a.log", "log a: 1 2 3"},
                {"logs/b.log", "log b: 4 5 6"},
                {"logs/sub/c.log", "log c: 7 8 9"},
                {"logs/sub/deeper/d.log", "log d: 10 11"}};
    }

    // One run with `hook` installed (none: null).
    update_test::RunOutcome Run(platform::IoFaultHook* hook) {
        // The campaign is about the card: its hundreds of runs do not each ask the desktop
        // for a proxy (a helper process per run).
        auto* driver = update_test::PrepareHeadless(server_.BaseUrl(), "direct");
        UpdateJob job;
        job.serial = "S1";
        job.password = "pw";
        job.notify = 1;
        job.modulePath = (card_->path() / "velqa").string();
        std::optional<testsupport::ScopedIoFaults> faults;
        if (hook != nullptr) {
            faults.emplace(hook);
        }
        return update_test::RunOnCard(*driver, job, card_->path());
    }

    // The uploads the service received since request number `from`, as their bodies.
    std::vector<std::string> UploadsSince(std::size_t from) const {
        std::vector<std::string> bodies;
        const auto requests = server_.Requests();
        for (std::size_t i = from; i < requests.size(); ++i) {
            if (requests[i].path == "/script/logupload.php") {
                bodies.push_back(requests[i].body);
            }
        }
        return bodies;
    }

    std::unique_ptr<testsupport::TempCard> card_;
    std::vector<ListedFile> files_;
    testsupport::ScriptedServer server_{std::chrono::seconds(60)};
};

TEST_P(FaultCampaign, EveryFailedCallLeavesTheCardWholeAndTheRunEndsWithItsMessage) {
    const int error = GetParam().error;
    Lay();
    const testsupport::CardSnapshot before = Take(card_->path());

    NumberedCalls reference;
    const auto referenceRun = Run(&reference);
    ASSERT_EQ(std::vector<std::string>{kComplete}, update_test::BoxLines(referenceRun.boxes));
    const testsupport::CardSnapshot after = Take(card_->path());
    ASSERT_TRUE(after.temporaryFiles.empty());
    for (const auto& f : files_) {
        ASSERT_EQ(f.content, after.entries.at(CardPath(f.listPath))) << f.listPath;
    }
    ASSERT_EQ(kNewCredentials, after.entries.at("pass.ini"));
    ASSERT_EQ(0u, after.entries.count("logs/"));
    const int calls = reference.Count();
    ASSERT_GT(calls, 100);

    std::map<std::string, int> tried;  // by kind
    int recovered = 0;
    for (int k = 1; k <= calls; ++k) {
        Lay();
        const std::size_t requestsBefore = server_.RequestCount();
        NumberedCalls hook(k, error);
        const auto out = Run(&hook);
        const auto failed = hook.Failed();
        if (!failed) {
            continue;  // this run made fewer calls (the comparisons ahead of the run vary)
        }
        ++tried[platform::IoCallName(failed->kind)];
        const std::string what = "call " + std::to_string(k) + " of " + std::to_string(calls) +
                                 ": " + platform::IoCallName(failed->kind) + " at " + failed->site +
                                 " failing with " + std::strerror(error);
        const testsupport::CardSnapshot now = Take(card_->path());

        // Every entry is as before the run or as the reference run left it.
        for (const auto& path : testsupport::PathsOf({&before, &after, &now})) {
            const auto got = StateOf(now, path);
            EXPECT_TRUE(got == StateOf(before, path) || got == StateOf(after, path))
                << what << ": " << path << " holds neither its old nor its new content";
        }
        for (const char* stored : {"pass.ini", "ver.dat"}) {
            EXPECT_FALSE(StateOf(now, stored).value_or("").empty()) << what << ": " << stored;
        }

        // A log that is gone was received by the service.
        const auto uploads = UploadsSince(requestsBefore);
        for (const auto& [path, content] : Logs()) {
            if (now.entries.count(path) != 0) {
                continue;
            }
            const std::string name = fs::path(path).filename().string();
            bool sent = false;
            for (const auto& body : uploads) {
                sent = sent || (body.find(content) != std::string::npos &&
                                body.find("filename=\"" + name + "\"") != std::string::npos);
            }
            EXPECT_TRUE(sent) << what << ": " << path << " was deleted unsent";
        }

        // The run ended with its message, and a success is one.
        EXPECT_EQ(0, out.result) << what;
        const auto boxes = update_test::BoxLines(out.boxes);
        if (boxes == std::vector<std::string>{kComplete}) {
            for (const auto& f : files_) {
                EXPECT_EQ(f.content, StateOf(now, CardPath(f.listPath)))
                    << what << ": complete, but " << f.listPath << " is not new";
            }
        } else {
            ASSERT_EQ(2u, boxes.size()) << what << ": " << ::testing::PrintToString(boxes);
            EXPECT_EQ(kFailed, boxes[1]) << what;
            int number = -1;
            ASSERT_EQ(1, std::sscanf(boxes[0].c_str(), "Cannot create file (%d)|0", &number))
                << what << ": " << boxes[0];
            const std::size_t index = number > 1000 ? number - 1001 : number - 1;
            ASSERT_LT(index, files_.size()) << what;
            for (std::size_t i = index; i < files_.size(); ++i) {
                EXPECT_EQ(StateOf(before, CardPath(files_[i].listPath)),
                          StateOf(now, CardPath(files_[i].listPath)))
                    << what << ": " << files_[i].listPath << " changed after the failure";
            }
            EXPECT_EQ(kOldCredentials, StateOf(now, "pass.ini")) << what;
            EXPECT_EQ(StateOf(before, "ver.dat"), StateOf(now, "ver.dat")) << what;
        }

        // No temporary file is left, unless removing it was the call that failed; the next
        // run removes it and completes.
        if (!now.temporaryFiles.empty()) {
            EXPECT_EQ(platform::IoCall::Unlink, failed->kind)
                << what << ": left " << now.temporaryFiles.begin()->first;
            const auto next = Run(nullptr);
            const testsupport::CardSnapshot swept = Take(card_->path());
            EXPECT_TRUE(swept.temporaryFiles.empty())
                << what << ": the next run left " << swept.temporaryFiles.begin()->first;
            const auto nextBoxes = update_test::BoxLines(next.boxes);
            EXPECT_TRUE(nextBoxes == std::vector<std::string>{kComplete} ||
                        nextBoxes ==
                            std::vector<std::string>{
                                "Your software is up to date. No update is required at "
                                "this time|64"})
                << what << ": next run " << ::testing::PrintToString(nextBoxes);
            ++recovered;
        }
        if (::testing::Test::HasFailure()) {
            break;  // one call's report is enough to mend it; the rest would repeat it
        }
    }

    std::string figures;
    int total = 0;
    for (const auto& [kind, count] : tried) {
        figures += " " + kind + "=" + std::to_string(count);
        total += count;
    }
    std::printf(
        "fault campaign (%s, %s temporary files): %d calls in the reference run, %d "
        "fault points tried:%s; %d leftover temporary files removed by the next run\n",
        error == EIO ? "EIO" : "ENOSPC", GetParam().named ? "named" : "unnamed", calls, total,
        figures.c_str(), recovered);
}

INSTANTIATE_TEST_SUITE_P(Faults, FaultCampaign,
                         ::testing::Values(CampaignParam{EIO, false}, CampaignParam{ENOSPC, false},
                                           CampaignParam{EIO, true}, CampaignParam{ENOSPC, true}),
                         ParamName);

}  // namespace
