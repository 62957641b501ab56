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
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_set>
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
// downloading the current one. Gives
// exactly what CompareRecord would give at the moment the run takes the record: a record
// whose file the run has replaced since (FileWritten) is compared afresh. Memory does not grow
// with the files' sizes. The run takes records in order from one thread.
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

    // The file at `recordPath` has been replaced: later records naming it are compared when
    // taken.
    void FileWritten(std::string_view recordPath);

    // Blocks until the first `count` records have been compared ahead (tests).
    void WaitUntilCompared(std::size_t count);

  private:
    struct Result {
        Comparison outcome = Comparison::Differs;
        std::array<std::uint8_t, card::kDigestSize> digest{};
    };
    void CompareAhead();

    int root_;
    const std::vector<card::FileRecord>& records_;
    const card::StoredListIndex* stored_;
    std::size_t lookahead_;
    std::vector<Result> results_;
    std::vector<char> ready_;                  // results_[i] is there
    std::unordered_set<std::string> written_;  // files the run replaced, by FileKey
    std::mutex mutex_;
    std::condition_variable changed_;
    std::size_t next_ = 0;      // the next record a thread takes up
    std::size_t compared_ = 0;  // records[0, compared_) have a result
    std::size_t taken_ = 0;     // the run has taken records[0, taken_)
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

// The file a record path names, as one text: the components between backslashes or slashes,
// without empty and "." ones, joined by "/" ("a\\.\\b" and "a/b" name the same file).
std::string FileKey(std::string_view recordPath);

}  // namespace update
