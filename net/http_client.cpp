#include "net/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <limits>
#include <new>
#include <optional>
#include <type_traits>
#include <utility>

#include "net/address_policy.h"
#include "net/service_contract.h"
#include "platform/files.h"
#include "platform/unique_fd.h"
#include "platform/utf.h"

namespace net {

CHttpClient* CurrentHttpClient = nullptr;

// The function-local static runs curl_global_init once, even when several threads arrive together:
// the later ones wait and then read the stored result.
int GlobalInit() {
    static const CURLcode result = curl_global_init(CURL_GLOBAL_ALL);
    return static_cast<int>(result);
}

namespace {

CURL* Easy(void* handle) {
    return static_cast<CURL*>(handle);
}

// Text counts as valid when sanitising it changes nothing.
bool IsValidUtf8(std::string_view text) {
    return platform::SanitizeUtf8(text) == text;
}

const std::string kUserAgent(contract::kUserAgent);

// curl_easy_setopt takes its value through a variadic argument, so a callback with the wrong
// parameter types would compile and then misread its arguments. This check catches that at build
// time.
static_assert(std::is_same_v<curl_off_t, std::int64_t>, "OnTransferInfo takes curl_off_t");

// The content type libcurl gives a file part (curl_mime_filedata) by its file name: a few
// well-known extensions, case-insensitive, else application/octet-stream. A part read through
// a callback gets no such default, so a descriptor part names it explicitly to go out exactly
// as a file part would.
const char* FilePartType(std::string_view fileName) {
    // The extensions must be lower case, because the comparison below folds only the letters of
    // the file name.
    static constexpr std::pair<std::string_view, const char*> kTypes[] = {
        {".gif", "image/gif"},       {".jpg", "image/jpeg"},    {".jpeg", "image/jpeg"},
        {".png", "image/png"},       {".svg", "image/svg+xml"}, {".txt", "text/plain"},
        {".htm", "text/html"},       {".html", "text/html"},    {".pdf", "application/pdf"},
        {".xml", "application/xml"},
    };
    // Compares the end of the name with each extension, dot included. "LOG.TXT" folds to ".txt"
    // and gives text/plain. For "x.html" the last four characters are "html", so ".htm" does not
    // match and the later ".html" entry does.
    for (const auto& [extension, type] : kTypes) {
        if (fileName.size() >= extension.size() &&
            std::equal(extension.begin(), extension.end(), fileName.end() - extension.size(),
                       [](char a, char b) {
                           return a == (b >= 'A' && b <= 'Z' ? static_cast<char>(b + 32) : b);
                       })) {
            return type;
        }
    }
    return "application/octet-stream";
}

// The content of a descriptor part: libcurl reads it through these callbacks at send time.
struct FilePartSource {
    // A duplicate owned by the part, so the caller may close its own descriptor before the request
    // runs.
    platform::UniqueFd fd;
    // The length announced to libcurl, fixed when the part is made.
    curl_off_t size = 0;
    // Offset of the next byte to send, counted from the start of the file.
    curl_off_t position = 0;

    // Hands libcurl the next stretch of the file, never beyond the announced size, so bytes
    // appended to the file later are not sent. With size 10000, position 8192 and a 4096-byte
    // buffer, 1808 bytes are asked for.
    static std::size_t Read(char* buffer, std::size_t size, std::size_t count, void* arg) {
        auto* self = static_cast<FilePartSource*>(arg);
        const curl_off_t left = self->size - self->position;
        const std::size_t want = std::min<std::size_t>(
            size * count, static_cast<std::size_t>(std::max<curl_off_t>(left, 0)));
        // Zero tells libcurl that the part is complete.
        if (want == 0) {
            return 0;
        }
        // Duplicated descriptors share one file offset, so the read names its own position instead
        // of relying on that offset.
        const long long got = platform::ReadAt(self->fd.Get(), buffer, want,
                                               static_cast<std::uint64_t>(self->position));
        if (got <= 0) {
            // A read error, or a file that shrank since its length was announced.
            return CURL_READFUNC_ABORT;
        }
        // A read may return less than was asked for; advancing by the real count makes the next
        // call go on from the right byte.
        self->position += got;
        return static_cast<std::size_t>(got);
    }

    // libcurl calls this to rewind when it has to send the body again. Only absolute offsets from
    // 0 up to and including the size are accepted, and the file itself is not touched because Read
    // uses the position kept here.
    static int Seek(void* arg, curl_off_t offset, int origin) {
        auto* self = static_cast<FilePartSource*>(arg);
        if (origin != SEEK_SET || offset < 0 || offset > self->size) {
            return CURL_SEEKFUNC_CANTSEEK;
        }
        self->position = offset;
        return CURL_SEEKFUNC_OK;
    }

    static void Free(void* arg) { delete static_cast<FilePartSource*>(arg); }
};

}  // namespace

CHttpClient::CHttpClient() : CHttpClient(HttpClientOptions{}) {}

CHttpClient::CHttpClient(const HttpClientOptions& options) : m_options(options) {
    // The answer length is reported as a signed 32-bit number.
    m_options.maxResponseBytes =
        std::min<std::size_t>(m_options.maxResponseBytes, std::numeric_limits<std::int32_t>::max());
    GlobalInit();
    CURL* curl = curl_easy_init();
    m_handle = curl;
    // The null handle stays in m_handle, and the methods that need libcurl test for it before
    // doing anything.
    if (curl == nullptr) {
        return;
    }
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &CHttpClient::AppendResponse);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(curl, CURLOPT_USERAGENT, kUserAgent.c_str());
    curl_easy_setopt(curl, CURLOPT_COOKIEFILE, "");
    // Worker threads must not receive SIGALRM from name lookups.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    // This limits connecting only. No limit is set on the whole transfer; a stalled one is ended
    // by OnTransferInfo.
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(m_options.connectTimeout.count()));
    // URLs from server answers are fetched too: never let one read a local file or speak
    // another protocol.
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    // No proxy until SetProxy gives one: proxy discovery alone decides, so libcurl's own
    // reading of http_proxy, https_proxy, all_proxy and no_proxy is switched off.
    curl_easy_setopt(curl, CURLOPT_PROXY, "");
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "");
    // Large downloads go to disk in fewer, larger writes (the curl tool reads 100 KiB at once).
    curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, 100L * 1024);
    // The transfer-info callback always runs: it watches for an idle transfer (libcurl calls
    // it about once a second while nothing moves) and calls the caller's progress handler.
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &CHttpClient::OnTransferInfo);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, this);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
}

CHttpClient::~CHttpClient() {
    if (CurrentHttpClient == this) {
        CurrentHttpClient = nullptr;
    }
    // The form must go before the handle, since ReleaseForm still uses the handle to detach it.
    ReleaseForm();
    if (m_handle != nullptr) {
        curl_easy_cleanup(Easy(m_handle));
    }
}

void CHttpClient::AddParam(std::string_view text) {
    if (!m_params.empty()) {
        m_params += '&';
    }
    m_params += text;
}

// Writes the high half of each byte first: the name "k" with the bytes 0x0A 0xFF gives "k=0AFF".
// Null bytes are treated like a count of 0.
void CHttpClient::AddHexParam(std::string_view name, const void* bytes, int count) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    if (!m_params.empty()) {
        m_params += '&';
    }
    m_params += name;
    m_params += '=';
    if (count <= 0 || bytes == nullptr) {
        return;
    }
    const auto* p = static_cast<const unsigned char*>(bytes);
    m_params.reserve(m_params.size() + 2 * static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        m_params += kDigits[p[i] >> 4];
        m_params += kDigits[p[i] & 0x0F];
    }
}

int CHttpClient::AddFormPart(const char* name, FormOption option, const char* value) {
    if (m_handle == nullptr) {
        return CURLE_FAILED_INIT;
    }
    if (name == nullptr || value == nullptr) {
        return CURLE_BAD_FUNCTION_ARGUMENT;
    }
    // The form is created with its first part, so a null m_form means that no form is pending,
    // which is how Run chooses between a form and a GET.
    if (m_form == nullptr) {
        m_form = curl_mime_init(Easy(m_handle));
        if (m_form == nullptr) {
            return CURLE_OUT_OF_MEMORY;
        }
    }
    curl_mimepart* part = curl_mime_addpart(static_cast<curl_mime*>(m_form));
    if (part == nullptr) {
        return CURLE_OUT_OF_MEMORY;
    }
    CURLcode result = curl_mime_name(part, name);
    if (result == CURLE_OK) {
        // A file part keeps the file's name as its file name, and libcurl reads the content
        // at send time; a file it cannot read then fails the request.
        result = option == FormOption::File ? curl_mime_filedata(part, value)
                                            : curl_mime_data(part, value, CURL_ZERO_TERMINATED);
    }
    // Remembered as well as returned, so that Run can refuse the form even when the caller drops
    // this result.
    KeepFormError(static_cast<int>(result));
    return static_cast<int>(result);
}

int CHttpClient::AddFormFilePart(const char* name, int fd, const char* fileName) {
    if (m_handle == nullptr) {
        return CURLE_FAILED_INIT;
    }
    if (name == nullptr || fileName == nullptr) {
        return CURLE_BAD_FUNCTION_ARGUMENT;
    }
    if (m_form == nullptr) {
        m_form = curl_mime_init(Easy(m_handle));
        if (m_form == nullptr) {
            return CURLE_OUT_OF_MEMORY;
        }
    }
    curl_mimepart* part = curl_mime_addpart(static_cast<curl_mime*>(m_form));
    if (part == nullptr) {
        return CURLE_OUT_OF_MEMORY;
    }
    CURLcode result = curl_mime_name(part, name);
    platform::UniqueFd copy;
    std::optional<std::uint64_t> size;
    if (result == CURLE_OK) {
        if (platform::DuplicateDescriptor(fd, &copy) == 0) {
            size = platform::RegularFileSize(copy.Get());
        }
        if (!size) {
            result = CURLE_READ_ERROR;  // the same as a file part whose file cannot be read
        }
    }
    if (result == CURLE_OK) {
        auto* source =
            new (std::nothrow) FilePartSource{std::move(copy), static_cast<curl_off_t>(*size), 0};
        if (source == nullptr) {
            result = CURLE_OUT_OF_MEMORY;
        } else {
            result = curl_mime_data_cb(part, source->size, &FilePartSource::Read,
                                       &FilePartSource::Seek, &FilePartSource::Free, source);
            if (result != CURLE_OK) {
                FilePartSource::Free(source);
            }
        }
    }
    if (result == CURLE_OK) {
        result = curl_mime_filename(part, fileName);
    }
    if (result == CURLE_OK) {
        result = curl_mime_type(part, FilePartType(fileName));
    }
    KeepFormError(static_cast<int>(result));
    return static_cast<int>(result);
}

// The first failure wins; later ones do not replace it. ReleaseForm resets it together with the
// form.
void CHttpClient::KeepFormError(int result) {
    if (result != CURLE_OK && m_formError == CURLE_OK) {
        m_formError = result;
    }
}

void CHttpClient::ClearParams() {
    m_params.clear();
}

bool CHttpClient::SetProxy(std::string_view proxy) {
    if (m_handle == nullptr || proxy.empty() || proxy.size() > kMaxProxyBytes ||
        proxy.find('\0') != std::string_view::npos || !IsValidUtf8(proxy)) {
        return false;
    }
    const std::string copy(proxy);
    if (curl_easy_setopt(Easy(m_handle), CURLOPT_PROXY, copy.c_str()) != CURLE_OK) {
        return false;
    }
    m_proxySet = true;
    return true;
}

// Every connection libcurl makes starts here, with the very address it is about to connect
// to: the address checked is the address used, whatever a name server answers meanwhile.
struct SocketOpener {
    static curl_socket_t Open(void* client, curlsocktype purpose, curl_sockaddr* address) {
        auto* self = static_cast<CHttpClient*>(client);
        // Through a proxy the connection is the proxy's, which the user chose; Run checks the
        // URL's host instead.
        if (self->m_refusePrivate && !self->m_proxySet && purpose == CURLSOCKTYPE_IPCXN &&
            IsPrivateAddress(&address->addr)) {
            self->m_addressRefused = true;
            return CURL_SOCKET_BAD;
        }
        return ::socket(address->family, address->socktype, address->protocol);
    }
};

void CHttpClient::RefusePrivateAddresses() {
    m_refusePrivate = true;
    if (m_handle != nullptr) {
        curl_easy_setopt(Easy(m_handle), CURLOPT_OPENSOCKETFUNCTION, &SocketOpener::Open);
        curl_easy_setopt(Easy(m_handle), CURLOPT_OPENSOCKETDATA, this);
    }
}

// Refuses invalid UTF-8 itself and leaves the length check and the handover to SetUrlA. Text
// holding a NUL byte is passed as null, which SetUrlA refuses, rather than as a shortened URL.
bool CHttpClient::SetUrl(std::string_view url) {
    if (!IsValidUtf8(url)) {
        m_urlRefused = true;
        return false;
    }
    const std::string copy(url);
    return SetUrlA(copy.size() == url.size() && url.find('\0') == std::string_view::npos
                       ? copy.c_str()
                       : nullptr);
}

bool CHttpClient::SetUrlA(const char* url) {
    // Set before any check, so each early return leaves the client refusing to send. Otherwise a
    // rejected URL would let the next Perform go to the previous address.
    m_urlRefused = true;
    if (url == nullptr) {
        return false;
    }
    const std::size_t length = std::strlen(url);
    // A URL of 499 bytes passes and one of 500 is refused.
    if (length > kMaxUrlBytes) {
        return false;
    }
    m_url.assign(url, length);
    if (m_handle == nullptr ||
        curl_easy_setopt(Easy(m_handle), CURLOPT_URL, m_url.c_str()) != CURLE_OK) {
        return false;
    }
    m_urlRefused = false;
    return true;
}

int CHttpClient::Perform() {
    return Run(nullptr);
}

int CHttpClient::Perform(const ResponseSink& sink) {
    return Run(&sink);
}

int CHttpClient::Run(const ResponseSink* sink) {
    ClearResponse();
    m_received = 0;
    m_status = 0;
    m_addressRefused = false;
    if (m_handle == nullptr) {
        ReleaseForm();
        return CURLE_FAILED_INIT;
    }
    if (m_urlRefused) {
        ReleaseForm();
        return CURLE_URL_MALFORMAT;
    }
    // Through a proxy, which resolves the name itself: the host as written, or as this
    // computer resolves it. A name that only the proxy knows is left to the proxy.
    if (m_refusePrivate && m_proxySet && HostIsPrivate(m_url)) {
        m_addressRefused = true;
        ReleaseForm();
        return CURLE_COULDNT_CONNECT;
    }
    CURL* curl = Easy(m_handle);
    if (!m_params.empty()) {
        if (m_params.size() > kMaxParamBytes) {
            ReleaseForm();
            return CURLE_BAD_FUNCTION_ARGUMENT;
        }
        // libcurl reads the body in place while the request runs.
        m_postBuffer = m_params;
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, m_postBuffer.c_str());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE,
                         static_cast<curl_off_t>(m_postBuffer.size()));
    } else if (m_form != nullptr) {
        if (m_formError != CURLE_OK) {
            // A part that could not be made (a file that cannot be read): send nothing.
            const int error = m_formError;
            ReleaseForm();
            return error;
        }
        curl_easy_setopt(curl, CURLOPT_MIMEPOST, static_cast<curl_mime*>(m_form));
    } else {
        curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    }
    // A length announced beyond the limit fails before any of the body arrives.
    curl_easy_setopt(
        curl, CURLOPT_MAXFILESIZE_LARGE,
        sink != nullptr ? curl_off_t{0} : static_cast<curl_off_t>(m_options.maxResponseBytes));
    m_sink = sink;
    m_lastDown = 0;
    m_lastUp = 0;
    m_lastActivity = std::chrono::steady_clock::now();
    m_idleExpired = false;
    CURLcode result = curl_easy_perform(curl);
    m_sink = nullptr;
    if (result == CURLE_ABORTED_BY_CALLBACK && m_idleExpired) {
        result = CURLE_OPERATION_TIMEDOUT;
    }
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &m_status);
    ReleaseForm();
    return static_cast<int>(result);
}

void CHttpClient::ReleaseForm() {
    if (m_form == nullptr) {
        return;
    }
    // The handle still points to the form after a request, so it is detached before the form is
    // freed.
    if (m_handle != nullptr) {
        curl_easy_setopt(Easy(m_handle), CURLOPT_MIMEPOST, static_cast<curl_mime*>(nullptr));
    }
    curl_mime_free(static_cast<curl_mime*>(m_form));
    m_form = nullptr;
    m_formError = CURLE_OK;
}

void CHttpClient::ClearResponse() {
    // Swapping with an empty string gives the memory back, whereas clear() would keep the capacity
    // of a large answer.
    std::string().swap(m_response);
}

void CHttpClient::SetProgressHandler(ProgressHandler handler, void* context) {
    m_progressHandler = handler;
    m_progressContext = context;
}

const char* CHttpClient::ResponseData() const {
    return m_response.empty() ? nullptr : m_response.c_str();
}

// Any return value other than the chunk's size makes libcurl fail the transfer, so 0 serves as the
// refusal for a non-empty chunk.
std::size_t CHttpClient::AppendResponse(char* data, std::size_t size, std::size_t count,
                                        void* client) {
    auto* self = static_cast<CHttpClient*>(client);
    const std::size_t n = size * count;
    if (n == 0) {
        return 0;
    }
    try {
        if (self->m_sink != nullptr) {
            if (!(*self->m_sink)(data, n)) {
                return 0;
            }
        } else {
            // The stored size never exceeds the limit, so the subtraction cannot wrap. With a
            // limit of 100 and 90 bytes held, a chunk of 10 fits and one of 11 is refused whole.
            if (n > self->m_options.maxResponseBytes - self->m_response.size()) {
                return 0;
            }
            // On the first chunk, memory for the announced length is reserved in one go, which
            // avoids repeated growth. An unknown length leaves the value at -1 and nothing is
            // reserved.
            if (self->m_response.empty()) {
                curl_off_t announced = -1;
                curl_easy_getinfo(Easy(self->m_handle), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T,
                                  &announced);
                if (announced > 0 &&
                    static_cast<std::uint64_t>(announced) <= self->m_options.maxResponseBytes) {
                    self->m_response.reserve(static_cast<std::size_t>(announced));
                }
            }
            self->m_response.append(data, n);
        }
    } catch (...) {
        // Out of memory, or a sink that threw: the answer is incomplete, so the request fails.
        return 0;
    }
    // Counted only after the chunk was stored or the sink accepted it.
    self->m_received += n;
    return n;
}

// Any change of either byte counter restarts the idle clock. With the default of 300 seconds, a
// transfer whose counters last moved at second 20 is aborted by the first call at or after second
// 320.
int CHttpClient::OnTransferInfo(void* client, std::int64_t dlTotal, std::int64_t dlNow,
                                std::int64_t ulTotal, std::int64_t ulNow) {
    auto* self = static_cast<CHttpClient*>(client);
    const auto now = std::chrono::steady_clock::now();
    if (dlNow != self->m_lastDown || ulNow != self->m_lastUp) {
        self->m_lastDown = dlNow;
        self->m_lastUp = ulNow;
        self->m_lastActivity = now;
    } else if (now - self->m_lastActivity >= self->m_options.idleTimeout) {
        // Lets Run report this abort as a timeout; the progress handler is not asked in this case.
        self->m_idleExpired = true;
        return 1;
    }
    if (self->m_progressHandler == nullptr) {
        return 0;
    }
    return self->m_progressHandler(self->m_progressContext, static_cast<double>(dlTotal),
                                   static_cast<double>(dlNow), static_cast<double>(ulTotal),
                                   static_cast<double>(ulNow));
}

int AddFormPart(const char* name, FormOption option, const char* value) {
    if (CurrentHttpClient == nullptr) {
        return CURLE_FAILED_INIT;
    }
    return CurrentHttpClient->AddFormPart(name, option, value);
}

int AddFormFilePart(const char* name, int fd, const char* fileName) {
    if (CurrentHttpClient == nullptr) {
        return CURLE_FAILED_INIT;
    }
    return CurrentHttpClient->AddFormFilePart(name, fd, fileName);
}

}  // namespace net
