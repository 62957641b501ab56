#include <gtest/gtest.h>

#include <utility>

#include "card/settings.h"

namespace {

struct SettingsCase {
    const char* text;
    const char* url;
    const char* publisher;
};

TEST(Settings, ParseLinesKeysAndDefaults) {
    const SettingsCase cases[] = {
        {"", kDefaultServerBaseUrl, kDefaultTrustedPublisher},
        {"ServerBaseUrl=http://127.0.0.1:9000\n", "http://127.0.0.1:9000",
         kDefaultTrustedPublisher},
        {"ServerBaseUrl = http://h:1/ \r\nTrustedPublisher=keys/pub.pem\r\n", "http://h:1",
         "keys/pub.pem"},
        {"# ServerBaseUrl=http://commented\n", kDefaultServerBaseUrl, kDefaultTrustedPublisher},
        {"garbage line\nUnknown=1\nServerBaseUrl=\n", kDefaultServerBaseUrl,
         kDefaultTrustedPublisher},
        {"ServerBaseUrl=http://a\nServerBaseUrl=http://b", "http://b", kDefaultTrustedPublisher},
        // The README's example: a comment after the value is not part of it.
        {"ServerBaseUrl=https://update.example.com   # scheme and host\n"
         "TrustedPublisher=velqa-publisher.pem        # publisher certificate\n",
         "https://update.example.com", "velqa-publisher.pem"},
        {"ServerBaseUrl=http://h:1/\t; tab, then a semicolon comment\n", "http://h:1",
         kDefaultTrustedPublisher},
        {"; ServerBaseUrl=http://commented\n  # indented comment\n", kDefaultServerBaseUrl,
         kDefaultTrustedPublisher},
        // Without white space before it, '#' or ';' is part of the value.
        {"ServerBaseUrl=http://h/a#b;c\n", "http://h/a#b;c", kDefaultTrustedPublisher},
        {"ServerBaseUrl= # only a comment\n", kDefaultServerBaseUrl, kDefaultTrustedPublisher},
    };
    for (const auto& c : cases) {
        const Settings s = ParseSettings(c.text);
        EXPECT_EQ(c.url, s.serverBaseUrl) << c.text;
        EXPECT_EQ(c.publisher, s.trustedPublisher) << c.text;
    }
}

TEST(Settings, ProxyIsTakenAsWritten) {
    const std::pair<const char*, const char*> cases[] = {
        {"ServerBaseUrl=http://h\n", ""},
        {"Proxy=http://user:p%40ss@proxy.lan:3128\r\n", "http://user:p%40ss@proxy.lan:3128"},
        {"Proxy = direct \n", "direct"},
        {"Proxy=\n", ""},
        {"# Proxy=http://commented:1\n", ""},
    };
    for (const auto& [text, proxy] : cases) {
        EXPECT_EQ(proxy, ParseSettings(text).proxy) << text;
    }
}

TEST(Settings, MissingFileGivesDefaults) {
    const Settings s = LoadSettings("/nonexistent/velqa.ini");
    EXPECT_EQ(kDefaultServerBaseUrl, s.serverBaseUrl);
}

}  // namespace
