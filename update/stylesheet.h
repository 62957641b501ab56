#pragma once
// Spreading a new report stylesheet over the card. The update run downloads "table.css" into
// a report folder; the copy at "Reports/table.css" is then given to every report folder below
// "Reports" that already holds a "table.css", and to "AppData/Orlo/Reports".
//
// Both functions work on folder descriptors beneath the card root: they never change the
// process's current directory (other threads open files relative to it), follow no symbolic
// link, and replace each stylesheet through the safe-write helper, so a failure never leaves
// a half-written file. Nothing is reported; a failure only means that copy is not made.

#include <string>

namespace update {

inline constexpr char kStylesheetName[] = "table.css";

// At the end of an update run that downloaded a "table.css": every regular file named exactly
// "table.css" (case matters) in any folder below "Reports", at any depth, receives the
// content of "Reports/table.css"; files directly in "Reports" are left alone, and folders
// without a "table.css" get none. Then the folders "AppData", "AppData/Orlo" and
// "AppData/Orlo/Reports" are created where missing and "Reports/table.css" is copied to
// "AppData/Orlo/Reports/table.css", replacing what is there. Without "Reports/table.css"
// nothing is copied, but the folders are still created. Update worker thread.
void DistributeStylesheet(int cardRootFd);

// Removes the temporary files a killed distribution left behind (see
// platform::RemoveLeftoverTempFiles) from the folders it writes into: every folder below
// "Reports" that holds a "table.css", and "AppData/Orlo/Reports". Follows no link and creates
// nothing. Returns the number of files removed. Update worker thread, at the start of a run.
int RemoveLeftoverStylesheetCopies(int cardRootFd);

// The walk: lists the folder `folderFd` (opened for reading; not closed) in the order the file
// system gives. Each subfolder is walked at once, before the next entry. Each regular file
// named "table.css" receives the content of `stylesheetFd` (read from its start; the
// descriptor's offset is not used) unless `isReportsRoot`. Symbolic links and other special
// entries are left alone. `folderPath` is the folder's path below the card root; a subfolder
// whose path would exceed 1023 bytes, or that cannot be opened, is skipped with everything in
// it.
void ReplaceStylesheets(int stylesheetFd, int folderFd, const std::string& folderPath,
                        bool isReportsRoot);

}  // namespace update
