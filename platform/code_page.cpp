/*
 * Decodes text of a numbered Windows code page to UTF-8 through iconv. The first request for a
 * page maps its number to a converter name, opens the converter and stores the handle in the
 * object's map. Later requests reuse that handle, and the destructor closes it.
 */
#include "platform/code_page.h"

#include <iconv.h>

#include <cerrno>
#include <cstdint>

namespace platform {
namespace {

// The C library's converter name of a Windows code page, or null when it has none.
const char* IconvName(int codePage) {
    switch (codePage) {
        case 437:
            return "CP437";
        case 850:
            return "CP850";
        case 874:
            return "CP874";
        case 932:
            return "CP932";
        case 936:
            return "CP936";
        case 949:
            return "CP949";
        case 950:
            return "CP950";
        case 1250:
            return "CP1250";
        case 1251:
            return "CP1251";
        case 1253:
            return "CP1253";
        case 1254:
            return "CP1254";
        case 1255:
            return "CP1255";
        case 1256:
            return "CP1256";
        case 1257:
            return "CP1257";
        case 1258:
            return "CP1258";
        case 1361:
            return "JOHAB";
        case 10000:
            return "MACINTOSH";
        default:
            return nullptr;
    }
}

iconv_t AsConverter(void* p) {
    return static_cast<iconv_t>(p);
}

void AppendReplacement(std::string& out) {
    out += "\xEF\xBF\xBD";
}

}  // namespace

CodePageConverters::~CodePageConverters() {
    for (auto& [page, cd] : m_converters) {
        // Null marks a page without a converter, so there is nothing to close.
        if (cd != nullptr) {
            iconv_close(AsConverter(cd));
        }
    }
}

std::optional<std::string> CodePageConverters::Decode(int codePage, std::string_view bytes) {
    auto it = m_converters.find(codePage);
    if (it == m_converters.end()) {
        const char* name = IconvName(codePage);
        iconv_t cd = name != nullptr ? iconv_open("UTF-8", name) : nullptr;
        if (reinterpret_cast<std::intptr_t>(cd) == -1) {  // iconv_open's failure value
            cd = nullptr;
        }
        // A null result is stored too, so an unsupported page is not tried again on later calls.
        it = m_converters.emplace(codePage, cd).first;
    }
    iconv_t cd = AsConverter(it->second);
    if (cd == nullptr) {
        return std::nullopt;
    }
    iconv(cd, nullptr, nullptr, nullptr, nullptr);  // a fresh shift state
    std::string out;
    // iconv takes a pointer to non-const input, hence the copy.
    std::string in(bytes);
    char* inPtr = in.data();
    std::size_t inLeft = in.size();
    char buffer[256];
    while (inLeft > 0) {
        char* outPtr = buffer;
        std::size_t outLeft = sizeof buffer;
        const std::size_t rc = iconv(cd, &inPtr, &inLeft, &outPtr, &outLeft);
        // iconv may write text before it stops, so the output is kept on failure as well. E2BIG
        // only means the buffer filled up: the next round continues from the advanced inPtr.
        out.append(buffer, static_cast<std::size_t>(outPtr - buffer));
        if (rc == static_cast<std::size_t>(-1) && errno != E2BIG) {
            AppendReplacement(out);  // invalid or cut-off sequence
            // Skipping one byte guarantees progress. A lone lead byte 0x81 ending code page 932
            // text gives one replacement, and inLeft drops from 1 to 0.
            ++inPtr;
            --inLeft;
            iconv(cd, nullptr, nullptr, nullptr, nullptr);
        }
    }
    return out;
}

}  // namespace platform
