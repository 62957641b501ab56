#pragma once
// Code signatures of executables on this platform. A signed executable carries its signature
// appended to its bytes, in the layout Linux uses for signed kernel modules:
//
//     the executable's bytes (the signed content)
//     a DER CMS SignedData, detached, over exactly those bytes
//     12 bytes: algo, hash, id_type (2 = PKCS#7), signer_len, key_id_len, 3 pad bytes, and
//               the length of the CMS as a big-endian 32-bit number
//     the marker "~Module signature appended~\n"
//
// A signature is trusted when all of these hold: the trailer is well formed (id_type 2, every
// other byte 0, a CMS length that lies inside the file and is at most kMaxSignatureBytes);
// the CMS is one DER SignedData with detached content and exactly one signer; the signer's
// digest is SHA-256 or stronger; the signer's certificate travels inside the CMS and is the
// trusted publisher's certificate or one issued directly by it (no intermediates), valid
// now; that certificate was made for code signing and every certificate on the path is
// strong enough (JudgeSigningCertificate); and the signature matches the content byte for
// byte.
//
// Every function here may be called from any thread. Nothing is cached: each call reads the
// publisher certificate it is given.
//
// Windows programs are signed with Authenticode instead (platform/win/code_signature.cpp):
// the signature inside the program must hold (WinVerifyTrust), and its signer certificate must
// be the publisher's or one issued directly by it, valid now, with SHA-256 or stronger, and
// pass JudgeSigningCertificate like the signer of an appended signature; the signed content is
// then the file up to its certificate table. Whether the machine itself
// trusts the signer's root does not count. ParseSignatureTrailer belongs to the layout above
// and exists only where it is used.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace platform {

// Longest CMS accepted in a trailer. A signer's certificate and a signature take a few KiB.
inline constexpr std::uint32_t kMaxSignatureBytes = 256 * 1024;
// The 12-byte signature structure and the marker that end a signed file.
inline constexpr std::size_t kSignatureInfoBytes = 12;
inline constexpr std::string_view kSignatureMarker = "~Module signature appended~\n";
inline constexpr std::size_t kSignatureTrailerBytes = kSignatureInfoBytes + 28;
// id_type of a PKCS#7 (CMS) signature.
inline constexpr unsigned char kSignatureIdPkcs7 = 2;

enum class SignatureVerdict {
    Trusted,             // signed by the publisher, content unchanged
    NoTrustedPublisher,  // no publisher certificate could be read: nothing is trusted
    Unsigned,            // the file does not end in the marker
    Malformed,           // the trailer or the CMS breaks the layout above
    WeakDigest,          // the signer used a digest weaker than SHA-256
    Untrusted,           // the signer's certificate does not come from the publisher
    BadSignature,        // the bytes are not the ones signed, or the signature does not match
    Unreadable,          // the file could not be read
    Unverifiable,        // this system cannot check signatures (yet): nothing is trusted
    // The signature matches the content and comes from the publisher, but:
    NotForCodeSigning,  // the signer's certificate was not made for code signing
    WeakCertificate,    // a certificate on the path has a weak key or a weak signature
};

// What a certificate says about its use and its strength, as each system reads it.
struct CertificateFacts {
    bool hasExtendedKeyUsage = false;    // carries the extended key usage extension,
    bool codeSigningUsage = false;       //   which names code signing
    bool anyExtendedKeyUsage = false;    //   or anyExtendedKeyUsage
    bool hasKeyUsage = false;            // carries the key usage extension,
    bool digitalSignatureUsage = false;  // which allows digital signatures
    enum class Key { Rsa, EllipticCurve, Other };
    Key key = Key::Other;
    int keyBits = 0;
    bool strongSignatureHash = false;  // its issuer signed it with SHA-256 or stronger
};

// The part a certificate plays in a client's signature.
enum class SigningRole {
    Publisher,  // the trusted publisher's own certificate signed the client
    Issued,     // a certificate that the publisher issued signed the client
    Issuer,     // the publisher, above an Issued signer
};

// Whether a certificate may play `role`: Trusted, NotForCodeSigning or WeakCertificate.
// - Issued: its extended key usage must name code signing.
// - Publisher: it may carry no extended key usage that leaves code signing out.
// - Publisher and Issued: a key usage, where present, must allow digital signatures.
// - Every role: an RSA key of at least 2048 bits or an elliptic-curve key of at least 256
//   bits, signed with SHA-256 or stronger.
// The same rules on both systems; only reading the facts differs.
SignatureVerdict JudgeSigningCertificate(const CertificateFacts& facts, SigningRole role);

#ifndef _WIN32
// For tools (velqa-service): whether the first certificate of `certPem` could sign clients as
// the publisher's own certificate and as one the publisher issued (Trusted, NotForCodeSigning or
// WeakCertificate each), or Malformed for both when it is no certificate.
struct SigningCertificateFitness {
    SignatureVerdict asPublisher = SignatureVerdict::Malformed;
    SignatureVerdict asIssued = SignatureVerdict::Malformed;
    bool selfSigned = false;  // its own issuer: it can only be a publisher's certificate
};
SigningCertificateFitness JudgeSigningCertificatePem(std::string_view certPem);
#endif

struct SignatureCheck {
    SignatureVerdict verdict = SignatureVerdict::Unreadable;
    // Trusted only: the signed content is the file's first `signedLength` bytes.
    std::uint64_t signedLength = 0;
};

// Where the parts of a signed file lie, from its size and its last kSignatureTrailerBytes
// bytes (`tail`; the whole file when it is shorter).
struct SignatureLayout {
    enum class Status { WellFormed, Absent, Malformed };
    Status status = Status::Malformed;
    std::uint64_t contentLength = 0;    // WellFormed: the signed content is [0, this)
    std::uint32_t signatureLength = 0;  // WellFormed: the CMS, right after the content
};
SignatureLayout ParseSignatureTrailer(std::string_view tail, std::uint64_t fileSize);

// Verifies the regular file open for reading at `fd` (read with pread; its offset is neither
// used nor moved) against `publisherPem`, the PEM text of the trusted publisher's certificate
// (the first certificate in it counts). An empty or unusable PEM trusts nothing.
SignatureCheck VerifyCodeSignature(int fd, std::string_view publisherPem);

// The same for a file's whole content in memory.
SignatureCheck VerifyCodeSignatureOf(std::string_view file, std::string_view publisherPem);

// A short English description of `verdict` ("not signed", ...), for tools.
inline std::string_view DescribeSignatureVerdict(SignatureVerdict verdict) {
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
        case SignatureVerdict::NotForCodeSigning:
            return "signer certificate not made for code signing";
        case SignatureVerdict::WeakCertificate:
            return "weak key or signature in the certificates";
    }
    return "unknown";
}

}  // namespace platform
