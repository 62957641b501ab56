/*
 * Builds certificates and signatures through OpenSSL, entirely in memory. One builder makes each
 * certificate, signing it with the new key itself or with the issuer's key. Signers travel between
 * calls as PEM text and are parsed again at each use, so callers hold no OpenSSL object. A
 * signature is opened unfinished, given its signers and certificates, and only then finalised over
 * the content; appending puts it and a trailer carrying its length behind the content. A failure
 * in a checked step ends the whole process.
 */
#include "tests/support/test_signing.h"

#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>

namespace testsupport {
namespace {

template <typename T, void (*Free)(T*)>
struct Deleter {
    void operator()(T* p) const { Free(p); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using CertPtr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using CmsPtr = std::unique_ptr<CMS_ContentInfo, Deleter<CMS_ContentInfo, CMS_ContentInfo_free>>;

// BIO_free returns int, so it does not match the void function pointer that Deleter takes.
struct BioFree {
    void operator()(BIO* b) const { BIO_free(b); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;

// Aborts instead of recording a test failure, so callers can use their results without a further
// check.
[[noreturn]] void Fail(const char* what) {
    std::fprintf(stderr, "test signing: %s failed\n", what);
    std::abort();
}

// The data pointer leads into the BIO's own buffer, so the text is copied out before the BIO is
// freed.
std::string BioText(BIO* bio) {
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    return std::string(data, static_cast<std::size_t>(size));
}

// The BIO reads straight from `pem` without copying, so the string has to outlive it, as it does
// here.
KeyPtr ReadKey(const std::string& pem) {
    BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    KeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
    if (!key) {
        Fail("reading a key");
    }
    return key;
}

CertPtr ReadCert(const std::string& pem) {
    BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    CertPtr cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    if (!cert) {
        Fail("reading a certificate");
    }
    return cert;
}

// `value` is in OpenSSL's configuration syntax. The context names both certificates because some
// values are computed: "hash" is taken from the public key of `cert`, which must therefore be set
// already.
void AddExtension(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (ext == nullptr || X509_add_ext(cert, ext, -1) != 1) {
        Fail("adding an extension");
    }
    // X509_add_ext stored a copy, so this one is still ours to free.
    X509_EXTENSION_free(ext);
}

// Fills in all fields and extensions first and signs last, because the signature covers them. A
// null `issuer` means self-signed: issuer name and signing key are then the certificate's own.
TestSigner Make(const std::string& name, const TestSigner* issuer, bool ca, int days,
                const CertOptions& options) {
    KeyPtr key(options.rsaBits > 0 ? EVP_RSA_gen(static_cast<unsigned>(options.rsaBits))
                                   : EVP_EC_gen("P-256"));
    if (!key) {
        Fail("making a key");
    }
    CertPtr cert(X509_new());
    // Counts on across calls, because a CMS signer is identified by issuer name and serial number;
    // two certificates from one issuer must not share both.
    static long serial = 1;
    // The version field counts from zero: 2 stands for X.509 v3, which extensions require.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial++);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -24L * 3600);
    // Counted from now, not from notBefore: 3650 days give a span of 3651. A negative `days` makes
    // a certificate that has already expired.
    X509_time_adj_ex(X509_getm_notAfter(cert.get()), days, 0, nullptr);
    X509_set_pubkey(cert.get(), key.get());
    X509_NAME* subject = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(name.c_str()), -1, -1, 0);
    KeyPtr issuerKey;
    CertPtr issuerCert;
    if (issuer != nullptr) {
        issuerKey = ReadKey(issuer->keyPem);
        issuerCert = ReadCert(issuer->certPem);
        X509_set_issuer_name(cert.get(), X509_get_subject_name(issuerCert.get()));
    } else {
        X509_set_issuer_name(cert.get(), subject);
    }
    X509* signingCert = issuerCert ? issuerCert.get() : cert.get();
    AddExtension(cert.get(), signingCert, NID_basic_constraints,
                 ca ? "critical,CA:TRUE" : "CA:FALSE");
    if (!options.noKeyUsage) {
        const std::string usage = !options.keyUsage.empty() ? options.keyUsage
                                  : ca ? "critical,keyCertSign,cRLSign,digitalSignature"
                                       : "critical,digitalSignature";
        AddExtension(cert.get(), signingCert, NID_key_usage, usage.c_str());
    }
    AddExtension(cert.get(), signingCert, NID_subject_key_identifier, "hash");
    // "none" is handled here and never reaches OpenSSL. It is the default for a CA, and passing it
    // explicitly also leaves the extension off a code-signing certificate.
    const std::string extended = !options.extendedKeyUsage.empty() ? options.extendedKeyUsage
                                 : ca                              ? "none"
                                                                   : "codeSigning";
    if (extended != "none") {
        AddExtension(cert.get(), signingCert, NID_ext_key_usage, extended.c_str());
    }
    const EVP_MD* digest = EVP_get_digestbyname(options.digest.c_str());
    if (digest == nullptr ||
        X509_sign(cert.get(), issuerKey ? issuerKey.get() : key.get(), digest) <= 0) {
        Fail("signing a certificate");
    }
    BioPtr keyOut(BIO_new(BIO_s_mem()));
    BioPtr certOut(BIO_new(BIO_s_mem()));
    if (PEM_write_bio_PrivateKey(keyOut.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) !=
            1 ||
        PEM_write_bio_X509(certOut.get(), cert.get()) != 1) {
        Fail("writing PEM");
    }
    return TestSigner{BioText(keyOut.get()), BioText(certOut.get())};
}

}  // namespace

TestSigner TestSigner::SelfSigned(const std::string& name, int days, const CertOptions& options) {
    return Make(name, nullptr, true, days, options);
}

TestSigner TestSigner::IssuedBy(const TestSigner& issuer, const std::string& name, bool ca,
                                int days, const CertOptions& options) {
    return Make(name, &issuer, ca, days, options);
}

// Returns the DER bytes. With `detached` off, the content is also embedded in the CMS.
std::string SignCms(std::string_view content, const TestSigner& signer,
                    const SignOptions& options) {
    // CMS_PARTIAL keeps the structure open for signers and certificates until CMS_final.
    // CMS_BINARY has the bytes signed as they are, without line-ending conversion.
    unsigned flags = CMS_BINARY | CMS_NOSMIMECAP | CMS_PARTIAL;
    if (options.detached) {
        flags |= CMS_DETACHED;
    }
    // Leaving out the certificate affects the first signer only; the second is added with the
    // plain `flags` and always brings its own.
    const unsigned signerFlags = flags | (options.includeCertificate ? 0u : unsigned{CMS_NOCERTS});
    CmsPtr cms(CMS_sign(nullptr, nullptr, nullptr, nullptr, flags));
    const EVP_MD* digest = EVP_get_digestbyname(options.digest.c_str());
    const KeyPtr key = ReadKey(signer.keyPem);
    const CertPtr cert = ReadCert(signer.certPem);
    if (!cms || digest == nullptr ||
        CMS_add1_signer(cms.get(), cert.get(), key.get(), digest, signerFlags) == nullptr) {
        Fail("adding a signer");
    }
    if (options.secondSigner != nullptr) {
        const KeyPtr key2 = ReadKey(options.secondSigner->keyPem);
        const CertPtr cert2 = ReadCert(options.secondSigner->certPem);
        if (CMS_add1_signer(cms.get(), cert2.get(), key2.get(), digest, flags) == nullptr) {
            Fail("adding a second signer");
        }
    }
    for (const auto& pem : options.extraCertsPem) {
        const CertPtr extra = ReadCert(pem);
        if (CMS_add1_cert(cms.get(), extra.get()) != 1) {
            Fail("adding a certificate");
        }
    }
    BioPtr data(BIO_new_mem_buf(content.data(), static_cast<int>(content.size())));
    // The content is digested and the signatures are made here, so every signer has to be in place
    // by now.
    if (CMS_final(cms.get(), data.get(), nullptr, flags) != 1) {
        Fail("finishing the CMS");
    }
    // The first call only measures. The second writes and moves `out` past the end, which is why
    // it gets a pointer of its own.
    const int length = i2d_CMS_ContentInfo(cms.get(), nullptr);
    std::string der(static_cast<std::size_t>(length), '\0');
    auto* out = reinterpret_cast<unsigned char*>(der.data());
    i2d_CMS_ContentInfo(cms.get(), &out);
    return der;
}

// The length is stored big-endian in the last four of the 12 bytes: 300 (0x012C) becomes 0, 0, 1,
// 44. With the 28-byte marker the trailer is 40 bytes long.
std::string SignatureTrailer(std::uint32_t length) {
    std::string trailer(12, '\0');
    trailer[2] = 2;
    trailer[8] = static_cast<char>(length >> 24);
    trailer[9] = static_cast<char>(length >> 16);
    trailer[10] = static_cast<char>(length >> 8);
    trailer[11] = static_cast<char>(length);
    return trailer + "~Module signature appended~\n";
}

// The order lets a reader work backwards from the end: marker, structure, then as many CMS bytes
// as the length says. For example, 1000 bytes of content and a 300-byte CMS give 1340 bytes.
std::string AppendSignature(std::string_view content, const TestSigner& signer,
                            const SignOptions& options) {
    const std::string cms = SignCms(content, signer, options);
    return std::string(content) + cms + SignatureTrailer(static_cast<std::uint32_t>(cms.size()));
}

}  // namespace testsupport
