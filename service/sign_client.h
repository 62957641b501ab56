#pragma once
// Signing a client executable for publication, for the project's own use: the signature is
// appended in the layout the client verifies (see platform/code_signature.h): the bytes, a
// DER CMS SignedData over them (detached, SHA-256, the signer's certificate included, no
// S/MIME capabilities), the 12-byte signature structure and the marker.
//
// Used by `velqa-service sign-client KEY CERT IN OUT`, by tests and by the demo. Every
// function returns false and fills `error` on failure; nothing is half written.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace service {

// `content` followed by its signature, made with the private key `keyPem` (PEM, unencrypted;
// RSA or EC) and its certificate `certPem`. Refuses a key that does not belong to the
// certificate, and content that carries an appended signature already. A certificate that
// clients would not take as a signer (SignerCertificateWarnings) still signs.
bool SignClientBytes(std::string_view content, std::string_view keyPem, std::string_view certPem,
                     std::string* signedClient, std::string* error);

// The same for files: reads KEY, CERT and IN, writes OUT (replaced atomically, with IN's
// permission bits; OUT may be IN).
bool SignClient(const std::filesystem::path& key, const std::filesystem::path& cert,
                const std::filesystem::path& in, const std::filesystem::path& out,
                std::string* error);

// What a client file says about itself, for the notes of `publish-client`.
struct ClientFileFacts {
    // The kind of program by its first bytes: an ELF file (Linux), a PE program (Windows), or
    // neither.
    enum class Format { Other, Elf, WindowsPe };
    Format format = Format::Other;
    bool signatureAppended = false;  // ends in a well-formed signature trailer
    // A Windows program (PE) with a certificate table, where Authenticode keeps its signature
    // over the bytes before it. Whether the signature holds is for the clients to find out.
    bool authenticode = false;
    // The number of the version text ("velqa-client-version:NNN") in the signed part (the
    // whole file when unsigned, the bytes before the certificate table of a Windows program);
    // nothing when there is none, or several that disagree.
    std::optional<int> version;
    // The signer's certificate (PEM) of the appended signature or of the Authenticode
    // signature, when one can be read.
    std::optional<std::string> signerPem;
};
ClientFileFacts InspectClient(std::string_view bytes);

// Why clients would refuse signatures made with the certificate `certPem`, one sentence each:
// empty when it may sign. The service cannot know which publisher a card trusts: a self-signed
// certificate is judged as a publisher's own, any other as one that a publisher issued.
std::vector<std::string> SignerCertificateWarnings(std::string_view certPem);

}  // namespace service
