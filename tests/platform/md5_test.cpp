// The MD5 of the system's library against RFC 1321's test suite, fed whole and in pieces.
#include "platform/md5.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::string Hex(const unsigned char* bytes) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string text;
    for (std::size_t i = 0; i < platform::kMd5Size; ++i) {
        text += kHex[bytes[i] >> 4];
        text += kHex[bytes[i] & 0x0f];
    }
    return text;
}

std::string Digest(const std::string& input, std::size_t piece) {
    platform::Md5 md5;
    EXPECT_TRUE(md5.Usable());
    for (std::size_t at = 0; at < input.size(); at += piece) {
        md5.Update(input.data() + at, std::min(piece, input.size() - at));
    }
    unsigned char out[platform::kMd5Size] = {};
    EXPECT_TRUE(md5.Final(out));
    return Hex(out);
}

TEST(Md5Test, MatchesTheRfcSuiteWholeAndInPieces) {
    const struct {
        std::string input;
        const char* digest;
    } cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "d174ab98d277d9f5a5611c2c9f419d9f"},
        {[] {
             std::string eightTimes;
             for (int i = 0; i < 8; ++i) {
                 eightTimes += "1234567890";
             }
             return eightTimes;
         }(),
         "57edf4a22be3c955ac49da2e2107b67a"},
        {std::string(1000000, 'a'), "7707d6ae4e027c70eea2a935c2296f21"},
    };
    for (const auto& c : cases) {
        for (const std::size_t piece : {std::size_t{1} << 20, std::size_t{1}, std::size_t{63}}) {
            if (piece == 1 && c.input.size() > 1000) {
                continue;  // a million single bytes only costs time
            }
            EXPECT_EQ(c.digest, Digest(c.input, piece))
                << c.input.substr(0, 40) << " in pieces of " << piece;
        }
    }
}

TEST(Md5Test, FinalEndsTheComputation) {
    platform::Md5 md5;
    md5.Update("abc", 3);
    unsigned char first[platform::kMd5Size] = {};
    ASSERT_TRUE(md5.Final(first));
    unsigned char again[platform::kMd5Size] = {1};
    EXPECT_FALSE(md5.Final(again));
    EXPECT_EQ(1, again[0]) << "a failed Final leaves the output untouched";
}

}  // namespace
