#pragma once
// The console that the console front end prints to.

namespace platform {

// Makes standard output and standard error reach the console the program was started from,
// in UTF-8. On POSIX systems they do already. A Windows GUI program (velqa.exe) has no
// console of its own: streams that were redirected (a pipe, a file) stay as they are, and
// the others are attached to the console of the process that started it, when it has one
// (a command prompt), with its escape sequences turned on; without one, output is dropped.
// Call once, at start-up, before anything is printed.
void UseStartingConsole();

// Whether there is a desktop to draw windows on: on POSIX systems an X or Wayland display
// (DISPLAY or WAYLAND_DISPLAY set), on Windows always.
bool HasDesktop();

// Whether an unattended run ("b") prints to the console rather than showing its window. On
// Windows, where a desktop is always there, it does when the program was started from a
// console (a command prompt, a script) or its output is redirected. On POSIX systems never:
// there the display decides.
bool BatchRunUsesConsole();

}  // namespace platform
