// Windows' proxy sources: their order, the split of a proxy list by scheme, and the byte
// layout of the registry value WinHttpSettings.
#include <gtest/gtest.h>

#include <windows.h>

#include <cstdint>
#include <random>
#include <string>

#include "platform/proxy_sources.h"
#include "platform/win/proxy_settings.h"

namespace {

using platform::win::ParseWinHttpSettings;
using namespace std::string_literals;

// A WinHttpSettings value: header, 0, flags, the length L, then `proxy` (L = its length
// unless `length` says otherwise), then `tail`.
std::string Value(std::uint32_t header, std::uint32_t flags, const std::string& proxy,
                  std::int64_t length = -1, const std::string& tail = "",
                  std::uint32_t second = 0) {
    // Four 32-bit numbers, least significant byte first, make a 16-byte head, and the string
    // follows it directly. Value(24, 3, "p:10") gives 18 00 00 00, four zero bytes, 03 00 00 00,
    // 04 00 00 00 and p:10, 20 bytes in all. Nothing is checked here, so a row can build a value
    // whose length contradicts its contents.
    std::string bytes;
    const auto put = [&](std::uint32_t n) {
        for (int i = 0; i < 4; ++i) {
            bytes.push_back(static_cast<char>((n >> (8 * i)) & 0xff));
        }
    };
    put(header);
    put(second);
    put(flags);
    // A negative length asks for the real size. The parameter has 64 bits so that 0xffffffff stays
    // a length of its own; in 32 signed bits it would equal -1.
    put(length < 0 ? static_cast<std::uint32_t>(proxy.size()) : static_cast<std::uint32_t>(length));
    return bytes + proxy + tail;
}

// Keeps an absent proxy apart from an empty one: nullopt prints as "(none)", an empty string as
// nothing, so a row that expects "(none)" fails if the parser returns an empty proxy.
std::string Shown(const std::optional<std::wstring>& proxy) {
    if (!proxy) {
        return "(none)";
    }
    std::string out;
    for (const wchar_t c : *proxy) {
        out += c < 0x80 ? std::string(1, static_cast<char>(c)) : "\\u" + std::to_string(c);
    }
    return out;
}

TEST(WinHttpSettingsValue, OnlyAWellFormedValueYieldsItsProxy) {
    const std::string p1023(1023, 'p');
    // Flags 3 and 2 pass and 1 does not, so the bit of value 2 decides. The shortest value
    // accepted has 16 + 4 = 20 bytes; "abc" makes only 19. "proxy:80" has 8 characters, so a
    // length of 9 needs 25 bytes where 24 are given. 0xfffffff0 + 16 is 0 in 32 bits, so a bounds
    // check on a 32-bit sum would let that length through. The bypass list needs its s suffix, or
    // it would end at its first zero byte.
    const struct {
        const char* what;
        std::string value;
        bool wow64;
        std::string expected;
    } cases[] = {
        {"native", Value(24, 3, "proxy.lan:3128"), false, "proxy.lan:3128"},
        {"WOW64", Value(40, 3, "proxy.lan:3128"), true, "proxy.lan:3128"},
        {"only bit 1", Value(24, 2, "p:10"), false, "p:10"},
        {"bypass list after the string", Value(24, 3, "p:1", -1, "\x07\0\0\0<local>"s), false,
         "p:1"},
        {"longest string", Value(24, 3, p1023), false, p1023},
        {"bytes above 0x7f widen as they are", Value(24, 3, "h\xe9:1"), false, "h\\u233:1"},
        {"header of WOW64 in a native process", Value(40, 3, "p:1"), false, "(none)"},
        {"native header under WOW64", Value(24, 3, "p:1"), true, "(none)"},
        {"second header not 0", Value(24, 3, "p:1", -1, "", 1), false, "(none)"},
        {"no proxy flag", Value(24, 1, "p:1"), false, "(none)"},
        {"length 1024", Value(24, 3, std::string(1024, 'p')), false, "(none)"},
        {"length 0xffffffff", Value(24, 3, "p:1", 0xffffffffLL), false, "(none)"},
        {"length 0xfffffff0 (would wrap)", Value(24, 3, "p:1", 0xfffffff0LL), false, "(none)"},
        {"ends before its string", Value(24, 3, "proxy:80", 9), false, "(none)"},
        {"empty string", Value(24, 3, "", -1, "xxxx"), false, "(none)"},
        {"19 bytes", Value(24, 3, "abc"), false, "(none)"},
        {"header only", Value(24, 3, "").substr(0, 16), false, "(none)"},
        {"nothing", "", false, "(none)"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.expected, Shown(ParseWinHttpSettings(c.value, c.wow64))) << c.what;
    }
}

std::string Joined(const std::vector<std::string>& entries) {
    std::string out;
    for (const std::string& e : entries) {
        out += (out.empty() ? "" : "|") + e;
    }
    return out;
}

TEST(WindowsProxyList, EntriesThatServeTheUrlsSchemeInTheirOrder) {
    const struct {
        const wchar_t* list;
        const char* url;
        const char* expected;
    } cases[] = {
        {L"proxy.lan:3128", "https://update.example.com/", "proxy.lan:3128"},
        {L"http://proxy.lan:3128", "https://update.example.com/", "http://proxy.lan:3128"},
        {L"http=a:80;https=b:443", "https://update.example.com/", "b:443"},
        {L"http=a:80;https=b:443", "http://update.example.com/", "a:80"},
        {L"HTTPS=b:443 c:8080", "https://u/", "b:443|c:8080"},
        {L"http=a:80", "https://u/", ""},
        {L"socks=s:1080; ftp=f:21", "http://u/", ""},
        {L" a:1 ;; b:2\t", "http://u/", "a:1|b:2"},
        {L"http://user:pass=word@p:1", "http://u/", "http://user:pass=word@p:1"},
        {L"https=", "https://u/", ""},
        {L"", "https://u/", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.expected, Joined(platform::win::ProxiesForUrl(c.list, c.url))) << c.url;
    }
}

// Answers as a table gives them; records which were asked.
class FakeAnswers final : public platform::win::WindowsProxyAnswers {
  public:
    std::optional<UserSettings> user;
    std::wstring detected, scripted, fallback, registry;
    // One word and a space per question, in order, so comparing it catches a question too many,
    // too few or too early.
    std::string asked;

    std::optional<UserSettings> User() override {
        asked += "user ";
        return user;
    }
    // Serves both automatic ways; `detect` picks the recorded word as well as the answer. The
    // script's address is compared only when detection is off, and that reads `user`, so a script
    // question is valid only in a row that has user settings.
    std::wstring Automatic(const std::wstring& url, bool detect,
                           const std::wstring& scriptUrl) override {
        EXPECT_EQ(L"https://update.example.com/", url);
        asked += detect ? "detect " : "script ";
        if (!detect) {
            EXPECT_EQ(user->scriptUrl, scriptUrl);
        }
        return detect ? detected : scripted;
    }
    std::wstring Default() override {
        asked += "default ";
        return fallback;
    }
    std::wstring Registry() override {
        asked += "registry ";
        return registry;
    }
};

TEST(WindowsProxySources, TheFirstSourceThatYieldsAProxyDecides) {
    using User = platform::win::WindowsProxyAnswers::UserSettings;
    const struct {
        const char* what;
        std::optional<User> user;
        std::wstring detected, scripted, fallback, registry;
        std::wstring expected;
        const char* asked;
    } cases[] = {
        {"manual wins over detection", User{1, L"http://wpad/p.pac", L"manual:1"}, L"d:1", L"s:1",
         L"f:1", L"r:1", L"manual:1", "user "},
        {"detection", User{1, L"", L""}, L"d:1", L"", L"f:1", L"", L"d:1", "user detect "},
        {"detection finds nothing: not the script but the default",
         User{1, L"http://wpad/p.pac", L""}, L"", L"s:1", L"f:1", L"", L"f:1",
         "user detect default "},
        {"auto-detect flag other than 1 means the script", User{2, L"http://wpad/p.pac", L""},
         L"d:1", L"s:1", L"", L"", L"s:1", "user script "},
        {"script", User{0, L"http://wpad/p.pac", L""}, L"", L"s:1", L"f:1", L"", L"s:1",
         "user script "},
        {"nothing automatic asked", User{0, L"", L""}, L"d:1", L"s:1", L"f:1", L"", L"f:1",
         "user default "},
        {"user settings unreadable", std::nullopt, L"d:1", L"s:1", L"f:1", L"", L"f:1",
         "user default "},
        {"default without proxy falls to the registry", User{0, L"", L""}, L"", L"", L"", L"r:1",
         L"r:1", "user default registry "},
        {"nothing anywhere", User{0, L"", L""}, L"", L"", L"", L"", L"", "user default registry "},
    };
    for (const auto& c : cases) {
        FakeAnswers answers;
        answers.user = c.user;
        answers.detected = c.detected;
        answers.scripted = c.scripted;
        answers.fallback = c.fallback;
        answers.registry = c.registry;
        EXPECT_TRUE(c.expected ==
                    platform::win::FirstProxyList(answers, L"https://update.example.com/"))
            << c.what;
        EXPECT_EQ(c.asked, answers.asked) << c.what;
    }
}

// A key of its own under the current user, removed at the end.
class TestKey {
  public:
    // Only picks a name, random so that runs at the same time do not meet; the key itself is
    // created by Set().
    TestKey() : m_path(L"Software\\velqa-test-" + std::to_wstring(std::random_device()())) {}
    ~TestKey() { ::RegDeleteTreeW(HKEY_CURRENT_USER, m_path.c_str()); }
    TestKey(const TestKey&) = delete;
    TestKey& operator=(const TestKey&) = delete;

    // ASSERT_EQ leaves only this function, which must return void for it; the calling test goes on
    // after a failure.
    void Set(DWORD type, const std::string& bytes) const {
        HKEY key = nullptr;
        ASSERT_EQ(ERROR_SUCCESS, ::RegCreateKeyExW(HKEY_CURRENT_USER, m_path.c_str(), 0, nullptr, 0,
                                                   KEY_WRITE, nullptr, &key, nullptr));
        EXPECT_EQ(ERROR_SUCCESS, ::RegSetValueExW(key, L"WinHttpSettings", 0, type,
                                                  reinterpret_cast<const BYTE*>(bytes.data()),
                                                  static_cast<DWORD>(bytes.size())));
        ::RegCloseKey(key);
    }
    const wchar_t* Path() const { return m_path.c_str(); }

  private:
    std::wstring m_path;
};

TEST(WinHttpSettingsValue, IsReadFromTheRegistryAsBinaryOnly) {
    // The rows carry header 24, the native one. Under WOW64 the parser wants 40 and would refuse
    // even the first row.
    ASSERT_FALSE(platform::win::IsWow64());  // a 64-bit program
    const struct {
        const char* what;
        DWORD type;
        std::string value;
        std::string expected;
    } cases[] = {
        {"binary", REG_BINARY, Value(24, 3, "proxy.lan:3128", -1, "\0\0\0\0"s), "proxy.lan:3128"},
        {"string type", REG_SZ, Value(24, 3, "proxy.lan:3128"), "(none)"},
        {"too short", REG_BINARY, Value(24, 3, "abc"), "(none)"},
        {"string cut short", REG_BINARY, Value(24, 3, "proxy", 40), "(none)"},
    };
    for (const auto& c : cases) {
        const TestKey key;
        key.Set(c.type, c.value);
        EXPECT_EQ(c.expected,
                  Shown(platform::win::ReadWinHttpSettingsProxy(HKEY_CURRENT_USER, key.Path())))
            << c.what;
    }
    // Set() is not called, so the key does not exist, and that must read as no proxy.
    const TestKey missing;
    EXPECT_EQ("(none)",
              Shown(platform::win::ReadWinHttpSettingsProxy(HKEY_CURRENT_USER, missing.Path())));
}

}  // namespace

namespace {

// The live sources of this machine (wine's prefix: no proxy configured) answer, and what
// they answer is a list of entries, not one Windows list.
TEST(WindowsProxySources, TheMachineAnswers) {
    // A semicolon, space or equals sign would mean that a list such as "http=a:80;https=b:443"
    // came through unsplit. An empty answer passes too; the test then shows only that the live
    // calls return.
    for (const std::string& entry :
         platform::SystemProxySources().DesktopProxies("http://127.0.0.1:9/")) {
        EXPECT_EQ(std::string::npos, entry.find_first_of("; =")) << entry;
    }
}

}  // namespace
