/*
 * Works on the names alone and asks no file system. Each name goes through one folded form, with
 * ASCII letters in capitals and the dots and spaces at its end gone. The short-name and device
 * checks build on that form, so their tables and digit sets need only capitals. No state is kept
 * between calls.
 */
#include "platform/file_names.h"

#include <array>

namespace platform {
namespace {

// UTF-8 of the lower-case letters whose capitals are ASCII: dotless i (U+0131) and long s
// (U+017F). Windows' and exFAT's case tables fold them into I and S.
constexpr std::string_view kDotlessI = "\xC4\xB1";
// Like dotless i this takes two bytes, which is the step ComparableName makes after either letter.
constexpr std::string_view kLongS = "\xC5\xBF";

// Uses no locale, and bytes from 0x80 up pass unchanged, so other UTF-8 sequences stay whole.
char Upper(char c) {
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

std::string_view DropTrailingDotsAndSpaces(std::string_view name) {
    while (!name.empty() && (name.back() == '.' || name.back() == ' ')) {
        name.remove_suffix(1);
    }
    return name;
}

}  // namespace

std::string ComparableName(std::string_view component) {
    component = DropTrailingDotsAndSpaces(component);
    std::string out;
    out.reserve(component.size());
    for (std::size_t i = 0; i < component.size();) {
        const std::string_view rest = component.substr(i);
        // A lead byte (C4, C5) never occurs inside another UTF-8 character, so a match starts at a
        // character.
        if (rest.starts_with(kDotlessI) || rest.starts_with(kLongS)) {
            out += rest.starts_with(kDotlessI) ? 'I' : 'S';
            i += 2;
        } else {
            out += Upper(component[i]);
            ++i;
        }
    }
    return out;
}

bool CouldBeShortNameOf(std::string_view component, std::string_view longName) {
    const std::string shortName = ComparableName(component);
    const std::string full = ComparableName(longName);
    // Without a dot this is npos, and substr(0, npos) then takes the whole name as the stem.
    const auto dot = shortName.rfind('.');
    const std::string_view shortStem = std::string_view(shortName).substr(0, dot);
    const std::string_view shortExtension =
        dot == std::string::npos ? std::string_view() : std::string_view(shortName).substr(dot + 1);
    const auto tilde = shortStem.rfind('~');
    // "VELQA~1" has its tilde at 5 and a size of 7, leaving one digit; "VELQA~" leaves none and is
    // refused.
    if (tilde == std::string_view::npos || tilde == 0 || tilde > 6 ||
        shortStem.size() - tilde < 2 || shortStem.size() > 8 ||
        shortStem.find_first_not_of("0123456789", tilde + 1) != std::string_view::npos) {
        return false;
    }
    const std::string_view prefix = shortStem.substr(0, tilde);

    // The long name as 8.3 sees it: its extension after the last dot, its stem without the
    // dots and spaces that a short name drops.
    const auto longDot = full.rfind('.');
    std::string longStem;
    for (const char c : std::string_view(full).substr(0, longDot)) {
        if (c != '.' && c != ' ') {
            longStem += c;
        }
    }
    const std::string_view longExtension = longDot == std::string::npos
                                               ? std::string_view()
                                               : std::string_view(full).substr(longDot + 1, 3);
    if (shortExtension != longExtension) {
        return false;
    }
    const auto hex = [](std::string_view text) {
        return text.find_first_not_of("0123456789ABCDEF") == std::string_view::npos;
    };
    // For "NE1A2B~1" the prefix is NE1A2B: 1A2B is hexadecimal, so only NE must start the long
    // stem.
    return longStem.starts_with(prefix) || (prefix.size() == 6 && hex(prefix.substr(2)) &&
                                            longStem.starts_with(prefix.substr(0, 2)));
}

bool IsDeviceName(std::string_view component) {
    std::string_view stem = DropTrailingDotsAndSpaces(component);
    // The first dot counts here, not the last: "nul.tar.gz" gives "nul". In "nul .txt" a space is
    // left before the dot, which the loop below removes.
    stem = stem.substr(0, stem.find('.'));
    while (!stem.empty() && stem.back() == ' ') {
        stem.remove_suffix(1);
    }
    const std::string upper = ComparableName(stem);
    constexpr std::array<std::string_view, 6> kNames = {"CON", "PRN",    "AUX",
                                                        "NUL", "CONIN$", "CONOUT$"};
    for (const std::string_view name : kNames) {
        if (upper == name) {
            return true;
        }
    }
    // A bare "COM" is no device, and "COM10" fails below because its number has two characters.
    if (upper.size() < 4 || (!upper.starts_with("COM") && !upper.starts_with("LPT"))) {
        return false;
    }
    // A digit, or a superscript one, two or three (U+00B9, U+00B2, U+00B3).
    const std::string_view number = std::string_view(upper).substr(3);
    // The superscript digits take two bytes each in UTF-8, so they are compared as strings.
    return (number.size() == 1 && number[0] >= '0' && number[0] <= '9') || number == "\xC2\xB9" ||
           number == "\xC2\xB2" || number == "\xC2\xB3";
}

}  // namespace platform
