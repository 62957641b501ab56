// Fuzz target: the checks and conversion of the file list that the update service answers.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "card/file_record.h"
#include "platform/card.h"
#include "update/update_request.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view answer(reinterpret_cast<const char*>(data), size);
    const update::FileListResult got = update::ParseFileList(answer);
    using Status = update::FileListResult::Status;
    if (got.status != Status::Accepted) {
        if (!got.records.empty() || got.message.empty()) {
            __builtin_trap();
        }
        return 0;
    }
    // An accepted list is exactly its records, each confined to the card, and converting a
    // record back gives the bytes it came from.
    if (size != got.records.size() * card::kRecordSize + 4 || got.records.size() != got.count ||
        got.count == 0) {
        __builtin_trap();
    }
    for (std::size_t i = 0; i < got.records.size(); ++i) {
        const auto& record = got.records[i];
        if (!platform::IsConfinedRecordPath(card::PathText(record)) ||
            card::WireBytes(record) !=
                answer.substr(4 + i * card::kRecordSize, card::kRecordSize)) {
            __builtin_trap();
        }
    }
    return 0;
}
