#pragma once
// The tool's settings: `velqa.ini` in the working directory (the card), read as Windows reads
// INI files. Lines are `key=value`, keys and values trimmed of spaces and tabs, keys compared
// without regard to case; a leading UTF-8 byte-order mark (as Notepad writes it) is skipped,
// and lines may end in CR LF. A `#` or `;` at the start of a line, or after a space or tab,
// starts a comment that runs to the end of the line, so `ServerBaseUrl=https://h   # the
// service` gives "https://h". A line that is not understood (no "=", an unknown key, a
// ServerBaseUrl or TrustedPublisher without a value) is skipped and listed in
// `notUnderstood`. A missing file or key leaves the compiled-in default.

#include <string>
#include <string_view>
#include <vector>

inline constexpr const char* kSettingsFileName = "velqa.ini";
inline constexpr const char* kDefaultServerBaseUrl = "http://127.0.0.1:8080";
inline constexpr const char* kDefaultTrustedPublisher = "velqa-publisher.pem";

struct Settings {
    // Scheme and host of the update service, without a trailing slash; every script path is
    // appended to it.
    std::string serverBaseUrl = kDefaultServerBaseUrl;
    // PEM certificate of the publisher whose signature a new client must carry, relative to
    // the working directory.
    std::string trustedPublisher = kDefaultTrustedPublisher;
    // `Proxy=`: the proxy for every request, overriding the desktop's settings and the
    // environment; "direct" turns proxies off; empty (the default) lets net::DiscoverProxy
    // find one. May hold credentials: never shown or logged.
    std::string proxy;

    // Where the values came from: whether velqa.ini could be read, and whether it set
    // ServerBaseUrl (else the default above applies).
    bool fileRead = false;
    bool serverBaseUrlSet = false;
    // The lines that were skipped, by number (the first line is 1), with the key they named
    // (empty for a line without "="). Their values are not kept: a mistyped line may hold a
    // password.
    struct SkippedLine {
        int number = 0;
        std::string key;
    };
    std::vector<SkippedLine> notUnderstood;
};

Settings ParseSettings(std::string_view text);

// Reads `path`; the defaults when it cannot be read.
Settings LoadSettings(const std::string& path = kSettingsFileName);

// The settings of this process: read from the working directory on first use. Any thread.
Settings CurrentSettings();
// Replaces the settings of this process (start-up and tests).
void SetCurrentSettings(Settings settings);
