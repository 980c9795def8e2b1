#include "platform/signals.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <termios.h>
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

namespace {

// Everything below runs in fatal signal handlers too: only
// async-signal-safe calls (clock_gettime, fstat, tcgetattr, open, close,
// poll, write, send), no allocation, no locks.

int64_t now_ns() noexcept {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// Milliseconds for poll from `deadline_ns`, rounded up so that a wait never
// ends before its deadline; 0 once it has passed.
int ms_until(int64_t deadline_ns) noexcept {
    const int64_t left = deadline_ns - now_ns();
    if (left <= 0) return 0;
    const int64_t ms = (left + 999'999) / 1'000'000;
    return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

// Where a bounded write goes, and how it keeps from waiting there.
struct Sink {
    enum class How {
        // Writes that do not wait: a description of our own opened
        // O_NONBLOCK, or a regular file, whose writes never wait for a
        // reader (and which must be written through the caller's
        // description, whose offset a new one would not share).
        Write,
        // send with MSG_DONTWAIT: a socket cannot be opened again through
        // /proc, and the flag leaves the shared description as it is.
        Send,
        // Nothing better is possible: wait for poll's room, then write at
        // most `piece` bytes through the shared, blocking description.
        PollFirst,
        // A pipe whose reader has gone: nothing can take the line.
        Nowhere,
    };
    How how = How::PollFirst;
    int fd = -1;
    bool owned = false;
    // poll promises a pipe a free page, which takes PIPE_BUF bytes without
    // waiting; a terminal only some room, of unknown size.
    unsigned long piece = PIPE_BUF;

    Sink() = default;
    Sink(const Sink &) = delete;
    Sink &operator=(const Sink &) = delete;
    ~Sink() {
        if (owned) ::close(fd);
    }
};

// The most a write through a terminal's shared description carries after
// poll said it had room, when the terminal cannot be opened again: small
// enough that the room poll reports is nearly always enough for it.
constexpr unsigned long kTerminalPiece = 64;

// /dev/tty and /dev/ptmx: opened again, they give a terminal other than
// the one behind the descriptor (the caller's controlling terminal, a new
// pseudo-terminal).
bool opens_another_terminal(dev_t rdev) noexcept {
    return major(rdev) == 5 && (minor(rdev) == 0 || minor(rdev) == 2);
}

// "/proc/self/fd/<fd>", formatted without the C library, whose formatting
// is not async-signal-safe.
void proc_fd_path(int fd, char (&out)[32]) noexcept {
    static constexpr char kPrefix[] = "/proc/self/fd/";
    size_t n = 0;
    for (size_t i = 0; i + 1 < sizeof kPrefix; ++i)
        out[n++] = kPrefix[i];
    char digits[12];
    size_t d = 0;
    unsigned v = fd < 0 ? 0 : static_cast<unsigned>(fd);
    do {
        digits[d++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v > 0);
    while (d > 0)
        out[n++] = digits[--d];
    out[n] = '\0';
}

// Chooses how to write to `fd` without waiting in a write. The choice is
// made per write: standard error may be pointed elsewhere between two
// lines, and a description opened for the old one would write there still.
void open_sink(int fd, Sink &sink) noexcept {
    sink.fd = fd;
    struct stat st {};
    if (::fstat(fd, &st) != 0) return;
    if (S_ISREG(st.st_mode)) {
        sink.how = Sink::How::Write;
        return;
    }
    if (S_ISSOCK(st.st_mode)) {
        sink.how = Sink::How::Send;
        return;
    }
    termios tio{};
    const bool terminal = S_ISCHR(st.st_mode) && ::tcgetattr(fd, &tio) == 0;
    if (terminal) sink.piece = kTerminalPiece;
    if (S_ISFIFO(st.st_mode)) {
        // A pipe whose reader has gone: a write would only fail, and raise
        // SIGPIPE on the way. Opening it again does not tell (only a named
        // pipe refuses a writer without a reader), poll does.
        pollfd p{fd, POLLOUT, 0};
        if (::poll(&p, 1, 0) == 1 && (p.revents & POLLERR)) {
            sink.how = Sink::How::Nowhere;
            return;
        }
    }
    if (!S_ISFIFO(st.st_mode) && !(terminal && !opens_another_terminal(st.st_rdev))) return;
    // Never O_NONBLOCK on `fd` itself: its description is shared with
    // whoever started the daemon (a shell on the same terminal, the other
    // writers of the pipe), and would stay so after the line.
    char path[32];
    proc_fd_path(fd, path);
    const int own = ::open(path, O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (own < 0) {
        // A named pipe whose reader has gone since the poll.
        if (errno == ENXIO && S_ISFIFO(st.st_mode)) sink.how = Sink::How::Nowhere;
        return;
    }
    // The descriptor may have been pointed elsewhere since the fstat.
    struct stat again {};
    if (::fstat(own, &again) != 0 || again.st_dev != st.st_dev || again.st_ino != st.st_ino ||
        again.st_rdev != st.st_rdev) {
        ::close(own);
        return;
    }
    sink.how = Sink::How::Write;
    sink.fd = own;
    sink.owned = true;
}

// Waits until `fd` has room or `deadline_ns` passes; whether it has room
// (or an error a write will report at once).
bool wait_for_room(int fd, int64_t deadline_ns) noexcept {
    for (;;) {
        pollfd p{fd, POLLOUT, 0};
        const int r = ::poll(&p, 1, ms_until(deadline_ns));
        if (r < 0 && errno == EINTR) continue;
        return r > 0;
    }
}

// A write that the descriptor refused right after poll said it had room
// (a terminal's room too small for the bytes its output processing makes
// of them) is tried again after this pause, not in a loop that spins until
// the deadline.
constexpr int kRefusedPauseMs = 2;

// The bytes of one bounded write: a head, then the data. The head is the
// "\n" that ends a row a cut line left open; the two are written one after
// the other, never joined, since a signal handler cannot allocate.
struct Bytes {
    const char *head = nullptr;
    unsigned long head_len = 0;
    const char *data = nullptr;
    unsigned long len = 0;
    // Standard error's open row, for a line written there: stored after
    // every write that took bytes, so that a fatal signal's line written
    // while this one waits for the rest of its room begins on a row of its
    // own. Only the last byte taken tells: a line of which no more than the
    // head went out leaves a fresh row.
    std::atomic<bool> *row_open = nullptr;

    unsigned long total() const noexcept { return head_len + len; }
    // Where the bytes from `done` on begin, and how many of them one write
    // may carry: never across the end of the head.
    const char *at(unsigned long done) const noexcept {
        return done < head_len ? head + done : data + (done - head_len);
    }
    unsigned long run(unsigned long done) const noexcept {
        return done < head_len ? head_len - done : total() - done;
    }
    void taken(unsigned long done) const noexcept {
        if (row_open && done > 0) row_open->store(*at(done - 1) != '\n', std::memory_order_release);
    }
};

Taken taken_of(unsigned long done, unsigned long len) noexcept {
    return done == len ? Taken::Whole : done == 0 ? Taken::None : Taken::Part;
}

unsigned long write_without_waiting(const Sink &sink, const Bytes &bytes, int64_t first_deadline,
                                    int64_t whole_deadline) noexcept {
    unsigned long done = 0;
    bool room_promised = false;
    while (done < bytes.total()) {
        const char *from = bytes.at(done);
        const unsigned long run = bytes.run(done);
        const ssize_t n = sink.how == Sink::How::Send
                              ? ::send(sink.fd, from, run, MSG_DONTWAIT | MSG_NOSIGNAL)
                              : ::write(sink.fd, from, run);
        if (n > 0) {
            done += static_cast<unsigned long>(n);
            bytes.taken(done);
            room_promised = false;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) break;
        const int64_t deadline = done == 0 ? first_deadline : whole_deadline;
        if (now_ns() >= deadline) break;
        if (room_promised) {
            const int pause = std::min(ms_until(deadline), kRefusedPauseMs);
            ::poll(nullptr, 0, pause);
        }
        if (!wait_for_room(sink.fd, deadline)) break;
        room_promised = true;
    }
    return done;
}

unsigned long write_after_poll(const Sink &sink, const Bytes &bytes, int64_t first_deadline,
                               int64_t whole_deadline) noexcept {
    unsigned long done = 0;
    while (done < bytes.total()) {
        // Room first: the description blocks, and a write to a full pipe
        // or terminal would wait for its reader.
        if (!wait_for_room(sink.fd, done == 0 ? first_deadline : whole_deadline)) break;
        const unsigned long piece = std::min(bytes.run(done), sink.piece);
        const ssize_t n = ::write(sink.fd, bytes.at(done), piece);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<unsigned long>(n);
        bytes.taken(done);
    }
    return done;
}

// How many of `bytes` `fd` took: see write_raw_bounded.
unsigned long write_bounded(int fd, const Bytes &bytes, int first_ms, int whole_ms) noexcept {
    if (bytes.total() == 0) return 0;
    const int64_t start = now_ns();
    const int64_t whole_deadline = start + int64_t{std::max(whole_ms, 0)} * 1'000'000;
    const int64_t first_deadline =
        std::min(start + int64_t{std::max(first_ms, 0)} * 1'000'000, whole_deadline);
    Sink sink;
    open_sink(fd, sink);
    switch (sink.how) {
    case Sink::How::Write:
    case Sink::How::Send:
        return write_without_waiting(sink, bytes, first_deadline, whole_deadline);
    case Sink::How::PollFirst:
        return write_after_poll(sink, bytes, first_deadline, whole_deadline);
    case Sink::How::Nowhere:
        break;
    }
    return 0;
}

// Set while the last line written to standard error by write_stderr_line
// was cut short, so that its row is still open. Lock-free: a fatal
// signal's handler reads and sets it too.
std::atomic<bool> g_stderr_row_open{false};
static_assert(std::atomic<bool>::is_always_lock_free);

} // namespace

Taken write_raw_bounded(int fd, const char *data, unsigned long len, int first_ms,
                        int whole_ms) noexcept {
    if (len == 0) return Taken::Whole;
    return taken_of(write_bounded(fd, Bytes{nullptr, 0, data, len}, first_ms, whole_ms), len);
}

Taken write_stderr_line(const char *line, unsigned long len, int first_ms, int whole_ms,
                        unsigned long *line_taken) noexcept {
    if (line_taken) *line_taken = len;
    if (len == 0) return Taken::Whole;
    const bool open = g_stderr_row_open.load(std::memory_order_acquire);
    const Bytes bytes{"\n", open ? 1ul : 0ul, line, len, &g_stderr_row_open};
    // A line refused altogether leaves the row as it was.
    const unsigned long done = write_bounded(STDERR_FILENO, bytes, first_ms, whole_ms);
    if (line_taken) *line_taken = done > bytes.head_len ? done - bytes.head_len : 0;
    return taken_of(done, bytes.total());
}

Taken write_stderr_rest(const char *rest, unsigned long len, int first_ms, int whole_ms,
                        unsigned long *taken) noexcept {
    if (taken) *taken = len;
    if (len == 0) return Taken::Whole;
    const Bytes bytes{nullptr, 0, rest, len, &g_stderr_row_open};
    const unsigned long done = write_bounded(STDERR_FILENO, bytes, first_ms, whole_ms);
    if (taken) *taken = done;
    return taken_of(done, len);
}

bool write_raw_within(int fd, const char *data, unsigned long len, int budget_ms) noexcept {
    if (fd == STDERR_FILENO)
        return write_stderr_line(data, len, budget_ms, budget_ms) == Taken::Whole;
    return write_raw_bounded(fd, data, len, budget_ms, budget_ms) == Taken::Whole;
}

void reset_child_signal() { std::signal(SIGCHLD, SIG_DFL); }

namespace {

// A set of signals as one word, bit n - 1 for signal n: a sigset_t cannot
// hold the C library's internal signals through sigaddset, and a spawn
// must name those too.
using SignalBits = uint64_t;
static_assert(_NSIG - 1 <= 64, "every signal fits one word");
static_assert(sizeof(sigset_t) >= sizeof(SignalBits));

constexpr SignalBits bit_of(int sig) { return SignalBits{1} << (sig - 1); }

// The signals this process found ignored when it started; read only once
// g_found_noted is set.
std::atomic<SignalBits> g_found_ignored{0};
std::atomic<bool> g_found_noted{false};

// Set once ignore_terminal_output_stops replaced SIGTTOU's default
// disposition; read by every spawn after that.
std::atomic<bool> g_ttou_default_replaced{false};

// What the kernel holds for `sig`: the C library's sigaction refuses to
// show its own internal signals.
bool kernel_ignores(int sig) {
    struct {
        void *handler;
        unsigned long flags;
        void *restorer;
        uint64_t mask;
    } current{};
    if (::syscall(SYS_rt_sigaction, sig, nullptr, &current, sizeof current.mask) != 0) return false;
    return current.handler == reinterpret_cast<void *>(SIG_IGN);
}

SignalBits ignored_now() {
    SignalBits bits = 0;
    for (int sig = 1; sig < _NSIG; ++sig)
        if (kernel_ignores(sig)) bits |= bit_of(sig);
    return bits;
}

// The signals a child gets back at their default disposition: every one
// this process found at its default (without a note of that, every one it
// does not ignore now), SIGTTOU when this process replaced its default, and
// with `sigpipe` SIGPIPE whatever it was found at.
sigset_t child_defaults(bool sigpipe) {
    const SignalBits found = g_found_noted.load(std::memory_order_acquire)
                                 ? g_found_ignored.load(std::memory_order_relaxed)
                                 : ignored_now();
    SignalBits defaults = ~found;
    if (g_ttou_default_replaced.load(std::memory_order_acquire)) defaults |= bit_of(SIGTTOU);
    if (sigpipe) defaults |= bit_of(SIGPIPE);
    sigset_t set;
    std::memset(&set, 0, sizeof set);
    std::memcpy(&set, &defaults, sizeof defaults);
    return set;
}

} // namespace

void note_start_dispositions() {
    if (g_found_noted.load(std::memory_order_acquire)) return;
    g_found_ignored.store(ignored_now(), std::memory_order_relaxed);
    g_found_noted.store(true, std::memory_order_release);
}

void unblock(std::span<const int> signals) {
    sigset_t set;
    sigemptyset(&set);
    for (const int sig : signals)
        sigaddset(&set, sig);
    ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

void ignore_terminal_output_stops() {
    const bool was_default = !is_ignored(SIGTTOU);
    std::signal(SIGTTOU, SIG_IGN);
    g_ttou_default_replaced.store(was_default, std::memory_order_release);
}

int restore_own_ignored(posix_spawnattr_t &attr) {
    const sigset_t own = child_defaults(false);
    short flags = 0;
    sigset_t defaults;
    int rc = posix_spawnattr_getflags(&attr, &flags);
    if (rc == 0) rc = posix_spawnattr_getsigdefault(&attr, &defaults);
    // A set not asked for yet holds whatever the attributes began with.
    if (rc == 0 && !(flags & POSIX_SPAWN_SETSIGDEF)) sigemptyset(&defaults);
    if (rc == 0) sigorset(&defaults, &defaults, &own);
    if (rc == 0) rc = posix_spawnattr_setsigdefault(&attr, &defaults);
    sigset_t empty;
    sigemptyset(&empty);
    if (rc == 0) rc = posix_spawnattr_setsigmask(&attr, &empty);
    if (rc == 0)
        rc = posix_spawnattr_setflags(
            &attr, static_cast<short>(flags | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK));
    return rc;
}

int set_spawn_signal_defaults(posix_spawnattr_t &attr) {
    const sigset_t defaults = child_defaults(true);
    sigset_t empty;
    sigemptyset(&empty);
    int rc = posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    if (rc == 0) rc = posix_spawnattr_setsigdefault(&attr, &defaults);
    if (rc == 0) rc = posix_spawnattr_setsigmask(&attr, &empty);
    return rc;
}

} // namespace platform::signals
