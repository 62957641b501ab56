#include "platform/safe_write.h"

#include <windows.h>
// windows.h first: bcrypt.h needs its types.
#include <bcrypt.h>

#include <atomic>
#include <cerrno>
#include <vector>

#include "platform/files.h"
#include "platform/io_fault.h"
#include "platform/safe_write_names.h"
#include "platform/win/win_util.h"

// Windows has no unnamed files: the temporary file always has a name (".velqa-tmp-…") until it
// takes the final one. Committing flushes it (FlushFileBuffers), closes it and moves it over
// the final name with MoveFileExW(MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH), which
// returns only once the move is on the disk. Windows keeps no permission bits to carry over.

namespace platform {
namespace {

using win::Join;
using win::LastErrno;
using win::Widen;

// The error the fault seam makes this call fail with, or 0 to let it run.
int Injected(IoCall call, const SourceLocation& where = SourceLocation::current()) {
    return IoFault(call, where) ? errno : 0;
}

using safe_write_names::kLowerChars;
using safe_write_names::kTempPrefix;
using safe_write_names::kTempRandomChars;

// A fresh name for a temporary file, recognisably ours.
std::string RandomTempName() {
    unsigned char raw[kTempRandomChars] = {};
    if (!BCRYPT_SUCCESS(
            ::BCryptGenRandom(nullptr, raw, sizeof raw, BCRYPT_USE_SYSTEM_PREFERRED_RNG))) {
        const ULONGLONG now = ::GetTickCount64() ^ ::GetCurrentThreadId();
        for (std::size_t i = 0; i < sizeof raw; ++i) {
            raw[i] = static_cast<unsigned char>(now >> (i % 8 * 8));
        }
    }
    std::string name(kTempPrefix);
    for (const unsigned char b : raw) {
        name += kLowerChars[b % (sizeof kLowerChars - 1)];
    }
    return name;
}

// A duplicate of the folder descriptor `dirFd`, owned by the caller.
int DuplicateFolder(int dirFd, UniqueFd* copy) {
    HANDLE duplicate = nullptr;
    if (!::DuplicateHandle(::GetCurrentProcess(), win::HandleOf(dirFd), ::GetCurrentProcess(),
                           &duplicate, 0, FALSE, DUPLICATE_SAME_ACCESS)) {
        return LastErrno();
    }
    const int fd = win::DescriptorFor(duplicate);
    if (fd < 0) {
        return errno;
    }
    copy->Reset(fd);
    return 0;
}

}  // namespace

void ForceNamedTempFilesForTesting(bool) {
    // Temporary files always have a name here.
}

std::size_t FatSlotsForTesting(std::string_view, bool) {
    return 0;  // no batch here
}

StagedFile::~StagedFile() {
    Discard();
}

void StagedFile::Discard() noexcept {
    file_.Reset();  // closed first: Windows deletes no file that is open without sharing
    if (folder_ && !tempName_.empty()) {
        const std::wstring folder = win::PathOf(folder_.Get());
        if (!folder.empty()) {
            ::DeleteFileW(Join(folder, Widen(tempName_)).c_str());
        }
    }
    folder_.Reset();
    tempName_.clear();
    written_ = 0;
}

int StagedFile::Open(int dirFd) {
    Discard();
    error_ = 0;
    if (const int e = Injected(IoCall::Open)) {
        return error_ = e;
    }
    UniqueFd folder;
    if (const int e = DuplicateFolder(dirFd, &folder)) {
        return error_ = e;
    }
    const std::wstring folderPath = win::PathOf(folder.Get());
    if (folderPath.empty()) {
        return error_ = LastErrno();
    }
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string name = RandomTempName();
        // Read access too: the content may be checked before Commit (see Descriptor()).
        const HANDLE handle =
            ::CreateFileW(Join(folderPath, Widen(name)).c_str(), GENERIC_READ | GENERIC_WRITE,
                          FILE_SHARE_READ, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (handle != INVALID_HANDLE_VALUE) {
            const int fd = win::DescriptorFor(handle);
            if (fd < 0) {
                const int e = errno;
                ::DeleteFileW(Join(folderPath, Widen(name)).c_str());
                return error_ = e;
            }
            folder_ = std::move(folder);
            file_.Reset(fd);
            tempName_ = std::move(name);
            return 0;
        }
        const DWORD error = ::GetLastError();
        if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) {
            return error_ = win::ErrnoFrom(error);
        }
    }
    return error_ = EEXIST;
}

int StagedFile::Write(std::string_view bytes) {
    if (!file_) {
        return error_ != 0 ? error_ : EBADF;
    }
    const HANDLE handle = win::HandleOf(file_.Get());
    while (!bytes.empty()) {
        int e = Injected(IoCall::Write);
        if (e == 0) {
            // Writes go to the end, whatever a reader of Descriptor() did with the position.
            OVERLAPPED atEnd{};
            atEnd.Offset = static_cast<DWORD>(written_);
            atEnd.OffsetHigh = static_cast<DWORD>(written_ >> 32);
            DWORD wrote = 0;
            const auto chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
            if (::WriteFile(handle, bytes.data(), chunk, &wrote, &atEnd) && wrote > 0) {
                bytes.remove_prefix(wrote);
                written_ += wrote;
                continue;
            }
            e = wrote == 0 && ::GetLastError() == ERROR_SUCCESS ? EIO : LastErrno();
        }
        Discard();
        return error_ = e;
    }
    return 0;
}

// Windows writes the move through to the volume (MOVEFILE_WRITE_THROUGH): every commit is
// durable by itself, no file waits in a batch, and a batch has nothing left to flush.
struct CommitBatch::Waiting {};

CommitBatch::CommitBatch() = default;
CommitBatch::~CommitBatch() = default;

int CommitBatch::StagingFolderFor(int /*rootFd*/, int targetFolderFd) {
    return targetFolderFd;
}

void CommitBatch::Add(int /*folderFd*/) {}

void CommitBatch::NoteNewFolder(int /*parentFd*/) {}

std::size_t CommitBatch::Pending() const {
    return 0;
}

bool CommitBatch::Due() const {
    return false;
}

int CommitBatch::Commit() {
    return 0;
}

std::vector<std::uint64_t> CommitBatch::TakeNamed() {
    return {};
}

int CommitBatch::Take(StagedFile&& /*file*/, int /*dirFd*/, const std::string& /*name*/,
                      std::uint64_t /*tag*/) {
    return ENOTSUP;  // never called: commits are made at once
}

void CommitBatch::Fail(int error) {
    if (error_ == 0) {
        error_ = error != 0 ? error : EIO;
    }
}

int CommitBatch::Finish() {
    fileSystems_.clear();
    const int result = error_;
    error_ = 0;
    return result;
}

int StagedFile::Commit(int dirFd, const std::string& name, CommitBatch* /*batch*/,
                       std::uint64_t /*tag*/) {
    if (!file_) {
        return error_ != 0 ? error_ : EBADF;
    }
    const auto fail = [this](int e) {
        Discard();
        return error_ = e;
    };
    if (!win::IsPlainName(name)) {
        return fail(EINVAL);
    }
    if (int e = Injected(IoCall::Flush);
        e != 0 || !::FlushFileBuffers(win::HandleOf(file_.Get()))) {
        return fail(e != 0 ? e : LastErrno());
    }
    const std::wstring target = win::PathOf(dirFd);
    const std::wstring source = win::PathOf(folder_.Get());
    if (target.empty() || source.empty()) {
        return fail(EBADF);
    }
    if (const int e = Injected(IoCall::Rename)) {
        return fail(e);
    }
    file_.Reset();  // a file that is open without delete sharing cannot be moved
    if (!::MoveFileExW(Join(source, Widen(tempName_)).c_str(), Join(target, Widen(name)).c_str(),
                       MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        return fail(LastErrno());
    }
    tempName_.clear();  // the name now belongs to the final file
    folder_.Reset();
    error_ = 0;
    return 0;
}

int RemoveLeftoverTempFiles(int dirFd) {
    std::vector<FolderEntry> entries;
    if (ListFolder(dirFd, &entries) != 0) {
        return 0;
    }
    int removed = 0;
    for (const FolderEntry& entry : entries) {
        if (entry.kind == EntryKind::File && IsTempFileName(entry.name) &&
            RemoveFileAt(dirFd, entry.name) == 0) {
            ++removed;
        }
    }
    return removed;
}

int SafeWriteFileAt(int dirFd, const std::string& name, std::string_view bytes,
                    CommitBatch* batch) {
    if (!win::IsPlainName(name)) {
        return EINVAL;
    }
    StagedFile file;
    if (const int e = file.Open(dirFd)) {
        return e;
    }
    if (const int e = file.Write(bytes)) {
        return e;
    }
    return file.Commit(dirFd, name, batch);
}

int SafeWriteFile(const std::string& path, std::string_view bytes, CommitBatch* batch) {
    const auto separator = path.find_last_of("\\/");
    std::string folder;
    std::string name;
    if (separator == std::string::npos) {
        folder = ".";
        name = path;
    } else {
        folder = path.substr(0, separator + 1);  // "D:\" keeps its backslash
        name = path.substr(separator + 1);
    }
    if (!win::IsPlainName(name)) {
        return EINVAL;
    }
    UniqueFd dir;
    if (const int e = win::OpenFolderPath(Widen(folder), false, &dir)) {
        return e;
    }
    return SafeWriteFileAt(dir.Get(), name, bytes, batch);
}

}  // namespace platform
