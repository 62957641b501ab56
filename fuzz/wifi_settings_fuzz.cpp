// Fuzz target: the reader of the WiFi settings file, from bytes and from an open file.

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "card/wifi_settings.h"

// Parses the input from memory, then again through a descriptor, and traps when the two results
// differ. In between, the result must fit the input's size, the record must give back its bytes,
// and no text field may keep a line break once cut.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    card::wifi::WifiSettingsRecord record;
    const int result = card::wifi::ParseSettingsFile(bytes, record);
    // From kSettingsFileSize bytes on, size no longer settles the result, so it is compared with
    // itself and only the range test below binds.
    const int expected = size < card::wifi::kRecordSize         ? card::wifi::kSettingsTooShort
                         : size < card::wifi::kSettingsFileSize ? card::wifi::kSettingsHashMissing
                                                                : result;
    if (result != expected || result > 0 || result < card::wifi::kSettingsHashWrong ||
        result == card::wifi::kNoSettingsFile) {
        __builtin_trap();
    }
    // Whatever was read as a record goes back out byte for byte.
    if (result != card::wifi::kSettingsTooShort &&
        card::wifi::RecordBytes(record) != bytes.substr(0, card::wifi::kRecordSize)) {
        __builtin_trap();
    }
    for (card::wifi::TextField* field : {&record.standaloneSsid, &record.standalonePassword,
                                         &record.clientSsid, &record.clientPassword}) {
        // Changes the record in place, so it has to follow the byte comparison above.
        card::wifi::CutLineEnd(*field);
        if (card::wifi::FieldText(*field).find_first_of("\r\n") != std::string::npos) {
            __builtin_trap();
        }
    }

    platform::UniqueFd file(::memfd_create("wifisettings", MFD_CLOEXEC));
    // A failed or short write skips the comparison, as the file would not hold the whole input.
    if (file && ::write(file.Get(), data, size) == static_cast<ssize_t>(size) &&
        ::lseek(file.Get(), 0, SEEK_SET) == 0) {
        card::wifi::WifiSettingsRecord fromFile;
        if (card::wifi::ReadSettingsFile(std::move(file), fromFile) != result) {
            __builtin_trap();
        }
    }
    return 0;
}
