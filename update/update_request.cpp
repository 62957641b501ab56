#include "update/update_request.h"

#include <algorithm>
#include <new>

#include "net/address_policy.h"
#include "net/service_contract.h"
#include "platform/card.h"
#include "texts/text_ids.h"
#include "texts/texts.h"
#include "ui/window.h"
#include "update/client_version.h"

namespace update {
namespace {

namespace contract = net::contract;
using namespace texts::ids;

// The shortest list answer looked at any further; shorter ones are invalid outright.
constexpr std::size_t kMinListAnswer = 30;

FileListResult Invalid(FileListResult::Reason reason, std::string message) {
    FileListResult result;
    result.status = FileListResult::Status::Invalid;
    result.reason = reason;
    result.message = std::move(message);
    result.boxFlags = ui::MB_ICONWARNING;
    return result;
}

}  // namespace

std::string ConnectingStatusText(std::string_view serverBaseUrl) {
    std::string text = texts::GetText(kTextConnecting);
    if (net::IsPlainHttpToAnotherComputer(serverBaseUrl)) {
        text += texts::GetText(kTextNotEncrypted);
    }
    return text;
}

std::string UpdateRequestBody(const UpdateJob& job) {
    std::string body;
    body.reserve(64 + job.serial.size() + job.password.size());
    body.append(contract::kSerialParam).append("=").append(job.serial);
    body.append("&").append(contract::kPasswordParam).append("=").append(job.password);
    // Any non-zero value is sent as 1, and zero leaves the field out. With only `batch` set,
    // serial 123 and password abc give "serial=123&pwd=abc&batch=1&clientversion=" and then the
    // version.
    if (job.notify != 0) {
        body.append("&").append(contract::kNotifyParam).append("=1");
    }
    if (job.batch != 0) {
        body.append("&").append(contract::kBatchParam).append("=1");
    }
    body.append("&").append(contract::kClientVersionParam).append("=");
    body.append(RunningClientVersionText());
#ifndef _WIN32
    // The Windows client's request stays as it always was: no field means Windows.
    body.append("&").append(contract::kPlatformParam).append("=").append(contract::kPlatformLinux);
#endif
    return body;
}

namespace {

void PrepareUpdateRequest(const UpdateJob& job, net::CHttpClient& mainClient,
                          std::string_view serverBaseUrl) {
    // The run uses this client for other requests too; parameters left from an earlier one would
    // be sent along.
    mainClient.ClearParams();
    mainClient.AddParam(UpdateRequestBody(job));
    std::string url(serverBaseUrl);
    url.append(contract::kUpdateScript);
    mainClient.SetUrl(url);  // a refused URL makes Perform fail
}

}  // namespace

int SendUpdateRequest(const UpdateJob& job, net::CHttpClient& mainClient,
                      std::string_view serverBaseUrl) {
    PrepareUpdateRequest(job, mainClient, serverBaseUrl);
    return mainClient.Perform();
}

// `answer` collects across calls and is not reset here, so each request needs a fresh one.
int SendUpdateRequest(const UpdateJob& job, net::CHttpClient& mainClient,
                      std::string_view serverBaseUrl, UpdateAnswer& answer) {
    PrepareUpdateRequest(job, mainClient, serverBaseUrl);
    return mainClient.Perform(
        [&answer](const char* data, std::size_t size) { return answer.Consume(data, size); });
}

bool UpdateAnswer::Consume(const char* data, std::size_t size) {
    if (size > maxBytes_ - length_) {
        return false;
    }
    if (length_ == 0 && size > 0) {
        kind_ = data[0];
    }
    length_ += size;
    if (kind_ != contract::kAnswerList) {
        text_.append(data, size);
        return true;
    }
    const std::size_t before = records_.size();
    while (size > 0) {
        const std::size_t want = counted_ ? card::kRecordSize : contract::kListHeaderSize;
        const std::size_t n = std::min(size, want - text_.size());
        text_.append(data, n);
        data += n;
        size -= n;
        if (text_.size() < want) {
            break;
        }
        if (!counted_) {
            const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text_[i]); };
            count_ = static_cast<std::uint16_t>(byte(contract::kListCountOffset) * 256u +
                                                byte(contract::kListCountOffset + 1));
            counted_ = true;
            try {
                records_.reserve(count_);
            } catch (const std::bad_alloc&) {
                noRoom_ = true;
            }
        } else {
            TakeRecord(text_);
        }
        text_.clear();
    }
    if (arrived_ && records_.size() > before) {
        arrived_(records_.data(), records_.size(), count_);
    }
    return true;
}

void UpdateAnswer::TakeRecord(std::string_view bytes) {
    // Records past the count make the length wrong: they are not kept.
    if (seen_++ >= count_) {
        return;
    }
    const std::string_view field = bytes.substr(0, card::kPathFieldSize);
    // A path that fills the field has no zero byte; find then gives npos and the whole field is
    // taken.
    if (!platform::IsConfinedRecordPath(field.substr(0, field.find('\0')))) {
        escapes_ = true;
    }
    // Within the capacity reserved for the count, so the records never move.
    if (!noRoom_ && !escapes_) {
        records_.push_back(*card::FileRecordFromWire(bytes));
    }
}

FileListResult UpdateAnswer::TakeList() {
    using Reason = FileListResult::Reason;
    if (length_ < kMinListAnswer) {
        return Invalid(Reason::TooShort, texts::GetText(kTextInvalidResponse));
    }
    FileListResult result;
    // 300 records need 300 * 284 + 4 = 85204 bytes. A record cut short at the end fails here too.
    // A count of 0 would need 4 bytes, already too short above, so an accepted list has at least
    // one record.
    if (length_ != std::size_t{count_} * card::kRecordSize + contract::kListHeaderSize) {
        result = Invalid(Reason::WrongLength,
                         std::string(texts::GetText(kTextInvalidResponse)) + " (#2)");
    } else if (escapes_) {
        result = Invalid(Reason::PathEscapes, texts::GetText(kTextInvalidResponse));
    } else if (noRoom_) {
        result.status = FileListResult::Status::OutOfMemory;
        result.message = "Internal Error #1";
        result.boxFlags = ui::MB_OK;
    } else {
        result.status = FileListResult::Status::Accepted;
        // Moved out, which is why a second call would report an accepted list without its records.
        result.records = std::move(records_);
    }
    result.count = count_;
    records_ = {};
    return result;
}

FileListResult ParseFileList(std::string_view answer) {
    using Reason = FileListResult::Reason;
    if (answer.size() < kMinListAnswer) {
        return Invalid(Reason::TooShort, texts::GetText(kTextInvalidResponse));
    }
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(answer[i]); };
    const std::uint16_t count = static_cast<std::uint16_t>(byte(contract::kListCountOffset) * 256u +
                                                           byte(contract::kListCountOffset + 1));
    if (answer.size() != std::size_t{count} * card::kRecordSize + contract::kListHeaderSize) {
        FileListResult result = Invalid(
            Reason::WrongLength, std::string(texts::GetText(kTextInvalidResponse)) + " (#2)");
        result.count = count;
        return result;
    }
    const std::string_view body = answer.substr(contract::kListHeaderSize);
    // The paths are all checked before a record is converted, so a rejected list takes no memory
    // for records. The record at `i` = 2 starts at 2 * 284 = 568 in `body`.
    for (std::size_t i = 0; i < count; ++i) {
        const std::string_view field = body.substr(i * card::kRecordSize, card::kPathFieldSize);
        const std::string_view path = field.substr(0, field.find('\0'));
        if (!platform::IsConfinedRecordPath(path)) {
            FileListResult result =
                Invalid(Reason::PathEscapes, texts::GetText(kTextInvalidResponse));
            result.count = count;
            return result;
        }
    }

    FileListResult result;
    result.count = count;
    try {
        // Caught here so that the run ends with this message and result 1, not through the general
        // handler in RunUpdateOnCard.
        result.records.reserve(count);
    } catch (const std::bad_alloc&) {
        result.status = FileListResult::Status::OutOfMemory;
        result.message = "Internal Error #1";
        result.boxFlags = ui::MB_OK;
        return result;
    }
    for (std::size_t i = 0; i < count; ++i) {
        result.records.push_back(
            *card::FileRecordFromWire(body.substr(i * card::kRecordSize, card::kRecordSize)));
    }
    result.status = FileListResult::Status::Accepted;
    return result;
}

}  // namespace update
