#include "card/wifi_settings.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>

#include "tests/support/temp_dir.h"

namespace {

using card::wifi::WifiSettingsRecord;
using testsupport::TempDir;

std::uint32_t U32At(std::string_view bytes, std::size_t offset) {
    std::uint32_t value = 0;
    for (int i = 0; i < 4; ++i) {
        value |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[offset + i]))
                 << (8 * i);
    }
    return value;
}

// A record with a distinct value in every field.
WifiSettingsRecord SampleRecord() {
    WifiSettingsRecord r;
    r.mode = 1;
    EXPECT_TRUE(card::wifi::SetFieldText(r.standaloneSsid, "VELQA-1234"));
    EXPECT_TRUE(card::wifi::SetFieldText(r.standalonePassword, "standalone pw"));
    r.standaloneSecurity = 2;
    EXPECT_TRUE(card::wifi::SetFieldText(r.clientSsid, "Caf\xE9 net"));  // one byte per character
    EXPECT_TRUE(card::wifi::SetFieldText(r.clientPassword, "client pw"));
    r.clientSecurity = 1;
    r.clientAddressMode = 1;
    r.clientAddress = 192u << 24 | 168u << 16 | 1u << 8 | 20u;  // 192.168.1.20
    r.reserved = 0xA1B2C3D4;
    return r;
}

// The settings file bytes of `record`: record and hash.
std::string FileBytes(const WifiSettingsRecord& record) {
    std::string bytes = card::wifi::RecordBytes(record);
    const std::uint32_t hash = card::wifi::Djb2Hash(bytes);
    for (int i = 0; i < 4; ++i) {
        bytes += static_cast<char>(hash >> (8 * i));
    }
    return bytes;
}

TEST(WifiRecordTest, FieldsLieAtTheirOffsetsLittleEndian) {
    const std::string bytes = card::wifi::RecordBytes(SampleRecord());
    ASSERT_EQ(card::wifi::kRecordSize, bytes.size());
    EXPECT_EQ(1u, U32At(bytes, 0));
    EXPECT_EQ(std::string("VELQA-1234\0", 11), bytes.substr(4, 11));
    EXPECT_EQ(std::string("standalone pw\0", 14), bytes.substr(68, 14));
    EXPECT_EQ(2u, U32At(bytes, 132));
    EXPECT_EQ(std::string("Caf\xE9 net\0", 9), bytes.substr(136, 9));
    EXPECT_EQ(std::string("client pw\0", 10), bytes.substr(200, 10));
    EXPECT_EQ(1u, U32At(bytes, 264));
    EXPECT_EQ(1u, U32At(bytes, 268));
    EXPECT_EQ(std::string("\x14\x01\xA8\xC0", 4), bytes.substr(272, 4)) << "20 1 168 192";
    EXPECT_EQ(std::string("\xD4\xC3\xB2\xA1", 4), bytes.substr(276, 4));
    EXPECT_EQ(SampleRecord(), card::wifi::RecordFromBytes(bytes));
}

TEST(WifiRecordTest, Djb2) {
    EXPECT_EQ(5381u, card::wifi::Djb2Hash(""));
    EXPECT_EQ(5381u * 33 + 'a', card::wifi::Djb2Hash("a"));
    EXPECT_EQ(193485963u, card::wifi::Djb2Hash("abc"));
    EXPECT_EQ((5381u * 33 + 0xFF) * 33 + 0x80, card::wifi::Djb2Hash("\xFF\x80"))
        << "bytes are unsigned";
}

TEST(WifiRecordTest, ReadResults) {
    const std::string good = FileBytes(SampleRecord());
    struct Case {
        const char* what;
        std::string bytes;
        int result;
    };
    std::vector<Case> cases = {
        {"whole file", good, 0},
        {"longer file", good + "trailing bytes", 0},
        {"empty", "", -2},
        {"279 bytes", good.substr(0, 279), -2},
        {"280 bytes", good.substr(0, 280), -3},
        {"283 bytes", good.substr(0, 283), -3},
    };
    for (const std::size_t offset : {0u, 4u, 71u, 132u, 200u, 275u, 276u, 279u, 280u, 283u}) {
        std::string changed = good;
        changed[offset] = static_cast<char>(changed[offset] ^ 0x01);
        cases.push_back({"one byte changed", changed, -4});
    }
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        TempDir card;
        card.Write(card::wifi::kSettingsPath, c.bytes);
        WifiSettingsRecord record;
        EXPECT_EQ(c.result,
                  card::wifi::ReadSettingsFile(card::wifi::OpenSettingsFile(card.path()), record))
            << c.what << " (case " << i << ", " << c.bytes.size() << " bytes)";
        if (c.result == 0) {
            EXPECT_EQ(SampleRecord(), record) << c.what;
        }
    }
    TempDir empty;
    WifiSettingsRecord record;
    EXPECT_EQ(-1, card::wifi::ReadSettingsFile(card::wifi::OpenSettingsFile(empty.path()), record))
        << "no file";
}

TEST(WifiRecordTest, WriteProducesRecordAndHashAndKeepsReservedBytes) {
    TempDir card;
    WifiSettingsRecord loaded = SampleRecord();
    loaded.reserved = 0x01020304;
    card.Write(card::wifi::kSettingsPath, FileBytes(loaded) + "old tail that the save drops");

    WifiSettingsRecord record;
    ASSERT_EQ(0, card::wifi::ReadSettingsFile(card::wifi::OpenSettingsFile(card.path()), record));
    ASSERT_TRUE(card::wifi::SetFieldText(record.clientSsid, "changed"));
    ASSERT_EQ(0, card::wifi::WriteSettingsFile(record, card.path()));

    const std::string written = card.Read(card::wifi::kSettingsPath);
    ASSERT_EQ(card::wifi::kSettingsFileSize, written.size());
    EXPECT_EQ(FileBytes(record), written);
    EXPECT_EQ(0x01020304u, U32At(written, 276));
    EXPECT_EQ(std::vector<std::string>{"wifisettings.dat"}, card.List("wifi"));
}

TEST(WifiRecordTest, WriteNeedsTheWifiFolder) {
    TempDir card;
    EXPECT_EQ(ENOENT, card::wifi::WriteSettingsFile(SampleRecord(), card.path()));
    EXPECT_FALSE(card.Exists("wifi"));
}

TEST(WifiRecordTest, WriteKeepsAReadOnlyFile) {
    TempDir card;
    const std::string old = FileBytes(SampleRecord());
    card.Write(card::wifi::kSettingsPath, old);
    std::filesystem::permissions(card.Path(card::wifi::kSettingsPath),
                                 std::filesystem::perms::owner_read);
    WifiSettingsRecord record = SampleRecord();
    ASSERT_TRUE(card::wifi::SetFieldText(record.clientSsid, "changed"));
    EXPECT_EQ(EACCES, card::wifi::WriteSettingsFile(record, card.path()));
    EXPECT_EQ(old, card.Read(card::wifi::kSettingsPath));
    EXPECT_EQ(std::vector<std::string>{"wifisettings.dat"}, card.List("wifi"));
}

TEST(WifiRecordTest, Defaults) {
    struct Case {
        std::string serial;
        std::string name;
    };
    const Case cases[] = {
        {"12345678", "VELQA-12345678"},
        {"", "VELQA-"},
        {"1234567890123456789", "VELQA-1234567890123456789"},
        {"12345678901234567890123", "VELQA-1234567890123456789"},  // cut to 19
        {std::string("12\0"
                     "34",
                     5),
         "VELQA-12"},
    };
    for (const Case& c : cases) {
        WifiSettingsRecord record = SampleRecord();
        card::wifi::LoadDefaults(record, c.serial);
        WifiSettingsRecord expected;
        ASSERT_TRUE(card::wifi::SetFieldText(expected.standaloneSsid, c.name));
        EXPECT_EQ(expected, record) << c.serial;
        EXPECT_EQ(c.name, card::wifi::FieldText(record.standaloneSsid)) << c.serial;
    }
}

TEST(WifiRecordTest, CutLineEnd) {
    struct Case {
        std::string field;  // the field's first bytes; the rest are zero
        std::string after;
    };
    const Case cases[] = {
        {"net\r\n", std::string("net\0\n", 5)},
        {"net\n", std::string("net\0", 4)},
        {"net\r", std::string("net\0", 4)},
        {"a\nb\rc", std::string("a\0b\0c", 5)},  // CR first cut at 3, then LF at 1
        {"a\rb\nc", std::string("a\0b\nc", 5)},  // the LF lies beyond the new end
        {"plain", "plain"},
        {std::string("x\0\r\n", 4), std::string("x\0\r\n", 4)},  // beyond the text: kept
    };
    for (const Case& c : cases) {
        card::wifi::TextField field{};
        std::copy(c.field.begin(), c.field.end(), field.begin());
        card::wifi::CutLineEnd(field);
        EXPECT_EQ(c.after, std::string(field.data(), c.after.size())) << c.field;
    }
}

TEST(WifiRecordTest, TextFieldsAlwaysKeepTheirZeroByte) {
    card::wifi::TextField field{};
    EXPECT_TRUE(card::wifi::SetFieldText(field, std::string(63, 'x')));
    EXPECT_EQ('\0', field[63]);
    EXPECT_FALSE(card::wifi::SetFieldText(field, std::string(64, 'y')));
    EXPECT_EQ(std::string(63, 'x'), card::wifi::FieldText(field)) << "unchanged after a refusal";
    EXPECT_FALSE(card::wifi::SetFieldText(field, std::string("a\0b", 3)));
    EXPECT_TRUE(card::wifi::SetFieldText(field, "short"));
    EXPECT_EQ(std::string(59, '\0'), std::string(field.data() + 5, 59));
}

TEST(WifiRecordTest, MacAddress) {
    struct Case {
        std::string content;
        std::optional<std::string> shown;
    };
    const Case cases[] = {
        {"00:11:22:33:44:55\r\nsecond line\r\n", "00:11:22:33:44:55\n"},
        {"00:11:22:33:44:55\n", "00:11:22:33:44:55\n"},
        {"00:11:22:33:44:55", "00:11:22:33:44:55"},
        {"001122334455667788990011", "0011223344556677889"},  // 19 characters
        {"00-11-22-33-44-55-6\r\n", "00-11-22-33-44-55-6"},   // the line end does not fit
        {"\n", "\n"},
        {"", std::nullopt},
        {std::string("\0abc", 4), std::nullopt},
    };
    for (const Case& c : cases) {
        TempDir card;
        card.Write(card::wifi::kMacAddressPath, c.content);
        EXPECT_EQ(c.shown, card::wifi::ReadMacAddress(card.path())) << c.content;
    }
    TempDir none;
    EXPECT_EQ(std::nullopt, card::wifi::ReadMacAddress(none.path()));
}

TEST(WifiRecordTest, LoadingTakesAWholeFileOrTheDefaultsAndCutsLineEnds) {
    WifiSettingsRecord stored = SampleRecord();
    ASSERT_TRUE(card::wifi::SetFieldText(stored.standaloneSsid, "Shop net\r\n"));
    ASSERT_TRUE(card::wifi::SetFieldText(stored.clientPassword, "pw\nrest"));
    WifiSettingsRecord cut = stored;
    card::wifi::CutLineEnd(cut.standaloneSsid);
    card::wifi::CutLineEnd(cut.clientPassword);
    ASSERT_EQ("Shop net", card::wifi::FieldText(cut.standaloneSsid));

    WifiSettingsRecord defaults;
    card::wifi::LoadDefaults(defaults, "SER\r1");
    WifiSettingsRecord defaultsCut = defaults;
    card::wifi::CutLineEnd(defaultsCut.standaloneSsid);

    const std::string good = FileBytes(stored);
    std::string changed = good;
    changed[100] = static_cast<char>(changed[100] ^ 0x40);
    struct Case {
        const char* what;
        std::optional<std::string> file;  // nothing: no settings file
        WifiSettingsRecord expected;
    };
    const Case cases[] = {
        {"whole file: its record, line ends cut", good, cut},
        {"longer file", good + "tail", cut},
        {"283 bytes: defaults, cut too", good.substr(0, 283), defaultsCut},
        {"a changed byte: defaults", changed, defaultsCut},
        {"empty file: defaults", std::string(), defaultsCut},
        {"no file: defaults as they are", std::nullopt, defaults},
    };
    for (const Case& c : cases) {
        TempDir card;
        if (c.file) {
            card.Write(card::wifi::kSettingsPath, *c.file);
        }
        EXPECT_EQ(c.expected, card::wifi::LoadSettings("SER\r1", card.path())) << c.what;
    }
}

TEST(WifiRecordTest, TextsAreOneBytePerCharacterFromU0000ToU00FF) {
    struct Case {
        std::string utf8;
        std::optional<std::string> bytes;  // nothing: refused
    };
    const Case cases[] = {
        {"Plain 123", "Plain 123"},
        {"", ""},
        {"Caf\xC3\xA9 \xC3\xBF\xC2\x80", "Caf\xE9 \xFF\x80"},  // U+00E9, U+00FF, U+0080
        {std::string("a\0b", 3), std::string("a\0b", 3)},
        {"\xC4\x80", std::nullopt},          // U+0100, the first character without a byte
        {"Tea \xE2\x98\x95", std::nullopt},  // U+2615
        {"\xF0\x9F\x93\xB6", std::nullopt},  // U+1F4F6
        {"\xE9", std::nullopt},              // a Latin-1 byte is not UTF-8
        {"\xC3", std::nullopt},              // cut character
        {"\xC1\xA9", std::nullopt},          // overlong form of "i"
        {"\xED\xA0\x80", std::nullopt},      // a surrogate
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.bytes, card::wifi::EightBitFromUtf8(c.utf8)) << c.utf8;
        if (c.bytes) {
            EXPECT_EQ(c.utf8, card::wifi::Utf8FromEightBit(*c.bytes)) << c.utf8;
        }
    }
    std::string every;
    for (int b = 0; b < 256; ++b) {
        every += static_cast<char>(b);
    }
    EXPECT_EQ(every, card::wifi::EightBitFromUtf8(card::wifi::Utf8FromEightBit(every)));
}

TEST(WifiRecordTest, EightBitPrefixNeverSplitsACharacter) {
    struct Case {
        std::string utf8;
        std::size_t maxBytes;
        std::string bytes;
    };
    const std::string umlauts = "\xC3\x84\xC3\x84\xC3\x84";  // three U+00C4, six UTF-8 bytes
    const Case cases[] = {
        {"12345678", 20, "12345678"},
        {"123456789012345678901234", 20, "12345678901234567890"},
        {umlauts, 20, "\xC4\xC4\xC4"},  // one byte each, where a byte cut would take six
        {umlauts, 2, "\xC4\xC4"},
        {"SER\xE2\x98\x95X", 20, "SER"},  // stops at the first character without a byte
        {"AB\xFF"
         "CD",
         20, "AB"},  // and at a byte that is not UTF-8
        {"", 20, ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.bytes, card::wifi::EightBitPrefix(c.utf8, c.maxBytes))
            << c.utf8 << " / " << c.maxBytes;
    }
}

}  // namespace
