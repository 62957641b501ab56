// Sealing with the user's data protection (DPAPI) on Windows, and the pass.ini it gives: the
// same two lines as on Linux, so that a card moves between the two and each asks again for
// a password that the other sealed.
#include "platform/seal.h"

#include <gtest/gtest.h>

#include <string>

#include "card/credentials.h"
#include "tests/support/temp_dir.h"

namespace {

bool IsStrictBase64(const std::string& text) {
    if (text.empty() || text.size() % 4 != 0) {
        return false;
    }
    const auto body =
        text.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/");
    return body == std::string::npos || text.find_first_not_of('=', body) == std::string::npos;
}

TEST(WindowsSeal, RoundTripsEverySecretAsOneBase64Line) {
    const std::string secrets[] = {"hunter2", "", "パスワード", std::string("with\0zero", 9),
                                   std::string(300, 'x')};
    for (const auto& secret : secrets) {
        const auto sealed = platform::SealSecret(secret);
        ASSERT_TRUE(sealed) << secret;
        EXPECT_TRUE(IsStrictBase64(*sealed)) << *sealed;
        EXPECT_EQ(std::string::npos, sealed->find(secret.empty() ? "\r" : secret)) << secret;
        EXPECT_EQ(secret, platform::UnsealSecret(*sealed).value_or("<none>")) << secret;
    }
    EXPECT_NE(platform::SealSecret("same"), platform::SealSecret("same"))
        << "every seal is salted afresh";
    EXPECT_EQ("", platform::SealKeyFolder()) << "Windows keeps the key, not a file of ours";
}

TEST(WindowsSeal, RefusesWhatItDidNotSeal) {
    const std::string sealed = platform::SealSecret("hunter2").value();
    // A changed byte near the end, in the ciphertext and its check value (wine, unlike
    // Windows, does not check the blob's header).
    std::string flipped = sealed;
    const std::size_t at = flipped.size() - 8;
    flipped[at] = flipped[at] == 'A' ? 'B' : 'A';
    const std::string cases[] = {
        "",
        "not base64!",
        sealed.substr(0, sealed.size() - 4),  // cut short
        flipped,                              // damaged
        " " + sealed,                         // strict: no whitespace
        sealed + "\r\n",
        // What the Linux build writes: nonce, ciphertext and tag under its own key.
        "MDEyMzQ1Njc4OWFiY2RlZmdoaWprbG1ub3BxcnN0dXZ3eHl6QUJDREVGR0g=",
    };
    for (const auto& text : cases) {
        EXPECT_FALSE(platform::UnsealSecret(text)) << text;
    }
}

TEST(WindowsSeal, PassIniKeepsItsLayoutAndReloads) {
    testsupport::TempDir card;
    ASSERT_EQ(0, card::StoreCredentials("123456789", "hunter2", card.path()));
    const std::string file = card.Read("pass.ini");
    const std::string first = "serial=123456789\r\n";
    ASSERT_EQ(0u, file.rfind(first + std::string(card::kSealedPasswordKey), 0)) << file;
    ASSERT_EQ("\r\n", file.substr(file.size() - 2));
    const std::string sealed =
        file.substr(first.size() + card::kSealedPasswordKey.size(),
                    file.size() - first.size() - card::kSealedPasswordKey.size() - 2);
    EXPECT_TRUE(IsStrictBase64(sealed)) << sealed;
    EXPECT_EQ(std::string::npos, file.find("hunter2"));

    const card::StoredCredentials loaded = card::LoadCredentials(card.path());
    EXPECT_TRUE(loaded.opened);
    EXPECT_EQ("123456789", loaded.serial.value_or(""));
    EXPECT_EQ("hunter2", loaded.password.value_or(""));

    // A card last updated on Linux: the serial number loads, the password is asked again.
    card.Write("pass.ini", "serial=123456789\r\n" + std::string(card::kSealedPasswordKey) +
                               "MDEyMzQ1Njc4OWFiY2RlZmdoaWprbG1ub3BxcnN0dXZ3eHl6QUJDREVGR0g=\r\n");
    const card::StoredCredentials moved = card::LoadCredentials(card.path());
    EXPECT_EQ("123456789", moved.serial.value_or(""));
    EXPECT_FALSE(moved.password);
}

}  // namespace
