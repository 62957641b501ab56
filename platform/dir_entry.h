#pragma once
// Listing folders without following links.

#include <dirent.h>

namespace platform {

// The type of `entry` of the folder `folderFd` (DT_DIR, DT_REG, DT_LNK, …), without following
// a link; DT_UNKNOWN when it cannot be told.
unsigned char EntryType(int folderFd, const dirent* entry);

}  // namespace platform
