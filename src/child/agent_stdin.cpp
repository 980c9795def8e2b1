#include "child/agent_stdin.h"

#include <cerrno>
#include <sys/uio.h>
#include <unistd.h>

namespace child {

AgentStdin::~AgentStdin() {
    if (fd_ >= 0) ::close(fd_);
}

error::Status AgentStdin::write_line(std::string_view line) {
    std::scoped_lock lock(mu_);
    static const char kNewline = '\n';
    size_t done = 0, total = line.size() + 1;
    while (done < total) {
        iovec iov[2];
        int n = 0;
        if (done < line.size()) {
            iov[n++] = {const_cast<char *>(line.data() + done), line.size() - done};
            iov[n++] = {const_cast<char *>(&kNewline), 1};
        } else {
            iov[n++] = {const_cast<char *>(&kNewline), 1};
        }
        ssize_t w = ::writev(fd_, iov, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return error::Error::last_os_error();
        }
        if (w == 0) return error::make(error::Kind::WriteZero, "failed to write whole buffer");
        done += static_cast<size_t>(w);
    }
    return {};
}

} // namespace child
