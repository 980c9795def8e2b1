/*
 * Turns OS error numbers and error kinds into the daemon's error value and its display text. An
 * errno is mapped to a kind once, when the error is built, and the raw number is stored beside it,
 * so text() can later ask the OS for its wording. A stored number of 0 means the failure did not
 * come from the OS.
 */
#include "base/error.h"

#include "base/panic.h"

#include <cerrno>
#include <cstring>

namespace error {

std::string_view kind_text(Kind kind) {
    switch (kind) {
    case Kind::InvalidInput: return "invalid input parameter";
    case Kind::InvalidData: return "invalid data";
    case Kind::NotFound: return "entity not found";
    case Kind::AlreadyExists: return "entity already exists";
    case Kind::PermissionDenied: return "permission denied";
    case Kind::BrokenPipe: return "broken pipe";
    case Kind::WouldBlock: return "operation would block";
    case Kind::TimedOut: return "timed out";
    case Kind::AddrInUse: return "address in use";
    case Kind::StorageFull: return "no storage space";
    case Kind::Interrupted: return "operation interrupted";
    case Kind::UnexpectedEof: return "unexpected end of file";
    case Kind::NotConnected: return "not connected";
    case Kind::WriteZero: return "write zero";
    case Kind::ConnectionReset: return "connection reset";
    case Kind::ConnectionAborted: return "connection aborted";
    case Kind::Other: return "other error";
    }
    // Reached only by a value outside the enumerators; with no default label, compiler switch
    // warnings can point out a kind added without text.
    return "other error";
}

Kind kind_of_errno(int e) {
    switch (e) {
    case EINVAL: return Kind::InvalidInput;
    case ENOENT: return Kind::NotFound;
    case EEXIST: return Kind::AlreadyExists;
    case EACCES:
    case EPERM: return Kind::PermissionDenied;
    case EPIPE: return Kind::BrokenPipe;
    // EWOULDBLOCK has the same value on Linux, so a second label for it would not compile.
    case EAGAIN: return Kind::WouldBlock;
    case ETIMEDOUT: return Kind::TimedOut;
    case EADDRINUSE: return Kind::AddrInUse;
    case ENOSPC:
    case EDQUOT: return Kind::StorageFull;
    case EINTR: return Kind::Interrupted;
    case ENOTCONN: return Kind::NotConnected;
    case ECONNRESET: return Kind::ConnectionReset;
    case ECONNABORTED: return Kind::ConnectionAborted;
    default: return Kind::Other;
    }
}

std::string os_message(int os_errno) {
    char buf[256];
    // GNU strerror_r returns the message pointer (which may or may not be buf).
    const char *msg = strerror_r(os_errno, buf, sizeof buf);
    // Copied into a string because the pointer may refer to buf, which dies on return.
    return msg ? std::string(msg) : std::string("Unknown error");
}

Error Error::from_errno(int os_errno) {
    Error e;
    e.kind_ = kind_of_errno(os_errno);
    e.os_errno_ = os_errno;
    return e;
}

// Call it right after the failing call, since any library call in between may overwrite errno.
Error Error::last_os_error() { return from_errno(errno); }

Error Error::from_errno(int os_errno, std::string_view context) {
    Error e = from_errno(os_errno);
    e.message_ = std::string(context);
    return e;
}

// With number 2 and message "open", this gives "open: No such file or directory (os error 2)".
std::string Error::text() const {
    if (os_errno_ != 0) {
        std::string os = os_message(os_errno_) + " (os error " + std::to_string(os_errno_) + ")";
        if (message_.empty()) return os;
        return message_ + ": " + os;
    }
    if (!message_.empty()) return message_;
    // Last resort: neither number nor message is set.
    return std::string(kind_text(kind_));
}

void throw_exception_from_error(const Error &e, const boost::source_location &) {
    panic::panic("unwrapped an error result: " + e.text());
}

} // namespace error
