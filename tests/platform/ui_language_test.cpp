// The user-interface language on POSIX systems: the locale environment, read as the C
// library reads the language of messages.
#include "platform/ui_language.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/locale_language.h"

namespace {

constexpr std::uint16_t kJapanese = platform::kLocaleJapanese;
constexpr std::uint16_t kEnglish = platform::kLocaleEnglish;

// The language of the locale environment, as the C library picks the language of messages.
TEST(LanguageRule, FollowsTheLocaleEnvironment) {
    // A null pointer stands for a variable that is not set, and "" for one that is set but empty.
    // The four strings are in the order in which LanguageFromLocaleEnvironment takes them.
    struct Case {
        const char* language;  // LANGUAGE
        const char* lcAll;
        const char* lcMessages;
        const char* lang;
        std::uint16_t expected;
    };
    // Two steps decide a row. First the locale is the first non-empty value of LC_ALL, LC_MESSAGES
    // and LANG; if it is missing, "C" or "POSIX", the answer is English. Otherwise the first
    // non-empty entry of LANGUAGE decides, or the locale itself if there is none. For {"zh_CN:ja",
    // nullptr, nullptr, "ja_JP.UTF-8"} the locale is ja_JP.UTF-8, so LANGUAGE counts; its first
    // entry is zh_CN, the later "ja" is not tried, and the result is English. "C.UTF-8" does not
    // switch LANGUAGE off, as the last row shows.
    const Case cases[] = {
        {nullptr, nullptr, nullptr, nullptr, kEnglish},  // nothing set
        {"", "", "", "", kEnglish},
        {nullptr, nullptr, nullptr, "ja", kJapanese},
        {nullptr, nullptr, nullptr, "ja_JP.UTF-8", kJapanese},
        {nullptr, nullptr, nullptr, "ja_JP", kJapanese},
        {nullptr, nullptr, nullptr, "ja_JP.eucJP", kJapanese},
        {nullptr, nullptr, nullptr, "ja.UTF-8", kJapanese},
        {nullptr, nullptr, nullptr, "ja@cjknarrow", kJapanese},
        {nullptr, nullptr, nullptr, "zh_CN.UTF-8", kEnglish},
        {nullptr, nullptr, nullptr, "zh_TW.UTF-8", kEnglish},
        {nullptr, nullptr, nullptr, "ko_KR.UTF-8", kEnglish},
        {nullptr, nullptr, nullptr, "en_US.UTF-8", kEnglish},
        {nullptr, nullptr, nullptr, "C", kEnglish},
        {nullptr, nullptr, nullptr, "POSIX", kEnglish},
        {nullptr, nullptr, nullptr, "C.UTF-8", kEnglish},
        {nullptr, nullptr, nullptr, "jam_JM", kEnglish},  // another language
        {nullptr, nullptr, nullptr, "JA_JP", kEnglish},   // locale names are exact
        // LC_ALL before LC_MESSAGES before LANG; an empty value counts as unset.
        {nullptr, "en_US.UTF-8", "ja_JP.UTF-8", "ja_JP.UTF-8", kEnglish},
        {nullptr, "ja_JP.UTF-8", "en_US.UTF-8", "en_US.UTF-8", kJapanese},
        {nullptr, nullptr, "ja_JP.UTF-8", "en_US.UTF-8", kJapanese},
        {nullptr, "", "ja_JP.UTF-8", "en_US.UTF-8", kJapanese},
        {nullptr, nullptr, "", "ja_JP.UTF-8", kJapanese},
        {nullptr, "C", nullptr, "ja_JP.UTF-8", kEnglish},
        // LANGUAGE comes first, with the first entry of its list...
        {"ja", nullptr, nullptr, "en_US.UTF-8", kJapanese},
        {"ja_JP:en", "en_US.UTF-8", nullptr, nullptr, kJapanese},
        {"en:ja", nullptr, nullptr, "ja_JP.UTF-8", kEnglish},
        {"zh_CN:ja", nullptr, nullptr, "ja_JP.UTF-8", kEnglish},
        {":ja", nullptr, nullptr, "en_US.UTF-8", kJapanese},  // empty entries skipped
        {"", nullptr, nullptr, "ja_JP.UTF-8", kJapanese},
        {":", nullptr, nullptr, "ja_JP.UTF-8", kJapanese},
        // ...except in the C locale, where it is ignored.
        {"ja", nullptr, nullptr, nullptr, kEnglish},
        {"ja", nullptr, nullptr, "C", kEnglish},
        {"ja", nullptr, nullptr, "POSIX", kEnglish},
        {"ja", "C", nullptr, "en_US.UTF-8", kEnglish},
        {"ja", nullptr, nullptr, "C.UTF-8", kJapanese},
    };
    // Keeps unset and empty apart in failure messages, and must test for null first, because a
    // std::string cannot be built from a null pointer.
    const auto show = [](const char* v) {
        return v == nullptr ? std::string("(unset)") : "\"" + std::string(v) + "\"";
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.expected,
                  platform::LanguageFromLocaleEnvironment(c.language, c.lcAll, c.lcMessages, c.lang))
            << "LANGUAGE=" << show(c.language) << " LC_ALL=" << show(c.lcAll)
            << " LC_MESSAGES=" << show(c.lcMessages) << " LANG=" << show(c.lang);
    }
}

// Sets or unsets environment variables for the life of the object.
class ScopedEnvironment {
  public:
    // Takes pairs of name and new value, where a null value unsets the variable. List each name
    // once: a second entry would save the value set by the first, and the destructor would leave
    // that one behind.
    ScopedEnvironment(std::initializer_list<std::pair<const char*, const char*>> values) {
        for (const auto& [name, value] : values) {
            const char* old = std::getenv(name);
            // The old value is copied before the change, because setenv and unsetenv may
            // invalidate the pointer that getenv returned. An empty optional records that the
            // variable was not set, which differs from an empty value.
            saved_.push_back({name, old ? std::optional<std::string>(old) : std::nullopt});
            if (value != nullptr) {
                setenv(name, value, 1);
            } else {
                unsetenv(name);
            }
        }
    }
    ~ScopedEnvironment() {
        for (const auto& [name, value] : saved_) {
            if (value) {
                setenv(name.c_str(), value->c_str(), 1);
            } else {
                unsetenv(name.c_str());
            }
        }
    }

  private:
    // Holds copies of names and values, so nothing here depends on the caller's strings or on the
    // environment block.
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST(LanguageRule, ReadsTheProcessEnvironment) {
    {
        // Each block sets or clears all four variables, so the locale of the machine that runs the
        // test cannot sway the result. The object needs a name: a temporary would put the old
        // values back before the check.
        ScopedEnvironment env{{"LANGUAGE", "ja"},
                              {"LC_ALL", nullptr},
                              {"LC_MESSAGES", "ja_JP.UTF-8"},
                              {"LANG", "en_US.UTF-8"}};
        EXPECT_EQ(kJapanese, platform::UserInterfaceLanguage());
    }
    {
        // The Korean locale is not the C locale, so LANGUAGE is still consulted and wins over
        // LC_ALL.
        ScopedEnvironment env{{"LANGUAGE", "ja"},
                              {"LC_ALL", "ko_KR.UTF-8"},
                              {"LC_MESSAGES", nullptr},
                              {"LANG", nullptr}};
        EXPECT_EQ(kJapanese, platform::UserInterfaceLanguage());
    }
    {
        // Without LANGUAGE, LC_ALL decides alone, and the Japanese LANG below it is not reached.
        ScopedEnvironment env{{"LANGUAGE", nullptr},
                              {"LC_ALL", "ko_KR.UTF-8"},
                              {"LC_MESSAGES", nullptr},
                              {"LANG", "ja_JP"}};
        EXPECT_EQ(kEnglish, platform::UserInterfaceLanguage());
    }
}

}  // namespace
