#pragma once
// Whether the card already holds the file of a list record, or it has to be downloaded.
//
// A record is current only when the card file's size equals the record's size and its MD5
// digest equals the expected one: the record's own `digest`, or, for a record with
// `stampChecked` set, the `digest` of its stored record in "ver.dat" — and then only when the
// stored `stamp` equals the record's. A file whose size differs is never read. Shows and
// posts nothing. Update worker thread.

#include <array>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "card/file_record.h"

namespace update {

enum class Comparison { Current, Differs };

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

// Compares the records of a list on threads of their own (one per processor, at most two), a
// little ahead of the run, so that digesting the next files overlaps with reporting and
// downloading the current one, and a card of current files is digested on both processors.
// Gives exactly what CompareRecord would give at the moment the run takes the record: a
// record whose file the run has replaced since (FileWritten) is compared afresh. Memory does
// not grow with the files' sizes nor with the list: only the records under way are held. The
// run takes records in order from one thread.
class RecordComparer {
  public:
    // `records` and `stored` must outlive the comparer and are only read by it; the caller may
    // change a record once it has taken it.
    RecordComparer(int cardRootFd, const std::vector<card::FileRecord>& records,
                   const card::StoredListIndex* stored, std::size_t lookahead = 64);
    // Stops the comparisons still under way and waits for them.
    ~RecordComparer();
    RecordComparer(const RecordComparer&) = delete;
    RecordComparer& operator=(const RecordComparer&) = delete;

    // The comparison of records[index] (indexes in increasing order), with CompareRecord's
    // effect on `record`, which is the caller's records[index].
    Comparison Take(std::size_t index, card::FileRecord& record);

    // The file at `recordPath` has been replaced: records naming it that were compared before
    // are compared again when taken.
    void FileWritten(std::string_view recordPath);

    // Blocks until the first `count` records have been compared ahead (tests; `count` at most
    // the lookahead beyond the records taken).
    void WaitUntilCompared(std::size_t count);

  private:
    // One record under way, in the ring slot index % lookahead.
    struct Slot {
        std::string key;  // FileKey of its path
        Comparison outcome = Comparison::Differs;
        std::array<std::uint8_t, card::kDigestSize> digest{};
        bool ready = false;  // compared
        bool stale = false;  // its file was replaced after its comparison began
    };
    void CompareAhead();
    // Whether a comparing thread may take up records[next_] (or has to end); under mutex_.
    bool MayCompareNext(bool resuming) const;
    Slot& SlotOf(std::size_t index) { return slots_[index % slots_.size()]; }

    int root_;
    const std::vector<card::FileRecord>& records_;
    const card::StoredListIndex* stored_;
    std::size_t lookahead_;
    std::vector<Slot> slots_;  // records[taken_, next_) under way
    std::mutex mutex_;
    std::condition_variable roomMade_;     // comparing threads wait here for room ahead
    std::condition_variable resultReady_;  // the run (or a test) waits here for a result
    std::size_t next_ = 0;                 // the next record a thread takes up
    std::size_t compared_ = 0;             // records[0, compared_) have a result
    std::size_t taken_ = 0;                // the run has taken records[0, taken_)
    std::size_t idleThreads_ = 0;          // comparing threads waiting for room
    std::size_t resultWaiters_ = 0;        // threads waiting for a result
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

// The file a record path names, as one text: the components between backslashes or slashes,
// without empty and "." ones, joined by "/" ("a\\.\\b" and "a/b" name the same file).
std::string FileKey(std::string_view recordPath);

}  // namespace update
