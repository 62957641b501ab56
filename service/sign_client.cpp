/*
 * Signs client executables and reports what a client file contains. SignClient handles the files
 * and leaves the signature to SignClientBytes, which appends it and then runs the client's own
 * verification over the result before handing it out. InspectClient goes the other way: it finds
 * an appended or Authenticode signature, takes out the signer's certificate and searches the bytes
 * before the signature for a version number. SignerCertificateWarnings judges a certificate
 * separately, because an unsuitable one does not stop signing. OpenSSL's error queue is shared by
 * these steps, so it is emptied after use to keep old errors out of later messages.
 */
#include "service/sign_client.h"

#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>

#include "platform/code_signature.h"
#include "platform/safe_write.h"

namespace service {
namespace {

namespace fs = std::filesystem;

// The version text every client carries; its prefix is all the service needs.
constexpr std::string_view kVersionPrefix = "velqa-client-version:";

struct BioFree {
    void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
};
struct KeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CmsFree {
    void operator()(CMS_ContentInfo* c) const { CMS_ContentInfo_free(c); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;

// The BIO reads straight from `bytes` without copying, so the viewed memory must outlive it. Its
// length is an int, hence the limit; a larger input gives null.
BioPtr MemoryBio(std::string_view bytes) {
    if (bytes.size() > INT_MAX) {
        return nullptr;
    }
    return BioPtr(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
}

std::string OpenSslError(const std::string& what) {
    // Takes the earliest queued error, usually nearest to the cause, and drops the rest so that
    // the next message does not report them.
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) {
        return what;
    }
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    return what + " (" + text + ")";
}

bool ReadWhole(const fs::path& path, std::string* bytes, std::string* error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        *error = "cannot read " + path.string();
        return false;
    }
    bytes->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    // Reaching the end of the file is normal; only bad() tells a read error apart from it, and
    // without this test a partly read file would pass as whole.
    if (in.bad()) {
        *error = "cannot read " + path.string();
        return false;
    }
    return true;
}

// The 12-byte signature structure for a PKCS#7 signature of `length` bytes.
std::string SignatureInfo(std::uint32_t length) {
    // Bytes not set below stay zero. The length is stored high byte first: 1500 is 0x05DC, so
    // bytes 8 to 11 become 00 00 05 DC.
    std::string info(platform::kSignatureInfoBytes, '\0');
    info[2] = static_cast<char>(platform::kSignatureIdPkcs7);
    info[8] = static_cast<char>((length >> 24) & 0xFF);
    info[9] = static_cast<char>((length >> 16) & 0xFF);
    info[10] = static_cast<char>((length >> 8) & 0xFF);
    info[11] = static_cast<char>(length & 0xFF);
    return info;
}

}  // namespace

// `signedClient` is assigned only after the finished bytes have verified, so on failure it keeps
// its former value.
bool SignClientBytes(std::string_view content, std::string_view keyPem, std::string_view certPem,
                     std::string* signedClient, std::string* error) {
    // The trailer is found from the end of the file, so a second signature would cover the first
    // one as if it were content.
    if (content.ends_with(platform::kSignatureMarker)) {
        *error = "the file carries an appended signature already";
        return false;
    }
    const BioPtr keyBio = MemoryBio(keyPem);
    const BioPtr certBio = MemoryBio(certPem);
    const BioPtr contentBio = MemoryBio(content);
    if (!keyBio || !certBio || !contentBio) {
        *error = "out of memory";
        return false;
    }
    std::unique_ptr<EVP_PKEY, KeyFree> key(
        PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr));
    if (!key) {
        *error = OpenSslError("KEY is not an unencrypted PEM private key");
        return false;
    }
    std::unique_ptr<X509, X509Free> cert(
        PEM_read_bio_X509(certBio.get(), nullptr, nullptr, nullptr));
    if (!cert) {
        *error = OpenSslError("CERT is not a PEM certificate");
        return false;
    }
    // Catches a mismatched pair here, where the message can name the cause.
    if (X509_check_private_key(cert.get(), key.get()) != 1) {
        *error = OpenSslError("KEY does not belong to CERT");
        return false;
    }
    // CMS_PARTIAL leaves the structure open so that the signer can be added with an explicit
    // SHA-256 digest and CMS_final can then hash the content. CMS_BINARY keeps OpenSSL from
    // converting line ends, which would make the signature cover bytes other than those in the
    // file. CMS_DETACHED keeps the executable from being embedded a second time.
    const unsigned flags = CMS_DETACHED | CMS_BINARY | CMS_NOSMIMECAP | CMS_PARTIAL;
    std::unique_ptr<CMS_ContentInfo, CmsFree> cms(
        CMS_sign(nullptr, nullptr, nullptr, nullptr, flags));
    if (!cms || CMS_add1_signer(cms.get(), cert.get(), key.get(), EVP_sha256(), flags) == nullptr ||
        CMS_final(cms.get(), contentBio.get(), nullptr, flags) != 1) {
        *error = OpenSslError("signing failed");
        return false;
    }
    // With a null output pointer the call only measures. The limit is the platform code's own
    // maximum for a signature.
    const int length = i2d_CMS_ContentInfo(cms.get(), nullptr);
    if (length <= 0 || static_cast<std::uint32_t>(length) > platform::kMaxSignatureBytes) {
        *error = OpenSslError("the signature cannot be encoded");
        return false;
    }
    std::string der(static_cast<std::size_t>(length), '\0');
    // i2d_CMS_ContentInfo moves the pointer past what it wrote, so it gets a separate variable.
    auto* out = reinterpret_cast<unsigned char*>(der.data());
    if (i2d_CMS_ContentInfo(cms.get(), &out) != length) {
        *error = OpenSslError("the signature cannot be encoded");
        return false;
    }
    ERR_clear_error();
    std::string result;
    result.reserve(content.size() + der.size() + platform::kSignatureTrailerBytes);
    result.append(content)
        .append(der)
        .append(SignatureInfo(static_cast<std::uint32_t>(length)))
        .append(platform::kSignatureMarker);
    // What the client will check, checked here: the signature must verify with CERT itself.
    // Whether CERT is fit to sign clients is the warnings' business.
    using platform::SignatureVerdict;
    // `certPem` serves as the publisher certificate here, so the check needs no card.
    const SignatureVerdict verdict = platform::VerifyCodeSignatureOf(result, certPem).verdict;
    if (verdict != SignatureVerdict::Trusted && verdict != SignatureVerdict::NotForCodeSigning &&
        verdict != SignatureVerdict::WeakCertificate) {
        *error = "the signature does not verify against CERT (expired, or not yet valid?)";
        return false;
    }
    *signedClient = std::move(result);
    return true;
}

bool SignClient(const fs::path& key, const fs::path& cert, const fs::path& in, const fs::path& out,
                std::string* error) {
    std::string keyPem;
    std::string certPem;
    std::string content;
    // All three files are held in memory before anything is written, which is what lets OUT be the
    // same file as IN.
    if (!ReadWhole(key, &keyPem, error) || !ReadWhole(cert, &certPem, error) ||
        !ReadWhole(in, &content, error)) {
        return false;
    }
    std::string signedClient;
    if (!SignClientBytes(content, keyPem, certPem, &signedClient, error)) {
        return false;
    }
    // The mode is read before the write, because when OUT is IN the original file is replaced. A
    // failure here still leaves OUT untouched.
    struct stat source {};
    if (::stat(in.c_str(), &source) != 0) {
        *error = "cannot read " + in.string();
        return false;
    }
    if (const int e = platform::SafeWriteFile(out.string(), signedClient); e != 0) {
        *error = "cannot write " + out.string() + ": " + std::strerror(e);
        return false;
    }
    ::chmod(out.c_str(), source.st_mode & 07777);
    return true;
}

namespace {

// Where the PE header ("PE\0\0") of the Windows program `bytes` lies (the offset kept at 0x3C
// behind "MZ"), or nothing when `bytes` is no such program.
std::optional<std::uint32_t> PeHeaderOffset(std::string_view bytes) {
    // 0x40 bytes are the least that hold the four-byte offset at 0x3C to 0x3F.
    if (!bytes.starts_with("MZ") || bytes.size() < 0x40) {
        return std::nullopt;
    }
    std::uint32_t header = 0;
    // The offset is little-endian, so the loop starts at the highest byte: 80 00 00 00 gives 0x80.
    for (std::size_t i = 4; i-- > 0;) {
        header = (header << 8) | static_cast<unsigned char>(bytes[0x3C + i]);
    }
    // The range test must come first, since substr throws when the start lies past the end. The
    // explicit length 4 keeps the two zero bytes in the comparison.
    if (header > bytes.size() || bytes.substr(header, 4) != std::string_view("PE\0\0", 4)) {
        return std::nullopt;
    }
    return header;
}

// The file offset of the certificate table of the Windows program `bytes` (the PE/COFF
// layout: "MZ", the PE header at the offset kept at 0x3C, then the optional header, whose
// fifth data directory is the certificate table), or 0 when it is no such program or has no
// table that lies inside the file.
std::size_t CertificateTableOffset(std::string_view bytes) {
    // Reads a little-endian number of up to four bytes, or nothing when it would cross the end.
    // Subtracting from the size, after `at` is known to be inside, avoids an overflowing sum.
    const auto read = [&](std::size_t at, std::size_t width) -> std::optional<std::uint32_t> {
        if (at > bytes.size() || width > bytes.size() - at) {
            return std::nullopt;
        }
        std::uint32_t value = 0;
        for (std::size_t i = width; i-- > 0;) {
            value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
        }
        return value;
    };
    const std::optional<std::uint32_t> header = PeHeaderOffset(bytes);
    if (!header) {
        return 0;
    }
    // 24 is the 4-byte PE signature plus the 20-byte COFF header.
    const std::size_t optional = std::size_t{*header} + 24;
    // An unreadable magic equals neither constant, so it leads to countAt 0 and to the same result
    // as an unknown format.
    const auto magic = read(optional, 2);
    // PE32+ (64-bit) keeps the number of data directories at 108, PE32 at 92.
    const std::size_t countAt = magic == 0x20B   ? optional + 108
                                : magic == 0x10B ? optional + 92
                                                 : 0;
    const auto count = countAt == 0 ? std::nullopt : read(countAt, 4);
    // Counted from zero, so a file must declare at least five directories to have this one.
    constexpr std::uint32_t kCertificateTable = 4;
    if (!count || *count <= kCertificateTable) {
        return 0;
    }
    // Directory entries of 8 bytes follow the 4-byte count. In a PE32 file this is 92 + 4 + 32 =
    // 128 bytes into the optional header, in PE32+ 144.
    const std::size_t entry = countAt + 4 + kCertificateTable * 8;
    // Unlike the other data directories, this one holds a plain file offset, not an address in the
    // loaded image, so it can be used directly.
    const auto offset = read(entry, 4);
    const auto size = read(entry + 4, 4);
    if (!offset || !size || *offset == 0 || *size == 0 || *offset > bytes.size() ||
        *size > bytes.size() - *offset) {
        return 0;
    }
    return *offset;
}

std::string PemOf(X509* cert) {
    const BioPtr out(BIO_new(BIO_s_mem()));
    if (!out || PEM_write_bio_X509(out.get(), cert) != 1) {
        return {};
    }
    char* data = nullptr;
    // The bytes belong to the BIO, so they are copied into a string before it is freed.
    const long size = BIO_get_mem_data(out.get(), &data);
    return size > 0 ? std::string(data, static_cast<std::size_t>(size)) : std::string();
}

// The certificate of the one signer of the DER CMS `der`, from the certificates it carries.
std::optional<std::string> CmsSignerPem(std::string_view der) {
    // The decoder advances the pointer it is given, hence the local copy.
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    std::unique_ptr<CMS_ContentInfo, CmsFree> cms(
        d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(der.size())));
    // The signer list is borrowed from the CMS structure and must not be freed. More than one
    // signer gives no certificate, as there would be no single answer.
    STACK_OF(CMS_SignerInfo)* signers = cms ? CMS_get0_SignerInfos(cms.get()) : nullptr;
    if (signers == nullptr || sk_CMS_SignerInfo_num(signers) != 1) {
        return std::nullopt;
    }
    STACK_OF(X509)* certs = CMS_get1_certs(cms.get());
    std::optional<std::string> pem;
    for (int i = 0; certs != nullptr && i < sk_X509_num(certs) && !pem; ++i) {
        X509* cert = sk_X509_value(certs, i);
        // Zero means that the certificate's identifiers match those the signer names. Certificates
        // of a chain may be carried too, so the first in the list need not be the signer's.
        if (CMS_SignerInfo_cert_cmp(sk_CMS_SignerInfo_value(signers, 0), cert) == 0) {
            pem = PemOf(cert);
        }
    }
    // CMS_get1_certs hands over a reference to each certificate, so the certificates are released
    // along with the stack.
    sk_X509_pop_free(certs, X509_free);
    return pem;
}

// The signer certificate of the Authenticode signature in the certificate table at `table`:
// a WIN_CERTIFICATE (length, revision, type) holding a PKCS#7 SignedData.
std::optional<std::string> AuthenticodeSignerPem(std::string_view bytes, std::size_t table) {
    // Four bytes of length, two of revision and two of type precede the signature.
    constexpr std::size_t kHeader = 8;
    if (table + kHeader > bytes.size()) {
        return std::nullopt;
    }
    // The view runs to the end of the file; DER states its own length, so padding after the
    // signature is ignored.
    const std::string_view der = bytes.substr(table + kHeader);
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    std::unique_ptr<PKCS7, decltype(&PKCS7_free)> p7(
        d2i_PKCS7(nullptr, &p, static_cast<long>(std::min<std::size_t>(der.size(), INT_MAX))),
        &PKCS7_free);
    if (!p7 || PKCS7_type_is_signed(p7.get()) == 0) {
        return std::nullopt;
    }
    STACK_OF(X509)* signers = PKCS7_get0_signers(p7.get(), nullptr, 0);
    std::optional<std::string> pem;
    if (signers != nullptr && sk_X509_num(signers) == 1) {
        pem = PemOf(sk_X509_value(signers, 0));
    }
    // Only the stack is freed: the certificates in it still belong to the PKCS7 structure, which
    // releases them itself.
    sk_X509_free(signers);
    return pem;
}

}  // namespace

ClientFileFacts InspectClient(std::string_view bytes) {
    ClientFileFacts facts;
    if (bytes.starts_with("\x7f"
                          "ELF")) {
        facts.format = ClientFileFacts::Format::Elf;
    } else if (PeHeaderOffset(bytes)) {
        facts.format = ClientFileFacts::Format::WindowsPe;
    }
    // A file shorter than a trailer is passed whole; the full size goes along because the parser
    // sees only the tail.
    const std::size_t tail = std::min(bytes.size(), platform::kSignatureTrailerBytes);
    const platform::SignatureLayout layout =
        platform::ParseSignatureTrailer(bytes.substr(bytes.size() - tail), bytes.size());
    std::string_view part = bytes;
    // An appended signature takes precedence over a certificate table, since a Windows program may
    // have both. The two flags are thus never set together. They record the layout alone and stay
    // set even when no signer certificate can be read.
    if (layout.status == platform::SignatureLayout::Status::WellFormed) {
        facts.signatureAppended = true;
        part = bytes.substr(0, static_cast<std::size_t>(layout.contentLength));
        facts.signerPem = CmsSignerPem(bytes.substr(part.size(), layout.signatureLength));
    } else if (const std::size_t table = CertificateTableOffset(bytes); table != 0) {
        facts.authenticode = true;
        part = bytes.substr(0, table);
        facts.signerPem = AuthenticodeSignerPem(bytes, table);
    }
    // Failed decoding attempts are an ordinary outcome here, and their errors must not show up in
    // a later message.
    ERR_clear_error();
    bool conflict = false;
    // `part` ends where the signature begins, so text inside the signature cannot supply a
    // version.
    for (auto at = part.find(kVersionPrefix); at != std::string_view::npos;
         at = part.find(kVersionPrefix, at + 1)) {
        const std::string_view rest = part.substr(at + kVersionPrefix.size());
        const auto digit = [&](std::size_t i) {
            return i < rest.size() && rest[i] >= '0' && rest[i] <= '9';
        };
        // Exactly three digits count: "velqa-client-version:310" gives 310, while 31 or 3100 after
        // the prefix is skipped. So is the bare prefix, which a program may contain as a search
        // text.
        if (!digit(0) || !digit(1) || !digit(2) || digit(3)) {
            continue;
        }
        const int value = (rest[0] - '0') * 100 + (rest[1] - '0') * 10 + (rest[2] - '0');
        // Repeats of the same number are fine. After 310 and then 320 the flag stays set, even if
        // later matches agree again, and the version is dropped below.
        conflict = conflict || (facts.version && *facts.version != value);
        facts.version = value;
    }
    if (conflict) {
        facts.version.reset();
    }
    return facts;
}

std::vector<std::string> SignerCertificateWarnings(std::string_view certPem) {
    using platform::SignatureVerdict;
    const platform::SigningCertificateFitness fitness =
        platform::JudgeSigningCertificatePem(certPem);
    // Distinguishes only the weak certificate; any other verdict gets the code-signing text, so
    // Trusted and Malformed must be dealt with before it is called.
    const auto why = [](SignatureVerdict verdict) -> std::string {
        return verdict == SignatureVerdict::WeakCertificate
                   ? "its key is weaker than RSA 2048 or EC 256 bits, or it is signed with a "
                     "hash weaker than SHA-256"
                   : "it is not made for code signing (its extended key usage does not name "
                     "codeSigning, or its key usage does not allow digitalSignature)";
    };
    if (fitness.asIssued == SignatureVerdict::Malformed) {
        return {"the signer certificate cannot be read"};
    }
    // A self-signed certificate can only be the publisher's own; any other is taken for one
    // that a publisher issued, though it may also be a card's publisher itself.
    const SignatureVerdict verdict = fitness.selfSigned ? fitness.asPublisher : fitness.asIssued;
    if (verdict == SignatureVerdict::Trusted) {
        return {};
    }
    // Here the certificate fails as an issued one but would do as a publisher's, so the warning is
    // conditional rather than a flat refusal. A self-signed certificate does not get here with
    // that verdict, as it has already returned without warnings.
    if (!fitness.selfSigned && fitness.asPublisher == SignatureVerdict::Trusted) {
        return {
            "clients refuse signatures by this certificate unless it is itself their "
            "TrustedPublisher certificate: " +
            why(verdict)};
    }
    return {"clients refuse signatures by this certificate: " + why(verdict)};
}

}  // namespace service
