// Appended code signatures: every way a file can fail to be trusted, from the trailer to the
// certificate chain, and that the file and in-memory forms agree.
#include "platform/code_signature.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "tests/support/temp_dir.h"
#include "tests/support/test_signing.h"

namespace {

using platform::SignatureVerdict;
using testsupport::AppendSignature;
using testsupport::SignOptions;
using testsupport::TestSigner;

// Verdicts are compared as their descriptions, so a failed check prints words instead of a raw
// enum value. This needs descriptions that differ from verdict to verdict.
std::string Name(SignatureVerdict verdict) {
    return std::string(platform::DescribeSignatureVerdict(verdict));
}

// Keys are made once for the whole suite: making them is the slow part.
TestSigner* publisher = nullptr;
TestSigner* issued = nullptr;
TestSigner* intermediate = nullptr;
TestSigner* deep = nullptr;
TestSigner* stranger = nullptr;
TestSigner* expired = nullptr;

class CodeSignatureTest : public ::testing::Test {
  protected:
    // Order matters: publisher issues three of the others, and intermediate must exist before it
    // issues deep. stranger shares the publisher's name but has its own key, which tells a check
    // of the key from a check of the name.
    static void SetUpTestSuite() {
        publisher = new TestSigner(TestSigner::SelfSigned("VELQA Publisher"));
        issued = new TestSigner(TestSigner::IssuedBy(*publisher, "VELQA Release Signing"));
        intermediate = new TestSigner(TestSigner::IssuedBy(*publisher, "Intermediate", true));
        deep = new TestSigner(TestSigner::IssuedBy(*intermediate, "Deep Signer"));
        stranger = new TestSigner(TestSigner::SelfSigned("VELQA Publisher"));  // same name
        expired = new TestSigner(TestSigner::IssuedBy(*publisher, "Expired", false, -1));
    }
    static void TearDownTestSuite() {
        for (TestSigner* s : {publisher, issued, intermediate, deep, stranger, expired}) {
            delete s;
        }
    }
};

// The literal is split after \x7f because a hex escape takes in every hex digit that follows, and
// the E of ELF is one.
constexpr char kHead[] =
    "\x7f"
    "ELF client bytes velqa-client-version:311\0\1\2";
// The explicit length keeps the bytes from the embedded \0 on, where a plain C string would stop,
// and drops only the closing terminator. That gives 45 + 5000 = 5045 bytes.
const std::string kContent = std::string(kHead, sizeof kHead - 1) + std::string(5000, 'x');

// `signedFile` with its byte at `at` (from the end when negative) changed.
std::string Flip(std::string signedFile, long at) {
    // -1 is the last byte. Counting from the end reaches the trailer fields whatever the length of
    // the CMS before them.
    const std::size_t i =
        at >= 0 ? static_cast<std::size_t>(at) : signedFile.size() - static_cast<std::size_t>(-at);
    // Flipping the lowest bit is sure to change the byte: at -38 it turns id_type 2 into 3.
    signedFile[i] = static_cast<char>(signedFile[i] ^ 0x01);
    return signedFile;
}

// `signedFile` with the 32-bit CMS length of its trailer replaced.
std::string WithLength(std::string signedFile, std::uint32_t length) {
    // The length field starts 8 bytes into the trailer, and the trailer ends the file.
    const std::size_t at = signedFile.size() - platform::kSignatureTrailerBytes + 8;
    for (int i = 0; i < 4; ++i) {
        // Most significant byte first: a length of 300 (0x12C) becomes 00 00 01 2C.
        signedFile[at + i] = static_cast<char>(length >> (24 - 8 * i));
    }
    return signedFile;
}

struct VerifyCase {
    const char* what;
    std::function<std::string()> file;
    SignatureVerdict expected;
    // Number of content bytes the signature covers. Rows with a verdict other than Trusted expect
    // 0, and so does the signed empty content.
    std::uint64_t signedLength = 0;
    std::function<std::string()> publisherPem = [] { return publisher->certPem; };
};

TEST_F(CodeSignatureTest, EveryRuleDecidesTheVerdict) {
    const auto signedBy = [](const TestSigner* signer, const SignOptions& options = {}) {
        // options is captured by copy because the default argument is a temporary that is gone by
        // the time the loop calls this.
        return [signer, options] { return AppendSignature(kContent, *signer, options); };
    };
    const std::uint64_t whole = kContent.size();
    // Signed once and reused, so the damaged files below differ from a Trusted one only in the
    // damage.
    const std::string signedFile = AppendSignature(kContent, *publisher);
    const auto good = [signedFile] { return std::string(signedFile); };
    const auto cmsLength = [signedFile] {
        // What lies between content and trailer is the CMS. Deriving its size lets two rows be off
        // by exactly one.
        return signedFile.size() - kContent.size() - platform::kSignatureTrailerBytes;
    };
    SignOptions sha1;
    sha1.digest = "SHA1";
    SignOptions sha224;
    sha224.digest = "SHA224";
    SignOptions sha384;
    sha384.digest = "SHA384";
    SignOptions sha512;
    sha512.digest = "SHA512";
    SignOptions noCert;
    noCert.includeCertificate = false;
    SignOptions attached;
    attached.detached = false;
    SignOptions twoSigners;
    twoSigners.secondSigner = issued;
    SignOptions withChain;
    // The intermediate's certificate travels along, so the row fails on the rule that the
    // publisher itself must issue the signer, not on a gap in the chain.
    withChain.extraCertsPem = {intermediate->certPem};

    // The complete marker at the end separates Unsigned from Malformed: without it the file counts
    // as unsigned, with it the defects tried in trailer and CMS structure are Malformed. Damage
    // that leaves the structure readable, such as a changed content byte, gives BadSignature. The
    // rows without a usable publisher take the good file, so the certificate text alone decides
    // them.
    const VerifyCase cases[] = {
        {"signed by the publisher", good, SignatureVerdict::Trusted, whole},
        {"signed by a certificate the publisher issued", signedBy(issued),
         SignatureVerdict::Trusted, whole},
        {"SHA-384", signedBy(publisher, sha384), SignatureVerdict::Trusted, whole},
        {"SHA-512", signedBy(publisher, sha512), SignatureVerdict::Trusted, whole},
        {"empty content, signed", [] { return AppendSignature("", *publisher); },
         SignatureVerdict::Trusted, 0},
        {"publisher that is not self-signed, signing itself", signedBy(issued),
         SignatureVerdict::Trusted, whole, [] { return issued->certPem; }},

        {"no publisher certificate", good, SignatureVerdict::NoTrustedPublisher, 0,
         [] { return std::string(); }},
        {"publisher file is not PEM", good, SignatureVerdict::NoTrustedPublisher, 0,
         [] { return std::string("not a certificate\n"); }},
        {"publisher file holds only a key", good, SignatureVerdict::NoTrustedPublisher, 0,
         [] { return publisher->keyPem; }},

        {"unsigned", [] { return kContent; }, SignatureVerdict::Unsigned},
        {"empty file", [] { return std::string(); }, SignatureVerdict::Unsigned},
        {"marker cut short", [good] { return good().substr(0, good().size() - 1); },
         SignatureVerdict::Unsigned},
        {"marker alone", [] { return std::string(platform::kSignatureMarker); },
         SignatureVerdict::Malformed},
        {"id_type 3 (not PKCS#7)", [good] { return Flip(good(), -38); },
         SignatureVerdict::Malformed},
        {"algo byte set", [good] { return Flip(good(), -40); }, SignatureVerdict::Malformed},
        {"pad byte set", [good] { return Flip(good(), -33); }, SignatureVerdict::Malformed},
        {"length 0", [good] { return WithLength(good(), 0); }, SignatureVerdict::Malformed},
        {"length past the start of the file",
         [good] { return WithLength(good(), static_cast<std::uint32_t>(good().size())); },
         SignatureVerdict::Malformed},
        {"length 0xFFFFFFFF", [good] { return WithLength(good(), 0xFFFFFFFFu); },
         SignatureVerdict::Malformed},
        {"length one byte too long",
         [good, cmsLength] {
             // The CMS is found by counting back from the trailer, so one byte more makes it begin
             // on the last content byte, an 'x', and one byte less makes it begin inside the DER
             // header.
             return WithLength(good(), static_cast<std::uint32_t>(cmsLength() + 1));
         },
         SignatureVerdict::Malformed},
        {"length one byte too short",
         [good, cmsLength] {
             return WithLength(good(), static_cast<std::uint32_t>(cmsLength() - 1));
         },
         SignatureVerdict::Malformed},
        {"CMS is not DER",
         [] {
             // The trailer's length of 300 matches the junk, so only the parse of the CMS can
             // fail.
             const std::string junk(300, '\x5a');
             return kContent + junk + testsupport::SignatureTrailer(300);
         },
         SignatureVerdict::Malformed},
        {"signer's certificate left out", signedBy(publisher, noCert), SignatureVerdict::Malformed},
        {"content inside the CMS", signedBy(publisher, attached), SignatureVerdict::Malformed},
        {"two signers", signedBy(publisher, twoSigners), SignatureVerdict::Malformed},

        {"SHA-1", signedBy(publisher, sha1), SignatureVerdict::WeakDigest},
        {"SHA-224", signedBy(publisher, sha224), SignatureVerdict::WeakDigest},

        {"another key, same name", signedBy(stranger), SignatureVerdict::Untrusted},
        {"issued through an intermediate", signedBy(deep, withChain), SignatureVerdict::Untrusted},
        {"expired signing certificate", signedBy(expired), SignatureVerdict::Untrusted},
        {"the publisher's issuer is not trusted by a leaf publisher", good,
         SignatureVerdict::Untrusted, 0, [] { return issued->certPem; }},

        {"first content byte changed", [good] { return Flip(good(), 0); },
         SignatureVerdict::BadSignature},
        {"last content byte changed",
         [good] { return Flip(good(), static_cast<long>(kContent.size()) - 1); },
         SignatureVerdict::BadSignature},
        {"signature value changed",
         [good] { return Flip(good(), -static_cast<long>(platform::kSignatureTrailerBytes) - 1); },
         SignatureVerdict::BadSignature},
        {"content signed, then a byte dropped",
         [] {
             // The CMS is intact, its length is right and it covers the whole content. Only the
             // bytes in front of it are one short, so the mismatch shows up just when the content
             // is checked against the signature.
             const std::string cms = testsupport::SignCms(kContent, *publisher);
             return kContent.substr(1) + cms +
                    testsupport::SignatureTrailer(static_cast<std::uint32_t>(cms.size()));
         },
         SignatureVerdict::BadSignature},
    };

    testsupport::TempDir dir;
    for (const auto& c : cases) {
        const std::string file = c.file();
        const std::string pem = c.publisherPem();
        const platform::SignatureCheck inMemory = platform::VerifyCodeSignatureOf(file, pem);
        EXPECT_EQ(Name(c.expected), Name(inMemory.verdict)) << c.what;
        EXPECT_EQ(c.signedLength, inMemory.signedLength) << c.what;

        dir.Write("client", file);
        const int fd = ::open(dir.Path("client").c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        const platform::SignatureCheck fromFile = platform::VerifyCodeSignature(fd, pem);
        EXPECT_EQ(Name(c.expected), Name(fromFile.verdict)) << c.what << " (file)";
        EXPECT_EQ(c.signedLength, fromFile.signedLength) << c.what << " (file)";
        // A seek of 0 from the current position only reports the offset. Still 0 after the check
        // means a caller can go on to read the descriptor from the start.
        EXPECT_EQ(0, ::lseek(fd, 0, SEEK_CUR)) << c.what << ": the offset is not used";
        ::close(fd);
    }
}

// Which certificates may sign: made for code signing, with strong keys and signatures along
// the whole path. Each row signs the content with `signer` and verifies it against `publisher`.
TEST_F(CodeSignatureTest, OnlyCertificatesMadeForCodeSigningSignClients) {
    using testsupport::CertOptions;
    // Name and lifetime are the same for every signer made here, so the issuer and the options
    // alone set the rows apart.
    const auto issuedWith = [](const TestSigner& by, const CertOptions& options) {
        return TestSigner::IssuedBy(by, "VELQA Release Signing", false, 3650, options);
    };
    const auto publisherWith = [](const CertOptions& options) {
        return TestSigner::SelfSigned("VELQA Publisher", 3650, options);
    };
    CertOptions tlsServer;
    tlsServer.keyUsage = "critical,keyEncipherment";
    tlsServer.extendedKeyUsage = "serverAuth";
    CertOptions tlsServerSigning;  // a TLS server certificate that may sign, still not code
    tlsServerSigning.extendedKeyUsage = "serverAuth,clientAuth";
    // An issued certificate must name code signing outright: leaving the extension out or listing
    // any use is not enough.
    CertOptions noExtendedUsage;
    noExtendedUsage.extendedKeyUsage = "none";
    CertOptions anyUsage;
    anyUsage.extendedKeyUsage = "anyExtendedKeyUsage";
    // extendedKeyUsage keeps its default, code signing, so the key usage alone rules this one out.
    CertOptions encipherOnly;
    encipherOnly.keyUsage = "critical,keyEncipherment";
    // An absent key usage puts no limit on the key and is accepted, unlike one that is present but
    // leaves out signing.
    CertOptions noKeyUsage;
    noKeyUsage.noKeyUsage = true;
    CertOptions rsa1024;
    rsa1024.rsaBits = 1024;
    CertOptions rsa2048;
    rsa2048.rsaBits = 2048;
    // This is the digest of the signature on the certificate itself; the content is still signed
    // with the default digest.
    CertOptions sha1Signed;
    sha1Signed.digest = "SHA1";
    CertOptions serverAuthOnly;
    serverAuthOnly.extendedKeyUsage = "serverAuth";
    CertOptions codeSigningPublisher;
    codeSigningPublisher.extendedKeyUsage = "codeSigning";
    CertOptions anyPublisher;
    anyPublisher.extendedKeyUsage = "anyExtendedKeyUsage";

    // These are named variables because their addresses go into the table, and because a signer
    // must be verified against the very certificate that issued it.
    const TestSigner weakPublisher = publisherWith(rsa1024);
    const TestSigner sha1Publisher = publisherWith(sha1Signed);
    const TestSigner serverPublisher = publisherWith(serverAuthOnly);
    const TestSigner codePublisher = publisherWith(codeSigningPublisher);
    const TestSigner anyUsePublisher = publisherWith(anyUsage);
    // A publisher that signs for itself is held to a looser rule than a certificate it issued: no
    // extended key usage, or any use, passes, but serverAuth alone does not. Key size and
    // certificate digest count for both, so an RSA 1024 or SHA-1 publisher spoils a good signer
    // below it.
    const struct {
        const char* what;
        // Held by value, since many rows make their signer on the spot, while the publisher is
        // pointed to and must outlive the table.
        TestSigner signer;
        const TestSigner* publisher;
        SignatureVerdict expected;
    } cases[] = {
        {"code-signing certificate the publisher issued", *issued, publisher,
         SignatureVerdict::Trusted},
        {"code-signing certificate with an RSA 2048 key", issuedWith(*publisher, rsa2048),
         publisher, SignatureVerdict::Trusted},
        {"code-signing certificate without key usage", issuedWith(*publisher, noKeyUsage),
         publisher, SignatureVerdict::Trusted},
        // The publisher's CA issued a TLS server certificate: it signed a client that was run.
        {"TLS server certificate", issuedWith(*publisher, tlsServer), publisher,
         SignatureVerdict::NotForCodeSigning},
        {"TLS certificate that allows signatures", issuedWith(*publisher, tlsServerSigning),
         publisher, SignatureVerdict::NotForCodeSigning},
        {"issued certificate without extended key usage", issuedWith(*publisher, noExtendedUsage),
         publisher, SignatureVerdict::NotForCodeSigning},
        {"issued certificate for any extended use", issuedWith(*publisher, anyUsage), publisher,
         SignatureVerdict::NotForCodeSigning},
        {"code signing named, but signatures not allowed", issuedWith(*publisher, encipherOnly),
         publisher, SignatureVerdict::NotForCodeSigning},
        {"RSA 1024 signer", issuedWith(*publisher, rsa1024), publisher,
         SignatureVerdict::WeakCertificate},
        {"signer certified with SHA-1", issuedWith(*publisher, sha1Signed), publisher,
         SignatureVerdict::WeakCertificate},
        {"RSA 1024 publisher above a good signer", issuedWith(weakPublisher, {}), &weakPublisher,
         SignatureVerdict::WeakCertificate},
        {"SHA-1 publisher above a good signer", issuedWith(sha1Publisher, {}), &sha1Publisher,
         SignatureVerdict::WeakCertificate},
        {"publisher without extended key usage signs itself", *publisher, publisher,
         SignatureVerdict::Trusted},
        {"publisher for code signing signs itself", codePublisher, &codePublisher,
         SignatureVerdict::Trusted},
        {"publisher for any extended use signs itself", anyUsePublisher, &anyUsePublisher,
         SignatureVerdict::Trusted},
        {"publisher for serverAuth only signs itself", serverPublisher, &serverPublisher,
         SignatureVerdict::NotForCodeSigning},
        {"RSA 1024 publisher signs itself", weakPublisher, &weakPublisher,
         SignatureVerdict::WeakCertificate},
        // Who signed counts before what the certificate is for.
        {"stranger's TLS certificate", issuedWith(*stranger, tlsServer), publisher,
         SignatureVerdict::Untrusted},
    };
    for (const auto& c : cases) {
        const std::string file = AppendSignature(kContent, c.signer);
        EXPECT_EQ(Name(c.expected),
                  Name(platform::VerifyCodeSignatureOf(file, c.publisher->certPem).verdict))
            << c.what;
    }
}

// What velqa-service warns about: the same rules, for a certificate on its own.
TEST_F(CodeSignatureTest, ACertificateIsJudgedForBothPartsItCanPlay) {
    testsupport::CertOptions tlsServer;
    tlsServer.extendedKeyUsage = "serverAuth";
    const TestSigner server = TestSigner::IssuedBy(*publisher, "TLS", false, 3650, tlsServer);
    const struct {
        const char* what;
        std::string pem;
        // asPublisher is the verdict for a certificate set up as the publisher, asIssued for one
        // that a publisher issued. The two part ways on a CA without extended key usage, which may
        // be a publisher but may not sign as an issued certificate.
        SignatureVerdict asPublisher, asIssued;
    } cases[] = {
        {"code-signing certificate", issued->certPem, SignatureVerdict::Trusted,
         SignatureVerdict::Trusted},
        {"CA without extended key usage", publisher->certPem, SignatureVerdict::Trusted,
         SignatureVerdict::NotForCodeSigning},
        {"TLS server certificate", server.certPem, SignatureVerdict::NotForCodeSigning,
         SignatureVerdict::NotForCodeSigning},
        {"not a certificate", "junk", SignatureVerdict::Malformed, SignatureVerdict::Malformed},
    };
    for (const auto& c : cases) {
        // Only the certificate text goes in, with no signed file or chain to judge. Text that is
        // no certificate is Malformed here, whereas the signature check reports NoTrustedPublisher
        // when given such a publisher.
        const platform::SigningCertificateFitness fitness =
            platform::JudgeSigningCertificatePem(c.pem);
        EXPECT_EQ(Name(c.asPublisher), Name(fitness.asPublisher)) << c.what;
        EXPECT_EQ(Name(c.asIssued), Name(fitness.asIssued)) << c.what;
    }
}

TEST_F(CodeSignatureTest, SomethingThatIsNotARegularFileIsUnreadable) {
    testsupport::TempDir dir;
    // A folder opens for reading without error, so the refusal has to come from the signature
    // check and not from open.
    const int folder = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(folder, 0);
    EXPECT_EQ(Name(SignatureVerdict::Unreadable),
              Name(platform::VerifyCodeSignature(folder, publisher->certPem).verdict));
    ::close(folder);
    // -1 is what a failed open returns. Passing it on must give Unreadable and not Unsigned, which
    // would suggest that the file had been read.
    EXPECT_EQ(Name(SignatureVerdict::Unreadable),
              Name(platform::VerifyCodeSignature(-1, publisher->certPem).verdict));
}

}  // namespace
