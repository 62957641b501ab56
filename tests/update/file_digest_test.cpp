#include "update/file_digest.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <random>
#include <string>

#include "platform/card.h"
#include "platform/unique_fd.h"
#include "tests/support/temp_dir.h"

namespace {

using testsupport::TempDir;

std::string Hex(const unsigned char* bytes, std::size_t size) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string text;
    for (std::size_t i = 0; i < size; ++i) {
        text += kHex[bytes[i] >> 4];
        text += kHex[bytes[i] & 0x0f];
    }
    return text;
}

// OpenSSL's one-shot MD5 of `bytes`, as hexadecimal text.
std::string ReferenceMd5(const std::string& bytes) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EXPECT_EQ(1, EVP_Digest(bytes.data(), bytes.size(), out, &length, EVP_md5(), nullptr));
    return Hex(out, length);
}

std::string RandomBytes(std::size_t size) {
    std::mt19937 random(static_cast<unsigned>(size));
    std::string bytes(size, '\0');
    for (char& c : bytes) {
        c = static_cast<char>(random());
    }
    return bytes;
}

class FileDigestTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_EQ(0, platform::OpenCardRoot(card.path(), &root)); }

    TempDir card;
    platform::UniqueFd root;
};

TEST_F(FileDigestTest, MatchesRfc1321AtBlockEdges) {
    struct Case {
        const char* what;
        std::string content;
        const char* expected;  // null: OpenSSL's one-shot digest of the content
    };
    const Case cases[] = {
        {"empty", "", "d41d8cd98f00b204e9800998ecf8427e"},
        {"abc", "abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"1024", RandomBytes(1024), nullptr},
        {"1025", RandomBytes(1025), nullptr},
        {"64 KiB", RandomBytes(64 * 1024), nullptr},
        {"128 KiB", RandomBytes(128 * 1024), nullptr},
        {"128 KiB + 1", RandomBytes(128 * 1024 + 1), nullptr},
        {"1 MiB + 1", RandomBytes(1024 * 1024 + 1), nullptr},
    };
    for (const Case& c : cases) {
        card.Write("data/file.bin", c.content);
        const std::string expected = c.expected ? c.expected : ReferenceMd5(c.content);
        unsigned char digest[16] = {};
        const auto text = update::FileDigest(root.Get(), "data\\file.bin", digest);
        ASSERT_TRUE(text.has_value()) << c.what;
        EXPECT_EQ(expected, *text) << c.what;
        EXPECT_EQ(expected, Hex(digest, 16)) << c.what;
    }
}

TEST_F(FileDigestTest, NonAsciiNameOpensTheDecodedFile) {
    const std::string name =
        "Berichte/\xC3\x9C"
        "bersicht \xE6\x97\xA5\xE6\x9C\xAC.txt";
    card.Write(name, "inhalt");
    unsigned char digest[16] = {};
    const auto text = update::FileDigest(root.Get(),
                                         "Berichte\\\xC3\x9C"
                                         "bersicht \xE6\x97\xA5\xE6\x9C\xAC.txt",
                                         digest);
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(ReferenceMd5("inhalt"), *text);
}

TEST_F(FileDigestTest, NoResultLeavesTheBufferUntouched) {
    TempDir outside;
    outside.Write("secret.txt", "outside the card");
    card.Write("real/inside.txt", "inside");
    std::filesystem::create_directory_symlink(card.Path("real"), card.Path("linkdir"));
    std::filesystem::create_symlink(card.Path("real/inside.txt"), card.Path("link.txt"));
    std::filesystem::create_directory_symlink(outside.path(), card.Path("away"));
    std::filesystem::create_directory(card.Path("folder"));
    ASSERT_EQ(0, ::mkfifo(card.Path("fifo").c_str(), 0600));

    const char* paths[] = {
        "missing.txt",          // no such file
        "real\\missing.txt",    // no such file in an existing folder
        "nofolder\\x.txt",      // no such folder
        "folder",               // a folder, not a file
        "fifo",                 // not a regular file (and must not block)
        "link.txt",             // the file itself is a link
        "linkdir\\inside.txt",  // a link on the way, inside the card
        "away\\secret.txt",     // a link on the way, out of the card
        "..\\secret.txt",       // climbs out
        "",                     // no name at all
        "real\\inside.txt\\",   // a file named as a folder
    };
    for (const char* path : paths) {
        unsigned char digest[16];
        std::memset(digest, 0xA5, sizeof digest);
        EXPECT_FALSE(update::FileDigest(root.Get(), path, digest).has_value()) << path;
        for (unsigned char b : digest) {
            ASSERT_EQ(0xA5, b) << path;
        }
    }
    // The file behind the links is readable directly.
    unsigned char digest[16];
    EXPECT_TRUE(update::FileDigest(root.Get(), "real\\inside.txt", digest).has_value());
}

}  // namespace
