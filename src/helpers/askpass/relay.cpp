/*
 * Carries one question to the relay's Unix socket and turns the reply into an Outcome. The pieces
 * are used in order: read_relay_file yields the token and endpoint, request_line builds the line,
 * connect_retrying opens the socket, peer_is_same_user checks who listens there, and converse
 * sends and reads. The peer check belongs before converse, because the request line contains the
 * token. No state is kept between calls; failures come back as values, either a fixed message, an
 * error or an Outcome of kind Failed.
 */
#include "helpers/askpass/relay.h"

#include "base/utf8.h"
#include "helpers/statusline/env.h"
#include "protocol/json_member.h"
#include "protocol/json_write.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace askpass {
namespace {

constexpr size_t kReplyReadBytes = 8'192;
constexpr size_t kNotifyDrainBytes = 256;

// The length is tested first, so an empty token or one of 63 digits is refused before any
// character is examined. Both letter cases pass.
bool is_hex_token(std::string_view s) {
    if (s.size() != kTokenBytes) return false;
    for (char c : s) {
        const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (!hex) return false;
    }
    return true;
}

error::Result<::platform::fs::Fd> connect_once(const std::string &endpoint) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // sun_path must also hold the terminating NUL, so a path exactly as long as the array is
    // already too long. An embedded NUL would cut the path short for the kernel. connect_retrying
    // does not wait on ENAMETOOLONG, so either case ends there at once.
    if (endpoint.size() >= sizeof addr.sun_path || endpoint.find('\0') != std::string::npos)
        return error::Error::from_errno(ENAMETOOLONG);
    // No terminator is copied: the rest of sun_path is still zero from the initialisation of addr.
    std::memcpy(addr.sun_path, endpoint.data(), endpoint.size());
    ::platform::fs::Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return error::Error::last_os_error();
    int r;
    do {
        r = ::connect(fd.get(), reinterpret_cast<const sockaddr *>(&addr), sizeof addr);
    } while (r != 0 && errno == EINTR);
    if (r != 0) return error::Error::last_os_error();
    return fd;
}

// A send may take only part of the data, so the view shrinks until nothing is left. MSG_NOSIGNAL
// turns a closed peer into an error return where SIGPIPE could otherwise end the process.
bool send_all(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

// "ok" must be a boolean, and a true one needs a string "answer". With a false one, "failed"
// counts only beside "abort": {"ok":false,"failed":true} is Declined, while
// {"ok":false,"abort":true,"failed":true} is Failed and the same without "failed" is Aborted.
Outcome interpret_reply(std::string_view line) {
    auto doc = json_member::parse(line);
    if (!doc) return Outcome::failed(kReplyMalformed);
    const auto ok = json_member::last(doc->root(), "ok");
    if (!ok || !ok->is_bool()) return Outcome::failed(kReplyMalformed);
    if (ok->boolean()) {
        const auto answer = json_member::last_string(doc->root(), "answer");
        if (!answer) return Outcome::failed(kReplyMalformed);
        return {Outcome::Kind::Answer, std::string(*answer)};
    }
    // A missing key or a value that is not a boolean counts as false, not as a malformed reply.
    auto is_true = [&](std::string_view key) {
        const auto v = json_member::last(doc->root(), key);
        return v && v->is_bool() && v->boolean();
    };
    if (!is_true("abort")) return {Outcome::Kind::Declined, {}};
    if (is_true("failed")) return Outcome::failed(kRelayCouldNotAnswer);
    return {Outcome::Kind::Aborted, {}};
}

} // namespace

std::variant<RelayFile, std::string_view> read_relay_file(std::string_view session_dir) {
    const std::string path = statusline::path_join(session_dir, kRelayFileName);
    // The checks judge the file, not what this user may do with it: a
    // descriptor that only names it needs no read permission and names a
    // symbolic link itself, so a file of another user is refused as not
    // ours rather than as unreadable, and a link as not a regular file.
    ::platform::fs::Fd named(::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!named) return kRelayUnreadable;
    struct stat st {};
    if (::fstat(named.get(), &st) != 0) return kRelayUnreadable;
    if (!S_ISREG(st.st_mode)) return kRelayNotRegular;
    if (static_cast<uint64_t>(st.st_size) > kMaxRelayFileBytes) return kRelayTooLarge;
    if (st.st_uid != ::geteuid()) return kRelayNotOwned;
    // Any permission bit for group or others refuses the file: 0600 & 077 is 0 and passes, 0640 &
    // 077 is 040 and does not.
    if ((st.st_mode & 077) != 0) return kRelayReadableByOthers;

    // Opened only now, without following a link or blocking on a FIFO; a
    // different inode means the name was replaced after the checks, and
    // what stands there now was never checked.
    ::platform::fs::Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) return kRelayUnreadable;
    struct stat opened {};
    if (::fstat(fd.get(), &opened) != 0 || opened.st_dev != st.st_dev || opened.st_ino != st.st_ino)
        return kRelayUnreadable;

    // One byte more than allowed tells a file that grew since fstat.
    std::string text;
    text.resize(kMaxRelayFileBytes + 1);
    size_t got = 0;
    // A read may return less than asked, so reading goes on until end of file or a full buffer. A
    // file of exactly 16384 bytes leaves one byte of room, the next read returns 0, and the size
    // test below still passes.
    while (got < text.size()) {
        const ssize_t n = ::read(fd.get(), text.data() + got, text.size() - got);
        if (n < 0) {
            if (errno == EINTR) continue;
            return kRelayUnreadable;
        }
        if (n == 0) break;
        got += static_cast<size_t>(n);
    }
    if (got > kMaxRelayFileBytes) return kRelayTooLarge;
    text.resize(got);
    if (!utf8::valid(text)) return kRelayUnreadable;

    auto doc = json_member::parse(text);
    if (!doc) return kRelayMalformed;
    const json_read::View root = doc->root();
    const auto v = json_member::last(root, "v");
    if (!v || v->digits_u64() != std::optional<uint64_t>(1)) return kRelayVersion;
    const auto token = json_member::last_string(root, "token");
    if (!token || !is_hex_token(*token)) return kRelayToken;
    const auto endpoint = json_member::last_string(root, "endpoint");
    // The empty test must come before front(), which is undefined on an empty string. A path too
    // long for a socket address is not noticed here but in connect_once.
    if (!endpoint || endpoint->empty() || endpoint->front() != '/') return kRelayEndpoint;
    return RelayFile{std::string(*token), std::string(*endpoint)};
}

std::string_view cut_at_boundary(std::string_view text, size_t limit) {
    if (text.size() <= limit) return text;
    size_t end = limit;
    // text[end] is the first byte that would be dropped; while it is a continuation byte, the cut
    // lies inside a character. With limit 64 and a two-byte character at offsets 63 and 64, end
    // moves from 64 to 63 and the whole character is left out.
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xc0) == 0x80)
        --end;
    return text.substr(0, end);
}

std::string request_line(const std::optional<std::string> &hint, std::string_view prompt,
                         pid_t spawn, std::string_view token) {
    std::string out;
    json_write::Writer w(out);
    w.begin_object();
    w.key("hint");
    if (hint) {
        // Decoding comes before cutting because cut_at_boundary needs valid UTF-8, and because a
        // replacement character takes three bytes, which must count towards the limit.
        const std::string text = utf8::decode_lossy(*hint);
        w.string(cut_at_boundary(text, kMaxHintBytes));
    } else {
        w.null();
    }
    w.key("prompt");
    const std::string prompt_text = utf8::decode_lossy(prompt);
    w.string(cut_at_boundary(prompt_text, kMaxPromptBytes));
    w.key("spawn");
    w.i64(spawn);
    w.key("token");
    w.string(token);
    w.key("v");
    w.u64(1);
    w.end_object();
    out.push_back('\n');
    return out;
}

// Only the pauses count towards `limit`, not the time spent in connect. With 10000 ms and pauses
// of 100 ms there are at most 100 pauses and 101 attempts; a limit of zero still gives one
// attempt.
error::Result<::platform::fs::Fd> connect_retrying(const std::string &endpoint,
                                                   std::chrono::milliseconds limit) {
    std::chrono::milliseconds paused{0};
    for (;;) {
        auto fd = connect_once(endpoint);
        if (fd) return fd;
        const int e = fd.error().os_errno();
        // The relay may still be starting: its socket not yet bound, or
        // bound and not yet listening.
        if ((e != ENOENT && e != ECONNREFUSED) || paused >= limit) return fd.error();
        std::this_thread::sleep_for(kConnectPause);
        paused += kConnectPause;
    }
}

bool peer_is_same_user(int fd) {
    ucred cred{};
    socklen_t len = sizeof cred;
    // A failed query or an unexpected length counts as a different user, so the caller gets a
    // refusal in doubt.
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred)
        return false;
    return cred.uid == ::geteuid();
}

Outcome converse(int fd, std::string_view request, bool notify) {
    if (!send_all(fd, request)) return Outcome::failed(kWriteFailed);
    // What arrives in notify mode is thrown away. A receive error ends the wait just as a close
    // does, and both give Notified.
    if (notify) {
        char buf[kNotifyDrainBytes];
        for (;;) {
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
        }
        return {Outcome::Kind::Notified, {}};
    }
    // One line from a stream that gives at most kMaxReplyBytes.
    std::string buf;
    size_t line_end = std::string::npos;
    char block[kReplyReadBytes];
    while (buf.size() < kMaxReplyBytes) {
        // Capping each read at the room left keeps buf from growing past kMaxReplyBytes.
        const size_t want = std::min(sizeof block, kMaxReplyBytes - buf.size());
        const ssize_t n = ::recv(fd, block, want, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return Outcome::failed(kReplyIncomplete);
        }
        if (n == 0) break;
        const size_t before = buf.size();
        buf.append(block, static_cast<size_t>(n));
        // The earlier bytes were already searched without finding a line feed, so only the new
        // block is scanned.
        line_end = buf.find('\n', before);
        if (line_end != std::string::npos) break;
    }
    // Reached without a line feed either when the relay closed early or when the buffer filled up.
    if (line_end == std::string::npos) return Outcome::failed(kReplyIncomplete);
    // Bytes after the first line feed are ignored. The view points into buf, which is fine because
    // interpret_reply copies the answer into its Outcome.
    return interpret_reply(std::string_view(buf).substr(0, line_end + 1));
}

} // namespace askpass
