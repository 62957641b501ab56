#pragma once
// The update run: the whole body of the update worker thread. It sends the update request,
// hands a client answer to the self-update, or, for a file list: uploads the card's log files,
// compares every listed file with the card, downloads each one that differs from
// "/script/get.php", sends the closing "f=-1", spreads a new report stylesheet, and after a
// complete run that downloaded something stores the credentials ("pass.ini") and the accepted
// list ("ver.dat"). It reports through ProgressState and the posts of the status channel,
// shows and hides the window's progress controls 1008, 1009, 1045 and 1046, and shows its
// message boxes on its own thread.
//
// Nothing is half-written on the card: a download streams into a temporary file on the card
// (never into memory), and only once the whole answer has arrived, began with "BF" and was
// written are the folders of its path created and the file renamed over its final name.
// Every failure leaves the previous file as it was and no temporary file behind, with one
// exception: on a card too full to hold the new content beside the old file, the old file is
// removed before the transfer when only that makes room (the next run repairs a failure).
// An answer the card refuses (write-protected, full) is still read to its end, so the run
// reports its length and then the step that failed ("Cannot create file" with 1001 + index
// for a folder, index + 1 for the file), as if the answer had been held in memory. A card
// file that is read-only is never replaced (index + 1). A record of size 0 answered with
// "BF" alone is an empty file. A content that grows 64 MiB past its record's size is taken
// for an endless answer: the transfer is aborted ("Download cannot be completed (1)"), and the
// closing request's answer is dropped after 64 KiB, so no answer can hold the run. At its
// start the run removes the temporary files that a killed run left where it stages files, and
// it uploads the logs only when the program lies at the root of the card it works on. A record
// that names one of the tool's own files (update/own_files.h) is never written: it is refused
// as a file that may not be written ("Cannot create file" with index + 1), before any request.

#include <chrono>
#include <string>
#include <string_view>

#include "channel/status_channel.h"

// Runs the update on the card that is the process's working directory. Returns the thread's
// exit code: 1 after "Internal Error #1" (no room for the file list), 0 in every other case.
// Update worker thread; at most one run at a time.
int RunUpdate(UpdateJob& job);

// The same on the card folder `cardFolder`: record paths, "ver.dat" and "pass.ini" are taken
// relative to it. The process's current directory is neither used nor changed.
int RunUpdateOnCard(UpdateJob& job, const std::string& cardFolder);

namespace platform {
class CommitBatch;
}

namespace update {

// Creates the folders along the record path `recordPath` beneath the card root: every
// component before the last backslash (or slash); folders that exist already are fine. A path
// without a separator creates nothing. Returns 0, or an errno value with the folders that this
// call created removed again (a file or link where a folder belongs is a failure). With a
// `batch`, new folders are made durable with its files (platform::CreateCardFolders).
int CreateFolders(int cardRootFd, std::string_view recordPath,
                  platform::CommitBatch* batch = nullptr);

// What the progress handler of a run's downloads works with: the run's job, when the current
// file's reports were last posted (the file's start counts as a post), and whether its
// "Downloading file" line still waits to be posted.
struct FileProgress {
    const UpdateJob* job = nullptr;
    std::chrono::steady_clock::time_point lastPost{};
    bool statusUnposted = false;
};

// A file's reports during its transfer are posted at most this often: a bar redrawn faster
// shows nothing more, and a small file's transfer, over within this time, costs the window no
// wake-up until its end, which is reported with everything the file added to the status text.
inline constexpr std::chrono::milliseconds kFileProgressInterval{40};

// The progress handler of the downloads (CHttpClient::ProgressHandler form), with a
// FileProgress as `context`. While ProgressState::currentFileSize is 0 it does nothing;
// otherwise the percentage is downloaded bytes × 100 / currentFileSize, truncated (the 2-byte
// "BF" prefix counts, so it may pass 100 a little), and only a percentage greater than
// currentFilePercent is stored. Once kFileProgressInterval has passed since the last post, a
// grown percentage is posted, with the file's "Downloading file" line first when that is
// still unposted (both without waiting). Always returns 0 (the transfer goes on).
int FileProgressHandler(void* context, double dlTotal, double dlNow, double ulTotal, double ulNow);

}  // namespace update
