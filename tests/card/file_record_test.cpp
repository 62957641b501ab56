#include "card/file_record.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/safe_write.h"
#include "tests/support/io_faults.h"
#include "tests/support/temp_dir.h"

namespace {

using card::FileRecord;
using testsupport::TempDir;

// A wire record with every byte set, so that a byte put in the wrong place shows.
std::string WireRecord(std::string_view path, std::uint32_t size) {
    std::string bytes(card::kRecordSize, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = static_cast<char>(0xA0 + i % 32);
    }
    bytes.replace(0, path.size(), path);
    if (path.size() < card::kPathFieldSize) {
        bytes[path.size()] = '\0';
    }
    for (int i = 0; i < 4; ++i) {
        bytes[248 + i] = static_cast<char>(size >> (24 - 8 * i));
    }
    return bytes;
}

FileRecord Record(std::string_view path, std::uint8_t stampByte = 0, std::uint8_t digestByte = 0) {
    FileRecord record;
    EXPECT_TRUE(card::SetPathText(record, path));
    record.stamp.fill(stampByte);
    record.digest.fill(digestByte);
    record.size = 100;
    return record;
}

std::string StoredList(const std::vector<FileRecord>& records) {
    std::string bytes;
    for (const FileRecord& r : records) {
        bytes += card::StoredBytes(r);
    }
    return bytes;
}

TEST(FileRecordTest, WireSizeIsBigEndianStoredSizeLittleEndian) {
    const std::string wire = WireRecord("a\\b.bin", 0x00010000);
    const auto record = card::FileRecordFromWire(wire);
    ASSERT_TRUE(record);
    EXPECT_EQ(65536u, record->size);
    const std::string stored = card::StoredBytes(*record);
    ASSERT_EQ(card::kRecordSize, stored.size());
    EXPECT_EQ(std::string("\x00\x00\x01\x00", 4), stored.substr(248, 4));
    // Every other byte is carried unchanged, also the ones after the path's NUL.
    EXPECT_EQ(wire.substr(0, 248), stored.substr(0, 248));
    EXPECT_EQ(wire.substr(252), stored.substr(252));
    EXPECT_EQ(wire, card::WireBytes(*record));
    EXPECT_EQ(record, card::FileRecordFromStored(stored));
    EXPECT_EQ(static_cast<std::uint8_t>(wire[267]), record->stampChecked);
}

TEST(FileRecordTest, SizeByteOrder) {
    struct Case {
        std::uint32_t size;
        std::string wire;
    };
    const Case cases[] = {
        {0, std::string("\x00\x00\x00\x00", 4)},
        {1, std::string("\x00\x00\x00\x01", 4)},
        {0x01020304, "\x01\x02\x03\x04"},
        {0xFFFFFFFE, "\xFF\xFF\xFF\xFE"},
    };
    for (const Case& c : cases) {
        const auto record = card::FileRecordFromWire(WireRecord("f", c.size));
        ASSERT_TRUE(record);
        EXPECT_EQ(c.size, record->size) << c.size;
        EXPECT_EQ(std::string(c.wire.rbegin(), c.wire.rend()),
                  card::StoredBytes(*record).substr(248, 4))
            << c.size;
    }
    EXPECT_FALSE(card::FileRecordFromWire(std::string(283, 'x')));
    EXPECT_FALSE(card::FileRecordFromStored(""));
}

TEST(FileRecordTest, PathTextAndBaseName) {
    const std::string full(248, 'p');
    const auto noNul = card::FileRecordFromWire(WireRecord(full, 1));
    ASSERT_TRUE(noNul);
    EXPECT_EQ(full, card::PathText(*noNul)) << "a path without NUL fills the field";

    struct Case {
        const char* path;
        const char* base;
    };
    const Case cases[] = {
        {"table.css", "table.css"}, {"Reports\\table.css", "table.css"},
        {"a\\b\\c.txt", "c.txt"},   {"a/b.txt", "a/b.txt"},  // only a backslash separates
        {"folder\\", ""},           {"", ""},
    };
    for (const Case& c : cases) {
        const auto record = card::FileRecordFromWire(WireRecord(c.path, 1));
        ASSERT_TRUE(record);
        EXPECT_EQ(c.path, card::PathText(*record)) << c.path;
        EXPECT_EQ(c.base, card::BaseName(*record)) << c.path;
    }
    FileRecord record;
    EXPECT_FALSE(card::SetPathText(record, std::string(249, 'x')));
    EXPECT_FALSE(card::SetPathText(record, std::string("a\0b", 3)));
}

TEST(StoredListTest, ReadsWholeRecordsAndStopsAtAShortPiece) {
    std::vector<FileRecord> records;
    for (int i = 0; i < 700; ++i) {  // more than one read block
        records.push_back(Record("dir\\file" + std::to_string(i), static_cast<std::uint8_t>(i)));
    }
    struct Case {
        const char* what;
        std::string bytes;
        std::size_t count;
    };
    const Case cases[] = {
        {"empty", "", 0},
        {"one", StoredList({records[0]}), 1},
        {"short piece only", StoredList({records[0]}).substr(0, 283), 0},
        {"many", StoredList(records), 700},
        {"many and a short piece", StoredList(records) + std::string(100, 'x'), 700},
    };
    for (const Case& c : cases) {
        TempDir dir;
        dir.Write("ver.dat", c.bytes);
        auto reader = card::StoredListReader::Open(dir.Path("ver.dat"));
        ASSERT_TRUE(reader) << c.what;
        std::vector<FileRecord> read;
        for (FileRecord r; reader->Next(r);) {
            read.push_back(r);
        }
        ASSERT_EQ(c.count, read.size()) << c.what;
        EXPECT_TRUE(std::equal(read.begin(), read.end(), records.begin())) << c.what;
    }
    TempDir none;
    EXPECT_FALSE(card::StoredListReader::Open(none.Path("ver.dat")));
    EXPECT_FALSE(card::StoredListIndex::Load(none.Path("ver.dat")));
}

TEST(StoredListTest, RecordsPastTheLargestListAreAbsent) {
    // A corrupt ver.dat of 65,537 records (mostly zeros, written sparse): the 65,535th record
    // is read, the two past it are not.
    TempDir dir;
    const std::string path = dir.Path("ver.dat");
    dir.Write("ver.dat", "");
    const auto put = [&](std::size_t index, const FileRecord& record) {
        const std::string bytes = card::StoredBytes(record);
        const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(static_cast<ssize_t>(bytes.size()),
                  ::pwrite(fd, bytes.data(), bytes.size(),
                           static_cast<off_t>(index * card::kRecordSize)));
        ::close(fd);
    };
    put(card::kMaxListRecords - 1, Record("last.bin", 1));
    put(card::kMaxListRecords, Record("beyond.bin", 2));
    put(card::kMaxListRecords + 1, Record("far\\beyond.bin", 3));

    auto reader = card::StoredListReader::Open(path);
    ASSERT_TRUE(reader);
    std::size_t count = 0;
    FileRecord last;
    for (FileRecord r; reader->Next(r); ++count) {
        last = r;
    }
    EXPECT_EQ(card::kMaxListRecords, count);
    EXPECT_EQ(Record("last.bin", 1), last);
    EXPECT_FALSE(reader->Next(last)) << "the end stays the end";

    const auto index = card::StoredListIndex::Load(path);
    ASSERT_TRUE(index);
    EXPECT_EQ(card::kMaxListRecords, index->size());
    EXPECT_NE(nullptr, index->Find(Record("last.bin")));
    EXPECT_EQ(nullptr, index->Find(Record("beyond.bin")));
    EXPECT_EQ(nullptr, index->Find(Record("far\\beyond.bin")));
}

TEST(StoredListTest, IndexGivesTheFirstMatchByPathOrBaseName) {
    const std::vector<FileRecord> stored = {
        Record("other.txt", 1),        Record("sub\\dup.txt", 2),  // 1: matched by path
        Record("sub\\dup.txt", 3),      // 2: a later duplicate is never used
        Record("bare.dat", 4),          // 3: a bare file name
        Record("x\\first.bin", 5),      // 4
        Record("first.bin", 6),         // 5
        Record("y\\first.bin", 7),      // 6
        Record("z\\later.bin", 8),      // 7
        Record("later.bin", 9),         // 8: base name ahead of the path match below
        Record("deep\\later.bin", 10),  // 9
    };
    TempDir dir;
    dir.Write("ver.dat", StoredList(stored) + "short");
    const auto index = card::StoredListIndex::Load(dir.Path("ver.dat"));
    ASSERT_TRUE(index);
    EXPECT_EQ(stored.size(), index->size());

    struct Case {
        const char* path;
        int expected;  // index into `stored`, -1 for none
    };
    const Case cases[] = {
        {"sub\\dup.txt", 1},  {"folder\\bare.dat", 3}, {"bare.dat", 3},
        {"y\\first.bin", 5},  // the base name "first.bin" matches record 5 before record 6
        {"x\\first.bin", 4},  {"deep\\later.bin", 8},  {"z\\later.bin", 7},
        {"SUB\\dup.txt", -1},  // case matters
        {"dup.txt", -1},       // a stored path is not cut to its base name
        {"missing.txt", -1},  {"sub/dup.txt", -1},
    };
    for (const Case& c : cases) {
        const FileRecord* found = index->Find(Record(c.path));
        if (c.expected < 0) {
            EXPECT_EQ(nullptr, found) << c.path;
        } else {
            ASSERT_NE(nullptr, found) << c.path;
            EXPECT_EQ(stored[static_cast<std::size_t>(c.expected)], *found) << c.path;
        }
    }
}

TEST(StoredListTest, WritesTheWholeListSafely) {
    TempDir dir;
    const std::vector<FileRecord> records = {Record("a\\b.txt", 1, 2), Record("c.txt", 3, 4)};
    ASSERT_EQ(0, card::WriteStoredList(dir.Path("ver.dat"), records));
    EXPECT_EQ(StoredList(records), dir.Read("ver.dat"));

    // A long list goes out in blocks: every record whole and in order across their edges.
    std::vector<FileRecord> longList;
    for (std::uint32_t i = 0; i < 600; ++i) {
        longList.push_back(Record("dir\\file" + std::to_string(i) + ".bin",
                                  static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(i + 1)));
    }
    ASSERT_EQ(0, card::WriteStoredList(dir.Path("long.dat"), longList));
    EXPECT_TRUE(StoredList(longList) == dir.Read("long.dat"));
    std::filesystem::remove(dir.Path("long.dat"));

    testsupport::FailingCalls hook(platform::IoCall::Flush, EIO, "StagedFile::Commit");
    std::optional<testsupport::ScopedIoFaults> faults(&hook);
    const int result = card::WriteStoredList(dir.Path("ver.dat"), {});
    faults.reset();
    EXPECT_EQ(EIO, result);
    EXPECT_EQ(1, hook.Failed());
    EXPECT_EQ(StoredList(records), dir.Read("ver.dat"));
    EXPECT_EQ(std::vector<std::string>{"ver.dat"}, dir.List());
}

}  // namespace
