#pragma once
// ForwardProxy: a forwarding HTTP proxy for tests, listening on 127.0.0.1 on a free port. It
// takes requests in absolute form ("POST http://host:port/path HTTP/1.1"), sends each one on
// to 127.0.0.1 at the port of its target, whatever the host name says (so a test can give its
// service a name that only the proxy can reach: a request that bypasses the proxy then fails),
// and answers with the server's status, headers and body. Its log holds every request exactly
// as it reached the proxy, Proxy-Authorization included. A request that is not in absolute
// form is answered 400; one whose server cannot be reached, 502.
//
// A ScriptedServer underneath: the same budget, Stop() and keep-alive towards the client.
//
//     testsupport::ForwardProxy proxy;
//     ... http_proxy=proxy.Url() ...
//     EXPECT_EQ("http://update.test:8080/script/update.php", proxy.Log().at(0).target);

#include <chrono>
#include <string>
#include <vector>

#include "tests/support/scripted_server.h"

namespace testsupport {

class ForwardProxy {
  public:
    explicit ForwardProxy(std::chrono::milliseconds budget = std::chrono::seconds(30));

    int Port() const { return m_server.Port(); }
    // "http://127.0.0.1:PORT"
    std::string Url() const { return m_server.BaseUrl(); }
    // Every request that reached the proxy, in order of arrival.
    std::vector<RecordedRequest> Log() const { return m_server.Requests(); }
    // Stops taking and forwarding requests (see ScriptedServer::Stop). Idempotent.
    void Stop() { m_server.Stop(); }

  private:
    std::chrono::milliseconds m_budget;
    ScriptedServer m_server;
};

}  // namespace testsupport
