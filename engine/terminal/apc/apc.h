// The APC demultiplexer: decides from the first bytes of an application
// program command string (SOS and PM strings are routed the same way) which
// protocol it belongs to, collects it under that protocol's rules and byte
// limit, and at its end turns it into one Command and dispatches it.
//
//   "G" first          a kitty graphics command, parsed while it arrives
//   "25a1;" first      a glyph protocol request
//   anything else      an unknown sequence, reported to the host when
//                      collection is on (unknown_max_bytes > 0)
//
// The stream handler owns one Handler and calls start, feed or feedSlice for
// the payload, and end. Runs of payload (feedSlice) have exactly the outcome
// of feeding their bytes one by one, limit crossings included. The limits
// and switches are copied into a protocol's state when it is identified, so
// changing them never affects a string in progress.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "kitty/byte_list.h"
#include "kitty/graphics_command.h"
#include "lib/allocator.h"
#include "lib/error.h"
#include "terminal/apc/glyph.h"

namespace terminal::apc {

inline constexpr std::string_view kLogScope = "terminal_apc";
// + "error." and the error's name.
inline constexpr std::string_view kKittyProtocolError = "kitty graphics protocol error: ";
inline constexpr std::string_view kGlyphProtocolError = "glyph protocol error: ";

inline constexpr uint64_t kDefaultKittyMaxBytes = 68'157'440;
inline constexpr uint64_t kDefaultGlyphMaxBytes = 1'048'576;

// A completed kitty graphics command: what the completion made of the
// parser's keys and payload. Only the record of `action` is meaningful.
struct KittyCommand {
    kitty::graphics_command::Action action = kitty::graphics_command::Action::transmit;
    // 0 reply unless nothing identifies the image, 1 failures only, 2 never.
    uint8_t quiet = 0;
    // Keys i, I and p as sent, whatever the action's record keeps of them.
    uint32_t image_id = 0;
    uint32_t image_number = 0;
    uint32_t placement_id = 0;
    // The decoded payload, owned; empty when the string had none.
    kitty::ByteList data;
    kitty::graphics_command::Transmission transmission;
    kitty::graphics_command::DisplayRequest display;
    kitty::graphics_command::DeleteRequest delete_;
    kitty::graphics_command::FrameLoadRequest frame;
    kitty::graphics_command::AnimationControlRequest control;
    kitty::graphics_command::FrameComposeRequest compose;
};

// An unknown sequence being collected: at most `max_bytes` kept, the rest
// only counted through `truncated`.
struct UnknownBuilder {
    kitty::ByteList bytes;
    lib::allocator::Allocator alloc;
    uint64_t max_bytes = 0;
    // At least one byte was not kept.
    bool truncated = false;

    void append(std::span<const uint8_t> more);
};

// The result of a string's end.
struct Command {
    enum class Kind : uint8_t { kitty, glyph, unknown };
    Kind kind = Kind::unknown;
    KittyCommand kitty;
    glyph::Request glyph;
    struct Unknown {
        kitty::ByteList bytes;
        bool truncated = false;
    } unknown;

    // Frees the owned memory: the kitty payload, the glyph request bytes,
    // the unknown bytes.
    void deinit(const lib::allocator::Allocator &alloc);
};

// What the end of a string reaches outside the demultiplexer: the stream
// handler that owns it implements this.
class Host {
  public:
    // The active screen's allocator; the glossary's memory comes from it.
    virtual lib::allocator::Allocator allocator() = 0;
    virtual glyph::Glossary &glossary() = 0;
    // Sets the terminal's glyph-change flag.
    virtual void glyphsChanged() = 0;
    // One whole reply to the program; `reply.data()[reply.size()]` is a zero
    // byte that is not counted. Dropped when no write-pty effect is set.
    virtual void writePty(std::span<const uint8_t> reply) = 0;
    // The unknown-sequence effect with kind APC; skipped when not set.
    virtual void unknownSequence(std::span<const uint8_t> bytes, bool truncated) = 0;
    // Completion of a kitty graphics string from its parser's state, keys
    // and payload (the payload may be taken). An error is logged by the
    // demultiplexer and gives no command.
    [[nodiscard]] virtual lib::Result<KittyCommand>
    kittyComplete(kitty::graphics_command::Parser &parser) = 0;
    // Execution of a completed command of a terminated string, with its
    // reply.
    virtual void kittyExecute(KittyCommand &command) = 0;

  protected:
    ~Host() = default;
};

class Handler {
  public:
    enum class State : uint8_t { inactive, ignore, identify, kitty, glyph, unknown };

    Handler() = default;
    Handler(const Handler &) = delete;
    Handler &operator=(const Handler &) = delete;
    ~Handler() { release(); }

    // apc_start: frees what the current string holds and starts identifying.
    void start();
    // One payload byte. `alloc` is the active screen's allocator; the
    // protocol states keep it for their buffers. Failures are logged and
    // turn the state into `ignore`.
    void feed(const lib::allocator::Allocator &alloc, uint8_t byte);
    // A run of payload bytes, with the outcome of feeding them one by one.
    void feedSlice(const lib::allocator::Allocator &alloc, std::span<const uint8_t> bytes);
    // apc_end. `terminated` is false for a string cut off by CAN, SUB or a
    // C1 control: its command is built (and its errors logged) but dropped.
    void end(bool terminated, Host &host);

    // Option 20: both payload limits; none restores both defaults.
    void setPayloadLimits(std::optional<uint64_t> bytes);
    // Option 21: the kitty payload limit alone; none restores its default.
    void setKittyLimit(std::optional<uint64_t> bytes);
    // Option 25: the glyph switch. Off (or none) also empties the glossary,
    // even when the protocol was off already.
    void setGlyphEnabled(std::optional<bool> on, glyph::Glossary &glossary,
                         const lib::allocator::Allocator &alloc);
    // Option 37: bytes kept of an unknown sequence; none or 0 stops
    // collecting them.
    void setUnknownMaxBytes(std::optional<uint64_t> bytes) {
        unknown_max_bytes = bytes.value_or(0);
    }

    State state() const { return state_; }
    uint64_t kittyLimit() const { return kitty_max_set ? kitty_max_bytes : kDefaultKittyMaxBytes; }
    uint64_t glyphLimit() const { return glyph_max_set ? glyph_max_bytes : kDefaultGlyphMaxBytes; }

    // Settings; they survive every string.
    uint64_t unknown_max_bytes = 0;
    uint64_t kitty_max_bytes = kDefaultKittyMaxBytes;
    uint64_t glyph_max_bytes = kDefaultGlyphMaxBytes;
    bool kitty_max_set = true;
    bool glyph_max_set = true;
    bool kitty_enabled = true;
    bool glyph_enabled = false;

  private:
    void identify(const lib::allocator::Allocator &alloc, uint8_t byte);
    void beginUnknown(const lib::allocator::Allocator &alloc, std::span<const uint8_t> prefix,
                      std::span<const uint8_t> extra);
    void glyphAppend(std::span<const uint8_t> bytes);
    void kittyFailed(lib::Error e);
    // Frees what the state holds and returns to `inactive`.
    void release();

    State state_ = State::inactive;
    uint8_t prefix_len_ = 0;
    uint8_t prefix_[4] = {};
    // The allocator of the current string's buffers.
    lib::allocator::Allocator alloc_;
    kitty::graphics_command::Parser kitty_;
    kitty::ByteList glyph_;
    uint64_t glyph_limit_ = 0;
    UnknownBuilder unknown_;
};

} // namespace terminal::apc
