/*
 * Turns a forward-proxy request into one call to a local server. ForwardProxy registers Forward as
 * the catch-all handler of its ScriptedServer, which parses and logs each request and then runs
 * Forward on that connection's thread. Forward splits the absolute target, copies the headers that
 * may pass, sends the request with a new client and converts the answer into a Reply. Nothing is
 * kept between calls, so several connections can forward at once.
 */
#include "tests/support/forward_proxy.h"

#include <httplib.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <string_view>

namespace testsupport {
namespace {

bool EqualsNoCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// Headers that belong to one connection, or that the forwarding sets itself.
bool IsHopByHop(std::string_view name) {
    // Content-Length and Transfer-Encoding are dropped in both directions because each side frames
    // its own body; Host is not listed, so the server still sees the name the client asked for.
    for (const char* hop : {"Connection", "Keep-Alive", "Proxy-Connection", "Proxy-Authorization",
                            "Proxy-Authenticate", "Transfer-Encoding", "Content-Length", "Expect",
                            "TE", "Trailer", "Upgrade"}) {
        if (EqualsNoCase(name, hop)) {
            return true;
        }
    }
    return false;
}

Reply Forward(const RecordedRequest& request, std::chrono::milliseconds budget) {
    constexpr std::string_view kScheme = "http://";
    if (request.target.size() <= kScheme.size() ||
        !EqualsNoCase(std::string_view(request.target).substr(0, kScheme.size()), kScheme)) {
        return Reply::Text("not a proxy request: " + request.target, 400);
    }
    const std::string rest = request.target.substr(kScheme.size());
    const auto slash = rest.find('/');
    const std::string authority = rest.substr(0, slash);
    const std::string path = slash == std::string::npos ? "/" : rest.substr(slash);
    const auto colon = authority.rfind(':');
    const int port = colon == std::string::npos ? 80 : std::atoi(authority.c_str() + colon + 1);

    httplib::Client upstream("127.0.0.1", port);
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(budget).count();
    upstream.set_connection_timeout(seconds, 0);
    upstream.set_read_timeout(seconds, 0);
    upstream.set_write_timeout(seconds, 0);
    httplib::Request out;
    out.method = request.method;
    out.path = path;
    for (const auto& [name, value] : request.headers) {
        if (!IsHopByHop(name)) {
            out.headers.emplace(name, value);
        }
    }
    out.body = request.body;
    const httplib::Result answer = upstream.send(out);
    if (!answer) {
        return Reply::Text("cannot reach " + authority + ": " + httplib::to_string(answer.error()),
                           502);
    }
    Reply reply = Reply::Text(answer->body, answer->status);
    for (const auto& [name, value] : answer->headers) {
        if (!IsHopByHop(name)) {
            reply.WithHeader(name, value);
        }
    }
    return reply;
}

}  // namespace

ForwardProxy::ForwardProxy(std::chrono::milliseconds budget) : m_budget(budget), m_server(budget) {
    // The handler reads m_budget through `this`. m_budget is declared before m_server, so it
    // outlives the server's threads, which are joined when m_server is destroyed.
    m_server.OnOther([this](const RecordedRequest& request) { return Forward(request, m_budget); });
}

}  // namespace testsupport
