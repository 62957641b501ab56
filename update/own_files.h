#pragma once
// The tool's own files on the card, which the service's file list may never create, replace or
// delete: they decide which code runs and where it comes from. They are the program itself,
// "velqa", "new_velqa" and "old_velqa" (with and without ".exe"), "velqa.ini", "pass.ini",
// "ver.dat" and the trusted publisher's certificate that the settings name.
//
// A record path is refused when, compared as the card's file system compares names
// (platform/file_names.h), it names one of them or a folder on the way to one; on Windows also
// when any of its components is a device name or could be a short 8.3 name of one of them;
// and, when its file exists, when that file is
// one of them by identity (device and file number), so that another name of the same file (a
// hard link, a short 8.3 name) cannot get round the names. Update worker thread.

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

  private:
    void AddPath(std::string_view relativePath);
    void AddIdentity(int folderFd, const std::string& name);
    void AddIdentityOf(int fd);

    struct OwnPath {
        std::vector<std::string> parts;       // components, from the card root
        std::vector<std::string> comparable;  // the same as the card compares them
    };
    std::vector<OwnPath> paths_;
    std::vector<platform::FileIdentity> identities_;
};

}  // namespace update
