/*
 * Picks the interface language from locale environment strings. The first non-empty of LC_ALL,
 * LC_MESSAGES and LANG gives the locale, and the first entry of LANGUAGE may then replace it. What
 * remains is cut down to its language part and compared with "ja"; everything else gives English.
 * UserInterfaceLanguage only supplies the environment, so the choice itself depends on nothing but
 * its arguments.
 */
#include "platform/ui_language.h"

#include <cstdlib>
#include <string_view>

#include "platform/locale_language.h"

namespace platform {
namespace {

bool IsEmpty(const char* value) {
    return value == nullptr || *value == '\0';
}

// The first non-empty entry of a colon-separated list, or "" when there is none.
std::string_view FirstListEntry(std::string_view list) {
    while (!list.empty()) {
        const auto colon = list.find(':');
        const auto entry = list.substr(0, colon);
        if (!entry.empty()) {
            return entry;
        }
        if (colon == std::string_view::npos) {
            break;
        }
        // Drops the empty entry with its colon: "::ja:en" gives "ja" on the third round.
        list.remove_prefix(colon + 1);
    }
    return {};
}

}  // namespace

std::uint16_t LanguageFromLocaleEnvironment(const char* language, const char* lcAll,
                                            const char* lcMessages, const char* lang) {
    std::string_view locale = "C";
    for (const char* value : {lcAll, lcMessages, lang}) {
        if (!IsEmpty(value)) {
            locale = value;
            break;
        }
    }
    // The C library ignores LANGUAGE while messages are in the C locale.
    if (locale != "C" && locale != "POSIX" && !IsEmpty(language)) {
        // Later entries are not considered: "de:ja" gives English.
        if (const auto entry = FirstListEntry(language); !entry.empty()) {
            locale = entry;
        }
    }
    // language[_territory][.codeset][@modifier]
    const auto languagePart = locale.substr(0, locale.find_first_of("_.@"));
    return languagePart == "ja" ? kLocaleJapanese : kLocaleEnglish;
}

std::uint16_t UserInterfaceLanguage() {
    return LanguageFromLocaleEnvironment(std::getenv("LANGUAGE"), std::getenv("LC_ALL"),
                                         std::getenv("LC_MESSAGES"), std::getenv("LANG"));
}

}  // namespace platform
