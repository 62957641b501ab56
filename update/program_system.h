#pragma once
// Which system a program is made for, told from its first bytes: the self-update stops a
// download that shows a program for another system before it is written anywhere. Any thread.

#include <cstddef>
#include <string_view>

namespace update {

enum class ProgramSystem {
    Undecided,  // too few bytes yet
    Linux,      // a 64-bit little-endian ELF file for x86-64 ("\x7f" "ELF", class 2, data 1,
                // machine 62)
    Windows,    // a PE program for AMD64: "MZ", at 0x3C the offset of the "PE\0\0" header,
                // and machine 0x8664 after it
    Other,      // anything else: another processor, a script, a PE header further in than
                // kProgramProbeBytes
};

// How many of the first bytes are enough to tell.
inline constexpr std::size_t kProgramProbeBytes = 4096;

// The system of the program that begins with `head`. Undecided only while `head` is shorter
// than kProgramProbeBytes and could still become one of the two; `complete` says that `head`
// is the whole file, which always decides.
ProgramSystem ProgramSystemOf(std::string_view head, bool complete);

// The system this program runs on (Linux or Windows).
ProgramSystem ThisProgramSystem();

}  // namespace update
