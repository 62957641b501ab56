#include "card/file_record.h"

#include <algorithm>
#include <cerrno>

#include "platform/files.h"
#include "platform/program_path.h"
#include "platform/safe_write.h"
#include "platform/unique_fd.h"

namespace card {
namespace {

constexpr std::size_t kSizeOffset = kPathFieldSize;
constexpr std::size_t kStampOffset = kSizeOffset + 4;
constexpr std::size_t kStampCheckedOffset = kStampOffset + kStampSize;
constexpr std::size_t kDigestOffset = kStampCheckedOffset + 1;
// The fields follow each other without padding, so a changed field size must be matched in
// kRecordSize.
static_assert(kDigestOffset + kDigestSize == kRecordSize);

// Rounded down to whole records, so a full block read from a record boundary leaves no partial
// record behind.
constexpr std::size_t kReadBlock = std::size_t{64} * 1024 / kRecordSize * kRecordSize;

// Goes through an unsigned type because a plain char of 0xFF may be negative and would spread ones
// over the higher bytes when widened.
std::uint8_t Byte(std::string_view bytes, std::size_t i) {
    return static_cast<std::uint8_t>(bytes[i]);
}

// Every field but `size`, which the caller reads in its byte order.
FileRecord FieldsExceptSize(std::string_view bytes) {
    FileRecord record;
    std::copy_n(bytes.data(), kPathFieldSize, record.path.data());
    for (std::size_t i = 0; i < kStampSize; ++i) {
        record.stamp[i] = Byte(bytes, kStampOffset + i);
    }
    record.stampChecked = Byte(bytes, kStampCheckedOffset);
    for (std::size_t i = 0; i < kDigestSize; ++i) {
        record.digest[i] = Byte(bytes, kDigestOffset + i);
    }
    return record;
}

// The record's bytes with `size` in the given order.
std::string Bytes(const FileRecord& record, bool bigEndian) {
    std::string out(record.path.data(), record.path.size());
    for (int i = 0; i < 4; ++i) {
        // For size 0x01020304 the first byte is 01 with shift 24 in big-endian order, and 04 with
        // shift 0 otherwise.
        const int shift = bigEndian ? 24 - 8 * i : 8 * i;
        out += static_cast<char>((record.size >> shift) & 0xFF);
    }
    out.append(record.stamp.begin(), record.stamp.end());
    out += static_cast<char>(record.stampChecked);
    out.append(record.digest.begin(), record.digest.end());
    return out;
}

}  // namespace

std::optional<FileRecord> FileRecordFromWire(std::string_view bytes) {
    if (bytes.size() < kRecordSize) {
        return std::nullopt;
    }
    FileRecord record = FieldsExceptSize(bytes);
    record.size = static_cast<std::uint32_t>(Byte(bytes, kSizeOffset)) << 24 |
                  static_cast<std::uint32_t>(Byte(bytes, kSizeOffset + 1)) << 16 |
                  static_cast<std::uint32_t>(Byte(bytes, kSizeOffset + 2)) << 8 |
                  static_cast<std::uint32_t>(Byte(bytes, kSizeOffset + 3));
    return record;
}

std::optional<FileRecord> FileRecordFromStored(std::string_view bytes) {
    if (bytes.size() < kRecordSize) {
        return std::nullopt;
    }
    FileRecord record = FieldsExceptSize(bytes);
    record.size = static_cast<std::uint32_t>(Byte(bytes, kSizeOffset)) |
                  static_cast<std::uint32_t>(Byte(bytes, kSizeOffset + 1)) << 8 |
                  static_cast<std::uint32_t>(Byte(bytes, kSizeOffset + 2)) << 16 |
                  static_cast<std::uint32_t>(Byte(bytes, kSizeOffset + 3)) << 24;
    return record;
}

std::string WireBytes(const FileRecord& record) {
    return Bytes(record, true);
}

std::string StoredBytes(const FileRecord& record) {
    return Bytes(record, false);
}

// The view points into `record` and must not outlive it. A path that fills the field has no NUL,
// and the whole field is returned.
std::string_view PathText(const FileRecord& record) {
    const std::string_view field(record.path.data(), record.path.size());
    return field.substr(0, field.find('\0'));
}

bool SetPathText(FileRecord& record, std::string_view text) {
    if (text.size() > kPathFieldSize || text.find('\0') != std::string_view::npos) {
        return false;
    }
    // Clearing the field first keeps the tail of a longer earlier path out of the written bytes. A
    // rejected text leaves the record as it was.
    record.path.fill('\0');
    std::copy(text.begin(), text.end(), record.path.begin());
    return true;
}

std::string_view BaseName(std::string_view path) {
    const auto slash = path.rfind('\\');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::optional<StoredListReader> StoredListReader::Open(const std::string& path) {
    platform::UniqueFd fd;
    if (platform::OpenRegularFile(path, &fd) != 0) {
        return std::nullopt;
    }
    return StoredListReader(std::move(fd));
}

bool StoredListReader::Next(FileRecord& record) {
    if (records_ >= kMaxListRecords) {
        return false;
    }
    // Loops because one read may bring less than a record. The unread tail moves to the front
    // first, so a record split between two reads is joined.
    while (buffer_.size() - pos_ < kRecordSize && !ended_ && file_) {
        buffer_.erase(0, pos_);
        pos_ = 0;
        const std::size_t have = buffer_.size();
        buffer_.resize(have + kReadBlock);
        const long long n = platform::ReadSome(file_.Get(), buffer_.data() + have, kReadBlock);
        buffer_.resize(have + static_cast<std::size_t>(n > 0 ? n : 0));
        // A read error ends the list just as the end of the file does; the caller can't tell them
        // apart.
        ended_ = n <= 0;
    }
    if (buffer_.size() - pos_ < kRecordSize) {
        return false;  // the end, or a short final piece
    }
    record = *FileRecordFromStored(std::string_view(buffer_).substr(pos_, kRecordSize));
    pos_ += kRecordSize;
    ++records_;
    return true;
}

StoredListIndex::StoredListIndex(StoredListReader& reader) {
    FileRecord record;
    while (reader.Next(record)) {
        // The position is taken before the push, so it matches the record's index. Paths A, B, A
        // map A to 0 and B to 1, while all three records are kept.
        firstByPath_.emplace(std::string(PathText(record)), records_.size());  // first one wins
        records_.push_back(record);
    }
}

std::optional<StoredListIndex> StoredListIndex::Load(const std::string& path) {
    auto reader = StoredListReader::Open(path);
    if (!reader) {
        return std::nullopt;
    }
    return StoredListIndex(*reader);
}

// Tries the full path and the bare file name, and the earlier entry in the list wins: with the
// path at 7 and the name at 3, record 3 is returned. The pointer refers into this index.
const FileRecord* StoredListIndex::Find(const FileRecord& record) const {
    std::size_t best = records_.size();
    for (const std::string_view key : {PathText(record), BaseName(record)}) {
        if (const auto it = firstByPath_.find(key); it != firstByPath_.end()) {
            best = std::min(best, it->second);
        }
    }
    return best < records_.size() ? &records_[best] : nullptr;
}

int WriteStoredList(const std::string& path, std::span<const FileRecord> records,
                    platform::CommitBatch* batch) {
    const std::string name = platform::FileNameOf(path);
    if (name.empty() || name == "." || name == "..") {
        return EINVAL;
    }
    const std::string folder =
        name.size() == path.size() ? std::string(".") : path.substr(0, path.size() - name.size());
    platform::UniqueFd dir;
    if (const int e = platform::OpenFolder(folder, false, &dir)) {
        return e;
    }
    // Written in blocks, so that a long list is not held a second time as bytes.
    constexpr std::size_t kBlockRecords = 256;
    platform::StagedFile file;
    if (const int e = file.Open(dir.Get())) {
        return e;
    }
    std::string block;
    block.reserve(kBlockRecords * kRecordSize);
    for (std::size_t i = 0; i < records.size(); ++i) {
        block += StoredBytes(records[i]);
        if ((i + 1) % kBlockRecords == 0 || i + 1 == records.size()) {
            if (const int e = file.Write(block)) {
                return e;
            }
            block.clear();
        }
    }
    return file.Commit(dir.Get(), name, batch);
}

}  // namespace card
