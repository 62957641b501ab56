/*
 * Converts the WiFi settings file to and from a WifiSettingsRecord, and converts the record's
 * one-byte texts to and from UTF-8. Loading opens the file, reads at most record and hash, and
 * decodes the record before comparing the hash; LoadSettings turns any failure into defaults.
 * Saving encodes the fields in the same order, appends the hash and replaces the file through its
 * opened folder. The MAC address text is read separately, with its own rules for line ends.
 */
#include "card/wifi_settings.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "platform/card.h"
#include "platform/files.h"
#include "platform/safe_write.h"

namespace card::wifi {
namespace {

// Shifting makes the byte order the same on every host: 0x11223344 is stored as 44 33 22 11.
void PutU32(std::string& out, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) {
        out += static_cast<char>((value >> (8 * i)) & 0xFF);
    }
}

void PutField(std::string& out, const TextField& field) {
    out.append(field.data(), field.size());
}

// Reads fields in order from a byte buffer.
class FieldReader {
  public:
    explicit FieldReader(std::string_view bytes) : bytes_(bytes) {}

    // Needs four bytes left at `pos_`. ParseSettingsFile makes sure of all 280 before the first
    // field is read.
    std::uint32_t U32() {
        std::uint32_t value = 0;
        for (int i = 0; i < 4; ++i) {
            // Without the cast to unsigned char, a byte such as 0xFF would be sign-extended where
            // char is signed and set the higher bits too.
            value |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes_[pos_ + i]))
                     << (8 * i);
        }
        pos_ += 4;
        return value;
    }

    // Takes all 64 bytes, including those after the text's zero byte, so a record read and written
    // back unchanged gives the same bytes and hash.
    TextField Field() {
        TextField field{};
        std::copy_n(bytes_.data() + pos_, field.size(), field.data());
        pos_ += field.size();
        return field;
    }

  private:
    std::string_view bytes_;
    std::size_t pos_ = 0;
};

// Reads up to `limit` bytes from `fd` (stopping early only at the end or on an error).
std::string ReadUpTo(int fd, std::size_t limit) {
    std::string bytes(limit, '\0');
    std::size_t got = 0;
    while (got < limit) {
        const long long n = platform::ReadSome(fd, bytes.data() + got, limit - got);
        if (n <= 0) {
            break;
        }
        got += static_cast<std::size_t>(n);
    }
    bytes.resize(got);
    return bytes;
}

// Opens `path` for reading as a regular file (a FIFO or folder under the name gives nothing).
platform::UniqueFd OpenRegular(const std::string& path) {
    platform::UniqueFd fd;
    if (platform::OpenRegularFile(path, &fd) != 0) {
        return {};
    }
    return fd;
}

// Decodes the UTF-8 character at `text[pos]` into `code` and returns its length in bytes,
// or 0 when no valid character starts there (overlong forms and surrogates included).
std::size_t DecodeUtf8(std::string_view text, std::size_t pos, char32_t& code) {
    // Callers pass a `pos` inside the text, so the lead byte can be read without a check.
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[pos + i]); };
    const unsigned char lead = byte(0);
    std::size_t length = 0;
    // The smallest code that needs this many bytes. C0 80 would decode to 0, which is below 0x80,
    // and is refused as overlong.
    char32_t min = 0;
    if (lead < 0x80) {
        code = lead;
        return 1;
    }
    if ((lead & 0xE0) == 0xC0) {
        length = 2;
        code = lead & 0x1F;
        min = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3;
        code = lead & 0x0F;
        min = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4;
        code = lead & 0x07;
        min = 0x10000;
    } else {
        return 0;
    }
    // Must come before the loop, which would otherwise read past the end of a character cut short.
    if (pos + length > text.size()) {
        return 0;
    }
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(i) & 0xC0) != 0x80) {
            return 0;
        }
        // Each following byte adds six bits: for C3 A9 the lead gives 3, and 3 << 6 | 0x29 is
        // 0xE9.
        code = (code << 6) | (byte(i) & 0x3F);
    }
    if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
        return 0;
    }
    return length;
}

// Converts characters of `text` to bytes while they have one and fit `maxBytes`. Returns
// whether the whole text was converted.
bool ConvertEightBit(std::string_view text, std::size_t maxBytes, std::string& out) {
    std::size_t pos = 0;
    while (pos < text.size()) {
        char32_t code = 0;
        const std::size_t length = DecodeUtf8(text, pos, code);
        // The room is checked only when another character is waiting, so a text that fills
        // `maxBytes` exactly still counts as converted. On false, `out` keeps what was converted
        // so far.
        if (length == 0 || code > 0xFF || out.size() == maxBytes) {
            return false;
        }
        out += static_cast<char>(code);
        pos += length;
    }
    return true;
}

}  // namespace

// The order of these calls is the file layout and must match RecordFromBytes. Going field by field
// keeps the struct's padding and the host's byte order out of the file.
std::string RecordBytes(const WifiSettingsRecord& record) {
    std::string out;
    out.reserve(kRecordSize);
    PutU32(out, record.mode);
    PutField(out, record.standaloneSsid);
    PutField(out, record.standalonePassword);
    PutU32(out, record.standaloneSecurity);
    PutField(out, record.clientSsid);
    PutField(out, record.clientPassword);
    PutU32(out, record.clientSecurity);
    PutU32(out, record.clientAddressMode);
    PutU32(out, record.clientAddress);
    PutU32(out, record.reserved);
    return out;
}

WifiSettingsRecord RecordFromBytes(std::string_view bytes) {
    FieldReader in(bytes.substr(0, kRecordSize));
    WifiSettingsRecord record;
    record.mode = in.U32();
    record.standaloneSsid = in.Field();
    record.standalonePassword = in.Field();
    record.standaloneSecurity = in.U32();
    record.clientSsid = in.Field();
    record.clientPassword = in.Field();
    record.clientSecurity = in.U32();
    record.clientAddressMode = in.U32();
    record.clientAddress = in.U32();
    record.reserved = in.U32();
    return record;
}

std::uint32_t Djb2Hash(std::string_view bytes) {
    std::uint32_t hash = 5381;
    for (const char c : bytes) {
        // The byte is taken as unsigned so that values above 0x7F hash alike on every platform;
        // unsigned overflow gives the modulo. The single byte "a" (97) gives 5381 * 33 + 97 =
        // 177670.
        hash = hash * 33 + static_cast<unsigned char>(c);
    }
    return hash;
}

int ParseSettingsFile(std::string_view bytes, WifiSettingsRecord& record) {
    if (bytes.size() < kRecordSize) {
        return kSettingsTooShort;
    }
    // Filled before the hash is looked at, so the caller has the record even when the hash is
    // missing or wrong.
    record = RecordFromBytes(bytes);
    if (bytes.size() < kSettingsFileSize) {
        return kSettingsHashMissing;
    }
    std::uint32_t stored = 0;
    for (std::size_t i = 0; i < 4; ++i) {
        stored |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[kRecordSize + i]))
                  << (8 * i);
    }
    return stored == Djb2Hash(bytes.substr(0, kRecordSize)) ? kSettingsRead : kSettingsHashWrong;
}

platform::UniqueFd OpenSettingsFile(const std::string& folder) {
    return OpenRegular(folder + "/" + kSettingsPath);
}

int ReadSettingsFile(platform::UniqueFd file, WifiSettingsRecord& record) {
    if (!file) {
        return kNoSettingsFile;
    }
    const std::string bytes = ReadUpTo(file.Get(), kSettingsFileSize);
    file.Reset();
    return ParseSettingsFile(bytes, record);
}

int WriteSettingsFile(const WifiSettingsRecord& record, const std::string& folder) {
    std::string bytes = RecordBytes(record);
    // The hash is computed before PutU32 appends to the same string, so it covers just the 280
    // record bytes.
    PutU32(bytes, Djb2Hash(bytes));
    const std::string path = folder + "/" + kSettingsPath;
    // A slash is always found, since the path is joined with one. For folder "." this splits into
    // "./wifi" and "wifisettings.dat".
    const auto slash = path.rfind('/');
    platform::UniqueFd dir;
    if (const int e = platform::OpenFolder(path.substr(0, slash), false, &dir)) {
        return e;
    }
    const std::string name = path.substr(slash + 1);
    // A read-only settings file is one the owner keeps as it is: the safe write would rename
    // over it, where a plain "create or truncate" is refused.
    if (platform::IsReadOnlyFile(dir.Get(), name)) {
        return EACCES;
    }
    return platform::SafeWriteFileAt(dir.Get(), name, bytes);
}

void LoadDefaults(WifiSettingsRecord& record, std::string_view serial) {
    record = WifiSettingsRecord{};
    // SetFieldText refuses a text with a zero byte, so the serial is cut there first. With at most
    // 19 bytes left, the name has at most 25 and fits the field.
    serial = serial.substr(0, serial.find('\0'));
    serial = serial.substr(0, kMaxSerialBytes);
    SetFieldText(record.standaloneSsid, "VELQA-" + std::string(serial));
}

void CutLineEnd(TextField& field) {
    // Each search runs over the text as it stands, up to its first zero byte.
    for (const char lineEnd : {'\r', '\n'}) {
        // The end is searched again on each pass because a cut shortens the text. In "ab\r\ncd"
        // the '\r' becomes zero, and the '\n' behind it is then outside the text and stays.
        const auto end = std::find(field.begin(), field.end(), '\0');
        const auto found = std::find(field.begin(), end, lineEnd);
        if (found != end) {
            *found = '\0';
        }
    }
}

std::string FieldText(const TextField& field) {
    // A field read from a file may hold no zero byte; the text is then all 64 bytes.
    const auto end = std::find(field.begin(), field.end(), '\0');
    return std::string(field.begin(), end);
}

bool SetFieldText(TextField& field, std::string_view bytes) {
    // The limit of 63 bytes leaves room for the closing zero byte.
    if (bytes.size() >= kTextFieldSize || bytes.find('\0') != std::string_view::npos) {
        return false;
    }
    // Clearing the whole field first keeps the tail of a longer old text, such as a password, from
    // being written to the file.
    field.fill('\0');
    std::copy(bytes.begin(), bytes.end(), field.begin());
    return true;
}

WifiSettingsRecord LoadSettings(std::string_view serial, const std::string& folder) {
    WifiSettingsRecord record;
    platform::UniqueFd file = OpenSettingsFile(folder);
    if (!file) {
        LoadDefaults(record, serial);
        return record;
    }
    if (ReadSettingsFile(std::move(file), record) != kSettingsRead) {
        LoadDefaults(record, serial);
    }
    // After a failed read this also treats the default network name, since the serial in it may
    // contain a line end.
    for (TextField* field : {&record.standaloneSsid, &record.standalonePassword, &record.clientSsid,
                             &record.clientPassword}) {
        CutLineEnd(*field);
    }
    return record;
}

std::optional<std::string> EightBitFromUtf8(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    // A character takes at least one byte in UTF-8, so the text's own length is a limit that never
    // stops the conversion.
    if (!ConvertEightBit(text, text.size(), out)) {
        return std::nullopt;
    }
    return out;
}

std::string EightBitPrefix(std::string_view text, std::size_t maxBytes) {
    std::string out;
    // The result is ignored because the part converted before the stop is the answer.
    ConvertEightBit(text, maxBytes, out);
    return out;
}

std::string Utf8FromEightBit(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size() * 2);
    for (const char c : bytes) {
        const auto code = static_cast<unsigned char>(c);
        if (code < 0x80) {
            out += static_cast<char>(code);
        } else {
            // Codes 0x80 to 0xFF take two bytes: 0xE9 becomes C3 A9.
            out += static_cast<char>(0xC0 | (code >> 6));
            out += static_cast<char>(0x80 | (code & 0x3F));
        }
    }
    return out;
}

std::optional<std::string> ReadMacAddress(const std::string& folder) {
    const platform::UniqueFd fd = OpenRegular(folder + "/" + kMacAddressPath);
    if (!fd) {
        return std::nullopt;
    }
    // Enough raw bytes for 19 bytes of text even when every line end is CR LF.
    const std::string raw = ReadUpTo(fd.Get(), 2 * kMacAddressChars);
    std::string text;
    for (std::size_t i = 0; i < raw.size() && text.size() < kMacAddressChars; ++i) {
        char c = raw[i];
        // Only a '\r' directly before a '\n' is dropped; one standing alone is kept as text.
        if (c == '\r' && i + 1 < raw.size() && raw[i + 1] == '\n') {
            c = '\n';
            ++i;
        }
        // Added before the check for a line end, so the returned text includes its '\n'. A line of
        // 17 characters with CR LF gives 18.
        text += c;
        if (c == '\n') {
            break;
        }
    }
    // With no zero byte `find` returns npos, which `erase` would reject with an exception; the
    // minimum turns it into "erase nothing".
    text.erase(std::min(text.find('\0'), text.size()));
    if (text.empty()) {
        return std::nullopt;
    }
    return text;
}

}  // namespace card::wifi
