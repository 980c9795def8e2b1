// The exported C interface driven by the input: writes, resizes (0 and huge
// sizes included), every get and set key with a value of the key's size,
// callbacks that call back into their own terminal, grid references and row
// flags, tracked references made, re-pinned, read and freed in any order
// (and kept across the release of their terminal), formatters with any
// option and stale selections, continuation limits and copies, and release
// and re-creation, over an allocator that refuses allocations now and then.
// The terminal's structure is checked after every resize and when the
// terminal is done with (before a re-creation, at the end of the input): a
// check reads every page, and one after every step held the search to an
// input a second. At the end every block must have been given back.
//
// Each step is one entry of `kActions`; a new capability is one more entry.

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "capi/handle.h"
#include "checked_heap.h"
#include "rezeded.h"
#include "support/list_integrity.h"

namespace {

// C_API_FUZZ_TRACE=1 prints every step and its arguments, for replaying a
// finding by hand.
bool trace() {
    static const bool on = std::getenv("C_API_FUZZ_TRACE") != nullptr;
    return on;
}

[[noreturn]] void fail(const std::string &what) {
    std::fprintf(stderr, "C interface broken: %s\n", what.c_str());
    __builtin_trap();
}

struct Ctx;

// The structure check reads every cell each page can hold, written or not.
// A screen made 65,535 columns wide holds millions, most never touched, so
// one check costs seconds of first touches; past this many cells the
// structure is left to the sanitizers. Every screen of ordinary size, and
// the tall narrow screen of 65,535 rows, stays below it.
constexpr uint64_t kCheckedCellsMax = uint64_t{1} << 20;

uint64_t cellsHeld(const terminal::Terminal &t) {
    uint64_t cells = 0;
    for (auto key : {terminal::ScreenKey::primary, terminal::ScreenKey::alternate})
        if (const terminal::Screen *s = t.screens.get(key))
            for (const terminal::PageList::Node *n = s->pages.first; n; n = n->next)
                cells += uint64_t{n->page.capacity.rows} * n->page.size.cols;
    return cells;
}

// What a callback does with its own terminal: nothing, or one of the calls
// a callback must not make.
enum class Nested : uint8_t { none, write, resize, free, get, count };

struct Ctx {
    FuzzedDataProvider &in;
    fuzz_support::CheckedHeap heap{fail};
    RezededAllocator alloc{};
    RezededTerminal *t = nullptr;
    Nested nested = Nested::none;
    // A callback asked for the handle's release: it is gone once the call
    // that ran the callback has returned.
    bool released_by_callback = false;
    uint64_t callbacks = 0;
    std::vector<uint8_t> scratch;

    // Live tracked references, of this terminal or of released ones.
    std::vector<RezededTrackedGridRef *> refs;
    RezededFormatter *formatter = nullptr;

    explicit Ctx(FuzzedDataProvider &p) : in(p) { alloc = heap.allocator(); }
    void create() {
        const auto cols = in.ConsumeIntegralInRange<uint16_t>(0, 300);
        const auto rows = in.ConsumeIntegralInRange<uint16_t>(0, 80);
        RezededTerminal *made = reinterpret_cast<RezededTerminal *>(&made);
        const int r = rezeded_terminal_new(&alloc, &made, cols, rows);
        if (trace()) std::fprintf(stderr, "  new %ux%u -> %d\n", cols, rows, r);
        if (r != 0) {
            if (made != nullptr) fail("failed creation left a handle");
            if (r != -1 && r != -2) fail("creation result " + std::to_string(r));
            return;
        }
        t = made;
    }
    void release() {
        // A formatter must not outlive its terminal.
        rezeded_formatter_free(formatter);
        formatter = nullptr;
        rezeded_terminal_free(t);
        t = nullptr;
        checkRefsDead();
    }
    void check(const char *when) {
        if (!t || cellsHeld(*t->term) > kCheckedCellsMax) return;
        const auto problems = test_support::terminalIntegrity(*t->term);
        if (!problems.empty()) fail(std::string(when) + ": " + test_support::describe(problems));
    }
    void checkRefsDead() {
        for (RezededTrackedGridRef *r : refs) {
            RezededCoordinate co;
            if (rezeded_tracked_grid_ref_point(r, REZEDED_POINT_SCREEN, &co) != -4)
                fail("tracked reference alive after its terminal");
        }
    }
};

void nestedCall(RezededTerminal *t, Ctx &c) {
    ++c.callbacks;
    switch (c.nested) {
    case Nested::write:
        rezeded_terminal_vt_write(t, reinterpret_cast<const uint8_t *>("\x1b[2J\x07x"), 6);
        break;
    case Nested::resize:
        if (rezeded_terminal_resize(t, 7, 3, 1, 1) != -2) fail("nested resize ran");
        break;
    case Nested::free:
        rezeded_terminal_free(t);
        c.released_by_callback = true;
        break;
    case Nested::get: {
        uint16_t v;
        (void)rezeded_terminal_get(t, REZEDED_TERMINAL_GET_COLS, &v);
        break;
    }
    default:
        break;
    }
}

void onWritePty(RezededTerminal *t, void *ud, const uint8_t *b, size_t len) {
    if (!b) fail("write-pty without bytes");
    volatile uint8_t sink = len ? b[len - 1] : 0;
    (void)sink;
    nestedCall(t, *static_cast<Ctx *>(ud));
}
void onPlain(RezededTerminal *t, void *ud) { nestedCall(t, *static_cast<Ctx *>(ud)); }
void onHold(RezededTerminal *t, void *ud, bool) { nestedCall(t, *static_cast<Ctx *>(ud)); }

// The callback stored for a key: the one the stand-ins call when its
// signature is known, else a plain one that is stored and never called.
const void *callbackFor(uint32_t key) {
    switch (key) {
    case REZEDED_TERMINAL_SET_WRITE_PTY:
        return REZEDED_CALLBACK(onWritePty);
    case REZEDED_TERMINAL_SET_RENDER_HOLD:
        return REZEDED_CALLBACK(onHold);
    case REZEDED_TERMINAL_SET_BELL:
    case REZEDED_TERMINAL_SET_TITLE_CHANGED:
    case REZEDED_TERMINAL_SET_PWD_CHANGED:
    case REZEDED_TERMINAL_SET_RESET:
        return REZEDED_CALLBACK(onPlain);
    default:
        // Stored but not yet called by any effect.
        return nullptr;
    }
}

bool isCallbackKey(uint32_t key) {
    switch (key) {
    case 2:
    case 3:
    case 4:
    case 5:
    case 6:
    case 7:
    case 8:
    case 9:
    case 26:
    case 27:
    case 30:
    case 31:
    case 36:
    case 39:
    case 42:
    case 43:
    case 44:
    case 47:
    case 48:
        return true;
    default:
        return false;
    }
}

// The size of a set key's value, for keys that point at one.
size_t setValueSize(uint32_t key) {
    switch (key) {
    case 10:
    case 11:
    case 18:
    case 38:
        return sizeof(RezededBytes);
    case 12:
    case 13:
    case 14:
        return sizeof(RezededRgb);
    case 15:
        return sizeof(RezededPalette);
    case 22:
        return sizeof(RezededSelection);
    case 23:
        return 4;
    case 34:
    case 35:
        return sizeof(RezededModeValue);
    case 17:
    case 19:
    case 24:
    case 25:
    case 33:
    case 41:
    case 45:
    case 46:
        return 1;
    default:
        return 8;
    }
}

size_t getValueSize(uint32_t key) {
    switch (key) {
    case 9:
        return sizeof(RezededScrollbar);
    case 10:
        return sizeof(RezededStyle);
    case 12:
    case 13:
    case 28:
        return sizeof(RezededBytes);
    case 18:
    case 19:
    case 20:
    case 22:
    case 23:
    case 24:
        return sizeof(RezededRgb);
    case 21:
    case 25:
        return sizeof(RezededPalette);
    case 31:
        return sizeof(RezededSelection);
    case 37:
        return sizeof(RezededModeValue);
    case 42:
        return sizeof(RezededMemoryStats);
    default:
        return 8;
    }
}

// A grid reference that may or may not name a cell: a node of either
// screen, a pointer to nothing, or null.
RezededGridRef someRef(Ctx &c) {
    RezededGridRef r{nullptr, c.in.ConsumeIntegral<uint16_t>(), c.in.ConsumeIntegral<uint16_t>()};
    if (!c.t) return r;
    const auto which = c.in.ConsumeIntegralInRange<int>(0, 3);
    terminal::Terminal &term = *c.t->term;
    if (which <= 1) {
        terminal::Screen *s = term.screens.get(which == 0 ? terminal::ScreenKey::primary
                                                          : terminal::ScreenKey::alternate);
        if (s) {
            terminal::PageList::Node *n = s->pages.first;
            for (int k = c.in.ConsumeIntegralInRange<int>(0, 4); k > 0 && n->next; --k)
                n = n->next;
            r.node = n;
            if (c.in.ConsumeBool()) {
                r.x %= n->page.size.cols;
                r.y %= n->page.size.rows;
            }
        }
    } else if (which == 2) {
        r.node = &c; // not a page node at all
    }
    return r;
}

void actWrite(Ctx &c) {
    if (!c.t) return;
    const auto n = c.in.ConsumeIntegralInRange<size_t>(0, 9000);
    const std::string bytes = c.in.ConsumeBytesAsString(n);
    if (trace()) std::fprintf(stderr, "  write %zu bytes\n", bytes.size());
    rezeded_terminal_vt_write(c.t, reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size());
}

// The resize kind that asks for a huge side.
constexpr uint8_t kHugeResize = 255;

// A side past this is huge: its rows or columns cost megabytes per page.
constexpr uint16_t kLargeSide = 4096;

// Whether a scrollback limit keeps the history to a size the fuzzer can hold
// at any width.
bool historyBounded(Ctx &c) {
    uint64_t bytes = 0, rows = 0;
    const bool by_bytes =
        rezeded_terminal_get(c.t, REZEDED_TERMINAL_GET_SCROLLBACK_MAX_BYTES, &bytes) == 0 &&
        bytes <= (uint64_t{64} << 20);
    const bool by_rows =
        rezeded_terminal_get(c.t, REZEDED_TERMINAL_GET_SCROLLBACK_MAX_ROWS, &rows) == 0 &&
        rows <= 1024;
    return by_bytes || by_rows;
}

void actResize(Ctx &c) {
    if (!c.t) return;
    uint16_t cols, rows;
    // One resize in 256 makes a side huge: a reflow of a tall screen to
    // 65,535 columns takes most of a second, and asked for in one resize of
    // four it held the search to a few inputs a second. The fuzzer still
    // finds the value through the comparison.
    const uint8_t kind = c.in.ConsumeIntegral<uint8_t>();
    switch (kind < 32 ? 0 : kind == kHugeResize ? 1 : 2) {
    case 0:
        cols = c.in.ConsumeIntegralInRange<uint16_t>(0, 2);
        rows = c.in.ConsumeIntegralInRange<uint16_t>(0, 2);
        break;
    case 1: {
        // Huge in one dimension, either one while a scrollback limit keeps
        // the history small: the reflow then holds no more than the limit
        // and the active area, whatever side was huge before. With no such
        // limit, 65,535 narrow rows turned 65,535 columns wide are all kept,
        // tens of gigabytes that say nothing about the interface: then only
        // the side the screen already has huge, if any, may be.
        uint16_t now_cols = 0, now_rows = 0;
        (void)rezeded_terminal_get(c.t, REZEDED_TERMINAL_GET_COLS, &now_cols);
        (void)rezeded_terminal_get(c.t, REZEDED_TERMINAL_GET_ROWS, &now_rows);
        bool wide = c.in.ConsumeBool();
        if (!historyBounded(c) && (now_cols > kLargeSide || now_rows > kLargeSide))
            wide = now_cols > kLargeSide;
        cols = wide ? 65535 : c.in.ConsumeIntegralInRange<uint16_t>(1, 4);
        rows = wide ? c.in.ConsumeIntegralInRange<uint16_t>(1, 3) : 65535;
        break;
    }
    default:
        cols = c.in.ConsumeIntegralInRange<uint16_t>(1, 400);
        rows = c.in.ConsumeIntegralInRange<uint16_t>(1, 100);
        break;
    }
    const int r = rezeded_terminal_resize(c.t, cols, rows, c.in.ConsumeIntegral<uint32_t>(),
                                          c.in.ConsumeIntegral<uint32_t>());
    if (trace()) std::fprintf(stderr, "  resize %ux%u -> %d\n", cols, rows, r);
    if ((cols == 0 || rows == 0) && r != -2) fail("zero size resize not refused");
    if (r != 0 && r != -1 && r != -2) fail("resize result " + std::to_string(r));
}

void actGet(Ctx &c) {
    const auto key = c.in.ConsumeIntegralInRange<uint32_t>(0, 45);
    const size_t n = getValueSize(key);
    std::vector<uint8_t> out(n);
    const auto fill = c.in.ConsumeBytes<uint8_t>(n);
    std::copy(fill.begin(), fill.end(), out.begin());
    const int r = rezeded_terminal_get(c.in.ConsumeBool() ? c.t : nullptr, key, out.data());
    if (r == 0 && (key == 12 || key == 13 || key == 28)) {
        RezededBytes b;
        std::memcpy(&b, out.data(), sizeof b);
        if (!b.ptr) fail("bytes value with a null pointer");
        volatile uint8_t sink = b.len ? b.ptr[b.len - 1] : 0;
        (void)sink;
    }
}

void actSet(Ctx &c) {
    const auto key = c.in.ConsumeIntegralInRange<uint32_t>(0, 50);
    RezededTerminal *t = c.in.ConsumeBool() ? c.t : nullptr;
    if (key == REZEDED_TERMINAL_SET_USERDATA) {
        (void)rezeded_terminal_set(t, key, &c);
        return;
    }
    if (isCallbackKey(key)) {
        (void)rezeded_terminal_set(t, key, c.in.ConsumeBool() ? callbackFor(key) : nullptr);
        return;
    }
    if (c.in.ConsumeIntegralInRange<int>(0, 7) == 0) {
        (void)rezeded_terminal_set(t, key, nullptr);
        return;
    }
    const size_t n = setValueSize(key);
    std::vector<uint8_t> value(n);
    const auto fill = c.in.ConsumeBytes<uint8_t>(n);
    std::copy(fill.begin(), fill.end(), value.begin());
    if (n == sizeof(RezededBytes) && (key == 10 || key == 11 || key == 18 || key == 38)) {
        const auto len = c.in.ConsumeIntegralInRange<size_t>(0, 1100);
        c.scratch = c.in.ConsumeBytes<uint8_t>(len);
        RezededBytes b{c.in.ConsumeBool() ? c.scratch.data() : nullptr, c.scratch.size()};
        std::memcpy(value.data(), &b, sizeof b);
    } else if (key == 22) {
        RezededSelection s;
        std::memset(&s, 0, sizeof s);
        s.start = someRef(c);
        s.end = someRef(c);
        std::memcpy(value.data(), &s, sizeof s);
        value[offsetof(RezededSelection, rectangle)] = c.in.ConsumeIntegral<uint8_t>();
    } else if (key == 16 || key == 20 || key == 21 || key == 28 || key == 29 || key == 32 ||
               key == 37 || key == 40) {
        // Limits: keep them in a range a run can live with, 0 included.
        uint64_t v = c.in.ConsumeIntegralInRange<uint64_t>(0, 1 << 20);
        std::memcpy(value.data(), &v, sizeof v);
    }
    const int r = rezeded_terminal_set(t, key, value.data());
    if (trace()) {
        uint64_t v = 0;
        std::memcpy(&v, value.data(), std::min<size_t>(8, value.size()));
        std::fprintf(stderr, "  set %u (%s) %llx -> %d\n", key, t ? "handle" : "null",
                     (unsigned long long)v, r);
    }
}

void actNested(Ctx &c) {
    c.nested = static_cast<Nested>(
        c.in.ConsumeIntegralInRange<int>(0, static_cast<int>(Nested::count) - 1));
}

void actRecreate(Ctx &c) {
    c.check("before re-creation");
    c.release();
    c.create();
    if (c.t) (void)rezeded_terminal_set(c.t, REZEDED_TERMINAL_SET_USERDATA, &c);
}

bool defined(int r) { return r == 0 || r == -1 || r == -2 || r == -4; }

RezededPoint somePoint(Ctx &c) {
    RezededPoint p{};
    p.space = c.in.ConsumeIntegralInRange<uint32_t>(0, 4);
    p.coord.x = c.in.ConsumeBool() ? c.in.ConsumeIntegral<uint16_t>()
                                   : c.in.ConsumeIntegralInRange<uint16_t>(0, 300);
    p.coord.y = c.in.ConsumeBool() ? c.in.ConsumeIntegral<uint32_t>()
                                   : c.in.ConsumeIntegralInRange<uint32_t>(0, 400);
    return p;
}

// A coordinate a live reference reports lies inside its space.
void checkCoordinate(Ctx &c, uint32_t space, const RezededCoordinate &co) {
    uint16_t cols = 0, rows = 0;
    uint64_t total = 0;
    (void)rezeded_terminal_get(c.t, REZEDED_TERMINAL_GET_COLS, &cols);
    (void)rezeded_terminal_get(c.t, REZEDED_TERMINAL_GET_ROWS, &rows);
    (void)rezeded_terminal_get(c.t, REZEDED_TERMINAL_GET_TOTAL_ROWS, &total);
    if (co.x >= cols) fail("reference column past the columns");
    if ((space == REZEDED_POINT_ACTIVE || space == REZEDED_POINT_VIEWPORT) && co.y >= rows)
        fail("reference row past the screen");
    if (co.y >= total) fail("reference row past the page list");
}

void actGridRef(Ctx &c) {
    RezededGridRef g{};
    const int r = rezeded_terminal_grid_ref(c.t, &g, somePoint(c));
    if (r != 0 && r != -2) fail("grid_ref result");
    if (r != 0) return;
    // Inside the node's page, or pushed out of it: refused before a read.
    if (c.in.ConsumeBool()) g.x = c.in.ConsumeIntegral<uint16_t>();
    if (c.in.ConsumeBool()) g.y = c.in.ConsumeIntegral<uint16_t>();
    uint64_t row = 0;
    if (!defined(rezeded_grid_ref_row(&g, c.in.ConsumeBool() ? &row : nullptr)))
        fail("grid_ref_row result");
    uint32_t flag = 0;
    const int k = rezeded_row_get(row, c.in.ConsumeIntegralInRange<uint32_t>(0, 10),
                                  c.in.ConsumeBool() ? &flag : nullptr);
    if (k != 0 && k != -2 && k != -8) fail("row_get result");
}

void actTrack(Ctx &c) {
    RezededTrackedGridRef *r = reinterpret_cast<RezededTrackedGridRef *>(&c);
    const int res = rezeded_terminal_grid_ref_track(c.t, &r, somePoint(c));
    if (!defined(res)) fail("track result");
    // Without a terminal nothing is written; with one the out is cleared
    // before anything can fail.
    if (!c.t && r != reinterpret_cast<RezededTrackedGridRef *>(&c)) fail("track wrote out");
    if (c.t && (res == 0) != (r != nullptr)) fail("track out");
    if (res == 0) c.refs.push_back(r);
}

RezededTrackedGridRef *someTracked(Ctx &c) {
    if (c.refs.empty()) return nullptr;
    return c.refs[c.in.ConsumeIntegralInRange<size_t>(0, c.refs.size() - 1)];
}

void actRepin(Ctx &c) {
    if (RezededTrackedGridRef *r = someTracked(c))
        if (!defined(
                rezeded_tracked_grid_ref_set(r, c.in.ConsumeBool() ? c.t : nullptr, somePoint(c))))
            fail("re-pin result");
}

void actRefPoint(Ctx &c) {
    RezededTrackedGridRef *r = someTracked(c);
    const auto space = c.in.ConsumeIntegralInRange<uint32_t>(0, 4);
    RezededCoordinate co{};
    const int res = rezeded_tracked_grid_ref_point(r, space, &co);
    if (!defined(res)) fail("reference point result");
    if (res == 0 && c.t) checkCoordinate(c, space, co);
}

void actRefFree(Ctx &c) {
    if (c.refs.empty()) return;
    const size_t i = c.in.ConsumeIntegralInRange<size_t>(0, c.refs.size() - 1);
    rezeded_tracked_grid_ref_free(c.refs[i]);
    c.refs[i] = c.refs.back();
    c.refs.pop_back();
}

void actFormatter(Ctx &c) {
    if (!c.formatter) {
        const int r = rezeded_formatter_terminal_new(c.in.ConsumeBool() ? &c.alloc : nullptr,
                                                     &c.formatter, c.t);
        if (!defined(r) || (r == 0) != (c.formatter != nullptr)) fail("formatter_new result");
        return;
    }
    const auto key = c.in.ConsumeIntegralInRange<uint32_t>(0, 6);
    int r;
    if (c.in.ConsumeIntegralInRange<int>(0, 5) == 0) {
        r = rezeded_formatter_set(c.formatter, key, nullptr);
    } else if (key == REZEDED_FORMATTER_SELECTION) {
        // References of this terminal, of the other screen, of nothing, or
        // taken earlier and stale by now: only a live page of the active
        // screen may be stored.
        RezededSelection sel;
        std::memset(&sel, 0, sizeof sel);
        sel.start = someRef(c);
        sel.end = someRef(c);
        if (c.in.ConsumeBool()) (void)rezeded_terminal_grid_ref(c.t, &sel.end, somePoint(c));
        uint8_t raw[sizeof sel];
        std::memcpy(raw, &sel, sizeof sel);
        raw[offsetof(RezededSelection, rectangle)] = c.in.ConsumeIntegral<uint8_t>();
        r = rezeded_formatter_set(c.formatter, key, raw);
    } else {
        uint8_t raw[4];
        const uint32_t v = c.in.ConsumeBool() ? c.in.ConsumeIntegral<uint32_t>()
                                              : c.in.ConsumeIntegralInRange<uint32_t>(0, 4);
        std::memcpy(raw, &v, sizeof v);
        r = rezeded_formatter_set(c.formatter, key, raw);
    }
    if (!defined(r) && r != -8) fail("formatter_set result");
}

void actFormat(Ctx &c) {
    if (!c.formatter) return;
    const bool own = c.in.ConsumeBool();
    uint8_t *buf = reinterpret_cast<uint8_t *>(&c);
    size_t len = 3;
    const int r = rezeded_formatter_format_alloc(c.formatter, own ? &c.alloc : nullptr, &buf, &len);
    if (!defined(r)) fail("format_alloc result");
    if (r != 0) {
        if (buf != reinterpret_cast<uint8_t *>(&c) || len != 3) fail("failed format wrote out");
        return;
    }
    if ((buf == nullptr) != (len == 0)) fail("format buffer and length disagree");
    if (len) std::memset(buf, 0, len); // every byte of the length is the caller's
    rezeded_free(own ? &c.alloc : nullptr, buf, len);
}

void actContinuation(Ctx &c) {
    if (c.in.ConsumeBool()) {
        const uint64_t max = c.in.ConsumeBool() ? c.in.ConsumeIntegralInRange<uint64_t>(0, 64)
                                                : c.in.ConsumeIntegral<uint64_t>();
        (void)rezeded_terminal_set(c.t, REZEDED_TERMINAL_SET_CONTINUATION_MAX_BYTES,
                                   c.in.ConsumeBool() ? &max : nullptr);
        return;
    }
    uint8_t *buf = nullptr;
    size_t len = 0;
    const int r = rezeded_terminal_continuation_alloc(c.t, &c.alloc, &buf, &len);
    if (!defined(r) || r == -4) fail("continuation_alloc result");
    if ((buf == nullptr) != (len == 0)) fail("continuation buffer and length disagree");
    // A held continuation is a sequence from its ESC or a character from its
    // lead byte.
    if (len && buf[0] != 0x1b && buf[0] < 0xC0) fail("continuation starts mid-way");
    rezeded_free(&c.alloc, buf, len);
}

void actRefuse(Ctx &c) { c.heap.refuse_every = c.in.ConsumeIntegralInRange<uint32_t>(0, 64); }

struct Action {
    const char *name;
    void (*run)(Ctx &);
};

constexpr Action kActions[] = {
    {"write", actWrite},
    {"write", actWrite},
    {"write", actWrite},
    {"resize", actResize},
    {"get", actGet},
    {"set", actSet},
    {"set", actSet},
    {"nested", actNested},
    {"recreate", actRecreate},
    {"refuse", actRefuse},
    {"grid ref", actGridRef},
    {"track", actTrack},
    {"re-pin", actRepin},
    {"ref point", actRefPoint},
    {"ref free", actRefFree},
    {"formatter", actFormatter},
    {"formatter", actFormatter},
    {"format", actFormat},
    {"continuation", actContinuation},
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    FuzzedDataProvider in(data, size);
    {
        Ctx c(in);
        c.create();
        if (c.t) (void)rezeded_terminal_set(c.t, REZEDED_TERMINAL_SET_USERDATA, &c);
        for (int step = 0; step < 200 && in.remaining_bytes() > 0; ++step) {
            const auto &a = kActions[in.ConsumeIntegralInRange<size_t>(0, std::size(kActions) - 1)];
            if (trace()) std::fprintf(stderr, "step %d: %s\n", step, a.name);
            a.run(c);
            if (c.released_by_callback) {
                // The formatter's terminal is gone; the object itself is
                // still the caller's to free.
                rezeded_formatter_free(c.formatter);
                c.formatter = nullptr;
                c.t = nullptr;
                c.released_by_callback = false;
                c.checkRefsDead();
            }
            if (a.run == actResize) c.check("after resize");
        }
        c.check("at the end");
        c.heap.refuse_every = 0;
        c.release();
        for (RezededTrackedGridRef *r : c.refs)
            rezeded_tracked_grid_ref_free(r);
        if (!c.heap.live.empty())
            fail(std::to_string(c.heap.live.size()) + " blocks left after release");
    }
    return 0;
}
