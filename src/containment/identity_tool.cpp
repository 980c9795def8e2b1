/*
 * Implements two command-line roles that together kill a process tree without hitting a reused
 * pid. The first prints a start identity for a pid; the second takes that identity back, reads the
 * pid's current one and kills only if both are equal. Messages go to stderr, so stdout carries
 * nothing but the identity.
 */
#include "containment/identity_tool.h"

#include "containment/containment.h"
#include "platform/signals.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <optional>
#include <string_view>
#include <unistd.h>

namespace identity_tool {
namespace {

constexpr std::string_view kIdentityUsage = "usage: velmar-dorvane --identity <pid>\n";
constexpr std::string_view kReapUsage =
    "usage: velmar-dorvane --reap <pid> --start-identity <identity>\n";

void to_stderr(std::string_view s) { platform::signals::write_raw(2, s.data(), s.size()); }

// An unsigned 32-bit decimal: an optional "+" and one or more digits.
std::optional<uint32_t> parse_pid(std::string_view s) {
    // "+7" gives 7, while "+", "-7" and "7 " give nothing.
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<uint64_t>(c - '0');
        // Checked after each digit, so `v` is at most UINT32_MAX before the next multiplication
        // and cannot overflow 64 bits. 4294967295 passes, 4294967296 does not.
        if (v > UINT32_MAX) return std::nullopt;
    }
    return static_cast<uint32_t>(v);
}

// Writes all of `s` on stdout; the errno of a failed write otherwise.
int write_stdout(std::string_view s) {
    // write may take only part of the text; the rest is sent in the next round.
    while (!s.empty()) {
        ssize_t n = ::write(1, s.data(), s.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno;
        // Without this a write that accepts nothing would loop forever.
        if (n == 0) return EIO;
        s.remove_prefix(static_cast<size_t>(n));
    }
    return 0;
}

} // namespace

int run_identity(std::span<const std::string> args) {
    if (args.empty()) {
        to_stderr(kIdentityUsage);
        return 1;
    }
    // Arguments after the first are ignored.
    auto pid = parse_pid(args[0]);
    if (!pid) {
        to_stderr(kIdentityUsage);
        return 1;
    }
    const std::string pid_text = std::to_string(*pid);
    auto identity = containment::process_start_identity_pid(*pid);
    if (!identity) {
        const error::Error &e = identity.error();
        if (e.kind() == error::Kind::NotFound) {
            to_stderr("pid " + pid_text + " is not a running process: " + e.text() + "\n");
            // A status of its own lets a caller tell a process that is gone from every other
            // failure, which gives 1.
            return 3;
        }
        to_stderr("cannot read the start identity of pid " + pid_text + ": " + e.text() + "\n");
        return 1;
    }
    if (int e = write_stdout(*identity + "\n"); e != 0) {
        to_stderr("cannot write the start identity of pid " + pid_text + ": " +
                  error::Error::from_errno(e).text() + "\n");
        return 1;
    }
    return 0;
}

int run_reap(std::span<const std::string> args) {
    if (args.empty()) {
        to_stderr(kReapUsage);
        return 1;
    }
    std::optional<std::string> pid_text;
    std::optional<std::string> recorded;
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--start-identity") {
            if (i + 1 == args.size()) {
                to_stderr(kReapUsage);
                return 1;
            }
            // Takes the next argument whatever it looks like, even with a leading "--". If the
            // option is repeated, the last value wins.
            recorded = args[++i];
        } else if (!pid_text && !std::string_view(args[i]).starts_with("--")) {
            pid_text = args[i];
        } else {
            to_stderr(kReapUsage);
            return 1;
        }
    }
    // A missing pid and a malformed one both end up empty and get the usage text.
    std::optional<uint32_t> pid = pid_text ? parse_pid(*pid_text) : std::nullopt;
    if (!pid || !recorded) {
        to_stderr(kReapUsage);
        return 1;
    }
    // As a signed pid: 0, 1 and every number from 2^31 up would name no
    // single process (or every process) to kill().
    if (*pid < 2 || *pid > static_cast<uint32_t>(INT32_MAX)) {
        to_stderr("refusing to reap pid " + std::to_string(*pid) + "\n");
        return 1;
    }
    const std::string shown = std::to_string(*pid);
    auto current = containment::process_start_identity_pid(*pid);
    if (!current) {
        to_stderr("dorvane: refusing to reap pid " + shown +
                  "; its identity is unreadable: " + current.error().text() + "\n");
        return 1;
    }
    // The system may have given the number to a new process since the identity was recorded. This
    // must stay ahead of the kill.
    if (*current != *recorded) {
        to_stderr("dorvane: refusing to reap pid " + shown +
                  "; it is no longer the recorded process\n");
        return 1;
    }
    // The range check above guarantees that the cast keeps the value positive.
    containment::kill_tree(static_cast<int32_t>(*pid));
    return 0;
}

} // namespace identity_tool
