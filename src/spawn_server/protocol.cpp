/*
 * Turns requests from a byte stream into checked frames and typed values, and turns events into
 * frames ready to queue. On the way in, read_frame pulls exact byte counts through Input, and
 * decode_spawn then walks the payload with a Cursor that refuses to pass its end. On the way out,
 * the event functions build JSON members, sort them by key and put the header in front. Decoding
 * failures travel as text in Decoded or ReadResult, and the caller decides what they end.
 */
#include "spawn_server/protocol.h"

#include "base/utf8.h"
#include "protocol/json_write.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <unistd.h>

namespace spawn_server::protocol {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Writes the lowest byte first whatever the host's byte order: 0x01020304 becomes 04 03 02 01.
void put_u32(char *out, uint32_t v) {
    out[0] = static_cast<char>(v & 0xff);
    out[1] = static_cast<char>((v >> 8) & 0xff);
    out[2] = static_cast<char>((v >> 16) & 0xff);
    out[3] = static_cast<char>((v >> 24) & 0xff);
}

uint32_t get_u32(const char *p) {
    // Plain char may be signed, and a byte such as 0xff would then widen to a negative number and
    // set the higher bits of the result.
    const auto *b = reinterpret_cast<const unsigned char *>(p);
    return static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 |
           static_cast<uint32_t>(b[2]) << 16 | static_cast<uint32_t>(b[3]) << 24;
}

std::string ends_inside(std::string_view what) {
    std::string s = "spawn payload ends inside ";
    s.append(what);
    return s;
}

struct SignalEntry {
    std::string_view name;
    int number;
};

// Linux's numbers behind the protocol's names. Signals Linux has beyond
// these (SIGSTKFLT, SIGPWR, the real-time ones) have no protocol name.
constexpr std::array<SignalEntry, 21> kSignals = {{
    {"SIGHUP", SIGHUP},   {"SIGINT", SIGINT},       {"SIGQUIT", SIGQUIT}, {"SIGILL", SIGILL},
    {"SIGTRAP", SIGTRAP}, {"SIGABRT", SIGABRT},     {"SIGFPE", SIGFPE},   {"SIGKILL", SIGKILL},
    {"SIGBUS", SIGBUS},   {"SIGSEGV", SIGSEGV},     {"SIGSYS", SIGSYS},   {"SIGPIPE", SIGPIPE},
    {"SIGALRM", SIGALRM}, {"SIGTERM", SIGTERM},     {"SIGIO", SIGIO},     {"SIGXCPU", SIGXCPU},
    {"SIGXFSZ", SIGXFSZ}, {"SIGVTALRM", SIGVTALRM}, {"SIGPROF", SIGPROF}, {"SIGUSR1", SIGUSR1},
    {"SIGUSR2", SIGUSR2},
}};

struct ErrnoWord {
    int number;
    std::string_view word;
};

// code_word scans this table, and a number that is absent from it is reported as "UNKNOWN".
constexpr std::array<ErrnoWord, 14> kCodeWords = {{
    {EPERM, "EPERM"},
    {ENOENT, "ENOENT"},
    {E2BIG, "E2BIG"},
    {ENOEXEC, "ENOEXEC"},
    {ENOMEM, "ENOMEM"},
    {EACCES, "EACCES"},
    {ENOTDIR, "ENOTDIR"},
    {EISDIR, "EISDIR"},
    {ENFILE, "ENFILE"},
    {EMFILE, "EMFILE"},
    {ETXTBSY, "ETXTBSY"},
    {EAGAIN, "EAGAIN"},
    {ELOOP, "ELOOP"},
    {ENAMETOOLONG, "ENAMETOOLONG"},
}};

// Digits come out lowest first and are then pushed in reverse: 0x9b yields 'b', '9' and appends
// "9b". The do-while makes zero print as "0", and eight places hold any 32-bit value.
void append_hex(std::string &out, unsigned v) {
    char buf[8];
    int n = 0;
    do {
        buf[n++] = kHex[v & 15];
        v >>= 4;
    } while (v != 0);
    while (n > 0)
        out.push_back(buf[--n]);
}

} // namespace

// ---- Encoding ----------------------------------------------------------

void put_header(char *out, uint8_t type, uint32_t id, size_t payload_bytes) {
    // The length counts the type and id but not its own four bytes: a 10-byte payload gives length
    // 15 in a frame of 19 bytes. The sum is cut to 32 bits, so the caller must keep the payload
    // below that range.
    put_u32(out, static_cast<uint32_t>(kMinFrameLength + payload_bytes));
    out[4] = static_cast<char>(type);
    put_u32(out + 5, id);
}

std::string encode_frame(uint8_t type, uint32_t id, std::string_view payload) {
    std::string out(kHeaderBytes + payload.size(), '\0');
    put_header(out.data(), type, id, payload.size());
    if (!payload.empty()) std::memcpy(out.data() + kHeaderBytes, payload.data(), payload.size());
    return out;
}

// Sorts pointers rather than members, so the caller's array keeps its order. Up to eight members
// use the fixed array and need no vector storage; `sorted` views whichever of the two locals was
// filled. Duplicate keys are not merged: both would be written.
std::string json_object(std::span<const JsonMember> members) {
    std::array<const JsonMember *, 8> order{};
    std::vector<const JsonMember *> many;
    std::span<const JsonMember *> sorted;
    if (members.size() <= order.size()) {
        for (size_t i = 0; i < members.size(); ++i)
            order[i] = &members[i];
        sorted = std::span(order.data(), members.size());
    } else {
        for (const auto &m : members)
            many.push_back(&m);
        sorted = std::span(many);
    }
    std::sort(sorted.begin(), sorted.end(),
              [](const JsonMember *a, const JsonMember *b) { return a->key < b->key; });

    std::string out;
    json_write::Writer w(out);
    w.begin_object();
    for (const JsonMember *m : sorted) {
        w.key(m->key);
        if (const auto *n = std::get_if<int64_t>(&m->value)) {
            w.i64(*n);
        } else if (const auto *s = std::get_if<std::string_view>(&m->value)) {
            w.string(*s);
        } else {
            w.null();
        }
    }
    w.end_object();
    return out;
}

std::string encode_json(uint8_t type, uint32_t id, std::span<const JsonMember> object) {
    return encode_frame(type, id, json_object(object));
}

std::string hello_event(int64_t server_pid) {
    const JsonMember m[] = {{"pid", server_pid}, {"protocol", int64_t{1}}};
    return encode_json(kHello, 0, m);
}

std::string spawned_event(uint32_t id, int64_t pid) {
    const JsonMember m[] = {{"pid", pid}};
    return encode_json(kSpawned, id, m);
}

std::string spawn_failed_event(uint32_t id, std::string_view code, std::optional<int> os_errno,
                               std::string_view message) {
    JsonMember m[] = {{"code", code}, {"errno", std::monostate{}}, {"message", message}};
    // Without a number the member keeps its monostate and is written as null, so the "errno" key
    // is present either way.
    if (os_errno) m[1].value = int64_t{*os_errno};
    return encode_json(kSpawnFailed, id, m);
}

std::string exit_event(uint32_t id, std::optional<int> code, std::optional<std::string> signal) {
    JsonMember m[] = {{"code", std::monostate{}}, {"signal", std::monostate{}}};
    if (code) m[0].value = int64_t{*code};
    // This view points into the by-value parameter, which lives until the frame has been built and
    // returned.
    if (signal) m[1].value = std::string_view(*signal);
    return encode_json(kExit, id, m);
}

std::string pong_event(uint32_t id) { return encode_frame(kPong, id, {}); }

// ---- Code words and signals -------------------------------------------

std::string_view code_word(const error::Error &e) {
    // An OS error number decides alone; the error's kind is consulted only when there is no
    // number.
    if (e.os_errno() != 0) {
        for (const auto &w : kCodeWords)
            if (w.number == e.os_errno()) return w.word;
        return "UNKNOWN";
    }
    return e.kind() == error::Kind::NotFound ? "ENOENT" : "UNKNOWN";
}

std::optional<int> signal_number(std::string_view name) {
    for (const auto &s : kSignals)
        if (s.name == name) return s.number;
    return std::nullopt;
}

std::optional<std::string_view> signal_name(int number) {
    for (const auto &s : kSignals)
        if (s.number == number) return s.name;
    return std::nullopt;
}

// A number outside the table, such as 35, gives "SIG35". signal_number does not accept that form
// back, because it matches table names only.
std::string exit_signal_text(int number) {
    if (auto name = signal_name(number)) return std::string(*name);
    return "SIG" + std::to_string(number);
}

// ---- Reading -----------------------------------------------------------

long FdSource::read(char *buf, size_t len) { return ::read(fd_, buf, len); }

// Returns 0 once the view is used up, which Input takes as the end. The constructor raises a chunk
// of 0 to 1 so that a read cannot report the end while bytes remain.
long MemorySource::read(char *buf, size_t len) {
    const size_t n = std::min({len, chunk_, bytes_.size()});
    if (n > 0) std::memcpy(buf, bytes_.data(), n);
    bytes_.remove_prefix(n);
    return static_cast<long>(n);
}

// Hands out buffered bytes first and reads from the source only when they are gone. For a
// 100,000-byte request with 10 bytes buffered, those 10 are copied and the remaining 99,990 are
// read directly; if that read returns 60,000, the last 39,990 go through the buffer. An empty
// request returns Filled without touching the source, so a frame with no payload does not wait for
// the next one.
Fill Input::fill(std::span<char> buffer) {
    size_t done = 0;
    while (done < buffer.size()) {
        if (pos_ < len_) {
            const size_t n = std::min(len_ - pos_, buffer.size() - done);
            std::memcpy(buffer.data() + done, buf_.get() + pos_, n);
            pos_ += n;
            done += n;
            continue;
        }
        // A large payload goes straight into its own buffer rather than
        // through ours.
        const size_t want = buffer.size() - done;
        const bool direct = want >= kBufferBytes;
        if (!direct && !buf_) buf_ = std::make_unique<char[]>(kBufferBytes);
        char *dst = direct ? buffer.data() + done : buf_.get();
        // The internal buffer is fully drained here, so it can be overwritten. A buffered read
        // asks for the full 65,536 bytes even when fewer are wanted, and the surplus serves later
        // calls.
        const long n = source_.read(dst, direct ? want : kBufferBytes);
        if (n < 0) {
            // An interrupted read delivered nothing, so the loop retries with `done` and the
            // buffer positions unchanged.
            if (errno == EINTR) continue;
            return Fill{FillOutcome::Failed, error::Error::last_os_error()};
        }
        if (n == 0) return Fill{FillOutcome::End, {}};
        if (direct) {
            done += static_cast<size_t>(n);
        } else {
            pos_ = 0;
            len_ = static_cast<size_t>(n);
        }
    }
    return Fill{};
}

Decoded<uint32_t> Cursor::u32(std::string_view what) {
    if (remaining() < 4) return Decoded<uint32_t>::fail(ends_inside(what));
    const uint32_t v = get_u32(data_.data() + pos_);
    pos_ += 4;
    return v;
}

// Count and text are consumed together or not at all. If the count says 10 and only 3 bytes
// follow, the position returns to the start of the count.
Decoded<std::string> Cursor::str(std::string_view what) {
    const size_t start = pos_;
    auto count = u32(what);
    if (!count) return Decoded<std::string>::fail(count.detail());
    if (remaining() < *count) {
        pos_ = start;
        return Decoded<std::string>::fail(ends_inside(what));
    }
    std::string out(data_.substr(pos_, *count));
    pos_ += *count;
    return out;
}

// Checks run in wire order, and the first failure stops the read with the rest of the frame still
// unread, so the input cannot be used for another frame afterwards. Input that ends partway
// through a frame gives End, the same status as input that ends between frames. On any status but
// Frame, `frame` may be stale or partly filled.
ReadResult read_frame(Input &input, Frame &frame) {
    auto settle = [](const Fill &f) {
        ReadResult r;
        r.status = f.outcome == FillOutcome::End ? ReadStatus::End : ReadStatus::Failed;
        r.error = f.error;
        return r;
    };
    char head[4];
    if (auto f = input.fill(head); f.outcome != FillOutcome::Filled) return settle(f);
    const uint32_t length = get_u32(head);
    // This check must come before the payload size is computed: a length of 4 minus 5 would wrap
    // to a huge unsigned value.
    if (length < kMinFrameLength) {
        return ReadResult{ReadStatus::ProtocolError,
                          {},
                          "frame length " + std::to_string(length) +
                              " is shorter than its type and id"};
    }
    if (length > kMaxFrameLength) {
        return ReadResult{ReadStatus::ProtocolError,
                          {},
                          "frame length " + std::to_string(length) + " exceeds the " +
                              std::to_string(kMaxFrameLength) + "-byte limit"};
    }
    char type_id[5];
    if (auto f = input.fill(type_id); f.outcome != FillOutcome::Filled) return settle(f);
    frame.type = static_cast<uint8_t>(type_id[0]);
    frame.id = get_u32(type_id + 1);
    // One range test suffices because the request types run without gaps from 0x01 to 0x08.
    if (frame.type < kSpawn || frame.type > kPing) {
        return ReadResult{
            ReadStatus::ProtocolError, {}, "unknown frame type " + hex_byte(frame.type)};
    }
    // Length 5 leaves an empty payload. assign replaces whatever the last frame left and also
    // works on a string that has been moved from.
    frame.payload.assign(length - kMinFrameLength, '\0');
    if (auto f = input.fill(frame.payload); f.outcome != FillOutcome::Filled) return settle(f);
    return ReadResult{};
}

// ---- Decoding ----------------------------------------------------------

std::string hex_byte(uint8_t b) {
    std::string s = "0x";
    s.push_back(kHex[b >> 4]);
    s.push_back(kHex[b & 15]);
    return s;
}

std::string byte_list(std::string_view bytes) {
    std::string s = "[";
    for (size_t i = 0; i < bytes.size(); ++i) {
        if (i > 0) s.append(", ");
        // The cast keeps high bytes positive: 0xff prints as 255, not -1.
        s.append(std::to_string(static_cast<unsigned char>(bytes[i])));
    }
    s.push_back(']');
    return s;
}

std::string frame_error(uint8_t type, uint32_t id, std::string_view detail) {
    std::string s = "frame " + hex_byte(type) + " for id " + std::to_string(id) + ": ";
    s.append(detail);
    return s;
}

// The layout is a flags byte, the file, the cwd if flagged, an argument count with its strings,
// then, if flagged, an environment count with key and value pairs. Each string is a u32 byte count
// and its bytes. For example, 01, 02 00 00 00 "ls", 00 00 00 00 is 11 bytes: piped stdin, file
// "ls", no arguments. The reads must stay in this order, since nothing in the payload marks where
// a field starts.
Decoded<SpawnSpec> decode_spawn(std::string_view payload) {
    using D = Decoded<SpawnSpec>;
    if (payload.empty()) return D::fail(ends_inside("the flags"));
    const auto flags = static_cast<uint8_t>(payload[0]);
    // The known flags are 1, 2 and 4, so every valid combination is at most 7.
    if (flags >= 8) return D::fail("spawn flags " + hex_byte(flags) + " set unknown bits");
    Cursor cur(payload, 1);
    SpawnSpec spec;
    spec.stdin_piped = (flags & kFlagStdinPiped) != 0;

    auto file = cur.str("the file");
    if (!file) return D::fail(file.detail());
    spec.file = std::move(*file);
    if (flags & kFlagCwd) {
        auto cwd = cur.str("the cwd");
        if (!cwd) return D::fail(cwd.detail());
        spec.cwd = std::move(*cwd);
    }
    auto argc = cur.u32("the argument count");
    if (!argc) return D::fail(argc.detail());
    // The count only bounds the loop: memory grows with the strings that
    // are actually there.
    for (uint32_t i = 0; i < *argc; ++i) {
        auto arg = cur.str("an argument");
        if (!arg) return D::fail(arg.detail());
        spec.args.push_back(std::move(*arg));
    }
    if (flags & kFlagEnv) {
        auto envc = cur.u32("the environment count");
        if (!envc) return D::fail(envc.detail());
        // Created before the loop, so a flagged environment with count 0 is an empty list,
        // distinct from no environment at all. Repeated keys are all kept.
        auto &env = spec.env.emplace();
        for (uint32_t i = 0; i < *envc; ++i) {
            auto key = cur.str("an environment key");
            if (!key) return D::fail(key.detail());
            auto value = cur.str("an environment value");
            if (!value) return D::fail(value.detail());
            env.emplace_back(std::move(*key), std::move(*value));
        }
    }
    // Bytes left over mean the counts and the payload size disagree, so the whole request is
    // refused.
    if (cur.remaining() != 0) {
        return D::fail("spawn payload has " + std::to_string(cur.remaining()) + " trailing bytes");
    }
    return spec;
}

Decoded<int> decode_selector(std::string_view payload) {
    // Wire values 1 and 2 become indexes 0 and 1. Any other byte or payload size fails and is
    // listed in full: a lone 3 reads "[3]", an empty payload "[]".
    if (payload.size() == 1 && (payload[0] == 1 || payload[0] == 2)) return payload[0] - 1;
    return Decoded<int>::fail("bad stream selector " + byte_list(payload));
}

std::string decode_signal_name(std::string_view payload) { return utf8::decode_lossy(payload); }

// Works byte by byte. Inside the switch, `continue` moves on to the next byte of the text, while
// `break` goes on to the control check. Multi-byte UTF-8 characters other than C1 controls are
// copied unchanged.
std::string quote_name(std::string_view text) {
    std::string out = "\"";
    for (size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        switch (c) {
        case '"':
            out.append("\\\"");
            continue;
        case '\\':
            out.append("\\\\");
            continue;
        case '\n':
            out.append("\\n");
            continue;
        case '\r':
            out.append("\\r");
            continue;
        case '\t':
            out.append("\\t");
            continue;
        default:
            break;
        }
        unsigned control = 0x100;
        if (c < 0x20 || c == 0x7f) {
            control = c;
        } else if (c == 0xc2 && i + 1 < text.size()) {
            // U+0080..U+009F, the C1 controls, in their two-byte form.
            const auto next = static_cast<unsigned char>(text[i + 1]);
            if (next >= 0x80 && next <= 0x9f) {
                control = next;
                ++i;
            }
        }
        if (control != 0x100) {
            out.append("\\u{");
            append_hex(out, control);
            out.push_back('}');
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
    out.push_back('"');
    return out;
}

std::string unknown_signal_line(std::string_view text) {
    return "spawn server ignored kill with unknown signal " + quote_name(text) + "\n";
}

} // namespace spawn_server::protocol
