#pragma once
// ScriptedServer: a loopback HTTP/1.1 server for tests. It listens on 127.0.0.1 on a free port,
// answers each request from a script (fixed replies per path, one-shot replies, or a handler)
// and records every request exactly as it arrived: method, path, headers, cookies, raw body.
//
// Replies can misbehave on purpose: error statuses with bodies, Set-Cookie, a body that drips
// slowly, a connection reset in the middle of the body, a body that never ends, no answer at
// all, and a reset in the middle of an upload (CutRequestsTo). Keep-alive is supported, so a
// client's reused connection is visible (`connection`).
//
// Every blocking step of the server gives up after the budget passed to the constructor, so a
// test that goes wrong fails instead of hanging. Stop() (and the destructor) interrupts
// every connection at once, including dripping, endless and stalled replies.
//
//     testsupport::ScriptedServer server;
//     server.On("/script/update.php", testsupport::Reply::Text("I"));
//     server.Enqueue("/script/get.php", testsupport::Reply::Text("nope", 404));
//     ... client.SetUrl(server.Url("/script/update.php")) ...
//     EXPECT_EQ("serial=1&pwd=2", server.Requests().at(0).body);

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace testsupport {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// One request as the server received it.
struct RecordedRequest {
    std::string method;   // "GET", "POST", ...
    std::string target;   // as sent on the request line, query included
    std::string path;     // target without the query
    std::string version;  // "HTTP/1.1"
    HeaderList headers;   // in order, names and values as sent (value trimmed)
    HeaderList cookies;   // from the Cookie header(s), in order
    std::string body;     // raw body bytes (a chunked body is de-chunked)
    int connection = 0;   // 1-based number of the TCP connection that carried it

    // Value of the first header called `name` (case-insensitive), or "" when absent.
    std::string Header(std::string_view name) const;
    bool HasHeader(std::string_view name) const;
    // Value of the first cookie called `name`, or nothing.
    std::optional<std::string> Cookie(std::string_view name) const;
};

// What the server sends for one request. Build with Text() and the With…/…ing modifiers.
struct Reply {
    enum class Delivery {
        Whole,         // status, headers with Content-Length, body
        Drip,          // the same, but the body goes out dripBytes at a time every dripInterval
        ResetMidBody,  // Content-Length of the whole body, resetAfter bytes of it, then a TCP reset
        Endless,       // no length; `body` (or 64 KiB of 'x' when empty) repeated until the peer
                       // goes away or the server stops
        Stall,         // reads the request and never answers
    };

    int status = 200;
    std::string body;
    HeaderList headers;  // extra headers, sent after the status line in this order
    Delivery delivery = Delivery::Whole;
    std::chrono::milliseconds dripInterval{0};
    std::size_t dripBytes = 1;
    std::size_t resetAfter = 0;
    bool closeConnection = false;  // "Connection: close" and close after this reply

    static Reply Text(std::string body, int status = 200);
    Reply& WithHeader(std::string name, std::string value);
    Reply& WithCookie(std::string setCookie);  // adds "Set-Cookie: <setCookie>"
    Reply& Dripping(std::chrono::milliseconds interval, std::size_t bytesPerStep = 1);
    Reply& ResettingAfter(std::size_t bodyBytes);
    Reply& Endlessly();
    Reply& Stalling();
    Reply& ClosingConnection();
};

// Computes the reply to a request. Runs on a connection thread of the server.
using ReplyHandler = std::function<Reply(const RecordedRequest&)>;

class ScriptedServer {
  public:
    // Starts listening on 127.0.0.1 (or the IPv4 address `host`, one of a network namespace
    // that the test made) on a free port; aborts the test program if it cannot.
    explicit ScriptedServer(std::chrono::milliseconds budget = std::chrono::seconds(30),
                            std::string host = "127.0.0.1");
    // Stops the server (see Stop).
    ~ScriptedServer();
    ScriptedServer(const ScriptedServer&) = delete;
    ScriptedServer& operator=(const ScriptedServer&) = delete;

    int Port() const { return m_port; }
    // "http://127.0.0.1:PORT" (or the address given)
    std::string BaseUrl() const;
    // BaseUrl() followed by `path`.
    std::string Url(std::string_view path) const;

    // Every request to `path` (any method; the query is ignored) gets `reply`, or the reply
    // that `handler` computes. A later call for the same path replaces the earlier one.
    void On(std::string path, Reply reply);
    void On(std::string path, ReplyHandler handler);
    // The next request to `path` gets `reply`, once. Queued replies come first, in order;
    // then On(). A path with neither is answered 404 "no script for PATH".
    void Enqueue(std::string path, Reply reply);
    // Requests to a path with neither get the reply that `handler` computes instead.
    void OnOther(ReplyHandler handler);
    // A request to `path` whose body is longer than `bodyBytes` is cut in the middle of its
    // upload: the server reads that much of the body, records the request with it, and resets
    // the connection without answering.
    void CutRequestsTo(std::string path, std::size_t bodyBytes);

    // Every request received so far, in order of arrival.
    std::vector<RecordedRequest> Requests() const;
    // The same, written out as they came over the wire, for comparing with a test's expected
    // text: each request's line, its headers as sent, a blank line, its body, and
    // "[connection N]", each on a line of its own. The server's port reads "PORT" and a
    // multipart boundary "BOUNDARY", which differ from run to run.
    std::string WireText() const;
    std::size_t RequestCount() const;
    // Waits until at least `count` requests have been received; false when the budget ran out.
    bool WaitForRequests(std::size_t count) const;
    // Number of TCP connections accepted so far.
    int Connections() const;

    // Closes the listening socket and every connection and joins the server's threads.
    // Idempotent.
    void Stop();

  private:
    struct Route;
    void AcceptLoop();
    void Serve(int fd, int connection);
    Reply Answer(const RecordedRequest& request);

    std::chrono::milliseconds m_budget;
    std::string m_address;
    int m_listenFd = -1;
    int m_wakeRead = -1;
    int m_wakeWrite = -1;
    int m_port = 0;
    bool m_stopped = false;

    mutable std::mutex m_mutex;
    mutable std::condition_variable m_requestArrived;
    std::map<std::string, std::shared_ptr<Route>> m_routes;
    std::map<std::string, std::size_t> m_cuts;
    ReplyHandler m_otherHandler;
    std::vector<RecordedRequest> m_requests;
    int m_connections = 0;
    std::vector<std::thread> m_connectionThreads;
    std::thread m_acceptThread;
};

}  // namespace testsupport
