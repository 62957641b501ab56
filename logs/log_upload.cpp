#include "logs/log_upload.h"

#include <optional>
#include <string_view>
#include <vector>

#include "card/settings.h"
#include "net/http_client.h"
#include "net/service_contract.h"
#include "platform/card.h"
#include "platform/files.h"
#include "platform/unique_fd.h"
#include "platform/utf.h"

namespace logs {

std::atomic<bool> LogUploadFailed{false};

namespace {

constexpr std::size_t kMaxPathBytes = 1023;

// What the walk needs on every level.
struct Walk {
    net::CHttpClient* client;
    std::string pattern;
    std::string setDirUrl;
    std::string uploadUrl;
};

// Whether `name` matches `pattern`, where '*' stands for any run of characters and '?' for
// one byte; "*.*" matches every name, as on Windows.
bool Matches(std::string_view pattern, std::string_view name) {
    if (pattern == "*.*") {
        return true;
    }
    std::size_t p = 0;
    std::size_t n = 0;
    std::size_t star = std::string_view::npos;  // where the last '*' was, and what it took
    std::size_t taken = 0;
    while (n < name.size()) {
        if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == name[n])) {
            ++p;
            ++n;
        } else if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            taken = n;
        } else if (star != std::string_view::npos) {
            p = star + 1;
            n = ++taken;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') {
        ++p;
    }
    return p == pattern.size();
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

void SetDirectory(const Walk& walk, const std::string& path) {
    walk.client->ClearParams();
    walk.client->AddParam(std::string(net::contract::kLogDirParam) + "=" + DirValue(path));
    walk.client->SetUrl(walk.setDirUrl);
    (void)walk.client->Perform();
}

// Whether the log `name` of `folderFd` could be deleted once sent: the walk has not failed
// (after a failure nothing more is deleted), the card is writable, the folder may be changed
// and the file is not read-only (a read-only log is one the device wants kept).
bool CanDeleteAfterSending(int folderFd, const std::string& name) {
    return !LogUploadFailed && platform::CanRemoveEntriesOf(folderFd) &&
           !platform::IsReadOnlyFile(folderFd, name);
}

// Sends the file `name` of `folderFd` and deletes it. A log that could not be deleted
// afterwards is not sent at all, so that the service never gets it twice: it stays on the
// card for a later run (returns false; not a failure of the walk).
bool SendFile(const Walk& walk, int folderFd, const std::string& name) {
    if (!CanDeleteAfterSending(folderFd, name)) {
        return false;
    }
    // The file is opened once and sent from that descriptor: what is checked here is what
    // goes out, even if the name is swapped for a link meanwhile. A link or a FIFO under the
    // name is refused as not a regular file.
    platform::UniqueFd file;
    if (!IsUtf8(name) || platform::OpenFileInFolder(folderFd, name, &file) != 0) {
        LogUploadFailed = true;
        return false;
    }
    const std::optional<platform::FileIdentity> before = platform::IdentifyFile(file.Get());
    if (!before) {
        LogUploadFailed = true;
        return false;
    }
    net::CHttpClient& client = *walk.client;
    client.ClearParams();
    client.AddFormFilePart(std::string(net::contract::kLogFilePart).c_str(), file.Get(),
                           name.c_str());
    client.AddFormPart(std::string(net::contract::kLogNamePart).c_str(),
                       net::FormOption::CopyContents, name.c_str());
    client.SetUrl(walk.uploadUrl);
    // An error status means the service refused the file: deleting it would lose it.
    if (client.Perform() != 0 || client.StatusCode() >= 400) {
        LogUploadFailed = true;
    }
    file.Reset();
    if (LogUploadFailed) {
        return true;
    }
    // A file that grew or was replaced while it was sent would lose what the service did
    // not receive.
    if (platform::IdentifyFileAt(folderFd, name) != before ||
        platform::RemoveFileAt(folderFd, name) != 0) {
        LogUploadFailed = true;
    }
    return true;
}

// Walks the folder `folderFd` whose path below the log root is `path` ("" for the root) and
// whose full path is `fullBytes` long. Returns false when it kept a log that could not be
// deleted (the folder is then not empty, and neither it nor the folders above are removed).
bool WalkFolder(const Walk& walk, int folderFd, const std::string& path, std::size_t fullBytes) {
    if (!path.empty()) {
        SetDirectory(walk, path);
    }
    std::vector<platform::FolderEntry> entries;
    if (platform::ListFolder(folderFd, &entries) != 0) {
        return true;
    }
    bool emptied = true;
    for (const platform::FolderEntry& entry : entries) {
        const std::string& name = entry.name;
        if (!Matches(walk.pattern, name)) {
            continue;
        }
        if (entry.kind == platform::EntryKind::File) {
            if (!SendFile(walk, folderFd, name)) {
                emptied = false;
            }
            continue;
        }
        if (entry.kind != platform::EntryKind::Folder ||
            fullBytes + 1 + name.size() > kMaxPathBytes || !IsUtf8(name)) {
            continue;
        }
        platform::UniqueFd sub;
        if (platform::OpenSubfolder(folderFd, name, &sub) != 0) {
            continue;
        }
        const bool subEmptied = WalkFolder(walk, sub.Get(), path.empty() ? name : path + "/" + name,
                                           fullBytes + 1 + name.size());
        sub.Reset();
        if (!subEmptied) {
            emptied = false;
        } else if (!LogUploadFailed && platform::RemoveFolderAt(folderFd, name) != 0) {
            LogUploadFailed = true;
        }
    }
    return emptied;
}

}  // namespace

void UploadLogFolder(const std::string& folder, const std::string& pattern) {
    net::CHttpClient* client = net::CurrentHttpClient;
    if (client == nullptr || !platform::IsAbsolutePath(folder) || folder.size() > kMaxPathBytes ||
        folder.find('\0') != std::string::npos) {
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
    platform::UniqueFd rootFd;
    if (platform::OpenFolder(root, true, &rootFd) != 0) {
        return;
    }
    const std::string base = CurrentSettings().serverBaseUrl;
    const Walk walk{client, pattern, base + std::string(net::contract::kLogSetDirScript),
                    base + std::string(net::contract::kLogUploadScript)};
    const bool emptied = WalkFolder(walk, rootFd.Get(), "", root.size());
    rootFd.Reset();
    if (emptied && !LogUploadFailed && platform::RemoveFolder(root) != 0) {
        LogUploadFailed = true;
    }
}

}  // namespace logs
