/*
 * Wraps an engine terminal handle in a movable owner and turns the engine's result codes into
 * Result values. Output enters through Terminal::write, which passes it through the
 * column-switching guard before the engine sees it. Text comes back out through a short-lived
 * formatter whose buffer is copied and then released to the engine. Row-level reads go through
 * grid references, looked up anew on each call, while TrackedRef holds one that the engine keeps.
 * A Terminal is configured fully in create or not returned at all.
 */
#include "screen_model/terminal.h"

#include "base/panic.h"
#include "base/utf8.h"

#include <rezeded.h>

#include <algorithm>
#include <string>
#include <utility>

namespace screen_model::terminal {

// Reaching this means an error was unwrapped as if it were a value, so it panics with the engine's
// code instead of going on.
void unwrapped_failure(LibraryCode e) {
    panic::panic("unwrapped an engine result " + std::to_string(e.code));
}

namespace {

constexpr uint16_t kGraphemeClustering = 2027;

Result<void> check(int code) {
    if (code != REZEDED_RESULT_SUCCESS) return LibraryCode{code};
    return {};
}

// The engine writes through an untyped pointer, so T must be exactly the type that goes with the
// key: the calls below use uint16_t for columns and rows, but uint64_t for total rows. A wrong
// width would compile and corrupt the value or the stack.
template <typename T> Result<T> get(RezededTerminal *t, uint32_t key) {
    T value{};
    const int code = rezeded_terminal_get(t, key, &value);
    if (code != REZEDED_RESULT_SUCCESS) return LibraryCode{code};
    return value;
}

RezededPoint screen_point(uint16_t col, uint32_t row) {
    return RezededPoint{REZEDED_POINT_SCREEN, RezededCoordinate{col, row}};
}

// The guard's door into the engine terminal.
class EngineSink final : public deccolm::Sink {
  public:
    // Borrows the handle without owning it, so a sink must not outlive the terminal or be kept
    // across a move of it.
    explicit EngineSink(RezededTerminal *t) : t_(t) {}
    void vt_write(std::span<const uint8_t> bytes) override {
        rezeded_terminal_vt_write(t_, bytes.data(), bytes.size());
    }
    void allow_column_switching_off() override {
        // The interface returns nothing here, so a refusal by the engine is dropped on purpose by
        // the cast.
        const RezededModeValue off{deccolm::kAllowColumnSwitching, false};
        (void)rezeded_terminal_set(t_, REZEDED_TERMINAL_SET_MODE, &off);
    }
    bool allow_column_switching_on() override {
        RezededModeValue mode{deccolm::kAllowColumnSwitching, false};
        // A failed query reads as off, the same as a mode that is not set.
        return rezeded_terminal_get(t_, REZEDED_TERMINAL_GET_MODE, &mode) ==
                   REZEDED_RESULT_SUCCESS &&
               mode.value;
    }

  private:
    RezededTerminal *t_;
};

// Frees a formatter on every path.
struct FormatterHolder {
    // Starts null because open_formatter can fail before the engine stores a formatter; the
    // destructor then passes null to the free function.
    RezededFormatter *f = nullptr;
    ~FormatterHolder() { rezeded_formatter_free(f); }
};

// A formatter over the whole terminal in `format`, with the two line options
// set; `f` frees it whatever happens.
Result<void> open_formatter(FormatterHolder &f, RezededTerminal *handle, uint32_t format,
                            bool join_soft_wraps, bool trim_trailing_spaces) {
    const int code = rezeded_formatter_terminal_new(nullptr, &f.f, handle);
    if (code != REZEDED_RESULT_SUCCESS) return LibraryCode{code};
    // Success with no formatter becomes an error here, so the option calls below and render can
    // rely on a non-null one.
    if (f.f == nullptr) return LibraryCode{kInvalidValue};
    if (auto r = check(rezeded_formatter_set(f.f, REZEDED_FORMATTER_FORMAT, &format)); !r) return r;
    if (auto r =
            check(rezeded_formatter_set(f.f, REZEDED_FORMATTER_JOIN_SOFT_WRAPS, &join_soft_wraps));
        !r)
        return r;
    return check(
        rezeded_formatter_set(f.f, REZEDED_FORMATTER_TRIM_TRAILING_SPACES, &trim_trailing_spaces));
}

Result<std::string> render(RezededFormatter *f) {
    uint8_t *out = nullptr;
    size_t len = 0;
    // The null allocator must match the one take_library_bytes hands to rezeded_free, since that
    // call releases this buffer.
    const int code = rezeded_formatter_format_alloc(f, nullptr, &out, &len);
    if (code != REZEDED_RESULT_SUCCESS) return LibraryCode{code};
    return take_library_bytes(out, len);
}

} // namespace

std::string library_text(std::string bytes) {
    // Valid text is returned in the memory it came in; only invalid bytes pay for a decoded copy.
    if (utf8::valid(bytes)) return bytes;
    return utf8::decode_lossy(bytes);
}

std::string take_library_bytes(uint8_t *ptr, size_t len) {
    // A null buffer yields an empty string and there is nothing to free. Otherwise ownership
    // passes to this function, and the caller must not touch the pointer afterwards.
    if (ptr == nullptr) return {};
    std::string out(reinterpret_cast<const char *>(ptr), len);
    rezeded_free(nullptr, ptr, len);
    return out;
}

// ---- TrackedRef ----

TrackedRef &TrackedRef::operator=(TrackedRef &&other) noexcept {
    // The self check matters: without it reset would free the reference that is about to be taken
    // over.
    if (this != &other) {
        reset();
        ref_ = std::exchange(other.ref_, nullptr);
    }
    return *this;
}

// Nulling the pointer after the free makes a second reset, or a set or row call after it, see an
// empty reference instead of a freed one.
void TrackedRef::reset() {
    rezeded_tracked_grid_ref_free(ref_);
    ref_ = nullptr;
}

Result<TrackedRef> TrackedRef::track(Terminal &terminal, uint32_t row) {
    TrackedRef out;
    // The engine writes straight into the owner's field, so there is no moment when a new
    // reference belongs to nobody. Tracking starts at column 0 of the row.
    const int code =
        rezeded_terminal_grid_ref_track(terminal.handle(), &out.ref_, screen_point(0, row));
    if (code != REZEDED_RESULT_SUCCESS) return LibraryCode{code};
    return out;
}

Result<void> TrackedRef::set(Terminal &terminal, uint32_t row) {
    // Only moves a reference that track made; an empty one is refused with kInvalidValue rather
    // than created here.
    if (ref_ == nullptr) return LibraryCode{kInvalidValue};
    return check(rezeded_tracked_grid_ref_set(ref_, terminal.handle(), screen_point(0, row)));
}

Result<uint32_t> TrackedRef::row() const {
    // An empty reference answers kNoValue, while a failure in the engine passes its own code
    // through. Only the row is returned; the column is discarded.
    if (ref_ == nullptr) return LibraryCode{kNoValue};
    RezededCoordinate at{};
    const int code = rezeded_tracked_grid_ref_point(ref_, REZEDED_POINT_SCREEN, &at);
    if (code != REZEDED_RESULT_SUCCESS) return LibraryCode{code};
    return at.y;
}

// ---- Terminal ----

Result<Terminal> Terminal::create(uint16_t cols, uint16_t rows) {
    RezededTerminal *handle = nullptr;
    // Sizes are raised to at least 1, so a request for 0 by 24 creates a terminal of 1 by 24.
    const int created = rezeded_terminal_new(nullptr, &handle, std::max<uint16_t>(cols, 1),
                                             std::max<uint16_t>(rows, 1));
    if (created != REZEDED_RESULT_SUCCESS) {
        rezeded_terminal_free(handle);
        return LibraryCode{created};
    }
    if (handle == nullptr) return LibraryCode{kInvalidValue};
    // From here the value owns the handle: a failed step frees it.
    Terminal t(handle);

    // The engine takes each setting by address, so the values live in named 64-bit locals. The
    // byte limit is lifted so that the row limit set next is the one that bounds scrollback.
    const uint64_t no_byte_limit = UINT64_MAX;
    const uint64_t rows_kept = kScrollbackRows;
    const uint64_t continuation = kContinuationMaxBytes;
    const uint64_t no_images = 0;
    if (auto r = check(rezeded_terminal_set(handle, REZEDED_TERMINAL_SET_SCROLLBACK_MAX_BYTES,
                                            &no_byte_limit));
        !r)
        return r.error();
    if (auto r = check(
            rezeded_terminal_set(handle, REZEDED_TERMINAL_SET_SCROLLBACK_MAX_ROWS, &rows_kept));
        !r)
        return r.error();
    if (auto r = check(rezeded_terminal_set(handle, REZEDED_TERMINAL_SET_CONTINUATION_MAX_BYTES,
                                            &continuation));
        !r)
        return r.error();
    if (auto r = check(rezeded_terminal_set(handle, REZEDED_TERMINAL_SET_KITTY_IMAGE_STORAGE_LIMIT,
                                            &no_images));
        !r)
        return r.error();
    const RezededModeValue graphemes{kGraphemeClustering, true};
    // The mode is first set as a default. An engine that answers INVALID_VALUE to that gets it set
    // as a current mode instead; any other failure, or a failure of the second attempt, fails
    // create.
    int code = rezeded_terminal_set(handle, REZEDED_TERMINAL_SET_MODE_DEFAULT, &graphemes);
    if (code == REZEDED_RESULT_INVALID_VALUE)
        code = rezeded_terminal_set(handle, REZEDED_TERMINAL_SET_MODE, &graphemes);
    if (code != REZEDED_RESULT_SUCCESS) return LibraryCode{code};
    return t;
}

Terminal::Terminal(Terminal &&other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)), guard_(std::move(other.guard_)) {}

Terminal &Terminal::operator=(Terminal &&other) noexcept {
    if (this != &other) {
        // The old handle is freed before the new one is taken. The guard moves along with the
        // handle because write pairs the two.
        rezeded_terminal_free(handle_);
        handle_ = std::exchange(other.handle_, nullptr);
        guard_ = std::move(other.guard_);
    }
    return *this;
}

Terminal::~Terminal() { rezeded_terminal_free(handle_); }

void Terminal::write(std::span<const uint8_t> bytes) {
    // The sink is rebuilt for each call since the handle can change hands in a move, while guard_
    // is a member and persists between writes.
    EngineSink sink(handle_);
    guard_.write(bytes, sink);
}

Result<void> Terminal::resize(uint16_t cols, uint16_t rows) {
    return check(rezeded_terminal_resize(handle_, cols, rows, 0, 0));
}

Result<Cursor> Terminal::cursor() {
    // Column and row are fetched separately, and if either fails the caller gets the error, never
    // a half-filled cursor.
    Cursor c;
    if (auto r = check(rezeded_terminal_get(handle_, REZEDED_TERMINAL_GET_CURSOR_X, &c.col)); !r)
        return r.error();
    if (auto r = check(rezeded_terminal_get(handle_, REZEDED_TERMINAL_GET_CURSOR_Y, &c.row)); !r)
        return r.error();
    return c;
}

Result<uint16_t> Terminal::cols() { return get<uint16_t>(handle_, REZEDED_TERMINAL_GET_COLS); }
Result<uint16_t> Terminal::rows() { return get<uint16_t>(handle_, REZEDED_TERMINAL_GET_ROWS); }

Result<uint64_t> Terminal::total_rows() {
    return get<uint64_t>(handle_, REZEDED_TERMINAL_GET_TOTAL_ROWS);
}

Result<bool> Terminal::alternate_active() {
    auto screen = get<uint32_t>(handle_, REZEDED_TERMINAL_GET_ACTIVE_SCREEN);
    if (!screen) return screen.error();
    return *screen == REZEDED_SCREEN_ALTERNATE;
}

Result<bool> Terminal::parser_at_ground() {
    return get<bool>(handle_, REZEDED_TERMINAL_GET_PARSER_GROUND);
}

Result<bool> Terminal::mode(uint16_t mode) {
    RezededModeValue value{mode, false};
    if (auto r = check(rezeded_terminal_get(handle_, REZEDED_TERMINAL_GET_MODE, &value)); !r)
        return r.error();
    return value.value;
}

// Returns the rendered bytes as they are, with no UTF-8 check, unlike selected_text; a caller that
// needs valid text passes them through library_text.
Result<std::string> Terminal::format(uint32_t format, uint32_t extras, bool join_soft_wraps,
                                     bool trim_trailing_spaces) {
    FormatterHolder f;
    if (auto r = open_formatter(f, handle_, format, join_soft_wraps, trim_trailing_spaces); !r)
        return r.error();
    if (auto r = check(rezeded_formatter_set(f.f, REZEDED_FORMATTER_EXTRAS, &extras)); !r)
        return r.error();
    return render(f.f);
}

Result<std::string> Terminal::selected_text(Corner first, Corner second, bool join_soft_wraps,
                                            bool trim_trailing_spaces) {
    FormatterHolder f;
    if (auto r =
            open_formatter(f, handle_, REZEDED_FORMAT_PLAIN, join_soft_wraps, trim_trailing_spaces);
        !r)
        return r.error();
    RezededSelection selection{};
    // Both corners are resolved to grid references before rendering, so a corner the engine cannot
    // resolve fails the call with its code. The references are used at once, with no write in
    // between.
    if (auto r = check(rezeded_terminal_grid_ref(handle_, &selection.start,
                                                 screen_point(first.col, first.row)));
        !r)
        return r.error();
    if (auto r = check(rezeded_terminal_grid_ref(handle_, &selection.end,
                                                 screen_point(second.col, second.row)));
        !r)
        return r.error();
    selection.rectangle = false;
    if (auto r = check(rezeded_formatter_set(f.f, REZEDED_FORMATTER_SELECTION, &selection)); !r)
        return r.error();
    auto bytes = render(f.f);
    if (!bytes) return bytes.error();
    return library_text(std::move(*bytes));
}

// Appends one flag per row of the half-open range from start to end, so an empty or reversed range
// adds nothing. On an error, flags for rows already read stay in the vector; callers must not take
// its size as a sign of success.
Result<void> Terminal::read_wraps(uint32_t start, uint32_t end, std::vector<uint8_t> &flags) {
    while (start < end) {
        RezededGridRef first{};
        if (auto r = check(rezeded_terminal_grid_ref(handle_, &first, screen_point(0, start))); !r)
            return r.error();
        // The largest run from `start` that lies in one page, found by
        // halving: each row of it is then one row-word read.
        uint32_t size = std::min(end - start, kWrapChunkRows);
        // Suppose 8 rows remain, the chunk cap allows 8, and this page holds 5 of them. The probe
        // at 8 lands in another page, 4 fits, and 4 rows are read. The next round probes 4, fails,
        // and reads the page's last row alone.
        while (size >= 2) {
            RezededGridRef last{};
            if (auto r = check(
                    rezeded_terminal_grid_ref(handle_, &last, screen_point(0, start + size - 1)));
                !r)
                return r.error();
            // Both tests are needed for the direct row addressing below: the same node, and a row
            // offset that grew by exactly size - 1. From y 10 with size 4, the last row must be at
            // y 13.
            if (last.node == first.node && uint32_t(last.y) == uint32_t(first.y) + size - 1) break;
            size /= 2;
            // A halved size of 2 or 3 drops to 1 without another probe. One row always fits,
            // because first was itself resolved, so the loop still advances.
            if (size <= 3) {
                size = std::max<uint32_t>(1, size / 2);
                break;
            }
        }
        for (uint32_t i = 0; i < size; ++i) {
            // Steps through the page by offset, saving a screen-point lookup per row; valid only
            // because the probe, or a size of 1, kept the run inside first.node.
            const RezededGridRef at{first.node, 0, static_cast<uint16_t>(first.y + i)};
            uint64_t word = 0;
            if (auto r = check(rezeded_grid_ref_row(&at, &word)); !r) return r.error();
            bool wrapped = false;
            if (auto r = check(rezeded_row_get(word, REZEDED_ROW_WRAP, &wrapped)); !r)
                return r.error();
            flags.push_back(wrapped ? 1 : 0);
        }
        start += size;
    }
    return {};
}

Result<bool> Terminal::continues_row(uint32_t row) {
    RezededGridRef at{};
    if (auto r = check(rezeded_terminal_grid_ref(handle_, &at, screen_point(0, row))); !r)
        return r.error();
    uint64_t word = 0;
    if (auto r = check(rezeded_grid_ref_row(&at, &word)); !r) return r.error();
    bool continues = false;
    // Reads the WRAP_CONTINUATION flag of the row, not the WRAP flag that read_wraps collects, so
    // the two answers for one row are not interchangeable.
    if (auto r = check(rezeded_row_get(word, REZEDED_ROW_WRAP_CONTINUATION, &continues)); !r)
        return r.error();
    return continues;
}

} // namespace screen_model::terminal
