#pragma once
// The progress handler of whole-file downloads that have no file list: the new client, and
// the user manual.

namespace update {

// CHttpClient::ProgressHandler form, with the worker's UpdateJob* as `context`. Stores the
// bytes to download in ProgressState::filesTotal and the bytes received in filesDone, both in
// whole kilobytes (1024 bytes, remainder dropped; 0 while the size is unknown), and posts
// UM_STATUS_CHANGED to the job's window without waiting (PostStatus), so the window may skip
// values. A report that would change neither number is not posted. The upload
// counts are ignored. A null context only updates the counters. Always returns 0 (the
// transfer goes on). Worker thread.
int KilobyteProgress(void* context, double dlTotal, double dlNow, double ulTotal, double ulNow);

}  // namespace update
