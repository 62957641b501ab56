#pragma once
// UpdateService: the reference update service, an HTTP server over one data folder (see
// data_dir.h). It answers the scripts of net/service_contract.h exactly as the client expects:
//   update.php    checks serial number and password ("I" when refused); answers a client
//                 update ("Client Update: http://…") when a newer client is published for the
//                 request's platform (none named: Windows) and the request's clientversion is
//                 older; otherwise opens a session (cookie) and answers the catalogue as a
//                 file list.
//   get.php       "BF" and the content of record f of the session's list; "f=-1" ends a run.
//   logsetdir.php / logupload.php   store uploaded logs under logs/SERIAL/FOLDER/.
//   register.php  decodes and stores the contact details of the session's unit; " Done".
//   manual.php    checks serial number and password; "PDF AT: http://…/files/manual/NAME".
//   GET /files/…  the published clients and manuals, to anybody.
// Requests without a valid session, with an unknown index, a hostile path or a malformed body
// get a refusal body (net::contract::kRefused…) and a 4xx status; nothing crashes the service.
// Every request is logged to DIR/requests.log, one line each, without passwords or contact
// details. A request's line is written before its answer is sent, so a client that has the
// answer finds the line there.
//
// Used by `velqa-service serve` and in-process by tests:
//     service::UpdateService service(dataDir);
//     const int port = service.Start("127.0.0.1", 0);   // -1 on failure, see Error()
//     ... ServerBaseUrl = service.BaseUrl() ...
//     service.Stop();

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace service {

struct ServiceOptions {
    // "http://HOST:PORT" named in client-update and manual answers. Empty: the address the
    // service listens on (the Host header of the request when it listens on all addresses).
    std::string publicUrl;
    // A session unused for this long is forgotten.
    std::chrono::seconds sessionIdle{30 * 60};
    // Largest uploaded log file accepted.
    std::size_t maxUploadBytes = 256u * 1024 * 1024;
    // An idle keep-alive connection is closed after this long. Stop() may wait for it.
    std::chrono::seconds keepAlive{5};
    // A model of a service whose scripts lock their session (as PHP's default session handler
    // does), for benchmarks: when set, every script request takes this long, and the requests
    // of one session run one at a time, in the order they take the lock. Unset: requests run
    // side by side as they come.
    std::optional<std::chrono::milliseconds> sessionScriptTime;
};

class UpdateService {
  public:
    explicit UpdateService(std::filesystem::path dataDir, ServiceOptions options = {});
    // Stops the service.
    ~UpdateService();
    UpdateService(const UpdateService&) = delete;
    UpdateService& operator=(const UpdateService&) = delete;

    // Opens the data folder, binds HOST:PORT (port 0: a free port) and serves on background
    // threads. Returns the bound port, or -1 with Error() set. Connections are accepted from
    // the moment it returns. Ignores SIGPIPE for the process: the HTTP library writes to
    // sockets without MSG_NOSIGNAL.
    int Start(const std::string& host = "127.0.0.1", int port = 0);
    // Stops accepting, finishes the requests under way and joins the threads. Idempotent.
    void Stop();

    int Port() const;
    // "http://HOST:PORT" as bound, e.g. "http://127.0.0.1:40123": the ServerBaseUrl to use.
    std::string BaseUrl() const;
    const std::string& Error() const;

  private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

}  // namespace service
