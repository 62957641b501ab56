// Fuzz target: the reader of the WiFi settings file, from bytes and from an open file.

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "wifi/wifi_settings.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    wifi::WifiSettingsRecord record;
    const int result = wifi::ParseSettingsFile(bytes, record);
    const int expected = size < wifi::kRecordSize         ? wifi::kSettingsTooShort
                         : size < wifi::kSettingsFileSize ? wifi::kSettingsHashMissing
                                                          : result;
    if (result != expected || result > 0 || result < wifi::kSettingsHashWrong ||
        result == wifi::kNoSettingsFile) {
        __builtin_trap();
    }
    // Whatever was read as a record goes back out byte for byte.
    if (result != wifi::kSettingsTooShort &&
        wifi::RecordBytes(record) != bytes.substr(0, wifi::kRecordSize)) {
        __builtin_trap();
    }
    for (wifi::TextField* field : {&record.standaloneSsid, &record.standalonePassword,
                                   &record.clientSsid, &record.clientPassword}) {
        wifi::CutLineEnd(*field);
        if (wifi::FieldText(*field).find_first_of("\r\n") != std::string::npos) {
            __builtin_trap();
        }
    }

    platform::UniqueFd file(::memfd_create("wifisettings", MFD_CLOEXEC));
    if (file && ::write(file.Get(), data, size) == static_cast<ssize_t>(size) &&
        ::lseek(file.Get(), 0, SEEK_SET) == 0) {
        wifi::WifiSettingsRecord fromFile;
        if (wifi::ReadSettingsFile(std::move(file), fromFile) != result) {
            __builtin_trap();
        }
    }
    return 0;
}
