#include "update/stylesheet.h"

#include <cerrno>
#include <cstdint>
#include <string_view>
#include <vector>

#include "platform/card.h"
#include "platform/files.h"
#include "platform/safe_write.h"
#include "platform/unique_fd.h"

namespace update {
namespace {

constexpr char kReportsFolder[] = "Reports";
constexpr char kSourcePath[] = "Reports/table.css";
// The trailing slash makes the last "Reports" a folder to create too; CreateCardFolders is also
// given file paths, whose last part is the file's name.
constexpr char kAppDataReports[] = "AppData/Orlo/Reports/";
constexpr char kAppDataStylesheet[] = "AppData/Orlo/Reports/table.css";
// Counts the separators and starts at "Reports". Both walks use it, so that the sweep reaches as
// deep as the copying.
constexpr std::size_t kMaxPathBytes = 1023;
constexpr std::size_t kCopyBlock = 64 * 1024;

// Copies the whole content of `sourceFd` into the file `name` of the folder `folderFd`: a
// temporary file that takes the name only once complete. Returns 0 or an errno.
int CopyInto(int sourceFd, int folderFd, const std::string& name) {
    platform::StagedFile staged;
    if (const int e = staged.Open(folderFd)) {
        return e;
    }
    std::string buffer(kCopyBlock, '\0');
    std::uint64_t offset = 0;
    for (;;) {
        const long long got = platform::ReadAt(sourceFd, buffer.data(), buffer.size(), offset);
        if (got == 0) {
            break;
        }
        if (got < 0) {
            return errno;  // `staged` removes its temporary file
        }
        if (const int e =
                staged.Write(std::string_view(buffer.data(), static_cast<std::size_t>(got)))) {
            return e;
        }
        offset += static_cast<std::uint64_t>(got);
    }
    return staged.Commit(folderFd, name);
}

// Sweeps `folderFd` when it holds a "table.css" (as a folder that receives copies) and walks
// its subfolders the way ReplaceStylesheets does. Returns the number of files removed.
int SweepReportFolders(int folderFd, std::size_t pathBytes) {
    std::vector<platform::FolderEntry> entries;
    if (platform::ListFolder(folderFd, &entries) != 0) {
        return 0;
    }
    int removed = 0;
    bool holdsStylesheet = false;
    for (const platform::FolderEntry& entry : entries) {
        const std::string& name = entry.name;
        if (entry.kind == platform::EntryKind::File && name == kStylesheetName) {
            holdsStylesheet = true;
        } else if (entry.kind == platform::EntryKind::Folder &&
                   pathBytes + 1 + name.size() <= kMaxPathBytes) {
            platform::UniqueFd sub;
            if (platform::OpenSubfolder(folderFd, name, &sub) == 0) {
                removed += SweepReportFolders(sub.Get(), pathBytes + 1 + name.size());
            }
        }
    }
    if (holdsStylesheet) {
        removed += platform::RemoveLeftoverTempFiles(folderFd);
    }
    return removed;
}

}  // namespace

int RemoveLeftoverStylesheetCopies(int cardRootFd) {
    int removed = 0;
    platform::UniqueFd reports;
    if (platform::OpenSubfolder(cardRootFd, kReportsFolder, &reports) == 0) {
        removed += SweepReportFolders(reports.Get(), std::string_view(kReportsFolder).size());
    }
    platform::CardPlace place;
    if (platform::LocateCardFile(cardRootFd, kAppDataStylesheet, &place) == 0) {
        removed += platform::RemoveLeftoverTempFiles(place.folder.Get());
    }
    return removed;
}

void ReplaceStylesheets(int stylesheetFd, int folderFd, const std::string& folderPath,
                        bool isReportsRoot) {
    std::vector<platform::FolderEntry> entries;
    if (platform::ListFolder(folderFd, &entries) != 0) {
        return;
    }
    for (const platform::FolderEntry& entry : entries) {
        const std::string& name = entry.name;
        if (entry.kind == platform::EntryKind::Folder) {
            // A 1015-byte path with a 7-byte name gives 1023 and is walked; one byte more is
            // skipped.
            if (folderPath.size() + 1 + name.size() > kMaxPathBytes) {
                continue;
            }
            platform::UniqueFd sub;
            if (platform::OpenSubfolder(folderFd, name, &sub) == 0) {
                ReplaceStylesheets(stylesheetFd, sub.Get(), folderPath + "/" + name, false);
            }
        } else if (entry.kind == platform::EntryKind::File && !isReportsRoot &&
                   name == kStylesheetName) {
            (void)CopyInto(stylesheetFd, folderFd, kStylesheetName);
        }
    }
}

void DistributeStylesheet(int cardRootFd) {
    platform::UniqueFd source;
    // Remembered instead of returning at once, because the app-data folders are created either
    // way.
    const bool haveSource = platform::OpenCardFile(cardRootFd, kSourcePath, &source) == 0;
    if (haveSource) {
        platform::UniqueFd reports;
        if (platform::OpenSubfolder(cardRootFd, kReportsFolder, &reports) == 0) {
            ReplaceStylesheets(source.Get(), reports.Get(), kReportsFolder, true);
        }
    }

    (void)platform::CreateCardFolders(cardRootFd, kAppDataReports);
    if (!haveSource) {
        return;
    }
    platform::CardPlace place;
    // Looked up after the folders are created, since a missing folder would leave no place to copy
    // into.
    if (platform::LocateCardFile(cardRootFd, kAppDataStylesheet, &place) == 0) {
        (void)CopyInto(source.Get(), place.folder.Get(), place.name);
    }
}

}  // namespace update
