// Which system a download is a program for, from its first bytes.
#include "update/program_system.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace {

using update::ProgramSystem;
using update::ProgramSystemOf;

// "MZ", the PE header's offset at 0x3C, and "PE\0\0" there (or `signature`), the machine
// (AMD64 unless told), then more.
std::string Pe(std::uint32_t offset = 0x80, const std::string& signature = std::string("PE\0\0", 4),
               const std::string& machine = "\x64\x86") {
    std::string bytes = "MZ";
    bytes.resize(0x3C, '\x90');
    for (int i = 0; i < 4; ++i) {
        bytes += static_cast<char>((offset >> (8 * i)) & 0xFF);
    }
    bytes.resize(offset, '\0');
    return bytes + signature + machine + std::string(512, 'x');
}

// An ELF header's first 20 bytes with class, data and machine as told (x86-64 unless told).
std::string Elf(char elfClass = 2, char data = 1,
                const std::string& machine = std::string("\x3e\0", 2)) {
    std::string bytes = std::string("\x7f") + "ELF" + elfClass + data + '\x01';
    bytes.resize(16, '\0');
    bytes += std::string("\x02\x00", 2) + machine;
    return bytes + std::string(100, '\0');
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
    const std::string elf = Elf();
    const Case cases[] = {
        {"ELF for x86-64", elf, false, ProgramSystem::Linux},
        {"ELF header alone", elf.substr(0, 20), false, ProgramSystem::Linux},
        {"PE for AMD64", pe, false, ProgramSystem::Windows},
        {"PE, cut right after its machine", pe.substr(0, 0x86), false, ProgramSystem::Windows},
        {"PE header at the last offset probed", Pe(4090), false, ProgramSystem::Windows},
        // Not yet enough bytes, unless that is the whole file.
        {"nothing yet", "", false, ProgramSystem::Undecided},
        {"first byte of ELF", "\x7f", false, ProgramSystem::Undecided},
        {"ELF magic alone",
         "\x7f"
         "ELF",
         false, ProgramSystem::Undecided},
        {"ELF before its machine", elf.substr(0, 19), false, ProgramSystem::Undecided},
        {"first byte of MZ", "M", false, ProgramSystem::Undecided},
        {"MZ without the offset", pe.substr(0, 0x3F), false, ProgramSystem::Undecided},
        {"MZ, before the PE header", pe.substr(0, 0x82), false, ProgramSystem::Undecided},
        {"PE before its machine", pe.substr(0, 0x85), false, ProgramSystem::Undecided},
        {"MZ, whole file before the PE header", pe.substr(0, 0x82), true, ProgramSystem::Other},
        {"ELF magic as the whole file",
         "\x7f"
         "ELF",
         true, ProgramSystem::Other},
        {"empty file", "", true, ProgramSystem::Other},
        // Programs for another processor: refused as soon as the byte that says so is there.
        {"32-bit ELF", Elf(1).substr(0, 5), false, ProgramSystem::Other},
        {"big-endian ELF", Elf(2, 2).substr(0, 6), false, ProgramSystem::Other},
        {"ELF for AArch64", Elf(2, 1, std::string("\xb7\0", 2)), false, ProgramSystem::Other},
        {"ELF for i386", Elf(1, 1, std::string("\x03\0", 2)), false, ProgramSystem::Other},
        {"PE for ARM64", Pe(0x80, std::string("PE\0\0", 4), "\x64\xaa"), false,
         ProgramSystem::Other},
        {"PE for i386", Pe(0x80, std::string("PE\0\0", 4), "\x4c\x01"), false,
         ProgramSystem::Other},
        // Neither system's program.
        {"text", "#!/bin/sh\necho hi\n", false, ProgramSystem::Other},
        {"error page", "<html>not found</html>", false, ProgramSystem::Other},
        {"MZ with another header", Pe(0x80, std::string("NE\0\0", 4)), false, ProgramSystem::Other},
        {"MZ with another header, before its machine",
         Pe(0x80, std::string("NE\0\0", 4)).substr(0, 0x84), false, ProgramSystem::Other},
        {"PE header beyond the probe", Pe(4091), false, ProgramSystem::Other},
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
