#include "card/settings.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>

namespace {

// Strips '\r' as well, so a file with CR LF line ends leaves nothing extra on its values.
std::string_view Trim(std::string_view s) {
    const auto first = s.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) {
        return {};
    }
    const auto last = s.find_last_not_of(" \t\r\n");
    return s.substr(first, last - first + 1);
}

// `line` without its comment: a '#' or ';' at its start, or after a space or tab, starts one
// that runs to the end of the line. A '#' inside a value ("http://h/#x") is kept.
std::string_view WithoutComment(std::string_view line) {
    for (std::size_t i = 0; i < line.size(); ++i) {
        if ((line[i] == '#' || line[i] == ';') &&
            (i == 0 || line[i - 1] == ' ' || line[i - 1] == '\t')) {
            return line.substr(0, i);
        }
    }
    return line;
}

char AsciiLower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Keys compare as Windows compares them in INI files: without regard to case.
bool SameKey(std::string_view key, std::string_view name) {
    return std::equal(key.begin(), key.end(), name.begin(), name.end(),
                      [](char a, char b) { return AsciiLower(a) == AsciiLower(b); });
}

// The mutex and the settings are allocated once and never freed, so they stay usable while static
// objects are destroyed at exit.
std::mutex& SettingsMutex() {
    static auto* m = new std::mutex;
    return *m;
}
std::optional<Settings>& Current() {
    static auto* s = new std::optional<Settings>;
    return *s;
}

}  // namespace

Settings ParseSettings(std::string_view text) {
    Settings settings;
    constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
    if (text.substr(0, kByteOrderMark.size()) == kByteOrderMark) {
        text.remove_prefix(kByteOrderMark.size());
    }
    int number = 0;
    while (!text.empty()) {
        const auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        ++number;
        line = Trim(WithoutComment(line));
        if (line.empty()) {
            continue;
        }
        const auto eq = line.find('=');
        if (eq == std::string_view::npos) {
            settings.notUnderstood.push_back({number, {}});
            continue;
        }
        const std::string_view key = Trim(line.substr(0, eq));
        const std::string_view value = Trim(line.substr(eq + 1));
        bool understood = !value.empty();
        if (SameKey(key, "ServerBaseUrl")) {
            std::string url(value);
            while (!url.empty() && url.back() == '/') {
                url.pop_back();
            }
            understood = !url.empty();
            if (understood) {
                settings.serverBaseUrl = url;
                settings.serverBaseUrlSet = true;
            }
        } else if (SameKey(key, "TrustedPublisher")) {
            if (understood) {
                settings.trustedPublisher = std::string(value);
            }
        } else if (SameKey(key, "Proxy")) {
            // Empty: no proxy of its own, the desktop's or the environment's is found.
            understood = true;
            if (!value.empty()) {
                settings.proxy = std::string(value);
            }
        } else {
            understood = false;
        }
        if (!understood) {
            settings.notUnderstood.push_back({number, std::string(key)});
        }
    }
    return settings;
}

Settings LoadSettings(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return Settings{};
    }
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    Settings settings = ParseSettings(text);
    settings.fileRead = true;
    return settings;
}

Settings CurrentSettings() {
    // Held during the file read too, so threads that arrive together on first use read the file
    // once.
    std::lock_guard lock(SettingsMutex());
    if (!Current()) {
        Current() = LoadSettings();
    }
    return *Current();
}

void SetCurrentSettings(Settings settings) {
    std::lock_guard lock(SettingsMutex());
    Current() = std::move(settings);
}
