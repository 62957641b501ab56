#pragma once
// The tool's own files on the card, which the service's file list may never create, replace or
// delete: they decide which code runs and where it comes from.
//  - The program itself, "velqa", "new_velqa" and "old_velqa" (with and without ".exe"),
//    "velqa.ini", "pass.ini", "ver.dat" and the trusted publisher's certificate that the
//    settings name.
//  - In the folder that holds the program (the card root), whatever Windows' loader or command
//    interpreter would take for the program or load into it: every "*.dll"; "velqa",
//    "new_velqa" and "old_velqa" with ".com", ".bat" or ".cmd"; "velqa.exe" and
//    "new_velqa.exe" with ".local", ".manifest" or ".config".
//
// Names compare as the card's file systems compare them, on every system
// (platform/file_names.h): case, the dots and spaces that end a name, short 8.3 names, and
// device names, which are refused in any folder. A folder on the way to an own file is
// refused too (it would block the file for good). A file that exists is also compared by
// identity (device and file number), so that another name of the same file (a hard link, a
// short 8.3 name) cannot get round the names. Update worker thread, or the thread of the
// command that made the object.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/files.h"

namespace update {

class OwnFiles {
  public:
    // The own files of the card `cardRootFd` (opened for reading), for the program at
    // `programPath` (empty when unknown) and the publisher certificate `trustedPublisher`
    // (relative to the card, or absolute), with the identities of those that exist now.
    OwnFiles(int cardRootFd, const std::string& programPath, const std::string& trustedPublisher);

    // Whether the file list may not write the file at `recordPath` beneath `cardRootFd`.
    bool Protects(int cardRootFd, std::string_view recordPath) const;

    // Whether the file `name` in the open folder `folderFd`, wherever that folder is (inside
    // the card or not), is one of the own files.
    bool ProtectsFileIn(int folderFd, const std::string& name) const;

  private:
    struct OwnPath {
        std::vector<std::string> parts;       // components, from the card root
        std::vector<std::string> comparable;  // the same as the card compares them
        bool inCard = true;                   // false: an absolute path (parts: its name alone)
        bool loader = false;                  // a name Windows takes beside the program
        std::optional<platform::FileIdentity> folder;  // the folder of the last part, if it exists
    };

    void AddPath(int cardRootFd, std::string_view relativePath, bool loader = false);
    void AddAbsolutePath(const std::string& path);
    void AddIdentity(int folderFd, const std::string& name);
    void AddIdentityOf(int fd);
    bool IsOwnIdentity(int folderFd, const std::string& name) const;
    bool IsLoaderFolder(const std::optional<platform::FileIdentity>& folder) const;
    // Whether a file of that name beside a program is one Windows would load or run for it.
    bool IsLoaderName(const std::string& name, const std::string& comparable) const;

    std::vector<OwnPath> paths_;
    std::vector<platform::FileIdentity> identities_;
    std::optional<platform::FileIdentity> root_;           // the card root
    std::optional<platform::FileIdentity> programFolder_;  // the running program's folder
};

}  // namespace update
