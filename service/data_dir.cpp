/*
 * Creates a service data folder and carries out the commands that later add units, publish
 * releases, mark catalogue entries and read back registrations. Nothing is kept in memory between
 * calls: each command takes the folder path and finds its state in the database, the manifest and
 * the file tree. Apart from marking a catalogue entry, which needs only the catalogue and
 * manifest, commands on an existing folder go through OpenExisting, so initialisation has to come
 * first. Published files are copied into place before the row that names them is inserted, so a
 * new row does not point at a file still being written.
 */
#include "service/data_dir.h"

#include <openssl/rand.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <fstream>
#include <vector>

#include "net/service_contract.h"
#include "platform/utf.h"
#include "service/catalog.h"
#include "service/database.h"
#include "service/password_hash.h"
#include "service/sample_manual.h"

namespace service {
namespace fs = std::filesystem;
namespace contract = net::contract;

namespace {

// Eight characters, so it passes the kMaxNewSerialBytes check in AddUnitTo, which the sample unit
// goes through like any other.
constexpr const char* kSampleSerial = "VQ000001";

const char* const kStylesheet =
    "/* Report tables */\n"
    "table { border-collapse: collapse; font-family: sans-serif; }\n"
    "th, td { border: 1px solid #888; padding: 2px 6px; }\n"
    "th { background: #dde; }\n";

const char* const kManifestHeader =
    "# Options of catalogue entries, one per line; paths as in the file list, '/' or '\\'.\n"
    "#   stamp-checked PATH   the card copy is judged against the unit's stored list\n"
    "#   stamp TEXT PATH      version stamp, at most 15 bytes (default: modification time)\n";

// Creates missing parent folders and replaces an existing file. It writes straight to the final
// name, unlike CopyWhole, so a failed write can leave a partial file; InitDataDir clears the
// folder when that happens.
bool WriteFile(const fs::path& path, std::string_view content, std::string* error) {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    // Closing flushes the buffer, and a flush that fails sets the stream's error state. The test
    // below must therefore come after it, or a full disk could go unnoticed.
    out.close();
    if (ec || !out) {
        *error = "cannot write " + path.string();
        return false;
    }
    return true;
}

// Copies `from` to `to` through a temporary file in the same folder, so that `to` is either
// whole or absent.
bool CopyWhole(const fs::path& from, const fs::path& to, std::string* error) {
    std::error_code ec;
    if (!fs::is_regular_file(from, ec)) {
        *error = "not a readable file: " + from.string();
        return false;
    }
    fs::create_directories(to.parent_path(), ec);
    // The leading dot keeps the temporary name apart from published names, because PublishedName
    // never returns one that starts with a dot. Sharing the target's folder keeps the rename
    // within one file system.
    const fs::path temporary = to.parent_path() / (".incoming-" + RandomHex(8));
    // ec still holds the result of create_directories here, so a folder that could not be made
    // skips the copy and takes the same error path.
    if (ec || !fs::copy_file(from, temporary, fs::copy_options::overwrite_existing, ec) || ec) {
        fs::remove(temporary, ec);
        *error = "cannot copy " + from.string() + " to " + to.parent_path().string();
        return false;
    }
    // rename replaces a file already stored under the target name, so copying the same name again
    // swaps in the new content in one step.
    fs::rename(temporary, to, ec);
    if (ec) {
        fs::remove(temporary, ec);
        *error = "cannot store " + to.string();
        return false;
    }
    return true;
}

// Draws 16 characters from an alphabet without easily confused ones such as i, l, o, 0 and 1.
// Returns an empty string when the random generator fails, which the caller must treat as an
// error.
std::string GeneratePassword() {
    static constexpr std::string_view kAlphabet =
        "abcdefghjkmnpqrstuvwxyzACDEFGHJKLMNPQRTUVWXY34679";
    std::string password;
    while (password.size() < 16) {
        unsigned char byte = 0;
        if (RAND_bytes(&byte, 1) != 1) {
            return {};
        }
        // Rejects the bytes that would make some characters likelier than others. The alphabet has
        // 49 characters and 256 % 49 is 11, so bytes 0 to 244 are kept, five for each character,
        // and 245 to 255 are drawn again.
        if (byte < 256 - 256 % kAlphabet.size()) {
            password += kAlphabet[byte % kAlphabet.size()];
        }
    }
    return password;
}

// Checks for the database file first so that a wrong folder gets a message pointing to the init
// command. Open is told not to create one, so a mistyped path does not turn into a new data
// folder.
std::unique_ptr<Database> OpenExisting(const fs::path& dir, std::string* error) {
    if (!fs::exists(dir / kDatabaseFile)) {
        *error = dir.string() + " is not a data folder (run: velqa-service init DIR)";
        return nullptr;
    }
    return Database::Open(dir / kDatabaseFile, false, error);
}

// Shared by InitDataDir, which already holds an open database, and AddUnit, which opens one. The
// serial number's characters are checked first, so the later messages that quote it contain only
// plain characters.
bool AddUnitTo(Database& db, const std::string& serial, const std::string& password,
               std::string* error) {
    if (!IsValidSerial(serial)) {
        *error = "invalid serial number (1-9 of A-Z a-z 0-9 . _ -)";
        return false;
    }
    // IsValidSerial accepts up to 64 characters because it describes what the service looks up;
    // new units get this tighter limit. A 10-character serial passes the first check and is
    // refused here.
    if (serial.size() > kMaxNewSerialBytes) {
        *error = "serial number " + serial + " is longer than " +
                 std::to_string(kMaxNewSerialBytes) +
                 " characters: the client keeps only the first 9 and could not log in again";
        return false;
    }
    if (!IsValidPassword(password)) {
        *error = "invalid password (1-256 bytes, no control characters)";
        return false;
    }
    bool exists = false;
    db.Query("SELECT 1 FROM units WHERE serial = ?", {serial},
             [&](const SqlRow&) { exists = true; });
    if (exists) {
        *error = "unit " + serial + " exists already";
        return false;
    }
    const std::string hash = HashPassword(password);
    // An empty hash counts as a failure and stops before the INSERT, so no unit is stored without
    // a usable password hash.
    if (hash.empty() ||
        !db.Execute("INSERT INTO units (serial, password_hash, created) VALUES (?, ?, ?)",
                    {serial, hash, UtcNow()})) {
        *error = "cannot store unit " + serial + ": " + db.Error();
        return false;
    }
    return true;
}

}  // namespace

bool IsValidSerial(std::string_view serial) {
    // The serial number also names the unit's folder under logs/, so "." and "..", which consist
    // of allowed characters, have to be excluded by name.
    if (serial.empty() || serial.size() > 64 || serial == "." || serial == "..") {
        return false;
    }
    return std::all_of(serial.begin(), serial.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
               c == '.' || c == '_' || c == '-';
    });
}

bool IsValidPassword(std::string_view password) {
    // The password is accepted only if SanitizeUtf8 hands it back unchanged, so a malformed one is
    // refused rather than silently altered.
    if (password.empty() || password.size() > 256 || platform::SanitizeUtf8(password) != password) {
        return false;
    }
    return std::none_of(password.begin(), password.end(),
                        [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; });
}

// Works byte by byte, so a character of several UTF-8 bytes becomes several underscores: "Ü 1.pdf"
// turns into "___1.pdf", two for the letter and one for the space.
std::string PublishedName(std::string_view name) {
    std::string out;
    for (const char c : name) {
        const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                           (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
        out += plain ? c : '_';
    }
    // An empty name becomes "file" and ".conf" becomes "file.conf". The prefix also turns "." and
    // ".." into ordinary names that cannot refer to a folder.
    if (out.empty() || out.front() == '.') {
        out.insert(0, "file");
    }
    return out;
}

// The fixed width and the order from year to second make these strings sort by time as plain text.
// The result is 20 characters plus a NUL, well within the buffer.
std::string UtcNow() {
    const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm utc{};
    gmtime_r(&now, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return text;
}

// Builds the folder in stages: catalogue, manifest, empty folders, database, sample unit, sample
// manual. `sample` is filled only after the last stage succeeds, and it is the only way the caller
// gets the generated password, since the database keeps just the hash.
bool InitDataDir(const fs::path& dir, SampleUnit* sample, std::string* error) {
    std::error_code ec;
    const bool existed = fs::exists(dir, ec);
    if (existed && (!fs::is_directory(dir, ec) || !fs::is_empty(dir, ec))) {
        *error = dir.string() + " exists and is not an empty folder";
        return false;
    }
    fs::create_directories(dir, ec);
    if (ec) {
        *error = "cannot create " + dir.string() + ": " + ec.message();
        return false;
    }
    // Undoes a partial initialisation and returns false, so that each stage can end with `return
    // fail()`. It leaves `error` alone, keeping the message of the stage that failed, and uses its
    // own error code for the clean-up.
    const auto fail = [&] {
        // Leave the folder as it was: absent, or empty.
        std::error_code ignored;
        if (existed) {
            for (const auto& entry : fs::directory_iterator(dir, ignored)) {
                fs::remove_all(entry.path(), ignored);
            }
        } else {
            fs::remove_all(dir, ignored);
        }
        return false;
    };

    std::string diag;
    // A xorshift generator with a fixed non-zero seed fills 65536 bytes, so every new data folder
    // gets the same binary sample. The seed must not be zero, as the shifts and XORs would then
    // yield zeros forever.
    std::uint32_t x = 0x2545F491;
    for (int i = 0; i < 64 * 1024; ++i) {
        x ^= x << 13, x ^= x >> 17, x ^= x << 5;
        diag += static_cast<char>(x & 0xFF);
    }
    const std::pair<const char*, std::string> files[] = {
        {"App/version.txt", "VELQA application 3.1.0\n"},
        {"App/Modules/diag.bin", diag},
        {"App/Modules/Lang/ja.txt", "診断メニュー\n"},
        {"Config/device.ini", "[device]\nbrightness=5\nlanguage=en\n"},
        {"Docs/Übersicht.txt", "Overview of the VELQA card.\n"},
        {"Reports/table.css", kStylesheet},
        {"Reports/Daily/table.css", kStylesheet},
        {"Reports/Daily/Archive/table.css", kStylesheet},
        {"Reports/Monthly/summary.html", "<html><body><table></table></body></html>\n"},
    };
    for (const auto& [path, content] : files) {
        if (!WriteFile(dir / kCatalogDir / fs::path(path), content, error)) {
            return fail();
        }
    }
    // The marked path is one of the files written above and uses the list's backslash form; the
    // doubled backslash is only C++ escaping.
    if (!WriteFile(dir / kManifestFile,
                   std::string(kManifestHeader) + "stamp-checked Config\\device.ini\n", error)) {
        return fail();
    }
    fs::create_directories(dir / kLogsDir, ec);
    fs::create_directories(dir / kFilesDir, ec);
    auto db = Database::Open(dir / kDatabaseFile, true, error);
    if (!db) {
        return fail();
    }
    const std::string password = GeneratePassword();
    if (password.empty()) {
        *error = "no random bytes for a password";
        // Releases the database before fail() deletes the folder that contains its file. The later
        // failure paths keep the same order.
        db.reset();
        return fail();
    }
    if (!AddUnitTo(*db, kSampleSerial, password, error)) {
        db.reset();
        return fail();
    }
    const std::string manual = std::string("manual/") + kSampleManualName;
    if (!WriteFile(dir / kFilesDir / fs::path(manual), SampleManualPdf(), error) ||
        !db->Execute(
            "INSERT INTO releases (kind, version, file, published) VALUES ('manual', 1, ?, ?)",
            {manual, UtcNow()})) {
        // WriteFile sets its own message, so an empty `error` means that the INSERT failed. This
        // relies on the caller passing in an empty string.
        if (error->empty()) {
            *error = "cannot record the sample manual: " + db->Error();
        }
        db.reset();
        return fail();
    }
    sample->serial = kSampleSerial;
    sample->password = password;
    return true;
}

bool AddUnit(const fs::path& dir, const std::string& serial, const std::string& password,
             std::string* error) {
    auto db = OpenExisting(dir, error);
    return db && AddUnitTo(*db, serial, password, error);
}

// Any value other than Linux gives the Windows name, so a platform added to the enum needs its own
// case here and in ParsePlatformName.
std::string_view PlatformName(ClientPlatform platform) {
    return platform == ClientPlatform::Linux ? contract::kPlatformLinux
                                             : contract::kPlatformWindows;
}

std::optional<ClientPlatform> ParsePlatformName(std::string_view name) {
    if (name == contract::kPlatformLinux) {
        return ClientPlatform::Linux;
    }
    if (name == contract::kPlatformWindows) {
        return ClientPlatform::Windows;
    }
    return std::nullopt;
}

// Version numbers are unique per platform, not overall: 310 can be published once for Windows and
// once for Linux.
bool PublishClient(const fs::path& dir, int version, const fs::path& file, std::string* error,
                   ClientPlatform platform) {
    auto db = OpenExisting(dir, error);
    if (!db) {
        return false;
    }
    if (version < 1 || version > 999999) {
        *error = "invalid version (1-999999; this client is " VELQA_CLIENT_VERSION ")";
        return false;
    }
    const std::string platformName(PlatformName(platform));
    bool exists = false;
    db->Query("SELECT 1 FROM releases WHERE kind = 'client' AND version = ? AND platform = ?",
              {std::int64_t{version}, platformName}, [&](const SqlRow&) { exists = true; });
    if (exists) {
        *error =
            "client " + std::to_string(version) + " for " + platformName + " is published already";
        return false;
    }
    // Each system's clients in a folder of their own: both may carry the same file name.
    const std::string name = PublishedName(file.filename().string());
    // Version 310 goes to client/310 for Windows and client/310-linux for Linux.
    const std::string folder =
        "client/" + std::to_string(version) + (platform == ClientPlatform::Linux ? "-linux" : "");
    const fs::path target = dir / kFilesDir / fs::path(folder) / name;
    if (!CopyWhole(file, target, error)) {
        return false;
    }
    // The row holds the path relative to files/, with forward slashes.
    const std::string stored = folder + "/" + name;
    if (!db->Execute("INSERT INTO releases (kind, version, file, published, platform) "
                     "VALUES ('client', ?, ?, ?, ?)",
                     {std::int64_t{version}, stored, UtcNow(), platformName})) {
        *error = "cannot record the release: " + db->Error();
        std::error_code ignored;
        // The folder name combines this version and this platform, so removing the whole folder
        // leaves the files of other versions and of the other platform in place.
        fs::remove_all(target.parent_path(), ignored);
        return false;
    }
    return true;
}

bool PublishManual(const fs::path& dir, const fs::path& file, std::string* error) {
    auto db = OpenExisting(dir, error);
    if (!db) {
        return false;
    }
    const std::string name = PublishedName(file.filename().string());
    if (!CopyWhole(file, dir / kFilesDir / "manual" / name, error)) {
        return false;
    }
    std::int64_t version = 0;
    // MAX over no rows is NULL, which would arrive as an empty string and make std::stoll throw;
    // COALESCE turns it into 0. The first manual thus gets version 1, and the next one after the
    // sample manual gets 2.
    db->Query("SELECT COALESCE(MAX(version), 0) FROM releases WHERE kind = 'manual'", {},
              [&](const SqlRow& row) { version = std::stoll(row.at(0)); });
    if (!db->Execute(
            "INSERT INTO releases (kind, version, file, published) VALUES ('manual', ?, ?, ?)",
            {version + 1, "manual/" + name, UtcNow()})) {
        *error = "cannot record the release: " + db->Error();
        return false;
    }
    return true;
}

bool ListRegistrations(const fs::path& dir, std::vector<Registration>* out, std::string* error) {
    auto db = OpenExisting(dir, error);
    if (!db) {
        return false;
    }
    out->clear();
    // The row indexes below follow the column order of this SELECT, so a column added or moved
    // here must be changed there too.
    const bool ok = db->Query(
        "SELECT id, serial, name, company, distributor, zip, address1, address2, phone, fax, "
        "email, lang, received FROM registrations ORDER BY id",
        {}, [&](const SqlRow& row) {
            Registration r;
            r.id = std::stoll(row.at(0));
            r.serial = row.at(1);
            r.name = row.at(2);
            r.company = row.at(3);
            r.distributor = row.at(4);
            r.zip = row.at(5);
            r.address1 = row.at(6);
            r.address2 = row.at(7);
            r.phone = row.at(8);
            r.fax = row.at(9);
            r.email = row.at(10);
            r.lang = row.at(11);
            r.received = row.at(12);
            out->push_back(std::move(r));
        });
    if (!ok) {
        *error = "cannot read the registrations: " + db->Error();
    }
    return ok;
}

std::string FormatRegistration(const Registration& registration) {
    // Replaces each control byte with its hexadecimal form: ESC, 27, has the halves 1 and 11 and
    // is shown as \x1b. A line break becomes \x0a, so a value cannot start a line that looks like
    // another field. Bytes from 0x80 up pass through, which keeps UTF-8 names readable.
    const auto shown = [](std::string_view value) {
        std::string out;
        for (const char c : value) {
            const auto u = static_cast<unsigned char>(c);
            if (u < 0x20 || u == 0x7F) {
                static constexpr char kDigits[] = "0123456789abcdef";
                out += "\\x";
                out += kDigits[u >> 4];
                out += kDigits[u & 15];
            } else {
                out += c;
            }
        }
        return out;
    };
    // Appended piece by piece: g++ 12 at -O3 warns about "#" + std::string (GCC bug 105329, a
    // false -Wrestrict).
    std::string text = "#";
    text += std::to_string(registration.id) + " " + shown(registration.received) + " " +
            shown(registration.serial) + " " + shown(registration.lang) + "\n";
    const std::pair<const char*, const std::string*> fields[] = {
        {"name", &registration.name},
        {"company", &registration.company},
        {"distributor", &registration.distributor},
        {"zip", &registration.zip},
        {"address1", &registration.address1},
        {"address2", &registration.address2},
        {"phone", &registration.phone},
        {"fax", &registration.fax},
        {"email", &registration.email},
    };
    for (const auto& [key, value] : fields) {
        text += std::string("  ") + key + ": " + shown(*value) + "\n";
    }
    return text;
}

// Appends a directive without looking for an earlier one, so marking the same entry twice leaves
// two equal lines.
bool MarkStampChecked(const fs::path& dir, std::string_view listPath, std::string* error) {
    const std::string path = Catalog::NormalizeListPath(listPath);
    if (path.empty()) {
        *error = "not a catalogue path: " + std::string(listPath);
        return false;
    }
    std::string relative = path;
    // The manifest keeps the backslash form, but on POSIX systems a backslash is an ordinary file
    // name character. Config\device.ini must become Config/device.ini before it can be found on
    // disk.
    std::replace(relative.begin(), relative.end(), '\\', '/');
    std::error_code ec;
    if (!fs::is_regular_file(dir / kCatalogDir / fs::path(relative), ec)) {
        *error = "no catalogue file " + path;
        return false;
    }
    // Append mode keeps the existing directives. The manifest's last line must end with a line
    // break, as the lines written here do, or the new directive would join onto it.
    std::ofstream out(dir / kManifestFile, std::ios::app);
    out << "stamp-checked " << path << "\n";
    out.close();
    if (!out) {
        *error = "cannot write " + (dir / kManifestFile).string();
        return false;
    }
    return true;
}

}  // namespace service
