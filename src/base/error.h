#pragma once
// The daemon's error value. Every fallible operation of the daemon returns
// `error::Result<T>`: the value, or an `error::Error` carrying a kind, a
// message and the OS error number when the failure came from the OS.
//
// Display text: an OS error shows the OS's message followed by
// " (os error N)" ("No such file or directory (os error 2)"); several exact
// texts of the system embed it. An error with a message shows the message.
//
// src/base/ holds what every subsystem builds on: this error value, the
// diagnostics line writer (diag.h), the panic path (panic.h), the bounded
// queue (queue.h), the one-slot hand-over channel (handover.h) and the one
// way to start a named thread (thread.h). It runs no thread of its own; the
// queue, the channel and the diagnostics each lock one leaf mutex.

#include <boost/system/result.hpp>

#include <string>
#include <string_view>

namespace error {

enum class Kind {
    InvalidInput,
    InvalidData,
    NotFound,
    AlreadyExists,
    PermissionDenied,
    BrokenPipe,
    WouldBlock,
    TimedOut,
    AddrInUse,
    StorageFull,
    Interrupted,
    UnexpectedEof,
    NotConnected,
    WriteZero,
    ConnectionReset,
    ConnectionAborted,
    Other,
};

// Lower-case description of a kind, used when an error has neither a
// message nor an OS number ("invalid data", "timed out", ...).
std::string_view kind_text(Kind kind);

// The kind an OS error number belongs to.
Kind kind_of_errno(int os_errno);

class Error {
  public:
    Error() = default;
    Error(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

    // An error from the OS: kind derived from errno, no message of its own.
    static Error from_errno(int os_errno);
    // An error from the OS with the current errno.
    static Error last_os_error();
    // An OS error with a context prefix: "<context>: <os text> (os error N)".
    static Error from_errno(int os_errno, std::string_view context);

    Kind kind() const { return kind_; }
    int os_errno() const { return os_errno_; }
    const std::string &message() const { return message_; }

    // The display text (see the header comment).
    std::string text() const;

    bool operator==(const Error &other) const = default;

  private:
    Kind kind_ = Kind::Other;
    std::string message_;
    int os_errno_ = 0;
};

template <class T> using Result = boost::system::result<T, Error>;
using Status = boost::system::result<void, Error>;

// Shorthands for building failures.
inline Error make(Kind kind, std::string message) { return Error(kind, std::move(message)); }
inline Error invalid_data(std::string message) { return Error(Kind::InvalidData, std::move(message)); }
inline Error invalid_input(std::string message) { return Error(Kind::InvalidInput, std::move(message)); }
inline Error other(std::string message) { return Error(Kind::Other, std::move(message)); }

// The OS's own message for an error number ("No such file or directory").
std::string os_message(int os_errno);

// Used by boost::system::result when value() is called on an error; the
// daemon never does that outside tests, so it is a panic.
[[noreturn]] void throw_exception_from_error(const Error &e, const boost::source_location &loc);

} // namespace error
