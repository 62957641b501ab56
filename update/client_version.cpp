#include "update/client_version.h"

#ifndef VELQA_CLIENT_VERSION
#error "VELQA_CLIENT_VERSION (three digits) is set by update/CMakeLists.txt"
#endif

namespace update {
namespace {

constexpr std::size_t kDigits = 3;

}  // namespace

namespace detail {
// The one copy of the version text in the program. Kept even though nothing seems to read it
// whole, and read only through a volatile pointer, so that the compiler never folds the
// number into code: a patched copy of the program reports what its bytes say. (External
// linkage and no constexpr: debug information then refers to it instead of repeating it.)
extern const char kClientVersionText[];
[[gnu::used]] const char kClientVersionText[] = "velqa-client-version:" VELQA_CLIENT_VERSION;
}  // namespace detail

namespace {

using detail::kClientVersionText;
constexpr std::size_t kPrefixLength = sizeof kClientVersionText - 1 - kDigits;
static_assert(sizeof kClientVersionText - 1 == 21 + kDigits, "three digits after the prefix");

std::string ReadVersionText() {
    const volatile char* text = kClientVersionText;
    std::string copy;
    for (std::size_t i = 0; i < sizeof kClientVersionText - 1; ++i) {
        copy.push_back(text[i]);
    }
    return copy;
}

bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

int DigitsValue(std::string_view digits) {
    int value = 0;
    for (const char c : digits) {
        value = value * 10 + (c - '0');
    }
    return value;
}

}  // namespace

std::string RunningClientVersionText() {
    std::string digits = ReadVersionText().substr(kPrefixLength);
    for (const char c : digits) {
        if (!IsDigit(c)) {
            return std::string(kDigits, '0');
        }
    }
    return digits;
}

int RunningClientVersion() {
    return DigitsValue(RunningClientVersionText());
}

ClientVersionScanner::ClientVersionScanner()
    : prefix_(ReadVersionText().substr(0, kPrefixLength)) {}

void ClientVersionScanner::Feed(std::string_view bytes) {
    carry_.append(bytes);
    Scan(carry_, false);
}

void ClientVersionScanner::Scan(std::string_view buffer, bool atEnd) {
    // A match needs the prefix, three digits and, unless the bytes end there, a non-digit.
    const std::size_t whole = prefix_.size() + kDigits;
    for (std::size_t at = buffer.find(prefix_); at != std::string_view::npos;
         at = buffer.find(prefix_, at + 1)) {
        if (!atEnd && at + whole + 1 > buffer.size()) {
            break;  // decided once more bytes are there
        }
        const std::string_view digits = buffer.substr(at + prefix_.size(), kDigits);
        const bool exact = digits.size() == kDigits && IsDigit(digits[0]) && IsDigit(digits[1]) &&
                           IsDigit(digits[2]) &&
                           (at + whole == buffer.size() || !IsDigit(buffer[at + whole]));
        if (!exact) {
            continue;
        }
        const int value = DigitsValue(digits);
        if (found_ && *found_ != value) {
            conflict_ = true;
        }
        found_ = value;
    }
    if (atEnd) {
        return;
    }
    // Keep the positions not yet decided: the last `whole` bytes.
    if (buffer.size() > whole) {
        carry_.erase(0, buffer.size() - whole);
    }
}

std::optional<int> ClientVersionScanner::Version() const {
    ClientVersionScanner last = *this;
    const std::string tail = last.carry_;
    last.Scan(tail, true);
    if (last.conflict_ || !last.found_) {
        return std::nullopt;
    }
    return last.found_;
}

std::optional<int> FindClientVersion(std::string_view bytes) {
    ClientVersionScanner scanner;
    scanner.Feed(bytes);
    return scanner.Version();
}

}  // namespace update
