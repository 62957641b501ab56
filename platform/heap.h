#pragma once
// How the process's memory allocator is set up.

namespace platform {

// Makes every thread of the process allocate from one heap. glibc otherwise gives each thread
// that allocates (the worker, the digest and write threads of a large download, libcurl's
// resolver) an arena of its own, and pages freed in one arena cannot serve another's
// allocations: on a 10,000-file run that costs more than a mebibyte of resident memory, and
// the threads do not allocate often enough for one heap's lock to slow them. Call it first in
// main, before any thread starts. Windows' process heap is shared already: nothing to do there.
void UseOneHeap();

}  // namespace platform
