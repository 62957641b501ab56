// The client's version text: what the running program reports, and what a downloaded client's
// bytes say, however they arrive.
#include "update/client_version.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

// std::stoi throws if the setting does not start with a number, which also fails the test.
TEST(ClientVersion, RunningVersionIsTheBuildSetting) {
    EXPECT_EQ(VELQA_CLIENT_VERSION, update::RunningClientVersionText());
    EXPECT_EQ(std::stoi(VELQA_CLIENT_VERSION), update::RunningClientVersion());
}

struct FindCase {
    // A std::string rather than a C string, because one case carries a zero byte in the middle.
    std::string bytes;
    std::optional<int> version;
};

// A match needs a character other than a digit, or the end, after the third digit: "311" counts,
// "3110" does not. Digits are read as decimal, so "042x" gives 42.
TEST(ClientVersion, OnlyThePrefixAndExactlyThreeDigitsCount) {
    const std::string p = "velqa-client-version:";
    const FindCase cases[] = {
        {p + "311", 311},
        {"\x7f"
         "ELF..." +
             p + "311" + std::string(1, '\0') + "rest",
         311},
        {p + "042x", 42},
        {"", std::nullopt},
        {"no text at all", std::nullopt},
        {p, std::nullopt},
        {p + "31", std::nullopt},
        {p + "3110", std::nullopt},
        {p + "31a", std::nullopt},
        {p + " 311", std::nullopt},
        {"velqa-client-versio:311", std::nullopt},
        {p + "%03d " + p + "312", 312},              // a format without digits is no version
        {p + "311 and " + p + "311", 311},           // the same twice
        {p + "311 and " + p + "312", std::nullopt},  // two that disagree
        {p + p + "313", 313},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.version, update::FindClientVersion(c.bytes)) << c.bytes;
    }
}

TEST(ClientVersion, PiecesGiveTheSameAnswerWhereverTheyAreCut) {
    const std::string p = "velqa-client-version:";
    // These put the version mid-text, at the very end, before a fourth digit, and twice with
    // different values.
    for (const std::string& bytes : {"head " + p + "311 tail", "head " + p + "311", p + "3110",
                                     "x" + p + "311 " + p + "312"}) {
        const std::optional<int> whole = update::FindClientVersion(bytes);
        // Both bounds are inclusive, so empty pieces are fed too; the 25 bytes of the "3110" text
        // give 351 pairs of cuts.
        for (std::size_t cut1 = 0; cut1 <= bytes.size(); ++cut1) {
            for (std::size_t cut2 = cut1; cut2 <= bytes.size(); ++cut2) {
                // A scanner carries state between pieces, so each pair of cuts needs a fresh one.
                update::ClientVersionScanner scanner;
                scanner.Feed(std::string_view(bytes).substr(0, cut1));
                scanner.Feed(std::string_view(bytes).substr(cut1, cut2 - cut1));
                scanner.Feed(std::string_view(bytes).substr(cut2));
                // Asked only after the last piece: "3110" cut before its "0" looks like a finished
                // 311 until then.
                EXPECT_EQ(whole, scanner.Version()) << bytes << " cut at " << cut1 << ", " << cut2;
            }
        }
    }
}

}  // namespace
