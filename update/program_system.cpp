/*
 * Tells a program's system from its header fields, each checked for having arrived before it is
 * read. ProgramSystemOf tries the ELF signature first, then the DOS one and the PE header it
 * points to. No state is kept between calls, so a longer head is judged again from its first byte.
 */
#include "update/program_system.h"

#include <cstdint>

namespace update {
namespace {

// Split in two because \x would take the E as one more hexadecimal digit.
constexpr std::string_view kElfMagic =
    "\x7f"
    "ELF";
constexpr std::size_t kElfClassAt = 4;     // 2: 64-bit
constexpr std::size_t kElfDataAt = 5;      // 1: little-endian
constexpr std::size_t kElfMachineAt = 18;  // 62: x86-64, little-endian 16 bits
constexpr std::size_t kElfDecidedAt = kElfMachineAt + 2;
constexpr std::string_view kDosMagic = "MZ";
// The length is given because a view made from the pointer alone would end at the first zero byte.
constexpr std::string_view kPeMagic{"PE\0\0", 4};
constexpr std::size_t kPeOffsetAt = 0x3C;
constexpr std::uint16_t kMachineX8664 = 62;
constexpr std::uint16_t kMachineAmd64 = 0x8664;

std::uint32_t LittleEndian(std::string_view bytes) {
    std::uint32_t value = 0;
    // Goes from the last byte down: 64 86 gives 0x86, then 0x8664. The cast keeps bytes from 0x80
    // up from being sign-extended.
    for (std::size_t i = bytes.size(); i-- > 0;) {
        value = (value << 8) | static_cast<unsigned char>(bytes[i]);
    }
    return value;
}

}  // namespace

ProgramSystem ProgramSystemOf(std::string_view head, bool complete) {
    // Missing bytes leave the answer open while more may come; once the file or the 4096 bytes are
    // complete, the verdict stands.
    const auto undecidedOr = [&](ProgramSystem verdict) {
        return complete || head.size() >= kProgramProbeBytes ? verdict : ProgramSystem::Undecided;
    };
    if (head.size() < kElfMagic.size() && kElfMagic.starts_with(head) && !complete) {
        return ProgramSystem::Undecided;  // "\x7f", "MZ": both still open
    }
    if (head.starts_with(kElfMagic)) {
        // Each byte decides as soon as it is there: a 32-bit or big-endian file needs no more.
        if ((head.size() > kElfClassAt && head[kElfClassAt] != 2) ||
            (head.size() > kElfDataAt && head[kElfDataAt] != 1)) {
            return ProgramSystem::Other;
        }
        if (head.size() < kElfDecidedAt) {
            return undecidedOr(ProgramSystem::Other);
        }
        return LittleEndian(head.substr(kElfMachineAt, 2)) == kMachineX8664 ? ProgramSystem::Linux
                                                                            : ProgramSystem::Other;
    }
    if (!head.starts_with(kDosMagic)) {
        return head.size() < kDosMagic.size() && kDosMagic.starts_with(head)
                   ? undecidedOr(ProgramSystem::Other)
                   : ProgramSystem::Other;
    }
    if (head.size() < kPeOffsetAt + 4) {
        return undecidedOr(ProgramSystem::Other);
    }
    const std::uint32_t offset = LittleEndian(head.substr(kPeOffsetAt, 4));
    // At most 4090, so that signature and machine number end within the 4096 bytes; this also
    // keeps the sums below from overflowing.
    if (offset > kProgramProbeBytes - kPeMagic.size() - 2) {
        return ProgramSystem::Other;
    }
    if (head.size() < offset + kPeMagic.size()) {
        return undecidedOr(ProgramSystem::Other);
    }
    if (head.substr(offset, kPeMagic.size()) != kPeMagic) {
        return ProgramSystem::Other;
    }
    if (head.size() < offset + kPeMagic.size() + 2) {
        return undecidedOr(ProgramSystem::Other);
    }
    return LittleEndian(head.substr(offset + kPeMagic.size(), 2)) == kMachineAmd64
               ? ProgramSystem::Windows
               : ProgramSystem::Other;
}

ProgramSystem ThisProgramSystem() {
#ifdef _WIN32
    return ProgramSystem::Windows;
#else
    return ProgramSystem::Linux;
#endif
}

}  // namespace update
