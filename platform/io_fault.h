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

// A call's place in the source. clang 14 with the C++ library of GCC 12 (the fuzz build and
// clang-tidy) has no std::source_location; there the compiler's builtins stand in for it,
// which name the function without its class.
#if defined(__cpp_lib_source_location)
using SourceLocation = std::source_location;
#else
class SourceLocation {
  public:
    static constexpr SourceLocation current(const char* file = __builtin_FILE(),
                                            unsigned line = __builtin_LINE(),
                                            const char* function = __builtin_FUNCTION()) noexcept {
        SourceLocation where;
        where.file_ = file;
        where.line_ = line;
        where.function_ = function;
        return where;
    }
    constexpr const char* file_name() const noexcept { return file_; }
    constexpr unsigned line() const noexcept { return line_; }
    constexpr const char* function_name() const noexcept { return function_; }

  private:
    const char* file_ = "";
    unsigned line_ = 0;
    const char* function_ = "";
};
#endif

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
    virtual int OnCall(IoCall call, const SourceLocation& where) = 0;
};

// Installs `hook` for the whole process (nullptr removes it). The hook must outlive its use;
// it may be called from several threads at once.
void SetIoFaultHookForTesting(IoFaultHook* hook);

namespace detail {
extern std::atomic<IoFaultHook*> ioFaultHook;
}

// True when the installed hook makes this call fail; errno then holds the error and the caller
// goes on as if the call had failed. False, errno untouched, in every other case.
inline bool IoFault(IoCall call, const SourceLocation& where = SourceLocation::current()) {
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
