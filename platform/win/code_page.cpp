#include "platform/code_page.h"

#include <windows.h>

#include "platform/win/win_util.h"

namespace platform {
namespace {

void AppendReplacement(std::string& out) {
    out += "\xEF\xBF\xBD";
}

// `piece` of `codePage` as UTF-16, or nothing when the page cannot read it whole.
std::optional<std::wstring> Convert(UINT codePage, std::string_view piece) {
    const int size = static_cast<int>(piece.size());
    const int n =
        ::MultiByteToWideChar(codePage, MB_ERR_INVALID_CHARS, piece.data(), size, nullptr, 0);
    if (n <= 0) {
        return std::nullopt;
    }
    std::wstring wide(static_cast<std::size_t>(n), L'\0');
    ::MultiByteToWideChar(codePage, MB_ERR_INVALID_CHARS, piece.data(), size, wide.data(), n);
    return wide;
}

}  // namespace

CodePageConverters::~CodePageConverters() = default;

std::optional<std::string> CodePageConverters::Decode(int codePage, std::string_view bytes) {
    const auto page = static_cast<UINT>(codePage);
    if (codePage <= 0 || !::IsValidCodePage(page)) {
        return std::nullopt;
    }
    if (bytes.empty()) {
        return std::string();
    }
    if (const auto whole = Convert(page, bytes)) {
        return win::Narrow(*whole);
    }
    // Some sequence is invalid: character by character, one replacement per byte that does
    // not read (a lead byte takes its trail byte along in a double-byte page).
    CPINFO info{};
    const bool doubleByte = ::GetCPInfo(page, &info) && info.MaxCharSize == 2;
    std::string out;
    for (std::size_t i = 0; i < bytes.size();) {
        const auto lead = static_cast<BYTE>(bytes[i]);
        const std::size_t length =
            doubleByte && ::IsDBCSLeadByteEx(page, lead) && i + 1 < bytes.size() ? 2 : 1;
        if (const auto one = Convert(page, bytes.substr(i, length))) {
            out += win::Narrow(*one);
            i += length;
        } else {
            AppendReplacement(out);
            ++i;
        }
    }
    return out;
}

}  // namespace platform
