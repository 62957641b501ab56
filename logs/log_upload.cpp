#include "logs/log_upload.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string_view>

#include "card/settings.h"
#include "net/http_client.h"
#include "net/service_contract.h"
#include "platform/dir_entry.h"
#include "platform/unique_fd.h"
#include "platform/utf.h"

namespace logs {

std::atomic<bool> LogUploadFailed{false};

namespace {

constexpr std::size_t kMaxPathBytes = 1023;

struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};

// What the walk needs on every level.
struct Walk {
    net::CHttpClient* client;
    std::string pattern;
    std::string setDirUrl;
    std::string uploadUrl;
};

bool Matches(const std::string& pattern, const char* name) {
    return pattern == "*.*" || pattern == "*" || ::fnmatch(pattern.c_str(), name, 0) == 0;
}

bool IsUtf8(std::string_view text) {
    return platform::SanitizeUtf8(text) == text;
}

// The folder path as the value of "dir=": unchanged but for the three characters that would
// change the meaning of a form body.
std::string DirValue(std::string_view path) {
    std::string value;
    value.reserve(path.size());
    for (const char c : path) {
        switch (c) {
            case '%':
                value += "%25";
                break;
            case '&':
                value += "%26";
                break;
            case '+':
                value += "%2B";
                break;
            default:
                value += c;
        }
    }
    return value;
}

// The regular file `name` in `folderFd` as it is now; false when it is not a regular file.
bool Identify(int folderFd, const char* name, struct stat* st) {
    return ::fstatat(folderFd, name, st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st->st_mode);
}

bool SameFile(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
           a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

void SetDirectory(const Walk& walk, const std::string& path) {
    walk.client->ClearParams();
    walk.client->AddParam(std::string(net::contract::kLogDirParam) + "=" + DirValue(path));
    walk.client->SetUrl(walk.setDirUrl);
    (void)walk.client->Perform();
}

// Sends the file `name` of `folderFd` and deletes it while nothing has failed.
void SendFile(const Walk& walk, int folderFd, const char* name) {
    // The file is opened once and sent from that descriptor: what is checked here is what
    // goes out, even if the name is swapped for a link meanwhile. O_NONBLOCK: a FIFO put in
    // its place cannot block the open; it is refused as not a regular file.
    struct stat before {};
    platform::UniqueFd file(
        IsUtf8(name)
            ? ::openat(folderFd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC)
            : -1);
    if (!file || ::fstat(file.Get(), &before) != 0 || !S_ISREG(before.st_mode)) {
        LogUploadFailed = true;
        return;
    }
    net::CHttpClient& client = *walk.client;
    client.ClearParams();
    client.AddFormFilePart(std::string(net::contract::kLogFilePart).c_str(), file.Get(), name);
    client.AddFormPart(std::string(net::contract::kLogNamePart).c_str(),
                       net::FormOption::CopyContents, name);
    client.SetUrl(walk.uploadUrl);
    // An error status means the service refused the file: deleting it would lose it.
    if (client.Perform() != 0 || client.StatusCode() >= 400) {
        LogUploadFailed = true;
    }
    file.Reset();
    if (LogUploadFailed) {
        return;
    }
    // A read-only file is one the device wants kept. Removing it would succeed here (only its
    // folder's permission counts), so its mode is what says it cannot be deleted.
    if ((before.st_mode & S_IWUSR) == 0) {
        LogUploadFailed = true;
        return;
    }
    // A file that grew or was replaced while it was sent would lose what the service did
    // not receive.
    struct stat after {};
    if (!Identify(folderFd, name, &after) || !SameFile(before, after) ||
        ::unlinkat(folderFd, name, 0) != 0) {
        LogUploadFailed = true;
    }
}

// Walks the folder `folderFd` whose path below the log root is `path` ("" for the root) and
// whose full path is `fullBytes` long.
void WalkFolder(const Walk& walk, int folderFd, const std::string& path, std::size_t fullBytes) {
    if (!path.empty()) {
        SetDirectory(walk, path);
    }
    const int listFd = ::openat(folderFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    std::unique_ptr<DIR, DirCloser> dir(listFd >= 0 ? ::fdopendir(listFd) : nullptr);
    if (!dir) {
        if (listFd >= 0) {
            ::close(listFd);
        }
        return;
    }
    while (const dirent* entry = ::readdir(dir.get())) {
        const std::string_view name = entry->d_name;
        if (name == "." || name == ".." || !Matches(walk.pattern, entry->d_name)) {
            continue;
        }
        const unsigned char type = platform::EntryType(folderFd, entry);
        if (type == DT_REG) {
            SendFile(walk, folderFd, entry->d_name);
            continue;
        }
        if (type != DT_DIR || fullBytes + 1 + name.size() > kMaxPathBytes || !IsUtf8(name)) {
            continue;
        }
        platform::UniqueFd sub(
            ::openat(folderFd, entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!sub) {
            continue;
        }
        WalkFolder(walk, sub.Get(),
                   path.empty() ? std::string(name) : path + "/" + std::string(name),
                   fullBytes + 1 + name.size());
        sub.Reset();
        if (!LogUploadFailed && ::unlinkat(folderFd, entry->d_name, AT_REMOVEDIR) != 0) {
            LogUploadFailed = true;
        }
    }
}

}  // namespace

void UploadLogFolder(const std::string& folder, const std::string& pattern) {
    net::CHttpClient* client = net::CurrentHttpClient;
    if (client == nullptr || folder.empty() || folder.front() != '/' ||
        folder.size() > kMaxPathBytes || folder.find('\0') != std::string::npos) {
        return;
    }
    std::string root = folder;
    while (root.size() > 1 && root.back() == '/') {
        root.pop_back();
    }
    const auto slash = root.rfind('/');
    const std::string_view last = std::string_view(root).substr(slash + 1);
    if (last.empty() || last == "." || last == "..") {
        return;
    }
    platform::UniqueFd rootFd(
        ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!rootFd) {
        return;
    }
    const std::string base = CurrentSettings().serverBaseUrl;
    const Walk walk{client, pattern, base + std::string(net::contract::kLogSetDirScript),
                    base + std::string(net::contract::kLogUploadScript)};
    WalkFolder(walk, rootFd.Get(), "", root.size());
    rootFd.Reset();
    if (!LogUploadFailed && ::rmdir(root.c_str()) != 0) {
        LogUploadFailed = true;
    }
}

}  // namespace logs
