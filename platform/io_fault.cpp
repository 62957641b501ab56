/*
 * Holds the process-wide hook pointer that IoFault() loads, and names the kinds of call.
 */
#include "platform/io_fault.h"

namespace platform {

namespace detail {
std::atomic<IoFaultHook*> ioFaultHook{nullptr};
}

const char* IoCallName(IoCall call) {
    switch (call) {
        case IoCall::Open:
            return "open";
        case IoCall::Write:
            return "write";
        case IoCall::Flush:
            return "flush";
        case IoCall::Rename:
            return "rename";
        case IoCall::Unlink:
            return "unlink";
        case IoCall::Mkdir:
            return "mkdir";
        case IoCall::Rmdir:
            return "rmdir";
        case IoCall::Stat:
            return "stat";
    }
    return "?";
}

void SetIoFaultHookForTesting(IoFaultHook* hook) {
    // Release pairs with the acquire load in IoFault(): a thread that sees the hook also sees
    // everything written to it before this store.
    detail::ioFaultHook.store(hook, std::memory_order_release);
}

}  // namespace platform
