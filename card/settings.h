#pragma once
// The tool's settings: `velqa.ini` in the working directory (the card). Lines are
// `key=value`, keys and values trimmed of spaces and tabs. A `#` or `;` at the start of a line,
// or after a space or tab, starts a comment that runs to the end of the line, so
// `ServerBaseUrl=https://h   # the service` gives "https://h". Unknown keys and malformed lines
// are ignored. A missing file or key leaves the compiled-in default.

#include <string>
#include <string_view>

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
};

Settings ParseSettings(std::string_view text);

// Reads `path`; the defaults when it cannot be read.
Settings LoadSettings(const std::string& path = kSettingsFileName);

// The settings of this process: read from the working directory on first use. Any thread.
Settings CurrentSettings();
// Replaces the settings of this process (start-up and tests).
void SetCurrentSettings(Settings settings);
