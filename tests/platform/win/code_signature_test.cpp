// Authenticode on Windows (run under wine, which trusts any self-signed root: the publisher
// comparison has to refuse what the machine would let through). The signed files come from
// make_signed_samples.sh in the folder VELQA_SIGNED_SAMPLES names.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include "platform/code_signature.h"
#include "platform/files.h"
#include "platform/unique_fd.h"

namespace {

using platform::SignatureVerdict;

std::string Samples() {
    return VELQA_SIGNED_SAMPLES;
}

std::string Read(const std::string& name) {
    std::ifstream in(Samples() + "/" + name, std::ios::binary);
    EXPECT_TRUE(in.good()) << name;
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string_view Name(SignatureVerdict verdict) {
    return platform::DescribeSignatureVerdict(verdict);
}

TEST(WindowsCodeSignature, OnlyTheIntactWorkOfThePublisherIsTrusted) {
    const std::string publisher = Read("publisher.pem");
    // Signing pads the program to a multiple of 8 bytes before its certificate table.
    const std::string unsignedSize = std::to_string((Read("unsigned.exe").size() + 7) / 8 * 8);
    const struct {
        const char* file;
        SignatureVerdict verdict;
    } cases[] = {
        {"signed.exe", SignatureVerdict::Trusted},
        {"issued.exe", SignatureVerdict::Trusted},
        {"foreign.exe", SignatureVerdict::Untrusted},
        {"tampered.exe", SignatureVerdict::BadSignature},
        {"unsigned.exe", SignatureVerdict::Unsigned},
        {"sha1.exe", SignatureVerdict::WeakDigest},
        {"not_a_program.exe", SignatureVerdict::Unsigned},
    };
    for (const auto& c : cases) {
        platform::UniqueFd fd;
        ASSERT_EQ(0, platform::OpenRegularFile(Samples() + "/" + c.file, &fd)) << c.file;
        const platform::SignatureCheck fromFile =
            platform::VerifyCodeSignature(fd.Get(), publisher);
        EXPECT_EQ(Name(c.verdict), Name(fromFile.verdict)) << c.file;
        const std::string bytes = Read(c.file);
        const platform::SignatureCheck inMemory = platform::VerifyCodeSignatureOf(bytes, publisher);
        EXPECT_EQ(Name(c.verdict), Name(inMemory.verdict)) << c.file << " (in memory)";
        if (c.verdict == SignatureVerdict::Trusted) {
            // The signature covers the program as it was before signing (padded); its
            // certificate table follows.
            EXPECT_EQ(unsignedSize, std::to_string(fromFile.signedLength)) << c.file;
            EXPECT_EQ(fromFile.signedLength, inMemory.signedLength) << c.file;
            EXPECT_NE(std::string::npos,
                      bytes.substr(0, fromFile.signedLength).find("velqa-signature-sample"));
        } else {
            EXPECT_EQ(0u, fromFile.signedLength) << c.file;
        }
    }
}

// The signer certificate that WinVerifyTrust found must have been made for code signing, and
// the certificates on its path must be strong: the same rules as for appended signatures.
TEST(WindowsCodeSignature, OnlyCertificatesMadeForCodeSigningSignClients) {
    const struct {
        const char* file;
        const char* publisher;
        SignatureVerdict verdict;
    } cases[] = {
        {"issued.exe", "publisher.pem", SignatureVerdict::Trusted},
        {"tls.exe", "publisher.pem", SignatureVerdict::NotForCodeSigning},
        {"noeku.exe", "publisher.pem", SignatureVerdict::NotForCodeSigning},
        {"rsa1024.exe", "publisher.pem", SignatureVerdict::WeakCertificate},
        {"sha1cert.exe", "publisher.pem", SignatureVerdict::WeakCertificate},
        {"serverpub.exe", "serverpub.pem", SignatureVerdict::NotForCodeSigning},
        // Who signed counts first.
        {"serverpub.exe", "publisher.pem", SignatureVerdict::Untrusted},
    };
    for (const auto& c : cases) {
        platform::UniqueFd fd;
        ASSERT_EQ(0, platform::OpenRegularFile(Samples() + "/" + c.file, &fd)) << c.file;
        EXPECT_EQ(Name(c.verdict),
                  Name(platform::VerifyCodeSignature(fd.Get(), Read(c.publisher)).verdict))
            << c.file << " against " << c.publisher;
    }
}

TEST(WindowsCodeSignature, WithoutAUsablePublisherNothingIsTrusted) {
    const std::string signedFile = Read("signed.exe");
    const std::string publisher = Read("publisher.pem");
    const std::string stranger = Read("stranger.pem");
    const struct {
        std::string pem;
        SignatureVerdict verdict;
    } cases[] = {
        {"", SignatureVerdict::NoTrustedPublisher},
        {"not a certificate", SignatureVerdict::NoTrustedPublisher},
        {"-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n",
         SignatureVerdict::NoTrustedPublisher},
        {publisher.substr(0, publisher.size() / 2), SignatureVerdict::NoTrustedPublisher},
        // The stranger carries the publisher's name, but not its key.
        {stranger, SignatureVerdict::Untrusted},
        // Only the first certificate of the file counts.
        {stranger + publisher, SignatureVerdict::Untrusted},
        {publisher + stranger, SignatureVerdict::Trusted},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Name(c.verdict), Name(platform::VerifyCodeSignatureOf(signedFile, c.pem).verdict))
            << c.pem;
    }
}

TEST(WindowsCodeSignature, WhatIsNoFileCannotBeRead) {
    const std::string publisher = Read("publisher.pem");
    platform::UniqueFd folder;
    ASSERT_EQ(0, platform::OpenFolder(Samples(), false, &folder));
    EXPECT_EQ(Name(SignatureVerdict::Unreadable),
              Name(platform::VerifyCodeSignature(folder.Get(), publisher).verdict));
    EXPECT_EQ(Name(SignatureVerdict::Unreadable),
              Name(platform::VerifyCodeSignature(-1, publisher).verdict));
}

}  // namespace
