#pragma once
// The window layer drawn by Windows itself: every dialog is its template from res/ as an
// extended dialog resource (ui/win32/dialog_resource.h), run by DialogBoxIndirectParamW, so
// that dialog units, the font and the dialog manager's keyboard handling are Windows' own.
// The dialog classes run unchanged: each control's state is mirrored onto its window, and
// what the user changes (text, checks) is stored back before the handlers run.
//
// Posted tasks (PostMessage, ShowDlgItem, a worker's message box) travel through
// PostMessageW to a message-only window of the user-interface thread, so that every modal
// loop (a dialog's, a message box's, the save dialog's) runs them in order. Message boxes are
// MessageBoxW, titled with the executable's base name; the save dialog is GetSaveFileNameW
// (asks before overwriting, leaves the current directory as it is); documents open with
// ShellExecuteW "open". Rich edit controls are Msftedit's; their document is streamed in with
// EM_STREAMIN, as the dialog gave it.

#include <memory>

#include "ui/backend.h"

namespace ui::win32 {

// The backend, or null when the user-interface thread's windows cannot be made. Call on the
// thread that will run the dialogs.
std::unique_ptr<Backend> MakeWin32Backend();

// The window of the open dialog `dialog`, or null (tests).
void* WindowOf(const class ::ui::CDialog& dialog);

}  // namespace ui::win32
