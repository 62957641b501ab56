/*
 * Tells the system of a program from a growing prefix of its bytes, so a caller can ask again as
 * more arrive until the answer is no longer Undecided.
 */
#include "update/program_system.h"

#include <cstdint>

namespace update {
namespace {

constexpr std::string_view kElfMagic =
    "\x7f"
    "ELF";
constexpr std::string_view kDosMagic = "MZ";
constexpr std::string_view kPeMagic{"PE\0\0", 4};
constexpr std::size_t kPeOffsetAt = 0x3C;

}  // namespace

ProgramSystem ProgramSystemOf(std::string_view head, bool complete) {
    const auto undecidedOr = [&](ProgramSystem verdict) {
        return complete || head.size() >= kProgramProbeBytes ? verdict : ProgramSystem::Undecided;
    };
    // An empty head also counts as a start of the ELF mark and stays undecided unless it is
    // complete.
    if (head.size() < kElfMagic.size() && kElfMagic.starts_with(head) && !complete) {
        return ProgramSystem::Undecided;  // "\x7f", "MZ": both still open
    }
    if (head.starts_with(kElfMagic)) {
        return ProgramSystem::Linux;
    }
    if (!head.starts_with(kDosMagic)) {
        return head.size() < kDosMagic.size() && kDosMagic.starts_with(head)
                   ? undecidedOr(ProgramSystem::Other)
                   : ProgramSystem::Other;
    }
    if (head.size() < kPeOffsetAt + 4) {
        return undecidedOr(ProgramSystem::Other);
    }
    // The offset is little-endian, so the highest byte is read first: 80 00 00 00 gives 0x80, or
    // 128.
    std::uint32_t offset = 0;
    for (std::size_t i = 4; i-- > 0;) {
        offset = (offset << 8) | static_cast<unsigned char>(head[kPeOffsetAt + i]);
    }
    // The largest offset let through is 4092, whose four header bytes end exactly at the probe
    // limit. This also keeps the sum below from overflowing.
    if (offset > kProgramProbeBytes - kPeMagic.size()) {
        return ProgramSystem::Other;
    }
    if (head.size() < offset + kPeMagic.size()) {
        return undecidedOr(ProgramSystem::Other);
    }
    return head.substr(offset, kPeMagic.size()) == kPeMagic ? ProgramSystem::Windows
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
