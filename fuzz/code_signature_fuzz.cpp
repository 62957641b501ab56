// Fuzz target: the appended code signature: the trailer and the CMS inside it, verified
// against a fixed publisher. Each input is tried twice: as a whole file, and as the CMS of a
// file whose content and trailer are fixed, so that the CMS parsing is reached directly.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/code_signature.h"

namespace {

// The publisher of the seed signatures (valid until 2126), made with the seeds by
// make_signature_seeds.sh; its key is not kept.
constexpr std::string_view kPublisherPem =
    "-----BEGIN CERTIFICATE-----\n"
    "MIIBpDCCAUugAwIBAgIUbAZj8wQalE34cOrJLxDdHkMOVrQwCgYIKoZIzj0EAwIw\n"
    "HzEdMBsGA1UEAwwUVkVMUUEgRnV6eiBQdWJsaXNoZXIwIBcNMjYxMjE1MTY0MDE5\n"
    "WhgPMjEyNjExMjExNjQwMTlaMB8xHTAbBgNVBAMMFFZFTFFBIEZ1enogUHVibGlz\n"
    "aGVyMFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAE1tJSyRYNifGe2DHAcS0yZnS6\n"
    "xt7u5Rpayb77w9ja2TrXg3UzHf735+x2rUvNw7BTPGJ9/HbKkAz4xTVoEX4fEKNj\n"
    "MGEwHQYDVR0OBBYEFJAjCl82HsV1yVb0ou9dJCoNYqwUMB8GA1UdIwQYMBaAFJAj\n"
    "Cl82HsV1yVb0ou9dJCoNYqwUMA8GA1UdEwEB/wQFMAMBAf8wDgYDVR0PAQH/BAQD\n"
    "AgKEMAoGCCqGSM49BAMCA0cAMEQCIBtTaY5h5ZzgGMCQkJLDqP7UWNTUIwAguVzL\n"
    "1EFAWh5HAiA2ePoRXBGvVHin9LSgiALb74EOp/6a32QCOXNqY+sPTw==\n"
    "-----END CERTIFICATE-----\n";

// What the seeds "cms_*.der" sign.
constexpr std::string_view kContent = "velqa fuzz content velqa-client-version:311\n";

std::string Trailer(std::size_t length) {
    std::string trailer(platform::kSignatureInfoBytes, '\0');
    trailer[2] = static_cast<char>(platform::kSignatureIdPkcs7);
    for (int i = 0; i < 4; ++i) {
        trailer[8 + i] = static_cast<char>((length >> (24 - 8 * i)) & 0xFF);
    }
    return trailer + std::string(platform::kSignatureMarker);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);

    // As a whole file: the verdict agrees with the trailer, and a trusted file's signed part
    // is exactly what the trailer says.
    const std::size_t tail = std::min(size, platform::kSignatureTrailerBytes);
    const platform::SignatureLayout layout =
        platform::ParseSignatureTrailer(input.substr(size - tail), size);
    const platform::SignatureCheck whole = platform::VerifyCodeSignatureOf(input, kPublisherPem);
    using Status = platform::SignatureLayout::Status;
    using Verdict = platform::SignatureVerdict;
    if (layout.status == Status::WellFormed &&
        (layout.contentLength + layout.signatureLength + platform::kSignatureTrailerBytes != size ||
         layout.signatureLength == 0 || layout.signatureLength > platform::kMaxSignatureBytes)) {
        __builtin_trap();
    }
    if ((layout.status == Status::Absent) != (whole.verdict == Verdict::Unsigned) ||
        (layout.status == Status::Malformed && whole.verdict != Verdict::Malformed) ||
        (whole.verdict == Verdict::Trusted && whole.signedLength != layout.contentLength) ||
        (whole.verdict != Verdict::Trusted && whole.signedLength != 0)) {
        __builtin_trap();
    }

    // As the CMS of a fixed content.
    if (size > 0 && size <= platform::kMaxSignatureBytes) {
        std::string file(kContent);
        file.append(input).append(Trailer(size));
        const platform::SignatureCheck cms = platform::VerifyCodeSignatureOf(file, kPublisherPem);
        if (cms.verdict == Verdict::Unsigned ||
            (cms.verdict == Verdict::Trusted && cms.signedLength != kContent.size())) {
            __builtin_trap();
        }
    }
    return 0;
}
