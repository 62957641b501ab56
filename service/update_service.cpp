#include "service/update_service.h"

#include <fcntl.h>
#include <httplib.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "net/service_contract.h"
#include "platform/utf.h"
#include "service/catalog.h"
#include "service/data_dir.h"
#include "service/database.h"
#include "service/password_hash.h"

namespace service {
namespace fs = std::filesystem;
namespace contract = net::contract;

namespace {

constexpr std::string_view kSessionCookie = "VELQASESSID";
// At this count NewSession drops the session unused for longest, so memory stays bounded however
// many logins arrive.
constexpr std::size_t kMaxSessions = 10000;
// Limit for the body of every request except the log upload; Route applies it to the headers,
// before the body is read.
constexpr std::size_t kMaxFormBody = 64 * 1024;
// Counts decoded text without its ending zero byte, so DecodeHexField takes up to 2 * (1000 + 1) =
// 2002 hex digits.
constexpr std::size_t kMaxFieldBytes = 1000;
// Counts bytes, not characters, and holds for each part of a log folder as well as for the file
// name.
constexpr std::size_t kMaxLogNameBytes = 255;
constexpr std::size_t kMaxLogDirBytes = 1024;
constexpr std::size_t kMaxLogDirDepth = 32;
// Each download holds one buffer of this size, so the size of the file does not affect memory use.
constexpr std::size_t kChunkBytes = 64 * 1024;

// A note about the request, written by its handler and read by the request log. Both run on
// the request's thread. The line is written before the answer goes out, so whoever has the
// answer finds the line in the log; t_logged keeps it to one line per request.
thread_local std::string t_note;
thread_local bool t_logged = false;

// The fields of a login body as ParseCredentials split them. Serial and password are raw text
// until CheckCredentials has accepted them.
struct Credentials {
    std::string serial;
    std::string password;
    bool notify = false;
    bool batch = false;
    // Empty when the body does not end in a readable client version; OnUpdate then skips the
    // client offer and sends the list.
    std::optional<long> clientVersion;
    // The requester's system: Windows when the request names none, nothing when it names one
    // that the service does not know (such a client is offered no client).
    std::optional<ClientPlatform> platform = ClientPlatform::Windows;
};

bool EndsWith(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Takes at most ten characters and the whole text must be the number: "0" and "42" pass, while "",
// "+5", "07" and "42x" fail. A leading minus is accepted, so callers must check the sign
// themselves.
bool ParseDecimal(std::string_view text, long* value) {
    if (text.empty() || text.size() > 10) {
        return false;
    }
    // The number is stored before the check for trailing text: "12x" sets *value to 12 and still
    // returns false, so *value means nothing after a failure.
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *value);
    return ec == std::errc() && end == text.data() + text.size() && (text[0] != '+') &&
           !(text.size() > 1 && text[0] == '0');
}

// "serial=S&pwd=P[&notify=1][&batch=1][&clientversion=V][&platform=linux]". Values are not
// encoded, so the password is everything between "&pwd=" and the known parameters at the end;
// it may hold "&" and "=".
std::optional<Credentials> ParseCredentials(std::string_view body) {
    const std::string serialKey = std::string(contract::kSerialParam) + "=";
    const std::string passwordKey = "&" + std::string(contract::kPasswordParam) + "=";
    if (body.substr(0, serialKey.size()) != serialKey) {
        return std::nullopt;
    }
    // The first match ends the serial, so a second "&pwd=" further on belongs to the password.
    const auto at = body.find(passwordKey);
    if (at == std::string_view::npos) {
        return std::nullopt;
    }
    Credentials credentials;
    credentials.serial = std::string(body.substr(serialKey.size(), at - serialKey.size()));
    // Known fields are peeled off the end in reverse order: platform, client version, batch,
    // notify. From "a&b&notify=1&clientversion=12&platform=linux", `rest` shrinks to
    // "a&b&notify=1&clientversion=12", then "a&b&notify=1", then "a&b". Peeling in another order
    // would leave fields stuck in the password.
    std::string_view rest = body.substr(at + passwordKey.size());
    const std::string versionKey = "&" + std::string(contract::kClientVersionParam) + "=";
    // The platform counts only as the last field, right after the client version: a password
    // that holds such a text in the middle stays the password.
    const std::string platformKey = "&" + std::string(contract::kPlatformParam) + "=";
    if (const auto p = rest.rfind(platformKey); p != std::string_view::npos) {
        const std::string_view name = rest.substr(p + platformKey.size());
        // The text between the two keys must be a plain number, which also proves that no other
        // field stands between them. With "&clientversion=12&notify=1&platform=linux" that text is
        // "12&notify=1", so the platform is not taken off.
        const auto v = rest.substr(0, p).rfind(versionKey);
        long ignored = 0;
        if (!name.empty() && name.size() <= 16 &&
            std::all_of(name.begin(), name.end(),
                        [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }) &&
            v != std::string_view::npos &&
            ParseDecimal(rest.substr(v + versionKey.size(), p - v - versionKey.size()), &ignored)) {
            credentials.platform = ParsePlatformName(name);
            rest = rest.substr(0, p);
        }
    }
    // If the text after the key is no number, `rest` stays whole and that text counts as part of
    // the password.
    if (const auto v = rest.rfind(versionKey); v != std::string_view::npos) {
        long version = 0;
        if (ParseDecimal(rest.substr(v + versionKey.size()), &version)) {
            credentials.clientVersion = version;
            rest = rest.substr(0, v);
        }
    }
    const std::string batch = "&" + std::string(contract::kBatchParam) + "=1";
    const std::string notify = "&" + std::string(contract::kNotifyParam) + "=1";
    if (EndsWith(rest, batch)) {
        credentials.batch = true;
        rest.remove_suffix(batch.size());
    }
    if (EndsWith(rest, notify)) {
        credentials.notify = true;
        rest.remove_suffix(notify.size());
    }
    credentials.password = std::string(rest);
    return credentials;
}

// key=value pairs joined by "&", not encoded.
std::map<std::string, std::string> ParseParams(std::string_view body) {
    std::map<std::string, std::string> params;
    // "a=1&b&a=2" gives a="1" and b="": emplace keeps the first value of a repeated key, and a
    // pair without "=" gets an empty value. Only the first "=" of a pair splits it, so values may
    // contain more.
    while (!body.empty()) {
        const auto amp = body.find('&');
        const std::string_view pair = body.substr(0, amp);
        body.remove_prefix(amp == std::string_view::npos ? body.size() : amp + 1);
        const auto eq = pair.find('=');
        params.emplace(std::string(pair.substr(0, eq)),
                       eq == std::string_view::npos ? "" : std::string(pair.substr(eq + 1)));
    }
    return params;
}

// Upper- or lower-case hex of UTF-8 bytes, ended by a zero byte that is not part of the text.
std::optional<std::string> DecodeHexField(std::string_view hex) {
    // An odd digit count cannot be whole bytes. The one byte above the field limit is room for the
    // ending zero.
    if (hex.size() % 2 != 0 || hex.size() > 2 * (kMaxFieldBytes + 1)) {
        return std::nullopt;
    }
    std::string out;
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        unsigned value = 0;
        const auto [end, ec] = std::from_chars(hex.data() + i, hex.data() + i + 2, value, 16);
        if (ec != std::errc() || end != hex.data() + i + 2) {
            return std::nullopt;
        }
        // "41420043" gives "AB": the zero byte ends the text, and the digits after it are not even
        // checked for being hex.
        if (value == 0) {
            break;
        }
        out += static_cast<char>(value);
    }
    return platform::SanitizeUtf8(out);
}

// One folder or file name of an uploaded log: no separators, no "." or "..", no control
// characters, valid UTF-8.
bool IsSafeName(std::string_view name) {
    // A name that SanitizeUtf8 would change is refused rather than repaired, so two different
    // names sent by a client can never be merged into one by the repair.
    if (name.empty() || name.size() > kMaxLogNameBytes || name == "." || name == ".." ||
        platform::SanitizeUtf8(name) != name) {
        return false;
    }
    // The cast matters where char is signed: bytes of 0x80 and above would be negative there, and
    // every non-ASCII name would count as holding control characters.
    return std::none_of(name.begin(), name.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return c == '/' || c == '\\' || c == ':' || u < 0x20 || u == 0x7F;
    });
}

// A log folder below the unit's log root, '/'-separated; "" is the root itself.
bool IsSafeLogDir(std::string_view dir) {
    if (dir.size() > kMaxLogDirBytes) {
        return false;
    }
    std::size_t depth = 0;
    // Each round checks one part. "a/b" passes with depth 2; "/a" and "a//b" fail on an empty
    // part, and "a/../b" on "..". Refusing a leading slash is essential, because joining an
    // absolute path with fs::path's "/" would discard the data folder in front of it.
    while (!dir.empty()) {
        const auto slash = dir.find('/');
        if (!IsSafeName(dir.substr(0, slash)) || ++depth > kMaxLogDirDepth) {
            return false;
        }
        if (slash == std::string_view::npos) {
            break;
        }
        dir.remove_prefix(slash + 1);
        if (dir.empty()) {
            return false;  // a trailing slash
        }
    }
    return true;
}

// `text` with every "%XX" (two hex digits) replaced by its byte; other bytes as they are.
std::string PercentDecoded(std::string_view text) {
    const auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') {
            return c - '0';
        }
        if (c >= 'A' && c <= 'F') {
            return c - 'A' + 10;
        }
        if (c >= 'a' && c <= 'f') {
            return c - 'a' + 10;
        }
        return -1;
    };
    std::string out;
    out.reserve(text.size());
    // One pass only: "%2541" becomes "%41" and is not decoded again. A "%" without two hex digits
    // after it, as in "5%" or "%4", is copied as it is.
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 &&
            hex(text[i + 2]) >= 0) {
            out += static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

void Answer(httplib::Response& res, int status, std::string_view body) {
    res.status = status;
    res.set_content(std::string(body), "text/plain");
}

// Sends `prefix` and then the file's content, read as it is sent.
bool StreamFile(httplib::Response& res, const fs::path& path, std::string prefix,
                const char* contentType) {
    // On false the response has not been touched, so the caller can still answer with a refusal.
    // On true the status and the content source are set, and the descriptor belongs to the
    // response.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    struct stat info {};
    // Checks the opened descriptor, not the path, so the size and type are those of the file that
    // will be read even if the path is replaced meanwhile.
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        return false;
    }
    // Owns the descriptor for as long as the answer is being sent, which is after StreamFile has
    // returned. The library keeps the provider in a copyable std::function, hence the shared
    // pointer around it; the last copy to go closes the file.
    struct Source {
        Source(int file, std::string text)
            : fd(file), prefix(std::move(text)), buffer(kChunkBytes) {}
        // A copied Source would close the same descriptor twice.
        Source(const Source&) = delete;
        Source& operator=(const Source&) = delete;
        ~Source() { ::close(fd); }
        int fd;
        std::string prefix;
        std::vector<char> buffer;
    };
    auto source = std::make_shared<Source>(fd, std::move(prefix));
    // The total is fixed here and announced as the length, so a file that grows during sending is
    // cut off at its old size.
    const std::size_t total = source->prefix.size() + static_cast<std::size_t>(info.st_size);
    res.status = 200;
    res.set_content_provider(
        total, contentType,
        [source](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
            // The provider is called again with a higher offset until the total is reached, so one
            // call may send only the prefix, or the rest of it, and leave the file to the next.
            if (offset < source->prefix.size()) {
                return sink.write(source->prefix.data() + offset,
                                  std::min(length, source->prefix.size() - offset));
            }
            // Offsets count from the start of the prefix: with a 4-byte prefix, offset 65540 reads
            // the file at 65536. pread takes its position as an argument, so the source keeps no
            // read position.
            const ssize_t n =
                ::pread(source->fd, source->buffer.data(), std::min(length, source->buffer.size()),
                        static_cast<off_t>(offset - source->prefix.size()));
            // A file that shrank while it was sent cannot be delivered whole.
            return n > 0 && sink.write(source->buffer.data(), static_cast<std::size_t>(n));
        });
    return true;
}

}  // namespace

struct UpdateService::Impl {
    struct Session {
        std::string serial;
        std::shared_ptr<const std::vector<CatalogEntry>> list;
        std::string logDir;
        std::chrono::steady_clock::time_point lastUse;
        // Held by the script that runs for the session (ServiceOptions::sessionScriptTime).
        std::shared_ptr<std::mutex> turn = std::make_shared<std::mutex>();
    };
    // A script's hold on its session's turn; empty when the model is off or there is no session.
    struct ScriptTurn {
        std::shared_ptr<std::mutex> turn;
        std::unique_lock<std::mutex> held;
    };

    Impl(fs::path dir, ServiceOptions opts)
        : dataDir(std::move(dir)), options(std::move(opts)), catalog(dataDir) {}

    fs::path dataDir;
    ServiceOptions options;
    Catalog catalog;
    std::unique_ptr<Database> db;
    httplib::Server server;
    std::thread thread;
    std::string host;
    // Stays -1 until Start has bound a port.
    int port = -1;
    std::string baseUrl;
    std::string error;
    // True when listening on every address; baseUrl then names no host that a client could connect
    // to, and PublicUrl looks at the request instead.
    bool wildcard = false;

    // Guards `sessions`. None of the methods here takes one of the three mutexes while holding
    // another; keeping it so rules out a deadlock between them.
    std::mutex sessionsMutex;
    std::map<std::string, Session> sessions;

    // Guards `lastList`, the pointer only: the list it points to is const and may be read without
    // the lock.
    std::mutex listMutex;
    std::shared_ptr<const std::vector<CatalogEntry>> lastList;

    // Guards the log file and the set of warnings, and keeps lines from different threads apart.
    std::mutex logMutex;
    std::FILE* log = nullptr;
    std::set<std::string> loggedWarnings;

    bool Open();
    void Route();
    // Writes the request's line to requests.log unless it has been written.
    void LogOnce(const httplib::Request& req, const httplib::Response& res);
    void Warn(const std::string& warning);
    std::string PublicUrl(const httplib::Request& req) const;
    bool CheckCredentials(const Credentials& credentials);

    std::string NewSession(const std::string& serial,
                           std::shared_ptr<const std::vector<CatalogEntry>> list);
    // The catalogue as a list; unchanged lists are shared by every session that holds them.
    std::shared_ptr<const std::vector<CatalogEntry>> CurrentList();
    // Runs `use` on the request's live session under the sessions lock; false without one.
    template <typename F>
    bool WithSession(const httplib::Request& req, F&& use);
    // With the session-lock model on: waits for the turn of the request's session (when it
    // names a live one), then spends the script's time, holding the turn.
    ScriptTurn BeginScript(const httplib::Request& req);

    void OnUpdate(const httplib::Request& req, httplib::Response& res);
    void OnGet(const httplib::Request& req, httplib::Response& res);
    void OnLogSetDir(const httplib::Request& req, httplib::Response& res);
    void OnLogUpload(const httplib::Request& req, httplib::Response& res,
                     const httplib::ContentReader& reader);
    void OnRegister(const httplib::Request& req, httplib::Response& res);
    void OnManual(const httplib::Request& req, httplib::Response& res);
    void OnFile(const httplib::Request& req, httplib::Response& res);
};

UpdateService::UpdateService(fs::path dataDir, ServiceOptions options)
    : m_impl(std::make_unique<Impl>(std::move(dataDir), std::move(options))) {}

UpdateService::~UpdateService() {
    // Joins the accept thread before m_impl is destroyed, since the handlers still use it until
    // then.
    Stop();
}

// Returns the bound port, or -1 with the reason in Error(). Port 0 lets the system choose a free
// one.
int UpdateService::Start(const std::string& host, int port) {
    Impl& s = *m_impl;
    if (s.thread.joinable()) {
        s.error = "already started";
        return -1;
    }
    if (!s.options.publicUrl.empty() && s.options.publicUrl.rfind("http://", 0) != 0) {
        s.error = "the public URL must begin with http://";
        return -1;
    }
    if (!s.Open()) {
        return -1;
    }
    // Writing to a connection that the client has closed raises SIGPIPE, which by default ends the
    // process; ignored, it becomes a failed write. A handler that the program has installed is
    // left alone.
    struct sigaction current {};
    if (::sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) {
        ::signal(SIGPIPE, SIG_IGN);
    }
    s.Route();
    // Routes are in place before the port is bound, so no connection can arrive at a server
    // without handlers.
    const int bound = port == 0 ? s.server.bind_to_any_port(host)
                                : (s.server.bind_to_port(host, port) ? port : -1);
    if (bound <= 0) {
        s.error = "cannot listen on " + host + ":" + std::to_string(port);
        return -1;
    }
    s.host = host;
    s.port = bound;
    s.wildcard = host == "0.0.0.0" || host == "::" || host.empty();
    const bool v6 = host.find(':') != std::string::npos;
    s.baseUrl = "http://" + (v6 ? "[" + host + "]" : host) + ":" + std::to_string(bound);
    // cpp-httplib's stop() does nothing until the accept loop runs, and it creates its task
    // queue only once it does: that is the moment to wait for.
    auto running = std::make_shared<std::promise<void>>();
    // `announce` can be called from two places, but a promise may be set only once; a second
    // set_value would throw.
    auto signalled = std::make_shared<std::once_flag>();
    const auto announce = [running, signalled] {
        std::call_once(*signalled, [&] { running->set_value(); });
    };
    // A kept-alive connection occupies its thread until it closes, so 32 is also the number of
    // connections served at once; others wait.
    s.server.new_task_queue = [announce] {
        announce();
        return new httplib::ThreadPool(32);
    };
    s.thread = std::thread([&s, announce] {
        s.server.listen_after_bind();
        // Reached when listening ends. If it failed before the task queue was created, this call
        // is what keeps Start from waiting for ever.
        announce();
    });
    // From here on Stop() takes effect, so Start may be followed by Stop at once.
    running->get_future().wait();
    return bound;
}

// May be called repeatedly, and without a successful Start: each step checks whether there is
// something to end.
void UpdateService::Stop() {
    Impl& s = *m_impl;
    if (s.thread.joinable()) {
        s.server.stop();
        s.thread.join();
    }
    // The log is closed after the join, when no handler is left to write. It is closed even if no
    // thread ran, since Start can fail after Open has opened it.
    std::lock_guard lock(s.logMutex);
    if (s.log != nullptr) {
        std::fclose(s.log);
        s.log = nullptr;
    }
}

int UpdateService::Port() const {
    return m_impl->port;
}

std::string UpdateService::BaseUrl() const {
    return m_impl->baseUrl;
}

const std::string& UpdateService::Error() const {
    return m_impl->error;
}

bool UpdateService::Impl::Open() {
    // Checked first so that a wrong folder gives a message that says what to do, rather than a
    // database error.
    if (!fs::exists(dataDir / kDatabaseFile)) {
        error = dataDir.string() + " is not a data folder (run: velqa-service init DIR)";
        return false;
    }
    db = Database::Open(dataDir / kDatabaseFile, false, &error);
    if (!db) {
        return false;
    }
    // "a" keeps the lines of earlier runs, and "e" keeps the descriptor out of programs that this
    // process starts.
    log = std::fopen((dataDir / kRequestLogFile).c_str(), "ae");
    if (log == nullptr) {
        error = "cannot open " + (dataDir / kRequestLogFile).string();
        return false;
    }
    return true;
}

void UpdateService::Impl::Route() {
    // cpp-httplib answers each small request ~26 ms late without TCP_NODELAY, and by default
    // closes a connection after 5 requests.
    server.set_tcp_nodelay(true);
    server.set_keep_alive_max_count(100000);
    server.set_keep_alive_timeout(options.keepAlive.count());
    server.set_read_timeout(30, 0);
    server.set_write_timeout(30, 0);
    server.set_payload_max_length(options.maxUploadBytes + 64 * 1024);

    server.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
        t_note.clear();
        t_logged = false;
        // Only the log upload carries a large body; nothing else is read past this limit.
        if (req.path != contract::kLogUploadScript &&
            (std::strtoull(req.get_header_value("Content-Length").c_str(), nullptr, 10) >
                 kMaxFormBody ||
             req.has_header("Transfer-Encoding"))) {
            Answer(res, 413, contract::kRefusedTooLarge);
            res.set_header("Connection", "close");
            LogOnce(req, res);
            return httplib::Server::HandlerResponse::Handled;
        }
        return httplib::Server::HandlerResponse::Unhandled;
    });
    server.set_error_handler([this](const httplib::Request& req, httplib::Response& res) {
        if (res.body.empty() && res.content_length_ == 0) {
            Answer(res, res.status,
                   res.status == 404 ? contract::kRefusedNotFound : contract::kRefusedBadRequest);
        }
        LogOnce(req, res);
    });
    server.set_exception_handler(
        [](const httplib::Request&, httplib::Response& res, const std::exception_ptr&) {
            Answer(res, 500, contract::kRefusedUnavailable);
        });
    server.set_logger([this](const httplib::Request& req, const httplib::Response& res) {
        LogOnce(req, res);
        t_logged = false;
    });

    const auto bind = [this](void (Impl::*handler)(const httplib::Request&, httplib::Response&)) {
        return [this, handler](const httplib::Request& req, httplib::Response& res) {
            const ScriptTurn turn = BeginScript(req);
            (this->*handler)(req, res);
            LogOnce(req, res);
        };
    };
    server.Post(std::string(contract::kUpdateScript), bind(&Impl::OnUpdate));
    server.Post(std::string(contract::kGetScript), bind(&Impl::OnGet));
    server.Post(std::string(contract::kLogSetDirScript), bind(&Impl::OnLogSetDir));
    server.Post(std::string(contract::kRegisterScript), bind(&Impl::OnRegister));
    server.Post(std::string(contract::kManualScript), bind(&Impl::OnManual));
    server.Post(std::string(contract::kLogUploadScript),
                [this](const httplib::Request& req, httplib::Response& res,
                       const httplib::ContentReader& reader) {
                    const ScriptTurn turn = BeginScript(req);
                    OnLogUpload(req, res, reader);
                    LogOnce(req, res);
                });
    server.Get(R"(/files/((?:client/[0-9]+(?:-linux)?|manual)/[A-Za-z0-9._-]+))",
               bind(&Impl::OnFile));
}

void UpdateService::Impl::LogOnce(const httplib::Request& req, const httplib::Response& res) {
    if (t_logged) {
        return;
    }
    t_logged = true;
    // A streamed file has no body, only an announced length. As the line is written before
    // sending, this is the size promised, not the size delivered.
    const std::size_t bytes = res.content_length_ != 0 ? res.content_length_ : res.body.size();
    // A request line that could not be read (such as the rest of a refused body) has no
    // method or path.
    const std::string what = req.method.empty()
                                 ? std::string("(unreadable request)")
                                 : req.method + " " + platform::SanitizeUtf8(req.path);
    std::string line = UtcNow() + " " + (req.remote_addr.empty() ? "-" : req.remote_addr) + " " +
                       what + " " + std::to_string(res.status) + " bytes=" + std::to_string(bytes);
    if (!t_note.empty()) {
        line += " " + t_note;
        t_note.clear();
    }
    // Decoded paths and uploaded names can contain line breaks, which would split one request over
    // several lines.
    std::replace_if(
        line.begin(), line.end(), [](char c) { return c == '\n' || c == '\r'; }, ' ');
    std::lock_guard lock(logMutex);
    if (log != nullptr) {
        std::fprintf(log, "%s\n", line.c_str());
        // Flushed for every line, so that it can be found in the file as soon as the client has
        // its answer.
        std::fflush(log);
    }
}

void UpdateService::Impl::Warn(const std::string& warning) {
    std::lock_guard lock(logMutex);
    // Each warning text is written once per service object; CurrentList would otherwise repeat it
    // at every login.
    if (log != nullptr && loggedWarnings.insert(warning).second) {
        std::fprintf(log, "%s warning: %s\n", UtcNow().c_str(), warning.c_str());
        std::fflush(log);
    }
}

std::string UpdateService::Impl::PublicUrl(const httplib::Request& req) const {
    // Order of preference: the configured URL, then the request's Host header, then baseUrl.
    // Trailing slashes go because callers append "/files/...".
    if (!options.publicUrl.empty()) {
        std::string url = options.publicUrl;
        while (!url.empty() && url.back() == '/') {
            url.pop_back();
        }
        return url;
    }
    if (wildcard) {
        const std::string hostHeader = req.get_header_value("Host");
        // The header is copied into an answer, so only characters of host names, addresses and
        // ports are accepted; anything else falls back to baseUrl.
        const bool plain =
            !hostHeader.empty() && std::all_of(hostHeader.begin(), hostHeader.end(), [](char c) {
                return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' ||
                       c == ':' || c == '[' || c == ']';
            });
        if (plain) {
            return "http://" + hostHeader;
        }
    }
    return baseUrl;
}

bool UpdateService::Impl::CheckCredentials(const Credentials& credentials) {
    // Stays empty for a malformed serial, an unknown one and a failed query alike, and all three
    // are refused in the same way.
    std::string hash;
    if (IsValidSerial(credentials.serial)) {
        db->Query("SELECT password_hash FROM units WHERE serial = ?", {credentials.serial},
                  [&](const SqlRow& row) { hash = row.at(0); });
    }
    if (hash.empty()) {
        // Returning at once here would make unknown serials answer faster than wrong passwords and
        // so tell the two apart.
        SpendVerificationTime();
        return false;
    }
    return VerifyPassword(credentials.password, hash);
}

std::string UpdateService::Impl::NewSession(const std::string& serial,
                                            std::shared_ptr<const std::vector<CatalogEntry>> list) {
    std::string token = RandomHex(16);
    // No token means no session; OnUpdate answers that the service is unavailable.
    if (token.empty()) {
        return {};
    }
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard lock(sessionsMutex);
    // Idle sessions are removed only here, at the next login; WithSession merely treats them as
    // absent.
    std::erase_if(sessions, [&](const auto& item) {
        return now - item.second.lastUse > options.sessionIdle;
    });
    // Tested after the idle ones are gone, so a session still in use is dropped only when the
    // table is full of live ones.
    if (sessions.size() >= kMaxSessions) {
        const auto oldest = std::min_element(
            sessions.begin(), sessions.end(),
            [](const auto& a, const auto& b) { return a.second.lastUse < b.second.lastUse; });
        sessions.erase(oldest);
    }
    sessions[token] = Session{serial, std::move(list), "", now};
    return token;
}

std::shared_ptr<const std::vector<CatalogEntry>> UpdateService::Impl::CurrentList() {
    std::vector<std::string> warnings;
    auto entries = catalog.Snapshot(&warnings);
    // Logged before listMutex is taken, because Warn locks the log.
    for (const auto& warning : warnings) {
        Warn(warning);
    }
    std::lock_guard lock(listMutex);
    // Compared by content: while the catalogue is unchanged, all logins share one list in memory.
    // After a change a new list is made, and older sessions keep the one they were given.
    if (!lastList || *lastList != entries) {
        lastList = std::make_shared<const std::vector<CatalogEntry>>(std::move(entries));
    }
    return lastList;
}

namespace {

// The session token that the request's cookie names, or "".
std::string SessionToken(const httplib::Request& req) {
    const std::string header = req.get_header_value("Cookie");
    std::string_view cookies = header;
    std::string token;
    while (!cookies.empty()) {
        const auto semi = cookies.find(';');
        std::string_view pair = cookies.substr(0, semi);
        cookies.remove_prefix(semi == std::string_view::npos ? cookies.size() : semi + 1);
        while (!pair.empty() && pair.front() == ' ') {
            pair.remove_prefix(1);
        }
        if (pair.substr(0, kSessionCookie.size() + 1) == std::string(kSessionCookie) + "=") {
            token = std::string(pair.substr(kSessionCookie.size() + 1));
        }
    }
    return token;
}

}  // namespace

UpdateService::Impl::ScriptTurn UpdateService::Impl::BeginScript(const httplib::Request& req) {
    ScriptTurn script;
    if (!options.sessionScriptTime) {
        return script;
    }
    if (const std::string token = SessionToken(req); !token.empty()) {
        std::lock_guard lock(sessionsMutex);
        if (const auto it = sessions.find(token); it != sessions.end()) {
            script.turn = it->second.turn;
        }
    }
    if (script.turn) {
        script.held = std::unique_lock(*script.turn);
    }
    std::this_thread::sleep_for(*options.sessionScriptTime);
    return script;
}

template <typename F>
bool UpdateService::Impl::WithSession(const httplib::Request& req, F&& use) {
    const std::string token = SessionToken(req);
    if (token.empty()) {
        return false;
    }
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard lock(sessionsMutex);
    const auto it = sessions.find(token);
    if (it == sessions.end() || now - it->second.lastUse > options.sessionIdle) {
        return false;
    }
    it->second.lastUse = now;
    use(it->second);
    return true;
}

void UpdateService::Impl::OnUpdate(const httplib::Request& req, httplib::Response& res) {
    const auto credentials = ParseCredentials(req.body);
    if (!credentials || !CheckCredentials(*credentials)) {
        // A serial of the wrong form is logged as "?", so the log does not take in arbitrary text
        // from the body.
        t_note = "serial=" +
                 (credentials && IsValidSerial(credentials->serial) ? credentials->serial
                                                                    : std::string("?")) +
                 " answer=I";
        Answer(res, 403, contract::kRefusedCredentials);
        return;
    }
    const std::string& serial = credentials->serial;
    // `notify` is overwritten at every login: a request without the field switches it off.
    db->Execute("UPDATE units SET notify = ?, last_seen = ? WHERE serial = ?",
                {std::int64_t{credentials->notify ? 1 : 0}, UtcNow(), serial});
    t_note = "serial=" + serial + " notify=" + (credentials->notify ? "1" : "0") +
             " batch=" + (credentials->batch ? "1" : "0") + " clientversion=" +
             (credentials->clientVersion ? std::to_string(*credentials->clientVersion) : "-") +
             " platform=" +
             (credentials->platform ? std::string(PlatformName(*credentials->platform)) : "?");

    // Only a client of the requester's own system is offered.
    std::int64_t newest = 0;
    std::string newestFile;
    db->Query(
        "SELECT version, file FROM releases WHERE kind = 'client' AND platform = ? "
        "ORDER BY version DESC LIMIT 1",
        {credentials->platform ? std::string(PlatformName(*credentials->platform)) : ""},
        [&](const SqlRow& row) {
            newest = std::stoll(row.at(0));
            newestFile = row.at(1);
        });
    // The client offer replaces the list and opens no session. With release 15 published, version
    // 12 gets the download URL, while 15 or 16 gets the list.
    if (credentials->clientVersion && !newestFile.empty() && *credentials->clientVersion < newest) {
        t_note += " answer=C version=" + std::to_string(newest);
        Answer(res, 200, "Client Update: " + PublicUrl(req) + "/files/" + newestFile);
        return;
    }

    std::vector<std::string> warnings;
    // One snapshot serves both the answer and the session, so index n means the same entry to
    // both. Body and count are taken before the pointer is moved away.
    auto list = CurrentList();
    std::string body = Catalog::EncodeList(*list);
    const std::size_t count = list->size();
    const std::string token = NewSession(serial, std::move(list));
    if (token.empty()) {
        Answer(res, 503, contract::kRefusedUnavailable);
        return;
    }
    t_note += " answer=L records=" + std::to_string(count);
    res.set_header("Set-Cookie", std::string(kSessionCookie) + "=" + token + "; Path=/; HttpOnly");
    res.status = 200;
    res.set_content(body, "application/octet-stream");
}

void UpdateService::Impl::OnGet(const httplib::Request& req, httplib::Response& res) {
    const std::string key = std::string(contract::kFileParam) + "=";
    // -2 is neither a list index nor a request that ends the run; it is replaced only when a
    // number has been read.
    long index = -2;
    const std::string_view body(req.body);
    const bool parsed =
        body.substr(0, key.size()) == key &&
        (body.substr(key.size()) == "-1" || ParseDecimal(body.substr(key.size()), &index));
    // The text "-1" is mapped to the contract's constant explicitly, since the test above accepts
    // it without calling ParseDecimal.
    if (parsed && body.substr(key.size()) == "-1") {
        index = contract::kCloseRunIndex;
    }
    std::optional<CatalogEntry> entry;
    std::string serial;
    const bool live = WithSession(req, [&](Session& session) {
        serial = session.serial;
        // The list has indexes 0 to size - 1; other numbers leave `entry` empty and get the
        // bad-index answer. The entry is copied, as the session may be gone once the lock is
        // released.
        if (parsed && index >= 0 && static_cast<std::size_t>(index) < session.list->size()) {
            entry = (*session.list)[static_cast<std::size_t>(index)];
        }
    });
    if (!live) {
        t_note = "no session";
        Answer(res, 403, contract::kRefusedNoSession);
        return;
    }
    t_note = "serial=" + serial + " f=" + (parsed ? std::to_string(index) : std::string("?"));
    // Ending a run does not remove the session, which lives on until it is idle for too long or
    // pushed out.
    if (parsed && index == contract::kCloseRunIndex) {
        t_note += " end of run";
        Answer(res, 200, contract::kAnswerOk);
        return;
    }
    if (!entry) {
        Answer(res, 404, contract::kRefusedBadIndex);
        return;
    }
    t_note += " file=" + entry->listPath;
    // The entry comes from the list of the login, so the file may have been deleted since then.
    if (!StreamFile(res, entry->file, std::string(contract::kFilePrefix),
                    "application/octet-stream")) {
        t_note += " (gone)";
        Answer(res, 404, contract::kRefusedNotFound);
    }
}

void UpdateService::Impl::OnLogSetDir(const httplib::Request& req, httplib::Response& res) {
    const std::string key = std::string(contract::kLogDirParam) + "=";
    const std::string_view body(req.body);
    const bool wellFormed = body.substr(0, key.size()) == key;
    // The client escapes '%', '&' and '+' in folder names as %25, %26 and %2B.
    const std::string dir = wellFormed ? PercentDecoded(body.substr(key.size())) : std::string();
    // Checked after decoding, so that a separator or ".." written as %XX is judged by what it
    // stands for.
    const bool safe = wellFormed && IsSafeLogDir(dir);
    std::string serial;
    const bool live = WithSession(req, [&](Session& session) {
        serial = session.serial;
        // Files that follow a refused folder go to the unit's log root, never elsewhere.
        session.logDir = safe ? dir : std::string();
    });
    if (!live) {
        t_note = "no session";
        Answer(res, 403, contract::kRefusedNoSession);
        return;
    }
    t_note = "serial=" + serial + " dir=" + platform::SanitizeUtf8(dir);
    if (!safe) {
        t_note += " refused";
        Answer(res, 400, wellFormed ? contract::kRefusedBadPath : contract::kRefusedBadRequest);
        return;
    }
    Answer(res, 200, contract::kAnswerOk);
}

void UpdateService::Impl::OnLogUpload(const httplib::Request& req, httplib::Response& res,
                                      const httplib::ContentReader& reader) {
    // Copied out so that a slow upload does not hold the sessions lock and block everybody else. A
    // later OnLogSetDir does not affect an upload under way.
    std::string serial;
    std::string logDir;
    const bool live = WithSession(req, [&](Session& session) {
        serial = session.serial;
        logDir = session.logDir;
    });
    // Reads the body to its end and drops it; left unread, it would be in the way of the next
    // request on this connection. Multipart bodies need the reader's two-callback form.
    const auto discard = [&] {
        if (req.is_multipart_form_data()) {
            reader([](const httplib::MultipartFormData&) { return true; },
                   [](const char*, std::size_t) { return true; });
        } else {
            reader([](const char*, std::size_t) { return true; });
        }
    };
    if (!live) {
        discard();
        t_note = "no session";
        Answer(res, 403, contract::kRefusedNoSession);
        return;
    }
    t_note = "serial=" + serial + " dir=" + logDir;
    if (!req.is_multipart_form_data()) {
        discard();
        Answer(res, 400, contract::kRefusedBadRequest);
        return;
    }
    // Below the logs folder, as link() further down works only within one file system.
    const fs::path incoming = dataDir / kLogsDir / ".incoming";
    std::error_code ec;
    fs::create_directories(incoming, ec);
    const fs::path temporary = incoming / RandomHex(12);
    // "x" makes creation fail if the file exists, so two uploads can never write to the same
    // temporary file.
    std::FILE* out = std::fopen(temporary.c_str(), "wbxe");
    if (out == nullptr) {
        discard();
        Answer(res, 503, contract::kRefusedUnavailable);
        return;
    }
    std::string part;
    std::string fileName;
    std::string nameText;
    bool fileSeen = false;
    bool tooLarge = false;
    bool writeFailed = false;
    std::uint64_t size = 0;
    int fileParts = 0;
    const bool complete = reader(
        [&](const httplib::MultipartFormData& header) {
            part = header.name;
            // Only the first file part is stored; the content of further ones is read and ignored.
            if (part == contract::kLogFilePart && ++fileParts == 1) {
                fileSeen = true;
                fileName = header.filename;
            }
            return true;
        },
        [&](const char* data, std::size_t n) {
            if (part == contract::kLogFilePart && fileParts == 1) {
                // Tested before writing, so the temporary file never exceeds the limit; a file of
                // exactly maxUploadBytes passes.
                if (size + n > options.maxUploadBytes) {
                    tooLarge = true;
                    return false;
                }
                if (std::fwrite(data, 1, n, out) != n) {
                    writeFailed = true;
                    return false;
                }
                size += n;
            } else if (part == contract::kLogNamePart) {
                if (nameText.size() + n > kMaxLogNameBytes) {
                    nameText = "/";  // never a safe name
                    return true;
                }
                nameText.append(data, n);
            }
            return true;
        });
    // fclose writes out what is still buffered, so a full disk may show up only here.
    writeFailed = (std::fclose(out) != 0) || writeFailed;
    // The name part takes precedence over the file name in the multipart header.
    const std::string name = !nameText.empty() ? nameText : fileName;
    t_note += " name=" + platform::SanitizeUtf8(name) + " size=" + std::to_string(size);
    const auto refuse = [&](int status, std::string_view body) {
        fs::remove(temporary, ec);
        t_note += " refused";
        Answer(res, status, body);
    };
    // Returning false from the callback also makes the reader report failure, so these two causes
    // are tested before `complete`; otherwise both would be answered as a bad request.
    if (tooLarge) {
        return refuse(413, contract::kRefusedTooLarge);
    }
    if (writeFailed) {
        return refuse(503, contract::kRefusedUnavailable);
    }
    if (!complete || !fileSeen) {
        return refuse(400, contract::kRefusedBadRequest);
    }
    if (!IsSafeName(name)) {
        return refuse(400, contract::kRefusedBadPath);
    }
    // The serial can serve as a folder name because OnUpdate opens sessions only for serials that
    // IsValidSerial accepts.
    const fs::path folder = dataDir / kLogsDir / serial / fs::path(logDir);
    fs::create_directories(folder, ec);
    // Never replace an earlier upload: a name in use gets ".1", ".2", ...
    std::string stored;
    for (int n = 0; n < 1000 && stored.empty(); ++n) {
        const std::string candidate = n == 0 ? name : name + "." + std::to_string(n);
        // link() creates the name or fails with EEXIST in a single step, so simultaneous uploads
        // of one name get different ones. With "a.log" and "a.log.1" present, n = 2 stores
        // "a.log.2". Any other error would repeat with every name, so the loop ends.
        if (::link(temporary.c_str(), (folder / candidate).c_str()) == 0) {
            stored = candidate;
        } else if (errno != EEXIST) {
            break;
        }
    }
    if (stored.empty()) {
        return refuse(503, contract::kRefusedUnavailable);
    }
    // Removes only the temporary name; the content lives on under the stored one.
    fs::remove(temporary, ec);
    const std::string relative =
        (fs::path(serial) / fs::path(logDir) / stored).lexically_normal().string();
    db->Execute(
        "INSERT INTO log_uploads (serial, folder, name, stored_as, size, received) "
        "VALUES (?, ?, ?, ?, ?, ?)",
        {serial, logDir, name, relative, static_cast<std::int64_t>(size), UtcNow()});
    t_note += " stored=" + relative;
    Answer(res, 200, contract::kAnswerOk);
}

void UpdateService::Impl::OnRegister(const httplib::Request& req, httplib::Response& res) {
    std::string serial;
    if (!WithSession(req, [&](Session& session) { serial = session.serial; })) {
        t_note = "no session";
        Answer(res, 403, contract::kRefusedNoSession);
        return;
    }
    t_note = "serial=" + serial;
    const auto params = ParseParams(req.body);
    std::vector<std::string> fields;
    // Every field must be present, though it may be empty. The values keep the order of
    // kRegisterFields, and the INSERT below relies on that order and on at least nine fields.
    for (const auto field : contract::kRegisterFields) {
        const auto it = params.find(std::string(field));
        const auto value = it == params.end() ? std::nullopt : DecodeHexField(it->second);
        if (!value) {
            t_note += " bad field " + std::string(field);
            Answer(res, 400, contract::kRefusedBadRequest);
            return;
        }
        fields.push_back(*value);
    }
    const auto lang = params.find(std::string(contract::kLangParam));
    // A missing language means Japanese; the only value accepted is the one for English.
    if (lang != params.end() && lang->second != contract::kLangEnglish) {
        t_note += " bad lang";
        Answer(res, 400, contract::kRefusedBadRequest);
        return;
    }
    const std::string language = lang == params.end() ? "ja" : "en";
    if (!db->Execute("INSERT INTO registrations (serial, name, company, distributor, zip, "
                     "address1, address2, phone, fax, email, lang, received) "
                     "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                     {serial, fields[0], fields[1], fields[2], fields[3], fields[4], fields[5],
                      fields[6], fields[7], fields[8], language, UtcNow()})) {
        Answer(res, 503, contract::kRefusedUnavailable);
        return;
    }
    t_note += " registered lang=" + language;
    Answer(res, 200, contract::kRegisterDone);
}

void UpdateService::Impl::OnManual(const httplib::Request& req, httplib::Response& res) {
    // Works without a session: the credentials come with the request, in the same format as for
    // OnUpdate.
    const auto credentials = ParseCredentials(req.body);
    if (!credentials || !CheckCredentials(*credentials)) {
        t_note = "answer=I";
        Answer(res, 403, contract::kRefusedCredentials);
        return;
    }
    t_note = "serial=" + credentials->serial;
    std::string file;
    db->Query("SELECT file FROM releases WHERE kind = 'manual' ORDER BY version DESC LIMIT 1", {},
              [&](const SqlRow& row) { file = row.at(0); });
    // Empty when no manual is published, and also when the query failed.
    if (file.empty()) {
        t_note += " no manual";
        Answer(res, 404, contract::kRefusedUnavailable);
        return;
    }
    t_note += " manual=" + file;
    Answer(res, 200, std::string(contract::kManualPrefix) + PublicUrl(req) + "/files/" + file);
}

void UpdateService::Impl::OnFile(const httplib::Request& req, httplib::Response& res) {
    // Group 1 of the route's pattern, the path without "/files/".
    const std::string file = req.matches[1];
    bool published = false;
    // The pattern alone would also match a name like "..", so the exact match with a published row
    // decides what is served and must come before the path is opened.
    db->Query("SELECT 1 FROM releases WHERE file = ?", {file},
              [&](const SqlRow&) { published = true; });
    const bool pdf = file.size() > 4 && file.substr(file.size() - 4) == ".pdf";
    // A published file that is missing on disk gets the same answer as an unknown one.
    if (!published || !StreamFile(res, dataDir / kFilesDir / fs::path(file), std::string(),
                                  pdf ? "application/pdf" : "application/octet-stream")) {
        Answer(res, 404, contract::kRefusedNotFound);
    }
}

}  // namespace service
