/*
 * Measures, cuts and repairs UTF-8 with one strict decoder, SequenceLength, and encodes wide text
 * as UTF-8. The loops over UTF-8 step by the decoder's length, or by one byte where it returns 0,
 * so they always advance and agree on what one character is. Utf8FromWide replaces what is no
 * character before AppendUtf8 encodes it.
 */
#include "platform/utf.h"

#include <cstdint>
#include <type_traits>

namespace platform {
namespace {

// Length of the valid UTF-8 sequence at `s[i]`, or 0 when it is not one.
std::size_t SequenceLength(std::string_view s, std::size_t i, std::uint32_t* codePoint) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) {
        *codePoint = b0;
        return 1;
    }
    std::size_t n;
    std::uint32_t cp;
    // The smallest code point that needs this many bytes; a lower result is an overlong form, such
    // as C0 80 for zero.
    std::uint32_t min;
    if ((b0 & 0xE0) == 0xC0) {
        n = 2, cp = b0 & 0x1F, min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        n = 3, cp = b0 & 0x0F, min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        n = 4, cp = b0 & 0x07, min = 0x10000;
    } else {
        return 0;
    }
    // A sequence cut off by the end of the text is invalid; this also keeps the reads below inside
    // `s`.
    if (i + n > s.size()) {
        return 0;
    }
    for (std::size_t k = 1; k < n; ++k) {
        const auto b = static_cast<unsigned char>(s[i + k]);
        if ((b & 0xC0) != 0x80) {
            return 0;
        }
        // Each trail byte adds six bits: E3 81 82 goes from 0x3 to 0xC1 to 0x3042.
        cp = (cp << 6) | (b & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        return 0;
    }
    *codePoint = cp;
    return n;
}

}  // namespace

std::size_t Utf16Length(std::string_view utf8) {
    std::size_t units = 0;
    for (std::size_t i = 0; i < utf8.size();) {
        std::uint32_t cp = 0;
        const std::size_t n = SequenceLength(utf8, i, &cp);
        // An invalid byte counts as one unit, the same as the U+FFFD that SanitizeUtf8 would put
        // in its place.
        units += (n != 0 && cp > 0xFFFF) ? 2 : 1;
        i += n == 0 ? 1 : n;
    }
    return units;
}

std::string CutToUtf16Units(std::string_view utf8, std::size_t units) {
    std::size_t used = 0;
    std::size_t i = 0;
    while (i < utf8.size()) {
        std::uint32_t cp = 0;
        const std::size_t n = SequenceLength(utf8, i, &cp);
        const std::size_t take = (n != 0 && cp > 0xFFFF) ? 2 : 1;
        // Stops at the first character that does not fit: with 2 units, "a" followed by U+1F600
        // needs 3, so only "a" is kept.
        if (used + take > units) {
            break;
        }
        used += take;
        i += n == 0 ? 1 : n;
    }
    return std::string(utf8.substr(0, i));
}

std::string SanitizeUtf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        std::uint32_t cp = 0;
        const std::size_t n = SequenceLength(bytes, i, &cp);
        if (n == 0) {
            out += "\xEF\xBF\xBD";
            ++i;
        } else {
            out.append(bytes.substr(i, n));
            i += n;
        }
    }
    return out;
}

namespace {

// Expects a code point up to 0x10FFFF that is no surrogate; it checks neither.
void AppendUtf8(std::uint32_t cp, std::string& out) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

}  // namespace

std::string Utf8FromWide(std::wstring_view wide) {
    std::string out;
    out.reserve(wide.size());
    // Units as unsigned numbers (wchar_t is signed on Linux): a negative one is no character.
    const auto unit = [&wide](std::size_t i) {
        return static_cast<std::uint32_t>(static_cast<std::make_unsigned_t<wchar_t>>(wide[i]));
    };
    for (std::size_t i = 0; i < wide.size(); ++i) {
        auto cp = unit(i);
        if constexpr (sizeof(wchar_t) == 2) {
            if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < wide.size()) {
                const auto low = unit(i + 1);
                if (low >= 0xDC00 && low <= 0xDFFF) {
                    // D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                    ++i;
                }
            }
        }
        // A surrogate still in `cp` here found no partner above.
        if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) {
            cp = 0xFFFD;
        }
        AppendUtf8(cp, out);
    }
    return out;
}

}  // namespace platform
