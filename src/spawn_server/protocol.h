#pragma once
// The spawn server's wire format: frames of a little-endian u32 length (the
// bytes that follow it: 5 + payload), a u8 type, a little-endian u32 id and
// the payload, on standard input (requests) and standard output (events).
//
// Everything here works on memory or on an `Input` over any byte source, so
// the frame reader and the decoders run without a process around them. No
// function reserves memory from a count read off the wire: a payload is
// allocated at its announced size (at most 16,777,211 bytes) only once its
// length has passed the limit, and a spawn payload's argument and
// environment counts only bound a loop that fails at the first missing
// string.

#include "base/error.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace spawn_server::protocol {

// Frame limits. A request's length lies in [5, 16,777,216]; events have no
// limit, the largest being a data event of 65,536 payload bytes.
inline constexpr uint32_t kMinFrameLength = 5;
inline constexpr uint32_t kMaxFrameLength = 16'777'216;
inline constexpr size_t kHeaderBytes = 9;
inline constexpr size_t kMaxDataPayload = 65'536;

// Request types.
inline constexpr uint8_t kSpawn = 0x01;
inline constexpr uint8_t kStdin = 0x02;
inline constexpr uint8_t kCloseStdin = 0x03;
inline constexpr uint8_t kSignal = 0x04;
inline constexpr uint8_t kPause = 0x05;
inline constexpr uint8_t kResume = 0x06;
inline constexpr uint8_t kStop = 0x07;
inline constexpr uint8_t kPing = 0x08;

// Event types. A data event is kStdoutData plus the stream index.
inline constexpr uint8_t kHello = 0x81;
inline constexpr uint8_t kSpawned = 0x82;
inline constexpr uint8_t kSpawnFailed = 0x83;
inline constexpr uint8_t kStdoutData = 0x84;
inline constexpr uint8_t kStderrData = 0x85;
inline constexpr uint8_t kExit = 0x86;
inline constexpr uint8_t kPong = 0x87;

// Spawn flags.
inline constexpr uint8_t kFlagStdinPiped = 0x01;
inline constexpr uint8_t kFlagCwd = 0x02;
inline constexpr uint8_t kFlagEnv = 0x04;

// The message of a spawn that carries a zero byte in a text the system
// needs as a C string.
inline constexpr std::string_view kNulByteMessage = "nul byte found in provided data";

// The decoded spawn payload. All texts are bytes as they came.
struct SpawnSpec {
    std::string file;
    std::vector<std::string> args; // after argument zero (which is `file`)
    std::optional<std::string> cwd;
    std::optional<std::vector<std::pair<std::string, std::string>>> env; // wire order
    bool stdin_piped = false;
};

// A decoded value or the detail of why decoding failed.
template <class T> class Decoded {
  public:
    Decoded(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    static Decoded fail(std::string detail) {
        return Decoded(std::in_place_index<1>, std::move(detail));
    }
    explicit operator bool() const { return v_.index() == 0; }
    T &operator*() { return std::get<0>(v_); }
    const T &operator*() const { return std::get<0>(v_); }
    T *operator->() { return &std::get<0>(v_); }
    const T *operator->() const { return &std::get<0>(v_); }
    const std::string &detail() const { return std::get<1>(v_); }

  private:
    template <size_t I, class U>
    Decoded(std::in_place_index_t<I> index, U &&u) : v_(index, std::forward<U>(u)) {}
    std::variant<T, std::string> v_;
};

// ---- Encoding ----------------------------------------------------------

// One frame: u32 (5 + payload size), type, id, payload. Checks no limit.
std::string encode_frame(uint8_t type, uint32_t id, std::string_view payload);

// Writes the 9-byte header of a frame whose payload has `payload_bytes`
// bytes into `out`.
void put_header(char *out, uint8_t type, uint32_t id, size_t payload_bytes);

// A JSON scalar of an event: null, an integer or a text.
using JsonScalar = std::variant<std::monostate, int64_t, std::string_view>;
struct JsonMember {
    std::string_view key;
    JsonScalar value;
};

// The compact JSON text of an object, keys in sorted (byte) order.
std::string json_object(std::span<const JsonMember> members);

// encode_frame with the compact JSON text of `object` as payload.
std::string encode_json(uint8_t type, uint32_t id, std::span<const JsonMember> object);

// The events the server writes.
std::string hello_event(int64_t server_pid);
std::string spawned_event(uint32_t id, int64_t pid);
std::string spawn_failed_event(uint32_t id, std::string_view code, std::optional<int> os_errno,
                               std::string_view message);
std::string exit_event(uint32_t id, std::optional<int> code, std::optional<std::string> signal);
std::string pong_event(uint32_t id);

// ---- Code words and signals -------------------------------------------

// The spawn-failed code word of an error: the symbolic name of a known OS
// error number, "ENOENT" for a not-found error without a number, else
// "UNKNOWN".
std::string_view code_word(const error::Error &e);

// The number of a signal name from the protocol's table, by exact,
// case-sensitive comparison of the whole text.
std::optional<int> signal_number(std::string_view name);

// The table name of a signal number, or none when the table has no name
// for it.
std::optional<std::string_view> signal_name(int number);

// The exit event's "signal" text for a signal number: the table name, or
// "SIG" and the number.
std::string exit_signal_text(int number);

// ---- Reading -----------------------------------------------------------

// Where request bytes come from: read(2)-like, returning the byte count,
// 0 at the end, or -1 with errno set.
class Source {
  public:
    virtual ~Source() = default;
    virtual long read(char *buf, size_t len) = 0;
};

// Reads from a descriptor.
class FdSource final : public Source {
  public:
    explicit FdSource(int fd) : fd_(fd) {}
    long read(char *buf, size_t len) override;

  private:
    int fd_;
};

// Reads from memory, at most `chunk` bytes per read (so a test or a fuzz
// target can cut the input anywhere).
class MemorySource final : public Source {
  public:
    explicit MemorySource(std::string_view bytes, size_t chunk = SIZE_MAX)
        : bytes_(bytes), chunk_(chunk == 0 ? 1 : chunk) {}
    long read(char *buf, size_t len) override;

  private:
    std::string_view bytes_;
    size_t chunk_;
};

enum class FillOutcome { Filled, End, Failed };
struct Fill {
    FillOutcome outcome = FillOutcome::Filled;
    error::Error error; // with Failed
};

// A buffered reader in front of a source. Interrupted reads are retried.
class Input {
  public:
    explicit Input(Source &source) : source_(source) {}
    Input(const Input &) = delete;
    Input &operator=(const Input &) = delete;

    // Reads exactly buffer.size() bytes: Filled, End (the input ended before
    // the buffer was full, some bytes arrived or not) or Failed.
    Fill fill(std::span<char> buffer);

  private:
    static constexpr size_t kBufferBytes = 65'536;
    Source &source_;
    std::unique_ptr<char[]> buf_;
    size_t pos_ = 0;
    size_t len_ = 0;
};

inline Fill fill(Input &input, std::span<char> buffer) { return input.fill(buffer); }

// A read position over one payload.
class Cursor {
  public:
    explicit Cursor(std::string_view payload, size_t pos = 0) : data_(payload), pos_(pos) {}

    // Four bytes as a little-endian u32; "spawn payload ends inside {what}"
    // with the position unchanged when fewer remain.
    Decoded<uint32_t> u32(std::string_view what);
    // A u32 byte count (same message) and a copy of that many bytes.
    Decoded<std::string> str(std::string_view what);

    size_t pos() const { return pos_; }
    size_t remaining() const { return data_.size() - pos_; }

  private:
    std::string_view data_;
    size_t pos_;
};

// One request frame as read.
struct Frame {
    uint8_t type = 0;
    uint32_t id = 0;
    std::string payload;
};

enum class ReadStatus { Frame, End, Failed, ProtocolError };
struct ReadResult {
    ReadStatus status = ReadStatus::Frame;
    error::Error error;  // with Failed
    std::string message; // with ProtocolError: the whole protocol-error message
};

// Reads one request frame into `frame`: the length and its limits, type and
// id, the type check (an unknown type's payload is not read), the payload.
ReadResult read_frame(Input &input, Frame &frame);

// ---- Decoding ----------------------------------------------------------

// "0x" and two lower-case hex digits.
std::string hex_byte(uint8_t b);

// "[1, 2]": the bytes as a bracketed decimal list.
std::string byte_list(std::string_view bytes);

// "frame {type} for id {id}: {detail}".
std::string frame_error(uint8_t type, uint32_t id, std::string_view detail);

Decoded<SpawnSpec> decode_spawn(std::string_view payload);

// The stream selector of pause, resume and stop: 0 for standard output,
// 1 for standard error.
Decoded<int> decode_selector(std::string_view payload);

// The signal name as text: invalid UTF-8 sequences become U+FFFD.
std::string decode_signal_name(std::string_view payload);

// The name in double quotes with backslash escapes: \" \\ \n \r \t, and
// \u{hex} for every other C0 control, DEL and C1 control.
std::string quote_name(std::string_view text);

// The standard-error line for a signal name outside the table.
std::string unknown_signal_line(std::string_view text);

} // namespace spawn_server::protocol
