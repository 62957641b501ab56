#pragma once
// Whether the card already holds the file of a list record, or it has to be downloaded.
//
// A record is current only when the card file's size equals the record's size and its MD5
// digest equals the expected one: the record's own `digest`, or, for a record with
// `stampChecked` set, the `digest` of its stored record in "ver.dat" — and then only when the
// stored `stamp` equals the record's. A file whose size differs is never read. Shows and
// posts nothing. Update worker thread.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "card/file_record.h"

namespace update {

enum class Comparison : std::uint8_t { Current, Differs };

// Decides for `record`, whose file lies at its path beneath the card root `cardRootFd`.
// `stored` is the index of "ver.dat" built once per run, or null when there is none. When a
// stamp-checked record is current, its `digest` becomes the card file's digest (which equals
// the stored one). A missing file counts as size 0; a file of 4 GiB or more never matches.
// Its path is taken as decoded text (invalid UTF-8 becomes U+FFFD), as when it was written.
Comparison CompareRecord(int cardRootFd, card::FileRecord& record,
                         const card::StoredListIndex* stored);

// The path under which the file of a record lies on the card: its path text with every byte
// sequence that is not valid UTF-8 replaced by U+FFFD.
std::string CardPathOf(const card::FileRecord& record);

// Compares the records of a list on threads of their own (one per processor, at most two)
// ahead of the run, from the moment records become available: while the list is still
// arriving, while the run uploads the logs, and while it reports and downloads earlier
// records. Gives what CompareRecord would give at the moment the run takes the record, once
// told what may have changed the card since (Changed, and Take's `afresh`). Holds 8 bytes of
// result per listed record, never a copy of the records nor of any file's content. The run
// feeds and takes records from one thread; the comparing threads read a record only while the
// run may not move it.
class RecordComparer {
  public:
    // Gives the stored list ("ver.dat"), or null without one. Called at most once, on a
    // comparing thread, when the first stamp-checked record is compared; what it gives must
    // outlive the comparer.
    using StoredListLoader = std::function<const card::StoredListIndex*()>;
    // Whether a record's file may be one that a change of the card (Changed) has touched.
    using Touched = std::function<bool(const card::FileRecord&)>;

    // A list of `count` records, which become available through Available().
    RecordComparer(int cardRootFd, std::size_t count, StoredListLoader loadStored);
    // All of `records` (which must outlive the comparer), judged with `stored` (or none).
    RecordComparer(int cardRootFd, const std::vector<card::FileRecord>& records,
                   const card::StoredListIndex* stored);
    // Stops the comparisons still under way and waits for them.
    ~RecordComparer();
    RecordComparer(const RecordComparer&) = delete;
    RecordComparer& operator=(const RecordComparer&) = delete;

    // records[0, available) may be compared: they stay where they are, unchanged until taken,
    // until the next call. A later call names the same records (perhaps moved) and maybe more;
    // Available(nullptr, 0) lets the caller move or free them, comparisons under way going on
    // with what they read.
    void Available(const card::FileRecord* records, std::size_t available);

    // The comparison of records[index] (indexes in increasing order, each available), with
    // CompareRecord's effect on `record`, which is the caller's records[index]. With `afresh`
    // (its file was replaced since the comparison may have begun) it is compared now.
    Comparison Take(std::size_t index, card::FileRecord& record, bool afresh = false);

    // The card has changed where `touched` says: records it holds for, whose comparison began
    // before, are compared again when taken.
    void Changed(Touched touched);

    // Blocks until the first `count` records have been compared (tests; `count` records must
    // become available).
    void WaitUntilCompared(std::size_t count);

  private:
    // The result of one record. A stamp-checked record found current takes the digest of its
    // stored record (which its file's equals) when it is taken, so none is kept here.
    struct Slot {
        std::uint32_t began = 0;  // changes_ made before its comparison began
        Comparison outcome = Comparison::Differs;
        bool ready = false;
    };
    void CompareAhead();
    const card::StoredListIndex* Stored();
    bool Stale(const Slot& slot, const card::FileRecord& record) const;

    int root_;
    StoredListLoader loadStored_;
    std::once_flag storedOnce_;
    const card::StoredListIndex* stored_ = nullptr;
    std::vector<Slot> slots_;  // one per record of the list
    std::mutex mutex_;
    std::condition_variable arrived_;      // comparing threads wait here for records
    std::condition_variable resultReady_;  // the run (or a test) waits here for a result
    const card::FileRecord* records_ = nullptr;
    std::size_t available_ = 0;
    std::size_t next_ = 0;      // the next record a thread takes up
    std::size_t compared_ = 0;  // records[0, compared_) have a result
    std::size_t resultWaiters_ = 0;
    bool stopping_ = false;
    // Changes of the card, counted; written and read by the run's thread, the count also by
    // the comparing threads under mutex_.
    std::uint32_t changes_ = 0;
    std::vector<std::pair<std::uint32_t, Touched>> touched_;
    std::vector<std::thread> threads_;
};

// The file a record path names, as one text: the components between backslashes or slashes,
// without empty and "." ones, joined by "/" ("a\\.\\b" and "a/b" name the same file).
std::string FileKey(std::string_view recordPath);

}  // namespace update
