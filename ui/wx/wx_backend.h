#pragma once
// The drawn backend of the window layer: real windows with wxWidgets (GTK). Every dialog is
// built from its template with each control at its template position and size, converted with
// dialog units of the font the dialog actually uses; posted tasks run through the toolkit's
// event queue in the order posted; message boxes, the save-file dialog and opening documents
// are the desktop's. This header includes no wxWidgets header, so the program's start-up code
// can choose the backend without depending on the toolkit.

#include <memory>

#include "ui/backend.h"

namespace ui::wx {

// Starts wxWidgets for the process (once; later calls reuse it) on the calling thread, which
// becomes the user-interface thread, and returns a backend that draws on the display. The
// toolkit runs no main loop of its own: events are handled while a dialog or box is modal.
// Returns null when the toolkit cannot start (no display). Every window carries the
// application icon.
std::unique_ptr<Backend> MakeWxBackend(int argc, char** argv);

}  // namespace ui::wx
