// The OSC parser: turns the payload of one OSC string (the bytes between
// ESC ] and its terminator) into one Command.
//
// The command number is recognised byte by byte with a fixed trie of the
// supported numbers; after its ";" the rest is captured, into a 2,048-byte
// buffer inside the parser for the commands that are always short, or into
// a heap buffer that doubles up to the capture limit for the clipboard,
// kitty and status payloads. At the terminator the command's sub-parser runs
// on the captured bytes in place and fills `command`.
//
// Calling order for one string: reset, then next (or Capture::writeSlice,
// once capturing) for every payload byte in order, then end. What end
// returns stays valid until the next reset. The parser belongs to the thread
// that feeds its stream.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "lib/allocator.h"
#include "stream/osc/command.h"

namespace terminal::osc {

class Parser {
  public:
    static constexpr size_t kInlineBytes = 2048;
    // Clipboard payloads of up to 8 MiB less the terminating NUL.
    static constexpr uint64_t kDefaultCaptureLimit = 8'388'608;

    // Trie positions and special states. The name of a number state is the
    // digit string read so far, and that name is what messages print.
    enum class State : uint8_t {
        start,
        invalid,
        unknown,
        unknown_truncated,
        n0,
        n1,
        n2,
        n3,
        n4,
        n5,
        n6,
        n7,
        n8,
        n9,
        n30,
        n300,
        n3008,
        n10,
        n11,
        n12,
        n13,
        n14,
        n15,
        n16,
        n17,
        n18,
        n19,
        n21,
        n22,
        n52,
        n55,
        n66,
        n72,
        n75,
        n750,
        n7501,
        n77,
        n99,
        n104,
        n105,
        n110,
        n111,
        n112,
        n113,
        n114,
        n115,
        n116,
        n117,
        n118,
        n119,
        n133,
        n552,
        n777,
        n1337,
        n5522,
    };
    static constexpr size_t kStateCount = size_t(State::n5522) + 1;
    static std::string_view stateName(State s);

    enum class WriteResult : uint8_t { ok, overflow };

    class Capture {
      public:
        enum class Storage : uint8_t { fixed, growable };

        // Appends a run of payload bytes: as many as fit under the limit are
        // kept, and overflow is returned when some did not fit. When the
        // buffer cannot grow to take the run, none of it is kept and
        // overflow is returned: the capture ends where the earlier writes
        // left it. The caller applies the parser's overflow rule.
        [[nodiscard]] WriteResult writeSlice(std::span<const uint8_t> bytes);
        // One byte; overflow when it does not fit.
        [[nodiscard]] WriteResult writeByte(uint8_t b);

        std::span<uint8_t> bytes() { return {buf_, len_}; }
        size_t length() const { return len_; }
        size_t capacity() const { return cap_; }
        uint64_t limit() const { return limit_; }
        Storage storage() const { return storage_; }

      private:
        friend class Parser;
        bool grow(size_t new_cap);

        uint8_t *buf_ = nullptr;
        size_t len_ = 0;
        size_t cap_ = 0;
        uint64_t limit_ = 0;
        // The parser's allocator, for growable storage only.
        const lib::allocator::Allocator *alloc_ = nullptr;
        Storage storage_ = Storage::fixed;
    };

    // `alloc` serves growable captures and colour request lists; without one
    // the growable commands fall back to the inline buffer and the colour
    // commands are refused.
    explicit Parser(std::optional<lib::allocator::Allocator> alloc = std::nullopt,
                    uint64_t capture_limit = kDefaultCaptureLimit, uint64_t unknown_limit = 0)
        : alloc(alloc), capture_limit(capture_limit), unknown_limit(unknown_limit) {
        command.kind = Kind::invalid;
    }
    Parser(const Parser &) = delete;
    Parser &operator=(const Parser &) = delete;
    ~Parser() { release(); }

    // Frees what the previous command holds and returns to `start`. The
    // allocator and both limits stay.
    void reset();
    // One payload byte (never the terminator).
    void next(uint8_t b);
    // Finishes the string; `terminator` is the byte that ended it. Null when
    // the string yields no command.
    Command *end(std::optional<uint8_t> terminator);
    // Turns the parser into the capture of an unsupported command (whose
    // text starts with the digits read so far), or into `invalid` when such
    // commands are not kept.
    void unknownOrInvalid(uint8_t b, bool write_byte);
    // What happens when the capture cannot take a byte: an unknown command
    // keeps what it has and is marked truncated; any other becomes invalid.
    void overflow();

    bool capturing() const { return has_capture_; }
    Capture *capture() { return has_capture_ ? &capture_ : nullptr; }

    // Sub-parser helpers: the captured payload, and the payload with a NUL
    // appended (false when the NUL does not fit).
    std::span<uint8_t> payload() { return has_capture_ ? capture_.bytes() : std::span<uint8_t>(); }
    bool terminate();
    // Marks the payload refused: `invalid`, and end returns null.
    Command *reject() {
        state = State::invalid;
        return nullptr;
    }

    // The allocator and the limits may change only between strings (after
    // reset): a growable capture and a request list are freed with the
    // allocator that made them.
    std::optional<lib::allocator::Allocator> alloc;
    uint64_t capture_limit;
    // Bytes kept of an unsupported command; 0 drops such commands.
    uint64_t unknown_limit;
    Command command;
    State state = State::start;

  private:
    void startFixed(uint64_t limit);
    void startGrowable();
    void release();
    Command *buildUnknown(std::optional<uint8_t> terminator);
    Command *dispatch(std::optional<uint8_t> terminator);

    bool has_capture_ = false;
    Capture capture_;
    uint8_t inline_[kInlineBytes];
};

// Whether a terminator byte makes replies end in BEL.
inline Terminator terminatorOf(std::optional<uint8_t> t) {
    return t && *t == 0x07 ? Terminator::bel : Terminator::st;
}

} // namespace terminal::osc
