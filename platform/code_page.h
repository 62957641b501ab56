#pragma once
// Text in Windows code pages (the 8-bit text of RTF documents: Shift-JIS, Windows-1251, ...)
// decoded with the system's own converters: iconv on POSIX systems, MultiByteToWideChar on
// Windows.

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

// The converters of one reader, made on first use of each code page and kept for its life.
// One thread at a time per object.
class CodePageConverters {
  public:
    CodePageConverters() = default;
    ~CodePageConverters();
    CodePageConverters(const CodePageConverters&) = delete;
    CodePageConverters& operator=(const CodePageConverters&) = delete;

    // `bytes` of the Windows code page `codePage` as UTF-8. A byte sequence the page cannot
    // read becomes one U+FFFD per byte it takes. Nothing when this system has no converter
    // for the page.
    std::optional<std::string> Decode(int codePage, std::string_view bytes);

  private:
    std::map<int, void*> m_converters;  // iconv_t on POSIX systems; unused on Windows
};

}  // namespace platform
