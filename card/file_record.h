#pragma once
// FileRecord: one file of the list that the update service sends and that "ver.dat" keeps
// between runs. 284 bytes: path (248), size (4), stamp (15), stampChecked (1), digest (16).
// On the wire `size` is big-endian, in "ver.dat" little-endian; every other byte is carried
// unchanged, including the bytes after the path's terminating NUL. "ver.dat" is nothing but
// records, one after another. Records are plain values; any thread.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/unique_fd.h"

namespace platform {
class CommitBatch;
}

namespace card {

inline constexpr std::size_t kRecordSize = 284;
inline constexpr std::size_t kPathFieldSize = 248;
inline constexpr std::size_t kStampSize = 15;
inline constexpr std::size_t kDigestSize = 16;
inline constexpr char kStoredListFileName[] = "ver.dat";
// A list counts its records in 16 bits, so no list, and no "ver.dat" written from one, holds
// more.
inline constexpr std::size_t kMaxListRecords = 65535;

struct FileRecord {
    std::array<char, kPathFieldSize> path{};  // UTF-8, backslash-separated, see PathText
    std::uint32_t size = 0;                   // file length in bytes
    std::array<std::uint8_t, kStampSize> stamp{};
    std::uint8_t stampChecked = 0;  // 0: compare with `digest`; else with the stored record
    std::array<std::uint8_t, kDigestSize> digest{};  // MD5 of the content

    bool operator==(const FileRecord&) const = default;
};

// The record in the first 284 bytes of a wire list entry (size big-endian). Nothing when
// `bytes` is shorter.
std::optional<FileRecord> FileRecordFromWire(std::string_view bytes);

// The record in the first 284 bytes of a "ver.dat" entry (size little-endian). Nothing when
// `bytes` is shorter.
std::optional<FileRecord> FileRecordFromStored(std::string_view bytes);

// The record's 284 bytes as the service sends them.
std::string WireBytes(const FileRecord& record);

// The record's 284 bytes as "ver.dat" holds them.
std::string StoredBytes(const FileRecord& record);

// The record's path text: the bytes of `path` up to its first NUL, or all 248 bytes.
std::string_view PathText(const FileRecord& record);

// Sets the path text, zeroing the rest of the field. False (record unchanged) when `text`
// is longer than 248 bytes or holds a NUL.
bool SetPathText(FileRecord& record, std::string_view text);

// The part of `path` after its last backslash, or all of it when it has none.
std::string_view BaseName(std::string_view path);
inline std::string_view BaseName(const FileRecord& record) {
    return BaseName(PathText(record));
}

// Reads "ver.dat" record by record from its start. A final piece shorter than 284 bytes
// ends the reading, as does a read error. At most kMaxListRecords records are read: a longer
// file is corrupt, and the records past that point count as absent. Reads in large blocks.
class StoredListReader {
  public:
    explicit StoredListReader(platform::UniqueFd file) : file_(std::move(file)) {}

    // A reader of the file at `path`; nothing when it cannot be opened as a regular file.
    static std::optional<StoredListReader> Open(const std::string& path);

    // The next whole record, or false at the end.
    bool Next(FileRecord& record);

  private:
    platform::UniqueFd file_;
    std::string buffer_;
    std::size_t pos_ = 0;
    std::size_t records_ = 0;  // records returned so far
    bool ended_ = false;
};

// The stored list read once, for lookups by record.
class StoredListIndex {
  public:
    StoredListIndex() = default;

    // Reads every whole record of `reader`.
    explicit StoredListIndex(StoredListReader& reader);

    // The index of the file at `path`; nothing when it cannot be opened (no stored list).
    static std::optional<StoredListIndex> Load(const std::string& path);

    // The stored record of `record`: the first one in file order whose path text equals the
    // record's path text or the record's base name (byte for byte). Null when none does. The
    // pointer stays valid as long as the index.
    const FileRecord* Find(const FileRecord& record) const;

    std::size_t size() const { return records_.size(); }

  private:
    struct Hash {
        using is_transparent = void;
        std::size_t operator()(std::string_view text) const {
            return std::hash<std::string_view>{}(text);
        }
    };
    std::vector<FileRecord> records_;
    std::unordered_map<std::string, std::size_t, Hash, std::equal_to<>> firstByPath_;
};

// Writes `records` in order as the whole of the file at `path` (284 bytes each, size
// little-endian), replacing it atomically. Returns 0 or an errno value, the old file left
// as it was. With a `batch`, the file is committed in it (platform::StagedFile::Commit).
int WriteStoredList(const std::string& path, std::span<const FileRecord> records,
                    platform::CommitBatch* batch = nullptr);

}  // namespace card
