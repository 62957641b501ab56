/*
 * Parses `key=value` text into a Settings value and keeps the one copy that the process shares.
 * Each line loses its comment, then its outer blanks, and is split at its first '='.
 * CurrentSettings fills the shared copy from the file on the first call, unless SetCurrentSettings
 * has stored one already. One mutex guards that copy, and callers get their own, so a later
 * replacement does not change what they hold.
 */
#include "card/settings.h"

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
    while (!text.empty()) {
        const auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        // The last line may lack a '\n': it was taken whole above, and the empty view ends the
        // loop.
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        line = Trim(WithoutComment(line));
        if (line.empty()) {
            continue;
        }
        const auto eq = line.find('=');
        if (eq == std::string_view::npos) {
            continue;
        }
        const std::string_view key = Trim(line.substr(0, eq));
        const std::string_view value = Trim(line.substr(eq + 1));
        // An empty value counts as no line at all, so `Proxy=` does not clear an earlier
        // `Proxy=direct`. Of several lines with a value, the last one wins.
        if (value.empty()) {
            continue;
        }
        if (key == "ServerBaseUrl") {
            std::string url(value);
            while (!url.empty() && url.back() == '/') {
                url.pop_back();
            }
            if (!url.empty()) {
                settings.serverBaseUrl = url;
            }
        } else if (key == "TrustedPublisher") {
            settings.trustedPublisher = std::string(value);
        } else if (key == "Proxy") {
            settings.proxy = std::string(value);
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
    return ParseSettings(text);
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
