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

// How a test certificate is made. The defaults give what a publisher issues for code signing.
struct CertOptions {
    int rsaBits = 0;                // an RSA key of this size; 0 for EC P-256
    std::string digest = "SHA256";  // the issuer's signature over the certificate
    std::string keyUsage;           // X.509 v3 text; empty for the default of `ca`
    std::string extendedKeyUsage;   // X.509 v3 text; empty for the default of `ca`; "none"
    bool noKeyUsage = false;        // leave the key usage extension out
};

// A key and its certificate, both PEM.
struct TestSigner {
    std::string keyPem;
    std::string certPem;

    // A self-signed CA certificate named `name`, valid from a day ago for `days` days: key
    // usage keyCertSign, cRLSign and digitalSignature, no extended key usage.
    static TestSigner SelfSigned(const std::string& name, int days = 3650,
                                 const CertOptions& options = {});
    // A certificate for a new key, issued by `issuer`: a CA certificate when `ca`, else a
    // code-signing certificate (key usage digitalSignature, extended key usage codeSigning).
    static TestSigner IssuedBy(const TestSigner& issuer, const std::string& name, bool ca = false,
                               int days = 3650, const CertOptions& options = {});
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
