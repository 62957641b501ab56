#include "platform/code_signature.h"

// Authenticode: the signature lives inside the executable (its certificate table, named by
// the security entry of the PE data directories) and covers the whole file except that table,
// the header's checksum and that entry.
//
// WinVerifyTrust checks that the signature matches the bytes and that the signer's key made
// it. Whether the signer is somebody the system trusts for client updates is decided here,
// not by the machine's root store: the signer certificate that WinVerifyTrust found must be
// the publisher certificate of the setting, byte for byte, or one that the publisher issued
// directly (the publisher then being a CA), and it must be valid now. The machine's answer on
// the chain alone proves nothing either way: wine accepts any self-signed root, and real
// Windows refuses a publisher that is not installed as a root (CERT_E_UNTRUSTEDROOT), which
// is why that answer is taken once the signature itself held.
//
// The signer certificate must also have been made for code signing, and the certificates on
// its path must be strong enough: JudgeSigningCertificate decides on the facts read here.
//
// Never trust a file because it carries a signer (CryptQueryObject finds one in a tampered
// file too): only a verify that held counts.

#include <windows.h>
// windows.h first: the others need its types.
#include <softpub.h>
#include <wincrypt.h>
#include <wintrust.h>

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <string>

#include "platform/win/win_util.h"

namespace platform {
namespace {

struct CertFree {
    void operator()(const CERT_CONTEXT* cert) const { ::CertFreeCertificateContext(cert); }
};
using CertPtr = std::unique_ptr<const CERT_CONTEXT, CertFree>;

// The first certificate of `pem`, or null.
CertPtr ReadPublisher(std::string_view pem) {
    constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
    constexpr std::string_view kEnd = "-----END CERTIFICATE-----";
    const std::size_t begin = pem.find(kBegin);
    const std::size_t end = begin == std::string_view::npos ? begin : pem.find(kEnd, begin);
    if (end == std::string_view::npos || end - begin > 1024 * 1024) {
        return nullptr;
    }
    const std::string_view block = pem.substr(begin, end + kEnd.size() - begin);
    DWORD size = 0;
    if (!::CryptStringToBinaryA(block.data(), static_cast<DWORD>(block.size()),
                                CRYPT_STRING_BASE64HEADER, nullptr, &size, nullptr, nullptr) ||
        size == 0) {
        return nullptr;
    }
    std::string der(size, '\0');
    if (!::CryptStringToBinaryA(block.data(), static_cast<DWORD>(block.size()),
                                CRYPT_STRING_BASE64HEADER, reinterpret_cast<BYTE*>(der.data()),
                                &size, nullptr, nullptr)) {
        return nullptr;
    }
    return CertPtr(::CertCreateCertificateContext(X509_ASN_ENCODING,
                                                  reinterpret_cast<const BYTE*>(der.data()), size));
}

bool SameCertificate(const CERT_CONTEXT* a, const CERT_CONTEXT* b) {
    return a->cbCertEncoded == b->cbCertEncoded &&
           std::memcmp(a->pbCertEncoded, b->pbCertEncoded, a->cbCertEncoded) == 0;
}

bool ValidNow(const CERT_CONTEXT* cert) {
    return ::CertVerifyTimeValidity(nullptr, cert->pCertInfo) == 0;
}

bool IsCa(const CERT_CONTEXT* cert) {
    const CERT_EXTENSION* extension = ::CertFindExtension(
        szOID_BASIC_CONSTRAINTS2, cert->pCertInfo->cExtension, cert->pCertInfo->rgExtension);
    if (extension == nullptr) {
        return false;
    }
    CERT_BASIC_CONSTRAINTS2_INFO info{};
    DWORD size = sizeof info;
    return ::CryptDecodeObjectEx(X509_ASN_ENCODING, X509_BASIC_CONSTRAINTS2,
                                 extension->Value.pbData, extension->Value.cbData, 0, nullptr,
                                 &info, &size) &&
           info.fCA;
}

// The signer is the publisher, or was issued by it directly; both valid now.
bool ComesFromPublisher(const CERT_CONTEXT* signer, const CERT_CONTEXT* publisher) {
    if (!ValidNow(signer) || !ValidNow(publisher)) {
        return false;
    }
    if (SameCertificate(signer, publisher)) {
        return true;
    }
    return IsCa(publisher) &&
           ::CertCompareCertificateName(X509_ASN_ENCODING, &signer->pCertInfo->Issuer,
                                        &publisher->pCertInfo->Subject) &&
           ::CryptVerifyCertificateSignatureEx(
               0, X509_ASN_ENCODING, CRYPT_VERIFY_CERT_SIGN_SUBJECT_CERT,
               const_cast<CERT_CONTEXT*>(signer), CRYPT_VERIFY_CERT_SIGN_ISSUER_CERT,
               const_cast<CERT_CONTEXT*>(publisher), 0, nullptr);
}

bool OidIsOneOf(const char* oid, std::initializer_list<const char*> oids) {
    return oid != nullptr && std::any_of(oids.begin(), oids.end(),
                                         [oid](const char* o) { return std::strcmp(oid, o) == 0; });
}

// The decoded value of `cert`'s extension `oid` as the structure `type`, freed with LocalFree.
struct Decoded {
    void* value = nullptr;
    Decoded(const CERT_CONTEXT* cert, const char* oid, const char* type) {
        const CERT_EXTENSION* extension =
            ::CertFindExtension(oid, cert->pCertInfo->cExtension, cert->pCertInfo->rgExtension);
        DWORD size = 0;
        if (extension != nullptr &&
            !::CryptDecodeObjectEx(X509_ASN_ENCODING, type, extension->Value.pbData,
                                   extension->Value.cbData, CRYPT_DECODE_ALLOC_FLAG, nullptr,
                                   &value, &size)) {
            value = nullptr;
        }
    }
    ~Decoded() { ::LocalFree(value); }
    Decoded(const Decoded&) = delete;
    Decoded& operator=(const Decoded&) = delete;
};

bool HasExtension(const CERT_CONTEXT* cert, const char* oid) {
    return ::CertFindExtension(oid, cert->pCertInfo->cExtension, cert->pCertInfo->rgExtension) !=
           nullptr;
}

// The size in bits of a named elliptic curve (the key's algorithm parameters), or 0.
int CurveBits(const CRYPT_OBJID_BLOB& parameters) {
    LPSTR* curve = nullptr;
    DWORD size = 0;
    if (!::CryptDecodeObjectEx(X509_ASN_ENCODING, X509_OBJECT_IDENTIFIER, parameters.pbData,
                               parameters.cbData, CRYPT_DECODE_ALLOC_FLAG, nullptr, &curve,
                               &size)) {
        return 0;
    }
    int bits = 0;
    if (OidIsOneOf(*curve, {szOID_ECC_CURVE_P256})) {
        bits = 256;
    } else if (OidIsOneOf(*curve, {szOID_ECC_CURVE_P384})) {
        bits = 384;
    } else if (OidIsOneOf(*curve, {szOID_ECC_CURVE_P521})) {
        bits = 521;
    }
    ::LocalFree(curve);
    return bits;
}

// Whether the RSASSA-PSS parameters `parameters` name SHA-256 or stronger.
bool StrongPssHash(const CRYPT_OBJID_BLOB& parameters) {
    CRYPT_RSA_SSA_PSS_PARAMETERS* pss = nullptr;
    DWORD size = 0;
    if (!::CryptDecodeObjectEx(X509_ASN_ENCODING, PKCS_RSA_SSA_PSS_PARAMETERS, parameters.pbData,
                               parameters.cbData, CRYPT_DECODE_ALLOC_FLAG, nullptr, &pss, &size)) {
        return false;
    }
    const bool strong = OidIsOneOf(pss->HashAlgorithm.pszObjId,
                                   {szOID_NIST_sha256, szOID_NIST_sha384, szOID_NIST_sha512});
    ::LocalFree(pss);
    return strong;
}

CertificateFacts FactsOf(const CERT_CONTEXT* cert) {
    CertificateFacts facts;
    facts.hasExtendedKeyUsage = HasExtension(cert, szOID_ENHANCED_KEY_USAGE);
    if (facts.hasExtendedKeyUsage) {
        const Decoded usage(cert, szOID_ENHANCED_KEY_USAGE, X509_ENHANCED_KEY_USAGE);
        if (const auto* list = static_cast<const CERT_ENHKEY_USAGE*>(usage.value)) {
            for (DWORD i = 0; i < list->cUsageIdentifier; ++i) {
                const char* oid = list->rgpszUsageIdentifier[i];
                facts.codeSigningUsage |= OidIsOneOf(oid, {szOID_PKIX_KP_CODE_SIGNING});
                facts.anyExtendedKeyUsage |= OidIsOneOf(oid, {szOID_ANY_ENHANCED_KEY_USAGE});
            }
        }
    }
    facts.hasKeyUsage = HasExtension(cert, szOID_KEY_USAGE);
    BYTE usage = 0;
    facts.digitalSignatureUsage =
        facts.hasKeyUsage &&
        ::CertGetIntendedKeyUsage(X509_ASN_ENCODING, cert->pCertInfo, &usage, 1) &&
        (usage & CERT_DIGITAL_SIGNATURE_KEY_USAGE) != 0;

    CERT_PUBLIC_KEY_INFO& key = cert->pCertInfo->SubjectPublicKeyInfo;
    if (OidIsOneOf(key.Algorithm.pszObjId, {szOID_RSA_RSA})) {
        facts.key = CertificateFacts::Key::Rsa;
        facts.keyBits = static_cast<int>(::CertGetPublicKeyLength(X509_ASN_ENCODING, &key));
    } else if (OidIsOneOf(key.Algorithm.pszObjId, {szOID_ECC_PUBLIC_KEY})) {
        facts.key = CertificateFacts::Key::EllipticCurve;
        facts.keyBits = CurveBits(key.Algorithm.Parameters);
    }
    const CRYPT_ALGORITHM_IDENTIFIER& signature = cert->pCertInfo->SignatureAlgorithm;
    facts.strongSignatureHash =
        OidIsOneOf(signature.pszObjId,
                   {szOID_RSA_SHA256RSA, szOID_RSA_SHA384RSA, szOID_RSA_SHA512RSA,
                    szOID_ECDSA_SHA256, szOID_ECDSA_SHA384, szOID_ECDSA_SHA512}) ||
        (OidIsOneOf(signature.pszObjId, {szOID_RSA_SSA_PSS}) &&
         StrongPssHash(signature.Parameters));
    return facts;
}

// The signer, and the publisher above it when it issued the signer, each fit for its part.
SignatureVerdict JudgePath(const CERT_CONTEXT* signer, const CERT_CONTEXT* publisher) {
    if (SameCertificate(signer, publisher)) {
        return JudgeSigningCertificate(FactsOf(signer), SigningRole::Publisher);
    }
    const SignatureVerdict verdict = JudgeSigningCertificate(FactsOf(signer), SigningRole::Issued);
    return verdict != SignatureVerdict::Trusted
               ? verdict
               : JudgeSigningCertificate(FactsOf(publisher), SigningRole::Issuer);
}

bool IsStrongDigest(const char* oid) {
    if (oid == nullptr) {
        return false;
    }
    for (const char* strong : {szOID_NIST_sha256, szOID_NIST_sha384, szOID_NIST_sha512}) {
        if (std::strcmp(oid, strong) == 0) {
            return true;
        }
    }
    return false;
}

// What WinVerifyTrust's answer says when it is not a pass.
SignatureVerdict FromTrustError(LONG status) {
    switch (status) {
        case TRUST_E_NOSIGNATURE:
        case TRUST_E_SUBJECT_FORM_UNKNOWN:
        case TRUST_E_PROVIDER_UNKNOWN:
            return SignatureVerdict::Unsigned;
        case TRUST_E_BAD_DIGEST:
        case TRUST_E_CERT_SIGNATURE:
        case static_cast<LONG>(NTE_BAD_SIGNATURE):
        case static_cast<LONG>(CRYPT_E_HASH_VALUE):
            return SignatureVerdict::BadSignature;
        case TRUST_E_NO_SIGNER_CERT:
        case static_cast<LONG>(CRYPT_E_ASN1_BADTAG):
        case static_cast<LONG>(CRYPT_E_BAD_ENCODE):
        case static_cast<LONG>(CRYPT_E_ASN1_EOD):
            return SignatureVerdict::Malformed;
        default:
            return SignatureVerdict::Untrusted;
    }
}

// The chain answers that only say the machine does not trust the signer's root: the
// signature itself held, and the publisher comparison decides.
bool OnlyTheRootIsUnknown(LONG status) {
    return status == CERT_E_UNTRUSTEDROOT || status == CERT_E_CHAINING;
}

// Reads [offset, offset + size) of `handle`; false when the file ends first.
bool ReadAt(HANDLE handle, std::uint64_t offset, void* out, DWORD size) {
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(offset);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD got = 0;
    return ::ReadFile(handle, out, size, &got, &at) && got == size;
}

std::uint32_t Le32(const unsigned char* p) {
    return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) |
           (std::uint32_t{p[3]} << 24);
}

// Where the certificate table of the PE file `handle` begins: everything before it is what
// the signature covers. Zero when the headers do not name a table inside the file.
std::uint64_t CertificateTableOffset(HANDLE handle) {
    LARGE_INTEGER size{};
    unsigned char dos[64];
    if (!::GetFileSizeEx(handle, &size) || !ReadAt(handle, 0, dos, sizeof dos) || dos[0] != 'M' ||
        dos[1] != 'Z') {
        return 0;
    }
    const std::uint64_t pe = Le32(dos + 0x3c);
    // Signature, file header (20 bytes), then the optional header up to its data directories.
    unsigned char header[4 + 20 + 2];
    if (!ReadAt(handle, pe, header, sizeof header) || std::memcmp(header, "PE\0\0", 4) != 0) {
        return 0;
    }
    const unsigned magic = header[24] | (header[25] << 8);
    // The security entry (index 4) of the data directories: 8 bytes each, after 96 bytes
    // (PE32) or 112 bytes (PE32+) of the optional header.
    const std::uint64_t directories = pe + 24 + (magic == 0x20b ? 112 : 96);
    if (magic != 0x20b && magic != 0x10b) {
        return 0;
    }
    unsigned char entry[8];
    if (!ReadAt(handle, directories + 4 * 8, entry, sizeof entry)) {
        return 0;
    }
    const std::uint64_t offset = Le32(entry);
    const std::uint64_t length = Le32(entry + 4);
    const auto fileSize = static_cast<std::uint64_t>(size.QuadPart);
    if (offset == 0 || length == 0 || offset > fileSize || length > fileSize - offset) {
        return 0;
    }
    return offset;
}

SignatureCheck Verdict(SignatureVerdict verdict, std::uint64_t signedLength = 0) {
    SignatureCheck check;
    check.verdict = verdict;
    check.signedLength = verdict == SignatureVerdict::Trusted ? signedLength : 0;
    return check;
}

// The signer of the verified file, checked against the publisher.
SignatureVerdict CheckSigner(HANDLE state, LONG status, const CERT_CONTEXT* publisher) {
    CRYPT_PROVIDER_DATA* data = ::WTHelperProvDataFromStateData(state);
    if (data == nullptr) {
        return SignatureVerdict::Malformed;
    }
    if (status != ERROR_SUCCESS &&
        (data->padwTrustStepErrors == nullptr ||
         data->cdwTrustStepErrors <= TRUSTERROR_STEP_FINAL_SIGPROV ||
         data->padwTrustStepErrors[TRUSTERROR_STEP_FINAL_OBJPROV] != 0 ||
         data->padwTrustStepErrors[TRUSTERROR_STEP_FINAL_SIGPROV] != 0)) {
        return SignatureVerdict::BadSignature;
    }
    if (data->csSigners != 1) {
        return SignatureVerdict::Malformed;
    }
    CRYPT_PROVIDER_SGNR* signer = ::WTHelperGetProvSignerFromChain(data, 0, FALSE, 0);
    if (signer == nullptr || signer->psSigner == nullptr) {
        return SignatureVerdict::Malformed;
    }
    if (!IsStrongDigest(signer->psSigner->HashAlgorithm.pszObjId)) {
        return SignatureVerdict::WeakDigest;
    }
    CRYPT_PROVIDER_CERT* cert = ::WTHelperGetProvCertFromChain(signer, 0);
    if (cert == nullptr || cert->pCert == nullptr) {
        return SignatureVerdict::Malformed;
    }
    if (!ComesFromPublisher(cert->pCert, publisher)) {
        return SignatureVerdict::Untrusted;
    }
    return JudgePath(cert->pCert, publisher);
}

SignatureCheck VerifyHandle(HANDLE handle, const std::wstring& path, std::string_view pem) {
    const CertPtr publisher = ReadPublisher(pem);
    if (!publisher) {
        return Verdict(SignatureVerdict::NoTrustedPublisher);
    }
    if (handle == INVALID_HANDLE_VALUE || ::GetFileType(handle) != FILE_TYPE_DISK) {
        return Verdict(SignatureVerdict::Unreadable);
    }
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(handle, &info) ||
        (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        return Verdict(SignatureVerdict::Unreadable);
    }

    WINTRUST_FILE_INFO file{};
    file.cbStruct = sizeof file;
    file.pcwszFilePath = path.c_str();
    file.hFile = handle;
    WINTRUST_DATA trust{};
    trust.cbStruct = sizeof trust;
    trust.dwUIChoice = WTD_UI_NONE;
    trust.fdwRevocationChecks = WTD_REVOKE_NONE;
    trust.dwUnionChoice = WTD_CHOICE_FILE;
    trust.pFile = &file;
    trust.dwStateAction = WTD_STATEACTION_VERIFY;
    // Nothing is fetched from the network: the publisher decides, not a revocation list.
    trust.dwProvFlags = WTD_CACHE_ONLY_URL_RETRIEVAL | WTD_REVOCATION_CHECK_NONE;
    GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
    const LONG status = ::WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &trust);

    SignatureVerdict verdict = FromTrustError(status);
    if (status == ERROR_SUCCESS || OnlyTheRootIsUnknown(status)) {
        verdict = CheckSigner(trust.hWVTStateData, status, publisher.get());
    }
    trust.dwStateAction = WTD_STATEACTION_CLOSE;
    ::WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &trust);

    if (verdict != SignatureVerdict::Trusted) {
        return Verdict(verdict);
    }
    const std::uint64_t signedLength = CertificateTableOffset(handle);
    return signedLength == 0 ? Verdict(SignatureVerdict::Malformed)
                             : Verdict(SignatureVerdict::Trusted, signedLength);
}

// A file of this user's temporary folder that is deleted when closed.
struct TempFile {
    std::wstring path;
    HANDLE handle = INVALID_HANDLE_VALUE;

    TempFile() {
        wchar_t folder[MAX_PATH + 1];
        wchar_t name[MAX_PATH + 1];
        const DWORD length = ::GetTempPathW(MAX_PATH + 1, folder);
        if (length == 0 || length > MAX_PATH || ::GetTempFileNameW(folder, L"vsg", 0, name) == 0) {
            return;
        }
        path = name;
        handle = ::CreateFileW(name, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                               CREATE_ALWAYS, FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE,
                               nullptr);
        if (handle == INVALID_HANDLE_VALUE) {
            ::DeleteFileW(name);
        }
    }
    ~TempFile() {
        if (handle != INVALID_HANDLE_VALUE) {
            ::CloseHandle(handle);
        }
    }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;

    bool Write(std::string_view bytes) const {
        while (!bytes.empty()) {
            const auto chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
            DWORD wrote = 0;
            if (!::WriteFile(handle, bytes.data(), chunk, &wrote, nullptr) || wrote == 0) {
                return false;
            }
            bytes.remove_prefix(wrote);
        }
        return ::FlushFileBuffers(handle) != 0;
    }
};

}  // namespace

SignatureCheck VerifyCodeSignature(int fd, std::string_view publisherPem) {
    const HANDLE handle = win::HandleOf(fd);
    return VerifyHandle(handle, handle == INVALID_HANDLE_VALUE ? std::wstring() : win::PathOf(fd),
                        publisherPem);
}

SignatureCheck VerifyCodeSignatureOf(std::string_view file, std::string_view publisherPem) {
    if (!ReadPublisher(publisherPem)) {
        return Verdict(SignatureVerdict::NoTrustedPublisher);
    }
    // WinVerifyTrust reads files: the bytes go to a temporary one first.
    const TempFile temp;
    if (temp.handle == INVALID_HANDLE_VALUE || !temp.Write(file)) {
        return Verdict(SignatureVerdict::Unreadable);
    }
    return VerifyHandle(temp.handle, temp.path, publisherPem);
}

}  // namespace platform
