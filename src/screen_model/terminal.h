#pragma once
// The daemon's owner of one engine terminal: creates it with the model's
// fixed limits, feeds it bytes only through the DECCOLM guard, and offers
// the few reads the line numbering and the captures need. Every call goes
// through the exported engine interface; engine result codes come back
// unchanged. Every engine buffer is copied at once and released.
//
// A terminal, its guard and its tracked references belong to one thread at
// a time.

#include "screen_model/deccolm.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

struct RezededTerminal;
struct RezededTrackedGridRef;

namespace screen_model::terminal {

// An engine result code (always negative).
struct LibraryCode {
    int32_t code = 0;
    bool operator==(const LibraryCode &) const = default;
};

// A value or the engine result code that prevented it. Unwrapping a failure
// is a broken invariant: a panic.
[[noreturn]] void unwrapped_failure(LibraryCode e);

template <class T> class [[nodiscard]] Result {
  public:
    Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    Result(LibraryCode e) : v_(std::in_place_index<1>, e) {}

    bool has_value() const { return v_.index() == 0; }
    explicit operator bool() const { return has_value(); }
    LibraryCode error() const { return has_value() ? LibraryCode{} : std::get<1>(v_); }
    T &value() {
        if (!has_value()) unwrapped_failure(std::get<1>(v_));
        return std::get<0>(v_);
    }
    const T &value() const {
        if (!has_value()) unwrapped_failure(std::get<1>(v_));
        return std::get<0>(v_);
    }
    T &operator*() { return value(); }
    const T &operator*() const { return value(); }
    T *operator->() { return &value(); }
    const T *operator->() const { return &value(); }

  private:
    std::variant<T, LibraryCode> v_;
};

template <> class [[nodiscard]] Result<void> {
  public:
    Result() = default;
    Result(LibraryCode e) : failed_(true), e_(e) {}
    bool has_value() const { return !failed_; }
    explicit operator bool() const { return !failed_; }
    LibraryCode error() const { return e_; }

  private:
    bool failed_ = false;
    LibraryCode e_;
};

// The engine's "no value" answer: a tracked reference whose row is gone.
inline constexpr int32_t kNoValue = -4;
inline constexpr int32_t kInvalidValue = -2;

// Limits every model terminal is created with.
inline constexpr uint64_t kScrollbackRows = 5'750;
inline constexpr uint64_t kContinuationMaxBytes = 65'536;

// A wrap-flag read covers at most this many rows of one page at a time.
inline constexpr uint32_t kWrapChunkRows = 256;

struct Cursor {
    uint16_t col = 0;
    uint16_t row = 0;
    bool operator==(const Cursor &) const = default;
};

// A cell of the screen space: history and active area together, row 0 the
// oldest row kept.
struct Corner {
    uint16_t col = 0;
    uint32_t row = 0;
};

// Rendered bytes as text: valid UTF-8 unchanged, otherwise every invalid
// sequence replaced by U+FFFD.
[[nodiscard]] std::string library_text(std::string bytes);

// Copies an engine buffer into daemon memory and releases the engine's
// (default allocator). A null pointer gives an empty buffer.
[[nodiscard]] std::string take_library_bytes(uint8_t *ptr, size_t len);

class Terminal;

// A grid reference the engine keeps on its cell through scrolling, trimming
// and reflow. Freed with the value, before or after its terminal.
class TrackedRef {
  public:
    TrackedRef() = default;
    TrackedRef(TrackedRef &&other) noexcept : ref_(other.ref_) { other.ref_ = nullptr; }
    TrackedRef &operator=(TrackedRef &&other) noexcept;
    TrackedRef(const TrackedRef &) = delete;
    TrackedRef &operator=(const TrackedRef &) = delete;
    ~TrackedRef() { reset(); }

    // A reference at column 0 of a screen row.
    [[nodiscard]] static Result<TrackedRef> track(Terminal &terminal, uint32_t row);
    // Moves the reference to column 0 of another screen row.
    [[nodiscard]] Result<void> set(Terminal &terminal, uint32_t row);
    // The screen row it stands on now; kNoValue once its row was removed.
    [[nodiscard]] Result<uint32_t> row() const;

    explicit operator bool() const { return ref_ != nullptr; }
    void reset();

  private:
    RezededTrackedGridRef *ref_ = nullptr;
};

class Terminal {
  public:
    // A terminal of cols x rows (0 counts as 1) with no scrollback byte
    // limit, 5,750 scrollback rows, continuation tracking up to 65,536
    // bytes, no kitty image storage and grapheme clustering on.
    [[nodiscard]] static Result<Terminal> create(uint16_t cols, uint16_t rows);
    // Takes ownership of an engine terminal made elsewhere (a decoded
    // snapshot), behind a fresh DECCOLM guard.
    [[nodiscard]] static Terminal adopt(RezededTerminal *handle) { return Terminal(handle); }

    Terminal(Terminal &&other) noexcept;
    Terminal &operator=(Terminal &&other) noexcept;
    Terminal(const Terminal &) = delete;
    Terminal &operator=(const Terminal &) = delete;
    ~Terminal();

    // The only way bytes reach the terminal: through the DECCOLM guard.
    void write(std::span<const uint8_t> bytes);
    void write(std::string_view bytes) {
        write(std::span(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size()));
    }

    [[nodiscard]] Result<void> resize(uint16_t cols, uint16_t rows);

    // The cursor in the active area.
    [[nodiscard]] Result<Cursor> cursor();
    [[nodiscard]] Result<uint16_t> cols();
    [[nodiscard]] Result<uint16_t> rows();
    // Rows held by the active screen: history and active area.
    [[nodiscard]] Result<uint64_t> total_rows();
    [[nodiscard]] Result<bool> alternate_active();
    // The parser is at ground with no partial UTF-8 character.
    [[nodiscard]] Result<bool> parser_at_ground();
    [[nodiscard]] Result<bool> mode(uint16_t mode);

    // The whole terminal rendered in a format (plain 0, VT 1, HTML 2).
    [[nodiscard]] Result<std::string> format(uint32_t format, uint32_t extras, bool join_soft_wraps,
                                             bool trim_trailing_spaces);
    // The plain text of the selection between two cells.
    [[nodiscard]] Result<std::string>
    selected_text(Corner first, Corner second, bool join_soft_wraps, bool trim_trailing_spaces);
    // Appends, for every screen row in [start, end), whether it is
    // soft-wrapped onto the next row.
    [[nodiscard]] Result<void> read_wraps(uint32_t start, uint32_t end,
                                          std::vector<uint8_t> &flags);
    // Whether a screen row continues a soft-wrapped row above it.
    [[nodiscard]] Result<bool> continues_row(uint32_t row);

    RezededTerminal *handle() const { return handle_; }

  private:
    explicit Terminal(RezededTerminal *handle) : handle_(handle) {}

    RezededTerminal *handle_ = nullptr;
    deccolm::DeccolmGuard guard_;
};

} // namespace screen_model::terminal
