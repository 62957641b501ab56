// Signing a client for publication: what sign-client produces verifies as the client checks
// it, every bad input is refused with nothing written, and publish-client says when a client
// would be refused.
#include "service/sign_client.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/code_signature.h"
#include "service/data_dir.h"
#include "tests/support/process_util.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_signing.h"

namespace {

using testsupport::TestSigner;

// The escape stands in a literal of its own because a hex escape takes in following hex digits,
// and the E of ELF is one. The text starts with the ELF magic, so publishing takes it for a Linux
// program. The z's that follow end the version number at 311. The whole is 40 + 3000 = 3040 bytes.
const std::string kClient =
    "\x7f"
    "ELF new client velqa-client-version:311" +
    std::string(3000, 'z');

// The signers are made once and shared by the tests, which only read them. The directory is an
// ordinary member, and since GoogleTest builds a new fixture object for each test, files written
// by one test are not seen by the next.
class SignClientTest : public ::testing::Test {
  public:  // the tables' steps reach the fixture
    static void SetUpTestSuite() {
        publisher = new TestSigner(TestSigner::SelfSigned("VELQA Publisher"));
        // Needs the publisher made on the line before, since it issues this certificate.
        signer = new TestSigner(TestSigner::IssuedBy(*publisher, "VELQA Release"));
        stranger = new TestSigner(TestSigner::SelfSigned("Stranger"));
        // The negative lifetime puts the end of validity in the past, while key and certificate
        // still match each other.
        expired = new TestSigner(TestSigner::SelfSigned("Expired", -1));
    }
    static void TearDownTestSuite() {
        for (TestSigner* s : {publisher, signer, stranger, expired}) {
            delete s;
        }
    }

    // Runs the service program with the test's directory as its working directory, so bare names
    // such as "key.pem" reach the files written through dir.
    testsupport::ProcessResult Tool(const std::vector<std::string>& args) {
        std::vector<std::string> argv{VELQA_SERVICE_EXE};
        argv.insert(argv.end(), args.begin(), args.end());
        return testsupport::Run(argv, dir.path());
    }

    static inline TestSigner* publisher = nullptr;
    static inline TestSigner* signer = nullptr;
    static inline TestSigner* stranger = nullptr;
    static inline TestSigner* expired = nullptr;
    testsupport::TempDir dir;
};

TEST_F(SignClientTest, SignedClientVerifiesAgainstThePublisher) {
    // A client may be signed by the publisher itself or by a certificate the publisher issued.
    // Both must verify when the checker holds nothing but the publisher's certificate.
    for (const TestSigner* who : {publisher, signer}) {
        std::string signedClient;
        std::string error;
        ASSERT_TRUE(
            service::SignClientBytes(kClient, who->keyPem, who->certPem, &signedClient, &error))
            << error;
        // Signing only appends: the program's own bytes stay in front unchanged, and the marker
        // closes the file.
        EXPECT_EQ(kClient, signedClient.substr(0, kClient.size()));
        EXPECT_TRUE(signedClient.ends_with(platform::kSignatureMarker));
        const auto check = platform::VerifyCodeSignatureOf(signedClient, publisher->certPem);
        EXPECT_EQ(platform::SignatureVerdict::Trusted, check.verdict)
            << platform::DescribeSignatureVerdict(check.verdict);
        // The signature covers exactly the bytes before it, here 3040, not the appended part.
        EXPECT_EQ(kClient.size(), check.signedLength);
    }
}

// Each row spoils one thing and leaves the rest valid, so the message can be pinned to that cause.
// The expired row, for one, uses a key that does belong to its certificate.
struct RefusalCase {
    const char* what;
    std::string content, keyPem, certPem;
    const char* error;  // part of the message
};

TEST_F(SignClientTest, BadInputsAreRefused) {
    std::string signedOnce;
    std::string error;
    ASSERT_TRUE(service::SignClientBytes(kClient, publisher->keyPem, publisher->certPem,
                                         &signedOnce, &error));
    const RefusalCase cases[] = {
        {"key of another certificate", kClient, stranger->keyPem, publisher->certPem,
         "does not belong"},
        {"certificate as key", kClient, publisher->certPem, publisher->certPem, "private key"},
        {"key as certificate", kClient, publisher->keyPem, publisher->keyPem, "certificate"},
        {"signed already", signedOnce, publisher->keyPem, publisher->certPem, "already"},
        {"expired certificate", kClient, expired->keyPem, expired->certPem, "expired"},
    };
    for (const auto& c : cases) {
        // A refusal must leave the caller's output string as it was, so it starts with a text that
        // would show any write, even clearing it.
        std::string out = "untouched";
        // Emptied so that a message left from an earlier row cannot satisfy this one.
        error.clear();
        EXPECT_FALSE(service::SignClientBytes(c.content, c.keyPem, c.certPem, &out, &error))
            << c.what;
        EXPECT_NE(std::string::npos, error.find(c.error)) << c.what << ": " << error;
        EXPECT_EQ("untouched", out) << c.what;
    }
}

TEST_F(SignClientTest, ToolSignsAFileAndKeepsItsPermissions) {
    dir.Write("key.pem", publisher->keyPem);
    dir.Write("cert.pem", publisher->certPem);
    dir.Write("velqa", kClient);
    // 0750 differs from the modes new files usually get, 0644 or 0755, so finding it on the output
    // shows that it was carried over from the input.
    ASSERT_EQ(0, ::chmod(dir.Path("velqa").c_str(), 0750));

    const auto run = Tool({"sign-client", "key.pem", "cert.pem", "velqa", "velqa.signed"});
    EXPECT_EQ(0, run.status) << run.err;
    EXPECT_EQ("signed velqa.signed\n", run.out);
    EXPECT_EQ(
        platform::SignatureVerdict::Trusted,
        platform::VerifyCodeSignatureOf(dir.Read("velqa.signed"), publisher->certPem).verdict);
    struct stat st {};
    ASSERT_EQ(0, ::stat(dir.Path("velqa.signed").c_str(), &st));
    // The mask drops the file type bits that stat also reports: 0100750 for a regular file becomes
    // 0750.
    EXPECT_EQ(0750u, st.st_mode & 07777);

    // Refusals write nothing.
    const auto again = Tool({"sign-client", "key.pem", "cert.pem", "velqa.signed", "twice"});
    EXPECT_EQ(1, again.status);
    EXPECT_NE(std::string::npos, again.err.find("already")) << again.err;
    EXPECT_FALSE(dir.Exists("twice"));
    const auto missing = Tool({"sign-client", "key.pem", "cert.pem", "absent", "out"});
    EXPECT_EQ(1, missing.status);
    EXPECT_FALSE(dir.Exists("out"));
    // Without an output name the command is malformed, which gives status 2. Status 1 stands for
    // well-formed commands that are refused.
    EXPECT_EQ(2, Tool({"sign-client", "key.pem", "cert.pem", "velqa"}).status);
}

// An absent version means that no single number could be read: there was no version text, or there
// were several that disagree.
struct InspectCase {
    const char* what;
    std::string bytes;
    bool signatureAppended;
    std::optional<int> version;
    bool authenticode = false;
};

// A 64-bit Windows program's headers followed by `body`, with a certificate table of `table`
// bytes after it (none when empty); `tableOffset` overrides where the header says it lies.
std::string WindowsProgram(const std::string& body, const std::string& table,
                           std::optional<std::uint32_t> tableOffset = std::nullopt) {
    // The zeroed header area has room for each field set below. The last one, the size of the
    // certificate table, ends at 0xF0.
    std::string bytes(0x200, '\0');
    // Writes the low bytes of a value in little-endian order, as PE headers have them: 0x20B with
    // width 2 becomes 0B 02.
    const auto put = [&](std::size_t at, std::uint32_t value, std::size_t width) {
        for (std::size_t i = 0; i < width; ++i) {
            bytes[at + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
        }
    };
    bytes[0] = 'M';
    bytes[1] = 'Z';
    // The field at 0x3C tells where the PE header starts, here directly behind the 64-byte DOS
    // header.
    put(0x3C, 0x40, 4);
    // The explicit length keeps the two zero bytes. Without it the string would end after "PE",
    // and replacing four bytes by two would shift everything behind it.
    bytes.replace(0x40, 4, std::string("PE\0\0", 4));
    // The optional header follows the 4-byte signature and the 20-byte COFF header, so it starts
    // at 0x58.
    const std::size_t optional = 0x40 + 24;
    put(optional, 0x20B, 2);     // PE32+
    put(optional + 108, 16, 4);  // data directories
    bytes += body;
    if (!table.empty()) {
        // The certificate table is directory entry 4 of 8 bytes each, so its offset field lies at
        // 0x58 + 112 + 32 = 0xE8. It holds a file offset, taken before the table is appended: with
        // a 24-byte body it is 0x200 + 24 = 0x218.
        put(optional + 112 + 4 * 8, tableOffset.value_or(static_cast<std::uint32_t>(bytes.size())),
            4);
        put(optional + 112 + 4 * 8 + 4, static_cast<std::uint32_t>(table.size()), 4);
        bytes += table;
    }
    return bytes;
}

TEST_F(SignClientTest, InspectionReadsTheSignedPartOnly) {
    std::string signed311;
    std::string error;
    ASSERT_TRUE(service::SignClientBytes(kClient, publisher->keyPem, publisher->certPem, &signed311,
                                         &error));
    // Puts a second version text, 999, into a certificate carried by the signature. Inspection
    // that searched the whole file would report it.
    testsupport::SignOptions nameInCertificate;
    nameInCertificate.extraCertsPem = {
        TestSigner::IssuedBy(*publisher, "velqa-client-version:999").certPem};
    // In the certificate table row, 311 stands in the body and 999 in the table, so a search past
    // the table's start would meet two versions and report none. An offset beyond the end counts
    // as no table, and the body is still read. The cut at 0x60 leaves 8 bytes of the optional
    // header, so the directory at 0xE8 is not there to be read.
    const InspectCase cases[] = {
        {"unsigned, with version", kClient, false, 311},
        {"signed, with version", signed311, true, 311},
        {"signed, version only in the signature",
         testsupport::AppendSignature("no version", *publisher, nameInCertificate), true,
         std::nullopt},
        {"two versions that disagree", "velqa-client-version:311 velqa-client-version:312", false,
         std::nullopt},
        {"nothing", "", false, std::nullopt},
        // Authenticode signs a Windows program up to its certificate table.
        {"Windows program with a certificate table",
         WindowsProgram("velqa-client-version:311", "velqa-client-version:999"), false, 311, true},
        {"Windows program without one", WindowsProgram("velqa-client-version:311", ""), false, 311,
         false},
        {"certificate table said to lie past the end",
         WindowsProgram("velqa-client-version:311", "table", 0x7FFFFFF0), false, 311, false},
        {"only the start of a Windows program", WindowsProgram("", "x").substr(0, 0x60), false,
         std::nullopt, false},
    };
    for (const auto& c : cases) {
        const service::ClientFileFacts facts = service::InspectClient(c.bytes);
        EXPECT_EQ(c.signatureAppended, facts.signatureAppended) << c.what;
        EXPECT_EQ(c.version, facts.version) << c.what;
        EXPECT_EQ(c.authenticode, facts.authenticode) << c.what;
    }
    // The signer's certificate comes back as the same PEM text that was used to sign. If none were
    // found, the empty fallback makes the comparison fail instead of reading an empty optional.
    EXPECT_EQ(publisher->certPem, service::InspectClient(signed311).signerPem.value_or(""));
}

// The signer of an Authenticode signature: a WIN_CERTIFICATE (length, revision 2.0, type
// PKCS#7) in the certificate table, holding the SignedData with the signer's certificate.
TEST_F(SignClientTest, InspectionFindsTheAuthenticodeSigner) {
    // The signed text has nothing to do with the program it is put into. Inspection reports who
    // signed, and does so without the signature having to match the program.
    const std::string der = testsupport::SignCms("authenticode content", *signer);
    std::string table(8, '\0');
    // The length counts the 8-byte header as well as the SignedData.
    const auto length = static_cast<std::uint32_t>(table.size() + der.size());
    for (int i = 0; i < 4; ++i) {
        table[i] = static_cast<char>((length >> (8 * i)) & 0xFF);
    }
    // The revision takes bytes 4 and 5 in little-endian order, so byte 4 stays zero. The type in
    // bytes 6 and 7 is laid out likewise.
    table[5] = 0x02;  // revision 0x0200
    table[6] = 0x02;  // WIN_CERT_TYPE_PKCS_SIGNED_DATA
    const service::ClientFileFacts facts =
        service::InspectClient(WindowsProgram("velqa-client-version:311", table + der));
    EXPECT_TRUE(facts.authenticode);
    EXPECT_EQ(signer->certPem, facts.signerPem.value_or(""));
}

// What a client program would refuse in a signer certificate, told when a client is signed and
// when one is published; such a certificate still signs.
TEST_F(SignClientTest, SignerCertificatesThatClientsRefuseAreWarnedAbout) {
    using testsupport::CertOptions;
    // Everything issued here comes from the publisher with the same lifetime, so a row differs
    // from the others by its options alone.
    const auto issuedWith = [](const CertOptions& options) {
        return TestSigner::IssuedBy(*publisher, "Signer", false, 3650, options);
    };
    CertOptions tlsServer;
    tlsServer.keyUsage = "critical,keyEncipherment";
    tlsServer.extendedKeyUsage = "serverAuth";
    CertOptions noExtendedUsage;
    noExtendedUsage.extendedKeyUsage = "none";
    CertOptions rsa1024;
    rsa1024.rsaBits = 1024;
    CertOptions sha1Signed;
    sha1Signed.digest = "SHA1";
    CertOptions serverAuthOnly;
    serverAuthOnly.extendedKeyUsage = "serverAuth";
    // This reason ends two different warnings. A certificate made for another purpose is refused
    // outright, while an issued one without extended key usage is refused unless clients hold that
    // very certificate as their publisher.
    const std::string notForCode = "it is not made for code signing";
    const std::string weak = "its key is weaker than RSA 2048 or EC 256 bits";
    const struct {
        const char* what;
        TestSigner cert;
        std::string warning;  // part of the one warning; "" for none
    } cases[] = {
        {"code-signing certificate", *signer, ""},
        {"self-signed publisher without extended key usage", *publisher, ""},
        {"TLS server certificate", issuedWith(tlsServer),
         "clients refuse signatures by this certificate: " + notForCode},
        {"issued certificate without extended key usage", issuedWith(noExtendedUsage),
         "unless it is itself their TrustedPublisher certificate: " + notForCode},
        {"RSA 1024", issuedWith(rsa1024), weak},
        {"certified with SHA-1", issuedWith(sha1Signed), weak},
        {"self-signed publisher for serverAuth only",
         TestSigner::SelfSigned("Server", 3650, serverAuthOnly), notForCode},
    };
    // The library call gives the expected text, and the tools must then print that same text, so
    // their wording is not repeated in the table.
    for (const auto& c : cases) {
        const std::vector<std::string> warnings =
            service::SignerCertificateWarnings(c.cert.certPem);
        if (c.warning.empty()) {
            // The message after << is evaluated only when the check fails, so front() is not
            // called on an empty vector.
            EXPECT_TRUE(warnings.empty()) << c.what << ": " << warnings.front();
            continue;
        }
        // Stops the test unless there is exactly one warning, because warnings[0] is read from
        // here on.
        ASSERT_EQ(1u, warnings.size()) << c.what;
        EXPECT_NE(std::string::npos, warnings[0].find(c.warning)) << c.what << ": " << warnings[0];

        // The tools: sign-client signs and warns; publish-client finds the signer and warns.
        dir.Write("key.pem", c.cert.keyPem);
        dir.Write("cert.pem", c.cert.certPem);
        dir.Write("velqa", kClient);
        const auto signing = Tool({"sign-client", "key.pem", "cert.pem", "velqa", "velqa.signed"});
        EXPECT_EQ(0, signing.status) << c.what << ": " << signing.err;
        // The whole error output is compared, so a further warning would fail the test.
        // sign-client names the certificate file, publish-client below names the client file in
        // which it found the certificate.
        EXPECT_EQ("velqa-service: warning: cert.pem: " + warnings[0] + "\n", signing.err) << c.what;
        std::string error;
        service::SampleUnit unit;
        // Each row needs a data directory of its own: all of them publish version 311 for Linux,
        // and a version is taken only once per system.
        const std::string data = dir.Path(std::string("data-") + c.what);
        ASSERT_TRUE(service::InitDataDir(data, &unit, &error)) << error;
        // Version and platform agree with kClient, which leaves the signer's certificate as the
        // only thing to warn about.
        const auto publishing =
            Tool({"publish-client", data, "311", "velqa.signed", "--platform", "linux"});
        EXPECT_EQ(0, publishing.status) << c.what;
        EXPECT_EQ("velqa-service: warning: velqa.signed: " + warnings[0] + "\n", publishing.err)
            << c.what;
    }
}

struct PublishCase {
    const char* what;
    std::string bytes;
    const char* version;
    const char* platform;
    std::string warning;  // "" for none
};

// A small Windows program as far as its first bytes tell: "MZ", the PE header at 0x80.
std::string WindowsProgram(const std::string& rest) {
    // "MZ" and 0x3A zeros make 0x3C bytes, so the four bytes after them land in the field that
    // gives the PE header's offset, 0x80. The resize then fills up to that offset.
    std::string bytes = "MZ" + std::string(0x3A, '\0') + std::string("\x80\0\0\0", 4);
    bytes.resize(0x80, '\0');
    return bytes + std::string("PE\0\0", 4) + rest;
}

TEST_F(SignClientTest, PublishingWarnsAboutAClientThatClientsWouldRefuse) {
    // The version is changed before signing, since the signature covers these bytes. Both numbers
    // have three digits, so the length stays the same.
    std::string client312 = kClient;
    client312.replace(client312.find("311"), 3, "312");
    std::string signed312;
    std::string error;
    ASSERT_TRUE(service::SignClientBytes(client312, publisher->keyPem, publisher->certPem,
                                         &signed312, &error));
    service::SampleUnit unit;
    ASSERT_TRUE(service::InitDataDir(dir.Path("data"), &unit, &error)) << error;
    const std::string windowsUnsigned = WindowsProgram("velqa-client-version:316");
    // The rows share one data directory, so no pair of version and platform may occur twice; 312
    // appears once for each system. Where several warnings apply, they come in a fixed order:
    // wrong system, missing signature, version. "plain bytes" is recognised as neither system's
    // program and draws no warning about the platform.
    const PublishCase cases[] = {
        {"unsigned", kClient, "311", "linux",
         "velqa-service: warning: client is not signed (see sign-client)\n"},
        {"signed, version agrees", signed312, "312", "linux", ""},
        {"version disagrees", signed312, "313", "linux",
         "velqa-service: warning: client says it is client 312, not 313\n"},
        {"no version text", "plain bytes", "314", "linux",
         "velqa-service: warning: client is not signed (see sign-client)\n"
         "velqa-service: warning: client carries no client version text\n"},
        // A program of one system offered to the other's clients.
        {"Linux program for Windows clients", signed312, "312", "windows",
         "velqa-service: warning: client is a Linux program, offered to Windows clients, which "
         "will refuse it (see --platform)\n"},
        {"Windows program for Linux clients", windowsUnsigned, "316", "linux",
         "velqa-service: warning: client is a Windows program, offered to Linux clients, which "
         "will refuse it (see --platform)\n"
         "velqa-service: warning: client is not signed (see sign-client)\n"},
        {"Windows program for Windows clients", windowsUnsigned, "317", "windows",
         "velqa-service: warning: client is not signed (see sign-client)\n"
         "velqa-service: warning: client says it is client 316, not 317\n"},
    };
    for (const auto& c : cases) {
        dir.Write("client", c.bytes);
        const auto run = Tool(
            {"publish-client", dir.Path("data"), c.version, "client", "--platform", c.platform});
        // Warnings do not stop publishing: the status is 0 in every row.
        EXPECT_EQ(0, run.status) << c.what << ": " << run.err;
        EXPECT_EQ(c.warning, run.err) << c.what;
    }
}

TEST_F(SignClientTest, PublishClientTakesOnlyAKnownPlatform) {
    std::string error;
    service::SampleUnit unit;
    ASSERT_TRUE(service::InitDataDir(dir.Path("data"), &unit, &error)) << error;
    dir.Write("client", kClient);
    // An unknown system, an option with no value after it, and an empty value all get the same
    // message. The first element spells out its type because the loop's list type cannot be
    // deduced from nested braces alone.
    for (const std::vector<std::string>& tail :
         {std::vector<std::string>{"--platform", "macos"}, {"--platform"}, {"--platform", ""}}) {
        std::vector<std::string> args{"publish-client", dir.Path("data"), "311", "client"};
        args.insert(args.end(), tail.begin(), tail.end());
        const auto run = Tool(args);
        EXPECT_EQ(1, run.status) << tail.back();
        EXPECT_EQ("velqa-service: --platform is windows or linux\n", run.err) << tail.back();
    }
    // The option may stand anywhere; the same version is published once per system.
    EXPECT_EQ(
        0,
        Tool({"publish-client", "--platform", "linux", dir.Path("data"), "311", "client"}).status);
    // Linux already has version 311 from the run before, so a second one is refused.
    EXPECT_EQ(
        1,
        Tool({"publish-client", dir.Path("data"), "311", "client", "--platform", "linux"}).status);
    // Without the option the client is published for Windows. That 311 exists for Linux does not
    // matter, and neither does the file being an ELF program, which would at most be warned about.
    const auto windows = Tool({"publish-client", dir.Path("data"), "311", "client"});
    EXPECT_EQ(0, windows.status) << windows.err;
    EXPECT_EQ("published client 311 for windows\n", windows.out);
}

}  // namespace
