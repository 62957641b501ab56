/*
 * Takes an entry's type from what the folder listing reported, and asks the file system only when
 * that is DT_UNKNOWN.
 */
#include "platform/dir_entry.h"

#include <fcntl.h>
#include <sys/stat.h>

#include "platform/io_fault.h"

namespace platform {

unsigned char EntryType(int folderFd, const dirent* entry) {
    if (entry->d_type != DT_UNKNOWN) {
        return entry->d_type;
    }
    struct stat st {};
    if (IoFault(IoCall::Stat) ||
        ::fstatat(folderFd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return DT_UNKNOWN;
    }
    if (S_ISDIR(st.st_mode)) {
        return DT_DIR;
    }
    if (S_ISREG(st.st_mode)) {
        return DT_REG;
    }
    // A FIFO, socket or device examined here ends as DT_UNKNOWN, though d_type may name it.
    return S_ISLNK(st.st_mode) ? DT_LNK : DT_UNKNOWN;
}

}  // namespace platform
