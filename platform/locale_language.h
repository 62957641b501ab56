#pragma once
// How POSIX systems tell the user-interface language: from the locale environment, as the C
// library chooses the language of messages.

#include <cstdint>

namespace platform {

// The language identifiers UserInterfaceLanguage gives here.
inline constexpr std::uint16_t kLocaleJapanese = 0x0411;
inline constexpr std::uint16_t kLocaleEnglish = 0x0409;

// The user-interface language from the locale environment, given the values of LANGUAGE,
// LC_ALL, LC_MESSAGES and LANG (null or "" when unset). The C library's rule for the
// language of messages is followed, kept simple:
// - the locale is the first non-empty of LC_ALL, LC_MESSAGES, LANG; none gives "C";
// - unless that locale is "C" or "POSIX", a non-empty LANGUAGE overrides it with the first
//   non-empty entry of its colon-separated list (LANGUAGE is ignored in the C locale);
// - a locale whose language part (the text before any '_', '.' or '@') is exactly "ja"
//   gives kLocaleJapanese; everything else, other East Asian languages included, gives
//   kLocaleEnglish.
// Locale aliases and whether the named locale is installed are not looked at.
std::uint16_t LanguageFromLocaleEnvironment(const char* language, const char* lcAll,
                                            const char* lcMessages, const char* lang);

}  // namespace platform
