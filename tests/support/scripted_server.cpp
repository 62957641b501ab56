/*
 * Runs a small HTTP/1.1 server on POSIX sockets whose answers come from a script, with one thread
 * accepting and one thread per connection. A connection thread parses a request, records it, looks
 * up the answer by path and delivers it, and repeats this until the client, the reply or an error
 * ends the connection. The script, the recorded requests and the list of threads are shared
 * between the test and these threads under one mutex, which is not held while a handler runs or a
 * reply is sent. A pipe that becomes readable on shutdown is polled beside the sockets, so that
 * waiting threads notice the stop. Threads are joined before the descriptors they poll are closed.
 */
#include "tests/support/scripted_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>

namespace testsupport {

namespace {

// The size check comes first because std::equal walks `b` for as long as `a` lasts. The casts are
// needed because tolower is undefined for negative char values.
bool EqualsNoCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// Strips spaces and tabs only; a view of nothing but blanks becomes empty. The result points into
// the caller's string.
std::string_view Trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) {
        s.remove_prefix(1);
    }
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) {
        s.remove_suffix(1);
    }
    return s;
}

// The reason phrase for the status line. A status that is not listed still makes a well-formed
// line, for example "HTTP/1.1 418 Status".
const char* Reason(int status) {
    switch (status) {
        case 200:
            return "OK";
        case 204:
            return "No Content";
        case 301:
            return "Moved Permanently";
        case 302:
            return "Found";
        case 400:
            return "Bad Request";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 500:
            return "Internal Server Error";
        case 503:
            return "Service Unavailable";
        default:
            return "Status";
    }
}

// For setup steps without which no test could run. Call it right after the failing call, since it
// prints errno as it stands.
[[noreturn]] void Fail(const char* what) {
    std::fprintf(stderr, "ScriptedServer: %s: %s\n", what, std::strerror(errno));
    std::abort();
}

// One connection's socket, read and written with the server's budget and its wake-up pipe:
// every wait ends when the server stops.
class Connection {
  public:
    // Borrows both descriptors: Serve closes the socket, Stop closes the pipe.
    Connection(int fd, int wake, std::chrono::milliseconds budget)
        : m_fd(fd), m_wake(wake), m_budget(budget) {}

    // Waits for `events` on the socket for at most `timeout`. 1: ready; 0: timed out;
    // -1: the server is stopping or the socket failed.
    int Wait(short events, std::chrono::milliseconds timeout) const {
        // The wake pipe is polled beside the socket. Nothing reads the byte that Stop writes, so
        // the pipe stays readable and later waits return -1 as well.
        pollfd fds[2] = {{m_fd, events, 0}, {m_wake, POLLIN, 0}};
        for (;;) {
            const int n = ::poll(fds, 2, static_cast<int>(timeout.count()));
            if (n < 0 && errno == EINTR) {
                continue;
            }
            // The stop is looked at before the socket, so it wins when both are ready.
            if (n < 0 || (fds[1].revents & POLLIN) != 0) {
                return -1;
            }
            if (n == 0) {
                return 0;
            }
            // A hang-up or error on the socket also lands here as ready; the recv or send that
            // follows then reports it.
            return 1;
        }
    }

    // Reads more bytes into m_in. False on end of stream, failure, stop or budget.
    bool Fill() {
        if (Wait(POLLIN, m_budget) != 1) {
            return false;
        }
        char chunk[16384];
        const ssize_t n = ::recv(m_fd, chunk, sizeof chunk, 0);
        // 0 is the peer's orderly end of stream and a negative value an error; callers treat both
        // as the end of the connection.
        if (n <= 0) {
            return false;
        }
        m_in.append(chunk, static_cast<std::size_t>(n));
        return true;
    }

    // The bytes up to and including `delimiter`, or nothing.
    std::optional<std::string> ReadUntil(std::string_view delimiter) {
        for (;;) {
            // The search runs over the whole buffer again after each Fill, so a delimiter split
            // between two reads is still found, such as "\r\n" arriving at the end of one read and
            // "\r\n" at the start of the next.
            const auto at = m_in.find(delimiter);
            if (at != std::string::npos) {
                std::string out = m_in.substr(0, at + delimiter.size());
                // Bytes after the delimiter stay in m_in: they are the start of the body or of the
                // next request.
                m_in.erase(0, at + delimiter.size());
                return out;
            }
            // Stops a peer that never sends the delimiter from growing the buffer without end. The
            // size is tested before reading, so the buffer can pass 1 MiB by up to one chunk.
            if (m_in.size() > (1u << 20) || !Fill()) {
                return std::nullopt;
            }
        }
    }

    std::optional<std::string> ReadExactly(std::size_t n) {
        // With n = 0, as for "Content-Length: 0", this reads nothing and returns an empty string,
        // which is different from the nullopt of a failure.
        while (m_in.size() < n) {
            if (!Fill()) {
                return std::nullopt;
            }
        }
        std::string out = m_in.substr(0, n);
        m_in.erase(0, n);
        return out;
    }

    bool Send(std::string_view data) {
        while (!data.empty()) {
            if (Wait(POLLOUT, m_budget) != 1) {
                return false;
            }
            // Without MSG_NOSIGNAL, sending to a peer that has closed would raise SIGPIPE and kill
            // the test program. A partial send is normal; the loop goes on with the rest.
            const ssize_t n = ::send(m_fd, data.data(), data.size(), MSG_NOSIGNAL);
            if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
                continue;
            }
            if (n <= 0) {
                return false;
            }
            data.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }

    // Sleeps for `interval` unless the server stops first. False when it stopped.
    bool Pause(std::chrono::milliseconds interval) const {
        // Only the pipe is polled, so a timeout (0) means that the full interval passed. A peer
        // that leaves meanwhile is noticed by the next Send.
        pollfd wake = {m_wake, POLLIN, 0};
        return ::poll(&wake, 1, static_cast<int>(interval.count())) == 0;
    }

    // Waits until the peer closes, the server stops or the budget runs out.
    void WaitForPeerToLeave() {
        const auto end = std::chrono::steady_clock::now() + m_budget;
        while (std::chrono::steady_clock::now() < end) {
            if (Wait(POLLIN, m_budget) != 1) {
                return;
            }
            // What the peer still sends is read and dropped. Otherwise the socket would stay
            // readable and hide the end of stream behind it.
            char chunk[4096];
            if (::recv(m_fd, chunk, sizeof chunk, 0) <= 0) {
                return;
            }
        }
    }

    // Closes with a TCP reset instead of an orderly end of stream.
    void Reset() {
        // Lingering for zero seconds makes close() drop unsent data and send RST. This only sets
        // the option; the reset goes out when Serve closes the socket.
        linger hard = {1, 0};
        ::setsockopt(m_fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    }

  private:
    int m_fd;
    int m_wake;
    std::chrono::milliseconds m_budget;
    // Bytes received but not yet consumed. They outlive a single request, so one that arrives
    // right behind another on a kept-alive connection is not lost.
    std::string m_in;
};

// Reads one request. When `cutAt` gives a length for its path and its body is longer, only
// that much of the body is read and `*cut` is set.
std::optional<RecordedRequest> ReadRequest(
    Connection& in, int connection,
    const std::function<std::optional<std::size_t>(const std::string& path)>& cutAt, bool* cut) {
    // End of stream, stop, timeout and a malformed request line all give nullopt. The caller then
    // closes without answering, and the partial request is not recorded.
    const auto head = in.ReadUntil("\r\n\r\n");
    if (!head) {
        return std::nullopt;
    }
    RecordedRequest request;
    request.connection = connection;
    std::string_view rest(*head);
    // Each remaining line, the request line included, now ends in CRLF. So the find below succeeds
    // even without headers: "GET / HTTP/1.1\r\n" gives lineEnd = 14, and removing 16 characters
    // leaves `rest` empty.
    rest.remove_suffix(2);  // the empty line's CRLF
    const auto lineEnd = rest.find("\r\n");
    const std::string_view requestLine = rest.substr(0, lineEnd);
    rest.remove_prefix(lineEnd + 2);
    // The first and the last space delimit the target, so a target that itself contains spaces is
    // kept whole. A line with fewer than two spaces is refused.
    const auto sp1 = requestLine.find(' ');
    const auto sp2 = requestLine.rfind(' ');
    if (sp1 == std::string_view::npos || sp2 == sp1) {
        return std::nullopt;
    }
    request.method = std::string(requestLine.substr(0, sp1));
    request.target = std::string(requestLine.substr(sp1 + 1, sp2 - sp1 - 1));
    request.version = std::string(requestLine.substr(sp2 + 1));
    // Without a '?', find gives npos and the whole target is the path. Routes and cuts are looked
    // up by this value: "/a?x=1" matches a script for "/a".
    request.path = request.target.substr(0, request.target.find('?'));
    while (!rest.empty()) {
        const auto end = rest.find("\r\n");
        const std::string_view line = rest.substr(0, end);
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 2);
        const auto colon = line.find(':');
        // A line without a colon is skipped and does not appear in the recorded headers.
        if (colon == std::string_view::npos) {
            continue;
        }
        const std::string name(line.substr(0, colon));
        const std::string value(Trim(line.substr(colon + 1)));
        request.headers.emplace_back(name, value);
        // "a=1; b=x=y; flag" gives ("a", "1"), ("b", "x=y") and ("flag", ""): each pair is split
        // at its first '='. The empty piece after a trailing ';' is dropped.
        if (EqualsNoCase(name, "Cookie")) {
            std::string_view cookies(value);
            while (!cookies.empty()) {
                const auto semi = cookies.find(';');
                const std::string_view pair = Trim(cookies.substr(0, semi));
                cookies.remove_prefix(semi == std::string_view::npos ? cookies.size() : semi + 1);
                const auto eq = pair.find('=');
                if (!pair.empty()) {
                    request.cookies.emplace_back(
                        std::string(pair.substr(0, eq)),
                        eq == std::string_view::npos ? "" : std::string(pair.substr(eq + 1)));
                }
            }
        }
    }
    if (EqualsNoCase(request.Header("Expect"), "100-continue")) {
        // curl waits a second for this before sending a large body.
        if (!in.Send("HTTP/1.1 100 Continue\r\n\r\n")) {
            return std::nullopt;
        }
    }
    if (EqualsNoCase(request.Header("Transfer-Encoding"), "chunked")) {
        for (;;) {
            const auto sizeLine = in.ReadUntil("\r\n");
            if (!sizeLine) {
                return std::nullopt;
            }
            // Chunk sizes are hexadecimal, and strtoul stops at the first character that is not a
            // digit: "1a\r\n" is 26.
            const std::size_t size = std::strtoul(sizeLine->c_str(), nullptr, 16);
            if (size == 0) {
                if (!in.ReadUntil("\r\n")) {  // no trailers are expected
                    return std::nullopt;
                }
                break;
            }
            // The data is followed by a CRLF of its own, which is read along but not stored. For a
            // size of 26, 28 bytes are consumed and 26 appended; leaving the two behind would
            // spoil the next size line.
            const auto data = in.ReadExactly(size + 2);
            if (!data) {
                return std::nullopt;
            }
            request.body.append(*data, 0, size);
        }
    } else if (request.HasHeader("Content-Length")) {
        std::size_t length = std::strtoull(request.Header("Content-Length").c_str(), nullptr, 10);
        // The cut is looked up only for a body with a Content-Length. With a limit of 100, a
        // length of 250 is read as 100 and marked cut, while a length of exactly 100 is left
        // alone.
        if (const auto limit = cutAt(request.path); limit && *limit < length) {
            length = *limit;
            *cut = true;
        }
        const auto body = in.ReadExactly(length);
        if (!body) {
            return std::nullopt;
        }
        request.body = *body;
    }
    return request;
}

// Sends `reply`; false when the connection must end afterwards.
bool SendReply(Connection& out, const Reply& reply) {
    using Delivery = Reply::Delivery;
    // Handled before the head is built, so the client does not receive even a status line.
    if (reply.delivery == Delivery::Stall) {
        out.WaitForPeerToLeave();
        return false;
    }
    std::string head =
        "HTTP/1.1 " + std::to_string(reply.status) + " " + Reason(reply.status) + "\r\n";
    for (const auto& [name, value] : reply.headers) {
        head += name + ": " + value + "\r\n";
    }
    // With no length given, the client has to take the body as running until the connection
    // closes. This is why the delivery always ends the connection.
    if (reply.delivery == Delivery::Endless) {
        head += "Connection: close\r\n\r\n";
        const std::string chunk = reply.body.empty() ? std::string(64 * 1024, 'x') : reply.body;
        if (!out.Send(head)) {
            return false;
        }
        while (out.Send(chunk)) {
        }
        return false;
    }
    head += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
    if (reply.closeConnection) {
        head += "Connection: close\r\n";
    }
    head += "\r\n";
    switch (reply.delivery) {
        case Delivery::Whole:
            // True only when everything went out and the connection may carry another request.
            return out.Send(head + reply.body) && !reply.closeConnection;
        case Delivery::Drip: {
            if (!out.Send(head)) {
                return false;
            }
            std::string_view body(reply.body);
            // A step of 0 would never shorten the body, and the loop would not end.
            const std::size_t step = std::max<std::size_t>(1, reply.dripBytes);
            while (!body.empty()) {
                // The pause comes before each piece, the first included, so the head arrives
                // alone. A body of 10 bytes with a step of 4 goes out as 4, 4 and 2 after three
                // pauses.
                if (!out.Pause(reply.dripInterval)) {
                    return false;
                }
                const std::size_t n = std::min(step, body.size());
                if (!out.Send(body.substr(0, n))) {
                    return false;
                }
                body.remove_prefix(n);
            }
            return !reply.closeConnection;
        }
        case Delivery::ResetMidBody:
            // The head announces the full body: with 10 bytes and resetAfter = 4, the client is
            // told 10 and is sent 4. The result of Send does not matter, as the connection ends
            // either way.
            out.Send(head + reply.body.substr(0, std::min(reply.resetAfter, reply.body.size())));
            out.Reset();
            return false;
        default:
            return false;
    }
}

}  // namespace

// An absent header and an empty one look the same here; use HasHeader to tell them apart.
std::string RecordedRequest::Header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        if (EqualsNoCase(key, name)) {
            return value;
        }
    }
    return {};
}

bool RecordedRequest::HasHeader(std::string_view name) const {
    return std::any_of(headers.begin(), headers.end(),
                       [&](const auto& header) { return EqualsNoCase(header.first, name); });
}

// Unlike header names, cookie names are compared with case.
std::optional<std::string> RecordedRequest::Cookie(std::string_view name) const {
    for (const auto& [key, value] : cookies) {
        if (key == name) {
            return value;
        }
    }
    return std::nullopt;
}

Reply Reply::Text(std::string body, int status) {
    Reply reply;
    reply.body = std::move(body);
    reply.status = status;
    return reply;
}

// Appends without replacing, so a repeated name is sent as several lines; several cookies rely on
// this.
Reply& Reply::WithHeader(std::string name, std::string value) {
    headers.emplace_back(std::move(name), std::move(value));
    return *this;
}

Reply& Reply::WithCookie(std::string setCookie) {
    return WithHeader("Set-Cookie", std::move(setCookie));
}

// The delivery modifiers all set the one `delivery` field, so the last one called wins.
Reply& Reply::Dripping(std::chrono::milliseconds interval, std::size_t bytesPerStep) {
    delivery = Delivery::Drip;
    dripInterval = interval;
    dripBytes = bytesPerStep;
    return *this;
}

Reply& Reply::ResettingAfter(std::size_t bodyBytes) {
    delivery = Delivery::ResetMidBody;
    resetAfter = bodyBytes;
    return *this;
}

Reply& Reply::Endlessly() {
    delivery = Delivery::Endless;
    return *this;
}

Reply& Reply::Stalling() {
    delivery = Delivery::Stall;
    return *this;
}

// Makes a difference for Whole and Drip; the other deliveries end the connection anyway.
Reply& Reply::ClosingConnection() {
    closeConnection = true;
    return *this;
}

// The script for one path. Answer tries the members in the order queued, fixed, handler. The On
// overloads keep at most one of `fixed` and `handler` set and leave `queued` alone.
struct ScriptedServer::Route {
    std::deque<Reply> queued;
    std::optional<Reply> fixed;
    ReplyHandler handler;
};

ScriptedServer::ScriptedServer(std::chrono::milliseconds budget, std::string host)
    : m_budget(budget), m_address(std::move(host)) {
    int wake[2];
    if (::pipe2(wake, O_CLOEXEC) != 0) {
        Fail("pipe");
    }
    m_wakeRead = wake[0];
    m_wakeWrite = wake[1];
    m_listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_listenFd < 0) {
        Fail("socket");
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    if (::inet_pton(AF_INET, m_address.c_str(), &address.sin_addr) != 1) {
        Fail("address");
    }
    // Port 0 lets the kernel pick a free port, which getsockname reads back below. Servers in
    // tests that run in parallel therefore don't collide.
    address.sin_port = 0;
    if (::bind(m_listenFd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(m_listenFd, 64) != 0) {
        Fail("bind/listen");
    }
    socklen_t length = sizeof address;
    if (::getsockname(m_listenFd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        Fail("getsockname");
    }
    m_port = ntohs(address.sin_port);
    // Started last, because the thread uses the descriptors set up above. The socket already
    // listens, so a client may connect as soon as the constructor returns.
    m_acceptThread = std::thread([this] { AcceptLoop(); });
}

ScriptedServer::~ScriptedServer() {
    Stop();
}

std::string ScriptedServer::BaseUrl() const {
    return "http://" + m_address + ":" + std::to_string(m_port);
}

// `path` is appended unchanged, so it has to bring its leading '/'.
std::string ScriptedServer::Url(std::string_view path) const {
    return BaseUrl() + std::string(path);
}

void ScriptedServer::On(std::string path, Reply reply) {
    std::lock_guard lock(m_mutex);
    auto& route = m_routes[std::move(path)];
    if (!route) {
        route = std::make_shared<Route>();
    }
    route->fixed = std::move(reply);
    route->handler = nullptr;
}

void ScriptedServer::On(std::string path, ReplyHandler handler) {
    std::lock_guard lock(m_mutex);
    auto& route = m_routes[std::move(path)];
    if (!route) {
        route = std::make_shared<Route>();
    }
    // Needed because Answer looks at `fixed` first: a fixed reply left in place would keep the
    // handler from running.
    route->fixed.reset();
    route->handler = std::move(handler);
}

void ScriptedServer::Enqueue(std::string path, Reply reply) {
    std::lock_guard lock(m_mutex);
    auto& route = m_routes[std::move(path)];
    if (!route) {
        route = std::make_shared<Route>();
    }
    route->queued.push_back(std::move(reply));
}

void ScriptedServer::OnOther(ReplyHandler handler) {
    std::lock_guard lock(m_mutex);
    m_otherHandler = std::move(handler);
}

std::vector<RecordedRequest> ScriptedServer::Requests() const {
    std::lock_guard lock(m_mutex);
    return m_requests;
}

// Works on the copy from Requests(), which takes the mutex itself; the mutex is not recursive, so
// it must not be held here.
std::string ScriptedServer::WireText() const {
    const auto replaced = [](std::string text, const std::string& from, const std::string& to) {
        // The search resumes behind the inserted text, so a replacement is not scanned again. The
        // check for an empty `from` covers requests without a boundary, where find would match at
        // every position.
        for (auto at = text.find(from); !from.empty() && at != std::string::npos;
             at = text.find(from, at + to.size())) {
            text.replace(at, from.size(), to);
        }
        return text;
    };
    std::string all;
    for (const RecordedRequest& r : Requests()) {
        std::string text = r.method + " " + r.target + " " + r.version + "\n";
        std::string boundary;
        for (const auto& [name, value] : r.headers) {
            text += name + ": " + value + "\n";
            if (const auto at = value.find("boundary="); at != std::string::npos) {
                // 9 is the length of "boundary=". The rest of the header value is taken:
                // "multipart/form-data; boundary=abc" gives "abc", which is then replaced in the
                // headers and the body alike.
                boundary = value.substr(at + 9);
            }
        }
        text += "\n" + r.body + "\n[connection " + std::to_string(r.connection) + "]\n";
        text = replaced(text, ":" + std::to_string(m_port), ":PORT");
        all += replaced(text, boundary, "BOUNDARY");
    }
    return all;
}

std::size_t ScriptedServer::RequestCount() const {
    std::lock_guard lock(m_mutex);
    return m_requests.size();
}

bool ScriptedServer::WaitForRequests(std::size_t count) const {
    std::unique_lock lock(m_mutex);
    // The condition is tested before the first wait, so requests that have already arrived count.
    return m_requestArrived.wait_for(lock, m_budget, [&] { return m_requests.size() >= count; });
}

int ScriptedServer::Connections() const {
    std::lock_guard lock(m_mutex);
    return m_connections;
}

// Must not be called from a reply handler: that runs on a connection thread, which would have to
// join itself. A handler that is still running delays the return until it is done.
void ScriptedServer::Stop() {
    {
        // The lock is released before the joins, since the threads being joined take the same
        // mutex to finish their work.
        std::lock_guard lock(m_mutex);
        if (m_stopped) {
            return;
        }
        m_stopped = true;
    }
    const char byte = 1;
    while (::write(m_wakeWrite, &byte, 1) < 0 && errno == EINTR) {
    }
    // The accept thread goes first. Otherwise it could add a connection thread while the loop
    // below walks the vector.
    if (m_acceptThread.joinable()) {
        m_acceptThread.join();
    }
    // The accept loop has ended, so no thread is added any more.
    for (auto& thread : m_connectionThreads) {
        thread.join();
    }
    m_connectionThreads.clear();
    ::close(m_listenFd);
    ::close(m_wakeRead);
    ::close(m_wakeWrite);
}

void ScriptedServer::AcceptLoop() {
    for (;;) {
        pollfd fds[2] = {{m_listenFd, POLLIN, 0}, {m_wakeRead, POLLIN, 0}};
        const int n = ::poll(fds, 2, -1);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 || (fds[1].revents & POLLIN) != 0) {
            return;
        }
        // A failed accept, for example when the client has already gone, does not end the server;
        // the loop polls again.
        const int fd = ::accept4(m_listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            continue;
        }
        // Turns off Nagle's algorithm, which could otherwise hold back the small pieces of a
        // dripped body and join them together.
        const int on = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        std::lock_guard lock(m_mutex);
        const int number = ++m_connections;
        // Finished threads stay in the vector until Stop joins them.
        m_connectionThreads.emplace_back([this, fd, number] { Serve(fd, number); });
    }
}

void ScriptedServer::Serve(int fd, int connection) {
    Connection link(fd, m_wakeRead, m_budget);
    const auto cutAt = [this](const std::string& path) -> std::optional<std::size_t> {
        std::lock_guard lock(m_mutex);
        const auto it = m_cuts.find(path);
        return it != m_cuts.end() ? std::optional<std::size_t>(it->second) : std::nullopt;
    };
    for (;;) {
        bool cut = false;
        auto request = ReadRequest(link, connection, cutAt, &cut);
        if (!request) {
            break;
        }
        {
            std::lock_guard lock(m_mutex);
            // Recorded before the answer is sent, so a client that has its reply can rely on the
            // request being in Requests().
            m_requests.push_back(*request);
        }
        m_requestArrived.notify_all();
        // Answer is not called for a cut request, so a queued reply for the path stays for the
        // next one.
        if (cut) {
            link.Reset();
            break;
        }
        const Reply reply = Answer(*request);
        // The connection is kept for another request unless the delivery ended it or the client
        // asked to close.
        if (!SendReply(link, reply) || EqualsNoCase(request->Header("Connection"), "close")) {
            break;
        }
    }
    ::close(fd);
}

void ScriptedServer::CutRequestsTo(std::string path, std::size_t bodyBytes) {
    std::lock_guard lock(m_mutex);
    m_cuts[std::move(path)] = bodyBytes;
}

Reply ScriptedServer::Answer(const RecordedRequest& request) {
    // The handler is copied out and called after the lock is released, so it may itself call
    // Enqueue, On or Requests, which take the mutex.
    ReplyHandler handler;
    {
        std::lock_guard lock(m_mutex);
        const auto it = m_routes.find(request.path);
        if (it != m_routes.end()) {
            Route* route = it->second.get();
            // With a queued 404 and a fixed "I" for a path, the first request gets the 404 and
            // later ones get "I". Once the queue is empty and neither `fixed` nor `handler` is
            // set, the path is treated like an unknown one.
            if (!route->queued.empty()) {
                Reply reply = std::move(route->queued.front());
                route->queued.pop_front();
                return reply;
            }
            if (route->fixed) {
                return *route->fixed;
            }
            handler = route->handler;
        }
        if (!handler) {
            handler = m_otherHandler;
        }
    }
    if (handler) {
        try {
            return handler(request);
        } catch (const std::exception& e) {
            // An exception that left the connection thread would terminate the program; as a 500
            // its text reaches the client instead.
            return Reply::Text(std::string("handler failed: ") + e.what(), 500);
        }
    }
    return Reply::Text("no script for " + request.path, 404);
}

}  // namespace testsupport
