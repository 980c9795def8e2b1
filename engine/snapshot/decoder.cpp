#include "snapshot/decoder.h"

#include <algorithm>
#include <cstring>

#include "lib/page_allocator.h"
#include "snapshot/kitty.h"
#include "snapshot/page.h"
#include "snapshot/screen.h"
#include "snapshot/terminal.h"

namespace terminal::snapshot::snapshot {

namespace {

using ::terminal::PageList;
using ::terminal::Screen;
using ::terminal::ScreenKey;
using ::terminal::ScreenSet;
using ::terminal::Terminal;
using ::terminal::page::Capacity;
using ::terminal::page::Cell;
using ::terminal::page::kStandardPageBytes;
using ::terminal::page::Page;
using ::terminal::page::Row;
using Node = PageList::Node;
namespace sterm = ::terminal::snapshot::terminal;
namespace sscreen = ::terminal::snapshot::screen;

// The next known record header, refused as "EndOfStream" at once when its
// payload is longer than what the input still holds, so nothing is ever
// allocated or laid out for bytes that are not there.
lib::Result<record::Header> nextRecord(io::Reader &in) {
    auto h = record::nextHeader(in);
    if (!h) return h.error();
    if (h->length > in.remaining()) return lib::Error::EndOfStream;
    return h;
}

// Reads a record through without looking at it; its checksum still decides.
lib::Status skipRecord(io::Reader &in, const record::Header &h) {
    record::Reader r(in, h);
    if (auto st = r.payload().discard(h.length); !st) return st;
    return r.finish();
}

// The most rows a page of this capacity can have and still fit one standard
// block, so output fills the last active page before it needs a new one.
// Unchanged when the exact page does not fit one.
uint16_t spareRows(const Capacity &cap) {
    Capacity c = cap;
    if (PageList::pageSize(c) > kStandardPageBytes) return cap.rows;
    uint32_t lo = cap.rows, hi = 65535;
    while (lo < hi) {
        const uint32_t mid = lo + (hi - lo + 1) / 2;
        c.rows = static_cast<uint16_t>(mid);
        if (PageList::pageSize(c) <= kStandardPageBytes)
            lo = mid;
        else
            hi = mid - 1;
    }
    return static_cast<uint16_t>(lo);
}

bool hasSemanticPrompt(const Page &p) {
    for (uint32_t y = 0; y < p.size.rows; ++y) {
        const Row *row = p.getRow(y);
        if (row->semanticPrompt() != Row::SemanticPrompt::none) return true;
        const Cell *cs = p.getCells(row);
        for (uint32_t x = 0; x < p.size.cols; ++x)
            if (cs[x].semanticContent() == Cell::SemanticContent::prompt) return true;
    }
    return false;
}

struct ScreenSetup {
    uint16_t cols = 0;
    uint16_t rows = 0;
    Screen::Options options;
    lib::allocator::Allocator page_alloc;
};

// Frees whatever a phase still owns when it leaves early.
template <typename F> struct OnExit {
    F f;
    bool armed = true;
    ~OnExit() {
        if (armed) f();
    }
};
template <typename F> OnExit(F) -> OnExit<F>;

// The active pages of one screen record, assembled into a page list.
lib::Result<PageList> readActivePages(io::Reader &in, const lib::allocator::Allocator &alloc,
                                      const ScreenSetup &setup, uint16_t count) {
    auto made = PageList::Builder::init(alloc, setup.page_alloc);
    if (!made) return made.error();
    PageList::Builder b = made.value();
    OnExit cleanup{[&] { b.deinit(); }};

    // Pages past what the active area needs are kept: the rows above it are
    // history, as if the list had grown them itself. The count is at most
    // 65,535 pages, and each is checked against its record by the page
    // decoder before it is allocated.
    uint64_t rows = 0;
    for (uint32_t i = 0; i < count; ++i) {
        auto h = nextRecord(in);
        if (!h) return h.error();
        page::Decoder pd;
        if (auto st = pd.init(in, h.value()); !st) return st.error();
        Capacity cap = pd.capacity();
        // Every page of a list has the list's width: printing and reflow
        // index rows by it.
        if (cap.cols != setup.cols) return lib::Error::InvalidPageDimensions;
        if (i + 1 == count) cap.rows = spareRows(cap);
        auto node = b.createNode(cap);
        if (!node) return node.error();
        if (auto st = pd.decode(node.value()->page, alloc); !st) {
            b.discard(node.value());
            return st.error();
        }
        b.append(node.value());
        rows += node.value()->page.size.rows;
    }
    if (!b.first) return lib::Error::NoPages;
    if (rows < setup.rows) return lib::Error::InsufficientRows;
    return PageList::fromBuilder(b, setup.cols, setup.rows, setup.options.max_scrollback_bytes,
                                 setup.options.max_scrollback_rows);
}

// Puts the cursor and the screen's own state where the record has them.
// Pending wrap is kept wherever the cursor stands: a live terminal leaves it
// away from the last column and the right margin too (a back tab moves the
// cursor without clearing it, margins change under a waiting cursor), and
// a decoded terminal must print its next character where the live one would.
lib::Status applyScreen(Screen &s, const sscreen::DecodedScreen &d) {
    const uint16_t last_col = static_cast<uint16_t>(s.pages.cols - 1);
    const uint16_t last_row = static_cast<uint16_t>(s.pages.rows - 1);
    const uint16_t x = std::min(d.cursor_x, last_col), y = std::min(d.cursor_y, last_row);
    s.cursorAbsolute(x, y);

    Screen::Cursor &c = s.cursor;
    c.cursor_style = d.cursor_style;
    c.pending_wrap = d.pending_wrap;
    c.protected_ = d.protected_;
    c.semantic_content = d.semantic_content;
    c.semantic_content_clear_eol = d.semantic_content_clear_eol;
    c.style = d.style;
    if (auto st = s.manualStyleUpdate(); !st) return st;
    s.charset = d.charset;
    s.protected_mode = d.protected_mode;
    s.kitty_keyboard = d.kitty_keyboard;
    s.semantic_prompt = d.semantic_prompt;

    s.saved_cursor = d.saved_cursor;
    if (s.saved_cursor.present) {
        Screen::SavedCursor &sc = s.saved_cursor;
        sc.x = std::min(sc.x, last_col);
        sc.y = std::min(sc.y, last_row);
    }

    c.hyperlink_implicit_id = d.hyperlink_implicit_id;
    if (d.hyperlink) {
        const auto &link = *d.hyperlink;
        const std::string_view uri(reinterpret_cast<const char *>(link.uri), link.uri_len);
        // A link the page cannot take leaves the cursor without one, as an
        // unusable record entry would.
        if (link.kind == ::terminal::hyperlink::PageEntry::Kind::implicit) {
            // The link keeps the number it had; the counter goes on from the
            // record's value.
            c.hyperlink_implicit_id = link.implicit_id;
            (void)s.startHyperlink(uri, std::nullopt);
            c.hyperlink_implicit_id = d.hyperlink_implicit_id;
        } else {
            (void)s.startHyperlink(
                uri, std::string_view(reinterpret_cast<const char *>(link.id), link.id_len));
        }
    }

    bool prompts = c.semantic_content != Cell::SemanticContent::output;
    for (const Node *n = s.pages.first; n && !prompts; n = n->next)
        prompts = hasSemanticPrompt(n->page);
    if (prompts) s.semantic_prompts_seen = true;
    return {};
}

} // namespace

void Decoded::deinit(const lib::allocator::Allocator &alloc) {
    if (terminal) terminal->deinit(alloc);
    terminal.reset();
    if (continuation) alloc.free(continuation, continuation_len, 0);
    continuation = nullptr;
    continuation_len = 0;
}

// ---------------------------------------------------------------------------
// Phase one

lib::Result<Decoded> Decoder::ready(const lib::allocator::Allocator &alloc, const lib::TinyIo *io,
                                    const DecodeOptions &options) {
    if (phase_ == Phase::failed) return lib::Error::DecoderFailed;
    if (phase_ != Phase::not_ready) return lib::Error::InvalidValue;
    auto r = readyInner(alloc, io, options);
    phase_ = r ? Phase::streaming : Phase::failed;
    return r;
}

lib::Result<Decoded> Decoder::readyInner(const lib::allocator::Allocator &alloc,
                                         const lib::TinyIo *io, const DecodeOptions &options) {
    io::Reader &in = *input_;
    if (auto st = record::readFileHeader(in); !st) return st.error();

    auto h = nextRecord(in);
    if (!h) return h.error();
    if (h->tag != record::kTerminal) return lib::Error::UnexpectedRecordTag;
    sterm::DecodedPayload tp;
    {
        record::Reader r(in, h.value());
        auto read = sterm::decode(r.payload(), alloc);
        if (!read) return read.error();
        tp = read.value();
        if (auto st = r.finish(); !st) {
            tp.deinit(alloc);
            return st.error();
        }
    }
    // What is moved into the terminal is cleared here, so this frees only
    // what the terminal did not take.
    OnExit payload_cleanup{[&] { tp.deinit(alloc); }};

    Decoded out;
    OnExit out_cleanup{[&] { out.deinit(alloc); }};

    Terminal::Options to;
    to.cols = tp.cols;
    to.rows = tp.rows;
    to.max_scrollback_bytes = tp.max_scrollback_bytes;
    to.max_scrollback_rows = tp.max_scrollback_rows;
    to.default_modes = tp.modes_default;
    to.image_limit = kDefaultImageLimitBytes;
    to.default_cursor_style = tp.default_cursor_style;
    to.default_cursor_blink = tp.default_cursor_blink;
    to.page_alloc = options.page_alloc;
    {
        auto made = Terminal::init(alloc, io, to);
        if (!made) return made.error();
        out.terminal = made.value();
    }
    Terminal &t = *out.terminal;

    t.modes.current = tp.modes_current;
    t.modes.saved = tp.modes_saved;
    t.background = tp.background;
    t.foreground = tp.foreground;
    t.cursor_color = tp.cursor_color;
    t.scrolling_region = tp.region;
    t.width_px = tp.width_px;
    t.height_px = tp.height_px;
    t.previous_char = tp.previous_char;
    t.status_display = tp.status_display;
    t.mouse_shape = tp.mouse_shape;
    t.cursor_style_is_default = tp.cursor_style_is_default;
    t.flags.setPromptRedraw(tp.prompt_redraw);
    t.flags.setModifyOtherKeys2(tp.modify_other_keys2);
    t.flags.setMouseEvent(tp.mouse_event);
    t.flags.setMouseFormat(tp.mouse_format);
    t.flags.setMouseShiftCapture(tp.mouse_shift_capture);
    t.flags.setSpare(tp.spare);
    t.tabstops.deinit(alloc);
    t.tabstops = tp.tabstops;
    tp.tabstops = {};
    t.palette.deinit(alloc);
    t.palette = tp.palette;
    tp.palette = {};
    t.pwd.deinit(alloc);
    t.pwd = tp.pwd;
    tp.pwd = {};
    t.title.deinit(alloc);
    t.title = tp.title;
    tp.title = {};

    ScreenSetup setup;
    setup.cols = tp.cols;
    setup.rows = tp.rows;
    setup.options.cols = tp.cols;
    setup.options.rows = tp.rows;
    setup.options.image_limit = options.image_limit.value_or(kDefaultImageLimitBytes);
    setup.options.image_load_options = t.screens.slots[0]->kitty_images.load_options;
    setup.options.page_alloc = options.page_alloc;
    setup.page_alloc = options.page_alloc.value_or(
        os::mach::TaggedPageAllocator::allocator(os::mach::TaggedPageAllocator::kTerminalTag));

    // The alternate screen is not made up front: the record of each declared
    // screen replaces it, and one of an undeclared screen is refused.
    const uint32_t count = tp.screen_count;
    declared_ = {true, count == 2};
    std::array<bool, 2> seen{};

    auto hdr = nextRecord(in);
    for (uint32_t i = 0; i < count; ++i) {
        if (!hdr) return hdr.error();
        if (hdr->tag != record::kScreen) return lib::Error::UnexpectedRecordTag;
        sscreen::DecodedScreen ds;
        {
            record::Reader r(in, hdr.value());
            auto read = sscreen::decode(r.payload(), alloc);
            if (!read) return read.error();
            ds = read.value();
            if (auto st = r.finish(); !st) {
                ds.deinit(alloc);
                return st.error();
            }
        }
        OnExit screen_cleanup{[&] { ds.deinit(alloc); }};
        if (ds.active_pages == 0) return lib::Error::InvalidPageCount;

        const auto key = static_cast<ScreenKey>(ds.key);
        ScreenSetup s = setup;
        if (key == ScreenKey::primary) {
            s.options.max_scrollback_bytes = tp.max_scrollback_bytes;
            s.options.max_scrollback_rows = tp.max_scrollback_rows;
        } else {
            // The alternate screen keeps no scrollback.
            s.options.max_scrollback_bytes = 0;
        }
        auto list = readActivePages(in, alloc, s, ds.active_pages);
        if (!list) return list.error();
        auto made = ScreenSet::createScreenWithPages(alloc, io, s.options, std::move(list.value()));
        if (!made) return made.error();
        Screen *screen = made.value();
        OnExit built_cleanup{[&] { ScreenSet::destroyScreen(screen, alloc); }};
        if (auto st = applyScreen(*screen, ds); !st) return st.error();

        const auto k = static_cast<size_t>(key);
        if (!declared_[k]) return lib::Error::UnexpectedScreenKey;
        if (seen[k]) return lib::Error::DuplicateScreen;
        ScreenSet &set = t.screens;
        if (set.present[k]) {
            Screen *old = set.slots[k];
            ++set.generation[k];
            ScreenSet::destroyScreen(old, alloc);
        }
        set.slots[k] = screen;
        set.present[k] = true;
        if (set.active == nullptr || k == 0) set.active = set.slots[0];
        built_cleanup.armed = false;
        seen[k] = true;
        out.screens[k].total_rows = ds.total_rows;

        hdr = nextRecord(in);
        if (hdr && hdr->tag == record::kKittyStorage) {
            record::Reader r(in, hdr.value());
            auto totals = kitty::decodeStorage(r, alloc, *screen, key);
            if (!totals) return totals.error();
            out.screens[k].payloads_expected = totals->payloads;
            out.screens[k].payload_bytes_expected = totals->bytes;
            hdr = nextRecord(in);
        }
    }
    t.screens.active_key = tp.active_key;
    t.screens.active = t.screens.get(tp.active_key);

    if (!hdr) return hdr.error();
    if (hdr->tag != record::kContinuation) return lib::Error::UnexpectedRecordTag;
    if (hdr->length > options.max_continuation_bytes) return lib::Error::ContinuationLimitExceeded;
    {
        record::Reader r(in, hdr.value());
        if (hdr->length > 0) {
            auto bytes = io::readOwned(r.payload(), alloc, hdr->length);
            if (!bytes) return bytes.error();
            out.continuation = bytes.value();
            out.continuation_len = hdr->length;
        }
        if (auto st = r.finish(); !st) return st.error();
    }
    if (out.continuation_len > 0) {
        if (!options.scanner) return lib::Error::NonCanonicalContinuation;
        if (auto st = continuation::checkCanonical(out.continuationBytes(), *options.scanner); !st)
            return st.error();
    }

    hdr = nextRecord(in);
    if (!hdr) return hdr.error();
    if (hdr->tag != record::kReady) return lib::Error::UnexpectedRecordTag;
    {
        record::Reader r(in, hdr.value());
        if (auto st = r.finish(); !st) return st.error();
    }

    for (size_t k = 0; k < 2; ++k) {
        identity_[k] = t.screens.generation[k];
        if (const Screen *s = t.screens.get(static_cast<ScreenKey>(k)))
            image_generation_[k] = s->kitty_images.generation;
    }
    histories_expected_ = count;
    cols_ = t.cols;
    compress_ = options.compress_history;
    out_cleanup.armed = false;
    return out;
}

// ---------------------------------------------------------------------------
// Phase two

bool Decoder::sameScreen(const Terminal &t, ScreenKey key) const {
    const auto k = static_cast<size_t>(key);
    return t.screens.present[k] && t.screens.generation[k] == identity_[k];
}

lib::Result<Decoder::Step> Decoder::next(const lib::allocator::Allocator &alloc, Terminal &t) {
    switch (phase_) {
    case Phase::not_ready:
        return lib::Error::DecoderNotReady;
    case Phase::done:
        return Step{};
    case Phase::failed:
        return lib::Error::DecoderFailed;
    case Phase::streaming:
        break;
    }
    auto r = nextInner(alloc, t);
    if (!r) phase_ = Phase::failed;
    return r;
}

lib::Result<Decoder::Step> Decoder::nextInner(const lib::allocator::Allocator &alloc, Terminal &t) {
    if (pending_) return *pending_;
    io::Reader &in = *input_;
    for (;;) {
        record::Header h;
        if (saved_) {
            h = *saved_;
            saved_.reset();
        } else {
            auto read = nextRecord(in);
            if (!read) return read.error();
            h = read.value();
        }

        if (h.tag == record::kKittyPayload) return payloadStep(t, h);
        if (history_.active) {
            if (history_.remaining > 0) return pageStep(alloc, t, h);
            history_.active = false;
        }

        if (histories_expected_ > 0) {
            --histories_expected_;
            if (h.tag != record::kHistory) return lib::Error::UnexpectedRecordTag;
            record::Reader r(in, h);
            auto key = io::readU16(r.payload());
            if (!key) return key.error();
            if (key.value() > 1) return lib::Error::InvalidKey;
            auto pages = io::readInt(r.payload());
            if (!pages) return pages.error();
            if (auto st = r.finish(); !st) return st.error();
            if (!declared_[key.value()]) return lib::Error::UnexpectedHistoryKey;
            if (history_seen_[key.value()]) return lib::Error::DuplicateHistory;
            history_seen_[key.value()] = true;
            history_ = {static_cast<ScreenKey>(key.value()), pages.value(), true, true};
            continue; // a header is not an item
        }

        if (h.tag != record::kEnd) return lib::Error::UnexpectedRecordTag;
        record::Reader r(in, h);
        if (auto st = r.finish(); !st) return st.error();
        phase_ = Phase::done;
        return Step{};
    }
}

lib::Result<Decoder::Step> Decoder::payloadStep(Terminal &t, const record::Header &h) {
    record::Reader r(*input_, h);
    io::Reader &p = r.payload();
    auto key = io::readU16(p);
    if (!key) return key.error();
    if (key.value() > 1) return lib::Error::UnexpectedKittyKey;
    auto id = io::readInt(p);
    if (!id) return id.error();
    auto slot = io::readInt(p);
    if (!slot) return slot.error();
    auto len = io::readU64(p);
    if (!len) return len.error();
    const size_t k = key.value();

    // A payload is installed only into the very image phase one stored on
    // a screen that is still the one it built, and only when that image
    // waits for exactly this many bytes; anything else is skipped unread,
    // its checksum still verified.
    ::terminal::kitty::graphics_image::Image *img = nullptr;
    if (declared_[k] && sameScreen(t, static_cast<ScreenKey>(k)) && image_generation_[k])
        img = t.screens.get(static_cast<ScreenKey>(k))->kitty_images.images.get(id.value());
    bool wanted = img && img->transmit_time <= *image_generation_[k] && slot.value() != 0;
    if (wanted && slot.value() == 1) {
        wanted = img->pending && img->pending_len == len.value();
    } else if (wanted) {
        const auto *a = img->animation;
        const uint32_t frame = slot.value() - 2;
        wanted = a && frame < a->frame_count && a->frames[frame].pending_len != 0 &&
                 a->frames[frame].pending_len == len.value();
    }

    uint64_t installed = 0;
    if (wanted) {
        // Checked against the record before the bytes are allocated.
        if (len.value() > p.remaining()) return lib::Error::EndOfStream;
        ::terminal::kitty::ByteList data;
        Screen &screen = *t.screens.get(static_cast<ScreenKey>(k));
        if (auto st = data.setCapacity(screen.alloc, len.value()); !st) return st.error();
        if (auto st = p.readExact(data.ptr, len.value()); !st) {
            data.deinit(screen.alloc);
            return st.error();
        }
        data.len = len.value();
        if (auto st = r.finish(); !st) {
            data.deinit(screen.alloc);
            return st.error();
        }
        const kitty::PendingImage pending{img->transmit_time, id.value()};
        const bool taken = slot.value() == 1
                               ? pending.complete(screen.kitty_images, data)
                               : pending.completeFrame(screen.kitty_images, slot.value(), data);
        if (taken)
            installed = len.value();
        else
            data.deinit(screen.alloc);
    } else {
        if (auto st = p.discard(p.remaining()); !st) return st.error();
        if (auto st = r.finish(); !st) return st.error();
    }
    if (!declared_[k]) return lib::Error::UnexpectedKittyKey;
    Step step;
    step.kind = Step::Kind::payload;
    step.payload = {installed, static_cast<ScreenKey>(k), id.value(), slot.value()};
    step.more = true;
    return step;
}

lib::Result<Decoder::Step> Decoder::pageStep(const lib::allocator::Allocator &alloc, Terminal &t,
                                             const record::Header &h) {
    const ScreenKey key = history_.key;
    --history_.remaining;
    Screen *screen =
        history_.attaching && t.cols == cols_ && sameScreen(t, key) ? t.screens.get(key) : nullptr;
    Node *node = nullptr;
    if (screen) {
        auto attached = attachPage(alloc, *screen, h);
        if (!attached) return attached.error();
        node = attached.value();
    } else {
        // The screen was resized or replaced since phase one: the rest of
        // its history no longer belongs to it.
        history_.attaching = false;
        if (h.tag != record::kPage) return lib::Error::UnexpectedRecordTag;
        if (auto st = skipRecord(*input_, h); !st) return st.error();
    }
    if (auto st = readAhead(t, node); !st) return st.error();
    Step step;
    step.kind = Step::Kind::page;
    step.page = {node, key, history_.remaining};
    step.more = true;
    return step;
}

lib::Result<Node *> Decoder::attachPage(const lib::allocator::Allocator &alloc, Screen &screen,
                                        const record::Header &h) {
    page::Decoder pd;
    if (auto st = pd.init(*input_, h); !st) return st.error();
    const Capacity &cap = pd.capacity();
    if (cap.cols != cols_) return lib::Error::InvalidPageDimensions;

    PageList &pl = screen.pages;
    auto made = PageList::createNode(pl.pool, cap, pl.next_page_serial++);
    if (!made) return made.error();
    Node *node = made.value();
    OnExit release{[&] { PageList::destroyNodeExt(pl.pool, node, nullptr, false); }};
    if (auto st = pd.decode(node->page, alloc); !st) return st.error();

    const uint64_t rows = node->page.size.rows;
    const uint64_t bytes = PageList::nodeBytes(*node);
    if (pl.total_rows > UINT64_MAX - rows) return lib::Error::RowCountOverflow;
    if (pl.page_bytes > UINT64_MAX - bytes) return lib::Error::PageSizeOverflow;
    // Past the list's limits the page is dropped, and with it every older
    // page of this history: a list only ever loses its oldest rows.
    if (pl.page_bytes + bytes > pl.limits.effectiveBytes() ||
        pl.total_rows + rows - pl.rows > pl.limits.effectiveRows()) {
        history_.attaching = false;
        return static_cast<Node *>(nullptr);
    }

    const bool prompts = hasSemanticPrompt(node->page);
    pl.prependNode(node);
    release.armed = false;
    if (prompts) screen.semantic_prompts_seen = true;
    if (compress_ && pl.getTopLeft(point::Tag::viewport).node != node) pl.compressPage(node);
    return node;
}

lib::Status Decoder::readAhead(Terminal &t, Node *attached) {
    auto h = nextRecord(*input_);
    if (!h) {
        // This call's page stands; the next call reports the error.
        pending_ = h.error();
        return {};
    }
    if (h->tag != record::kKittyPlacements) {
        saved_ = h.value();
        return {};
    }
    record::Reader r(*input_, h.value());
    io::Reader &p = r.payload();
    auto key = io::readU16(p);
    if (!key) return key.error();
    if (key.value() > 1 || key.value() != static_cast<uint16_t>(history_.key))
        return lib::Error::UnexpectedKittyKey;
    auto count = io::readInt(p);
    if (!count) return count.error();
    // Placements are restored only on a page that was attached, and only
    // for images stored no later than phase one left the store.
    Node *const nodes[1] = {attached};
    const kitty::PageContext ctx{{nodes, attached ? 1u : 0u}, true};
    Screen *screen = attached ? t.screens.get(history_.key) : nullptr;
    const size_t k = static_cast<size_t>(history_.key);
    for (uint32_t i = 0; i < count.value(); ++i) {
        auto d = kitty::DecodedPlacement::decode(p, true);
        if (!d) return d.error();
        if (!screen) continue;
        auto restored =
            d->restore(screen->alloc, *screen, ctx, image_generation_[k].value_or(0), true);
        if (!restored) return restored.error();
    }
    return r.finish();
}

// ---------------------------------------------------------------------------
// Both phases

lib::Result<Decoded> decode(io::Reader &input, const lib::allocator::Allocator &alloc,
                            const lib::TinyIo *io, const DecodeOptions &options) {
    Decoder d(input);
    auto ready = d.ready(alloc, io, options);
    if (!ready) return ready.error();
    Decoded out = ready.value();
    for (;;) {
        auto step = d.next(alloc, *out.terminal);
        if (!step) {
            out.deinit(alloc);
            return step.error();
        }
        if (!step->more) return out;
    }
}

} // namespace terminal::snapshot::snapshot
