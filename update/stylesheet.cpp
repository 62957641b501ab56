#include "update/stylesheet.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string_view>

#include "platform/card.h"
#include "platform/dir_entry.h"
#include "platform/safe_write.h"
#include "platform/unique_fd.h"

namespace update {
namespace {

constexpr char kReportsFolder[] = "Reports";
constexpr char kSourcePath[] = "Reports/table.css";
constexpr char kAppDataReports[] = "AppData/Orlo/Reports/";
constexpr char kAppDataStylesheet[] = "AppData/Orlo/Reports/table.css";
constexpr std::size_t kMaxPathBytes = 1023;
constexpr std::size_t kCopyBlock = 64 * 1024;

struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};

// Copies the whole content of `sourceFd` into the file `name` of the folder `folderFd`: a
// temporary file that takes the name only once complete. Returns 0 or an errno.
int CopyInto(int sourceFd, int folderFd, const std::string& name) {
    platform::StagedFile staged;
    if (const int e = staged.Open(folderFd)) {
        return e;
    }
    std::string buffer(kCopyBlock, '\0');
    off_t offset = 0;
    for (;;) {
        const ssize_t got = ::pread(sourceFd, buffer.data(), buffer.size(), offset);
        if (got == 0) {
            break;
        }
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            return errno;  // `staged` removes its temporary file
        }
        if (const int e = staged.Write(std::string_view(buffer.data(), got))) {
            return e;
        }
        offset += got;
    }
    return staged.Commit(folderFd, name);
}

// Sweeps `folderFd` when it holds a "table.css" (as a folder that receives copies) and walks
// its subfolders the way ReplaceStylesheets does.
void SweepReportFolders(int folderFd, std::size_t pathBytes) {
    const int listFd = ::openat(folderFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listFd < 0) {
        return;
    }
    std::unique_ptr<DIR, DirCloser> dir(::fdopendir(listFd));
    if (!dir) {
        ::close(listFd);
        return;
    }
    bool holdsStylesheet = false;
    while (const dirent* entry = ::readdir(dir.get())) {
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") {
            continue;
        }
        const unsigned char type = platform::EntryType(folderFd, entry);
        if (type == DT_REG && name == kStylesheetName) {
            holdsStylesheet = true;
        } else if (type == DT_DIR && pathBytes + 1 + name.size() <= kMaxPathBytes) {
            platform::UniqueFd sub(
                ::openat(folderFd, entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (sub) {
                SweepReportFolders(sub.Get(), pathBytes + 1 + name.size());
            }
        }
    }
    if (holdsStylesheet) {
        (void)platform::RemoveLeftoverTempFiles(folderFd);
    }
}

}  // namespace

void RemoveLeftoverStylesheetCopies(int cardRootFd) {
    platform::UniqueFd reports(
        ::openat(cardRootFd, kReportsFolder, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (reports) {
        SweepReportFolders(reports.Get(), std::string_view(kReportsFolder).size());
    }
    platform::CardPlace place;
    if (platform::LocateCardFile(cardRootFd, kAppDataStylesheet, &place) == 0) {
        (void)platform::RemoveLeftoverTempFiles(place.folder.Get());
    }
}

void ReplaceStylesheets(int stylesheetFd, int folderFd, const std::string& folderPath,
                        bool isReportsRoot) {
    // The listing gets a descriptor of its own, so that `folderFd` stays the caller's.
    const int listFd = ::openat(folderFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listFd < 0) {
        return;
    }
    std::unique_ptr<DIR, DirCloser> dir(::fdopendir(listFd));
    if (!dir) {
        ::close(listFd);
        return;
    }
    while (const dirent* entry = ::readdir(dir.get())) {
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") {
            continue;
        }
        const unsigned char type = platform::EntryType(folderFd, entry);
        if (type == DT_DIR) {
            if (folderPath.size() + 1 + name.size() > kMaxPathBytes) {
                continue;
            }
            platform::UniqueFd sub(
                ::openat(folderFd, entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (sub) {
                ReplaceStylesheets(stylesheetFd, sub.Get(), folderPath + "/" + std::string(name),
                                   false);
            }
        } else if (type == DT_REG && !isReportsRoot && name == kStylesheetName) {
            (void)CopyInto(stylesheetFd, folderFd, kStylesheetName);
        }
    }
}

void DistributeStylesheet(int cardRootFd) {
    platform::UniqueFd source;
    const bool haveSource = platform::OpenCardFile(cardRootFd, kSourcePath, &source) == 0;
    if (haveSource) {
        platform::UniqueFd reports(
            ::openat(cardRootFd, kReportsFolder, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (reports) {
            ReplaceStylesheets(source.Get(), reports.Get(), kReportsFolder, true);
        }
    }

    (void)platform::CreateCardFolders(cardRootFd, kAppDataReports);
    if (!haveSource) {
        return;
    }
    platform::CardPlace place;
    if (platform::LocateCardFile(cardRootFd, kAppDataStylesheet, &place) == 0) {
        (void)CopyInto(source.Get(), place.folder.Get(), place.name);
    }
}

}  // namespace update
