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

// Beside the program, what Windows would take for it or load into it: cmd runs "velqa.com"
// before "velqa.exe" for "velqa" (PATHEXT order), and ".bat" or ".cmd" where there is no
// ".exe"; the loader reads a ".local" folder, a ".manifest" and a ".config" beside a program.
// Every DLL there is also refused (kDllSuffix): Windows searches the program's folder first.
constexpr const char* kLoaderNames[] = {
    "velqa.com",
    "velqa.bat",
    "velqa.cmd",
    "new_velqa.com",
    "new_velqa.bat",
    "new_velqa.cmd",
    "old_velqa.com",
    "old_velqa.bat",
    "old_velqa.cmd",
    "velqa.exe.local",
    "velqa.exe.manifest",
    "velqa.exe.config",
    "new_velqa.exe.local",
    "new_velqa.exe.manifest",
    "new_velqa.exe.config",
};
constexpr std::string_view kDllSuffix = ".DLL";

// The components of `split` as the card compares them, with each one's spelling. A component
// of dots and spaces alone names no file of its own (Windows drops it, FAT cannot create it):
// it is left out, so that it cannot hide what follows it.
struct Components {
    std::vector<std::string> parts;
    std::vector<std::string> comparable;
};

Components ComparableComponents(const platform::RecordComponents& split) {
    Components out;
    for (const std::string& part : split.parts) {
        std::string form = platform::ComparableName(part);
        if (!form.empty()) {
            out.parts.push_back(part);
            out.comparable.push_back(std::move(form));
        }
    }
    return out;
}

// Both numbers must match, because a file number is unique only within its device.
bool SameFile(const platform::FileIdentity& a, const platform::FileIdentity& b) {
    return a.device == b.device && a.file == b.file;
}

bool SameFolder(const std::optional<platform::FileIdentity>& a,
                const std::optional<platform::FileIdentity>& b) {
    return a && b && SameFile(*a, *b);
}

std::optional<platform::FileIdentity> FolderOf(const std::string& path) {
    const std::string name = platform::FileNameOf(path);
    platform::UniqueFd folder;
    if (name.size() >= path.size() ||
        platform::OpenFolder(path.substr(0, path.size() - name.size()), false, &folder) != 0) {
        return std::nullopt;
    }
    return platform::IdentifyFolder(folder.Get());
}

// Whether `component` (as the card compares it, `comparable`) names one of `own`: the same
// name, or a short 8.3 name that Windows could give it.
bool NamesPart(const std::string& component, const std::string& comparable,
               const std::string& ownPart, const std::string& ownComparable) {
    return comparable == ownComparable || (component.find('~') != std::string::npos &&
                                           platform::CouldBeShortNameOf(component, ownPart));
}

}  // namespace

OwnFiles::OwnFiles(int cardRootFd, const std::string& programPath,
                   const std::string& trustedPublisher)
    : root_(platform::IdentifyFolder(cardRootFd)) {
    for (const char* name : kClientNames) {
        AddPath(cardRootFd, name);
        AddIdentity(cardRootFd, name);
    }
    for (const char* name :
         {kSettingsFileName, card::kCredentialsFileName, card::kStoredListFileName}) {
        AddPath(cardRootFd, name);
        AddIdentity(cardRootFd, name);
    }
    for (const char* name : kLoaderNames) {
        AddPath(cardRootFd, name, true);
    }
    if (!trustedPublisher.empty()) {
        if (platform::IsAbsolutePath(trustedPublisher)) {
            AddAbsolutePath(trustedPublisher);
        } else {
            AddPath(cardRootFd, trustedPublisher);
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
        if (name.size() < programPath.size() &&
            platform::OpenFolder(programPath.substr(0, programPath.size() - name.size()), false,
                                 &folder) == 0) {
            AddIdentity(folder.Get(), name);
            programFolder_ = platform::IdentifyFolder(folder.Get());
        }
    }
}

void OwnFiles::AddPath(int cardRootFd, std::string_view relativePath, bool loader) {
    platform::RecordComponents split;
    if (platform::SplitRecordPath(relativePath, &split) != 0) {
        return;
    }
    Components components = ComparableComponents(split);
    if (components.parts.empty()) {
        return;
    }
    OwnPath own{std::move(components.parts), std::move(components.comparable), true, loader, root_};
    if (own.parts.size() > 1) {
        platform::CardPlace place;
        own.folder = platform::LocateCardFile(cardRootFd, relativePath, &place) == 0
                         ? platform::IdentifyFolder(place.folder.Get())
                         : std::nullopt;
    }
    paths_.push_back(std::move(own));
}

void OwnFiles::AddAbsolutePath(const std::string& path) {
    const std::string name = platform::FileNameOf(path);
    const std::string comparable = platform::ComparableName(name);
    if (!comparable.empty()) {
        paths_.push_back({{name}, {comparable}, false, false, FolderOf(path)});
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

bool OwnFiles::IsOwnIdentity(int folderFd, const std::string& name) const {
    if (identities_.empty()) {
        return false;
    }
    const auto id = platform::IdentifyFileAt(folderFd, name);
    return id && std::any_of(identities_.begin(), identities_.end(),
                             [&](const platform::FileIdentity& own) { return SameFile(own, *id); });
}

bool OwnFiles::IsLoaderFolder(const std::optional<platform::FileIdentity>& folder) const {
    return SameFolder(folder, root_) || SameFolder(folder, programFolder_);
}

bool OwnFiles::Protects(int cardRootFd, std::string_view recordPath) const {
    platform::RecordComponents split;
    if (platform::SplitRecordPath(recordPath, &split) != 0) {
        return false;  // no file of the card: the write fails on its own
    }
    const Components record = ComparableComponents(split);
    if (record.parts.empty()) {
        return false;
    }
    if (std::any_of(record.parts.begin(), record.parts.end(),
                    [](const std::string& part) { return platform::IsDeviceName(part); })) {
        return true;
    }
    for (const OwnPath& own : paths_) {
        if (!own.inCard) {
            continue;
        }
        // The file itself, or a folder on the way to it that the record would create.
        const std::size_t common = std::min(own.comparable.size(), record.comparable.size());
        bool same = true;
        for (std::size_t i = 0; i < common && same; ++i) {
            same =
                NamesPart(record.parts[i], record.comparable[i], own.parts[i], own.comparable[i]);
        }
        if (same) {
            return true;
        }
    }
    if (record.parts.size() == 1 && record.comparable.front().ends_with(kDllSuffix)) {
        return true;
    }
    // By identity: another name of an own file, or, for a name that Windows would load beside
    // the program, the program's own folder when that is not the card root.
    const bool besideProgramElsewhere = programFolder_ && !SameFolder(programFolder_, root_) &&
                                        IsLoaderName(record.parts.back(), record.comparable.back());
    platform::CardPlace place;
    if ((identities_.empty() && !besideProgramElsewhere) ||
        platform::LocateCardFile(cardRootFd, recordPath, &place) != 0) {
        return false;
    }
    return IsOwnIdentity(place.folder.Get(), place.name) ||
           (besideProgramElsewhere &&
            SameFolder(platform::IdentifyFolder(place.folder.Get()), programFolder_));
}

bool OwnFiles::IsLoaderName(const std::string& name, const std::string& comparable) const {
    return comparable.ends_with(kDllSuffix) ||
           std::any_of(paths_.begin(), paths_.end(), [&](const OwnPath& own) {
               return own.loader &&
                      NamesPart(name, comparable, own.parts.back(), own.comparable.back());
           });
}

bool OwnFiles::ProtectsFileIn(int folderFd, const std::string& name) const {
    if (platform::IsDeviceName(name)) {
        return true;
    }
    const std::string comparable = platform::ComparableName(name);
    const std::optional<platform::FileIdentity> folder = platform::IdentifyFolder(folderFd);
    if (!comparable.empty() && folder) {
        for (const OwnPath& own : paths_) {
            if (!own.loader && SameFolder(own.folder, folder) &&
                NamesPart(name, comparable, own.parts.back(), own.comparable.back())) {
                return true;
            }
        }
        if (IsLoaderFolder(folder) && IsLoaderName(name, comparable)) {
            return true;
        }
    }
    return IsOwnIdentity(folderFd, name);
}

}  // namespace update
