// A program whose first thread ends while another works on, as a server
// does that hands over to its worker threads and leaves main through
// pthread_exit: its process runs on with its first thread a zombie.
//   vd_first_thread_ends [ign]   "ign": SIGTERM and SIGHUP are ignored
#include <csignal>
#include <cstring>
#include <pthread.h>
#include <unistd.h>

namespace {
void *work(void *) {
    for (;;)
        ::pause();
}
} // namespace

int main(int argc, char **argv) {
    if (argc > 1 && std::strcmp(argv[1], "ign") == 0) {
        std::signal(SIGTERM, SIG_IGN);
        std::signal(SIGHUP, SIG_IGN);
    }
    pthread_t worker;
    if (::pthread_create(&worker, nullptr, work, nullptr) != 0) return 1;
    ::pthread_exit(nullptr);
}
