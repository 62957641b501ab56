// The whole update worker, started from the main window on the headless backend, against the
// reference service in process, on a card that is a tmpfs mount of its own (a plain temporary
// folder where mounting is not allowed; the log upload and the full card need the mount).
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/inotify.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "app/main_dialog.h"
#include "card/file_record.h"
#include "card/settings.h"
#include "net/http_client.h"
#include "platform/card.h"
#include "res/dialogs.h"
#include "service/catalog.h"
#include "service/data_dir.h"
#include "service/update_service.h"
#include "tests/support/card_snapshot.h"
#include "tests/support/files.h"
#include "tests/support/temp_card.h"
#include "texts/texts.h"
#include "ui/headless/headless_backend.h"
#include "update/file_digest.h"
#include "update/update_run.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testsupport::ReadFile;
using testsupport::WriteFile;

// SetUp registers this pair with the service and Press types it by default, so a case passes other
// values only to make the login fail.
constexpr const char* kSerial = "VQTEST01";
constexpr const char* kPassword = "secret-1";
constexpr unsigned kPlain = ui::MB_OK;
constexpr unsigned kWarning = ui::MB_ICONWARNING;
constexpr unsigned kInfo = ui::MB_ICONINFORMATION;

// Text and flags become one string, so a whole list of boxes compares in one EXPECT_EQ and a right
// text with the wrong icon still counts as a difference.
std::string BoxLine(const std::string& text, unsigned flags) {
    return text + "|" + std::to_string(flags);
}

// mkdtemp fills in the X's inside the string itself, so the pattern has to be writable and is also
// the result. A failure is recorded but does not stop the caller.
std::string MakeTempDir(const char* tag) {
    std::string pattern = std::string("/tmp/velqa-e2e-") + tag + "-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
        ADD_FAILURE() << "mkdtemp " << pattern;
    }
    return pattern;
}

// The card, with the program on it.
class Card : public testsupport::TempCard {
  public:
    explicit Card(const std::string& size = "64m") : TempCard(size) {
        WriteFile(Program(), "program");  // the program runs from the card
    }

    std::string Program() const { return (path() / "velqa").string(); }

    // Every entry, hidden names included.
    std::map<std::string, std::string> Tree() const { return testsupport::Tree(path()); }
};

// What one press of "Start update" left behind.
struct WindowRun {
    std::vector<std::string> boxes;
    std::string status;   // box 1001
    std::string counter;  // caption 1009
    std::string visible;  // 1008 1009 1045 1046 as 0/1
    int result = -1;      // DoModal
};

// Each test gets its own data folder and its own service on it. A test lays out a card, calls
// Press for one complete window session, and then compares three things: the boxes and controls in
// the WindowRun, the card's tree, and the requests the service logged.
class UpdateEndToEnd : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(0, net::GlobalInit());
        std::string error;
        // InitDataDir wants a place for its sample unit, which is not used further; the tests log
        // in with the unit added on the next line.
        service::SampleUnit sample;
        ASSERT_TRUE(service::InitDataDir(data, &sample, &error)) << error;
        ASSERT_TRUE(service::AddUnit(data, kSerial, kPassword, &error)) << error;
        StartService();
    }
    void TearDown() override {
        // The service is stopped before its data folder is deleted under it. The error_code
        // overload keeps a failed removal from throwing out of the teardown.
        service_->Stop();
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }

    // Also used in the middle of a test to bring a stopped service back on the same data. Port 0
    // lets the system choose a free port, so the address can differ after each start and has to be
    // read from BaseUrl again.
    void StartService() {
        service_ = std::make_unique<service::UpdateService>(data);
        ASSERT_GT(service_->Start("127.0.0.1", 0), 0) << service_->Error();
    }

    // Installs a new backend and new settings for one window session. The backend belongs to the
    // ui layer afterwards; the returned pointer is only borrowed, and the next call replaces the
    // backend behind it.
    ui::HeadlessBackend* NewDriver() {
        auto backend = std::make_unique<ui::HeadlessBackend>();
        // Taken before the move below, which leaves the unique_ptr empty.
        auto* driver = backend.get();
        driver->SetTimeBudget(120s);
        driver->AnswerBoxes(ui::IDOK);
        ui::SetBackend(std::move(backend));
        texts::SetUiLanguage(texts::kLanguageEnglish);
        Settings settings;
        // Read at every press and not once in SetUp, because a restarted service may listen on
        // another port.
        settings.serverBaseUrl = service_->BaseUrl();
        SetCurrentSettings(settings);
        return driver;
    }

    // Points the window at the test card instead of the real surroundings: the update runs on the
    // given folder, starting a new client only reports success, and the restart comes without
    // delay.
    MainWindowServices Services(const Card& card) {
        MainWindowServices s;
        const std::string folder = card.path();
        s.cardFolder = folder;
        // Without the mount, the drive root would be the machine's own: no log upload then.
        std::string program = card.mounted() ? card.Program() : std::string();
        s.modulePath = [program = std::move(program)] { return program; };
        // The folder is captured by value because the worker calls this long after the local
        // variables here are gone.
        s.runUpdate = [folder](UpdateJob& job) { return RunUpdateOnCard(job, folder); };
        s.startNewClient = [] { return true; };
        s.restartDelayMs = 0;
        return s;
    }

    // Types the credentials, presses "Start update", waits for the worker, reads the window.
    WindowRun Press(const Card& card, const std::string& serial = kSerial,
                    const std::string& password = kPassword) {
        // Comes before the dialog, so that the window is built on the new backend with the current
        // service address.
        auto* driver = NewDriver();
        WindowRun out;
        CTarvexDlg dlg(Services(card));
        // The script is only laid down here and is played while DoModal runs. The controls are
        // read after the worker has finished, when their text is final, and before Escape closes
        // the window.
        driver->When(res::IDD_MAIN)
            .Type(res::IDC_SERIAL, serial)
            .Type(res::IDC_PASSWORD, password)
            .Click(res::IDC_START_UPDATE)
            .WaitUntil([&](ui::CDialog&) { return dlg.FinishedWorkers() == 1; })
            .Do([&](ui::CDialog& d) {
                out.status = d.GetDlgItem(res::IDC_STATUS)->GetWindowText();
                out.counter = d.GetDlgItem(res::IDC_FILE_COUNTER)->GetWindowText();
                for (int id : {res::IDC_FILES_PROGRESS, res::IDC_FILE_COUNTER,
                               res::IDC_FILE_PROGRESS, res::IDC_FILE_PROGRESS_TEXT}) {
                    // Adds one digit per control in the order of the list: "1100" means that the
                    // overall bar and the counter show while the bar and the text of the single
                    // file are hidden.
                    out.visible += d.GetDlgItem(id)->IsWindowVisible() ? '1' : '0';
                }
            })
            .Escape();
        out.result = dlg.DoModal();
        ui::JoinWorkers();
        // EXPECT and not ASSERT, since the ASSERT macros return without a value and so do not
        // compile in a function that returns a WindowRun.
        EXPECT_FALSE(driver->TimedOut());
        for (const auto& b : driver->Boxes()) {
            out.boxes.push_back(BoxLine(b.text, b.flags));
        }
        return out;
    }

    // The service's record of requests since `from`, condensed: "update", "get f=N",
    // "setdir dir=X", "upload name=X".
    std::vector<std::string> Requests(std::size_t from = 0) const {
        std::vector<std::string> out;
        std::istringstream log(ReadFile(data / service::kRequestLogFile));
        std::string line;
        while (std::getline(log, line)) {
            std::istringstream words(line);
            std::string time, addr, method, path, status, bytes, word;
            // A log line starts with six fixed fields; whatever follows is taken as key=value
            // notes, in any number.
            words >> time >> addr >> method >> path >> status >> bytes;
            std::vector<std::string> notes;
            while (words >> word) {
                notes.push_back(word);
            }
            // Gives back the whole note, such as "f=3", not just its value. The "=" in the
            // comparison keeps the key "f" from matching a longer key that starts with the same
            // letter. A missing note gives an empty string.
            const auto note = [&](const std::string& key) {
                for (const auto& n : notes) {
                    if (n.starts_with(key + "=")) {
                        return n;
                    }
                }
                return std::string();
            };
            // Requests for other paths are left out, so positions in the result count condensed
            // entries and not lines of the log.
            if (path == "/script/update.php") {
                out.push_back("update");
            } else if (path == "/script/get.php") {
                out.push_back("get " + note("f"));
            } else if (path == "/script/logsetdir.php") {
                out.push_back("setdir " + note("dir"));
            } else if (path == "/script/logupload.php") {
                out.push_back("upload " + note("name"));
            }
        }
        // `from` is a size that an earlier call returned. The min keeps the start inside the
        // vector, so a `from` beyond the end gives an empty list.
        return std::vector<std::string>(out.begin() + static_cast<long>(std::min(from, out.size())),
                                        out.end());
    }

    // The service writes a request's line once the answer has gone out, so the client may
    // be done before it. Waits (on changes of the file, at most 20 s) until the record since
    // `from` holds `entry`, and returns that record.
    std::vector<std::string> RequestsOnceLogged(const std::string& entry, std::size_t from) const {
        // The watch is in place before the record is first read. A line written between that read
        // and the poll then leaves an event waiting; the other way round, the change could be
        // missed and the wait would run to its end.
        const int fd = ::inotify_init1(IN_CLOEXEC);
        ::inotify_add_watch(fd, (data / service::kRequestLogFile).c_str(), IN_MODIFY);
        // Fixed once for the whole wait: if changes of other entries have used up 5 s, the next
        // poll gets at most 15000 ms.
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        std::vector<std::string> requests = Requests(from);
        while (std::find(requests.begin(), requests.end(), entry) == requests.end()) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd p{fd, POLLIN, 0};
            // The check of the time left comes first because poll takes a negative timeout as
            // "wait forever".
            if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
                ADD_FAILURE() << "the service never logged " << entry;
                break;
            }
            char events[4096];
            (void)::read(fd, events, sizeof events);
            requests = Requests(from);
        }
        ::close(fd);
        // After a timeout this is the record as far as it got, so the caller's comparison still
        // shows what was there.
        return requests;
    }

    // Reads the data folder anew on each call, so a file that a test adds to the catalogue folder
    // is seen by the next call.
    std::vector<service::CatalogEntry> Catalogue() const {
        service::Catalog catalog(data);
        std::vector<std::string> warnings;
        return catalog.Snapshot(&warnings);
    }

    // The position in the catalogue is also the N of "get f=N" and the place of the file's record
    // in ver.dat. List paths are written with backslashes, as in "Config\\device.ini".
    int IndexOf(const std::string& listPath) const {
        const auto entries = Catalogue();
        for (std::size_t i = 0; i < entries.size(); ++i) {
            if (entries[i].listPath == listPath) {
                return static_cast<int>(i);
            }
        }
        ADD_FAILURE() << listPath << " is not in the catalogue";
        return -1;
    }

    // The card as a complete run leaves it: every catalogue file.
    std::map<std::string, std::string> CatalogueFiles() const {
        std::map<std::string, std::string> files;
        for (const auto& e : Catalogue()) {
            std::string path = e.listPath;
            // The list's backslashes become slashes so that the keys match those of Card::Tree.
            std::replace(path.begin(), path.end(), '\\', '/');
            files[path] = ReadFile(e.file);
        }
        return files;
    }

    // A card that already holds every catalogue file.
    void FillCard(const Card& card) const {
        for (const auto& [path, content] : CatalogueFiles()) {
            WriteFile(card / path, content);
        }
    }

  public:  // the failure table's preparations reach the service and its data
    // `data` is initialised from `root`, so `root` has to stay declared before it.
    std::string root = MakeTempDir("service");
    fs::path data = fs::path(root) / "data";
    std::unique_ptr<service::UpdateService> service_;
};

TEST_F(UpdateEndToEnd, FreshCardIsFilledThenNeedsNothing) {
    Card card;
    if (card.mounted()) {
        WriteFile(card / "logs/a.log", "first log");
        WriteFile(card / "logs/sub/deeper/b.log", "deeper log");
    }
    const WindowRun first = Press(card);
    EXPECT_EQ(std::vector<std::string>{BoxLine("Update complete", kInfo)}, first.boxes);

    const auto entries = Catalogue();
    const int n = static_cast<int>(entries.size());
    // The request with f=-1 closes a run, so once it is logged the record of this run is complete.
    const auto requests = RequestsOnceLogged("get f=-1", 0);
    std::vector<std::string> expected = {"update"};
    if (card.mounted()) {
        // The log tree, in the order the walk meets it: a folder is announced on entry.
        ASSERT_GE(requests.size(), 5u);
        // Entry 0 is "update"; the two folders and two files of the log tree account for entries 1
        // to 4.
        std::vector<std::string> logPart(requests.begin() + 1, requests.begin() + 5);
        // The order in which a folder lists its entries is not fixed, so a.log may come before or
        // after the subfolder. Within the subfolder the order is given, as each level holds one
        // entry.
        const std::vector<std::string> nestedFirst = {"setdir dir=sub", "setdir dir=sub/deeper",
                                                      "upload name=b.log", "upload name=a.log"};
        const std::vector<std::string> rootFirst = {"upload name=a.log", "setdir dir=sub",
                                                    "setdir dir=sub/deeper", "upload name=b.log"};
        EXPECT_TRUE(logPart == nestedFirst || logPart == rootFirst)
            << ::testing::PrintToString(logPart);
        // The order that was met goes into the expectation, so the full comparison below checks
        // everything around it.
        expected.insert(expected.end(), logPart.begin(), logPart.end());
        EXPECT_FALSE(fs::exists(card / "logs")) << "sent files deleted, emptied folders removed";
        EXPECT_EQ("deeper log", ReadFile(data / "logs" / kSerial / "sub/deeper/b.log"));
    }
    // With three files this gives "get f=0", "get f=1" and "get f=2", followed by the closing "get
    // f=-1".
    for (int i = 0; i < n; ++i) {
        expected.push_back("get f=" + std::to_string(i));
    }
    expected.push_back("get f=-1");
    EXPECT_EQ(expected, requests);

    // Not const, because the lookups use operator[]: a missing file then reads as empty text and
    // fails the comparison with its path instead of throwing.
    auto tree = card.Tree();
    for (const auto& [path, content] : CatalogueFiles()) {
        EXPECT_EQ(content, tree[path]) << path;
    }
    EXPECT_EQ(tree["Reports/table.css"], tree["AppData/Orlo/Reports/table.css"]);
    EXPECT_TRUE(tree["pass.ini"].starts_with(std::string("serial=") + kSerial + "\r\n"));
    // One record of fixed size for each catalogue file, with nothing before or after them.
    EXPECT_EQ(std::size_t(n) * card::kRecordSize, tree["ver.dat"].size());
    EXPECT_TRUE(first.status.starts_with("Connecting to server.. \r\nDownloading file: "));
    EXPECT_TRUE(first.status.ends_with(" OK\r\n\r\n"));
    EXPECT_EQ(std::to_string(n) + "/" + std::to_string(n) + " Files", first.counter);
    // After a successful run the two controls for the single file are hidden again; a failed run
    // leaves them showing.
    EXPECT_EQ("1100", first.visible);

    // Counted after the first run's closing request was seen in the log, so everything from here
    // on belongs to the second press.
    const std::size_t before = Requests().size();
    const WindowRun second = Press(card);
    EXPECT_EQ(std::vector<std::string>{BoxLine(
                  "Your software is up to date. No update is required at this time", kInfo)},
              second.boxes);
    // No file is requested in between: the comparison with the card alone settles that nothing is
    // needed.
    EXPECT_EQ((std::vector<std::string>{"update", "get f=-1"}),
              RequestsOnceLogged("get f=-1", before));
    EXPECT_EQ(tree, card.Tree()) << "nothing written, not even pass.ini or ver.dat";
    EXPECT_EQ("Connecting to server.. \r\n", second.status);
}

TEST_F(UpdateEndToEnd, BatchModeRunsWithStoredCredentialsAndCloses) {
    Card card;
    // Here the password is stored in plain form; the last check of this test expects the run to
    // have rewritten the file with a "sealed=" entry.
    WriteFile(card / "pass.ini",
              std::string("serial=") + kSerial + "\r\npass=" + kPassword + "\r\n");
    auto* driver = NewDriver();
    CTarvexDlg dlg(Services(card));
    dlg.m_bAutoStart = true;
    dlg.m_bBatch = true;
    // No steps are scripted for this window, so it has to start the run and close itself. If it
    // did not, the driver's time budget would be the only limit.
    EXPECT_EQ(0, dlg.DoModal()) << "closed by the restart request of the batch run";
    ui::JoinWorkers();
    EXPECT_TRUE(driver->Boxes().empty());
    const auto tree = card.Tree();
    for (const auto& [path, content] : CatalogueFiles()) {
        EXPECT_EQ(content, tree.at(path)) << path;
    }
    EXPECT_NE(std::string::npos, tree.at("pass.ini").find("sealed="));
}

// One content of ver.dat and whether device.ini has to be fetched because of it.
struct StampCase {
    const char* what;
    // The records of ver.dat, from the record the service sends for device.ini.
    std::function<std::vector<card::FileRecord>(const card::FileRecord&)> stored;
    bool downloaded;
};

TEST_F(UpdateEndToEnd, StampCheckedRecordsAreJudgedAgainstVerDat) {
    const std::string listPath = "Config\\device.ini";
    // These 34 bytes differ from the catalogue's file but have its size, so the size cannot give
    // the difference away and the decision rests on the stamp and the digests.
    const std::string local = "[device]\nbrightness=9\nlanguage=ja\n";  // the unit's own
    std::optional<card::FileRecord> sent;
    for (const auto& e : Catalogue()) {
        if (e.listPath == listPath) {
            ASSERT_TRUE(e.stampChecked);
            ASSERT_EQ(local.size(), e.size) << "the local copy keeps the catalogue's size";
            // Builds the record of device.ini from the catalogue entry field by field; the cases
            // vary copies of it.
            card::FileRecord r;
            card::SetPathText(r, e.listPath);
            r.size = e.size;
            std::copy(e.stamp.begin(), e.stamp.end(), r.stamp.begin());
            r.stampChecked = 1;
            std::copy(e.digest.begin(), e.digest.end(), r.digest.begin());
            sent = r;
        }
    }
    // The cases dereference `sent`, so the test has to end here if the catalogue lacks the file.
    ASSERT_TRUE(sent);
    unsigned char localDigest[16];
    {
        // A card of its own, gone at the end of the block, just to run the updater's own digest
        // function over the local text.
        Card scratch;
        WriteFile(scratch / "f", local);
        platform::UniqueFd fd;
        ASSERT_EQ(0, platform::OpenCardRoot(scratch.path(), &fd));
        ASSERT_TRUE(update::FileDigest(fd.Get(), "f", localDigest));
    }
    // Makes a record that vouches for the card's present file: the service's stamp together with
    // the digest of the local text. The record comes in by value, so `sent` stays unchanged for
    // the other cases.
    const auto withLocalDigest = [&](card::FileRecord r, std::string_view path) {
        card::SetPathText(r, path);
        std::copy(std::begin(localDigest), std::end(localDigest), r.digest.begin());
        return r;
    };
    const auto otherStamp = [](card::FileRecord r) {
        // XOR with a value other than zero changes the byte whatever it was, so the stamps are
        // sure to differ.
        r.stamp[0] ^= 0x55;
        return r;
    };
    // The file is kept only when the first record that matches by path or base name has the
    // service's stamp and the digest of the file on the card. The last case stores the catalogue's
    // digest while the card holds the local text, so it downloads.
    const StampCase cases[] = {
        {"no ver.dat", [](const card::FileRecord&) { return std::vector<card::FileRecord>{}; },
         true},
        {"stored by path",
         [&](const card::FileRecord& r) {
             return std::vector<card::FileRecord>{withLocalDigest(r, listPath)};
         },
         false},
        {"stored by base name",
         [&](const card::FileRecord& r) {
             return std::vector<card::FileRecord>{withLocalDigest(r, "device.ini")};
         },
         false},
        {"stamp mismatch",
         [&](const card::FileRecord& r) {
             return std::vector<card::FileRecord>{otherStamp(withLocalDigest(r, listPath))};
         },
         true},
        {"first match decides",
         [&](const card::FileRecord& r) {
             // The second record alone would spare the download, as in "stored by path". The first
             // also matches, by base name, and its wrong stamp settles the matter.
             return std::vector<card::FileRecord>{otherStamp(withLocalDigest(r, "device.ini")),
                                                  withLocalDigest(r, listPath)};
         },
         true},
        {"stored digest is not the card's",
         [&](const card::FileRecord& r) { return std::vector<card::FileRecord>{r}; }, true},
    };
    for (const auto& c : cases) {
        // All other files already agree with the catalogue, so device.ini alone decides between
        // the two boxes.
        Card card;
        FillCard(card);
        WriteFile(card / "Config/device.ini", local);
        const auto stored = c.stored(*sent);
        // An empty list means no ver.dat at all, not an empty one.
        if (!stored.empty()) {
            std::string bytes;
            for (const auto& r : stored) {
                bytes += card::StoredBytes(r);
            }
            WriteFile(card / "ver.dat", bytes);
        }
        // The cases share one service and one log, so each looks only at the entries after its own
        // start.
        const std::size_t before = Requests().size();
        const WindowRun run = Press(card);
        const auto requests = RequestsOnceLogged("get f=-1", before);
        const std::string get = "get f=" + std::to_string(IndexOf(listPath));
        EXPECT_EQ(c.downloaded, std::find(requests.begin(), requests.end(), get) != requests.end())
            << c.what;
        EXPECT_EQ(c.downloaded ? CatalogueFiles()["Config/device.ini"] : local,
                  ReadFile(card / "Config/device.ini"))
            << c.what;
        EXPECT_EQ(std::vector<std::string>{BoxLine(
                      c.downloaded ? "Update complete"
                                   : "Your software is up to date. No update is required at this "
                                     "time",
                      kInfo)},
                  run.boxes)
            << c.what;
        if (c.downloaded) {
            // The new ver.dat holds what was written: the catalogue's digest now.
            const std::string verDat = ReadFile(card / "ver.dat");
            // Records are 284 bytes long and stand in catalogue order, so the record of index 2
            // starts at byte 568.
            const auto index = static_cast<std::size_t>(IndexOf(listPath));
            const auto record =
                card::FileRecordFromStored(std::string_view(verDat).substr(index * 284, 284));
            ASSERT_TRUE(record) << c.what;
            EXPECT_EQ(sent->digest, record->digest) << c.what;
        }
    }
}

struct FailureCase {
    const char* what;
    // Runs before the card's tree is recorded, so the obstacles it places count as part of the
    // card's earlier state.
    std::function<void(UpdateEndToEnd&, Card&)> prepare;
    std::string serial, password;
    std::vector<std::string> boxes;
    bool closes;  // the run got as far as the closing request
};

TEST_F(UpdateEndToEnd, FailuresShowTheirBoxesAndLeaveTheCardAsItWas) {
    const std::string failed = BoxLine("Update failed", kWarning);
    const int docs = IndexOf(
        "Docs\\\xC3\x9C"
        "bersicht.txt");
    const int version = IndexOf("App\\version.txt");
    const FailureCase cases[] = {
        {"no password",
         [](UpdateEndToEnd&, Card&) {},
         kSerial,
         "",
         {BoxLine("Need User ID and Password", kPlain)},
         false},
        {"wrong password",
         [](UpdateEndToEnd&, Card&) {},
         kSerial,
         "not-the-password",
         {BoxLine("Incorrect serial number or password", kPlain)},
         false},
        {"unknown unit",
         [](UpdateEndToEnd&, Card&) {},
         "VQ999999",
         kPassword,
         {BoxLine("Incorrect serial number or password", kPlain)},
         false},
        {"service down",
         [](UpdateEndToEnd& t, Card&) { t.service_->Stop(); },
         kSerial,
         kPassword,
         {BoxLine("Cannot connect to server", kPlain)},
         false},
        {"file in the way of a folder",
         [](UpdateEndToEnd&, Card& card) { WriteFile(card / "Docs", "not a folder"); },
         kSerial,
         kPassword,
         {BoxLine("Cannot create file (" + std::to_string(1001 + docs) + ")", kPlain), failed},
         true},
        {"folder in the way of a file",
         [](UpdateEndToEnd&, Card& card) { fs::create_directories(card / "App/version.txt"); },
         kSerial,
         kPassword,
         {BoxLine("Cannot create file (" + std::to_string(version + 1) + ")", kPlain), failed},
         true},
        // Last: once a newer client is published, every later update request gets it.
        {"newer client published, unsigned",
         [](UpdateEndToEnd& t, Card& card) {
             // The first bytes of an x86-64 ELF program, and no signature.
             std::string elf(
                 "\x7f"
                 "ELF\x02\x01\x01",
                 7);
             elf.resize(16, '\0');
             elf += std::string("\x02\0\x3e\0", 4);
             WriteFile(card / "new-client.bin", elf + "client");
             std::string error;
             ASSERT_TRUE(service::PublishClient(t.data, 311, card / "new-client.bin", &error,
                                                service::ClientPlatform::Linux))
                 << error;
             fs::remove(card / "new-client.bin");
         },
         kSerial,
         kPassword,
         {BoxLine("Error downloading data", kPlain)},
         false},
    };
    for (const auto& c : cases) {
        Card card;
        c.prepare(*this, card);
        const auto before = card.Tree();
        const std::size_t requestsBefore = Requests().size();
        const WindowRun run = Press(card, c.serial, c.password);
        EXPECT_EQ(c.boxes, run.boxes) << c.what;
        const auto requests =
            c.closes ? RequestsOnceLogged("get f=-1", requestsBefore) : Requests(requestsBefore);
        EXPECT_EQ(c.closes, !requests.empty() && requests.back() == "get f=-1") << c.what;
        auto after = card.Tree();
        EXPECT_FALSE(after.contains("pass.ini")) << c.what;
        EXPECT_FALSE(after.contains("ver.dat")) << c.what;
        for (const auto& [path, content] : before) {
            EXPECT_EQ(content, after[path]) << c.what << ": " << path;
        }
        if (!c.closes) {
            EXPECT_EQ(before, after) << c.what;
        }
        if (std::string(c.what) == "service down") {
            StartService();
        }
    }
}

TEST_F(UpdateEndToEnd, ThirdRecordFailingStillClosesAndSpreadsTheStylesheet) {
    // A stylesheet that the list names first, so that it is downloaded before the failure.
    WriteFile(data / service::kCatalogDir / "Aa/table.css", "early style");
    const auto entries = Catalogue();
    // The rest relies on this order: index 0 is the early stylesheet and index 2 the file that
    // fails.
    ASSERT_EQ("Aa\\table.css", entries.at(0).listPath);
    std::string third = entries.at(2).listPath;
    std::replace(third.begin(), third.end(), '\\', '/');

    Card card;
    // Of the three stylesheets on the card, the one in Reports is the source: its text replaces
    // the older one in Reports/Old and reaches AppData, while the freshly downloaded Aa/table.css
    // keeps its own.
    WriteFile(card / "Reports/table.css", "card style");
    WriteFile(card / "Reports/Old/table.css", "older style");
    fs::create_directories(card / third);  // a folder where the third file belongs
    const WindowRun run = Press(card);

    EXPECT_EQ((std::vector<std::string>{BoxLine("Cannot create file (3)", kPlain),
                                        BoxLine("Update failed", kWarning)}),
              run.boxes);
    const auto requests = RequestsOnceLogged("get f=-1", 0);
    // The entry before the closing request. The third file was still asked for, as its creation
    // fails only on the card, and nothing after it was.
    EXPECT_EQ("get f=2", requests.at(requests.size() - 2)) << "records 4 to N not looked at";
    EXPECT_EQ("get f=-1", requests.back());
    EXPECT_EQ("early style", ReadFile(card / "Aa/table.css"));
    EXPECT_EQ("card style", ReadFile(card / "Reports/Old/table.css"));
    EXPECT_EQ("card style", ReadFile(card / "AppData/Orlo/Reports/table.css"));
    // The run broke off in the middle of a file, so the controls for the single file still show,
    // the status ends in an unfinished line and the counter stays at the two completed files.
    EXPECT_EQ("1111", run.visible);
    EXPECT_TRUE(run.status.ends_with(" bytes:")) << run.status;
    EXPECT_EQ("2/" + std::to_string(entries.size()) + " Files", run.counter);
}

TEST_F(UpdateEndToEnd, FullCardKeepsThePreviousFileAndLeavesNoTemporaryFile) {
    Card card("64k");  // 16 pages: the small files and the old copy leave less than 64 KiB
    if (!card.mounted()) {
        GTEST_SKIP() << "needs a tmpfs mount";
    }
    const std::string diag = "App/Modules/diag.bin";
    // Everything but diag.bin already has the catalogue's content, so it is the one file to
    // download and the lack of space can hit nothing else.
    for (const auto& [path, content] : CatalogueFiles()) {
        WriteFile(card / path, path == diag ? std::string("previous diag") : content);
    }
    struct statvfs freeBefore {};
    ASSERT_EQ(0, ::statvfs(card.path().c_str(), &freeBefore));
    // Free blocks times block size gives bytes. The test depends on diag.bin not fitting into
    // them, so it stops here if the card has more room than planned.
    ASSERT_LT(freeBefore.f_bfree * freeBefore.f_frsize, 64u * 1024);
    const auto before = card.Tree();

    const WindowRun run = Press(card);
    const int index = IndexOf("App\\Modules\\diag.bin");
    EXPECT_EQ((std::vector<std::string>{
                  BoxLine("Cannot create file (" + std::to_string(index + 1) + ")", kPlain),
                  BoxLine("Update failed", kWarning)}),
              run.boxes);
    EXPECT_EQ(before, card.Tree()) << "previous file intact, nothing else written";
    struct statvfs freeAfter {};
    ASSERT_EQ(0, ::statvfs(card.path().c_str(), &freeAfter));
    // A temporary file without a name would not appear in the tree; the count of free blocks is
    // what would reveal it.
    EXPECT_EQ(freeBefore.f_bfree, freeAfter.f_bfree) << "no unnamed temporary file holds space";
}

}  // namespace
