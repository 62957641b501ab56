/*
 * Turns a folder of files and its manifest into a sorted list of records and encodes that list as
 * the bytes of an answer. `Snapshot` parses the manifest, then walks the folder; a callback
 * filters each regular file, applies the manifest options, and takes the MD5 from the cache or
 * computes it. Problems become warning lines, and the rest of the list is still produced.
 * `EncodeList` relies on limits that `Snapshot` enforces, so entries from elsewhere must keep to
 * them too. The digest cache is the state shared between calls, and a mutex guards it.
 */
#include "service/catalog.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>

#include "net/service_contract.h"
#include "platform/unique_fd.h"
#include "platform/utf.h"
#include "service/data_dir.h"

namespace service {
namespace fs = std::filesystem;
namespace contract = net::contract;

namespace {

// Options gathered for one list path. The two directives stand on separate lines and fill separate
// fields, so a file can have both.
struct ManifestOptions {
    bool stampChecked = false;
    // Empty means that the manifest gives no stamp and the modification time is used.
    std::optional<std::string> stamp;
    // Set by `Snapshot` when a file claims the options; those left false are reported after the
    // walk.
    bool matched = false;
};

// The name must come through `SanitizeUtf8` unchanged. '/' is not tested, because a directory
// entry cannot contain it and `NormalizeListPath` splits at it first. The cast to unsigned
// matters: with a signed char, the bytes of non-ASCII letters would be negative and count as below
// 0x20.
bool IsListableName(std::string_view name) {
    if (name.empty() || platform::SanitizeUtf8(name) != name) {
        return false;
    }
    return std::none_of(name.begin(), name.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return c == '\\' || c == ':' || u < 0x20 || u == 0x7F;
    });
}

// Formats the time in UTC, so the server's time zone does not influence the stamp. 5 March 2024,
// 07:08:09 gives "20240305070809" followed by a zero byte.
std::array<unsigned char, 15> StampFromTime(fs::file_time_type modified) {
    std::array<unsigned char, 15> stamp{};
    const auto system = std::chrono::file_clock::to_sys(modified);
    const std::time_t seconds = std::chrono::system_clock::to_time_t(
        std::chrono::time_point_cast<std::chrono::system_clock::duration>(system));
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char text[32];
    std::snprintf(text, sizeof text, "%04d%02d%02d%02d%02d%02d", utc.tm_year + 1900, utc.tm_mon + 1,
                  utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
    // Copying at most 14 characters keeps the last byte zero, even if a year of five digits made
    // the text longer.
    std::copy_n(text, std::min<std::size_t>(14, std::char_traits<char>::length(text)),
                stamp.begin());
    return stamp;
}

// A manifest that cannot be opened yields no options and no warning. Keys are normalised, so "a/b"
// and "a\b" address the same entry, and a later `stamp` line for a path replaces an earlier one.
std::map<std::string, ManifestOptions> ReadManifest(const fs::path& file,
                                                    std::vector<std::string>* warnings) {
    std::map<std::string, ManifestOptions> options;
    std::ifstream in(file);
    if (!in) {
        return options;
    }
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
        ++number;
        // `getline` removes the '\n' only; a file with CRLF line ends would otherwise leave '\r'
        // at the end of each path.
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        // '#' counts as a comment only as the first character after blanks; further along it
        // belongs to the path.
        const auto first = line.find_first_not_of(" \t");
        if (first == std::string::npos || line[first] == '#') {
            continue;
        }
        std::istringstream words(line.substr(first));
        std::string directive;
        words >> directive;
        std::string stamp;
        // The stamp is one word without blanks, while the path is the remainder of the line and
        // may contain them: "stamp v2 docs/read me.txt" gives the stamp "v2" and the path
        // "docs\read me.txt".
        if (directive == "stamp") {
            words >> stamp;
        }
        std::string rest;
        std::getline(words >> std::ws, rest);
        while (!rest.empty() && (rest.back() == ' ' || rest.back() == '\t')) {
            rest.pop_back();
        }
        const std::string path = Catalog::NormalizeListPath(rest);
        const std::string where = kManifestFile + std::string(":") + std::to_string(number);
        // Everything is checked before `options` is touched, because `operator[]` would create an
        // entry even for a rejected line. The limit of 15 is the size of the stamp array that
        // `Snapshot` copies into without a further check.
        if ((directive != "stamp-checked" && directive != "stamp") || path.empty() ||
            (directive == "stamp" && (stamp.empty() || stamp.size() > 15))) {
            warnings->push_back(where + ": not understood: " + line);
            continue;
        }
        if (directive == "stamp-checked") {
            options[path].stampChecked = true;
        } else {
            options[path].stamp = stamp;
        }
    }
    return options;
}

}  // namespace

// Hashes in pieces of 64 KiB, so memory use does not grow with the file. An empty file is valid
// and gets the MD5 of no data. The digest is written in the final step, so an earlier failure
// leaves `*digest` untouched.
bool FileMd5(const fs::path& path, std::array<unsigned char, 16>* digest) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return false;
    }
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                    &EVP_MD_CTX_free);
    if (!context || EVP_DigestInit_ex(context.get(), EVP_md5(), nullptr) != 1) {
        return false;
    }
    std::vector<char> buffer(1 << 16);
    while (in) {
        in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        // The last, short read puts the stream in a failed state but still delivers bytes, so
        // `gcount` decides and not the stream state. A file of 70000 bytes gives 65536, then 4464,
        // and then the loop ends.
        if (in.gcount() > 0 && EVP_DigestUpdate(context.get(), buffer.data(),
                                                static_cast<std::size_t>(in.gcount())) != 1) {
            return false;
        }
    }
    // The loop ends in the same way at the end of the file and on a read error; `bad()` tells them
    // apart, so a partly read file gets no digest.
    if (in.bad()) {
        return false;
    }
    unsigned int length = 0;
    return EVP_DigestFinal_ex(context.get(), digest->data(), &length) == 1 && length == 16;
}

// Touches no file: the folder and the manifest are read anew by each `Snapshot`.
Catalog::Catalog(fs::path dataDir) : m_dataDir(std::move(dataDir)) {}

std::string Catalog::NormalizeListPath(std::string_view path) {
    std::string out;
    std::size_t start = 0;
    // `<=` gives a trailing separator one more round with an empty part, which is refused. Thus
    // "docs/" returns "", as do "", "/docs" and "a//b", while "docs/a.txt" becomes "docs\a.txt".
    while (start <= path.size()) {
        const auto end = path.find_first_of("/\\", start);
        const std::string_view part = path.substr(
            start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (part.empty() || part == "." || part == ".." || !IsListableName(part)) {
            return {};
        }
        if (!out.empty()) {
            out += '\\';
        }
        out += part;
        if (end == std::string_view::npos) {
            break;
        }
        start = end + 1;
    }
    return out;
}

namespace {

// Walks the catalogue folder by folder descriptors: each entry is looked at with one fstatat
// relative to its folder, so that a big catalogue (listed at every login) costs one short
// lookup per file. Entries come in the order of a recursive directory iterator: each folder's
// entries as the file system lists them, a subfolder's entries right after the subfolder.
class CatalogWalk {
  public:
    using FileFound = std::function<void(const std::string& relative, bool listable,
                                         const std::string& listPath, const struct stat& st)>;

    // `warnings` is kept as a plain pointer and must outlive the walk. `found` is called during
    // `Run`, on the same thread.
    CatalogWalk(std::string root, std::vector<std::string>* warnings, FileFound found)
        : root_(std::move(root)), warnings_(warnings), found_(std::move(found)) {}

    void Run() {
        // The root is opened without `O_NOFOLLOW`, so it may itself be a link to a folder; links
        // below it are left out.
        platform::UniqueFd folder(::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!folder) {
            CannotRead(errno);
            return;
        }
        Folder(std::move(folder), "", true, "");
    }

  private:
    // Ends the whole walk: `stopped_` makes the loop of every open folder level finish. Files
    // already reported stay in the result. The message names the root, even when the error arose
    // in a subfolder.
    void CannotRead(int error) {
        warnings_->push_back("cannot read " + root_ + ": " +
                             std::generic_category().message(error));
        stopped_ = true;
    }

    // `relative` and `listPath` end in a separator unless empty; `listable`: every name on
    // the way can be listed.
    void Folder(platform::UniqueFd fd, const std::string& relative, bool listable,
                const std::string& listPath) {
        // On success the stream takes over the descriptor and `closedir` closes it, hence the
        // release below; on failure `fd` still owns and closes it. A folder stays open while its
        // subfolders are walked, so the nesting depth adds to the number of open descriptors.
        DIR* dir = ::fdopendir(fd.Get());
        if (dir == nullptr) {
            CannotRead(errno);
            return;
        }
        (void)fd.Release();  // the stream owns it now
        const std::unique_ptr<DIR, int (*)(DIR*)> closer(dir, &::closedir);
        while (!stopped_) {
            // `readdir` returns null both at the end and on an error, and leaves `errno` alone at
            // the end. Without this reset, an old value would look like an error.
            errno = 0;
            const dirent* entry = ::readdir(dir);
            if (entry == nullptr) {
                if (errno != 0) {
                    CannotRead(errno);
                }
                return;
            }
            const std::string_view name(entry->d_name);
            if (name == "." || name == "..") {
                continue;
            }
            const std::string path = relative + std::string(name);
            struct stat st {};
            // Examines a link itself and not its target. An entry that vanished after it was
            // listed fails here and costs one warning, not the walk.
            if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
                warnings_->push_back("left out (unreadable): " + path);
                continue;
            }
            // A folder with an unlistable name is still entered, with `listable` false from there
            // on, so the files inside it are reported one by one.
            const bool nameListable = listable && IsListableName(name);
            const std::string entryListPath =
                nameListable ? listPath + std::string(name) : std::string();
            if (S_ISLNK(st.st_mode)) {
                warnings_->push_back("left out (link): " + path);
            } else if (S_ISDIR(st.st_mode)) {
                // The entry may have been replaced since `fstatat`; `O_NOFOLLOW` keeps a link put
                // in its place from being followed, and the failed open then goes to the error
                // branch.
                platform::UniqueFd sub(::openat(::dirfd(dir), entry->d_name,
                                                O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
                if (sub) {
                    Folder(std::move(sub), path + "/", nameListable,
                           nameListable ? entryListPath + "\\" : std::string());
                } else if (errno != EACCES) {  // a folder we may not read is passed over
                    CannotRead(errno);
                }
            } else if (!S_ISREG(st.st_mode)) {
                warnings_->push_back("left out (not a file): " + path);
            } else {
                found_(path, nameListable, entryListPath, st);
            }
        }
    }

    std::string root_;
    std::vector<std::string>* warnings_;
    FileFound found_;
    bool stopped_ = false;
};

}  // namespace

std::vector<CatalogEntry> Catalog::Snapshot(std::vector<std::string>* warnings) {
    // Must come before the walk, because the callback looks up each file's options in it.
    auto manifest = ReadManifest(m_dataDir / kManifestFile, warnings);
    const fs::path root = m_dataDir / kCatalogDir;
    std::vector<CatalogEntry> entries;
    CatalogWalk walk(root.string(), warnings,
                     [&](const std::string& relative, bool listable, const std::string& listPath,
                         const struct stat& st) {
                         if (!listable || listPath.empty()) {
                             warnings->push_back("left out (name cannot be listed): " + relative);
                             return;
                         }
                         if (listPath.size() > contract::kRecordPathSize) {
                             warnings->push_back("left out (path over 248 bytes): " + relative);
                             return;
                         }
                         const auto size = static_cast<std::uintmax_t>(st.st_size);
                         // The record holds the size in 32 bits, so 4294967295 bytes is the
                         // largest size accepted.
                         if (size > 0xFFFFFFFFu) {
                             warnings->push_back("left out (size): " + relative);
                             return;
                         }
                         const fs::file_time_type modified = std::chrono::file_clock::from_sys(
                             std::chrono::system_clock::time_point(
                                 std::chrono::duration_cast<std::chrono::system_clock::duration>(
                                     std::chrono::seconds(st.st_mtim.tv_sec) +
                                     std::chrono::nanoseconds(st.st_mtim.tv_nsec))));
                         CatalogEntry out;
                         out.listPath = listPath;
                         out.file = root / relative;
                         out.size = static_cast<std::uint32_t>(size);
                         out.stamp = StampFromTime(modified);
                         // A file refused by the checks above does not get here, so a manifest
                         // line for it is also reported as matching no file.
                         if (auto found = manifest.find(listPath); found != manifest.end()) {
                             found->second.matched = true;
                             out.stampChecked = found->second.stampChecked;
                             if (found->second.stamp) {
                                 // Clears the default stamp first, as a shorter text would leave
                                 // its tail behind: "v2" over "20240305070809" would give
                                 // "v2240305070809".
                                 out.stamp.fill(0);
                                 std::copy(found->second.stamp->begin(), found->second.stamp->end(),
                                           out.stamp.begin());
                             }
                         }
                         bool cached = false;
                         {
                             // The lock covers the map access and not the hashing, so a large file
                             // does not hold up other threads. Two threads may therefore hash the
                             // same file, and the later result replaces the earlier one.
                             std::lock_guard lock(m_mutex);
                             const auto hit = m_digests.find(listPath);
                             if (hit != m_digests.end() && hit->second.size == size &&
                                 hit->second.modified == modified) {
                                 out.digest = hit->second.digest;
                                 cached = true;
                             }
                         }
                         if (!cached) {
                             // A failure is not cached, so the next `Snapshot` tries the file
                             // again.
                             if (!FileMd5(out.file, &out.digest)) {
                                 warnings->push_back("left out (unreadable): " + relative);
                                 return;
                             }
                             std::lock_guard lock(m_mutex);
                             m_digests[listPath] = CachedDigest{size, modified, out.digest};
                         }
                         entries.push_back(std::move(out));
                     });
    walk.Run();
    for (const auto& [path, options] : manifest) {
        if (!options.matched) {
            warnings->push_back(std::string(kManifestFile) + ": no catalogue file " + path);
        }
    }
    // Sorting comes before the cut below, so which files are dropped depends on their paths and
    // not on the order in which the file system lists them.
    std::sort(entries.begin(), entries.end(),
              [](const CatalogEntry& a, const CatalogEntry& b) { return a.listPath < b.listPath; });
    if (entries.size() > contract::kMaxListRecords) {
        // Reads the last entry that is kept, so it has to run before `resize`.
        warnings->push_back("more than 65535 catalogue files: the list ends at " +
                            entries[contract::kMaxListRecords - 1].listPath);
        entries.resize(contract::kMaxListRecords);
    }
    return entries;
}

// Expects at most 65535 entries and paths no longer than the path field, and checks neither. The
// buffer starts as zeros, which pads shorter paths with NUL and leaves unwritten bytes at 0. No
// entries give just the header.
std::string Catalog::EncodeList(const std::vector<CatalogEntry>& entries) {
    std::string out(contract::kListHeaderSize + entries.size() * contract::kRecordSize, '\0');
    out[0] = contract::kAnswerList;
    // High byte first: 300 entries (0x012C) are written as 1 and 44.
    out[contract::kListCountOffset] = static_cast<char>((entries.size() >> 8) & 0xFF);
    out[contract::kListCountOffset + 1] = static_cast<char>(entries.size() & 0xFF);
    char* record = out.data() + contract::kListHeaderSize;
    for (const auto& entry : entries) {
        std::copy(entry.listPath.begin(), entry.listPath.end(),
                  record + contract::kRecordPathOffset);
        // Shifts by 24, 16, 8 and 0 put the highest byte first: a size of 70000 (0x00011170)
        // becomes 00 01 11 70.
        for (int i = 0; i < 4; ++i) {
            record[contract::kRecordSizeOffset + i] =
                static_cast<char>((entry.size >> (24 - 8 * i)) & 0xFF);
        }
        std::copy(entry.stamp.begin(), entry.stamp.end(), record + contract::kRecordStampOffset);
        record[contract::kRecordStampCheckedOffset] = entry.stampChecked ? 1 : 0;
        std::copy(entry.digest.begin(), entry.digest.end(), record + contract::kRecordDigestOffset);
        record += contract::kRecordSize;
    }
    return out;
}

}  // namespace service
