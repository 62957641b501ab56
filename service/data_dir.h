#pragma once
// The service's data folder and the commands that prepare it. Layout:
//     service.db          units (serial number, salted password hash), registrations,
//                         uploaded-log index, published releases
//     catalog/            the files every unit's card should hold
//     catalog.manifest    options of catalogue entries (see catalog.h)
//     files/client/V/     published client executables, version V
//     files/manual/       published user manuals
//     logs/SERIAL/...     uploaded logs, per unit and folder
//     requests.log        one line per request the service answered
// Every function returns false and fills `error` on failure, leaving nothing half made.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace service {

inline constexpr const char* kDatabaseFile = "service.db";
inline constexpr const char* kCatalogDir = "catalog";
inline constexpr const char* kManifestFile = "catalog.manifest";
inline constexpr const char* kFilesDir = "files";
inline constexpr const char* kLogsDir = "logs";
inline constexpr const char* kRequestLogFile = "requests.log";

// Serial numbers the service looks up: 1 to 64 characters of A-Z, a-z, 0-9, '.', '_' and '-',
// not "." or "..".
bool IsValidSerial(std::string_view serial);
// The longest serial number a new unit may have: the client keeps at most 9 bytes of it in
// pass.ini, so a longer one would be cut at the next start and then refused.
inline constexpr std::size_t kMaxNewSerialBytes = 9;
// Passwords: 1 to 256 bytes of valid UTF-8 without control characters.
bool IsValidPassword(std::string_view password);

struct SampleUnit {
    std::string serial;
    std::string password;  // generated; shown once, stored only as a hash
};

// Creates a data folder at `dir` (absent or empty): the database, a sample catalogue with
// nested folders, a Reports tree with table.css files and a stamp-checked file, the manifest,
// one sample unit with a generated password, and the sample user manual (a small PDF, see
// sample_manual.h) published as "manual_en.pdf".
bool InitDataDir(const std::filesystem::path& dir, SampleUnit* sample, std::string* error);

// Adds a unit. Refuses an invalid serial number, one longer than kMaxNewSerialBytes, an invalid
// password and a serial number in use.
bool AddUnit(const std::filesystem::path& dir, const std::string& serial,
             const std::string& password, std::string* error);

// The system a published client runs on. Linux clients say so in their update request; a
// request that does not name its system comes from a Windows client.
enum class ClientPlatform { Windows, Linux };
// "windows" or "linux", as requests and the database name them.
std::string_view PlatformName(ClientPlatform platform);
// The platform that `name` names ("windows", "linux"), or nothing.
std::optional<ClientPlatform> ParsePlatformName(std::string_view name);

// Publishes `file` as the client of `version` (three digits as the client sends them) for
// clients of `platform`. Units on that system whose client is older are told to update; units
// on the other system never see it. A version already published for that system is refused.
bool PublishClient(const std::filesystem::path& dir, int version, const std::filesystem::path& file,
                   std::string* error, ClientPlatform platform = ClientPlatform::Windows);

// Publishes `file` as the user manual that manual.php names from now on.
bool PublishManual(const std::filesystem::path& dir, const std::filesystem::path& file,
                   std::string* error);

// Marks the catalogue entry `listPath` ('/' or '\' separators) stamp-checked in the manifest.
bool MarkStampChecked(const std::filesystem::path& dir, std::string_view listPath,
                      std::string* error);

// One registration that register.php stored: the decoded contact details of the session's
// unit, the language of the client ("en" or "ja") and when it arrived.
struct Registration {
    std::int64_t id = 0;
    std::string serial;
    std::string name, company, distributor, zip, address1, address2, phone, fax, email;
    std::string lang;
    std::string received;  // "YYYY-MM-DDThh:mm:ssZ"
};

// Every registration in the data folder `dir`, oldest first.
bool ListRegistrations(const std::filesystem::path& dir, std::vector<Registration>* out,
                       std::string* error);

// A registration as `velqa-service registrations` prints it: a line with number, time, serial
// number and language, then one indented "key: value" line per field in the order the client
// sends them. Control characters in the values are shown as \xHH, so details sent by a unit
// can never steer the terminal.
std::string FormatRegistration(const Registration& registration);

// `name` reduced to A-Z, a-z, 0-9, '.', '_' and '-' (others become '_'), as published files
// are stored and named in URLs.
std::string PublishedName(std::string_view name);

// The current time as "YYYY-MM-DDThh:mm:ssZ".
std::string UtcNow();

}  // namespace service
