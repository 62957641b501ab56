#include "platform/console.h"

#include <cstdlib>

namespace platform {

void UseStartingConsole() {
    // Standard output and error are the terminal's, or where they were redirected.
}

bool HasDesktop() {
    const char* display = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    return (display != nullptr && *display != '\0') || (wayland != nullptr && *wayland != '\0');
}

bool BatchRunUsesConsole() {
    return false;
}

}  // namespace platform
