#pragma once
// Log upload: sends every file of the card's log folder tree to the update service and
// clears the folder as it goes. A file that was sent is deleted and a folder that was
// emptied is removed, for as long as no step of the upload has failed. A log is sent only
// when it can be deleted afterwards, so the service never gets one log twice: once a step has
// failed nothing more is sent, deleted or removed, and a log on a write-protected card, in a
// folder this process may not change, or itself read-only is neither sent nor deleted (it is
// kept for a later run, and the folders that hold it stay; that is no failure).
//
// Requests, all on net::CurrentHttpClient, in the order the walk meets them:
//  - on entering each folder below the log root (never the root itself): a POST of
//    "dir=<path below the root>" (folders joined by "/", e.g. "sub/deeper") to
//    "/script/logsetdir.php"; its outcome is ignored. In the path, the characters "%", "&" and
//    "+" are sent as %25, %26 and %2B, so that a folder name cannot add parameters or be read
//    as another name; every other byte goes unchanged.
//  - for each file: a multipart POST to "/script/logupload.php" with the part "file" (the
//    file's content, with the file's bare name as its file name) followed by the part "name"
//    (the file's name, UTF-8). libcurl's result 0 with an HTTP status below 400 counts as
//    sent; an error status (4xx, 5xx) is a refusal, and the file stays. The content is read
//    from the descriptor that was opened and checked, never from the name again.
// Entries are taken in the order the file system lists them; each subfolder is walked at
// once, before the next entry of its parent.
//
// The walk never changes the process's current directory (other threads open files
// relative to it): it works on folder descriptors. It follows no symbolic link: a link in the
// log tree, or any entry that is neither a regular file nor a folder, is neither sent nor
// followed nor deleted (so its folder stays). A file is deleted only when it is unchanged
// since it was sent (same file, size and modification time). Shows nothing and never fails the
// caller.

#include <atomic>
#include <string>

namespace logs {

// Set by any failed step of the walk: an upload libcurl did not complete or the service
// answered with an error status, a file that could not be named in UTF-8 or opened, a file
// changed while it was sent, a deletion or folder removal that failed. The caller
// clears it before the walk; the walk never clears it.
extern std::atomic<bool> LogUploadFailed;

// Walks the log root `folder`, an absolute path (the card's drive root followed by "/logs"),
// sending the entries whose names match `pattern` ("*.*" or "*": every entry; otherwise '*'
// stands for any run of characters and '?' for one byte). A missing root, one that is not a folder
// or is a symbolic link, a relative path or a path over 1023 bytes: nothing is sent and nothing
// changes. Does nothing when net::CurrentHttpClient is null. Last, while LogUploadFailed is clear,
// removes the root itself. A folder below the root whose full path would exceed 1023 bytes, whose
// name is not UTF-8, or that cannot be opened is skipped with everything in it (it then stays, so
// its parent cannot be removed). Update worker thread.
void UploadLogFolder(const std::string& folder, const std::string& pattern);

}  // namespace logs
