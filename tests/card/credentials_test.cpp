#include "card/credentials.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cerrno>
#include <optional>
#include <string>

#include "platform/safe_write.h"
#include "platform/seal.h"
#include "tests/support/io_faults.h"
#include "tests/support/temp_dir.h"

namespace {

using testsupport::TempDir;

// A card folder and a user data folder of the test's own.
class CredentialsTest : public ::testing::Test {
  protected:
    void SetUp() override { UseUser(user_); }

    // Both variables are set so that the key lands in the test's folder whichever one is
    // consulted. The setting outlasts the folder, which is why SetUp makes it anew for each test.
    static void UseUser(const TempDir& data) {
        ::setenv("XDG_DATA_HOME", data.path().c_str(), 1);
        ::setenv("HOME", data.path().c_str(), 1);
    }

    // Replaces any pass.ini already there, so a table of cases can call it again and again.
    card::StoredCredentials LoadFile(std::string_view content) {
        card_.Write("pass.ini", content);
        return card::LoadCredentials(card_.path());
    }

    TempDir card_;
    TempDir user_;
};

std::string Show(std::string_view bytes) {
    std::string out;
    for (const char c : bytes) {
        if (c == '\r') {
            out += "\\r";
        } else if (c == '\n') {
            out += "\\n";
        } else {
            out += c;
        }
    }
    return out;
}

// Absent is not the same as empty: "serial=" loads as an empty string, while "Serial=" gives no
// value at all.
const std::optional<std::string> kNone;

// Takes a piece of several bytes, which the fill constructor of std::string cannot: a two-byte
// character 45 times makes 90 bytes.
std::string Repeat(std::string_view piece, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) {
        out += piece;
    }
    return out;
}

// `opened` is what tells a missing file from an empty one: both give no fields, but the empty file
// in LoadRules counts as opened.
TEST_F(CredentialsTest, MissingFileIsReportedAndGivesNothing) {
    const auto got = card::LoadCredentials(card_.path());
    EXPECT_FALSE(got.opened);
    EXPECT_EQ(kNone, got.serial);
    EXPECT_EQ(kNone, got.password);
}

// The serial number counts only on the first line and the password only on the second, each behind
// its exact prefix. A bad line costs only its own field, so the other one is still loaded.
TEST_F(CredentialsTest, LoadRules) {
    struct Case {
        std::string content;
        std::optional<std::string> serial;
        std::optional<std::string> password;
    };
    // Limits are in bytes and apply before the check for UTF-8. "12345678" plus a two-byte
    // character is 10 bytes; the cut to 9 leaves half a character, which turns into the
    // replacement character. In the long first line, "serial=" and 92 digits fill the 99 bytes, so
    // "pass=cut" is taken as line two.
    const Case cases[] = {
        {"serial=123456789012\r\npass=secret\r\n", "123456789", "secret"},  // 12 give 9
        {"serial=123456789\r\npass=p\r\n", "123456789", "p"},
        {"serial=123456789\npass=p\n", "123456789", "p"},
        {"serial=123456789", "123456789", kNone},
        {"serial=12345678\r\npass=p", "12345678", "p"},
        {"serial=12345678\npass=p", "12345678", "p"},
        {"serial=12345678", "12345678", kNone},
        {"serial=1234567\r\r\n", "1234567", kNone},  // two line-end bytes go
        {"serial=\r\npass=\r\n", "", ""},
        {"pass=secret\r\nserial=123\r\n", kNone, kNone},  // lines swapped
        {"Serial=123\r\npass=secret\r\n", kNone, "secret"},
        {"serial =123\r\npass=secret\r\n", kNone, "secret"},
        {" serial=123\r\npass=secret\r\n", kNone, "secret"},
        {"serial=123\r\nPass=secret\r\n", "123", kNone},
        {"serial=123\r\npassword=secret\r\n", "123", kNone},
        {"serial=123\r\n\r\npass=secret\r\n", "123", kNone},  // the second line is empty
        {"", kNone, kNone},
        // Plain passwords: the value with its line end takes at most 19 bytes of the file.
        {"serial=1\r\npass=" + std::string(17, 'p') + "\r\n", "1", std::string(17, 'p')},
        {"serial=1\r\npass=" + std::string(18, 'p') + "\r\n", "1", kNone},
        {"serial=1\r\npass=" + std::string(18, 'p') + "\n", "1", std::string(18, 'p')},
        {"serial=1\r\npass=" + std::string(19, 'p') + "\n", "1", kNone},
        {"serial=1\r\npass=" + std::string(19, 'p'), "1", std::string(19, 'p')},
        {"serial=1\r\npass=" + std::string(20, 'p'), "1", kNone},
        {"serial=1\r\npass=" + std::string(300, 'p'), "1", kNone},
        // A first line longer than 99 bytes: its rest is read as the second line.
        {"serial=" + std::string(92, '7') + "pass=cut\r\n", std::string(9, '7'), "cut"},
        // Bytes that are not UTF-8 become the replacement character; a cut character too.
        {"serial=ab\xFF\r\npass=x\xC3\r\n", "ab\xEF\xBF\xBD", "x\xEF\xBF\xBD"},
        {"serial=12345678\xC3\xA9\r\n", "12345678\xEF\xBF\xBD", kNone},
        {"serial=\xC3\xA9t\xC3\xA9\r\npass=\xE2\x82\xAC\r\n", "\xC3\xA9t\xC3\xA9", "\xE2\x82\xAC"},
        // A lone carriage return is no line end.
        {"serial=12\rpass=x\r\n", "12\rpass=x", kNone},
        {"serial=123\r\nsealed=not base64\r\n", "123", kNone},
        {"serial=123\r\nsealed=\r\n", "123", kNone},
    };
    for (const Case& c : cases) {
        const auto got = LoadFile(c.content);
        EXPECT_TRUE(got.opened) << Show(c.content);
        EXPECT_EQ(c.serial, got.serial) << Show(c.content);
        EXPECT_EQ(c.password, got.password) << Show(c.content);
    }
}

TEST_F(CredentialsTest, StoredFileHasTheSerialAndOnlyASealedPassword) {
    ASSERT_EQ(0, card::StoreCredentials("123456789", "hunter2-secret", card_.path()));
    const std::string file = card_.Read("pass.ini");
    const std::string firstLine = "serial=123456789\r\nsealed=";
    ASSERT_EQ(firstLine, file.substr(0, firstLine.size())) << Show(file);
    EXPECT_EQ("\r\n", file.substr(file.size() - 2)) << Show(file);
    // The first line feed after the prefix must be the last byte of the file. In a file of 60
    // bytes it is at 59, and 59 - 1 equals 60 - 2; an earlier line end would give a smaller
    // number.
    EXPECT_EQ(file.size() - 2, file.find('\n', firstLine.size()) - 1) << "two lines only";
    EXPECT_EQ(std::string::npos, file.find("hunter2")) << Show(file);
    EXPECT_EQ(std::string::npos, file.find("pass=")) << Show(file);

    const auto got = card::LoadCredentials(card_.path());
    EXPECT_TRUE(got.opened);
    EXPECT_EQ("123456789", got.serial.value_or("<none>"));
    EXPECT_EQ("hunter2-secret", got.password.value_or("<none>"));
}

// The limit of 19 bytes holds for plain passwords only: 300 characters come back whole from a
// sealed line, and so does text outside ASCII.
TEST_F(CredentialsTest, SealedPasswordRoundTripsAnyText) {
    const std::string passwords[] = {"p", "with space & ampersand=", "Ünïcødé ключ 鍵 🔑",
                                     std::string(300, 'L')};
    for (const std::string& password : passwords) {
        ASSERT_EQ(0, card::StoreCredentials("42", password, card_.path())) << password;
        EXPECT_EQ(password, card::LoadCredentials(card_.path()).password.value_or("<none>"))
            << password;
    }
}

TEST_F(CredentialsTest, PasswordOfAnotherUserOrDamagedLineGivesNoPassword) {
    ASSERT_EQ(0, card::StoreCredentials("123", "secret", card_.path()));
    const std::string file = card_.Read("pass.ini");
    // 7 is the length of "sealed=". The value then runs up to the closing CR LF, which the 2 in
    // the next line takes off.
    const std::size_t valueStart = file.find("sealed=") + 7;
    const std::string value = file.substr(valueStart, file.size() - 2 - valueStart);

    struct Case {
        const char* what;
        std::string content;
    };
    std::string flipped = value;
    // Swaps one character in the middle for another letter of the base64 alphabet, so the line can
    // still be decoded but its content has changed. An 'A' becomes 'B', as writing 'A' again would
    // change nothing.
    flipped[flipped.size() / 2] = flipped[flipped.size() / 2] == 'A' ? 'B' : 'A';
    const Case cases[] = {
        {"tampered", "serial=123\r\nsealed=" + flipped + "\r\n"},
        {"truncated", "serial=123\r\nsealed=" + value.substr(0, value.size() - 4) + "\r\n"},
        {"truncated mid-group", "serial=123\r\nsealed=" + value.substr(0, value.size() - 3)},
        {"spaces", "serial=123\r\nsealed= " + value + "\r\n"},
    };
    for (const Case& c : cases) {
        const auto got = LoadFile(c.content);
        EXPECT_EQ("123", got.serial.value_or("<none>")) << c.what;
        EXPECT_EQ(kNone, got.password) << c.what;
    }

    // The cases above have overwritten the file. The intact one must be back, or the missing
    // password would prove nothing about the other user.
    card_.Write("pass.ini", file);
    TempDir otherUser;
    UseUser(otherUser);
    const auto got = card::LoadCredentials(card_.path());
    EXPECT_EQ("123", got.serial.value_or("<none>")) << "another user";
    EXPECT_EQ(kNone, got.password) << "another user";
}

// A store that is refused, for its serial number or for the key, must return the matching error
// and not touch the file.
TEST_F(CredentialsTest, FailedStoreLeavesTheOldFileUntouched) {
    const std::string old = "serial=old\r\npass=oldpass\r\n";
    // Serial lines: "serial=" (7) + serial + CR LF (2) + terminating zero (1) must fit 100.
    card_.Write("pass.ini", old);
    // 7 + 90 + 2 + 1 is exactly 100. This store also creates the key file that the chmod further
    // down needs.
    ASSERT_EQ(0, card::StoreCredentials(std::string(90, '9'), "p", card_.path())) << "fits";
    // 45 characters of two bytes are 90 bytes again, so the limit counts bytes; 46 of them make 92
    // and are refused below.
    ASSERT_EQ(0, card::StoreCredentials(Repeat("\xC3\xA9", 45), "p", card_.path())) << "fits";

    struct Case {
        const char* what;
        std::string serial;
        int error;
    };
    // A line end in the serial number would let it add a line of its own to the file. The zero
    // byte row passes the length 3, as the string would otherwise stop before the zero.
    const Case cases[] = {
        {"serial line of 101 bytes", std::string(91, '9'), EOVERFLOW},
        {"serial of 46 two-byte characters", Repeat("\xC3\xA9", 46), EOVERFLOW},
        {"line end in the serial", "12\r\npass=injected", EINVAL},
        {"zero byte in the serial", std::string("12\0", 3), EINVAL},
    };
    for (const Case& c : cases) {
        // Put back for each case, so that one case that does write cannot spoil the next.
        card_.Write("pass.ini", old);
        EXPECT_EQ(c.error, card::StoreCredentials(c.serial, "new", card_.path())) << c.what;
        EXPECT_EQ(old, card_.Read("pass.ini")) << c.what;
    }

    // The key cannot be used: nothing is written, not even the serial number.
    card_.Write("pass.ini", old);
    // Mode 0644 lets other users read the key. The store refuses such a key with EACCES, although
    // its owner could still read it.
    ASSERT_EQ(0, ::chmod(user_.Path("velqa/seal.key").c_str(), 0644));
    EXPECT_EQ(EACCES, card::StoreCredentials("123", "new", card_.path()));
    EXPECT_EQ(old, card_.Read("pass.ini"));
}

TEST_F(CredentialsTest, WriteFailureLeavesTheOldFileUntouched) {
    testsupport::FailingCalls hook(platform::IoCall::Rename, EROFS);
    const std::string old = "serial=old\r\npass=oldpass\r\n";
    card_.Write("pass.ini", old);
    std::optional<testsupport::ScopedIoFaults> faults(&hook);
    const int result = card::StoreCredentials("123", "new", card_.path());
    faults.reset();
    EXPECT_EQ(EROFS, result);
    EXPECT_EQ(1, hook.Failed());
    EXPECT_EQ(old, card_.Read("pass.ini"));
    EXPECT_EQ(std::vector<std::string>{"pass.ini"}, card_.List());

    TempDir gone;
    const std::string missing = gone.Path("no-such-card");
    EXPECT_NE(0, card::StoreCredentials("123", "new", missing));
    EXPECT_FALSE(gone.Exists("no-such-card")) << "must not write through a missing folder";
}

}  // namespace
