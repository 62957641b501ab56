#pragma once
// The user manual download (the main window's button 1010): asks "/script/manual.php" where
// the manual is, fetches it from there, lets the user choose where to save it and opens it
// with the desktop's application. It runs on a worker thread of its own, which reports to the
// main window through the status channel (text 40, then text 66; the counters hold kilobytes
// while the document arrives) and shows its own message boxes and save dialog.
//
// The document is never held whole in memory: it streams into a temporary file of the
// system's temporary folder (one without a name, where the file system allows it), and once
// the user has chosen a path it is copied into a temporary file beside that path and renamed
// over it, so a failed save leaves what had the name as it was. The process's current
// directory (the card) never changes.

#include <string>
#include <string_view>

#include "channel/status_channel.h"

namespace account {

// Longest proposed file name, in UTF-16 units.
inline constexpr std::size_t kManualNameUnits = 99;

// The body of the download worker (a WorkerRun for DownloadThreadEntry). Uses the job's hwnd,
// serial and password. Every box has one OK button and the warning icon:
//   serial number or password empty                                   39
//   transport failure of the first request                            41
//   answer under 2 bytes or not beginning with "PDF AT: http://"      42
//   transport failure of the document request, or a URL too long      53
//   no room to hold the arriving document                             54
//   the chosen path cannot be written                                 67
// After 67, and when the user cancels the save dialog, the counters are set back to 0 and
// reported; after any other message the worker ends at once. Returns 0.
int DownloadManual(UpdateJob& job);

// The file name proposed for the manual named by the answer `answer` of "/script/manual.php"
// (which ends at its first NUL byte): the answer is searched backwards for a '/', starting at
// its fourth byte from the end (a '/' among the last three bytes does not count), and the name
// is what follows it, as valid UTF-8; "" when there is no such '/'. A name longer than
// kManualNameUnits is cut to that length, keeping a short extension such as ".pdf".
std::string DefaultManualName(std::string_view answer);

}  // namespace account
