#pragma once
// Hooks for the file-system fault seam (platform/io_fault.h): make chosen calls fail as a
// pulled or full card would, or count the calls of a run.
//
//     testsupport::FailingCalls hook(platform::IoCall::Write, ENOSPC, "StagedFile::Write");
//     testsupport::ScopedIoFaults faults(&hook);
//     ... the first write of every staged file now fails with ENOSPC ...

#include <climits>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/io_fault.h"

namespace testsupport {

// "file.cpp:function" of a call's place, the file without its folders: what a `site` filter
// below is matched against, and what a report names.
inline std::string CallSite(const platform::SourceLocation& where) {
    std::string_view file = where.file_name();
    if (const auto slash = file.rfind('/'); slash != std::string_view::npos) {
        file.remove_prefix(slash + 1);
    }
    return std::string(file) + ":" + std::to_string(where.line()) + ":" + where.function_name();
}

// Makes calls of the kind `call` fail with `error`: those whose CallSite() contains `site` (every
// one when `site` is empty), from the `first`-th such call on (counting from 1), `times` of them
// at most. Any thread.
class FailingCalls : public platform::IoFaultHook {
  public:
    FailingCalls(platform::IoCall call, int error, std::string site = {}, int first = 1,
                 int times = INT_MAX)
        : call_(call), error_(error), site_(std::move(site)), first_(first), times_(times) {}

    int OnCall(platform::IoCall call, const platform::SourceLocation& where) override {
        if (call != call_ || (!site_.empty() && CallSite(where).find(site_) == std::string::npos)) {
            return 0;
        }
        std::lock_guard lock(mutex_);
        if (++seen_ < first_ || failed_ >= times_ || error_ == 0) {
            return 0;
        }
        ++failed_;
        return error_;
    }

    // Calls of the kind at the site so far, and how many of them were made to fail. An
    // `error` of 0 only counts.
    int Seen() const {
        std::lock_guard lock(mutex_);
        return seen_;
    }
    int Failed() const {
        std::lock_guard lock(mutex_);
        return failed_;
    }

  private:
    platform::IoCall call_;
    int error_;
    std::string site_;
    int first_;
    int times_;
    mutable std::mutex mutex_;
    int seen_ = 0;
    int failed_ = 0;
};

// Numbers the calls of a run in the order they arrive (1, 2, ...) and makes the call numbered
// `failAt` fail with `error` (0: none fails). Calls made on several threads at once are
// numbered in the order they reach the hook. Any thread.
class NumberedCalls : public platform::IoFaultHook {
  public:
    struct Call {
        platform::IoCall kind = platform::IoCall::Open;
        std::string site;  // CallSite()
    };

    explicit NumberedCalls(int failAt = 0, int error = 0) : failAt_(failAt), error_(error) {}

    int OnCall(platform::IoCall call, const platform::SourceLocation& where) override {
        std::lock_guard lock(mutex_);
        if (++count_ != failAt_ || error_ == 0) {
            return 0;
        }
        failed_ = Call{call, CallSite(where)};
        return error_;
    }

    // Calls numbered so far.
    int Count() const {
        std::lock_guard lock(mutex_);
        return count_;
    }
    // The call that was made to fail, or nothing when the run made fewer than `failAt` calls.
    std::optional<Call> Failed() const {
        std::lock_guard lock(mutex_);
        return failed_;
    }

  private:
    int failAt_;
    int error_;
    mutable std::mutex mutex_;
    int count_ = 0;
    std::optional<Call> failed_;
};

// Installs `hook` for the lifetime of the object.
class ScopedIoFaults {
  public:
    explicit ScopedIoFaults(platform::IoFaultHook* hook) {
        platform::SetIoFaultHookForTesting(hook);
    }
    ~ScopedIoFaults() { platform::SetIoFaultHookForTesting(nullptr); }
    ScopedIoFaults(const ScopedIoFaults&) = delete;
    ScopedIoFaults& operator=(const ScopedIoFaults&) = delete;
};

}  // namespace testsupport
