// IsTempFileName(), the same on both systems.
#include "platform/safe_write_names.h"
#include "platform/safe_write.h"

namespace platform {
namespace {

using namespace safe_write_names;

bool AllOf(std::string_view text, std::string_view alphabet) {
    return text.find_first_not_of(alphabet) == std::string_view::npos;
}

// The short placeholder in one case: `prefix`, the characters, `suffix`.
bool IsShortPad(std::string_view name, std::string_view prefix, std::string_view suffix,
                std::string_view alphabet) {
    return name.size() == prefix.size() + kShortPadRandomChars + suffix.size() &&
           name.starts_with(prefix) && name.ends_with(suffix) &&
           AllOf(name.substr(prefix.size(), kShortPadRandomChars), alphabet);
}

}  // namespace

bool IsTempFileName(std::string_view name) {
    if (name.size() == kTempPrefix.size() + kTempRandomChars && name.starts_with(kTempPrefix)) {
        return AllOf(name.substr(kTempPrefix.size()), kLowerChars);
    }
    if (name.starts_with(kPadPrefix)) {
        const std::string_view rest = name.substr(kPadPrefix.size());
        return rest.size() >= kPadMinChars && rest.size() <= kPadMaxChars &&
               AllOf(rest, kLowerChars);
    }
    return IsShortPad(name, kShortPadPrefix, kShortPadSuffix, kUpperChars) ||
           IsShortPad(name, "~vq", ".tmp", kLowerChars);
}

}  // namespace platform
