// The C interface's grid references, tracked references, row flags,
// formatter and continuation capture, driven by the input through the
// public header: writes, resizes (0 and huge among them), references
// tracked, re-pinned, read and freed in any order, stale grid references
// offered as selections, formats of every kind, continuation limits and
// copies, terminals freed under live references and made again, all with a
// caller allocator that refuses allocations now and then. Every result must
// be one the interface defines, every coordinate inside its space, and at
// the end every block must have been given back.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "rezeded.h"

namespace {

// Traps instead of returning, so the fuzzer keeps the input as a crash; checks that have no result
// code to show leave rc at 0.
[[noreturn]] void fail(const char *what, int rc = 0) {
    std::fprintf(stderr, "C interface broken: %s (%d)\n", what, rc);
    __builtin_trap();
}

// Counts live blocks and refuses an allocation when told to.
struct Budget {
    long live = 0;
    // Holds for one allocation: budgetAlloc clears it on refusing, and later requests in the same
    // step succeed.
    bool refuse_next = false;
};

void *budgetAlloc(void *ctx, size_t len, uint8_t align, uintptr_t) {
    auto *b = static_cast<Budget *>(ctx);
    if (b->refuse_next) {
        b->refuse_next = false;
        return nullptr;
    }
    // The alignment arrives as a power of two exponent: 4 means 16 bytes. The mask keeps the shift
    // below the width of a 64-bit size_t.
    size_t a = size_t{1} << (align & 63);
    // posix_memalign accepts nothing smaller than a pointer, so exponent 0, one byte, is raised to
    // that.
    if (a < sizeof(void *)) a = sizeof(void *);
    void *p = nullptr;
    // A zero length asks for one byte, because posix_memalign may answer a zero size with null,
    // which would read as a refusal.
    if (posix_memalign(&p, a, len ? len : 1) != 0) return nullptr;
    ++b->live;
    return p;
}

void budgetFree(void *ctx, void *mem, size_t, uint8_t align, uintptr_t) {
    // The low bits of the address must be clear for the alignment given back: exponent 4 tests
    // against 15.
    if (reinterpret_cast<uintptr_t>(mem) & ((uintptr_t{1} << (align & 63)) - 1))
        fail("block freed with another alignment");
    --static_cast<Budget *>(ctx)->live;
    std::free(mem);
}

// The two middle entries stay null, so this allocator offers allocation and release only.
const RezededAllocatorVtable kVtable = {budgetAlloc, nullptr, nullptr, budgetFree};

// An unknown key is not accepted here; the calls that take a random key allow that result
// themselves.
bool defined(int rc) {
    return rc == REZEDED_RESULT_SUCCESS || rc == REZEDED_RESULT_OUT_OF_MEMORY ||
           rc == REZEDED_RESULT_INVALID_VALUE || rc == REZEDED_RESULT_NO_VALUE;
}

// The terminal, formatter and grid references belong to one round, while the tracked references
// and the budget last for the whole input. The allocator holds the address of the budget, so a
// session must stay where it was built.
struct Session {
    FuzzedDataProvider &in;
    Budget budget;
    RezededAllocator alloc{&budget, &kVtable};
    RezededTerminal *t = nullptr;
    RezededFormatter *f = nullptr;
    std::vector<RezededTrackedGridRef *> refs;
    // Grid references taken at some point: they may be stale by now.
    std::vector<RezededGridRef> grid_refs;
    // The last size known, used to aim points near the screen. A failed resize can leave it out of
    // date until checkCoordinate reads it again.
    uint16_t cols = 0, rows = 0;

    explicit Session(FuzzedDataProvider &i) : in(i) {}

    // Half of the draws span the full integer range and half stay near the screen. The near range
    // includes cols itself: with 80 columns, x can be 80, one past the last.
    RezededPoint point() {
        RezededPoint p{};
        p.space = in.ConsumeIntegralInRange<uint32_t>(0, 4);
        p.coord.x = in.ConsumeBool() ? in.ConsumeIntegral<uint16_t>()
                                     : in.ConsumeIntegralInRange<uint16_t>(0, cols);
        p.coord.y = in.ConsumeBool() ? in.ConsumeIntegral<uint32_t>()
                                     : in.ConsumeIntegralInRange<uint32_t>(0, rows + 300u);
        return p;
    }

    void create() {
        cols = in.ConsumeIntegralInRange<uint16_t>(1, 200);
        rows = in.ConsumeIntegralInRange<uint16_t>(1, 60);
        const int rc = rezeded_terminal_new(&alloc, &t, cols, rows);
        if (rc != 0 && rc != REZEDED_RESULT_OUT_OF_MEMORY) fail("terminal_new", rc);
        // A handle must come back exactly when creation succeeds; t is null on entry, so a
        // leftover handle after a failure shows.
        if ((rc == 0) != (t != nullptr)) fail("terminal_new out");
        grid_refs.clear();
    }

    // The formatter goes before the terminal it reads. Tracked references are kept on purpose: the
    // next round can re-pin them to its own terminal, and the rest are freed at the end of the
    // input.
    void destroyTerminal() {
        rezeded_formatter_free(f);
        f = nullptr;
        rezeded_terminal_free(t);
        t = nullptr;
        // Every surviving reference is dead now.
        for (RezededTrackedGridRef *r : refs) {
            RezededCoordinate c;
            if (rezeded_tracked_grid_ref_point(r, REZEDED_POINT_SCREEN, &c) !=
                REZEDED_RESULT_NO_VALUE)
                fail("reference alive after its terminal");
        }
        // These hold plain node references into the released terminal, so selection must not offer
        // them to the next one.
        grid_refs.clear();
    }

    void checkCoordinate(uint32_t space, const RezededCoordinate &c) {
        // A failed resize leaves whatever size it reached.
        if (rezeded_terminal_get(t, REZEDED_TERMINAL_GET_COLS, &cols) != 0 ||
            rezeded_terminal_get(t, REZEDED_TERMINAL_GET_ROWS, &rows) != 0)
            fail("size unreadable");
        if (c.x >= cols) fail("coordinate past the columns");
        // Only these two spaces are limited to the screen height. With 24 rows and 100 in total, y
        // 99 is fine in screen space, but 24 already fails in the active area.
        if ((space == REZEDED_POINT_ACTIVE || space == REZEDED_POINT_VIEWPORT) && c.y >= rows)
            fail("coordinate past the rows");
        uint64_t total = 0;
        if (rezeded_terminal_get(t, REZEDED_TERMINAL_GET_TOTAL_ROWS, &total) == 0 && c.y >= total)
            fail("coordinate past the page list");
    }

    // Each end is a stored reference that may be stale, a fresh one, or an empty one when the
    // drawn point is refused. Its column may then be replaced, even by one past the page.
    RezededSelection selection() {
        RezededSelection s{};
        for (RezededGridRef *g : {&s.start, &s.end}) {
            if (!grid_refs.empty() && in.ConsumeBool())
                *g = grid_refs[in.ConsumeIntegralInRange<size_t>(0, grid_refs.size() - 1)];
            else if (rezeded_terminal_grid_ref(t, g, point()) != 0)
                *g = RezededGridRef{};
            if (in.ConsumeBool()) g->x = in.ConsumeIntegral<uint16_t>();
        }
        const uint8_t rect = in.ConsumeIntegral<uint8_t>();
        // Assigning the byte would turn every nonzero value into true; copying it delivers the raw
        // bits.
        std::memcpy(&s.rectangle, &rect, 1); // any byte: only bit 0 counts
        return s;
    }

    void step() {
        // About one step in sixteen refuses its first allocation from the budget.
        budget.refuse_next = in.ConsumeIntegralInRange<int>(0, 15) == 0;
        switch (in.ConsumeIntegralInRange<int>(0, 13)) {
        case 0:
        case 1: {
            const auto n = in.ConsumeIntegralInRange<size_t>(0, 600);
            const std::vector<uint8_t> bytes = in.ConsumeBytes<uint8_t>(n);
            rezeded_terminal_vt_write(t, bytes.data(), bytes.size());
            break;
        }
        case 2: {
            // The first form gives 0 to 399, so 65535 becomes 335; zero sides are drawn as well
            // and need only a defined result.
            const uint16_t c = in.ConsumeBool() ? in.ConsumeIntegral<uint16_t>() % 400
                                                : in.ConsumeIntegralInRange<uint16_t>(0, 200);
            const uint16_t r = in.ConsumeIntegralInRange<uint16_t>(0, 80);
            const int rc = rezeded_terminal_resize(t, c, r, 1, 1);
            if (!defined(rc)) fail("resize", rc);
            if (rc == 0) {
                cols = c;
                rows = r;
            }
            break;
        }
        case 3: {
            RezededTrackedGridRef *r = nullptr;
            const int rc = rezeded_terminal_grid_ref_track(t, &r, point());
            if (!defined(rc) || (rc == 0) != (r != nullptr)) fail("track", rc);
            if (r) refs.push_back(r);
            break;
        }
        case 4:
            if (!refs.empty()) {
                RezededTrackedGridRef *r =
                    refs[in.ConsumeIntegralInRange<size_t>(0, refs.size() - 1)];
                // The reference may come from an earlier round, whose terminal is gone, and is
                // offered the current one here.
                const int rc = rezeded_tracked_grid_ref_set(r, t, point());
                if (!defined(rc)) fail("re-pin", rc);
            }
            break;
        case 5:
            if (!refs.empty()) {
                RezededTrackedGridRef *r =
                    refs[in.ConsumeIntegralInRange<size_t>(0, refs.size() - 1)];
                const uint32_t space = in.ConsumeIntegralInRange<uint32_t>(0, 4);
                RezededCoordinate c{};
                const int rc = rezeded_tracked_grid_ref_point(r, space, &c);
                if (!defined(rc)) fail("reference point", rc);
                // Having no value is a valid answer for a reference; only a success carries a
                // coordinate to check.
                if (rc == 0) checkCoordinate(space, c);
            }
            break;
        case 6:
            if (!refs.empty()) {
                const size_t i = in.ConsumeIntegralInRange<size_t>(0, refs.size() - 1);
                rezeded_tracked_grid_ref_free(refs[i]);
                // The last entry fills the gap, so removal shifts nothing; the order of the
                // references carries no meaning.
                refs[i] = refs.back();
                refs.pop_back();
            }
            break;
        case 7: {
            // A fresh grid reference may be read; it is kept for later
            // selections, where it may have gone stale.
            RezededGridRef g{};
            const int rc = rezeded_terminal_grid_ref(t, &g, point());
            if (!defined(rc)) fail("grid_ref", rc);
            if (rc != 0) break;
            uint64_t row = 0;
            if (in.ConsumeBool()) g.y = in.ConsumeIntegral<uint16_t>();
            // The row may just have been moved outside the page, so failure is allowed; row then
            // stays 0 and row_get is still tried with it.
            const int rrc = rezeded_grid_ref_row(&g, &row);
            if (!defined(rrc)) fail("grid_ref_row", rrc);
            uint32_t out = 0;
            const int krc = rezeded_row_get(row, in.ConsumeIntegralInRange<uint32_t>(0, 10), &out);
            if (krc != 0 && krc != REZEDED_RESULT_INVALID_VALUE &&
                krc != REZEDED_RESULT_UNKNOWN_KEY)
                fail("row_get", krc);
            // Stored with its changed row, so later selections also see references that name no
            // cell. The cap of 32 keeps the list small.
            if (grid_refs.size() < 32) grid_refs.push_back(g);
            break;
        }
        case 8:
            // One formatter at a time, kept until the terminal is destroyed, so its options meet
            // later writes and resizes.
            if (!f) {
                const int rc = rezeded_formatter_terminal_new(&alloc, &f, t);
                if (!defined(rc) || (rc == 0) != (f != nullptr)) fail("formatter_new", rc);
            }
            break;
        case 9:
            if (f) {
                const uint32_t key = in.ConsumeIntegralInRange<uint32_t>(0, 6);
                int rc;
                if (in.ConsumeBool()) {
                    rc = rezeded_formatter_set(f, key, nullptr);
                } else if (key == REZEDED_FORMATTER_SELECTION) {
                    const RezededSelection s = selection();
                    rc = rezeded_formatter_set(f, key, &s);
                } else {
                    const uint32_t v = in.ConsumeBool() ? in.ConsumeIntegral<uint32_t>()
                                                        : in.ConsumeIntegralInRange<uint32_t>(0, 4);
                    rc = rezeded_formatter_set(f, key, &v);
                }
                if (!defined(rc) && rc != REZEDED_RESULT_UNKNOWN_KEY) fail("formatter_set", rc);
            }
            break;
        case 10:
            if (f) {
                uint8_t *buf = nullptr;
                size_t len = 0;
                const bool own = in.ConsumeBool();
                const int rc =
                    rezeded_formatter_format_alloc(f, own ? &alloc : nullptr, &buf, &len);
                if (!defined(rc)) fail("format_alloc", rc);
                // Checked on failure too: both start empty and must still agree, and empty output
                // has no buffer.
                if ((buf == nullptr) != (len == 0)) fail("format_alloc buffer");
                if (len) std::memset(buf, 0, len); // the whole length is the caller's
                // The block must return to the allocator that made it, with the same length; only
                // blocks from the caller's allocator are counted in the budget.
                rezeded_free(own ? &alloc : nullptr, buf, len);
            }
            break;
        case 11: {
            // Small limits of 0 to 64 bytes are easily passed by a sequence; the other half of the
            // draws may be huge.
            const uint64_t max = in.ConsumeBool() ? in.ConsumeIntegralInRange<uint64_t>(0, 64)
                                                  : in.ConsumeIntegral<uint64_t>();
            const int rc = rezeded_terminal_set(t, REZEDED_TERMINAL_SET_CONTINUATION_MAX_BYTES,
                                                in.ConsumeBool() ? &max : nullptr);
            if (!defined(rc)) fail("continuation maximum", rc);
            break;
        }
        case 12: {
            uint8_t *buf = nullptr;
            size_t len = 0;
            const int rc = rezeded_terminal_continuation_alloc(t, &alloc, &buf, &len);
            if (!defined(rc)) fail("continuation_alloc", rc);
            if ((buf == nullptr) != (len == 0)) fail("continuation buffer");
            // Bytes 0x80 to 0xBF only continue a UTF-8 character. Of E2 82 AC, a held E2 82 is
            // fine, but a copy starting at 82 is not.
            if (len && buf[0] >= 0x80 && buf[0] < 0xC0) fail("continuation starts mid-character");
            rezeded_free(&alloc, buf, len);
            break;
        }
        case 13: {
            const RezededSelection s = selection();
            const int rc = rezeded_terminal_set(t, REZEDED_TERMINAL_SET_SELECTION,
                                                in.ConsumeBool() ? &s : nullptr);
            if (!defined(rc)) fail("set selection", rc);
            break;
        }
        }
        // A step that allocated nothing leaves the refusal armed; without this it would hit the
        // next terminal's creation.
        budget.refuse_next = false;
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    FuzzedDataProvider in(data, size);
    Session s(in);
    // Up to three terminals in turn share one session, which lets tracked references cross from
    // one to the next.
    for (int round = 0; round < 3 && in.remaining_bytes() > 0; ++round) {
        s.create();
        if (!s.t) continue;
        for (int i = 0; i < 200 && in.remaining_bytes() > 0; ++i)
            s.step();
        s.destroyTerminal();
    }
    // Freed only after their terminals, which also tests releasing dead references. It must come
    // before the count below, which would otherwise include blocks they still hold.
    for (RezededTrackedGridRef *r : s.refs)
        rezeded_tracked_grid_ref_free(r);
    if (s.budget.live != 0) fail("blocks left behind", static_cast<int>(s.budget.live));
    return 0;
}
