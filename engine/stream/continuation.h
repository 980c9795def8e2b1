// The continuation: the bytes of an escape sequence or UTF-8 character that
// a write left open, kept so that a snapshot or a repaint can carry a
// sequence cut at an arbitrary byte and replay it into a fresh stream.
//
// `Tracker` is the stream's record of those bytes (updated after every
// write while enabled); `BoundaryScanner` is a stand-alone copy of the
// parser, without handler or terminal, that says of each byte whether it
// only builds up pending state, commits something, or commits without
// changing any state. The tracker writes its bytes out through two scanner
// passes in the one canonical form that the snapshot codec accepts:
//   - a sequence: one ESC first and no other, no 8-bit introducer, leaving
//     the scanner outside ground, every byte pending; or
//   - a character: one to three bytes whose first is the only UTF-8 lead
//     byte, leaving the scanner in ground mid-character, every byte pending.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "lib/allocator.h"
#include "lib/error.h"
#include "lib/writer.h"
#include "stream/osc/parser.h"
#include "stream/parser.h"

namespace terminal::stream_continuation {

enum class ByteClass : uint8_t {
    // Starts or continues a sequence or a character, or carries string
    // data; commits nothing.
    pending = 0,
    // Commits something (a character, a control that changes state, a
    // dispatch, the end of a string) or follows a broken character.
    commit = 1,
    // Commits an action that leaves the parser and the decoder exactly as
    // they were (a C0 control inside a CSI): replaying it would run it twice.
    ignorable = 2,
};

class BoundaryScanner {
  public:
    // OSC captures are checked against the stream's limit but never leave
    // the inline buffer: the scanner has no allocator.
    static constexpr uint64_t kOscCaptureLimit = 8'388'608;

    BoundaryScanner() : osc_(std::nullopt, kOscCaptureLimit, 0) {}
    BoundaryScanner(const BoundaryScanner &) = delete;
    BoundaryScanner &operator=(const BoundaryScanner &) = delete;

    ByteClass next(uint8_t b);

    // Set by the last `next` when its byte was an 8-bit introducer that
    // entered the state it introduces: the 7-bit character standing for it
    // ("P", "X", "[", "]", "^", "_").
    bool introducerValid() const { return introducer_valid_; }
    uint8_t introducer() const { return introducer_; }

    const Parser &parser() const { return parser_; }
    uint8_t utf8State() const { return utf8_state_; }
    uint32_t utf8Codepoint() const { return utf8_codepoint_; }
    bool inGround() const { return parser_.state == Parser::State::ground; }
    bool midCharacter() const { return utf8_state_ != 0; }

  private:
    ByteClass ground(uint8_t b);
    ByteClass outsideGround(uint8_t b);
    void enterEscape() {
        parser_.clear();
        parser_.state = Parser::State::escape;
    }

    osc::Parser osc_;
    Parser parser_;
    uint32_t utf8_codepoint_ = 0;
    uint8_t utf8_state_ = 0;
    uint8_t introducer_ = 0;
    bool introducer_valid_ = false;
};

// The stream's continuation record. While disabled every field is zero.
class Tracker {
  public:
    Tracker() = default;
    Tracker(const Tracker &) = delete;
    Tracker &operator=(const Tracker &) = delete;
    ~Tracker() { disable(); }

    // Capacity of the first buffer for a maximum: min(max, 4096) and half of
    // it again, plus 128.
    static size_t firstCapacity(uint64_t max_bytes);

    // Sets the most bytes held. 0 disables tracking (frees and zeroes);
    // above 0 while enabled only changes the maximum, dropping the held
    // bytes into overflow when they no longer fit; above 0 while disabled
    // enables it with a first buffer from `alloc` (an empty one of
    // capacity 0 when that fails). A tracker enabled in the middle of a
    // sequence or character never saw its start, so it starts in overflow.
    void setMaximum(const lib::allocator::Allocator &alloc, uint64_t max_bytes, bool in_ground,
                    bool mid_character);
    void disable();

    // Records what the write of `bytes` left open, given the state the
    // stream reached after it. Never fails.
    // The common case (back in ground, nothing pending) is inline: the
    // step runs after every write, however small.
    void track(std::span<const uint8_t> bytes, bool in_ground, bool mid_character) {
        if (in_ground && !mid_character) {
            len_ = 0;
            overflow_ = false;
            return;
        }
        if (enabled_) trackOpen(bytes, in_ground);
    }

    // The held bytes in canonical form. ContinuationDisabled,
    // ContinuationUnavailable (overflow), or the writer's failure; what was
    // written before a writer failure stays written.
    [[nodiscard]] lib::Status write(lib::Writer &out) const;

    bool enabled() const { return enabled_; }
    bool overflow() const { return overflow_; }
    uint64_t maximum() const { return max_bytes_; }
    std::span<const uint8_t> held() const { return {ptr_, len_}; }
    size_t capacity() const { return cap_; }

  private:
    // A write that left a sequence or a character open.
    void trackOpen(std::span<const uint8_t> bytes, bool in_ground);
    // Replaces the held bytes with `bytes`, or drops into overflow.
    void replace(std::span<const uint8_t> bytes);
    void append(std::span<const uint8_t> bytes);
    void lose() {
        len_ = 0;
        overflow_ = true;
    }
    bool reserve(size_t n);

    lib::allocator::Allocator alloc_;
    uint64_t max_bytes_ = 0;
    uint8_t *ptr_ = nullptr;
    size_t len_ = 0;
    size_t cap_ = 0;
    bool overflow_ = false;
    bool enabled_ = false;
};

// Position just after the last ESC in `bytes`, searched backwards 64 bytes
// at a time; 0 when there is none.
size_t lastEscEnd(std::span<const uint8_t> bytes);

} // namespace terminal::stream_continuation
