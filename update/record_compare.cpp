#include "update/record_compare.h"

#include <algorithm>

#include "platform/card.h"
#include "platform/utf.h"
#include "update/file_digest.h"

namespace update {

std::string CardPathOf(const card::FileRecord& record) {
    return platform::SanitizeUtf8(card::PathText(record));
}

Comparison CompareRecord(int cardRootFd, card::FileRecord& record,
                         const card::StoredListIndex* stored) {
    const std::string path = CardPathOf(record);
    const std::uint64_t localSize = platform::CardFileSize(cardRootFd, path).value_or(0);
    if (localSize != record.size) {
        return Comparison::Differs;
    }

    const card::FileRecord* expected = &record;
    if (record.stampChecked != 0) {
        expected = stored != nullptr ? stored->Find(record) : nullptr;
        if (expected == nullptr || expected->stamp != record.stamp) {
            return Comparison::Differs;
        }
    }
    unsigned char digest[card::kDigestSize];
    if (!FileDigest(cardRootFd, path, digest) ||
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
      results_(records.size()),
      ready_(records.size(), 0) {
    const unsigned processors = std::max(1u, std::thread::hardware_concurrency());
    const std::size_t threads = std::min<std::size_t>({processors, 2, records_.size()});
    for (std::size_t i = 0; i < threads; ++i) {
        threads_.emplace_back([this] { CompareAhead(); });
    }
}

RecordComparer::~RecordComparer() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    for (auto& thread : threads_) {
        thread.join();
    }
}

void RecordComparer::CompareAhead() {
    for (;;) {
        std::size_t j = 0;
        card::FileRecord record;
        {
            std::unique_lock lock(mutex_);
            changed_.wait(lock, [&] {
                return stopping_ || next_ >= records_.size() || next_ < taken_ + lookahead_;
            });
            if (stopping_ || next_ >= records_.size()) {
                return;
            }
            j = next_++;
            record = records_[j];  // the run changes a record only after taking it
        }
        Result result;
        result.outcome = CompareRecord(root_, record, stored_);
        result.digest = record.digest;
        {
            std::lock_guard lock(mutex_);
            results_[j] = result;
            ready_[j] = 1;
            while (compared_ < records_.size() && ready_[compared_] != 0) {
                ++compared_;
            }
        }
        changed_.notify_all();
    }
}

Comparison RecordComparer::Take(std::size_t index, card::FileRecord& record) {
    Result result;
    {
        std::unique_lock lock(mutex_);
        taken_ = index;
        changed_.notify_all();
        changed_.wait(lock, [&] { return compared_ > index; });
        result = results_[index];
        taken_ = index + 1;
    }
    changed_.notify_all();
    if (!written_.empty() && written_.contains(FileKey(CardPathOf(record)))) {
        return CompareRecord(root_, record, stored_);  // its file changed after it was compared
    }
    if (result.outcome == Comparison::Current) {
        record.digest = result.digest;
    }
    return result.outcome;
}

void RecordComparer::FileWritten(std::string_view recordPath) {
    written_.insert(FileKey(recordPath));
}

void RecordComparer::WaitUntilCompared(std::size_t count) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return compared_ >= std::min(count, records_.size()); });
}

}  // namespace update
