#pragma once
// CHttpClient: one libcurl easy handle, one request at a time, the only road from the program
// to the update service. A request is either a parameter string (key=value texts joined by
// "&", sent unencoded as the body of a POST) or a multipart form, or, with neither, a GET. The
// answer body is collected in memory (bounded) or handed to a sink that the caller gives.
//
// Every request carries the user agent "velqa-updater/1.0" and the cookies that earlier
// answers on the same client set; clients share no cookies. Redirects are not followed and the
// client never judges the HTTP status itself: a body sent with an error status is the answer
// (a caller that must tell them apart reads StatusCode()). Only http and https URLs are fetched.
//
// A client is used by one thread at a time. Texts are UTF-8.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace net {

// Initialises libcurl for the process. main() calls it once before starting any thread; tests
// call it too. Later calls, from any thread, do nothing and return the first call's result.
// Returns libcurl's code, 0 on success. Clients call it themselves as a safety net.
int GlobalInit();

// Transport limits of a client. The defaults are the production values; tests pass short ones.
struct HttpClientOptions {
    // Time allowed for connecting (name lookup, TCP and TLS handshakes).
    std::chrono::milliseconds connectTimeout{30'000};
    // A transfer during which not one byte is sent or received for this long fails with
    // CURLE_OPERATION_TIMEDOUT, so a stalled server cannot hold a worker forever. A slow but
    // live service (one that thinks for a minute before it answers, or trickles its answer)
    // is waited for, as common sync tools do.
    std::chrono::milliseconds idleTimeout{300'000};
    // Largest answer kept in memory. A longer answer fails the request (CURLE_WRITE_ERROR, or
    // CURLE_FILESIZE_EXCEEDED when the server announces the length). No valid answer of the
    // service that is read in memory comes near it: the largest, a full file list, is 18.6 MB.
    std::size_t maxResponseBytes = 64u * 1024 * 1024;
};

// Kinds of form part (see AddFormPart).
enum class FormOption {
    File,          // value is a file name; the part's content is read from it at send time
    CopyContents,  // value is a zero-terminated text, copied into the part
};

class CHttpClient {
  public:
    // Longest texts the client takes, terminator not counted. Longer ones are refused, never
    // cut: the request then fails without being sent.
    static constexpr std::size_t kMaxUrlBytes = 499;
    static constexpr std::size_t kMaxParamBytes = 8191;
    static constexpr std::size_t kMaxProxyBytes = 1022;

    // libcurl's progress form: context, bytes to download, downloaded, to upload, uploaded. A
    // non-zero result aborts the transfer and Perform then fails.
    using ProgressHandler = int (*)(void* context, double dlTotal, double dlNow, double ulTotal,
                                    double ulNow);
    // Receives the answer body chunk by chunk, in order. Returning false aborts the transfer and
    // Perform then fails (CURLE_WRITE_ERROR).
    using ResponseSink = std::function<bool(const char* data, std::size_t size)>;

    // Creates the handle with the production limits. If libcurl cannot create a handle the
    // client still exists and every Perform fails with CURLE_FAILED_INIT.
    CHttpClient();
    explicit CHttpClient(const HttpClientOptions& options);
    // Releases the handle, the answer and any pending form; resets CurrentHttpClient if it
    // points here.
    ~CHttpClient();
    CHttpClient(const CHttpClient&) = delete;
    CHttpClient& operator=(const CHttpClient&) = delete;

    // Appends `text` (already key=value) to the parameter string, preceded by "&" unless the
    // string is empty. Nothing is escaped.
    void AddParam(std::string_view text);
    // Appends "name=" and the first `count` bytes as two upper-case hex digits each, preceded
    // by "&" unless the string is empty. A count of 0 or less appends "name=" alone.
    void AddHexParam(std::string_view name, const void* bytes, int count);
    // Adds one part to this client's pending multipart form. `name` and `value` are
    // zero-terminated. Returns 0, or libcurl's code when the part cannot be made (a file that
    // cannot be read: CURLE_READ_ERROR); a form holding such a part is not sent, and the
    // Perform that would send it fails with that code.
    int AddFormPart(const char* name, FormOption option, const char* value);
    // Adds a file part whose content is read from the open file `fd` (from its start, whatever
    // its offset; the client keeps a duplicate of the descriptor until the form is released),
    // with `fileName` as the part's file name. Nothing is opened by name: what is sent is the
    // file that the caller opened and checked. The part is what a file part of AddFormPart
    // gives for the same name, byte for byte. The length is the file's size now; a file that
    // shrinks before it is sent fails the request. Returns 0 or libcurl's code, as AddFormPart.
    int AddFormFilePart(const char* name, int fd, const char* fileName);
    // Empties the parameter string. Nothing else changes.
    void ClearParams();
    // The parameter string as built so far.
    const std::string& Params() const { return m_params; }

    // Sets the proxy for the following requests; until then the client goes direct, whatever
    // the environment says (net/proxy_discovery.h finds the proxy). An empty value, invalid
    // UTF-8 or more than kMaxProxyBytes bytes leaves the setting as it was and returns false.
    // The text is handed to libcurl unchanged, credentials included.
    bool SetProxy(std::string_view proxy);
    // From now on the client connects to no private address (net/address_policy.h: loopback,
    // private, link-local, unique-local). Each address is checked as libcurl opens the socket
    // for it, so the address checked is the address connected to. Through a proxy (SetProxy)
    // the URL's host is checked before the request instead: an address as written, or a name
    // as this computer resolves it (one that only the proxy can resolve goes to the proxy).
    // A refused request fails with CURLE_COULDNT_CONNECT and AddressRefused() is true.
    void RefusePrivateAddresses();
    // Whether the last Perform was refused so.
    bool AddressRefused() const { return m_addressRefused; }

    // Sets the URL of the following requests. A URL longer than kMaxUrlBytes, or holding a NUL
    // byte, is refused: the call returns false and every Perform fails (CURLE_URL_MALFORMAT)
    // until a URL is accepted. SetUrl takes a text the program built; it must be valid UTF-8.
    // SetUrlA takes the bytes of a URL found in a server answer, unchanged; null is refused.
    bool SetUrl(std::string_view url);
    bool SetUrlA(const char* url);

    // Sends the request and returns libcurl's code, 0 when it completed:
    //  1. a non-empty parameter string is the body of a POST (a pending form is then dropped
    //     unsent); 2. else a pending form is sent as multipart/form-data; 3. else a GET.
    // The previous answer is released first; the form is released afterwards whatever the
    // result; the parameter string stays. After 0, ResponseData()/ResponseLength() hold the
    // whole body. After a failure a partial body may remain; it is not the answer.
    int Perform();
    // The same, but the body goes to `sink` instead of memory, without any size limit of the
    // client; ResponseData() stays null. The progress handler is still called.
    int Perform(const ResponseSink& sink);

    // Releases the answer: ResponseData() becomes null, ResponseLength() 0.
    void ClearResponse();
    // Installs `handler` (null turns progress reports off) with `context` as its first
    // argument. The handler runs on the thread that calls Perform.
    void SetProgressHandler(ProgressHandler handler, void* context = nullptr);
    // Replaces the context given to the progress handler.
    void SetProgressContext(void* context) { m_progressContext = context; }

    // The answer of the last request followed by one zero byte, or null when it was empty.
    // Valid until the next Perform or ClearResponse.
    const char* ResponseData() const;
    // Number of answer bytes in ResponseData(), the zero byte not counted.
    std::int32_t ResponseLength() const { return static_cast<std::int32_t>(m_response.size()); }
    // Body bytes the last Perform received, kept in memory or handed to a sink.
    std::uint64_t ReceivedBytes() const { return m_received; }
    // The HTTP status of the last answer (200, 404, ...), or 0 when none arrived.
    long StatusCode() const { return m_status; }

    // libcurl's write callback: stores a chunk of the body of the request that `client` (this
    // object) runs. Returns size * count, or 0 (the transfer then fails) when the chunk would
    // take the answer past the limit, memory runs out, or the sink refuses it.
    static std::size_t AppendResponse(char* data, std::size_t size, std::size_t count,
                                      void* client);

  private:
    static int OnTransferInfo(void* client, std::int64_t dlTotal, std::int64_t dlNow,
                              std::int64_t ulTotal, std::int64_t ulNow);
    friend struct SocketOpener;  // libcurl's socket callback (http_client.cpp)
    int Run(const ResponseSink* sink);
    void ReleaseForm();
    void KeepFormError(int result);

    void* m_handle = nullptr;  // CURL*
    HttpClientOptions m_options;
    std::string m_response;
    std::uint64_t m_received = 0;
    long m_status = 0;
    const ResponseSink* m_sink = nullptr;
    std::string m_params;
    std::string m_url;
    bool m_urlRefused = false;
    bool m_proxySet = false;
    bool m_refusePrivate = false;
    bool m_addressRefused = false;
    std::string m_postBuffer;
    void* m_form = nullptr;  // curl_mime*
    int m_formError = 0;     // first failure while building the form
    ProgressHandler m_progressHandler = nullptr;
    void* m_progressContext = nullptr;
    // Idle watch of the running transfer.
    std::int64_t m_lastDown = 0;
    std::int64_t m_lastUp = 0;
    std::chrono::steady_clock::time_point m_lastActivity;
    bool m_idleExpired = false;
};

// The client that AddFormPart and the log upload work on; null at start. The update worker
// sets it to its main client; a client's destructor resets it when it points there.
extern CHttpClient* CurrentHttpClient;

// Adds a form part to CurrentHttpClient (see CHttpClient::AddFormPart). Returns libcurl's
// code; CURLE_FAILED_INIT when CurrentHttpClient is null.
int AddFormPart(const char* name, FormOption option, const char* value);
// The same for a file part read from a descriptor (see CHttpClient::AddFormFilePart).
int AddFormFilePart(const char* name, int fd, const char* fileName);

}  // namespace net
