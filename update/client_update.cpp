#include "update/client_update.h"

#include <new>
#include <optional>

#include "card/settings.h"
#include "net/address_policy.h"
#include "net/service_contract.h"
#include "platform/card.h"
#include "platform/code_signature.h"
#include "platform/files.h"
#include "platform/safe_write.h"
#include "platform/unique_fd.h"
#include "texts/text_ids.h"
#include "texts/texts.h"
#include "ui/window.h"
#include "update/client_swap.h"
#include "update/client_version.h"
#include "update/kilobyte_progress.h"
#include "update/program_system.h"

namespace update {
namespace {

namespace contract = net::contract;
using namespace texts::ids;

// A publisher certificate is a few KiB; a longer file is not one.
constexpr std::size_t kMaxPublisherBytes = std::size_t{1024} * 1024;
constexpr std::size_t kReadChunk = std::size_t{64} * 1024;

enum class Outcome {
    Restart,
    InvalidAnswer,   // text 42
    DownloadFailed,  // text 53
    CannotCreate,    // text 58
    Refused,         // text 53, no "new_velqa" left
    OtherSystem,     // text 74: not a program for this system; nothing written
};

// The PEM text of the trusted publisher, read from `name` relative to the card; nothing when
// no such file can be read.
std::optional<std::string> ReadPublisher(int rootFd, const std::string& name) {
    if (name.empty()) {
        return std::nullopt;
    }
    platform::UniqueFd file;
    if (platform::OpenRegularFileAt(rootFd, name, &file) != 0) {
        return std::nullopt;
    }
    const std::optional<std::uint64_t> size = platform::RegularFileSize(file.Get());
    if (!size || *size > kMaxPublisherBytes) {
        return std::nullopt;
    }
    std::string pem;
    char buffer[4096];
    for (;;) {
        const long long n = platform::ReadSome(file.Get(), buffer, sizeof buffer);
        if (n < 0) {
            return std::nullopt;
        }
        if (n == 0) {
            break;
        }
        pem.append(buffer, static_cast<std::size_t>(n));
        if (pem.size() > kMaxPublisherBytes) {
            return std::nullopt;
        }
    }
    return pem;
}

// The client version that the first `length` bytes of `fd` carry.
std::optional<int> SignedClientVersion(int fd, std::uint64_t length) {
    ClientVersionScanner scanner;
    std::string chunk(kReadChunk, '\0');
    std::uint64_t offset = 0;
    while (offset < length) {
        const auto want =
            static_cast<std::size_t>(std::min<std::uint64_t>(kReadChunk, length - offset));
        const long long n = platform::ReadAt(fd, chunk.data(), want, offset);
        if (n <= 0) {
            return std::nullopt;
        }
        scanner.Feed(std::string_view(chunk.data(), static_cast<std::size_t>(n)));
        offset += static_cast<std::uint64_t>(n);
    }
    return scanner.Version();
}

// True when the staged client is signed by the trusted publisher and newer than this one.
bool IsAcceptable(int stagedFd, int rootFd) {
    const std::optional<std::string> pem =
        ReadPublisher(rootFd, CurrentSettings().trustedPublisher);
    if (!pem) {
        return false;  // no trusted publisher: nothing is trusted
    }
    const platform::SignatureCheck check = platform::VerifyCodeSignature(stagedFd, *pem);
    if (check.verdict != platform::SignatureVerdict::Trusted) {
        return false;
    }
    // Only the signed bytes count: what follows them is nobody's word.
    const std::optional<int> version = SignedClientVersion(stagedFd, check.signedLength);
    return version && *version > RunningClientVersion();
}

Outcome Download(UpdateJob& job, std::string_view answer, net::CHttpClient& secondClient,
                 const std::string& cardFolder) {
    if (!answer.starts_with(contract::kClientUpdatePrefix)) {
        return Outcome::InvalidAnswer;
    }
    // The URL runs to the end of the answer, or to a NUL byte inside it.
    std::string url(answer.substr(contract::kClientUpdateUrlOffset));
    url.resize(std::min(url.size(), url.find('\0')));

    ReplaceStatusText(job.hwnd, texts::GetText(kTextDownloadingClient));

    platform::UniqueFd root;
    platform::StagedFile staged;
    if (platform::OpenCardRoot(cardFolder, &root) != 0 || staged.Open(root.Get()) != 0) {
        return Outcome::CannotCreate;
    }

    secondClient.SetProgressHandler(&KilobyteProgress, &job);
    // A URL the client refuses (too long to send whole) makes Perform fail unsent.
    secondClient.SetUrlA(url.c_str());
    // The client comes from the service's side of the network, unless the service itself is
    // on this computer or its network; a refused address fails as a download does.
    if (!net::HostIsPrivate(CurrentSettings().serverBaseUrl)) {
        secondClient.RefusePrivateAddresses();
    }
    int writeError = 0;
    // The first bytes stay here until they tell which system the program is for; anything
    // but a program for this system and processor (a service that offers one client to every
    // system, a script) stops the download there, and none of its bytes reach the card.
    std::string head;
    ProgramSystem system = ProgramSystem::Undecided;
    const auto decide = [&](bool complete) {
        system = ProgramSystemOf(head, complete);
        if (system == ProgramSystem::Undecided) {
            return true;
        }
        if (system != ThisProgramSystem()) {
            return false;
        }
        writeError = staged.Write(head);
        head.clear();
        return writeError == 0;
    };
    const int result = secondClient.Perform([&](const char* data, std::size_t size) {
        if (staged.BytesWritten() + head.size() + size > kMaxClientBytes) {
            return false;  // no client is this large: stop, it fails like any download
        }
        if (system == ProgramSystem::Undecided) {
            head.append(data, size);
            return decide(false);
        }
        writeError = staged.Write(std::string_view(data, size));
        return writeError == 0;
    });
    secondClient.SetProgressHandler(nullptr);
    // A download shorter than the probe is judged whole; an empty one shows no program at all
    // and fails as an unsigned client does.
    if (result == 0 && system == ProgramSystem::Undecided && !head.empty()) {
        (void)decide(true);
    }
    if (system != ProgramSystem::Undecided && system != ThisProgramSystem()) {
        return Outcome::OtherSystem;
    }
    if (writeError != 0) {
        return Outcome::CannotCreate;
    }
    if (result != 0) {
        return Outcome::DownloadFailed;
    }

    if (!IsAcceptable(staged.Descriptor(), root.Get())) {
        staged.Discard();
        // No client may wait under the name, not even one left from an earlier attempt.
        (void)platform::RemoveFileAt(root.Get(), kNewClientFileName);
        return Outcome::Refused;
    }
    if (staged.Commit(root.Get(), kNewClientFileName) != 0) {
        return Outcome::CannotCreate;
    }
    if (platform::MakeExecutableAt(root.Get(), kNewClientFileName) != 0) {
        (void)platform::RemoveFileAt(root.Get(), kNewClientFileName);
        return Outcome::CannotCreate;
    }
    return Outcome::Restart;
}

void ShowBox(const std::string& text) {
    ui::MessageBox(text, ui::MB_OK);
}

}  // namespace

int ClientUpdateStep(UpdateJob& job, std::string_view answer, net::CHttpClient& secondClient,
                     const std::string& cardFolder) {
    Outcome outcome = Outcome::DownloadFailed;
    try {
        outcome = Download(job, answer, secondClient, cardFolder);
    } catch (const std::bad_alloc&) {
        // Everything the step made is gone with the unwinding (the staged file included).
        ShowBox(texts::GetText(kTextMemoryError));
        return 0;
    }
    switch (outcome) {
        case Outcome::Restart:
            PostClientRestart(job.hwnd, 1);
            break;
        case Outcome::InvalidAnswer:
            ShowBox(texts::GetText(kTextInvalidResponse));
            break;
        case Outcome::DownloadFailed:
        case Outcome::Refused:
            ShowBox(texts::GetText(kTextDownloadError));
            break;
        case Outcome::OtherSystem:
            ShowBox(texts::GetText(kTextClientForAnotherSystem));
            break;
        case Outcome::CannotCreate: {
            std::string text = texts::GetText(kTextCannotCreateFile);
            if (const auto at = text.find("%d"); at != std::string::npos) {
                // Built anew rather than replaced in place: MinGW's g++ 12 warns about a
                // replace() with a constant (GCC bug 105329, a false -Wrestrict).
                text = text.substr(0, at) + std::to_string(kClientFileNumber) + text.substr(at + 2);
            }
            ShowBox(text);
            break;
        }
    }
    return 0;
}

}  // namespace update
