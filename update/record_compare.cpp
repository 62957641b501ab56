/*
 * Decides whether card files match their records, either directly or on threads that work ahead of
 * the run. The threads take records in list order and leave each outcome in a ring slot, from
 * which Take collects it. The counters and slots are shared under mutex_, while the files are read
 * outside it. FileWritten marks outcomes that a later write may have made outdated, and Take then
 * repeats the comparison itself.
 */
#include "update/record_compare.h"

#include <algorithm>

#include "platform/card.h"
#include "platform/unique_fd.h"
#include "platform/utf.h"
#include "update/file_digest.h"

namespace update {

std::string CardPathOf(const card::FileRecord& record) {
    return platform::SanitizeUtf8(card::PathText(record));
}

Comparison CompareRecord(int cardRootFd, card::FileRecord& record,
                         const card::StoredListIndex* stored) {
    // The file is opened once, for its size and, when that matches, its digest.
    platform::UniqueFd file;
    std::uint64_t localSize = 0;
    if (platform::OpenCardFile(cardRootFd, CardPathOf(record), &file, &localSize) != 0) {
        localSize = 0;  // a missing or unreachable file counts as size 0 and has no digest
    }
    if (localSize != record.size) {
        return Comparison::Differs;
    }

    const card::FileRecord* expected = &record;
    if (record.stampChecked != 0) {
        // A stamp-checked record without a stored list or entry differs at once, before its
        // content is read.
        expected = stored != nullptr ? stored->Find(record) : nullptr;
        if (expected == nullptr || expected->stamp != record.stamp) {
            return Comparison::Differs;
        }
    }
    unsigned char digest[card::kDigestSize];
    // A missing file passes the size test when the record's size is 0, and the empty handle is
    // what makes it differ here.
    if (!file || !DigestOpenFile(file.Get(), digest) ||
        !std::equal(expected->digest.begin(), expected->digest.end(), digest)) {
        return Comparison::Differs;
    }
    if (record.stampChecked != 0) {
        std::copy(std::begin(digest), std::end(digest), record.digest.begin());
    }
    return Comparison::Current;
}

std::string FileKey(std::string_view recordPath) {
    std::string key;
    std::size_t start = 0;
    // An end at the text's length moves start one past it, which ends the loop. "x//y\" yields
    // "x", "", "y" and "", hence "x/y". Letter case and ".." stay as they are.
    while (start <= recordPath.size()) {
        std::size_t end = recordPath.find_first_of("\\/", start);
        if (end == std::string_view::npos) {
            end = recordPath.size();
        }
        const std::string_view part = recordPath.substr(start, end - start);
        if (!part.empty() && part != ".") {
            if (!key.empty()) {
                key += '/';
            }
            key += part;
        }
        start = end + 1;
    }
    return key;
}

RecordComparer::RecordComparer(int cardRootFd, const std::vector<card::FileRecord>& records,
                               const card::StoredListIndex* stored, std::size_t lookahead)
    : root_(cardRootFd),
      records_(records),
      stored_(stored),
      lookahead_(std::max<std::size_t>(lookahead, 1)),
      slots_(lookahead_) {
    // hardware_concurrency may return 0, which counts as one processor. An empty list starts no
    // thread.
    const unsigned processors = std::max(1u, std::thread::hardware_concurrency());
    const std::size_t threads = std::min<std::size_t>({processors, 2, records_.size()});
    for (std::size_t i = 0; i < threads; ++i) {
        threads_.emplace_back([this] { CompareAhead(); });
    }
}

RecordComparer::~RecordComparer() {
    {
        // The flag is set under the mutex so that a thread about to wait cannot miss it. A thread
        // in the middle of a comparison finishes that record first.
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    roomMade_.notify_all();
    for (auto& thread : threads_) {
        thread.join();
    }
}

bool RecordComparer::MayCompareNext(bool resuming) const {
    // True here only wakes the thread; CompareAhead checks the same conditions again and returns.
    if (stopping_ || next_ >= records_.size()) {
        return true;
    }
    // A thread that found the window full waits until half of it is free again, so that the
    // run's taking a record does not wake it for every single record.
    const std::size_t window = resuming ? lookahead_ - lookahead_ / 2 : lookahead_;
    return next_ < taken_ + window;
}

void RecordComparer::CompareAhead() {
    for (;;) {
        std::size_t j = 0;
        card::FileRecord record;
        {
            std::unique_lock lock(mutex_);
            if (!MayCompareNext(false)) {
                ++idleThreads_;
                roomMade_.wait(lock, [&] { return MayCompareNext(true); });
                --idleThreads_;
            }
            if (stopping_ || next_ >= records_.size()) {
                return;
            }
            j = next_++;
            record = records_[j];  // the run changes a record only after taking it
            // The key is stored before the comparison starts, so FileWritten can find this record
            // while its file is being read.
            SlotOf(j) = Slot{FileKey(CardPathOf(record))};
        }
        const Comparison outcome = CompareRecord(root_, record, stored_);
        bool wake = false;
        {
            std::lock_guard lock(mutex_);
            // The stale flag is left alone here, since FileWritten may have set it during the
            // comparison.
            Slot& slot = SlotOf(j);
            slot.outcome = outcome;
            slot.digest = record.digest;
            slot.ready = true;
            // Results can arrive out of order. If record 5 finishes before record 4, compared_
            // stays at 4 and then moves to 6 once record 4 is ready.
            while (compared_ < next_ && SlotOf(compared_).ready) {
                ++compared_;
            }
            wake = resultWaiters_ > 0;
        }
        if (wake) {
            resultReady_.notify_all();
        }
    }
}

Comparison RecordComparer::Take(std::size_t index, card::FileRecord& record) {
    Slot taken;
    bool wake = false;
    {
        std::unique_lock lock(mutex_);
        taken_ = index;
        if (compared_ <= index) {
            // Let the threads run ahead of this record while the run waits for it.
            if (idleThreads_ > 0) {
                roomMade_.notify_all();
            }
            ++resultWaiters_;
            resultReady_.wait(lock, [&] { return compared_ > index; });
            --resultWaiters_;
        }
        // The slot is emptied before taken_ moves on, because a thread may then reuse it for the
        // record one lookahead further.
        taken = std::move(SlotOf(index));
        SlotOf(index) = Slot{};
        taken_ = index + 1;
        wake = idleThreads_ > 0 && MayCompareNext(true);
    }
    if (wake) {
        roomMade_.notify_all();
    }
    if (taken.stale) {
        return CompareRecord(root_, record, stored_);  // its file changed after it was compared
    }
    if (taken.outcome == Comparison::Current) {
        record.digest = taken.digest;
    }
    return taken.outcome;
}

// Call this once the new file is in place: records not yet taken up are not marked and rely on
// reading the new content.
void RecordComparer::FileWritten(std::string_view recordPath) {
    const std::string key = FileKey(recordPath);
    std::lock_guard lock(mutex_);
    // Records not taken up yet will read the new file; those under way may have read the old.
    for (std::size_t j = taken_; j < next_; ++j) {
        Slot& slot = SlotOf(j);
        if (slot.key == key) {
            slot.stale = true;
        }
    }
}

void RecordComparer::WaitUntilCompared(std::size_t count) {
    std::unique_lock lock(mutex_);
    ++resultWaiters_;
    // The count is capped at the list's length, as compared_ can never go beyond it.
    resultReady_.wait(lock, [&] { return compared_ >= std::min(count, records_.size()); });
    --resultWaiters_;
}

}  // namespace update
