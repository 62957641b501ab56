#pragma once
// The update request that opens every run, and the file list that the service answers with.
//
// The request is one POST to "/script/update.php" on the run's main client. The answer's first
// byte says what follows: 'C' a newer client, 'I' refused credentials, 'L' the file list.
// ParseFileList checks and converts a list answer; it shows nothing itself, the run shows the
// message it returns. Update worker thread (ParseFileList: any thread, it touches no shared
// state).

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "card/file_record.h"
#include "channel/status_channel.h"
#include "net/http_client.h"

namespace update {

// What the status box shows as a command starts talking to the service at `serverBaseUrl`:
// text 40 ("Connecting to server.. "), and text 91 after it when the requests go to another
// computer over plain http (net::IsPlainHttpToAnotherComputer), where the serial number and
// password can be read on the way. The requests are the same either way.
std::string ConnectingStatusText(std::string_view serverBaseUrl);

// The request body: "serial=S&pwd=P[&notify=1][&batch=1]&clientversion=NNN", serial number
// and password exactly as typed (nothing escaped or trimmed), the version as the program's
// own version text says (see client_version.h); the Linux client adds "&platform=linux" at
// the end, the Windows client nothing.
std::string UpdateRequestBody(const UpdateJob& job);

// Sends the update request on `mainClient` to `serverBaseUrl` + "/script/update.php": the
// body above as the client's only parameter. Returns libcurl's code (0: the answer is in
// mainClient.ResponseData() / ResponseLength()).
int SendUpdateRequest(const UpdateJob& job, net::CHttpClient& mainClient,
                      std::string_view serverBaseUrl);

struct FileListResult {
    enum class Status {
        Accepted,     // `records` holds the list
        Invalid,      // show `message` with `boxFlags`; nothing may be downloaded
        OutOfMemory,  // no room for the records: "Internal Error #1", run result 1
    };
    enum class Reason {
        None,
        TooShort,     // fewer than 30 bytes
        WrongLength,  // not count × 284 + 4 bytes: the "(#2)" message
        PathEscapes,  // a path is absolute or leaves the card
    };
    Status status = Status::Invalid;
    Reason reason = Reason::None;
    std::uint16_t count = 0;                // N from the header; 0 when the answer was too short
    std::vector<card::FileRecord> records;  // N records in list order (Accepted only)
    std::string message;                    // what to show (Invalid, OutOfMemory)
    unsigned boxFlags = 0;                  // ui::MB_* of that box
};

// Checks a list answer ('L' first, not checked here) and converts its records, in this order:
// shorter than 30 bytes; length not count × 284 + 4 (count big-endian at bytes 2-3); any
// path that is not confined to the card (see platform::IsConfinedRecordPath) rejects the
// whole list; then room for the records. Wire sizes are big-endian; every other byte is
// carried unchanged.
FileListResult ParseFileList(std::string_view answer);

// The update request's answer, taken as it arrives (a CHttpClient sink). A file list ('L'
// first) is checked and converted record by record, so that it is never held as text and as
// records at once; TakeList() then gives what ParseFileList gives for the whole answer. Any
// other answer is kept whole. An answer longer than `maxBytes` (the client's limit for answers
// kept in memory) is refused, so the request fails as it would without the sink.
class UpdateAnswer {
  public:
    explicit UpdateAnswer(std::size_t maxBytes = net::HttpClientOptions{}.maxResponseBytes)
        : maxBytes_(maxBytes) {}

    // The sink.
    bool Consume(const char* data, std::size_t size);

    std::size_t Length() const { return length_; }
    // The first byte; 0 for an empty answer.
    char Kind() const { return kind_; }
    // The whole answer, when it is no list.
    std::string_view Text() const { return text_; }
    // The list, when the answer is one. Once only. Accepted records keep their addresses.
    FileListResult TakeList();

    // Called as a list's records arrive, with the records so far (`arrived` of the list's
    // `listed`), on the thread that feeds the answer. They are checked as they come and stay in
    // place as more arrive; a list that turns out invalid is never accepted, and TakeList()
    // then releases them.
    using RecordsArrived = std::function<void(const card::FileRecord* records, std::size_t arrived,
                                              std::size_t listed)>;
    void OnRecordsArrived(RecordsArrived arrived) { arrived_ = std::move(arrived); }

  private:
    void TakeRecord(std::string_view bytes);

    std::size_t maxBytes_;
    std::size_t length_ = 0;
    char kind_ = 0;
    std::string text_;  // a list answer: its header, then the record under way
    std::uint16_t count_ = 0;
    bool counted_ = false;  // the header has arrived
    bool noRoom_ = false;   // the records could not be reserved
    bool escapes_ = false;  // a path leaves the card
    std::size_t seen_ = 0;  // records complete so far
    std::vector<card::FileRecord> records_;
    RecordsArrived arrived_;
};

// Sends the update request as above, its answer going to `answer`.
int SendUpdateRequest(const UpdateJob& job, net::CHttpClient& mainClient,
                      std::string_view serverBaseUrl, UpdateAnswer& answer);

}  // namespace update
