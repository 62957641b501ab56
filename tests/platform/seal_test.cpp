/*
 * Drives SealSecret and UnsealSecret against a real key file, whose folder the fixture redirects
 * through environment variables. Sealing makes the key on first use while unsealing must not, so a
 * test seals first and then alters the text, the key file, its folder or the environment. A
 * refusal shows as an empty optional. The key file is the state that the calls of a test share,
 * and the thread test races on creating it.
 */
#include "platform/seal.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/temp_dir.h"

namespace {

using testsupport::TempDir;

// Points the user's data folder at a temporary folder for the test (and HOME too, so that
// nothing can reach the real home).
class SealTest : public ::testing::Test {
  protected:
    void SetUp() override { UseDataFolder(data_); }

    void UseDataFolder(const TempDir& dir) {
        ::setenv("XDG_DATA_HOME", dir.path().c_str(), 1);
        ::setenv("HOME", home_.path().c_str(), 1);
    }

    std::string KeyPath() const { return data_.Path("velqa/seal.key"); }

    TempDir home_;
    TempDir data_;
};

TEST_F(SealTest, RoundTripsAndCreatesAnOwnerOnlyKey) {
    // The last value needs its explicit length of 3, since a plain literal would end at the zero
    // byte and test only "a".
    const std::string secrets[] = {"", "pass", "Пароль ünd 🔑", std::string(5000, 'x'),
                                   std::string("a\0b", 3)};
    for (const std::string& secret : secrets) {
        const auto sealed = platform::SealSecret(secret);
        ASSERT_TRUE(sealed.has_value()) << secret;
        EXPECT_EQ(std::string::npos, sealed->find_first_of("\r\n ")) << secret;
        // An empty string is found in any text and a very short one could turn up by chance, so
        // the search starts at 4 bytes, with "pass".
        if (secret.size() > 3) {
            EXPECT_EQ(std::string::npos, sealed->find(secret)) << secret;
        }
        EXPECT_EQ(secret, platform::UnsealSecret(*sealed).value_or("<none>")) << secret;
    }
    struct stat folder {};
    struct stat key {};
    ASSERT_EQ(0, ::stat(data_.Path("velqa").c_str(), &folder));
    ASSERT_EQ(0, ::stat(KeyPath().c_str(), &key));
    EXPECT_EQ(0700u, folder.st_mode & 0777);
    EXPECT_EQ(0600u, key.st_mode & 0777);
    EXPECT_EQ(32, key.st_size);
    EXPECT_EQ(std::vector<std::string>{"seal.key"}, data_.List("velqa"));
}

TEST_F(SealTest, EachSealUsesAFreshNonce) {
    // Two failed seals would compare equal as empty optionals, so this also fails if sealing does.
    EXPECT_NE(platform::SealSecret("same"), platform::SealSecret("same"));
}

TEST_F(SealTest, AnotherUsersKeyDoesNotUnseal) {
    const auto sealed = platform::SealSecret("secret");
    ASSERT_TRUE(sealed);
    TempDir other;
    UseDataFolder(other);
    EXPECT_FALSE(platform::UnsealSecret(*sealed)) << "no key at all";
    EXPECT_FALSE(other.Exists("velqa/seal.key")) << "unsealing must not create a key";
    // Makes a key in the new folder, so the next refusal comes from a wrong key and not from a
    // missing one.
    ASSERT_TRUE(platform::SealSecret("their own"));
    EXPECT_FALSE(platform::UnsealSecret(*sealed)) << "a different key";
}

TEST_F(SealTest, DamagedOrTruncatedTextDoesNotUnseal) {
    const auto sealed = platform::SealSecret("a password of some length");
    ASSERT_TRUE(sealed);
    // Every character changed in turn: nonce, ciphertext and tag are all covered.
    for (std::size_t i = 0; i < sealed->size(); ++i) {
        std::string damaged = *sealed;
        damaged[i] = damaged[i] == 'A' ? 'B' : 'A';
        EXPECT_FALSE(platform::UnsealSecret(damaged)) << "changed at " << i << ": " << damaged;
    }
    for (std::size_t keep = 0; keep < sealed->size(); ++keep) {
        const std::string cut = sealed->substr(0, keep);
        EXPECT_FALSE(platform::UnsealSecret(cut)) << "cut to " << keep << ": " << cut;
    }
    // Whitespace, surplus padding and text after padding must be refused, not skipped as a lenient
    // decoder would.
    const std::string notStrict[] = {
        " " + *sealed,    *sealed + "\n",
        *sealed + "====", sealed->substr(0, 8) + "\n" + sealed->substr(8),
        "====",           "!!!!",
        "QQ=A",
    };
    for (const std::string& text : notStrict) {
        EXPECT_FALSE(platform::UnsealSecret(text)) << text;
    }
}

TEST_F(SealTest, UnusableKeyFileIsRefusedAndLeftAlone) {
    ASSERT_TRUE(platform::SealSecret("create the key"));
    const std::string original = data_.Read("velqa/seal.key");

    struct Case {
        const char* what;
        std::string content;
        mode_t mode;
    };
    // One flaw per case: the first two keep the good bytes and loosen the mode, the last two keep
    // 0600 and give 31 or 33 bytes instead of 32.
    const Case cases[] = {
        {"readable by others", original, 0644},
        {"writable by the group", original, 0620},
        {"one byte short", original.substr(1), 0600},
        {"one byte long", original + "x", 0600},
    };
    for (const Case& c : cases) {
        data_.Write("velqa/seal.key", c.content);
        ASSERT_EQ(0, ::chmod(KeyPath().c_str(), c.mode));
        EXPECT_FALSE(platform::SealSecret("x")) << c.what;
        EXPECT_EQ(c.content, data_.Read("velqa/seal.key")) << c.what;
    }
    // A link in place of the key is not followed, even to a well-formed key.
    TempDir elsewhere;
    // The right bytes and mode 0600 leave the link itself as the only ground for refusal.
    elsewhere.Write("seal.key", original);
    ASSERT_EQ(0, ::chmod(elsewhere.Path("seal.key").c_str(), 0600));
    ASSERT_EQ(0, ::unlink(KeyPath().c_str()));
    ASSERT_EQ(0, ::symlink(elsewhere.Path("seal.key").c_str(), KeyPath().c_str()));
    EXPECT_FALSE(platform::SealSecret("x")) << "key file is a link";
}

TEST_F(SealTest, KeyFolderOthersMayWriteIsRefused) {
    // Sealed while the folder is still private, so the later refusal of this text comes from the
    // folder's mode.
    const auto sealed = platform::SealSecret("secret");
    ASSERT_TRUE(sealed);
    ASSERT_EQ(0, ::chmod(data_.Path("velqa").c_str(), 0777));
    EXPECT_FALSE(platform::UnsealSecret(*sealed));
    EXPECT_FALSE(platform::SealSecret("x"));
}

TEST_F(SealTest, KeyLocationFollowsTheEnvironment) {
    EXPECT_EQ(data_.Path("velqa"), platform::SealKeyFolder());
    ::setenv("XDG_DATA_HOME", "relative/path", 1);  // not absolute: ignored
    EXPECT_EQ(home_.Path(".local/share/velqa"), platform::SealKeyFolder());
    ::unsetenv("XDG_DATA_HOME");
    EXPECT_EQ(home_.Path(".local/share/velqa"), platform::SealKeyFolder());
    // XDG_DATA_HOME is unset by now and nothing here has made .local/share, so sealing has to
    // create the missing parents too.
    const auto sealed = platform::SealSecret("secret");
    ASSERT_TRUE(sealed);
    EXPECT_TRUE(home_.Exists(".local/share/velqa/seal.key"));
    EXPECT_EQ("secret", platform::UnsealSecret(*sealed).value_or("<none>"));
}

TEST_F(SealTest, FirstUseFromManyThreadsEndsWithOneKey) {
    // Sized before the threads start: each one writes only its own element and nothing
    // reallocates, so no lock is needed.
    std::vector<std::optional<std::string>> sealed(8);
    {
        // The jthread destructors join at the end of this block, so the results are complete
        // before they are read.
        std::vector<std::jthread> threads;
        for (std::size_t i = 0; i < sealed.size(); ++i) {
            threads.emplace_back(
                [&sealed, i] { sealed[i] = platform::SealSecret(std::to_string(i)); });
        }
    }
    // A thread that sealed with a key that lost the race would fail to unseal here.
    for (std::size_t i = 0; i < sealed.size(); ++i) {
        ASSERT_TRUE(sealed[i]) << i;
        EXPECT_EQ(std::to_string(i), platform::UnsealSecret(*sealed[i]).value_or("<none>")) << i;
    }
    EXPECT_EQ(std::vector<std::string>{"seal.key"}, data_.List("velqa"));
}

}  // namespace
