// A chain: each generation waits a moment, starts the next (a fork, in the
// same group) and ends, so that one process of the chain always runs while
// none lives for more than the moment, as a double fork does once.
//   vd_chain MICROSECONDS [SECONDS] [ign]
// MICROSECONDS is each generation's moment. The chain stops (its last
// generation ends without a successor) after SECONDS (none: it goes on), or
// once its descriptor 3, when open, reads an end or a byte. "ign": SIGTERM
// and SIGHUP are ignored, as by a program that outlives its terminal.
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <unistd.h>

namespace {

double now_seconds() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Whether descriptor 3 is open and tells the chain to stop.
bool told_to_stop() {
    if (::fcntl(3, F_GETFD) < 0) return false;
    pollfd p{3, POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
}

} // namespace

int main(int argc, char **argv) {
    if (argc < 2) {
        const char usage[] = "usage: vd_chain MICROSECONDS [SECONDS] [ign]\n";
        (void)!::write(2, usage, sizeof usage - 1);
        return 2;
    }
    const long micros = std::strtol(argv[1], nullptr, 10);
    const double seconds = argc > 2 ? std::strtod(argv[2], nullptr) : 0;
    if (argc > 3 && std::strcmp(argv[3], "ign") == 0) {
        std::signal(SIGTERM, SIG_IGN);
        std::signal(SIGHUP, SIG_IGN);
    }
    // A moment of a tenth of a millisecond is not stretched by the timer's
    // default slack (50 µs).
    (void)::prctl(PR_SET_TIMERSLACK, 1UL);
    const double deadline = seconds > 0 ? now_seconds() + seconds : 0;
    const timespec moment{micros / 1'000'000, (micros % 1'000'000) * 1000};
    for (;;) {
        timespec left = moment;
        while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
        }
        if (told_to_stop() || (deadline > 0 && now_seconds() >= deadline)) return 0;
        const pid_t next = ::fork();
        if (next < 0) {
            const char failed[] = "vd_chain: cannot start the next generation\n";
            (void)!::write(2, failed, sizeof failed - 1);
            return 1;
        }
        // The successor goes on; this generation ends.
        if (next > 0) ::_exit(0);
    }
}
