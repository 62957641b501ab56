#pragma once
// What the client sends to the update service and what it relies on in the answers: script
// paths, parameter names, answer prefixes and the layout of the file list. The client code and
// the reference service (service/) both take these names from here and nowhere else.
//
// Every script path is appended to the configured server address (`ServerBaseUrl`). Request
// bodies are key=value texts joined by "&", UTF-8, never percent-encoded.

#include <cstddef>
#include <string_view>

namespace net::contract {

// User agent of every request.
inline constexpr std::string_view kUserAgent = "velqa-updater/1.0";

// ---- Script paths ---------------------------------------------------------------------------
inline constexpr std::string_view kUpdateScript = "/script/update.php";
inline constexpr std::string_view kGetScript = "/script/get.php";
inline constexpr std::string_view kLogSetDirScript = "/script/logsetdir.php";
inline constexpr std::string_view kLogUploadScript = "/script/logupload.php";
inline constexpr std::string_view kRegisterScript = "/script/register.php";
inline constexpr std::string_view kManualScript = "/script/manual.php";

// ---- update.php: "serial=S&pwd=P[&notify=1][&batch=1]&clientversion=NNN[&platform=linux]" ----
// Serial number and password are inserted as typed; the password may hold "&" and "=".
inline constexpr std::string_view kSerialParam = "serial";
inline constexpr std::string_view kPasswordParam = "pwd";
inline constexpr std::string_view kNotifyParam = "notify";  // value "1"
inline constexpr std::string_view kBatchParam = "batch";    // value "1"
// The running client's version, three digits (update/client_version.h).
inline constexpr std::string_view kClientVersionParam = "clientversion";
// The system the client runs on, last in the body. The Linux client sends "linux"; the Windows
// client sends no such field, and a request without it counts as Windows, so that the service
// offers each client only a program of its own system.
inline constexpr std::string_view kPlatformParam = "platform";
inline constexpr std::string_view kPlatformLinux = "linux";
inline constexpr std::string_view kPlatformWindows = "windows";

// First byte of an update.php answer.
inline constexpr char kAnswerClientUpdate = 'C';
inline constexpr char kAnswerRefused = 'I';
inline constexpr char kAnswerList = 'L';

// A client answer is this text continued by the rest of the new client's URL; the URL starts
// at kClientUpdateUrlOffset (the "h" of "http://").
inline constexpr std::string_view kClientUpdatePrefix = "Client Update: http://";
inline constexpr std::size_t kClientUpdateUrlOffset = 15;

// ---- File list answer ('L') -----------------------------------------------------------------
// Header: 'L', one byte not interpreted, the record count as unsigned 16-bit big-endian; then
// the records, kRecordSize bytes each, nothing after the last.
inline constexpr std::size_t kListHeaderSize = 4;
inline constexpr std::size_t kListCountOffset = 2;
inline constexpr std::size_t kMaxListRecords = 65535;

// One record of the list (and of the stored list on the card).
inline constexpr std::size_t kRecordSize = 284;
inline constexpr std::size_t kRecordPathOffset = 0;  // UTF-8, backslashes, NUL-ended or full
inline constexpr std::size_t kRecordPathSize = 248;
inline constexpr std::size_t kRecordSizeOffset = 248;  // unsigned 32-bit, big-endian on the wire
inline constexpr std::size_t kRecordSizeSize = 4;
inline constexpr std::size_t kRecordStampOffset = 252;  // 15 opaque bytes
inline constexpr std::size_t kRecordStampSize = 15;
inline constexpr std::size_t kRecordStampCheckedOffset = 267;  // 0: judged by digest
inline constexpr std::size_t kRecordDigestOffset = 268;        // MD5, 16 raw bytes
inline constexpr std::size_t kRecordDigestSize = 16;

// ---- get.php: "f=<index>" -------------------------------------------------------------------
// Index is the record's 0-based position in the list of the session's update request. The
// answer is kFilePrefix followed by the file's content. "f=-1" closes the run; its answer is
// not read.
inline constexpr std::string_view kFileParam = "f";
inline constexpr int kCloseRunIndex = -1;
inline constexpr std::string_view kFilePrefix = "BF";

// ---- logsetdir.php: "dir=<folder below the log root, '/' separated>" -------------------------
inline constexpr std::string_view kLogDirParam = "dir";

// ---- logupload.php: multipart form, parts in this order -------------------------------------
inline constexpr std::string_view kLogFilePart = "file";  // the file, named by its file name
inline constexpr std::string_view kLogNamePart = "name";  // the file name, UTF-8

// ---- register.php: nine fields in this order, each the upper-case hexadecimal of its UTF-8
// bytes including the terminating zero byte; then "lang=en" unless the interface is Japanese.
inline constexpr std::string_view kRegisterFields[] = {
    "name", "company", "distributor", "zip", "address1", "address2", "phone", "fax", "email",
};
inline constexpr std::string_view kLangParam = "lang";
inline constexpr std::string_view kLangEnglish = "en";
inline constexpr std::string_view kRegisterDone = " Done";  // exactly these 5 bytes

// ---- manual.php: "serial=S&pwd=P" -----------------------------------------------------------
// The answer is kManualPrefix followed by the manual's URL, nothing after it.
inline constexpr std::string_view kManualPrefix = "PDF AT: ";
inline constexpr std::string_view kManualUrlPrefix = "PDF AT: http://";

// ---- Refusals of the reference service --------------------------------------------------------
// The client never relies on these beyond "not the expected answer"; they are named here so
// that tests and the service agree. Refused credentials answer kRefusedCredentials: its first
// byte is kAnswerRefused, and it is longer than one byte, because the client takes an answer
// of fewer than two bytes as invalid before it looks at the first byte.
inline constexpr std::string_view kRefusedCredentials = "I refused";
inline constexpr std::string_view kRefusedNoSession = "E no session";
inline constexpr std::string_view kRefusedBadIndex = "E bad index";
inline constexpr std::string_view kRefusedBadPath = "E bad path";
inline constexpr std::string_view kRefusedBadRequest = "E bad request";
inline constexpr std::string_view kRefusedNotFound = "E not found";
inline constexpr std::string_view kRefusedTooLarge = "E too large";
inline constexpr std::string_view kRefusedUnavailable = "E unavailable";

// Answer of get.php "f=-1", logsetdir.php and logupload.php when they succeed.
inline constexpr std::string_view kAnswerOk = "OK";

}  // namespace net::contract
