#include "platform/proxy_sources.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <proxy.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "platform/process.h"
#include "platform/program_path.h"
#include "platform/unique_fd.h"

extern char** environ;

namespace platform {
namespace {

// libproxy's library, loaded only in the helper process. Its soname has stayed the same
// across its releases.
constexpr const char* kLibproxyName = "libproxy.so.1";

// No answer of libproxy is this long; a helper that writes more is not listened to.
constexpr std::size_t kMaxAnswerBytes = 1 << 20;

// Set in a helper's environment, to the pid of the program that asks. A helper never starts
// helpers of its own, so a program that took the helper argument for something else cannot
// multiply, and it ends with the program that asked.
constexpr const char* kHelperMark = "VELQA_PROXY_QUESTION";

// Drops the entries that libproxy took from the environment: its fallback reads these
// variables and hands their values on unchanged.
void DropEnvironmentEcho(std::vector<std::string>& proxies) {
    for (const char* name :
         {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "ftp_proxy", "FTP_PROXY"}) {
        const char* value = std::getenv(name);
        if (value == nullptr || *value == '\0') {
            continue;
        }
        const std::string echo(value);
        proxies.erase(std::remove(proxies.begin(), proxies.end(), echo), proxies.end());
    }
}

// The entries of a helper's answer: NUL-terminated texts; an unterminated rest is no entry.
std::vector<std::string> SplitAnswer(const std::string& answer) {
    std::vector<std::string> entries;
    std::size_t start = 0;
    for (std::size_t end = answer.find('\0'); end != std::string::npos;
         end = answer.find('\0', start)) {
        entries.emplace_back(answer, start, end - start);
        start = end + 1;
    }
    return entries;
}

// A started helper: its process and the read end of its standard output.
struct Helper {
    pid_t pid = 0;
    UniqueFd output;
};

bool StartHelper(const std::string& program, const std::string& url, Helper* helper) {
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
        return false;
    }
    UniqueFd readEnd(pipeFds[0]);
    UniqueFd writeEnd(pipeFds[1]);
    posix_spawn_file_actions_t actions;
    if (posix_spawn_file_actions_init(&actions) != 0) {
        return false;
    }
    // Standard input and error go nowhere: the helper reads nothing, and what libproxy or its
    // plugins print is not for the user. Nothing else of this process is inherited.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, writeEnd.Get(), 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    // Not in the card's folder: a helper that outlives a killed program must not keep the
    // card busy.
    posix_spawn_file_actions_addchdir_np(&actions, "/");
    std::string mark = std::string(kHelperMark) + "=" + std::to_string(::getpid());
    std::vector<char*> env;
    env.push_back(mark.data());
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        env.push_back(*e);
    }
    env.push_back(nullptr);
    const auto spawn = [&](const std::string& file, std::vector<std::string> args) {
        std::vector<char*> argv;
        for (std::string& a : args) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        return ::posix_spawn(&helper->pid, file.c_str(), &actions, nullptr, argv.data(),
                             env.data());
    };
    int spawned = spawn(program, {"velqa", kProxyQuestionArgument, url});
    if (spawned == EACCES) {
        // A program file without execute permission (a card mounted "showexec", where this
        // program itself was started through its loader): through the loader, as
        // StartProgram does.
        if (const std::string loader = OwnLoader(); !loader.empty()) {
            spawned = spawn(loader, {loader, program, kProxyQuestionArgument, url});
        }
    }
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        return false;
    }
    helper->output = std::move(readEnd);
    return true;
}

// Reads the helper's answer until it closes its output, for at most `budget`. False when the
// time ran out or the answer was too long.
bool ReadAnswer(int fd, std::chrono::milliseconds budget, std::string* answer) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + budget;
    char buffer[4096];
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            return false;
        }
        pollfd p{fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 60000)));
        if (ready < 0 && errno != EINTR) {
            return false;
        }
        if (ready <= 0) {
            continue;
        }
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n == 0) {
            return true;
        }
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) {
                continue;
            }
            return false;
        }
        answer->append(buffer, static_cast<std::size_t>(n));
        if (answer->size() > kMaxAnswerBytes) {
            return false;
        }
    }
}

// Whether the helper `pid` ended with status 0. Waits for it (it has closed its output or
// been killed, so it ends at once).
bool EndedWell(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            return false;
        }
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool WriteAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

LibproxySources::LibproxySources(std::chrono::milliseconds budget, std::string helper)
    : m_budget(budget), m_helper(std::move(helper)) {}

std::vector<std::string> LibproxySources::DesktopProxies(const std::string& url) {
    if (std::getenv(kHelperMark) != nullptr) {
        return {};
    }
    // This program's own file: /proc/self/exe names the loader when the program was started
    // through it.
    std::string program = m_helper.empty() ? ProgramPath() : m_helper;
    if (program.empty()) {
        program = "/proc/self/exe";
    }
    Helper helper;
    if (!StartHelper(program, url, &helper)) {
        return {};
    }
    std::string answer;
    const bool answered = ReadAnswer(helper.output.Get(), m_budget, &answer);
    if (!answered) {
        // Given up: a PAC server that stalls, or an answer no proxy list can be.
        ::kill(helper.pid, SIGKILL);
    }
    helper.output.Reset();
    if (!EndedWell(helper.pid) || !answered) {
        return {};
    }
    std::vector<std::string> proxies = SplitAnswer(answer);
    DropEnvironmentEcho(proxies);
    return proxies;
}

std::optional<std::string> LibproxySources::Environment(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) {
        return std::nullopt;
    }
    return std::string(value);
}

ProxySources& SystemProxySources() {
    // Never destroyed: a worker that is still asking when the process ends must not find it
    // gone.
    static auto* sources = new LibproxySources();
    return *sources;
}

int AnswerProxyQuestion(const char* url) {
    // A program killed while it waits takes its helper with it (libproxy may wait for a PAC
    // server for ever). The thread that started the helper waits for it, so the signal comes
    // only when the program is gone; one that went before this call is seen here.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    const char* asker = std::getenv(kHelperMark);
    if (asker == nullptr || std::to_string(::getppid()) != asker) {
        return 1;
    }
    // Loaded here only, by name, so that the program itself does not map libproxy.
    void* library = ::dlopen(kLibproxyName, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        return 1;
    }
    const auto factoryNew =
        reinterpret_cast<decltype(&px_proxy_factory_new)>(::dlsym(library, "px_proxy_factory_new"));
    const auto getProxies = reinterpret_cast<decltype(&px_proxy_factory_get_proxies)>(
        ::dlsym(library, "px_proxy_factory_get_proxies"));
    if (factoryNew == nullptr || getProxies == nullptr) {
        return 1;
    }
    pxProxyFactory* factory = factoryNew();
    if (factory == nullptr) {
        return 1;
    }
    char** list = getProxies(factory, url);
    std::string answer;
    for (char** p = list; p != nullptr && *p != nullptr; ++p) {
        answer.append(*p);
        answer.push_back('\0');
    }
    return WriteAll(STDOUT_FILENO, answer.data(), answer.size()) ? 0 : 1;
}

void AnswerProxyQuestionIfAsked(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], kProxyQuestionArgument) == 0) {
        std::_Exit(AnswerProxyQuestion(argv[2]));
    }
}

}  // namespace platform
