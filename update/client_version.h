#pragma once
// The client's version as the client carries it in its own bytes: the ASCII text
// "velqa-client-version:" followed by three digits, "xyz" for version x.y.z.
// The update request reports the number read from that text, and a downloaded client must
// carry a greater one. Because the number is read from the text at run time, the build
// setting VELQA_CLIENT_VERSION, or a copy of the program with those three digits patched,
// changes both at once.

#include <optional>
#include <string>
#include <string_view>

namespace update {

// The running client's version as its three digits ("xyz"); "000" when the text carries
// something other than three digits.
std::string RunningClientVersionText();
// The same as a number.
int RunningClientVersion();

// Looks for the version text in bytes that arrive piece by piece (a downloaded client). Only
// a prefix followed by exactly three digits counts.
class ClientVersionScanner {
  public:
    ClientVersionScanner();
    void Feed(std::string_view bytes);
    // After the last Feed: the version the bytes carry; nothing when they hold no version text,
    // or version texts with different numbers.
    std::optional<int> Version() const;

  private:
    void Scan(std::string_view buffer, bool atEnd);

    std::string prefix_;
    std::string carry_;  // the tail not yet scanned whole
    std::optional<int> found_;
    bool conflict_ = false;
};

// The version carried by `bytes` (see ClientVersionScanner).
std::optional<int> FindClientVersion(std::string_view bytes);

}  // namespace update
