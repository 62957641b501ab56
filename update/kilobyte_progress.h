#pragma once
// The progress handler of whole-file downloads that have no file list (a new client, the user
// manual): the counters of the status channel hold kilobytes while it runs.

namespace update {

// CHttpClient::ProgressHandler form, with the worker's UpdateJob as `context`. Sets
// ProgressState::filesTotal to the bytes expected and filesDone to the bytes received, each
// truncated to whole kilobytes of 1024 bytes, and posts UM_STATUS_CHANGED to the job's window
// without the handshake (the window may skip values). The upload counts are ignored. Always
// returns 0: the transfer goes on. A null context only updates the counters. Runs on the
// thread that performs the transfer.
int KilobyteProgress(void* context, double dlTotal, double dlNow, double ulTotal, double ulNow);

}  // namespace update
