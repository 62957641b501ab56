/*
 * Collects the tool's own files once, in the constructor, as two lists: paths split into
 * components, and identities of the files that exist at that time. Protects then tests a record
 * path first against the names, which needs no disk access, and only afterwards looks up the file
 * on the card to compare identities. The names cover files that do not exist yet, and the
 * identities cover existing files reached under another name.
 */
#include "update/own_files.h"

#include <algorithm>

#include "card/credentials.h"
#include "card/file_record.h"
#include "card/settings.h"
#include "platform/card.h"
#include "platform/file_names.h"
#include "platform/program_path.h"
#include "platform/record_path.h"
#include "platform/unique_fd.h"

namespace update {
namespace {

// The client's file names on both systems: a card may carry either system's program.
constexpr const char* kClientNames[] = {"velqa",         "velqa.exe", "new_velqa",
                                        "new_velqa.exe", "old_velqa", "old_velqa.exe"};

// Keeps the order and number of the parts, so index i means the same component in both lists of an
// OwnPath.
std::vector<std::string> ComparableComponents(const platform::RecordComponents& split) {
    std::vector<std::string> out;
    out.reserve(split.parts.size());
    for (const std::string& part : split.parts) {
        out.push_back(platform::ComparableName(part));
    }
    return out;
}

// Both numbers must match, because a file number is unique only within its device.
bool SameFile(const platform::FileIdentity& a, const platform::FileIdentity& b) {
    return a.device == b.device && a.file == b.file;
}

}  // namespace

OwnFiles::OwnFiles(int cardRootFd, const std::string& programPath,
                   const std::string& trustedPublisher) {
    for (const char* name : kClientNames) {
        AddPath(name);
        AddIdentity(cardRootFd, name);
    }
    for (const char* name :
         {kSettingsFileName, card::kCredentialsFileName, card::kStoredListFileName}) {
        AddPath(name);
        AddIdentity(cardRootFd, name);
    }
    if (!trustedPublisher.empty()) {
        // An absolute publisher path gets no entry in paths_, so only its identity stands for it.
        if (!platform::IsAbsolutePath(trustedPublisher)) {
            AddPath(trustedPublisher);
        }
        // The file the client update reads: links followed, relative to the card.
        platform::UniqueFd file;
        if (platform::OpenRegularFileAt(cardRootFd, trustedPublisher, &file) == 0) {
            AddIdentityOf(file.Get());
        }
    }
    if (!programPath.empty()) {
        // The running program, looked at without opening it (a running program may be locked).
        const std::string name = platform::FileNameOf(programPath);
        platform::UniqueFd folder;
        // A bare name without a folder is skipped, as there would be no folder to open. For
        // "/card/velqa" the name takes 5 of 11 characters, leaving "/card/".
        if (name.size() < programPath.size() &&
            platform::OpenFolder(programPath.substr(0, programPath.size() - name.size()), false,
                                 &folder) == 0) {
            AddIdentity(folder.Get(), name);
        }
    }
}

// The test for empty parts matters: an entry without components would share zero components with a
// record, and Protects would then refuse every path.
void OwnFiles::AddPath(std::string_view relativePath) {
    platform::RecordComponents split;
    if (platform::SplitRecordPath(relativePath, &split) == 0 && !split.parts.empty()) {
        paths_.push_back({split.parts, ComparableComponents(split)});
    }
}

void OwnFiles::AddIdentity(int folderFd, const std::string& name) {
    if (const auto id = platform::IdentifyFileAt(folderFd, name)) {
        identities_.push_back(*id);
    }
}

void OwnFiles::AddIdentityOf(int fd) {
    if (const auto id = platform::IdentifyFile(fd)) {
        identities_.push_back(*id);
    }
}

bool OwnFiles::Protects(int cardRootFd, std::string_view recordPath) const {
    platform::RecordComponents split;
    if (platform::SplitRecordPath(recordPath, &split) != 0 || split.parts.empty()) {
        return false;  // no file of the card: the write fails on its own
    }
    if (platform::kWindowsNameRules &&
        std::any_of(split.parts.begin(), split.parts.end(),
                    [](const std::string& part) { return platform::IsDeviceName(part); })) {
        return true;
    }
    const std::vector<std::string> record = ComparableComponents(split);
    // Only the shorter length is compared, so a match works in both directions. With
    // "certs/pub.pem" as an own file, the record "certs" is refused, and so is "velqa.ini/x", but
    // "certs/other.pem" differs at the second component and passes.
    for (const OwnPath& own : paths_) {
        // The file itself, or a folder on the way to it that the record would create.
        const std::size_t common = std::min(own.comparable.size(), record.size());
        bool same = true;
        for (std::size_t i = 0; i < common && same; ++i) {
            same = record[i] == own.comparable[i] ||
                   (platform::kWindowsNameRules &&
                    platform::CouldBeShortNameOf(split.parts[i], own.parts[i]));
        }
        if (same) {
            return true;
        }
    }
    platform::CardPlace place;
    if (identities_.empty() || platform::LocateCardFile(cardRootFd, recordPath, &place) != 0) {
        return false;
    }
    // A record whose file does not exist yet has no identity here, so the name tests above have
    // settled it.
    const auto id = platform::IdentifyFileAt(place.folder.Get(), place.name);
    return id && std::any_of(identities_.begin(), identities_.end(),
                             [&](const platform::FileIdentity& own) { return SameFile(own, *id); });
}

}  // namespace update
