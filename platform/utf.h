#pragma once
// UTF-8 helpers. Texts are UTF-8 inside the program; where a limit is counted in UTF-16
// units (field lengths, the module path, file names) these helpers count and cut in them.

#include <cstddef>
#include <string>
#include <string_view>

namespace platform {

// Number of UTF-16 units the UTF-8 text takes (a character above U+FFFF takes two). Bytes
// that are not valid UTF-8 count as one replacement character each.
std::size_t Utf16Length(std::string_view utf8);

// The longest prefix of `utf8` that takes at most `units` UTF-16 units, never splitting a
// character.
std::string CutToUtf16Units(std::string_view utf8, std::size_t units);

// `bytes` as valid UTF-8: every byte sequence that is not valid UTF-8 becomes U+FFFD.
std::string SanitizeUtf8(std::string_view bytes);

// A wide text (UTF-16 where wchar_t has 16 bits, as on Windows; UTF-32 elsewhere) as UTF-8:
// an unpaired surrogate or a value beyond U+10FFFF becomes U+FFFD.
std::string Utf8FromWide(std::wstring_view wide);

}  // namespace platform
