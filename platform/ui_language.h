#pragma once
// The desktop's user-interface language, which chooses the program's text table.

#include <cstdint>

namespace platform {

// The user's interface language as a Windows language identifier (0x0411 is Japanese). On
// Windows, GetUserDefaultUILanguage; elsewhere the language of messages in the locale
// environment, by LanguageFromLocaleEnvironment (platform/locale_language.h). Any thread.
std::uint16_t UserInterfaceLanguage();

}  // namespace platform
