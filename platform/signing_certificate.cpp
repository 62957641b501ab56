#include "platform/code_signature.h"

// The rules of which certificates may sign clients. Both systems read the facts of a
// certificate with their own libraries and judge them here.

namespace platform {
namespace {

bool StrongKey(const CertificateFacts& facts) {
    switch (facts.key) {
        case CertificateFacts::Key::Rsa:
            return facts.keyBits >= 2048;
        case CertificateFacts::Key::EllipticCurve:
            return facts.keyBits >= 256;
        case CertificateFacts::Key::Other:
            return false;
    }
    return false;
}

}  // namespace

SignatureVerdict JudgeSigningCertificate(const CertificateFacts& facts, SigningRole role) {
    if (role != SigningRole::Issuer) {
        if (facts.hasKeyUsage && !facts.digitalSignatureUsage) {
            return SignatureVerdict::NotForCodeSigning;
        }
        // A certificate the publisher issued says that it is for code signing; the publisher's
        // own certificate may say nothing about its use, but not name only other uses.
        const bool named = facts.hasExtendedKeyUsage && facts.codeSigningUsage;
        const bool notExcluded =
            !facts.hasExtendedKeyUsage || facts.codeSigningUsage || facts.anyExtendedKeyUsage;
        if (role == SigningRole::Issued ? !named : !notExcluded) {
            return SignatureVerdict::NotForCodeSigning;
        }
    }
    if (!StrongKey(facts) || !facts.strongSignatureHash) {
        return SignatureVerdict::WeakCertificate;
    }
    return SignatureVerdict::Trusted;
}

}  // namespace platform
