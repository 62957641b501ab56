/*
 * Reports the user's Windows interface language as a 16-bit language identifier.
 */
#include "platform/ui_language.h"

#include <windows.h>

namespace platform {

std::uint16_t UserInterfaceLanguage() {
    return ::GetUserDefaultUILanguage();
}

}  // namespace platform
