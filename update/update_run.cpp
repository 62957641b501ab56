#include "update/update_run.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "card/credentials.h"
#include "card/file_record.h"
#include "card/settings.h"
#include "logs/log_upload.h"
#include "net/http_client.h"
#include "net/proxy_discovery.h"
#include "net/service_contract.h"
#include "platform/card.h"
#include "platform/file_names.h"
#include "platform/files.h"
#include "platform/md5.h"
#include "platform/safe_write.h"
#include "platform/utf.h"
#include "texts/text_ids.h"
#include "texts/texts.h"
#include "ui/window.h"
#include "update/client_update.h"
#include "update/own_files.h"
#include "update/record_compare.h"
#include "update/stylesheet.h"
#include "update/update_request.h"

namespace update {
namespace {

namespace contract = net::contract;
using namespace texts::ids;

constexpr char kLogFolder[] = "logs";
constexpr char kLogPattern[] = "*.*";

// How much longer than its record's size a file's content may grow before the answer counts as
// endless: the length is not checked otherwise (a file may have changed since the list was
// made), but an answer that never ends must not hold the run and fill the card.
constexpr std::uint64_t kMaxExcessContentBytes = std::uint64_t{64} * 1024 * 1024;
// The closing request's answer is not read; a longer one than this is not even taken.
constexpr std::uint64_t kMaxClosingAnswerBytes = 64 * 1024;
// Room a download leaves free beside its own content while others wait for their names (the
// folders it may need, the card's own bookkeeping).
constexpr std::uint64_t kBatchSpareBytes = 1024 * 1024;

// The FileKey of `recordPath` as a card that ignores case compares it: each component as
// platform::ComparableName gives it, each followed by "/" ("Docs\\README.txt" and
// "docs/readme.txt" have one key).
std::string ComparableFileKey(std::string_view recordPath) {
    const std::string key = FileKey(recordPath);
    std::string folded;
    for (std::size_t start = 0; start <= key.size();) {
        const std::size_t end = std::min(key.find('/', start), key.size());
        folded += platform::ComparableName(std::string_view(key).substr(start, end - start));
        folded += '/';
        start = end + 1;
    }
    return folded;
}

// The first component of a record path that names a folder or file (not "" nor "."), as
// FileKey takes it: "logs" for "logs\\a.log", ".\\logs\\a.log" and "\\logs/a.log".
std::string_view FirstComponent(std::string_view path) {
    for (std::size_t start = 0; start < path.size();) {
        const std::size_t end = std::min(path.find_first_of("\\/", start), path.size());
        const std::string_view part = path.substr(start, end - start);
        if (!part.empty() && part != ".") {
            return part;
        }
        start = end + 1;
    }
    return {};
}

// `format` with its first "%d" replaced by `value` (any size, so a long answer is reported
// whole).
std::string FillNumber(const char* format, long long value) {
    std::string text(format);
    if (const auto at = text.find("%d"); at != std::string::npos) {
        text.replace(at, 2, std::to_string(value));
    }
    return text;
}

void ShowBox(const std::string& text, unsigned flags) {
    ui::MessageBox(text, flags);
}

static_assert(card::kDigestSize == platform::kMd5Size);

// Writes the content of one download into a temporary file on the card and digests it as it
// arrives. Once the content outgrows one block, the digest and the writing each move to a
// thread of their own, so that receiving, digesting and writing overlap on the processors
// there are; blocks are recycled, so at most kQueuedBlocks + 1 blocks are held whatever the
// file's size. A small file is digested and written on the receiving thread, in Finish().
class ContentWriter {
  public:
    explicit ContentWriter(int stageFolderFd) { error_ = staged_.Open(stageFolderFd); }
    ~ContentWriter() { Stop(); }
    ContentWriter(const ContentWriter&) = delete;
    ContentWriter& operator=(const ContentWriter&) = delete;

    // Appends content. False once the card has refused it (see Error()).
    bool Append(const char* data, std::size_t size) {
        while (size > 0 && error_.load() == 0) {
            if (current_.capacity() < kBlockBytes) {
                current_.reserve(kBlockBytes);
            }
            const std::size_t n = std::min(size, kBlockBytes - current_.size());
            current_.append(data, n);
            data += n;
            size -= n;
            if (current_.size() == kBlockBytes) {
                HandOver();
            }
        }
        return error_.load() == 0;
    }

    // Digests and writes what is left and waits until everything is written. 0 or an errno
    // value.
    int Finish() {
        if (!threads_.empty()) {
            if (!current_.empty()) {
                HandOver();
            }
            Stop();
        } else if (!current_.empty()) {
            md5_.Update(current_.data(), current_.size());
            Write(current_);
            current_.clear();
        }
        return error_.load();
    }

    // After Finish(): gives the content its final name `name` in `folderFd` (or has it wait
    // in `batch` under `tag`).
    int Commit(int folderFd, const std::string& name, platform::CommitBatch* batch,
               std::uint64_t tag) {
        return staged_.Commit(folderFd, name, batch, tag);
    }

    // After Finish(): the MD5 of the content, when it could be computed.
    bool Digest(unsigned char out[card::kDigestSize]) { return md5_.Final(out); }

    int Error() const { return error_.load(); }

  private:
    static constexpr std::size_t kBlockBytes = 256 * 1024;
    static constexpr std::size_t kQueuedBlocks = 3;

    // A block handed over, until both the digest and the writing are done with it.
    struct Block {
        std::string bytes;
        bool digested = false;
        bool written = false;
    };
    enum class Task { Digest, Write };

    void Write(const std::string& bytes) {
        if (error_.load() != 0) {
            return;
        }
        if (const int e = staged_.Write(bytes)) {
            error_ = e;
        }
    }

    void HandOver() {
        std::unique_lock lock(mutex_);
        if (threads_.empty()) {
            threads_.emplace_back([this] { Work(Task::Digest); });
            threads_.emplace_back([this] { Work(Task::Write); });
        }
        changed_.wait(lock, [this] { return queued_.size() < kQueuedBlocks; });
        queued_.push_back(Block{std::move(current_)});
        current_ = std::string();
        if (!spare_.empty()) {
            current_ = std::move(spare_.back());
            spare_.pop_back();
            current_.clear();
        }
        changed_.notify_all();
    }

    // The digest thread and the writing thread: each takes the blocks in order. A deque keeps
    // its elements in place when its ends change, so a block is used outside the lock.
    void Work(Task task) {
        const auto done = [task](Block& b) -> bool& {
            return task == Task::Digest ? b.digested : b.written;
        };
        std::unique_lock lock(mutex_);
        for (;;) {
            Block* next = nullptr;
            changed_.wait(lock, [&] {
                for (Block& b : queued_) {
                    if (!done(b)) {
                        next = &b;
                        return true;
                    }
                }
                return ending_;
            });
            if (next == nullptr) {
                return;
            }
            lock.unlock();
            if (task == Task::Digest) {
                md5_.Update(next->bytes.data(), next->bytes.size());
            } else {
                Write(next->bytes);
            }
            lock.lock();
            done(*next) = true;
            while (!queued_.empty() && queued_.front().digested && queued_.front().written) {
                spare_.push_back(std::move(queued_.front().bytes));
                queued_.pop_front();
            }
            changed_.notify_all();
        }
    }

    // Lets both threads finish the blocks handed over, and joins them.
    void Stop() {
        if (threads_.empty()) {
            return;
        }
        {
            std::lock_guard lock(mutex_);
            ending_ = true;
        }
        changed_.notify_all();
        for (std::thread& t : threads_) {
            t.join();
        }
        threads_.clear();
    }

    platform::Md5 md5_;
    platform::StagedFile staged_;
    std::atomic<int> error_{0};
    std::string current_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Block> queued_;
    std::vector<std::string> spare_;
    bool ending_ = false;
    std::vector<std::thread> threads_;
};

// One answer of "/script/get.php", taken as it streams in: the "BF" prefix is checked, and
// the content goes through a ContentWriter (never whole into memory), so the digest of what
// was written needs no second read of the file. An answer without the prefix is counted to
// its end but not kept. Content that the card refuses (a write-protected or full card) is
// read to its end too and dropped, so that the run reports the answer's length and then the
// step that failed, in the order a run that held the answer in memory would. A content that
// grows past its limit is no file of the list (an endless answer): the transfer is aborted.
class FileDownload {
  public:
    FileDownload(int stageFolderFd, std::uint64_t limit)
        : stageFolderFd_(stageFolderFd), limit_(limit) {}

    // The client's sink. Refuses only content past the limit.
    bool Consume(const char* data, std::size_t size) {
        received_ += size;
        if (received_ > limit_ + contract::kFilePrefix.size()) {
            return false;
        }
        while (prefixLength_ < prefix_.size() && size > 0) {
            prefix_[prefixLength_++] = *data++;
            --size;
        }
        if (prefixLength_ < prefix_.size() || !HasPrefix()) {
            return true;
        }
        if (!writer_) {
            // Made at the prefix, so that an answer of "BF" alone gives an empty file.
            writer_ = std::make_unique<ContentWriter>(stageFolderFd_);
        }
        if (size > 0 && writer_->Error() == 0) {
            (void)writer_->Append(data, size);
        }
        return true;
    }

    // Finishes writing. 0 or an errno value.
    int Finish() { return writer_ ? writer_->Finish() : EIO; }
    int Commit(int folderFd, const std::string& name, platform::CommitBatch* batch,
               std::uint64_t tag) {
        return writer_ ? writer_->Commit(folderFd, name, batch, tag) : EIO;
    }
    bool Digest(unsigned char out[card::kDigestSize]) { return writer_ && writer_->Digest(out); }

    std::uint64_t Received() const { return received_; }
    bool HasPrefix() const {
        return prefixLength_ == prefix_.size() &&
               std::string_view(prefix_.data(), prefix_.size()) == contract::kFilePrefix;
    }

  private:
    int stageFolderFd_;
    std::uint64_t limit_;
    std::array<char, 2> prefix_{};
    std::size_t prefixLength_ = 0;
    std::uint64_t received_ = 0;
    std::unique_ptr<ContentWriter> writer_;
};

// Ends the comparisons of a run (joins their threads) when it goes out of scope.
struct ComparerStop {
    std::optional<RecordComparer>& comparer;
    ~ComparerStop() { comparer.reset(); }
};

// Everything one run holds. Local to the worker thread.
class Run {
  public:
    Run(UpdateJob& job, const std::string& cardFolder)
        : job_(job),
          state_(GetProgressState()),
          cardFolder_(cardFolder),
          baseUrl_(CurrentSettings().serverBaseUrl),
          proxySetting_(CurrentSettings().proxy) {}

    int Execute();

  private:
    bool HandleRecord(std::size_t index);
    bool Download(std::size_t index, card::FileRecord& record);
    bool RefuseOwnFile(std::size_t index, const card::FileRecord& record);
    bool IsSameCardFile(const std::string& a, const std::string& b);
    void ReportCaseTwin(const std::string& path);
    void ReportCurrent();
    bool RemoveLeftoverTempFiles();
    bool UploadLogs();
    void SendClosingRequest();
    const card::StoredListIndex* LoadStoredList();
    void PrepareRequest(long long fileIndex);
    bool CommitWaitingFiles(bool report = true);
    void FinishRun(bool store);

    UpdateJob& job_;
    ProgressState& state_;
    std::string cardFolder_;
    std::string baseUrl_;
    std::string proxySetting_;
    platform::UniqueFd root_;
    net::CHttpClient mainClient_;
    net::CHttpClient secondClient_;
    std::vector<card::FileRecord> records_;
    std::optional<card::StoredListIndex> stored_;
    std::optional<RecordComparer> comparer_;
    std::optional<OwnFiles> ownFiles_;
    std::size_t downloads_ = 0;
    bool stylesheetFlag_ = false;
    // The downloads' commits, made durable as a whole before "ver.dat" names them. On FAT the
    // downloads wait there for their names (tagged with their index); waitingKeys_ holds the
    // FileKey of each waiting one.
    platform::CommitBatch commits_;
    std::unordered_set<std::string> waitingKeys_;
    // Each path as a card that ignores case sees it: its first record, and whether the run has
    // written its file.
    struct FoldedPath {
        std::size_t first = 0;
        bool written = false;
    };
    std::unordered_map<std::string, FoldedPath> foldedPaths_;
    FileProgress progress_{&job_};
};

int Run::Execute() {
    if (job_.serial.empty() || job_.password.empty()) {
        ShowBox(texts::GetText(kTextNeedCredentials), ui::MB_OK);
        return 0;
    }
    state_.filesDone = 0;
    ReplaceStatusText(job_.hwnd, ConnectingStatusText(baseUrl_));

    // Asked once per run, before the first request; both clients get what it finds.
    net::ApplyCommandProxy(baseUrl_, proxySetting_, {&mainClient_, &secondClient_});
    // A card folder that cannot be opened makes every card operation fail below: each record
    // differs and its download ends in "Cannot create file".
    platform::OpenCardRoot(cardFolder_, &root_);
    // A list is converted as it arrives, so it is never held as text and as records at once,
    // and its records are compared with the card as they come (the comparison reads the card
    // and changes nothing; a list that turns out invalid has its comparisons dropped).
    UpdateAnswer answer;
    const ComparerStop stopComparer{comparer_};  // before the answer's records go
    answer.OnRecordsArrived(
        [this](const card::FileRecord* records, std::size_t arrived, std::size_t listed) {
            if (!comparer_) {
                comparer_.emplace(root_.Get(), listed, [this] { return LoadStoredList(); });
            }
            comparer_->Available(records, arrived);
        });
    if (SendUpdateRequest(job_, mainClient_, baseUrl_, answer) != 0) {
        ShowBox(texts::GetText(kTextCannotConnect), ui::MB_OK);
        return 0;
    }
    if (answer.Length() < 2) {
        ShowBox(texts::GetText(kTextInvalidResponse), ui::MB_OK);
        return 0;
    }
    switch (answer.Kind()) {
        case contract::kAnswerClientUpdate:
            return ClientUpdateStep(job_, answer.Text(), secondClient_, cardFolder_);
        case contract::kAnswerRefused:
            ShowBox(texts::GetText(kTextRefused), ui::MB_OK);
            return 0;
        case contract::kAnswerList:
            break;
        default:
            ShowBox(texts::GetText(kTextInvalidResponse), ui::MB_ICONWARNING);
            return 0;
    }

    if (comparer_) {
        comparer_->Available(nullptr, 0);  // the records move, or go with an invalid list
    }
    FileListResult list = answer.TakeList();
    if (list.status != FileListResult::Status::Accepted) {
        comparer_.reset();
    }
    if (list.status == FileListResult::Status::Invalid) {
        ShowBox(list.message, list.boxFlags);
        return 0;
    }
    state_.filesTotal = list.count;
    if (list.status == FileListResult::Status::OutOfMemory) {
        ShowBox(list.message, list.boxFlags);
        return 1;
    }
    records_ = std::move(list.records);
    if (!comparer_) {
        comparer_.emplace(root_.Get(), records_.size(), [this] { return LoadStoredList(); });
    }
    comparer_->Available(records_.data(), records_.size());
    // The service took the credentials: those typed at the console's prompt are kept now.
    if (job_.storeWhenListed != 0) {
        card::StoreCredentials(job_.serial, job_.password, cardFolder_);
    }
    ownFiles_.emplace(root_.Get(), job_.modulePath, CurrentSettings().trustedPublisher);

    // What the sweep and the log upload remove was there when the comparisons began: the files
    // they may have reached are compared again.
    if (RemoveLeftoverTempFiles()) {
        comparer_->Changed([](const card::FileRecord&) { return true; });
    }
    if (UploadLogs()) {
        comparer_->Changed(
            [logs = platform::ComparableName(kLogFolder)](const card::FileRecord& r) {
                const std::string path = CardPathOf(r);
                return platform::ComparableName(FirstComponent(path)) == logs;
            });
    }
    mainClient_.SetProgressHandler(&FileProgressHandler, &progress_);
    ShowRunControls(job_.hwnd);

    bool failed = true;
    std::size_t index = 0;
    while (index < records_.size() && HandleRecord(index)) {
        ++index;
    }
    // The downloads still waiting take their names (reported only when nothing failed before).
    const bool committed = CommitWaitingFiles(index == records_.size());
    comparer_.reset();
    if (index == records_.size() && committed) {
        failed = false;
    }
    stored_.reset();
    mainClient_.SetProgressHandler(nullptr);

    // Nothing below waits for the closing request's answer, which is not read: it goes out on a
    // thread of its own (the main client is left to it until then), and the run waits for it
    // only at its very end, so that it is answered before the run is over.
    std::optional<std::jthread> closing;
    try {
        closing.emplace([this] { SendClosingRequest(); });
    } catch (const std::system_error&) {
        SendClosingRequest();  // no thread to be had: in turn
    }
    if (stylesheetFlag_) {
        DistributeStylesheet(root_.Get());
    }
    // Every download is durable by itself; what is left (on FAT, the clusters the replaced
    // files gave back) is written before "ver.dat" names the files. A card that fails this
    // flush gets no new "pass.ini" and "ver.dat": the next run digests its files afresh.
    const bool flushed = commits_.Finish() == 0;
    if (!failed) {
        state_.currentFileName.Set("");
        PostFileProgress(job_.hwnd);
        HideCurrentFileControls(job_.hwnd);
    }

    if (failed) {
        ShowBox(texts::GetText(kTextUpdateFailed), ui::MB_ICONWARNING);
    } else if (downloads_ >= 1) {
        FinishRun(flushed);
    } else if (job_.batch == 0) {
        ShowBox(texts::GetText(kTextUpToDate), ui::MB_ICONINFORMATION);
    }
    return 0;  // `closing` joined
}

bool Run::RemoveLeftoverTempFiles() {
    // A run killed while it wrote (on a card whose file system cannot make unnamed temporary
    // files) leaves hidden temporary files where it stages them: the card root (downloads,
    // "pass.ini", "ver.dat"), the folders of the listed files (where a finished download takes
    // its name) and the folders the stylesheet is copied to. Nothing else is swept.
    if (!root_) {
        return false;
    }
    int removed = platform::RemoveLeftoverTempFiles(root_.Get());
    std::unordered_set<std::string_view> folders;
    for (const card::FileRecord& record : records_) {
        const std::string_view path = card::PathText(record);
        const auto slash = path.find_last_of("\\/");
        if (slash == std::string_view::npos || !folders.insert(path.substr(0, slash)).second) {
            continue;
        }
        platform::CardPlace place;
        if (platform::LocateCardFile(root_.Get(), path, &place) == 0) {
            removed += platform::RemoveLeftoverTempFiles(place.folder.Get());
        }
    }
    removed += RemoveLeftoverStylesheetCopies(root_.Get());
    return removed > 0;
}

// True when the card's logs were uploaded (and so perhaps removed).
bool Run::UploadLogs() {
    net::CurrentHttpClient = &mainClient_;
    logs::LogUploadFailed = false;
    // The log root is the "logs" folder at the root of the card that holds the program. Without
    // the program's path there is no card to take it from, so nothing is uploaded.
    if (job_.modulePath.empty()) {
        return false;
    }
    // Only a program that lies at the root of its card takes the logs, and only for that card:
    // a program in a folder (a home partition's /home/bob/tools) or on another file system
    // than the card would take someone else's "logs". The system's drive is never the card.
    const std::string root = platform::CardRootOfProgram(job_.modulePath);
    if (root.empty() || root != platform::DriveRootOf(cardFolder_)) {
        return false;
    }
    logs::UploadLogFolder(root + "/" + kLogFolder, kLogPattern);
    return true;
}

// Only stamp-checked records are judged by the stored list: without one, "ver.dat" is not read
// at all, and its records take no memory. Called by the comparer, on one of its threads.
const card::StoredListIndex* Run::LoadStoredList() {
    stored_ = card::StoredListIndex::Load(cardFolder_ + "/" + card::kStoredListFileName);
    return stored_ ? &*stored_ : nullptr;
}

void Run::PrepareRequest(long long fileIndex) {
    mainClient_.ClearResponse();
    mainClient_.ClearParams();
    mainClient_.SetUrl(baseUrl_ + std::string(contract::kGetScript));
    mainClient_.AddParam(std::string(contract::kFileParam) + "=" + std::to_string(fileIndex));
}

void Run::SendClosingRequest() {
    PrepareRequest(contract::kCloseRunIndex);
    // The answer is not read; discard it as it comes so that it costs no memory, and stop
    // taking it once it is longer than any answer to this request (an endless one).
    std::uint64_t discarded = 0;
    mainClient_.Perform([&discarded](const char*, std::size_t size) {
        discarded += size;
        return discarded <= kMaxClosingAnswerBytes;
    });
}

bool Run::HandleRecord(std::size_t index) {
    card::FileRecord& record = records_[index];
    state_.currentFileName.Set(platform::SanitizeUtf8(card::BaseName(record)));
    // The tool's own files are never the list's to write, whatever the card holds now.
    if (ownFiles_->Protects(root_.Get(), CardPathOf(record))) {
        return RefuseOwnFile(index, record);
    }
    const std::string path = CardPathOf(record);
    const auto [entry, firstOfPath] =
        foldedPaths_.emplace(ComparableFileKey(path), FoldedPath{index});
    FoldedPath& folded = entry->second;
    // An earlier record whose path is spelt differently, which a card that ignores case may
    // take for this one.
    const std::string earlier = firstOfPath ? std::string() : CardPathOf(records_[folded.first]);
    const bool earlierTwin = !firstOfPath && FileKey(earlier) != FileKey(path);
    // A download still waiting for its name is on the card only once it has it: a record of
    // the same file, or one that may be its case twin, is judged after that.
    if ((earlierTwin || waitingKeys_.count(FileKey(path)) != 0) && !CommitWaitingFiles()) {
        return false;
    }
    // A file the run has written for an earlier record of the path may have been compared
    // before that: it is compared now.
    const Comparison outcome = comparer_->Take(index, record, !firstOfPath && folded.written);
    if (outcome == Comparison::Current) {
        ReportCurrent();
        return true;
    }
    // On a card that ignores case (FAT, exFAT) the earlier spelling ("Case\\readme.txt" for
    // "Case\\README.txt") reaches the same file: the earlier record is the one the card holds,
    // and the later one is not downloaded (it would only replace the earlier file, run after
    // run).
    if (earlierTwin && IsSameCardFile(path, earlier)) {
        ReportCaseTwin(path);
        return true;
    }
    if (!Download(index, record)) {
        return false;
    }
    folded.written = true;
    return true;
}

// Whether the two record paths reach one file on the card (as they do where the card ignores
// case), by the files' identity.
bool Run::IsSameCardFile(const std::string& a, const std::string& b) {
    platform::CardPlace one;
    platform::CardPlace two;
    if (platform::LocateCardFile(root_.Get(), a, &one) != 0 ||
        platform::LocateCardFile(root_.Get(), b, &two) != 0) {
        return false;
    }
    const auto x = platform::IdentifyFileAt(one.folder.Get(), one.name);
    const auto y = platform::IdentifyFileAt(two.folder.Get(), two.name);
    return x && y && x->device == y->device && x->file == y->file;
}

// A case twin is reported once, with its path, and counts as handled.
void Run::ReportCaseTwin(const std::string& path) {
    state_.statusText.Append(std::string(texts::GetText(kTextSameCardFile)) + path + "\r\n\r\n");
    PostStatusHandshake(job_.hwnd);
    ReportCurrent();
}

// A record naming one of the tool's own files is handled as a card file that may not be
// written: it is named in the status text, "Cannot create file" with its number follows, and
// the run stops there as after any file that cannot be written. Nothing is requested for it.
bool Run::RefuseOwnFile(std::size_t index, const card::FileRecord& record) {
    state_.currentFileSize = 0;
    state_.currentFilePercent = 0;
    state_.statusText.Append(std::string(texts::GetText(kTextDownloading)) + CardPathOf(record));
    PostStatus(job_.hwnd);
    ShowBox(FillNumber(texts::GetText(kTextCannotCreateFile), static_cast<long long>(index) + 1),
            ui::MB_OK);
    return false;
}

void Run::ReportCurrent() {
    state_.filesDone.fetch_add(1);
    state_.currentFileSize = 0;
    state_.currentFilePercent = 0;
    PostStatusAndFileProgress(job_.hwnd);
}

bool Run::Download(std::size_t index, card::FileRecord& record) {
    const std::string path = CardPathOf(record);
    if (card::BaseName(record) == kStylesheetName) {
        stylesheetFlag_ = true;
    }
    ++downloads_;
    const long long number = static_cast<long long>(index);
    // The status text written so far reaches the window before the message that ends the run.
    const auto fail = [this](const std::string& text) {
        PostStatus(job_.hwnd);
        ShowBox(text, ui::MB_OK);
        return false;
    };
    const auto cannotCreate = [&fail](long long value) {
        return fail(FillNumber(texts::GetText(kTextCannotCreateFile), value));
    };

    // "Downloading file" is posted by the progress handler once the transfer has taken
    // kFileProgressInterval; a file that arrives sooner has it shown with its end. Files that
    // take a few milliseconds each then cost the window one wake-up apiece.
    PrepareRequest(number);
    state_.currentFileSize = record.size;
    state_.currentFilePercent = 0;
    state_.statusText.Append(std::string(texts::GetText(kTextDownloading)) + path);
    progress_.lastPost = std::chrono::steady_clock::now();
    progress_.statusUnposted = true;

    // The new content is staged beside the old file; on a nearly full card the old file goes
    // first when only that makes room, as writing over it would. Files waiting in the batch
    // hold the space of their old content until they have their names.
    if (commits_.Pending() > 0) {
        const auto free = platform::CardFreeBytes(root_.Get());
        if (free && *free < std::uint64_t{record.size} + kBatchSpareBytes &&
            !CommitWaitingFiles()) {
            return false;
        }
    }
    (void)platform::MakeRoomForReplacement(root_.Get(), path, record.size);

    // Staged in the target's own folder when it exists, so that the rename changes that folder
    // alone; a file whose folders are still to be made is staged in the card root. Where
    // downloads wait in a batch for their names (FAT), all are staged in the card root.
    platform::CardPlace stage;
    const int stageFolder = platform::CommitBatch::StagingFolderFor(
        root_.Get(), platform::LocateCardFile(root_.Get(), path, &stage) == 0 ? stage.folder.Get()
                                                                              : root_.Get());
    FileDownload download(stageFolder, std::uint64_t{record.size} + kMaxExcessContentBytes);
    const int result = mainClient_.Perform(
        [&download](const char* data, std::size_t size) { return download.Consume(data, size); });
    progress_.statusUnposted = false;
    if (result != 0) {
        return fail(std::string(texts::GetText(kTextDownloadFailed1)));
    }
    // A file of size 0 is answered with the prefix alone.
    const bool emptyFile = record.size == 0 && download.Received() == 2 && download.HasPrefix();
    if (download.Received() < 3 && !emptyFile) {
        return fail(std::string(texts::GetText(kTextDownloadFailed2)));
    }
    // The answer's size is shown with the file's end, in the same report (or before the
    // message that ends the run).
    state_.statusText.Append(FillNumber(texts::GetText(kTextAnswerBytes),
                                        static_cast<long long>(download.Received() - 2)));
    if (!download.HasPrefix()) {
        return fail(std::string(texts::GetText(kTextDownloadFailed3)));
    }
    // A card that refused the content shows it where the file is created, after its folders.
    const int written = download.Finish();
    if (!stage.folder && CreateFolders(root_.Get(), path, &commits_) != 0) {
        return cannotCreate(1001 + number);
    }
    // The target's folder was found before the download when it existed then.
    platform::CardPlace place = std::move(stage);
    if (written != 0 ||
        (!place.folder && platform::LocateCardFile(root_.Get(), path, &place) != 0) ||
        platform::IsReadOnlyFile(place.folder.Get(), place.name)) {
        return cannotCreate(number + 1);
    }
    const std::size_t waiting = commits_.Pending();
    if (download.Commit(place.folder.Get(), place.name, &commits_, index) != 0) {
        return cannotCreate(number + 1);
    }
    if (commits_.Pending() > waiting) {
        waitingKeys_.insert(FileKey(path));
    }
    unsigned char digest[card::kDigestSize];
    if (download.Digest(digest)) {
        std::copy(std::begin(digest), std::end(digest), record.digest.begin());
    }

    state_.statusText.Append(texts::GetText(kTextFileOk));
    state_.filesDone.fetch_add(1);
    state_.currentFileName.Set("");
    state_.currentFileSize = 0;
    state_.currentFilePercent = 0;
    PostStatusAndFileProgress(job_.hwnd);
    return !commits_.Due() || CommitWaitingFiles();
}

// Gives the downloads waiting in the batch their names. When one cannot take it, the run
// fails as at that file ("Cannot create file" with its number, unless `report` is false):
// it and the ones after it keep what the card had.
bool Run::CommitWaitingFiles(bool report) {
    if (commits_.Pending() == 0) {
        return true;
    }
    const int result = commits_.Commit();
    // A later record of a file named here takes it afresh (HandleRecord).
    (void)commits_.TakeNamed();
    waitingKeys_.clear();
    if (result == 0) {
        return true;
    }
    if (report) {
        PostStatus(job_.hwnd);
        ShowBox(FillNumber(texts::GetText(kTextCannotCreateFile),
                           static_cast<long long>(commits_.FailedTag()) + 1),
                ui::MB_OK);
    }
    return false;
}

void Run::FinishRun(bool store) {
    // Both files are replaced atomically: a card that refuses them keeps the previous ones
    // whole. There is no message for that; the downloaded files are in place either way, and
    // the next run compares them afresh.
    // On FAT both wait in one batch, made after the downloads' own, and take their names
    // together.
    if (store) {
        platform::CommitBatch stored;
        card::StoreCredentials(job_.serial, job_.password, cardFolder_, &stored);
        card::WriteStoredList(cardFolder_ + "/" + card::kStoredListFileName, records_, &stored);
        (void)stored.Finish();
    }
    if (job_.batch == 0) {
        ShowBox(texts::GetText(kTextUpdateComplete), ui::MB_ICONINFORMATION);
    }
}

}  // namespace

int CreateFolders(int cardRootFd, std::string_view recordPath, platform::CommitBatch* batch) {
    if (recordPath.find_first_of("\\/") == std::string_view::npos) {
        return 0;
    }
    return platform::CreateCardFolders(cardRootFd, recordPath, batch);
}

int FileProgressHandler(void* context, double /*dlTotal*/, double dlNow, double /*ulTotal*/,
                        double /*ulNow*/) {
    auto* progress = static_cast<FileProgress*>(context);
    ProgressState& state = GetProgressState();
    const std::uint32_t size = state.currentFileSize.load();
    if (size == 0 || progress == nullptr || progress->job == nullptr) {
        return 0;
    }
    const double percent = dlNow * 100.0 / static_cast<double>(size);
    if (!(percent >= 0.0) || percent >= 4294967296.0) {
        return 0;
    }
    const auto whole = static_cast<std::uint32_t>(percent);
    const bool grown = whole > state.currentFilePercent.load();
    if (grown) {
        state.currentFilePercent = whole;
    }
    if (!grown && !progress->statusUnposted) {
        return 0;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now - progress->lastPost >= kFileProgressInterval) {
        progress->lastPost = now;
        if (progress->statusUnposted) {
            progress->statusUnposted = false;
            PostStatusAndFileProgress(progress->job->hwnd);
        } else {
            PostFileProgress(progress->job->hwnd);
        }
    }
    return 0;
}

}  // namespace update

int RunUpdateOnCard(UpdateJob& job, const std::string& cardFolder) {
    try {
        update::Run run(job, cardFolder);
        return run.Execute();
    } catch (const std::bad_alloc&) {
        // Nothing below throws by design; memory running out is the one exception.
        ui::MessageBox(texts::GetText(texts::ids::kTextMemoryError), ui::MB_OK);
        return 0;
    }
}

int RunUpdate(UpdateJob& job) {
    return RunUpdateOnCard(job, ".");
}
