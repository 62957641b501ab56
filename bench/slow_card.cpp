// A slow card: serves a card image as the kernel's network block device /dev/nbdN, the way an
// SD card behind a USB reader answers. One request at a time, in the order they come; each
// costs modelled time (slept before it is answered): a write a fixed cost (less when it
// continues the one before), a flush another, and every byte the sequential bandwidth.
// With a write cache, a power cut loses a random subset of the writes since the last flush
// (and everything after the cut); without one (write-through), everything written before the
// cut is kept and nothing after it. The kernel is told the device takes flushes only when it
// has a cache, as a reader that reports "write through" is never sent one.
//
//   slow_card DEVICE IMAGE [--model W|C|P|none] [--write-ms X] [--near-ms X] [--flush-ms X]
//             [--read-ms X] [--mbps X] [--cache] [--flushes] [--seed N] [--stats FILE]
//             [--cut-at-flush K] [--cut-at-write K] [--cut-file FILE] [--trace FILE]
//
// The models (docs/PERFORMANCE.md gives the public figures behind them):
//   W  a typical reader: 2 ms a write, flushes never reach the card (not offered), 12 MB/s
//   C  a card that takes flushes: 2 ms a write, 20 ms a flush, 12 MB/s, with a write cache
//   P  a poor card: 20 ms a write, 2 ms when it continues the last one, 50 ms a flush, 12 MB/s
//   none  no cost at all (a loop device on memory), write-through
// Flags after --model change one figure of it. --flushes offers flushes without a cache.
//
// Power cut: SIGUSR1, or the K-th flush (instead of flushing) or the K-th write (before it is
// made) counted from SIGUSR2 (which arms --cut-at-flush and --cut-at-write). From then on every
// write and flush is answered but dropped, and IMAGE holds what the card would hold; the cut's
// moment and what it kept are written to --cut-file. SIGTERM disconnects the device and ends the
// server. --stats FILE always holds one line of counts (requests, bytes, the modelled busy time),
// rewritten after every request; --trace FILE gets a line per request ("W offset length", "F", "R
// offset length"), for reading what a file system writes in which order.
//
// Runs as root where the nbd module is loaded (scripts/powercut's user-mode kernel).
#include <fcntl.h>
#include <linux/nbd.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <endian.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Model {
    double writeMs = 0;    // a write that does not continue the previous one
    double nearMs = 0;     // a write that starts where the previous one ended
    double flushMs = 0;    // a flush (cache flush) request
    double readMs = 0;     // a read
    double mbps = 0;       // sequential bandwidth, MB/s (0: no limit)
    bool cache = false;    // writes wait in a cache that a cut may lose
    bool flushes = false;  // flushes are offered to the kernel
};

Model NamedModel(const std::string& name) {
    Model m;
    if (name == "W") {
        m = {.writeMs = 2, .nearMs = 2, .flushMs = 0, .readMs = 0.5, .mbps = 12};
    } else if (name == "C") {
        m = {.writeMs = 2,
             .nearMs = 2,
             .flushMs = 20,
             .readMs = 0.5,
             .mbps = 12,
             .cache = true,
             .flushes = true};
    } else if (name == "P") {
        m = {.writeMs = 20,
             .nearMs = 2,
             .flushMs = 50,
             .readMs = 1,
             .mbps = 12,
             .cache = true,
             .flushes = true};
    } else if (name != "none") {
        std::fprintf(stderr, "slow_card: unknown model %s\n", name.c_str());
        std::exit(2);
    }
    return m;
}

std::atomic<bool> g_cutRequested{false};
std::atomic<bool> g_stopRequested{false};
std::atomic<bool> g_armRequested{false};

void OnCutSignal(int) {
    g_cutRequested = true;
}
void OnStopSignal(int) {
    g_stopRequested = true;
}
void OnArmSignal(int) {
    g_armRequested = true;
}

// Repeats `step(done)`, which moves bytes from `done` bytes in and returns what read() or
// write() returns, until `size` bytes are moved. False on an error, or on an end that
// `atEnd(done)` does not accept.
template <typename Step, typename AtEnd>
bool MoveAll(std::size_t size, Step step, AtEnd atEnd) {
    for (std::size_t done = 0; done < size;) {
        const ssize_t n = step(done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
        } else if (n == 0) {
            return atEnd(done);
        } else if (errno != EINTR) {
            return false;
        }
    }
    return true;
}

const auto kNoEnd = [](std::size_t) { return false; };

bool ReadAll(int fd, void* buffer, std::size_t size) {
    auto* p = static_cast<char*>(buffer);
    return MoveAll(
        size, [&](std::size_t done) { return ::read(fd, p + done, size - done); }, kNoEnd);
}

bool WriteAll(int fd, const void* buffer, std::size_t size) {
    const auto* p = static_cast<const char*>(buffer);
    return MoveAll(
        size, [&](std::size_t done) { return ::write(fd, p + done, size - done); }, kNoEnd);
}

bool PreadAll(int fd, char* p, std::size_t size, std::uint64_t offset) {
    return MoveAll(
        size,
        [&](std::size_t done) {
            return ::pread(fd, p + done, size - done, static_cast<off_t>(offset + done));
        },
        [&](std::size_t done) {
            std::memset(p + done, 0, size - done);  // past the end of a sparse image
            return true;
        });
}

bool PwriteAll(int fd, const char* p, std::size_t size, std::uint64_t offset) {
    return MoveAll(
        size,
        [&](std::size_t done) {
            return ::pwrite(fd, p + done, size - done, static_cast<off_t>(offset + done));
        },
        kNoEnd);
}

double Now() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

void SleepUntil(double when) {
    timespec ts{};
    ts.tv_sec = static_cast<time_t>(when);
    ts.tv_nsec = static_cast<long>((when - static_cast<double>(ts.tv_sec)) * 1e9);
    while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
    }
}

// A write the cache holds since the last flush: what it wrote and what it wrote over.
struct CachedWrite {
    std::uint64_t offset = 0;
    std::string before;
    std::string after;
};

class Card {
  public:
    Card(int image, Model model, std::uint64_t seed, std::string statsPath, std::string cutPath,
         long cutAtFlush, long cutAtWrite, FILE* trace)
        : trace_(trace),
          image_(image),
          model_(model),
          random_(seed),
          statsPath_(std::move(statsPath)),
          cutPath_(std::move(cutPath)),
          cutAtFlush_(cutAtFlush),
          cutAtWrite_(cutAtWrite) {}

    // Cuts the power now (between two requests), once. Any thread.
    void CutNow(const std::string& why) {
        std::lock_guard lock(mutex_);
        if (!cut_) {
            Cut(why);
        }
    }

    // Starts counting writes and flushes towards --cut-at-write and --cut-at-flush.
    void Arm() {
        std::lock_guard lock(mutex_);
        armed_ = true;
        armedWrites_ = 0;
        armedFlushes_ = 0;
    }

    // Serves requests from `sock` until the kernel disconnects.
    void Serve(int sock) {
        for (;;) {
            nbd_request request{};
            if (!ReadAll(sock, &request, sizeof request)) {
                return;
            }
            std::lock_guard lock(mutex_);
            if (ntohl(request.magic) != NBD_REQUEST_MAGIC) {
                std::fprintf(stderr, "slow_card: bad request magic\n");
                return;
            }
            const std::uint32_t type = ntohl(request.type) & 0xffff;
            const std::uint64_t from = be64toh(request.from);
            const std::uint32_t length = ntohl(request.len);
            if (trace_ != nullptr) {
                const char kind = type == NBD_CMD_READ    ? 'R'
                                  : type == NBD_CMD_WRITE ? 'W'
                                  : type == NBD_CMD_FLUSH ? 'F'
                                                          : '?';
                std::fprintf(trace_, "%c %llu %u%s\n", kind, static_cast<unsigned long long>(from),
                             length, cut_ ? " (after the cut)" : "");
                std::fflush(trace_);
            }
            nbd_reply reply{};
            reply.magic = htonl(NBD_REPLY_MAGIC);
            std::memcpy(reply.handle, request.handle, sizeof reply.handle);
            switch (type) {
                case NBD_CMD_READ: {
                    buffer_.resize(length);
                    const bool ok = PreadAll(image_, buffer_.data(), length, from);
                    Spend(model_.readMs + Transfer(length));
                    ++reads_;
                    readBytes_ += length;
                    reply.error = ok ? 0 : htonl(EIO);
                    if (!WriteAll(sock, &reply, sizeof reply) ||
                        (ok && !WriteAll(sock, buffer_.data(), length))) {
                        return;
                    }
                    break;
                }
                case NBD_CMD_WRITE: {
                    buffer_.resize(length);
                    if (!ReadAll(sock, buffer_.data(), length)) {
                        return;
                    }
                    ++writes_;
                    writeBytes_ += length;
                    armedWrites_ += armed_ ? 1 : 0;
                    if (!cut_ && armed_ && cutAtWrite_ > 0 && armedWrites_ == cutAtWrite_) {
                        Cut("write " + std::to_string(writes_));
                    }
                    bool ok = true;
                    if (!cut_) {
                        ok = Write(from, length);
                    }
                    const bool near = from == lastWriteEnd_;
                    lastWriteEnd_ = from + length;
                    Spend((near ? model_.nearMs : model_.writeMs) + Transfer(length));
                    reply.error = ok ? 0 : htonl(EIO);
                    if (!WriteAll(sock, &reply, sizeof reply)) {
                        return;
                    }
                    break;
                }
                case NBD_CMD_FLUSH: {
                    ++flushes_;
                    armedFlushes_ += armed_ ? 1 : 0;
                    if (!cut_ && armed_ && cutAtFlush_ > 0 && armedFlushes_ == cutAtFlush_) {
                        Cut("flush " + std::to_string(flushes_));
                    }
                    if (!cut_) {
                        cached_.clear();  // on the card for good
                    }
                    Spend(model_.flushMs);
                    if (!WriteAll(sock, &reply, sizeof reply)) {
                        return;
                    }
                    break;
                }
                case NBD_CMD_DISC:
                    WriteStats();
                    return;
                default:
                    reply.error = htonl(EINVAL);
                    if (!WriteAll(sock, &reply, sizeof reply)) {
                        return;
                    }
                    break;
            }
            WriteStats();
        }
    }

  private:
    double Transfer(std::uint32_t length) const {
        return model_.mbps > 0 ? static_cast<double>(length) / (model_.mbps * 1e3) : 0;
    }

    // The card is busy for `ms` from when it took the request (or finished the last one).
    void Spend(double ms) {
        if (ms <= 0) {
            return;
        }
        const double start = std::max(Now(), busyUntil_);
        busyUntil_ = start + ms / 1e3;
        busySeconds_ += ms / 1e3;
        SleepUntil(busyUntil_);
    }

    bool Write(std::uint64_t from, std::uint32_t length) {
        if (model_.cache) {
            CachedWrite entry;
            entry.offset = from;
            entry.before.resize(length);
            if (!PreadAll(image_, entry.before.data(), length, from)) {
                return false;
            }
            entry.after.assign(buffer_.data(), length);
            cached_.push_back(std::move(entry));
        }
        return PwriteAll(image_, buffer_.data(), length, from);
    }

    // The power goes: the cache loses a random subset of what it holds, and nothing written
    // from now on reaches the card.
    void Cut(const std::string& why) {
        cut_ = true;
        for (auto it = cached_.rbegin(); it != cached_.rend(); ++it) {
            (void)PwriteAll(image_, it->before.data(), it->before.size(), it->offset);
        }
        std::size_t kept = 0;
        std::bernoulli_distribution keep(0.5);
        for (const CachedWrite& entry : cached_) {
            if (keep(random_)) {
                (void)PwriteAll(image_, entry.after.data(), entry.after.size(), entry.offset);
                ++kept;
            }
        }
        ::fsync(image_);
        if (!cutPath_.empty()) {
            if (FILE* f = std::fopen(cutPath_.c_str(), "w")) {
                std::fprintf(
                    f,
                    "cut at %s (%ld writes, %ld flushes since armed): kept %zu of %zu cached "
                    "writes\n",
                    why.c_str(), armedWrites_, armedFlushes_, kept, cached_.size());
                std::fclose(f);
            }
        }
        cached_.clear();
    }

    void WriteStats() {
        if (statsPath_.empty()) {
            return;
        }
        char line[256];
        const int n =
            std::snprintf(line, sizeof line,
                          "writes=%ld write_bytes=%llu flushes=%ld reads=%ld read_bytes=%llu "
                          "busy_s=%.3f cut=%d\n",
                          writes_, static_cast<unsigned long long>(writeBytes_), flushes_, reads_,
                          static_cast<unsigned long long>(readBytes_), busySeconds_, cut_ ? 1 : 0);
        if (statsFd_ < 0) {
            statsFd_ = ::open(statsPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        }
        if (statsFd_ >= 0 && n > 0) {
            // Padded to a fixed width, so that a reader never sees the tail of a longer line.
            std::string padded(line, static_cast<std::size_t>(n) - 1);
            padded.resize(160, ' ');
            padded += '\n';
            (void)::pwrite(statsFd_, padded.data(), padded.size(), 0);
        }
    }

    FILE* trace_;
    std::mutex mutex_;  // one request, or the cut, at a time
    int image_;
    Model model_;
    std::mt19937_64 random_;
    std::string statsPath_;
    std::string cutPath_;
    long cutAtFlush_;
    long cutAtWrite_;
    int statsFd_ = -1;
    std::vector<char> buffer_;
    std::vector<CachedWrite> cached_;
    bool cut_ = false;
    bool armed_ = false;
    long armedWrites_ = 0;
    long armedFlushes_ = 0;
    std::uint64_t lastWriteEnd_ = ~std::uint64_t{0};
    double busyUntil_ = 0;
    double busySeconds_ = 0;
    long writes_ = 0;
    long flushes_ = 0;
    long reads_ = 0;
    std::uint64_t writeBytes_ = 0;
    std::uint64_t readBytes_ = 0;
};

[[noreturn]] void Usage() {
    std::fprintf(stderr,
                 "usage: slow_card DEVICE IMAGE [--model W|C|P|none] [--write-ms X] [--near-ms X]\n"
                 "       [--flush-ms X] [--read-ms X] [--mbps X] [--cache] [--flushes] [--seed N]\n"
                 "       [--stats FILE] [--cut-at-flush K] [--cut-at-write K] [--cut-file FILE]\n"
                 "       [--trace FILE]\n");
    std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        Usage();
    }
    const std::string device = argv[1];
    const std::string imagePath = argv[2];
    Model model = NamedModel("none");
    std::uint64_t seed = 1;
    std::string statsPath;
    std::string cutPath;
    long cutAtFlush = 0;
    long cutAtWrite = 0;
    FILE* trace = nullptr;
    for (int i = 3; i < argc; ++i) {
        const std::string flag = argv[i];
        const auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                Usage();
            }
            return argv[++i];
        };
        if (flag == "--model") {
            model = NamedModel(value());
        } else if (flag == "--write-ms") {
            model.writeMs = std::atof(value().c_str());
        } else if (flag == "--near-ms") {
            model.nearMs = std::atof(value().c_str());
        } else if (flag == "--flush-ms") {
            model.flushMs = std::atof(value().c_str());
        } else if (flag == "--read-ms") {
            model.readMs = std::atof(value().c_str());
        } else if (flag == "--mbps") {
            model.mbps = std::atof(value().c_str());
        } else if (flag == "--cache") {
            model.cache = true;
            model.flushes = true;
        } else if (flag == "--flushes") {
            model.flushes = true;
        } else if (flag == "--seed") {
            seed = std::strtoull(value().c_str(), nullptr, 10);
        } else if (flag == "--stats") {
            statsPath = value();
        } else if (flag == "--cut-at-flush") {
            cutAtFlush = std::atol(value().c_str());
        } else if (flag == "--cut-at-write") {
            cutAtWrite = std::atol(value().c_str());
        } else if (flag == "--cut-file") {
            cutPath = value();
        } else if (flag == "--trace") {
            trace = std::fopen(value().c_str(), "w");
        } else {
            Usage();
        }
    }

    const int image = ::open(imagePath.c_str(), O_RDWR | O_CLOEXEC);
    struct stat st {};
    if (image < 0 || ::fstat(image, &st) != 0 || st.st_size < 512) {
        std::perror(imagePath.c_str());
        return 1;
    }
    const int nbd = ::open(device.c_str(), O_RDWR | O_CLOEXEC);
    if (nbd < 0) {
        std::perror(device.c_str());
        return 1;
    }
    int sockets[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, sockets) != 0) {
        std::perror("socketpair");
        return 1;
    }
    unsigned long flags = NBD_FLAG_HAS_FLAGS;
    if (model.flushes) {
        flags |= NBD_FLAG_SEND_FLUSH;
    }
    if (::ioctl(nbd, NBD_SET_BLKSIZE, 512UL) != 0 ||
        ::ioctl(nbd, NBD_SET_SIZE_BLOCKS, static_cast<unsigned long>(st.st_size / 512)) != 0 ||
        ::ioctl(nbd, NBD_SET_TIMEOUT, 3600UL) != 0 || ::ioctl(nbd, NBD_SET_FLAGS, flags) != 0 ||
        ::ioctl(nbd, NBD_SET_SOCK, static_cast<unsigned long>(sockets[0])) != 0) {
        std::perror("nbd setup");
        return 1;
    }

    struct sigaction action {};
    action.sa_handler = OnCutSignal;
    ::sigaction(SIGUSR1, &action, nullptr);
    action.sa_handler = OnArmSignal;
    ::sigaction(SIGUSR2, &action, nullptr);
    action.sa_handler = OnStopSignal;
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGINT, &action, nullptr);

    // The kernel runs the device inside NBD_DO_IT until it is disconnected; the requests come
    // on the other end of the socket pair, served here.
    std::thread kernel([nbd, socket = sockets[0]] {
        (void)::ioctl(nbd, NBD_DO_IT);
        (void)::ioctl(nbd, NBD_CLEAR_QUE);
        (void)::ioctl(nbd, NBD_CLEAR_SOCK);
        ::close(socket);
    });
    Card card(image, model, seed, statsPath, cutPath, cutAtFlush, cutAtWrite, trace);
    // Signals are only noted by their handlers; this thread acts on them.
    std::thread watcher([nbd, &card] {
        while (!g_stopRequested.load()) {
            if (g_armRequested.exchange(false)) {
                card.Arm();
            }
            if (g_cutRequested.exchange(false)) {
                card.CutNow("signal");
            }
            ::usleep(5 * 1000);
        }
        (void)::ioctl(nbd, NBD_DISCONNECT);
    });
    card.Serve(sockets[1]);
    ::close(sockets[1]);
    g_stopRequested = true;
    kernel.join();
    watcher.join();
    ::close(nbd);
    ::close(image);
    return 0;
}
