#include "platform/code_signature.h"

#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <string>

namespace platform {
namespace {

struct BioFree {
    void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
};
struct StoreFree {
    void operator()(X509_STORE* s) const { X509_STORE_free(s); }
};
struct StoreCtxFree {
    void operator()(X509_STORE_CTX* c) const { X509_STORE_CTX_free(c); }
};
struct CmsFree {
    void operator()(CMS_ContentInfo* c) const { CMS_ContentInfo_free(c); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;

// Where the signed content is read from: a file by pread, or bytes in memory. Only the range
// [0, end) is ever handed out.
struct ContentSource {
    int fd = -1;
    const char* memory = nullptr;
    std::uint64_t offset = 0;
    std::uint64_t end = 0;
    bool failed = false;  // a read of the file failed
};

int SourceRead(BIO* bio, char* out, std::size_t size, std::size_t* done) {
    auto* source = static_cast<ContentSource*>(BIO_get_data(bio));
    BIO_clear_retry_flags(bio);
    *done = 0;
    if (source == nullptr || source->offset >= source->end || size == 0) {
        return 0;
    }
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(size, source->end - source->offset));
    if (source->memory != nullptr) {
        std::memcpy(out, source->memory + source->offset, want);
        source->offset += want;
        *done = want;
        return 1;
    }
    for (;;) {
        const ssize_t n = ::pread(source->fd, out, want, static_cast<off_t>(source->offset));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            // The file ended early or cannot be read: the content ends here, and the caller
            // learns why.
            source->failed = true;
            return 0;
        }
        source->offset += static_cast<std::uint64_t>(n);
        *done = static_cast<std::size_t>(n);
        return 1;
    }
}

long SourceCtrl(BIO* bio, int command, long /*number*/, void* /*pointer*/) {
    const auto* source = static_cast<const ContentSource*>(BIO_get_data(bio));
    switch (command) {
        case BIO_CTRL_EOF:
            return source == nullptr || source->offset >= source->end ? 1 : 0;
        case BIO_CTRL_FLUSH:
            return 1;
        default:
            return 0;
    }
}

int SourceCreate(BIO* bio) {
    BIO_set_init(bio, 1);
    return 1;
}

// The BIO method of a ContentSource; made once, kept for the life of the process.
const BIO_METHOD* SourceMethod() {
    static const BIO_METHOD* method = [] {
        BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "velqa content");
        if (m != nullptr) {
            BIO_meth_set_read_ex(m, &SourceRead);
            BIO_meth_set_ctrl(m, &SourceCtrl);
            BIO_meth_set_create(m, &SourceCreate);
        }
        return m;
    }();
    return method;
}

BioPtr NewSourceBio(ContentSource* source) {
    const BIO_METHOD* method = SourceMethod();
    if (method == nullptr) {
        return nullptr;
    }
    BioPtr bio(BIO_new(method));
    if (bio) {
        BIO_set_data(bio.get(), source);
    }
    return bio;
}

// The first certificate in `pem`, or null.
std::unique_ptr<X509, X509Free> ReadPublisher(std::string_view pem) {
    if (pem.empty() || pem.size() > INT_MAX) {
        return nullptr;
    }
    BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    if (!bio) {
        return nullptr;
    }
    return std::unique_ptr<X509, X509Free>(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
}

bool IsStrongDigest(int nid) {
    switch (nid) {
        case NID_sha256:
        case NID_sha384:
        case NID_sha512:
        case NID_sha512_256:
        case NID_sha3_256:
        case NID_sha3_384:
        case NID_sha3_512:
            return true;
        default:
            return false;
    }
}

// Trust anchors: the publisher alone. The signer must be the publisher or a certificate it
// issued directly (depth 0: no intermediate). A publisher that is not self-signed is still an
// anchor (partial chain). OpenSSL has no purpose for code signing, so the chain is built for
// any purpose and at security level 0: the certificates' uses and strength are judged by
// JudgeSigningCertificate, by the same rules as on Windows.
std::unique_ptr<X509_STORE, StoreFree> PublisherStore(X509* publisher) {
    std::unique_ptr<X509_STORE, StoreFree> store(X509_STORE_new());
    if (!store || X509_STORE_add_cert(store.get(), publisher) != 1 ||
        X509_STORE_set_flags(store.get(), X509_V_FLAG_PARTIAL_CHAIN) != 1 ||
        X509_STORE_set_purpose(store.get(), X509_PURPOSE_ANY) != 1) {
        return nullptr;
    }
    X509_VERIFY_PARAM_set_auth_level(X509_STORE_get0_param(store.get()), 0);
    X509_STORE_set_depth(store.get(), 0);
    return store;
}

CertificateFacts FactsOf(X509* cert) {
    CertificateFacts facts;
    const std::uint32_t flags = X509_get_extension_flags(cert);
    if ((flags & EXFLAG_INVALID) != 0) {
        return facts;  // unreadable extensions: no use is proven, no key is known
    }
    facts.hasExtendedKeyUsage = (flags & EXFLAG_XKUSAGE) != 0;
    const std::uint32_t extended = X509_get_extended_key_usage(cert);
    facts.codeSigningUsage = facts.hasExtendedKeyUsage && (extended & XKU_CODE_SIGN) != 0;
    facts.anyExtendedKeyUsage = facts.hasExtendedKeyUsage && (extended & XKU_ANYEKU) != 0;
    facts.hasKeyUsage = (flags & EXFLAG_KUSAGE) != 0;
    facts.digitalSignatureUsage =
        facts.hasKeyUsage && (X509_get_key_usage(cert) & KU_DIGITAL_SIGNATURE) != 0;
    if (EVP_PKEY* key = X509_get0_pubkey(cert)) {
        switch (EVP_PKEY_get_base_id(key)) {
            case EVP_PKEY_RSA:
            case EVP_PKEY_RSA_PSS:
                facts.key = CertificateFacts::Key::Rsa;
                break;
            case EVP_PKEY_EC:
                facts.key = CertificateFacts::Key::EllipticCurve;
                break;
            default:
                break;
        }
        facts.keyBits = EVP_PKEY_get_bits(key);
    }
    int digest = NID_undef;
    facts.strongSignatureHash =
        X509_get_signature_info(cert, &digest, nullptr, nullptr, nullptr) == 1 &&
        IsStrongDigest(digest);
    return facts;
}

// The signer, and the publisher above it when it issued the signer, each fit for its part.
SignatureVerdict JudgePath(X509* signer, X509* publisher) {
    if (X509_cmp(signer, publisher) == 0) {
        return JudgeSigningCertificate(FactsOf(signer), SigningRole::Publisher);
    }
    const SignatureVerdict verdict = JudgeSigningCertificate(FactsOf(signer), SigningRole::Issued);
    return verdict != SignatureVerdict::Trusted
               ? verdict
               : JudgeSigningCertificate(FactsOf(publisher), SigningRole::Issuer);
}

bool ChainsToPublisher(X509_STORE* store, X509* signer) {
    std::unique_ptr<X509_STORE_CTX, StoreCtxFree> ctx(X509_STORE_CTX_new());
    return ctx && X509_STORE_CTX_init(ctx.get(), store, signer, nullptr) == 1 &&
           X509_verify_cert(ctx.get()) == 1;
}

// Checks `cms` (the DER bytes of the trailer) over `source`'s content.
SignatureVerdict VerifyCms(std::string_view cmsBytes, ContentSource& source, X509* publisher) {
    const auto* p = reinterpret_cast<const unsigned char*>(cmsBytes.data());
    const auto* const end = p + cmsBytes.size();
    std::unique_ptr<CMS_ContentInfo, CmsFree> cms(
        d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(cmsBytes.size())));
    if (!cms || p != end || OBJ_obj2nid(CMS_get0_type(cms.get())) != NID_pkcs7_signed ||
        CMS_is_detached(cms.get()) != 1) {
        return SignatureVerdict::Malformed;
    }
    STACK_OF(CMS_SignerInfo)* signers = CMS_get0_SignerInfos(cms.get());
    if (signers == nullptr || sk_CMS_SignerInfo_num(signers) != 1) {
        return SignatureVerdict::Malformed;
    }
    CMS_SignerInfo* info = sk_CMS_SignerInfo_value(signers, 0);
    X509_ALGOR* digest = nullptr;
    X509_ALGOR* signature = nullptr;
    CMS_SignerInfo_get0_algs(info, nullptr, nullptr, &digest, &signature);
    if (digest == nullptr || !IsStrongDigest(OBJ_obj2nid(digest->algorithm))) {
        return SignatureVerdict::WeakDigest;
    }
    // The signer's certificate must travel inside the CMS: no other certificates are offered.
    if (CMS_set1_signers_certs(cms.get(), nullptr, 0) < 0) {
        return SignatureVerdict::Malformed;
    }
    X509* signer = nullptr;
    CMS_SignerInfo_get0_algs(info, nullptr, &signer, nullptr, nullptr);
    if (signer == nullptr) {
        return SignatureVerdict::Malformed;
    }
    const auto store = PublisherStore(publisher);
    if (!store) {
        return SignatureVerdict::NoTrustedPublisher;
    }
    if (!ChainsToPublisher(store.get(), signer)) {
        return SignatureVerdict::Untrusted;
    }
    const BioPtr content = NewSourceBio(&source);
    if (!content) {
        return SignatureVerdict::Unreadable;
    }
    // The full check, certificate chain included, decides.
    const int ok = CMS_verify(cms.get(), nullptr, store.get(), content.get(), nullptr, CMS_BINARY);
    if (ok == 1 && !source.failed && source.offset == source.end) {
        // A sound signature by the publisher's side, from a certificate that must also be
        // made for code signing (judged last, so a tool can tell a sound signature by an
        // unfit certificate from a broken one).
        return JudgePath(signer, publisher);
    }
    return source.failed ? SignatureVerdict::Unreadable : SignatureVerdict::BadSignature;
}

SignatureCheck Verdict(SignatureVerdict verdict, std::uint64_t signedLength = 0) {
    // OpenSSL keeps the reasons of every refusal in this thread's error queue; leave none
    // behind for the next user of OpenSSL on the thread (TLS in libcurl reads that queue).
    ERR_clear_error();
    SignatureCheck check;
    check.verdict = verdict;
    check.signedLength = verdict == SignatureVerdict::Trusted ? signedLength : 0;
    return check;
}

SignatureVerdict FromLayout(SignatureLayout::Status status) {
    return status == SignatureLayout::Status::Absent ? SignatureVerdict::Unsigned
                                                     : SignatureVerdict::Malformed;
}

// pread until `size` bytes are read. False when the file ends first or cannot be read.
bool ReadAt(int fd, std::uint64_t offset, char* out, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::pread(fd, out, size, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        out += n;
        size -= static_cast<std::size_t>(n);
        offset += static_cast<std::uint64_t>(n);
    }
    return true;
}

}  // namespace

SignatureLayout ParseSignatureTrailer(std::string_view tail, std::uint64_t fileSize) {
    SignatureLayout layout;
    const std::size_t tailSize =
        static_cast<std::size_t>(std::min<std::uint64_t>(fileSize, kSignatureTrailerBytes));
    if (tail.size() != tailSize || !tail.ends_with(kSignatureMarker)) {
        layout.status = SignatureLayout::Status::Absent;
        return layout;
    }
    if (fileSize < kSignatureTrailerBytes) {
        return layout;  // a marker with no room for the structure before it
    }
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(tail[i]); };
    // algo, hash, id_type, signer_len, key_id_len, pad[3], sig_len (big-endian).
    if (byte(2) != kSignatureIdPkcs7) {
        return layout;
    }
    for (const std::size_t i : {0u, 1u, 3u, 4u, 5u, 6u, 7u}) {
        if (byte(i) != 0) {
            return layout;
        }
    }
    const std::uint32_t length = (std::uint32_t{byte(8)} << 24) | (std::uint32_t{byte(9)} << 16) |
                                 (std::uint32_t{byte(10)} << 8) | std::uint32_t{byte(11)};
    if (length == 0 || length > kMaxSignatureBytes || length > fileSize - kSignatureTrailerBytes) {
        return layout;
    }
    layout.status = SignatureLayout::Status::WellFormed;
    layout.signatureLength = length;
    layout.contentLength = fileSize - kSignatureTrailerBytes - length;
    return layout;
}

SignatureCheck VerifyCodeSignatureOf(std::string_view file, std::string_view publisherPem) {
    const auto publisher = ReadPublisher(publisherPem);
    if (!publisher) {
        return Verdict(SignatureVerdict::NoTrustedPublisher);
    }
    const std::size_t tailSize = std::min(file.size(), kSignatureTrailerBytes);
    const SignatureLayout layout =
        ParseSignatureTrailer(file.substr(file.size() - tailSize), file.size());
    if (layout.status != SignatureLayout::Status::WellFormed) {
        return Verdict(FromLayout(layout.status));
    }
    ContentSource source;
    source.memory = file.data();
    source.end = layout.contentLength;
    const auto content = static_cast<std::size_t>(layout.contentLength);
    return Verdict(VerifyCms(file.substr(content, layout.signatureLength), source, publisher.get()),
                   layout.contentLength);
}

SigningCertificateFitness JudgeSigningCertificatePem(std::string_view certPem) {
    SigningCertificateFitness fitness;
    if (const auto cert = ReadPublisher(certPem)) {
        const CertificateFacts facts = FactsOf(cert.get());
        fitness.asPublisher = JudgeSigningCertificate(facts, SigningRole::Publisher);
        fitness.asIssued = JudgeSigningCertificate(facts, SigningRole::Issued);
        fitness.selfSigned = X509_check_issued(cert.get(), cert.get()) == X509_V_OK;
    }
    ERR_clear_error();
    return fitness;
}

SignatureCheck VerifyCodeSignature(int fd, std::string_view publisherPem) {
    const auto publisher = ReadPublisher(publisherPem);
    if (!publisher) {
        return Verdict(SignatureVerdict::NoTrustedPublisher);
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0) {
        return Verdict(SignatureVerdict::Unreadable);
    }
    const auto size = static_cast<std::uint64_t>(st.st_size);
    std::string tail(
        static_cast<std::size_t>(std::min<std::uint64_t>(size, kSignatureTrailerBytes)), '\0');
    if (!ReadAt(fd, size - tail.size(), tail.data(), tail.size())) {
        return Verdict(SignatureVerdict::Unreadable);
    }
    const SignatureLayout layout = ParseSignatureTrailer(tail, size);
    if (layout.status != SignatureLayout::Status::WellFormed) {
        return Verdict(FromLayout(layout.status));
    }
    std::string cms(layout.signatureLength, '\0');
    if (!ReadAt(fd, layout.contentLength, cms.data(), cms.size())) {
        return Verdict(SignatureVerdict::Unreadable);
    }
    ContentSource source;
    source.fd = fd;
    source.end = layout.contentLength;
    return Verdict(VerifyCms(cms, source, publisher.get()), layout.contentLength);
}

}  // namespace platform
