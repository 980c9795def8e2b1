#pragma once
// The DECCOLM guard: the one door through which bytes reach a model
// terminal.
//
// The model's width must follow the PTY geometry the daemon sets. A program
// could otherwise switch the model to 80 or 132 columns with DEC private
// mode 3, which the engine honours only while DEC private mode 40 (allow
// column switching) is set. The guard follows the byte stream with a small
// parser of its own, lets every DEC private mode set that names 40 through
// and turns 40 off again straight after it, and drops from such a sequence
// every 3 that would take effect after the 40.
//
// The guard's parser tracks the engine's parser exactly as far as it
// matters for one question: where does a control sequence begin? The engine
// starts one on ESC '[' anywhere, and on a raw 0x9B in every state but
// ground (where the byte is UTF-8 text), OSC strings and DCS pass-through
// (where it is payload). So the guard follows escape intermediates, DCS
// headers and SOS/PM/APC strings too; OSC strings and DCS pass-through and
// ignore behave as ground for it.
//
// A guard and its terminal belong to one thread at a time.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace screen_model::deccolm {

// DEC private mode "allow column switching".
inline constexpr uint16_t kAllowColumnSwitching = 40;
// DEC private mode DECCOLM (80/132 columns).
inline constexpr uint16_t kColumnMode = 3;
// Parameters a control sequence carries at most (the engine drops longer
// ones whole).
inline constexpr size_t kMaxParams = 24;

// Where the guard's bytes and mode changes go: the engine terminal in the
// daemon, a recorder in tests.
class Sink {
  public:
    virtual ~Sink() = default;
    // Feeds bytes to the terminal's stream (never called with none).
    virtual void vt_write(std::span<const uint8_t> bytes) = 0;
    // Sets the current value of mode 40 to off, with no side effect.
    virtual void allow_column_switching_off() = 0;
    // Whether mode 40 is on now. Read after every guarded write as a
    // backstop; a sink that cannot tell answers false.
    virtual bool allow_column_switching_on() = 0;
};

class DeccolmGuard {
  public:
    DeccolmGuard() = default;

    // Passes one chunk on to the sink: one `vt_write` for the whole chunk
    // unless a sequence setting mode 40 splits it. Every byte reaches the
    // sink once and in order, except the bytes of a sequence that is
    // rewritten without its DECCOLM requests. Afterwards mode 40 is off.
    void write(std::span<const uint8_t> chunk, Sink &sink);
    void write(std::string_view chunk, Sink &sink) {
        write(std::span(reinterpret_cast<const uint8_t *>(chunk.data()), chunk.size()), sink);
    }

    // The same with every byte taken one at a time by the plain rules, no
    // search for ESC and no skipping of whole sequences. `write` must have
    // exactly its effect; tests and the fuzzer compare the two.
    void write_bytewise(std::span<const uint8_t> chunk, Sink &sink);
    void write_bytewise(std::string_view chunk, Sink &sink) {
        write_bytewise(std::span(reinterpret_cast<const uint8_t *>(chunk.data()), chunk.size()),
                       sink);
    }

  private:
    // The guard's view of the engine's parser states. `ground` stands for
    // the engine's ground, OSC string, DCS pass-through and DCS ignore: a
    // 0x9B does not start a control sequence in any of them, and each is
    // left only for escape (ESC) or ground (CAN, SUB, BEL for OSC).
    enum class State : uint8_t {
        ground,
        escape,
        escape_intermediate,
        control_sequence,
        dcs_entry,
        dcs_param,
        dcs_intermediate,
        string, // SOS, PM, APC
    };

    // Sub-states of a control sequence.
    enum class Sub : uint8_t {
        entry = 0,       // right after the introducer
        private_set = 1, // after a "?" marker: parameters are read
        other = 2,       // of no interest until the final byte
    };

    static constexpr size_t kNoStart = SIZE_MAX;

    template <bool kFast> void run(std::span<const uint8_t> chunk, Sink &sink);
    // The fast walk of p[i, n): text, string payloads and the sequences
    // that need nothing skipped whole, every other byte stepped.
    void track(const uint8_t *p, size_t i, size_t n, size_t &flush, Sink &sink);
    // One byte by the plain rules; may flush and act on a final byte.
    void step(const uint8_t *p, size_t i, size_t &flush, Sink &sink);
    void control_byte(const uint8_t *p, size_t i, size_t &flush, Sink &sink);
    void begin_control_sequence(size_t start, bool cancel_first);
    void act(const uint8_t *p, size_t final_at, size_t first_40, size_t &flush, Sink &sink);

    State state_ = State::ground;
    // Where the escape or control sequence began in the current chunk, or
    // kNoStart when it began in an earlier one.
    size_t start_ = kNoStart;

    // The control sequence being read.
    std::array<uint16_t, kMaxParams> params_{};
    uint8_t param_count_ = 0;
    uint16_t current_ = 0;
    bool digit_seen_ = false;
    bool colon_seen_ = false;
    Sub sub_ = Sub::entry;
    // A raw 0x9B began the sequence inside a DCS header or a SOS/PM/APC
    // string, where the engine would not have executed the control bytes
    // that the rewrite replays: the rewrite abandons that state first.
    bool cancel_first_ = false;

    // C0 bytes met inside the current sequence in the current chunk; the
    // engine executes them there, so a rewrite replays them.
    std::string controls_;
    // The bytes a rewrite writes in place of a sequence.
    std::string rewrite_;
};

} // namespace screen_model::deccolm
