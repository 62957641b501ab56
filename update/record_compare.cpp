#include "update/record_compare.h"

#include <algorithm>

#include "platform/card.h"
#include "platform/utf.h"
#include "update/file_digest.h"

namespace update {

std::string CardPathOf(const FileRecord& record) {
    return platform::SanitizeUtf8(PathText(record));
}

Comparison CompareRecord(int cardRootFd, FileRecord& record, const StoredListIndex* stored) {
    const std::string path = CardPathOf(record);
    const std::uint64_t localSize = platform::CardFileSize(cardRootFd, path).value_or(0);
    if (localSize != record.size) {
        return Comparison::Differs;
    }

    const FileRecord* expected = &record;
    if (record.stampChecked != 0) {
        expected = stored != nullptr ? stored->Find(record) : nullptr;
        if (expected == nullptr || expected->stamp != record.stamp) {
            return Comparison::Differs;
        }
    }
    unsigned char digest[kDigestSize];
    if (!FileDigest(cardRootFd, path, digest) ||
        !std::equal(expected->digest.begin(), expected->digest.end(), digest)) {
        return Comparison::Differs;
    }
    if (record.stampChecked != 0) {
        std::copy(std::begin(digest), std::end(digest), record.digest.begin());
    }
    return Comparison::Current;
}

}  // namespace update
