#include "account/manual_download.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

#include "card/settings.h"
#include "net/address_policy.h"
#include "net/http_client.h"
#include "net/proxy_discovery.h"
#include "net/service_contract.h"
#include "platform/card.h"
#include "platform/files.h"
#include "platform/program_path.h"
#include "platform/safe_write.h"
#include "platform/unique_fd.h"
#include "platform/utf.h"
#include "texts/text_ids.h"
#include "texts/texts.h"
#include "ui/window.h"
#include "update/kilobyte_progress.h"
#include "update/own_files.h"
#include "update/update_request.h"

namespace account {
namespace {

namespace contract = net::contract;
using namespace texts::ids;

constexpr std::size_t kCopyBlockBytes = std::size_t{64} * 1024;
constexpr std::string_view kPdfExtension = ".pdf";
// Every PDF document begins so (ISO 32000, "%PDF-" and the version).
constexpr std::string_view kPdfMagic = "%PDF-";

bool HasPdfExtension(std::string_view name) {
    if (name.size() < kPdfExtension.size()) {
        return false;
    }
    const std::string_view end = name.substr(name.size() - kPdfExtension.size());
    return std::equal(end.begin(), end.end(), kPdfExtension.begin(), [](char a, char b) {
        return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
    });
}

void Warn(int text) {
    ui::MessageBox(texts::GetText(text), ui::MB_OK | ui::MB_ICONWARNING);
}

// The arriving document, in a temporary file that nobody else can open: unnamed where the
// file system allows it, otherwise removed from its folder at once.
class HeldDocument {
  public:
    // Creates the file (platform::OpenAnonymousFile). False when it cannot be made.
    bool Open() { return platform::OpenAnonymousFile(&file_) == 0; }

    bool Append(const char* data, std::size_t size) {
        return platform::WriteAll(file_.Get(), data, size) == 0;
    }

    // Copies the whole document into `out`. False when it cannot be read back or written.
    bool CopyTo(platform::StagedFile& out) const {
        std::vector<char> block(kCopyBlockBytes);
        std::uint64_t offset = 0;
        for (;;) {
            const long long n = platform::ReadAt(file_.Get(), block.data(), block.size(), offset);
            if (n < 0) {
                return false;
            }
            if (n == 0) {
                return true;
            }
            if (out.Write(std::string_view(block.data(), static_cast<std::size_t>(n))) != 0) {
                return false;
            }
            offset += static_cast<std::uint64_t>(n);
        }
    }

  private:
    platform::UniqueFd file_;
};

// Writes `document` as the whole content of the file at `path`, replacing it atomically. A
// file there that this user may not write is left alone, as a read-only file is, and so is one
// of the tool's own files (update/own_files.h: the program at `programPath`, its settings, the
// trusted publisher, what Windows would load beside it), wherever the path reaches it. False
// when nothing was written.
bool SaveDocument(const HeldDocument& document, const std::string& path,
                  const std::string& programPath, const std::string& trustedPublisher) {
    const std::string name = platform::FileNameOf(path);
    if (name.empty() || name == "." || name == "..") {
        return false;
    }
    const std::string folder =
        name.size() == path.size() ? std::string(".") : path.substr(0, path.size() - name.size());
    platform::UniqueFd dir;
    platform::UniqueFd card;
    if (platform::OpenFolder(folder, false, &dir) != 0 ||
        platform::IsReadOnlyFile(dir.Get(), name) || platform::OpenCardRoot(".", &card) != 0 ||
        update::OwnFiles(card.Get(), programPath, trustedPublisher)
            .ProtectsFileIn(dir.Get(), name)) {
        return false;
    }
    platform::StagedFile out;
    if (out.Open(dir.Get()) != 0 || !document.CopyTo(out)) {
        return false;
    }
    return out.Commit(dir.Get(), name) == 0;
}

// Status report with both counters back at 0.
void ResetCounters(ProgressState& state, ui::WindowHandle hwnd) {
    state.filesDone = 0;
    state.filesTotal = 0;
    PostStatus(hwnd);
}

}  // namespace

std::string DefaultManualName(std::string_view answer) {
    answer = answer.substr(0, answer.find('\0'));
    if (answer.starts_with(contract::kManualPrefix)) {
        answer.remove_prefix(contract::kManualPrefix.size());
    }
    // The URL's path: after the scheme and the host, before a query or a fragment.
    const std::size_t scheme = answer.find("://");
    const std::size_t hostAt = scheme == std::string_view::npos ? 0 : scheme + 3;
    std::string_view path = answer.substr(std::min(answer.find('/', hostAt), answer.size()));
    path = path.substr(0, path.find_first_of("?#"));
    // Its last part, with every folder and drive part taken off: the dialog would otherwise
    // open in a folder that the service chose.
    std::string name = platform::SanitizeUtf8(path.substr(path.find_last_of("/\\:") + 1));
    while (!name.empty() && (name.back() == '.' || name.back() == ' ')) {
        name.pop_back();  // Windows drops them
    }
    if (name.empty()) {
        return {};
    }
    if (!HasPdfExtension(name)) {
        name += kPdfExtension;
    }
    if (platform::Utf16Length(name) > kManualNameUnits) {
        name = platform::CutToUtf16Units(name.substr(0, name.size() - kPdfExtension.size()),
                                         kManualNameUnits - kPdfExtension.size()) +
               std::string(name.substr(name.size() - kPdfExtension.size()));
    }
    return name;
}

int DownloadManual(UpdateJob& job) {
    net::CHttpClient locator;  // asks manual.php where the manual is
    net::CHttpClient fetcher;  // fetches it from there, with progress
    if (job.serial.empty() || job.password.empty()) {
        Warn(kTextNeedCredentials);
        return 0;
    }
    const Settings settings = CurrentSettings();
    ProgressState& state = GetProgressState();
    state.filesDone = 0;
    ReplaceStatusText(job.hwnd, update::ConnectingStatusText(settings.serverBaseUrl));

    net::ApplyCommandProxy(settings.serverBaseUrl, settings.proxy, {&locator, &fetcher});
    std::string body(contract::kSerialParam);
    body += '=';
    body += job.serial;
    body += '&';
    body += contract::kPasswordParam;
    body += '=';
    body += job.password;
    locator.AddParam(body);
    std::string url = settings.serverBaseUrl;
    url.append(contract::kManualScript);
    locator.SetUrl(url);  // a refused URL makes Perform fail
    if (locator.Perform() != 0) {
        Warn(kTextCannotConnect);
        return 0;
    }
    // The answer as the text it is: it ends at its first NUL byte.
    std::string answer(locator.ResponseData() != nullptr ? locator.ResponseData() : "",
                       static_cast<std::size_t>(locator.ResponseLength()));
    answer.resize(std::min(answer.size(), answer.find('\0')));
    if (answer.size() < 2 || !answer.starts_with(contract::kManualUrlPrefix)) {
        Warn(kTextInvalidResponse);
        return 0;
    }
    ReplaceStatusText(job.hwnd, texts::GetText(kTextDownloadingManual));
    const std::string defaultName = DefaultManualName(answer);

    fetcher.SetProgressHandler(update::KilobyteProgress, &job);
    // A URL that does not fit is never sent cut short.
    if (!fetcher.SetUrlA(answer.c_str() + contract::kManualPrefix.size())) {
        Warn(kTextDownloadError);
        return 0;
    }
    // The manual is on the service's side of the network, unless the service itself is on
    // this computer or its network.
    if (!net::HostIsPrivate(settings.serverBaseUrl)) {
        fetcher.RefusePrivateAddresses();
    }
    HeldDocument document;
    if (!document.Open()) {
        Warn(kTextMemoryError);
        return 0;
    }
    bool notHeld = false;
    std::string head;  // the first bytes, until they show a PDF
    bool notPdf = false;
    const int rc = fetcher.Perform([&](const char* data, std::size_t size) {
        if (head.size() < kPdfMagic.size()) {
            head.append(data, std::min(size, kPdfMagic.size() - head.size()));
            if (!kPdfMagic.starts_with(head)) {
                notPdf = true;
                return false;  // nothing else is a manual: stop here
            }
        }
        notHeld = !document.Append(data, size);
        return !notHeld;
    });
    if (fetcher.AddressRefused()) {
        Warn(kTextInvalidResponse);  // the answer named a place the manual cannot be
        return 0;
    }
    if (notHeld) {
        Warn(kTextMemoryError);
        return 0;
    }
    if (rc != 0 || notPdf || head != kPdfMagic) {
        Warn(kTextDownloadError);
        return 0;
    }

    ui::SaveFileRequest request;
    request.defaultName = defaultName;
    request.filterDescription = "PDF Document (*.pdf)";
    request.filterPattern = "*.pdf";
    if (const std::optional<std::string> path = ui::SaveFileDialog(request)) {
        if (SaveDocument(document, *path, job.modulePath, settings.trustedPublisher)) {
            // Only a PDF is handed to the desktop: a name the user typed without ".pdf" is
            // saved as typed, but the desktop would run or open it by that name.
            if (HasPdfExtension(platform::FileNameOf(*path))) {
                ui::OpenDocument(*path);
            }
        } else {
            Warn(kTextCannotSave);
        }
    }
    ResetCounters(state, job.hwnd);
    return 0;
}

}  // namespace account
