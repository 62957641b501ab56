// Which system a download is a program for, from its first bytes.
#include "update/program_system.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace {

using update::ProgramSystem;
using update::ProgramSystemOf;

// "MZ", the PE header's offset at 0x3C, and "PE\0\0" there (or `signature`), then `rest`.
std::string Pe(std::uint32_t offset = 0x80,
               const std::string& signature = std::string("PE\0\0", 4)) {
    // The offset field ends at 0x3F, so `offset` must be at least 0x40; a smaller one would make
    // the second resize cut the field off. With the default 0x80 the signature fills 0x80 to 0x83.
    std::string bytes = "MZ";
    bytes.resize(0x3C, '\x90');
    // Least significant byte first: 4092 is 0x0FFC and is stored as FC 0F 00 00.
    for (int i = 0; i < 4; ++i) {
        bytes += static_cast<char>((offset >> (8 * i)) & 0xFF);
    }
    bytes.resize(offset, '\0');
    return bytes + signature + std::string(512, 'x');
}

// EXPECT_EQ compares two const char* by address, not by text, so both sides of the check must come
// from this function.
const char* Name(ProgramSystem system) {
    switch (system) {
        case ProgramSystem::Undecided:
            return "undecided";
        case ProgramSystem::Linux:
            return "Linux";
        case ProgramSystem::Windows:
            return "Windows";
        case ProgramSystem::Other:
            return "other";
    }
    return "?";
}

struct Case {
    const char* what;
    std::string head;
    bool complete;
    ProgramSystem expected;
};

TEST(ProgramSystem, FirstBytesTellTheSystem) {
    const std::string pe = Pe();
    // The literal is split after \x7f because E is a hexadecimal digit and would be read as part
    // of the escape.
    const std::string elf = std::string("\x7f") + "ELF\x02\x01\x01" + std::string(100, '\0');
    // The cuts fall on field edges: 0x84 keeps the whole signature, 0x82 half of it, and 0x3F
    // lacks the last byte of the offset. A signature at 4092 ends at byte 4096 and still counts;
    // at 4093 it would end at 4097, and the answer is Other although the head holds those bytes.
    const Case cases[] = {
        {"ELF", elf, false, ProgramSystem::Linux},
        {"ELF magic alone",
         "\x7f"
         "ELF",
         false, ProgramSystem::Linux},
        {"PE", pe, false, ProgramSystem::Windows},
        {"PE, cut right after its signature", pe.substr(0, 0x84), false, ProgramSystem::Windows},
        {"PE header at the last offset probed", Pe(4092), false, ProgramSystem::Windows},
        // Not yet enough bytes, unless that is the whole file.
        {"nothing yet", "", false, ProgramSystem::Undecided},
        {"first byte of ELF", "\x7f", false, ProgramSystem::Undecided},
        {"first byte of MZ", "M", false, ProgramSystem::Undecided},
        {"MZ without the offset", pe.substr(0, 0x3F), false, ProgramSystem::Undecided},
        {"MZ, before the PE header", pe.substr(0, 0x82), false, ProgramSystem::Undecided},
        {"MZ, whole file before the PE header", pe.substr(0, 0x82), true, ProgramSystem::Other},
        {"empty file", "", true, ProgramSystem::Other},
        // Neither system's program.
        {"text", "#!/bin/sh\necho hi\n", false, ProgramSystem::Other},
        {"error page", "<html>not found</html>", false, ProgramSystem::Other},
        {"MZ with another header", Pe(0x80, std::string("NE\0\0", 4)), false, ProgramSystem::Other},
        {"PE header beyond the probe", Pe(4093), false, ProgramSystem::Other},
        {"PE offset far out", Pe(0x80).replace(0x3C, 4, "\xff\xff\xff\x7f"), false,
         ProgramSystem::Other},
        {"MZ and 4 KiB without a header", "MZ" + std::string(update::kProgramProbeBytes, '\0'),
         false, ProgramSystem::Other},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Name(c.expected), Name(ProgramSystemOf(c.head, c.complete))) << c.what;
    }
}

}  // namespace
