// velqa-service: the reference update service and the commands that prepare its data folder.

#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "service/data_dir.h"
#include "service/sign_client.h"
#include "service/update_service.h"

namespace {

constexpr const char* kUsage =
    "usage:\n"
    "  velqa-service init DIR                      create a data folder with a sample unit\n"
    "  velqa-service add-unit DIR SERIAL           add a unit; the password is read from stdin\n"
    "  velqa-service serve DIR [--listen HOST:PORT] [--public-url http://HOST:PORT]\n"
    "                                              serve DIR (default 127.0.0.1:0, a free port)\n"
    "      [--session-lock MS]                     a model for benchmarks: each script takes MS\n"
    "                                              ms, one session's scripts one at a time\n"
    "  velqa-service publish-client DIR VERSION FILE [--platform windows|linux]\n"
    "                                              offer FILE as client VERSION (e.g. 311) to\n"
    "                                              the clients of one system (default windows)\n"
    "  velqa-service sign-client KEY CERT IN OUT   append a code signature to client IN\n"
    "  velqa-service publish-manual DIR FILE       offer FILE as the user manual\n"
    "  velqa-service stamp-checked DIR PATH        mark catalogue entry PATH stamp-checked\n"
    "  velqa-service registrations DIR             list the contact details units registered\n"
    "  velqa-service --help | --version\n";

// Exit status 2 means the command line was not understood; Failed returns 1 for a command that was
// understood but did not succeed.
int Usage() {
    std::fputs(kUsage, stderr);
    return 2;
}

// "--help" and "--version" (alone) answer on standard output and succeed.
std::optional<int> AnswerInfo(int argc, char** argv) {
    if (argc != 2) {
        return std::nullopt;
    }
    const std::string asked = argv[1];
    if (asked == "--help" || asked == "-h") {
        std::fputs(kUsage, stdout);
        return 0;
    }
    if (asked == "--version") {
        const std::string digits = VELQA_CLIENT_VERSION;
        std::printf("velqa-service %c.%c.%c\n", digits[0], digits[1], digits[2]);
        return 0;
    }
    return std::nullopt;
}

int Failed(const std::string& error) {
    std::fprintf(stderr, "velqa-service: %s\n", error.c_str());
    return 1;
}

// Clients refuse a signer certificate not made for code signing, or a weak one.
void WarnAboutSigner(const std::string& file, const std::string& certPem) {
    for (const std::string& warning : service::SignerCertificateWarnings(certPem)) {
        std::fprintf(stderr, "velqa-service: warning: %s: %s\n", file.c_str(), warning.c_str());
    }
}

// Clients refuse a published client that is unsigned, or whose version text is not the
// version it is offered as; say so, since the service cannot know the trusted publisher.
void WarnAboutClient(const std::string& file, int version, service::ClientPlatform platform) {
    std::ifstream in(file, std::ios::binary);
    const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    const service::ClientFileFacts facts = service::InspectClient(bytes);
    using Format = service::ClientFileFacts::Format;
    const bool forLinux = platform == service::ClientPlatform::Linux;
    // Warns just when the format is recognised as that of the other system; a file of neither
    // format passes this check silently.
    if ((forLinux && facts.format == Format::WindowsPe) ||
        (!forLinux && facts.format == Format::Elf)) {
        std::fprintf(stderr,
                     "velqa-service: warning: %s is a %s program, offered to %s clients, which "
                     "will refuse it (see --platform)\n",
                     file.c_str(), forLinux ? "Windows" : "Linux", forLinux ? "Linux" : "Windows");
    }
    // Either kind of signature is enough. The signer's certificate is examined only if
    // InspectClient could extract one.
    if (!facts.signatureAppended && !facts.authenticode) {
        std::fprintf(stderr, "velqa-service: warning: %s is not signed (see sign-client)\n",
                     file.c_str());
    } else if (facts.signerPem) {
        WarnAboutSigner(file, *facts.signerPem);
    }
    if (!facts.version) {
        std::fprintf(stderr, "velqa-service: warning: %s carries no client version text\n",
                     file.c_str());
    } else if (*facts.version != version) {
        // %03d pads the file's own number to three digits, so 42 is shown as 042.
        std::fprintf(stderr, "velqa-service: warning: %s says it is client %03d, not %d\n",
                     file.c_str(), *facts.version, version);
    }
}

// Splits HOST:PORT. An IPv6 address goes in brackets: "[::1]:8080" gives host "::1" and port 8080.
// On false, `host` and `port` may already have been changed, so the caller must not use them.
bool ParseListen(const std::string& text, std::string* host, int* port) {
    // The last colon is the separator, since an IPv6 host contains colons itself. A colon in first
    // place means an empty host, which is refused.
    const auto colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0) {
        return false;
    }
    *host = text.substr(0, colon);
    if (host->size() > 2 && host->front() == '[' && host->back() == ']') {
        *host = host->substr(1, host->size() - 2);
    }
    const std::string number = text.substr(colon + 1);
    // Five digits at most keep std::stoi within the range of int: 99999 converts and is then
    // refused by the comparison with 65535. Signs and spaces are refused too.
    if (number.empty() || number.size() > 5 ||
        number.find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    *port = std::stoi(number);
    return *port <= 65535;
}

int Serve(const std::vector<std::string>& args) {
    std::string host = "127.0.0.1";
    int port = 0;
    service::ServiceOptions options;
    for (std::size_t i = 1; i < args.size(); ++i) {
        if (args[i] == "--listen" && i + 1 < args.size()) {
            if (!ParseListen(args[++i], &host, &port)) {
                return Failed("--listen wants HOST:PORT, e.g. 127.0.0.1:8080");
            }
        } else if (args[i] == "--public-url" && i + 1 < args.size()) {
            options.publicUrl = args[++i];
        } else if (args[i] == "--session-lock" && i + 1 < args.size()) {
            const std::string& ms = args[++i];
            if (ms.empty() || ms.size() > 5 ||
                ms.find_first_not_of("0123456789") != std::string::npos) {
                return Failed("--session-lock wants a script time in milliseconds, e.g. 20");
            }
            options.sessionScriptTime = std::chrono::milliseconds(std::stoi(ms));
        } else {
            return Usage();
        }
    }
    // Block the stop signals in every thread; this one waits for them.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    service::UpdateService updateService(args[0], options);
    const int bound = updateService.Start(host, port);
    if (bound < 0) {
        return Failed(updateService.Error());
    }
    std::printf("listening on %s\n", updateService.BaseUrl().c_str());
    std::fflush(stdout);
    int received = 0;
    sigwait(&stopSignals, &received);
    std::fprintf(stderr, "velqa-service: %s, stopping\n", strsignal(received));
    updateService.Stop();
    return 0;
}

// publish-client DIR VERSION FILE [--platform windows|linux]
int PublishClientCommand(const std::vector<std::string>& given) {
    std::vector<std::string> args;
    service::ClientPlatform platform = service::ClientPlatform::Windows;
    for (std::size_t i = 0; i < given.size(); ++i) {
        if (given[i] == "--platform") {
            const auto named =
                i + 1 < given.size() ? service::ParsePlatformName(given[i + 1]) : std::nullopt;
            if (!named) {
                return Failed("--platform is windows or linux");
            }
            platform = *named;
            ++i;
        } else {
            args.push_back(given[i]);
        }
    }
    if (args.size() != 3) {
        return Usage();
    }
    const std::string& version = args[1];
    // Six digits at most keep std::stoi from overflowing. The lower bound is left to
    // PublishClient: "0" passes here and is refused there, while "000311" is published as 311.
    if (version.empty() || version.size() > 6 ||
        version.find_first_not_of("0123456789") != std::string::npos) {
        return Failed("VERSION is a number such as 311");
    }
    std::string error;
    if (!service::PublishClient(args[0], std::stoi(version), args[2], &error, platform)) {
        return Failed(error);
    }
    std::printf("published client %s for %s\n", version.c_str(),
                std::string(service::PlatformName(platform)).c_str());
    // Published already at this point, so the warnings go to stderr and the command still returns
    // 0.
    WarnAboutClient(args[2], std::stoi(version), platform);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (const auto answered = AnswerInfo(argc, argv)) {
        return *answered;
    }
    if (argc < 3) {
        return Usage();
    }
    const std::string command = argv[1];
    const std::vector<std::string> args(argv + 2, argv + argc);
    std::string error;
    if (command == "init" && args.size() == 1) {
        service::SampleUnit sample;
        if (!service::InitDataDir(args[0], &sample, &error)) {
            return Failed(error);
        }
        std::printf("serial=%s\npassword=%s\n", sample.serial.c_str(), sample.password.c_str());
        return 0;
    }
    if (command == "add-unit" && args.size() == 2) {
        std::string password;
        std::getline(std::cin, password);
        if (!password.empty() && password.back() == '\r') {
            password.pop_back();
        }
        if (!service::AddUnit(args[0], args[1], password, &error)) {
            return Failed(error);
        }
        std::printf("added unit %s\n", args[1].c_str());
        return 0;
    }
    if (command == "serve" && !args.empty()) {
        return Serve(args);
    }
    if (command == "publish-client") {
        return PublishClientCommand(args);
    }
    if (command == "sign-client" && args.size() == 4) {
        if (!service::SignClient(args[0], args[1], args[2], args[3], &error)) {
            return Failed(error);
        }
        std::printf("signed %s\n", args[3].c_str());
        std::ifstream cert(args[1], std::ios::binary);
        WarnAboutSigner(args[1], std::string{std::istreambuf_iterator<char>(cert),
                                             std::istreambuf_iterator<char>()});
        return 0;
    }
    if (command == "publish-manual" && args.size() == 2) {
        if (!service::PublishManual(args[0], args[1], &error)) {
            return Failed(error);
        }
        std::printf(
            "published manual %s\n",
            service::PublishedName(std::filesystem::path(args[1]).filename().string()).c_str());
        return 0;
    }
    if (command == "registrations" && args.size() == 1) {
        std::vector<service::Registration> registrations;
        if (!service::ListRegistrations(args[0], &registrations, &error)) {
            return Failed(error);
        }
        for (const auto& registration : registrations) {
            std::fputs(service::FormatRegistration(registration).c_str(), stdout);
        }
        std::printf("%zu registration%s\n", registrations.size(),
                    registrations.size() == 1 ? "" : "s");
        return 0;
    }
    if (command == "stamp-checked" && args.size() == 2) {
        if (!service::MarkStampChecked(args[0], args[1], &error)) {
            return Failed(error);
        }
        std::printf("stamp-checked %s\n", args[1].c_str());
        return 0;
    }
    return Usage();
}
