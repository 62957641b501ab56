#pragma once
// The drawn backend as the program starts it. The backend and the toolkit live in a module of
// their own whose bytes the program carries inside itself (the card holds one program file),
// so that a start in the console maps no toolkit library at all. This header includes no
// toolkit header.

#include <memory>

#include "ui/backend.h"

namespace ui::wx {

// Loads the module (once per process; it stays loaded) and makes the backend of real windows
// as MakeWxBackend does (wx_backend.h), on the calling thread, which becomes the
// user-interface thread. Returns null when the toolkit cannot start (no display), and when the
// module cannot be loaded (the toolkit's libraries are not installed): then it says why on
// standard error.
std::unique_ptr<Backend> LoadWxBackend(int argc, char** argv);

}  // namespace ui::wx
