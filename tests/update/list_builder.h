#pragma once
// Builders for file lists in tests: records for given contents, the wire answer of
// "/script/update.php", the bytes of "ver.dat", and MD5 of test contents.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "card/file_record.h"
#include "platform/md5.h"

namespace update_test {

// The system's MD5 (tests/platform/md5_test.cpp holds it to RFC 1321).
inline std::array<std::uint8_t, 16> Md5(std::string_view bytes) {
    std::array<std::uint8_t, 16> out{};
    platform::Md5 md5;
    md5.Update(bytes.data(), bytes.size());
    md5.Final(out.data());
    return out;
}

inline std::array<std::uint8_t, 15> Stamp(std::string_view text) {
    std::array<std::uint8_t, 15> stamp{};
    for (std::size_t i = 0; i < text.size() && i < stamp.size(); ++i) {
        stamp[i] = static_cast<std::uint8_t>(text[i]);
    }
    return stamp;
}

// A record for `path` holding `content`: its size and digest.
inline card::FileRecord Record(std::string_view path, std::string_view content,
                               std::uint8_t stampChecked = 0, std::string_view stamp = "") {
    card::FileRecord r;
    card::SetPathText(r, path);
    r.size = static_cast<std::uint32_t>(content.size());
    r.stamp = Stamp(stamp);
    r.stampChecked = stampChecked;
    r.digest = Md5(content);
    return r;
}

// The list answer: 'L', one free byte, the count big-endian, the wire records.
inline std::string ListAnswer(const std::vector<card::FileRecord>& records) {
    std::string answer = "L";
    answer += '\0';
    answer += static_cast<char>((records.size() >> 8) & 0xFF);
    answer += static_cast<char>(records.size() & 0xFF);
    for (const auto& r : records) {
        answer += card::WireBytes(r);
    }
    return answer;
}

// The bytes of a "ver.dat" holding `records`.
inline std::string StoredList(const std::vector<card::FileRecord>& records) {
    std::string bytes;
    for (const auto& r : records) {
        bytes += card::StoredBytes(r);
    }
    return bytes;
}

}  // namespace update_test
