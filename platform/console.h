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

}  // namespace platform
