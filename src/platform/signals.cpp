#include "platform/signals.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

namespace platform::signals {

namespace {

// The alternate stack this module gave the thread, released when the
// thread ends (after being switched off, so no handler can still use it).
struct OwnedAltStack {
    void *mem = nullptr;
    size_t bytes = 0;
    ~OwnedAltStack() {
        if (!mem) return;
        stack_t off{};
        off.ss_flags = SS_DISABLE;
        ::sigaltstack(&off, nullptr);
        ::munmap(mem, bytes);
    }
};

thread_local OwnedAltStack t_alt_stack;

} // namespace

error::Status ensure_alternate_stack() {
    stack_t current{};
    if (::sigaltstack(nullptr, &current) != 0) return error::Error::last_os_error();
    if (!(current.ss_flags & SS_DISABLE) && current.ss_sp != nullptr) return {};
    // Large enough for the handler and for a sanitizer's own reporting; a
    // guard page below keeps an overflow of the handler itself from
    // corrupting memory silently.
    const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    const size_t size = 64 * 1024;
    void *mem =
        ::mmap(nullptr, size + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mem == MAP_FAILED) return error::Error::last_os_error();
    ::mprotect(mem, page, PROT_NONE);
    stack_t st{};
    st.ss_sp = static_cast<char *>(mem) + page;
    st.ss_size = size;
    st.ss_flags = 0;
    if (::sigaltstack(&st, nullptr) != 0) {
        int e = errno;
        ::munmap(mem, size + page);
        return error::Error::from_errno(e);
    }
    t_alt_stack.mem = mem;
    t_alt_stack.bytes = size + page;
    return {};
}

error::Status install_fatal_handler(int sig, Handler handler, const int *mask_signals,
                                    int mask_count) {
    struct sigaction sa {};
    sa.sa_handler = handler;
    sigemptyset(&sa.sa_mask);
    for (int i = 0; i < mask_count; ++i)
        sigaddset(&sa.sa_mask, mask_signals[i]);
    sa.sa_flags = SA_ONSTACK | SA_RESETHAND;
    if (::sigaction(sig, &sa, nullptr) != 0) return error::Error::last_os_error();
    return {};
}

error::Status install_returning_handler(int sig, Handler handler,
                                        std::span<const int> mask_signals) {
    struct sigaction sa {};
    sa.sa_handler = handler;
    sigemptyset(&sa.sa_mask);
    for (int s : mask_signals)
        sigaddset(&sa.sa_mask, s);
    sa.sa_flags = SA_RESTART | SA_ONSTACK;
    if (::sigaction(sig, &sa, nullptr) != 0) return error::Error::last_os_error();
    return {};
}

bool is_ignored(int sig) {
    struct sigaction current {};
    if (::sigaction(sig, nullptr, &current) != 0) return false;
    return !(current.sa_flags & SA_SIGINFO) && current.sa_handler == SIG_IGN;
}

std::span<const int> ending_signals() {
    // SIGRTMIN is known only at run time: the C library keeps the lowest
    // real-time signals for itself.
    static const std::vector<int> list = [] {
        std::vector<int> out = {SIGHUP,    SIGINT,  SIGQUIT,   SIGUSR1, SIGUSR2, SIGALRM, SIGTERM,
                                SIGSTKFLT, SIGXCPU, SIGVTALRM, SIGPROF, SIGIO,   SIGPWR};
        for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig)
            out.push_back(sig);
        return out;
    }();
    return list;
}

std::string signal_name(int sig) {
    if (sig >= SIGRTMIN && sig <= SIGRTMAX) {
        if (sig == SIGRTMIN) return "SIGRTMIN";
        return "SIGRTMIN+" + std::to_string(sig - SIGRTMIN);
    }
    if (const char *abbrev = ::sigabbrev_np(sig)) return "SIG" + std::string(abbrev);
    return std::to_string(sig);
}

error::Result<SignalPipe> open_signal_pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return error::Error::last_os_error();
    SignalPipe p{fs::Fd(fds[0]), fs::Fd(fds[1])};
    const int flags = ::fcntl(p.write.get(), F_GETFL);
    if (flags < 0 || ::fcntl(p.write.get(), F_SETFL, flags | O_NONBLOCK) != 0)
        return error::Error::last_os_error();
    return p;
}

error::Result<uint8_t> read_signal_byte(int fd) {
    for (;;) {
        uint8_t byte = 0;
        const ssize_t n = ::read(fd, &byte, 1);
        if (n == 1) return byte;
        if (n == 0) return error::make(error::Kind::UnexpectedEof, "signal pipe closed");
        if (errno != EINTR) return error::Error::last_os_error();
    }
}

void write_raw(int fd, const char *data, unsigned long len) noexcept {
    while (len > 0) {
        ssize_t n = ::write(fd, data, len);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        data += n;
        len -= static_cast<unsigned long>(n);
    }
}

bool write_raw_within(int fd, const char *data, unsigned long len, int budget_ms) noexcept {
    // Only async-signal-safe calls: clock_gettime, poll, write.
    auto now_ms = [] {
        timespec ts{};
        ::clock_gettime(CLOCK_MONOTONIC, &ts);
        return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1'000'000;
    };
    const int64_t deadline = now_ms() + budget_ms;
    while (len > 0) {
        const int64_t left = deadline - now_ms();
        pollfd p{fd, POLLOUT, 0};
        // Room first: a blocking write to a full pipe would wait for its
        // reader. Room is at least a pipe buffer page, which a write of at
        // most PIPE_BUF bytes takes without waiting.
        const int r = ::poll(&p, 1, static_cast<int>(left > 0 ? left : 0));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        const ssize_t n = ::write(fd, data, len < PIPE_BUF ? len : PIPE_BUF);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        len -= static_cast<unsigned long>(n);
    }
    return true;
}

void reset_child_signal() { std::signal(SIGCHLD, SIG_DFL); }

int set_spawn_signal_defaults(posix_spawnattr_t &attr) {
    sigset_t defaults, empty;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigemptyset(&empty);
    int rc = posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    if (rc == 0) rc = posix_spawnattr_setsigdefault(&attr, &defaults);
    if (rc == 0) rc = posix_spawnattr_setsigmask(&attr, &empty);
    return rc;
}

} // namespace platform::signals
