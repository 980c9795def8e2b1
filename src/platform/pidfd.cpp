/*
 * Makes the raw pidfd system calls, handing back the new descriptor in an fs::Fd, or errno as the
 * error.
 */
#include "platform/pidfd.h"

#include <cerrno>
#include <sys/syscall.h>
#include <unistd.h>

namespace platform::pidfd {

error::Result<fs::Fd> open(pid_t pid) {
    // pidfd_open descriptors are always close-on-exec.
    const long fd = ::syscall(SYS_pidfd_open, pid, 0);
    if (fd < 0) return error::Error::last_os_error();
    return fs::Fd(static_cast<int>(fd));
}

error::Status send_signal(int pidfd, int sig) {
    // With null signal info, the kernel fills it in as for kill().
    if (::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0) != 0)
        return error::Error::last_os_error();
    return {};
}

} // namespace platform::pidfd
