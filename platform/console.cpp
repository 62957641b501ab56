#include "platform/console.h"

namespace platform {

void UseStartingConsole() {
    // Standard output and error are the terminal's, or where they were redirected.
}

}  // namespace platform
