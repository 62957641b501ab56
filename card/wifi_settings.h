#pragma once
// The device's WiFi settings file on the card, "wifi/wifisettings.dat": one
// WifiSettingsRecord (280 bytes, 32-bit little-endian integers) followed by the djb2 hash of
// those 280 bytes (4 bytes, little-endian). Bytes after the hash are ignored. And the
// device's MAC address text, "wifi/mac.txt", which is only read. Texts in the record are
// one byte per character, at most 63 bytes and always followed by a zero byte. Nothing here
// shows a message. Any thread; a record is a plain value.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/unique_fd.h"

namespace card::wifi {

inline constexpr std::size_t kRecordSize = 280;
inline constexpr std::size_t kSettingsFileSize = 284;  // record and hash
inline constexpr std::size_t kTextFieldSize = 64;
inline constexpr std::size_t kMaxSerialBytes = 19;     // of the serial in the default name
inline constexpr std::size_t kSerialNumberBytes = 20;  // of the serial the WiFi dialog gets
inline constexpr std::size_t kMacAddressChars = 19;
inline constexpr char kSettingsPath[] = "wifi/wifisettings.dat";
inline constexpr char kMacAddressPath[] = "wifi/mac.txt";

using TextField = std::array<char, kTextFieldSize>;

// Field offsets in the file: mode 0, standaloneSsid 4, standalonePassword 68,
// standaloneSecurity 132, clientSsid 136, clientPassword 200, clientSecurity 264,
// clientAddressMode 268, clientAddress 272, reserved 276.
struct WifiSettingsRecord {
    std::uint32_t mode = 0;  // 0 standalone, 1 client
    TextField standaloneSsid{};
    TextField standalonePassword{};
    std::uint32_t standaloneSecurity = 0;  // 0 open, 1 WPA, 2 WPA2
    TextField clientSsid{};
    TextField clientPassword{};
    std::uint32_t clientSecurity = 0;     // 0 open, 1 WPA, 2 WPA2
    std::uint32_t clientAddressMode = 0;  // 0 automatic (DHCP), 1 manual
    // IPv4 address, first number of the dotted form in the most significant byte.
    std::uint32_t clientAddress = 0;
    std::uint32_t reserved = 0;  // kept as read

    bool operator==(const WifiSettingsRecord&) const = default;
};

// The record's 280 bytes as stored in the file.
std::string RecordBytes(const WifiSettingsRecord& record);

// The record stored in the first 280 bytes of `bytes` (which must hold at least that many).
WifiSettingsRecord RecordFromBytes(std::string_view bytes);

// djb2 of `bytes`: start with 5381, then hash = hash * 33 + byte for each byte, modulo 2^32.
std::uint32_t Djb2Hash(std::string_view bytes);

// The results of reading the settings file.
inline constexpr int kSettingsRead = 0;
inline constexpr int kNoSettingsFile = -1;
inline constexpr int kSettingsTooShort = -2;  // fewer than 280 bytes
inline constexpr int kSettingsHashMissing = -3;
inline constexpr int kSettingsHashWrong = -4;

// Reads a record from the settings file's bytes. Returns 0 when the record is whole and its
// hash matches, -2, -3 or -4 otherwise (see above). On 0, -3 and -4 `record` holds the 280
// bytes read; on -2 it is unchanged.
int ParseSettingsFile(std::string_view bytes, WifiSettingsRecord& record);

// Opens the settings file in `folder` for reading; an empty descriptor when it cannot be.
platform::UniqueFd OpenSettingsFile(const std::string& folder = ".");

// Reads a record from the opened settings `file` and closes it. -1 when `file` is empty
// (there is no file), otherwise as ParseSettingsFile (a read error counts as the end).
int ReadSettingsFile(platform::UniqueFd file, WifiSettingsRecord& record);

// Writes `record` and its hash as the settings file in `folder`, replacing the old file
// atomically. The "wifi" folder is not created, and a read-only settings file is not replaced.
// Returns 0 or an errno value (ENOENT when the folder is missing, EACCES for a read-only
// file); on failure the old file is left as it was.
int WriteSettingsFile(const WifiSettingsRecord& record, const std::string& folder = ".");

// Fills `record` with the defaults: all zero, and the standalone network name "VELQA-"
// followed by `serial` (one byte per character; cut at its first zero byte and to 19 bytes).
void LoadDefaults(WifiSettingsRecord& record, std::string_view serial);

// Cuts a text field at its first carriage return and then at its first line feed (each one
// found becomes a zero byte).
void CutLineEnd(TextField& field);

// The text of a field: its bytes up to the first zero byte.
std::string FieldText(const TextField& field);

// Stores `bytes` (one byte per character) and a zero byte in `field`, zeroing the rest.
// Refuses (false, field unchanged) a text of 64 bytes or more, or one holding a zero byte.
bool SetFieldText(TextField& field, std::string_view bytes);

// The record the WiFi dialog starts from, found in `folder` (the card): when the settings
// file opens, the record it holds, or the defaults for `serial` on any other result than 0
// (a partly read record is replaced whole); then CutLineEnd on the four text fields. When the
// file does not open, the defaults for `serial`.
WifiSettingsRecord LoadSettings(std::string_view serial, const std::string& folder = ".");

// Text fields hold one byte per character: U+0000 to U+00FF, each as the byte of its value.
// The 8-bit form of the UTF-8 `text`; nothing when it holds a character above U+00FF or is
// not valid UTF-8.
std::optional<std::string> EightBitFromUtf8(std::string_view text);

// The 8-bit form of the longest start of the UTF-8 `text` that fits `maxBytes` bytes and
// holds no character above U+00FF: the conversion stops at the first character that has no
// byte (or at a byte that is not valid UTF-8), never in the middle of a character.
std::string EightBitPrefix(std::string_view text, std::size_t maxBytes);

// The UTF-8 text of 8-bit `bytes`: each byte becomes the character of its value.
std::string Utf8FromEightBit(std::string_view bytes);

// The start of "wifi/mac.txt" in `folder`: the first line read as text (CR LF counts as LF),
// at most 19 bytes, a line end that fits included, up to its first zero byte. Nothing when
// the file is missing or this gives no text.
std::optional<std::string> ReadMacAddress(const std::string& folder = ".");

}  // namespace card::wifi
