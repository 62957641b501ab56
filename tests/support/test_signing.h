#pragma once
// Keys, certificates and appended code signatures for tests, made with OpenSSL on the spot:
// a publisher, certificates it issues, strangers, and signatures that break the rules on
// purpose (weak digest, no certificate, attached content, two signers, a bad trailer).
//
//     const auto publisher = testsupport::TestSigner::SelfSigned("Publisher");
//     const std::string signedClient = testsupport::AppendSignature(bytes, publisher);
//     ... platform::VerifyCodeSignatureOf(signedClient, publisher.certPem) ...

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace testsupport {

// An EC P-256 key and its certificate, both PEM.
struct TestSigner {
    std::string keyPem;
    std::string certPem;

    // A self-signed CA certificate named `name`, valid from a day ago for `days` days.
    static TestSigner SelfSigned(const std::string& name, int days = 3650);
    // A certificate for a new key, issued by `issuer` (a CA certificate when `ca`).
    static TestSigner IssuedBy(const TestSigner& issuer, const std::string& name, bool ca = false,
                               int days = 3650);
};

struct SignOptions {
    std::string digest = "SHA256";  // as EVP_get_digestbyname takes it
    bool includeCertificate = true;
    bool detached = true;
    std::vector<std::string> extraCertsPem;  // also carried in the CMS
    const TestSigner* secondSigner = nullptr;
};

// DER CMS SignedData over `content` by `signer`.
std::string SignCms(std::string_view content, const TestSigner& signer,
                    const SignOptions& options = {});

// The 12-byte signature structure (id_type 2) for a CMS of `length` bytes, and the marker.
std::string SignatureTrailer(std::uint32_t length);

// `content`, its CMS and the trailer: a signed client.
std::string AppendSignature(std::string_view content, const TestSigner& signer,
                            const SignOptions& options = {});

}  // namespace testsupport
