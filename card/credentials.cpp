#include "card/credentials.h"

#include <cerrno>

#include "platform/files.h"
#include "platform/safe_write.h"
#include "platform/seal.h"
#include "platform/utf.h"

namespace card {
namespace {

constexpr std::string_view kSerialKey = "serial=";
constexpr std::string_view kPlainPasswordKey = "pass=";
constexpr std::size_t kPieceBytes = 99;        // longest piece of a line read at once
constexpr std::size_t kSerialBytes = 9;        // bytes of the serial number taken
constexpr std::size_t kPlainPasswordRaw = 19;  // plain password with its line end, in the file
constexpr std::size_t kSerialLineBytes = 100;  // serial line, line end and terminating zero
// More than any credentials file holds; a larger file is read only this far.
constexpr std::size_t kMaxFileBytes = 64 * 1024;

// Reads lines as a text-mode stream does: CR LF becomes LF, and a line comes in pieces of at
// most kPieceBytes bytes, each ending after its LF if it has one.
class LineReader {
  public:
    explicit LineReader(std::string_view raw) : raw_(raw) {}

    // The next piece, or false at the end. `rawBytes` is how many bytes of the file it took.
    bool Next(std::string* piece, std::size_t* rawBytes = nullptr) {
        piece->clear();
        const std::size_t start = pos_;
        while (pos_ < raw_.size() && piece->size() < kPieceBytes) {
            if (raw_[pos_] == '\r' && pos_ + 1 < raw_.size() && raw_[pos_ + 1] == '\n') {
                *piece += '\n';
                pos_ += 2;
                break;
            }
            const char c = raw_[pos_++];
            *piece += c;
            if (c == '\n') {
                break;
            }
        }
        if (rawBytes != nullptr) {
            *rawBytes = pos_ - start;
        }
        return !piece->empty();
    }

  private:
    std::string_view raw_;
    std::size_t pos_ = 0;
};

bool StartsWith(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

// Removes up to two line-end bytes from the end.
std::string_view StripLineEnd(std::string_view value) {
    for (int i = 0; i < 2 && !value.empty() && (value.back() == '\r' || value.back() == '\n');
         ++i) {
        value.remove_suffix(1);
    }
    return value;
}

}  // namespace

StoredCredentials ParseCredentials(std::string_view fileBytes) {
    StoredCredentials result;
    result.opened = true;
    LineReader reader(fileBytes);
    std::string piece;
    if (!reader.Next(&piece)) {
        return result;
    }
    if (StartsWith(piece, kSerialKey)) {
        const std::string_view value =
            std::string_view(piece).substr(kSerialKey.size(), kSerialBytes);
        result.serial = platform::SanitizeUtf8(StripLineEnd(value));
    }

    std::size_t rawBytes = 0;
    if (!reader.Next(&piece, &rawBytes)) {
        return result;
    }
    if (StartsWith(piece, kPlainPasswordKey)) {
        // A longer value would be a cut password; it is not taken at all.
        if (rawBytes - kPlainPasswordKey.size() <= kPlainPasswordRaw) {
            const std::string_view value = std::string_view(piece).substr(kPlainPasswordKey.size());
            result.password = platform::SanitizeUtf8(StripLineEnd(value));
        }
    } else if (StartsWith(piece, kSealedPasswordKey)) {
        std::string line = piece;
        while (line.back() != '\n' && reader.Next(&piece)) {
            line += piece;
        }
        const std::string_view value =
            StripLineEnd(std::string_view(line).substr(kSealedPasswordKey.size()));
        if (auto secret = platform::UnsealSecret(value)) {
            result.password = platform::SanitizeUtf8(*secret);
        }
    }
    return result;
}

StoredCredentials LoadCredentials(const std::string& folder) {
    // A FIFO under the name does not block the start of the program; it is no regular file.
    const auto bytes =
        platform::ReadRegularFile(folder + "/" + kCredentialsFileName, kMaxFileBytes);
    if (!bytes) {
        return {};
    }
    return ParseCredentials(*bytes);
}

int StoreCredentials(const std::string& serial, const std::string& password,
                     const std::string& folder, platform::CommitBatch* batch) {
    // A line end inside the serial number would split the file's lines.
    if (serial.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
        return EINVAL;
    }
    std::string content = std::string(kSerialKey) + serial + "\r\n";
    if (content.size() + 1 > kSerialLineBytes) {
        return EOVERFLOW;
    }
    const auto sealed = platform::SealSecret(password);
    if (!sealed) {
        return EACCES;
    }
    content += kSealedPasswordKey;
    content += *sealed;
    content += "\r\n";
    return platform::SafeWriteFile(folder + "/" + kCredentialsFileName, content, batch);
}

}  // namespace card
