#pragma once
// The console that the console front end prints to, and the questions it may ask there.

#include <optional>
#include <string>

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

// Whether the program may ask its user on the terminal: standard input is a terminal and the
// program is that terminal's foreground job (not started in the background with "&", not
// detached from it as a restarted client is). On Windows never: a window program shares the
// command prompt's input with the prompt itself.
bool CanAskOnTerminal();

// Prints `prompt` to standard error and reads one line from standard input, without the
// line end. With `echo` false the typed characters are not shown (a password); the terminal's
// settings come back whatever happens, also when the program is interrupted meanwhile (the
// interrupt then ends it as usual). Nothing when input ends before a line does, or fails.
// User-interface thread, before any worker runs.
std::optional<std::string> AskOnTerminal(const std::string& prompt, bool echo);

}  // namespace platform
