#include "platform/code_signature.h"

// Authenticode verification of downloaded clients is not built yet: nothing is trusted, so
// every new client is refused and the installed one stays.

namespace platform {

SignatureCheck VerifyCodeSignature(int, std::string_view) {
    return {SignatureVerdict::Unverifiable, 0};
}

SignatureCheck VerifyCodeSignatureOf(std::string_view, std::string_view) {
    return {SignatureVerdict::Unverifiable, 0};
}

std::string_view DescribeSignatureVerdict(SignatureVerdict verdict) {
    switch (verdict) {
        case SignatureVerdict::Trusted:
            return "signed by the trusted publisher";
        case SignatureVerdict::NoTrustedPublisher:
            return "no trusted publisher certificate";
        case SignatureVerdict::Unsigned:
            return "not signed";
        case SignatureVerdict::Malformed:
            return "malformed signature";
        case SignatureVerdict::WeakDigest:
            return "digest weaker than SHA-256";
        case SignatureVerdict::Untrusted:
            return "signed by someone else";
        case SignatureVerdict::BadSignature:
            return "signature does not match the content";
        case SignatureVerdict::Unreadable:
            return "cannot be read";
        case SignatureVerdict::Unverifiable:
            return "signatures cannot be checked here";
    }
    return "unknown";
}

}  // namespace platform
