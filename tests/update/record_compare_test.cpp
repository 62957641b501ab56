// Whether a card file is current: by size and digest, or by the stored list's stamp and digest.
#include "update/record_compare.h"

#include <gtest/gtest.h>

#include "platform/card.h"
#include "tests/support/temp_dir.h"
#include "tests/update/list_builder.h"

namespace {

using card::FileRecord;
using testsupport::TempDir;
using update::Comparison;
using update_test::Md5;
using update_test::Record;

// Gives each test a fresh card folder with its root opened. A failed open is a fatal failure in
// SetUp, so the test body is then skipped.
class RecordCompareTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_EQ(0, platform::OpenCardRoot(card.path(), &root)); }

    // Takes the record by reference because a comparison can replace its digest, which the tests
    // check afterwards. A null `stored` means no list at all, while an empty vector still writes
    // and loads an empty ver.dat.
    Comparison Compare(FileRecord& record, const std::vector<FileRecord>* stored) {
        card::StoredListIndex index;
        if (stored != nullptr) {
            card.Write("ver.dat", update_test::StoredList(*stored));
            index = *card::StoredListIndex::Load(card.Path("ver.dat"));
        }
        return update::CompareRecord(root.Get(), record, stored != nullptr ? &index : nullptr);
    }

    // Declared before `root`, so the folder is created first and destroyed last.
    TempDir card;
    platform::UniqueFd root;
};

struct DigestCase {
    const char* onCard;  // null: no file
    std::string listed;  // the content the record describes
    Comparison expected;
};

TEST_F(RecordCompareTest, UncheckedRecordsAreJudgedBySizeAndDigest) {
    const DigestCase cases[] = {
        {"hello", "hello", Comparison::Current},
        {"hellO", "hello", Comparison::Differs},   // same size, one byte changed
        {"hello!", "hello", Comparison::Differs},  // one byte more
        {"hell", "hello", Comparison::Differs},    // one byte less
        {"", "", Comparison::Current},             // empty file, digest of empty input
        {nullptr, "", Comparison::Differs},        // missing: size 0 agrees, no digest
        {nullptr, "abc", Comparison::Differs},
    };
    for (const auto& c : cases) {
        // Without this the file of the row before would survive into the rows that want none: the
        // empty file of row five would make row six, also listed as empty, Current instead of
        // Differs.
        std::filesystem::remove_all(card.Path("d"));
        if (c.onCard != nullptr) {
            card.Write("d/f.txt", c.onCard);
        }
        FileRecord r = Record("d\\f.txt", c.listed);
        // Copied before the call, since Compare works on `r` itself.
        const auto before = r.digest;
        EXPECT_EQ(c.expected, Compare(r, nullptr)) << (c.onCard ? c.onCard : "(none)");
        EXPECT_EQ(before, r.digest) << "an unchecked record keeps the service's digest";
    }
}

TEST_F(RecordCompareTest, SizeMismatchIsDecidedWithoutTheDigest) {
    card.Write("f.bin", "12345");
    FileRecord r = Record("f.bin", "12345");
    // The digest still fits the card's five bytes, so only the size, 4 against 5, can make this
    // differ.
    r.size = 4;
    EXPECT_EQ(Comparison::Differs, Compare(r, nullptr));
    // A folder where the file should be counts as size 0.
    card.Write("dir/x", "");
    // Size 0 and the digest of empty input are what an empty file would match, so Differs has to
    // come from the folder having no digest.
    FileRecord d = Record("dir", "");
    EXPECT_EQ(Comparison::Differs, Compare(d, nullptr));
}

struct StampCase {
    const char* what;
    std::vector<FileRecord> stored;
    // Tells a missing list from an empty one; `stored` is empty in both of those rows.
    bool haveStored;
    Comparison expected;
};

TEST_F(RecordCompareTest, CheckedRecordsAreJudgedAgainstTheFirstStoredMatch) {
    const std::string content = "report template v2";
    card.Write("Reports/t.html", content);
    // The service's digest is of another content: only the stored list counts.
    FileRecord listed = Record("Reports\\t.html", content, 1, "STAMP-2");
    // Only the digest is replaced; the size still fits the card file. A comparison that used the
    // listed digest would fail the rows that expect Current.
    listed.digest = Md5("something else");
    // `bytes` is what the stored record claims the file held; it sets the record's size and
    // digest, and nothing is written to the card here.
    auto stored = [](std::string_view path, std::string_view stamp, std::string_view bytes) {
        return Record(path, bytes, 0, stamp);
    };
    // A stored entry matches by full path or by base name, and the search ends at the first match
    // whatever its stamp. With t.html at STAMP-1 ahead of Reports\t.html at STAMP-2, the first
    // decides and the result is Differs. In the reverse case x.html is passed over, the full path
    // matches, and the later t.html is not consulted.
    const StampCase cases[] = {
        {"no ver.dat", {}, false, Comparison::Differs},
        {"empty ver.dat", {}, true, Comparison::Differs},
        {"match by path",
         {stored("Reports\\t.html", "STAMP-2", content)},
         true,
         Comparison::Current},
        {"match by base name", {stored("t.html", "STAMP-2", content)}, true, Comparison::Current},
        {"other files only", {stored("x.html", "STAMP-2", content)}, true, Comparison::Differs},
        {"stamp mismatch",
         {stored("Reports\\t.html", "STAMP-1", content)},
         true,
         Comparison::Differs},
        {"stored digest differs from the card",
         {stored("Reports\\t.html", "STAMP-2", "older content")},
         true,
         Comparison::Differs},
        {"first match has another stamp, a later one matches",
         {stored("t.html", "STAMP-1", content), stored("Reports\\t.html", "STAMP-2", content)},
         true,
         Comparison::Differs},
        {"first match wins over a later, wrong one",
         {stored("x.html", "STAMP-2", content), stored("Reports\\t.html", "STAMP-2", content),
          stored("t.html", "STAMP-1", content)},
         true,
         Comparison::Current},
        {"case matters",
         {stored("reports\\t.html", "STAMP-2", content)},
         true,
         Comparison::Differs},
    };
    for (const auto& c : cases) {
        // A new copy for each row, because a Current result overwrites the digest and would carry
        // over into the next row.
        FileRecord r = listed;
        EXPECT_EQ(c.expected, Compare(r, c.haveStored ? &c.stored : nullptr)) << c.what;
        if (c.expected == Comparison::Current) {
            EXPECT_EQ(Md5(content), r.digest) << c.what << ": takes the card file's digest";
        } else {
            EXPECT_EQ(listed.digest, r.digest) << c.what;
        }
    }
}

TEST_F(RecordCompareTest, ShortFinalPieceOfVerDatEndsTheList) {
    const std::string content = "abc";
    card.Write("a.txt", content);
    FileRecord r = Record("a.txt", content, 1, "S");
    std::string bytes = update_test::StoredList({Record("z.txt", "", 0, "S")});
    // Whole, this entry would match by path, stamp and digest and give Current. Cut to 283 bytes
    // it must not count, which leaves only z.txt in the list.
    bytes += card::StoredBytes(Record("a.txt", content, 0, "S")).substr(0, 283);
    card.Write("ver.dat", bytes);
    const auto index = card::StoredListIndex::Load(card.Path("ver.dat"));
    // The short piece does not make loading fail; the entries before it stay usable.
    ASSERT_TRUE(index);
    EXPECT_EQ(Comparison::Differs, update::CompareRecord(root.Get(), r, &*index));
}

TEST_F(RecordCompareTest, PathIsTakenAsDecodedText) {
    // "caf\xE9" is not UTF-8: the file carries U+FFFD in its name, as when it was written.
    card.Write("caf\xEF\xBF\xBD.txt", "x");
    // Size and digest agree with the card file, so a Differs here would mean that the name was not
    // turned into the one on the card.
    FileRecord r = Record("caf\xE9.txt", "x");
    EXPECT_EQ(Comparison::Current, Compare(r, nullptr));
}

TEST(FileKeyTest, NamesTheFileWhateverTheSpelling) {
    const std::pair<const char*, const char*> cases[] = {
        {"a\\b.txt", "a/b.txt"},    {"a/b.txt", "a/b.txt"},
        {"a\\.\\b.txt", "a/b.txt"}, {"a\\\\b.txt", "a/b.txt"},
        {"./a//b.txt", "a/b.txt"},  {"A\\b.txt", "A/b.txt"},
        {"top.txt", "top.txt"},     {"", ""},
    };
    for (const auto& [path, key] : cases) {
        EXPECT_EQ(key, update::FileKey(path)) << path;
    }
}

TEST_F(RecordCompareTest, ComparerAheadGivesWhatCompareRecordGives) {
    card.Write("same.txt", "same");
    card.Write("changed.txt", "old!");
    card.Write("checked.txt", "local");
    std::vector<FileRecord> records = {
        Record("same.txt", "same"),
        Record("changed.txt", "new!"),
        Record("missing.txt", ""),
        Record("checked.txt", "other", 1, "S"),
    };
    card.Write("ver.dat", update_test::StoredList({Record("checked.txt", "local", 0, "S")}));
    const auto index = card::StoredListIndex::Load(card.Path("ver.dat"));
    // The records become available as a list arrives: one at a time, two at a time, all at
    // once; held back (the answer's records moving) half way.
    for (std::size_t piece : {1u, 2u, 4u}) {
        std::vector<FileRecord> direct = records;
        std::vector<FileRecord> ahead = records;
        int loads = 0;
        update::RecordComparer comparer(root.Get(), records.size(), [&] {
            ++loads;
            return &*index;
        });
        for (std::size_t n = piece; n < records.size(); n += piece) {
            comparer.Available(ahead.data(), n);
        }
        comparer.Available(nullptr, 0);
        comparer.Available(ahead.data(), ahead.size());
        for (std::size_t i = 0; i < records.size(); ++i) {
            EXPECT_EQ(update::CompareRecord(root.Get(), direct[i], &*index),
                      comparer.Take(i, ahead[i]))
                << i << " in pieces of " << piece;
            EXPECT_EQ(direct[i], ahead[i]) << i << " in pieces of " << piece;
        }
        EXPECT_EQ(1, loads) << "the stored list is loaded once, for the stamp-checked record";
    }
}

TEST_F(RecordCompareTest, ComparerJudgesAReplacedFileAfresh) {
    // The same file twice: the run downloads it for the first record, which makes the second,
    // already compared ahead, current.
    card.Write("dir/a.txt", "old");
    std::vector<FileRecord> records = {Record("dir\\a.txt", "new"), Record("dir/./a.txt", "new")};
    update::RecordComparer comparer(root.Get(), records, nullptr);
    comparer.WaitUntilCompared(2);
    EXPECT_EQ(Comparison::Differs, comparer.Take(0, records[0]));
    card.Write("dir/a.txt", "new");
    EXPECT_EQ(Comparison::Current, comparer.Take(1, records[1], /*afresh=*/true));
}

TEST_F(RecordCompareTest, ComparerJudgesAfreshWhatAChangeOfTheCardTouched) {
    // Compared while the list arrived; then the run's sweep and log upload removed files.
    card.Write("logs/today.log", "log");
    card.Write("keep.txt", "keep");
    std::vector<FileRecord> records = {Record("logs\\today.log", "log"),
                                       Record("keep.txt", "keep")};
    update::RecordComparer comparer(root.Get(), records, nullptr);
    comparer.WaitUntilCompared(2);
    std::filesystem::remove(card.Path("logs/today.log"));
    std::filesystem::remove(card.Path("keep.txt"));
    comparer.Changed([](const FileRecord& r) { return card::PathText(r).starts_with("logs"); });
    EXPECT_EQ(Comparison::Differs, comparer.Take(0, records[0]));
    // Untouched by the change: the comparison made before it stands.
    EXPECT_EQ(Comparison::Current, comparer.Take(1, records[1]));
}

TEST_F(RecordCompareTest, ComparerStopsWhenTheRunEndsEarly) {
    std::vector<FileRecord> records;
    for (int i = 0; i < 500; ++i) {
        records.push_back(Record("f" + std::to_string(i), "x"));
    }
    update::RecordComparer comparer(root.Get(), records, nullptr);
    EXPECT_EQ(Comparison::Differs, comparer.Take(0, records[0]));
    // Destroyed here with 499 records untaken: it must not wait for them.
}

}  // namespace
