#pragma once
// Test seam for the file system calls on the card. Every call that can fail there (opening a
// file or folder, writing, flushing, renaming, removing a file, making or removing a folder,
// examining an entry) first asks IoFault(); a test that installed a hook can make that one
// call fail with the error it chooses, exactly as if the system had reported it. Without a
// hook IoFault() is one atomic load and a branch that is never taken.
//
// Code that can fail on the card writes, for example:
//
//     if (platform::IoFault(platform::IoCall::Unlink) || ::unlinkat(dir, name, 0) != 0) {
//         return errno;
//     }

#include <atomic>
#include <cerrno>
#include <source_location>

namespace platform {

// The kinds of call that can be made to fail.
enum class IoCall {
    Open,    // opening a file or folder (creating a file included)
    Write,   // each write into a file
    Flush,   // flushing a file or a folder to the device
    Rename,  // giving a file a name (rename, link)
    Unlink,  // removing a file
    Mkdir,   // making a folder
    Rmdir,   // removing a folder
    Stat,    // examining a file, a folder or the file system
};
inline constexpr int kIoCallKinds = 8;

// "open", "write", ... for reports.
const char* IoCallName(IoCall call);

class IoFaultHook {
  public:
    virtual ~IoFaultHook() = default;
    // Called before each call, on the thread that makes it, with its kind and its place in the
    // source. Returns 0 to let the call run, or an errno value to make it fail with that error.
    virtual int OnCall(IoCall call, const std::source_location& where) = 0;
};

// Installs `hook` for the whole process (nullptr removes it). The hook must outlive its use;
// it may be called from several threads at once.
void SetIoFaultHookForTesting(IoFaultHook* hook);

namespace detail {
extern std::atomic<IoFaultHook*> ioFaultHook;
}

// True when the installed hook makes this call fail; errno then holds the error and the caller
// goes on as if the call had failed. False, errno untouched, in every other case.
inline bool IoFault(IoCall call,
                    const std::source_location& where = std::source_location::current()) {
    IoFaultHook* hook = detail::ioFaultHook.load(std::memory_order_acquire);
    if (hook == nullptr) [[likely]] {
        return false;
    }
    const int error = hook->OnCall(call, where);
    if (error == 0) {
        return false;
    }
    errno = error;
    return true;
}

}  // namespace platform
