#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "ui/line_wrap.h"

namespace {

constexpr const char* kNbsp = "\xC2\xA0";

TEST(LineWrap, ShortWordsAreBoundToTheWordBefore) {
    const std::string b = kNbsp;
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        // A file's line as a run reports it: "OK" never ends up alone.
        {"Downloading file: a\\b.css - 160 bytes: OK\r\n\r\n",
         "Downloading file: a\\b.css" + b + "-" + b + "160 bytes:" + b + "OK\r\n\r\n"},
        // Pieces as they are appended: each starts with the space before its word.
        {" - 65536 bytes:", b + "-" + " 65536 bytes:"},
        {" OK\r\n\r\n", b + "OK\r\n\r\n"},
        // A space before a line end, another space or the end of the text binds nothing.
        {"Connecting to server.. \r\n", "Connecting" + b + "to server.. \r\n"},
        {"a  b", "a " + b + "b"},
        {"end ", "end "},
        // Characters, not bytes, are counted.
        {"x \xC3\xA4\xC3\xB6\xC3\xBC", "x" + b + "\xC3\xA4\xC3\xB6\xC3\xBC"},
        {"x \xC3\xA4\xC3\xB6\xC3\xBC\xC3\x9F", "x \xC3\xA4\xC3\xB6\xC3\xBC\xC3\x9F"},
    };
    for (const auto& [text, shown] : cases) {
        EXPECT_EQ(shown, ui::BindShortWords(text)) << text;
        EXPECT_EQ(text, ui::UnbindWords(shown)) << text;
    }
}

}  // namespace
