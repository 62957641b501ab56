#pragma once
// The catalogue: the files of DIR/catalog/, which is what every unit's card should hold, with
// the options of DIR/catalog.manifest. Each regular file becomes one record of the file list:
// its path below catalog/ with backslashes, its size, a 15-byte version stamp, the
// stamp-checked mark and its MD5 digest.
//
// catalog.manifest, one directive per line ('#' starts a comment; paths use '/' or '\'):
//     stamp-checked PATH      the card copy is judged against the unit's stored list
//     stamp TEXT PATH         the version stamp (at most 15 bytes, NUL-padded); by default
//                             the file's modification time as "YYYYMMDDhhmmss" (UTC) and a NUL

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace service {

struct CatalogEntry {
    std::string listPath;        // UTF-8, backslash-separated, as sent in the list
    std::filesystem::path file;  // the file in catalog/
    std::uint32_t size = 0;
    std::array<unsigned char, 15> stamp{};
    bool stampChecked = false;
    std::array<unsigned char, 16> digest{};

    bool operator==(const CatalogEntry&) const = default;
};

class Catalog {
  public:
    explicit Catalog(std::filesystem::path dataDir);

    // Reads catalog/ and the manifest. Entries are sorted by list path. Files that cannot be
    // listed (links, names with a backslash, colon or control character, invalid UTF-8, a path
    // over 248 bytes, 4 GiB or more, more than 65535 entries, unreadable) are left out with a
    // line in `warnings`, as are manifest lines that name nothing or cannot be read.
    // Digests are cached by path, size and modification time. Safe from any thread.
    std::vector<CatalogEntry> Snapshot(std::vector<std::string>* warnings);

    // The update answer for `entries`: 'L', 0, the count big-endian, the 284-byte records.
    static std::string EncodeList(const std::vector<CatalogEntry>& entries);

    // `path` (with '/' or '\') as a list path: backslashes, no empty, "." or ".." parts.
    // Returns "" when it is not a valid relative path.
    static std::string NormalizeListPath(std::string_view path);

  private:
    struct CachedDigest {
        std::uintmax_t size;
        std::filesystem::file_time_type modified;
        std::array<unsigned char, 16> digest;
    };

    std::filesystem::path m_dataDir;
    std::mutex m_mutex;
    std::map<std::string, CachedDigest> m_digests;
};

// MD5 of the file at `path`, or false when it cannot be read.
bool FileMd5(const std::filesystem::path& path, std::array<unsigned char, 16>* digest);

}  // namespace service
