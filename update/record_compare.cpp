/*
 * Judges card files against their list records, cheapest test first: size, then stamp, then
 * digest. CompareRecord does this for one record; RecordComparer's threads run it ahead on copies
 * and leave the outcomes in slots_, from which Take collects them. The mutex guards the hand-over
 * but is not held while files are read. Changes of the card are numbered, so that Take can tell
 * which outcomes are too old and compare those records again.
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
    // Such a record is judged by the stored digest, and its own is not looked at; without a stored
    // record of the same stamp it counts as different.
    if (record.stampChecked != 0) {
        expected = stored != nullptr ? stored->Find(record) : nullptr;
        if (expected == nullptr || expected->stamp != record.stamp) {
            return Comparison::Differs;
        }
    }
    unsigned char digest[card::kDigestSize];
    // A missing file passes the size test when the record's size is 0, so the open file is tested
    // here too.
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
    // The last pass may start right at the end, as after the slash of "a/"; its part is empty and
    // adds nothing.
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

RecordComparer::RecordComparer(int cardRootFd, std::size_t count, StoredListLoader loadStored)
    : root_(cardRootFd), loadStored_(std::move(loadStored)), slots_(count) {
    // hardware_concurrency may return 0 when it cannot tell. An empty list starts no thread.
    const unsigned processors = std::max(1u, std::thread::hardware_concurrency());
    const std::size_t threads = std::min<std::size_t>({processors, 2, count});
    for (std::size_t i = 0; i < threads; ++i) {
        threads_.emplace_back([this] { CompareAhead(); });
    }
}

RecordComparer::RecordComparer(int cardRootFd, const std::vector<card::FileRecord>& records,
                               const card::StoredListIndex* stored)
    : RecordComparer(cardRootFd, records.size(), [stored] { return stored; }) {
    Available(records.data(), records.size());
}

RecordComparer::~RecordComparer() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    // A comparison under way runs to its end, since stopping_ is looked at only before the next
    // record is taken up.
    arrived_.notify_all();
    for (auto& thread : threads_) {
        thread.join();
    }
}

void RecordComparer::Available(const card::FileRecord* records, std::size_t available) {
    {
        std::lock_guard lock(mutex_);
        records_ = records;
        // With 0 available the threads sleep. As they copy records under the same mutex, none is
        // still reading the old array once this returns.
        available_ = std::min(available, slots_.size());
    }
    arrived_.notify_all();
}

const card::StoredListIndex* RecordComparer::Stored() {
    // Runs outside mutex_, so a slow load does not hold up the run; a second thread that needs the
    // list waits here until it is loaded.
    std::call_once(storedOnce_, [this] { stored_ = loadStored_ ? loadStored_() : nullptr; });
    return stored_;
}

void RecordComparer::CompareAhead() {
    for (;;) {
        std::size_t j = 0;
        card::FileRecord record;
        {
            std::unique_lock lock(mutex_);
            arrived_.wait(
                lock, [this] { return stopping_ || next_ >= slots_.size() || next_ < available_; });
            if (stopping_ || next_ >= slots_.size()) {
                return;
            }
            j = next_++;
            record = records_[j];  // the run changes a record only after taking it
            // Noted before the file is opened: a change counted during the comparison then has a
            // higher number and makes the outcome stale.
            slots_[j].began = changes_;
        }
        const Comparison outcome =
            CompareRecord(root_, record, record.stampChecked != 0 ? Stored() : nullptr);
        bool wake = false;
        {
            std::lock_guard lock(mutex_);
            Slot& slot = slots_[j];
            slot.outcome = outcome;
            slot.ready = true;
            // Moves over finished records without a gap. If record 1 is done before record 0,
            // compared_ stays 0, then goes to 2 when record 0 is done.
            while (compared_ < next_ && slots_[compared_].ready) {
                ++compared_;
            }
            wake = resultWaiters_ > 0;
        }
        if (wake) {
            resultReady_.notify_all();
        }
    }
}

// Reads without the mutex, which holds because Take and Changed are called from the same thread.
bool RecordComparer::Stale(const Slot& slot, const card::FileRecord& record) const {
    if (slot.began == changes_) {
        return false;  // nothing has changed since its comparison began
    }
    for (const auto& [change, touched] : touched_) {
        if (change > slot.began && touched(record)) {
            return true;
        }
    }
    return false;
}

Comparison RecordComparer::Take(std::size_t index, card::FileRecord& record, bool afresh) {
    Slot taken;
    {
        std::unique_lock lock(mutex_);
        // Waited for even with `afresh`: a comparing thread may still have to copy this record,
        // which the caller is free to change after Take.
        if (compared_ <= index) {
            ++resultWaiters_;
            resultReady_.wait(lock, [&] { return compared_ > index; });
            --resultWaiters_;
        }
        taken = slots_[index];
    }
    if (afresh || Stale(taken, record)) {
        return CompareRecord(root_, record, record.stampChecked != 0 ? Stored() : nullptr);
    }
    if (taken.outcome == Comparison::Current && record.stampChecked != 0) {
        // The comparing thread set the digest in its own copy. Find cannot give null here, since
        // the outcome Current needed a stored record.
        record.digest = Stored()->Find(record)->digest;  // as CompareRecord leaves it
    }
    return taken.outcome;
}

void RecordComparer::Changed(Touched touched) {
    std::lock_guard lock(mutex_);
    // To be called once the card has changed: a comparison that begins after this call carries the
    // new number and is taken to have seen the change.
    touched_.emplace_back(++changes_, std::move(touched));
}

void RecordComparer::WaitUntilCompared(std::size_t count) {
    std::unique_lock lock(mutex_);
    ++resultWaiters_;
    // The limit keeps a count beyond the list from waiting forever.
    resultReady_.wait(lock, [&] { return compared_ >= std::min(count, slots_.size()); });
    --resultWaiters_;
}

}  // namespace update
