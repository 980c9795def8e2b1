/*
 * Saves a screen's images, animation frames, placements and unfinished load as snapshot records,
 * and rebuilds them. A ScreenPlan sorts pointers into the live storage, so the screen must stay
 * unchanged until its last record is written. The storage record carries no finished pixels; those
 * follow as payload records, first what the viewport shows, then what hangs on history pages, then
 * the rest. On the way back, decodeStorage adds images marked pending with the length they are
 * owed, then placements, then the load, and PendingImage later hands in the pixels.
 */
#include "snapshot/kitty.h"

#include <algorithm>
#include <cstring>

#include "kitty/graphics_load.h"
#include "kitty/open_map.h"
#include "snapshot/kitty_loading.h"

namespace terminal::snapshot::kitty {

namespace {

using kgi::Image;
using ::terminal::PageList;
using ::terminal::Screen;
using ::terminal::kitty::ByteList;
using ::terminal::kitty::mixHash;
using ::terminal::kitty::OpenMap;
using Tag = kgs::Placement::Location::Tag;
namespace gc = ::terminal::kitty::graphics_command;
namespace ga = ::terminal::kitty::graphics_animation;

// Nodes are told apart by address, so an ordinal holds only while the page list keeps the same
// nodes.
struct NodeTraits {
    static uint64_t hash(const Node *n) { return mixHash(reinterpret_cast<uintptr_t>(n)); }
    static bool eq(const Node *a, const Node *b) { return a == b; }
};
using Ordinals = OpenMap<const Node *, uint32_t, NodeTraits>;

// Image entry and placement sizes on the wire, without their optional
// parts: what a record must still hold for one more of them.
constexpr uint64_t kImageEntryBytes = 4 * 4 + 1 + 1 + 8 + 1;
// A gap of four bytes and a length of eight, as encodeImage writes them for each frame.
constexpr uint64_t kFrameEntryBytes = 4 + 8;
constexpr uint64_t kPlacementKeyBytes = 4 + 1 + 4;

// Signed values travel as their two's complement bits: -1 becomes four FF bytes for an int32_t,
// and the decoder casts the unsigned value back.
template <typename T> lib::Status put(record::Payload &out, T v) {
    if constexpr (std::is_signed_v<T>)
        return out.appendInt(static_cast<std::make_unsigned_t<T>>(v));
    else
        return out.appendInt(v);
}

// Returns from the nearest enclosing function. Inside the body lambdas that is the lambda alone,
// which lets the caller around it reset the writer before passing the error on.
#define TRY(expr)                                                                                  \
    do {                                                                                           \
        if (auto st_ = (expr); !st_) return st_.error();                                           \
    } while (0)

// Declares the variable in the surrounding scope, hence the declaration outside the do block. A
// failed read returns at once without any cleanup, so it must not be used while a raw allocation
// is held.
#define READ(var, T, r)                                                                            \
    T var;                                                                                         \
    do {                                                                                           \
        auto v_ = io::readLe<T>(r);                                                                \
        if (!v_) return v_.error();                                                                \
        var = v_.value();                                                                          \
    } while (0)

// Ranks internal keys before external ones. An internal and an external placement may share an id,
// so the kind has to be part of the order.
int keyKindOrder(const kgs::PlacementKey &k) {
    return k.placement.tag == kgs::PlacementKey::PlacementId::Tag::internal ? 0 : 1;
}

// (image id, internal before external, placement id).
bool keyLess(const kgs::PlacementKey &a, const kgs::PlacementKey &b) {
    if (a.image_id != b.image_id) return a.image_id < b.image_id;
    if (keyKindOrder(a) != keyKindOrder(b)) return keyKindOrder(a) < keyKindOrder(b);
    return a.placement.id < b.placement.id;
}

// An image still waiting for its pixels has no data yet, so it reports the length it is owed. The
// decoder compares this value with the image's dimensions and would refuse the image over a wrong
// one.
uint64_t rootLength(const Image &img) { return img.pending ? img.pending_len : img.data.len; }

} // namespace

// ---------------------------------------------------------------------------
// Plan

lib::Result<std::optional<ScreenPlan>> ScreenPlan::init(const lib::allocator::Allocator &alloc,
                                                        const Screen &screen, ScreenKey key,
                                                        uint32_t base_ordinal) {
    const kgs::ImageStorage &store = screen.kitty_images;
    // Only images and an open load call for a plan. An empty optional is not an error: it means
    // there is nothing to write for this screen.
    if (store.images.count() == 0 && store.loading == nullptr) return std::optional<ScreenPlan>();
    ScreenPlan plan;
    plan.screen_ = &screen;
    plan.key_ = key;
    plan.base_ordinal_ = base_ordinal;
    // build may fail with some lists filled, so they are freed here; on success the caller has to
    // call deinit with the same allocator.
    if (auto st = plan.build(alloc); !st) {
        plan.deinit(alloc);
        return st.error();
    }
    return std::optional<ScreenPlan>(plan);
}

void ScreenPlan::deinit(const lib::allocator::Allocator &alloc) {
    images_.deinit(alloc);
    on_screen_.deinit(alloc);
    scrollback_.deinit(alloc);
    payloads_.deinit(alloc);
}

// Collects images, then placements, then payloads, in that order: a payload's place depends on
// where the placements of its image are anchored. The slot order of the hash tables is not kept
// anywhere, since each list is sorted by keys that leave no ties.
lib::Status ScreenPlan::build(const lib::allocator::Allocator &alloc) {
    const kgs::ImageStorage &store = screen_->kitty_images;
    const PageList &pages = screen_->pages;

    for (size_t s : store.images.occupiedSlots())
        TRY(images_.push(alloc, &store.images.at(s).value));
    // Oldest transmission first: the decoder stores the images in this
    // order, so their transmission times keep their order, which decides the
    // image a number names and the next image evicted. The generation would
    // not do: a frame edit or a frame change renews an old image's.
    std::sort(images_.begin(), images_.end(), [](const Image *a, const Image *b) {
        if (a->transmit_time != b->transmit_time) return a->transmit_time < b->transmit_time;
        return a->id < b->id;
    });

    Ordinals ordinals;
    // Frees the map on each early return that TRY makes below.
    struct MapGuard {
        Ordinals &m;
        const lib::allocator::Allocator &a;
        ~MapGuard() { m.deinit(a); }
    } guard{ordinals, alloc};
    {
        // Ordinals count pages from 0 at the head of the list, so a larger ordinal means a newer
        // page.
        uint32_t ord = 0;
        for (const Node *n = pages.first; n; n = n->next) {
            TRY(ordinals.ensureUnusedCapacity(alloc, 1));
            ordinals.at(ordinals.getOrPutAssumeCapacity(n).slot).value = ord++;
        }
    }

    // Bounds the walk up the parent links. With three placements a sound chain takes at most two
    // steps, so a walk that has made three and still stands on a child is going round in circles.
    const size_t placement_count = store.placements.count();
    for (size_t s : store.placements.occupiedSlots()) {
        const auto &entry = store.placements.at(s);
        const kgs::Placement *root = &entry.value;
        uint32_t depth = 0;
        bool lost = false;
        while (root->location.tag == Tag::parent) {
            // Longer than the number of placements: a cycle.
            if (depth >= placement_count) {
                lost = true;
                break;
            }
            root = store.placements.get(root->location.parent);
            if (!root) {
                lost = true;
                break;
            }
            ++depth;
        }
        // A placement whose chain has a missing link or a cycle is left out, as there is no page
        // to file it under and restore would refuse a child without its parent.
        if (lost) continue;

        PlannedPlacement pp;
        pp.key = entry.key;
        pp.placement = &entry.value;
        pp.depth = depth;
        // A virtual root has no pin, so its whole tree keeps has_pin unset, goes into the storage
        // record and later counts as needed for display.
        if (root->location.tag == Tag::virtual_) {
            TRY(on_screen_.push(alloc, pp));
            continue;
        }
        const PageList::Pin *pin = root->location.pin;
        if (!pin || pin->garbage || !pin->node) continue;
        const uint32_t *ord = ordinals.get(pin->node);
        if (!ord) continue;
        // Children take the position of their root, so a whole tree lands in the same list and, in
        // history, in the same page's record.
        pp.node = pin->node;
        pp.ordinal = *ord;
        pp.row = pin->y;
        pp.col = pin->x;
        pp.has_pin = true;
        // With a base ordinal of 5, a root on page 5 goes into the storage record and one on page
        // 4 into the record of its own history page.
        TRY((*ord >= base_ordinal_ ? on_screen_ : scrollback_).push(alloc, pp));
    }
    // Parents come before their children because restore refuses a child whose parent is not
    // stored yet. The key then makes the order repeatable.
    std::sort(on_screen_.begin(), on_screen_.end(),
              [](const PlannedPlacement &a, const PlannedPlacement &b) {
                  if (a.depth != b.depth) return a.depth < b.depth;
                  return keyLess(a.key, b.key);
              });
    // Newest page first, which keeps the placements of one page together and sets the order in
    // which encodeAnchored must be given the pages. Within a page, parents again precede children.
    std::sort(scrollback_.begin(), scrollback_.end(),
              [](const PlannedPlacement &a, const PlannedPlacement &b) {
                  if (a.ordinal != b.ordinal) return a.ordinal > b.ordinal;
                  if (a.depth != b.depth) return a.depth < b.depth;
                  return keyLess(a.key, b.key);
              });

    // Where each image's payloads go: the smallest class any placement
    // gives it; among history anchors the first in list order (the newest
    // page) wins.
    struct Where {
        // Class 0 is wanted for the first display, class 1 goes with a history page, and class 2
        // comes last. An image without any planned placement keeps the default 2.
        uint8_t cls = 2;
        const Node *node = nullptr;
        uint32_t ordinal = 0;
    };
    struct IdTraits {
        static uint64_t hash(uint32_t id) { return mixHash(id); }
        static bool eq(uint32_t a, uint32_t b) { return a == b; }
    };
    OpenMap<uint32_t, Where, IdTraits> where;
    // Like the guard above, this covers the error returns of note and of the pushes that follow.
    struct WhereGuard {
        OpenMap<uint32_t, Where, IdTraits> &m;
        const lib::allocator::Allocator &a;
        ~WhereGuard() { m.deinit(a); }
    } where_guard{where, alloc};

    const PageList::Pin top = pages.getTopLeft(point::Tag::viewport);
    const uint32_t *top_ord = ordinals.get(top.node);
    const uint32_t vp_ord = top_ord ? *top_ord : 0;
    // Compares the root's anchor cell only. With the viewport starting at row 10 of page 7, row 9
    // of page 7 is above it and row 10 is not.
    const auto aboveViewport = [&](const PlannedPlacement &p) {
        return p.ordinal < vp_ord || (p.ordinal == vp_ord && p.row < top.y);
    };
    // Records the best class seen for the placement's image. A viewport scrolled back into history
    // makes the history anchors at or below its top class 0 as well, so list membership alone does
    // not decide.
    const auto note = [&](const PlannedPlacement &p, bool history) -> lib::Status {
        Where w;
        if (!p.has_pin || !aboveViewport(p))
            w.cls = 0;
        else if (history)
            w = {1, p.node, p.ordinal};
        else
            w.cls = 2;
        if (auto st = where.ensureUnusedCapacity(alloc, 1); !st) return st;
        auto slot = where.getOrPutAssumeCapacity(p.key.image_id);
        Where &have = where.at(slot.slot).value;
        // A newly made slot takes the value outright. The strict comparison keeps the earlier
        // entry on a tie, which is how the newest history page stays in place.
        if (!slot.found || w.cls < have.cls) have = w;
        return {};
    };
    for (const PlannedPlacement &p : on_screen_)
        TRY(note(p, false));
    for (const PlannedPlacement &p : scrollback_)
        TRY(note(p, true));

    for (uint32_t pos = 0; pos < images_.len; ++pos) {
        const Image *img = images_[pos];
        Where w;
        if (const Where *found = where.get(img->id)) w = *found;
        // Slots number the root image 1 and frame k as k + 2, while current_frame is 0 for the
        // root. A current_frame of 2 therefore shows slot 3, which is frames[1].
        const uint32_t shown = img->animation ? img->animation->current_frame + 1 : 1;
        PlannedPayload base;
        base.image = img;
        base.node = w.node;
        base.ordinal = w.ordinal;
        base.position = pos;
        base.cls = w.cls;
        // A root that is still pending has no pixels to write, so it gets no payload record;
        // frames are tested one by one in the same way below.
        if (!img->pending) {
            PlannedPayload p = base;
            p.slot = 1;
            p.current = shown == 1;
            TRY(payloads_.push(alloc, p));
        }
        if (img->animation)
            for (uint32_t k = 0; k < img->animation->frame_count; ++k) {
                if (img->animation->frames[k].pending_len != 0) continue;
                PlannedPayload p = base;
                p.slot = k + 2;
                p.current = shown == k + 2;
                TRY(payloads_.push(alloc, p));
            }
    }
    // Ordinal matters for class 1 only, as the other classes leave it 0. Then the frame being
    // shown goes ahead of the others, so the picture can appear before the rest of the animation
    // arrives; transmission order and slot settle what remains.
    std::sort(payloads_.begin(), payloads_.end(),
              [](const PlannedPayload &a, const PlannedPayload &b) {
                  if (a.cls != b.cls) return a.cls < b.cls;
                  if (a.ordinal != b.ordinal) return a.ordinal > b.ordinal;
                  if (a.current != b.current) return a.current;
                  if (a.position != b.position) return a.position < b.position;
                  return a.slot < b.slot;
              });
    // The sorted list splits into three runs by class. Classes 0, 0, 1, 2 give a display count of
    // 2 and a scrollback end of 3.
    display_count_ = 0;
    while (display_count_ < payloads_.len && payloads_[display_count_].cls == 0)
        ++display_count_;
    scrollback_end_ = display_count_;
    while (scrollback_end_ < payloads_.len && payloads_[scrollback_end_].cls == 1)
        ++scrollback_end_;
    // Class 0 is written by encodeDisplayPayloads without the cursor, so the cursor starts just
    // past it.
    payload_cursor_ = display_count_;
    return {};
}

// ---------------------------------------------------------------------------
// Encoding

lib::Status encodePlacementKey(record::Payload &out, const kgs::PlacementKey &key) {
    // Nine bytes in the order decodePlacementKey reads them. The tag goes out as its numeric
    // value, which the decoder takes as 0 for internal and 1 for external.
    TRY(put(out, key.image_id));
    TRY(put(out, static_cast<uint8_t>(key.placement.tag)));
    return put(out, key.placement.id);
}

// Writes key, location, then geometry; decode reads the same sequence, so a change here needs the
// same change there. Changing the values of the location tags changes the format too, as they are
// written as they are.
lib::Status encodePlacement(record::Payload &out, const PlannedPlacement &p, uint32_t base_ordinal,
                            bool without_page_index) {
    const kgs::Placement &pl = *p.placement;
    TRY(encodePlacementKey(out, p.key));
    TRY(put(out, static_cast<uint8_t>(pl.location.tag)));
    switch (pl.location.tag) {
    case Tag::pin:
        // The index counts from the plan's first page: ordinal 7 with base 5 is written as 2.
        // build put only pins at or past the base into the list that uses it, so the subtraction
        // does not go below zero. History records leave it out because they belong to a single
        // page.
        if (!without_page_index) TRY(put(out, static_cast<uint16_t>(p.ordinal - base_ordinal)));
        TRY(put(out, pl.location.pin->y));
        TRY(put(out, pl.location.pin->x));
        break;
    case Tag::virtual_:
        break;
    case Tag::parent:
        TRY(encodePlacementKey(out, pl.location.parent));
        TRY(put(out, pl.location.parent_x));
        TRY(put(out, pl.location.parent_y));
        break;
    }
    // The order of these eight values is part of the format and matches the pointer list in
    // decode.
    for (uint32_t v : {pl.x_offset, pl.y_offset, pl.source_x, pl.source_y, pl.source_width,
                       pl.source_height, pl.columns, pl.rows})
        TRY(put(out, v));
    return put(out, pl.z);
}

namespace {

lib::Status encodeImage(record::Payload &out, const Image &img) {
    for (uint32_t v : {img.id, img.number, img.width, img.height})
        TRY(put(out, v));
    TRY(put(out, static_cast<uint8_t>(img.format)));
    // Only the low two bits are saved. The placement count kept in the same field is built up
    // again as restore adds kPlacementUnit for each placement.
    TRY(put(out, static_cast<uint8_t>(img.flags & 3)));
    TRY(put(out, rootLength(img)));
    const ga::Animation *a = img.animation;
    TRY(put(out, static_cast<uint8_t>(a ? 1 : 0)));
    if (!a) return {};
    TRY(put(out, static_cast<uint8_t>(a->state)));
    for (uint32_t v :
         {a->loop_count, a->loops_done, a->current_frame, a->root_gap_ms, a->frame_count})
        TRY(put(out, v));
    for (uint32_t k = 0; k < a->frame_count; ++k) {
        TRY(put(out, a->frames[k].gap_ms));
        // The decoder takes this as the length the frame is owed and drops the whole image unless
        // it is width times height times four.
        TRY(put(out, a->frames[k].charge()));
    }
    return {};
}

} // namespace

lib::Status ScreenPlan::encodeStorage(record::Writer &w) const {
    const kgs::ImageStorage &store = screen_->kitty_images;
    w.begin(record::kKittyStorage);
    record::Payload &out = w.payload();
    // Gathers all writes behind one exit, so that any failure can drop the half-written record
    // with a single reset.
    const auto body = [&]() -> lib::Status {
        TRY(put(out, static_cast<uint16_t>(key_)));
        TRY(put(out, store.next_image_id));
        TRY(put(out, store.next_internal_placement_id));
        // The decoder loops on these two counts, so they have to match the lists written below
        // entry for entry.
        TRY(put(out, static_cast<uint32_t>(images_.len)));
        TRY(put(out, static_cast<uint32_t>(on_screen_.len)));
        TRY(put(out, static_cast<uint8_t>(store.loading ? 1 : 0)));
        for (const Image *img : images_)
            TRY(encodeImage(out, *img));
        for (const PlannedPlacement &p : on_screen_)
            TRY(encodePlacement(out, p, base_ordinal_, false));
        if (store.loading) TRY(loading::write(out, *store.loading));
        return {};
    };
    if (auto st = body(); !st) {
        w.reset();
        return st;
    }
    return w.finish();
}

// Writes one slot's pixels as a record of their own, naming the image by id and the slot by
// number, so the reader can find what is pending. Slot 1 is the root image; slot 5 is frames[3].
lib::Status encodePayload(record::Writer &w, ScreenKey key, const PlannedPayload &p) {
    const std::span<const uint8_t> bytes =
        p.slot == 1 ? p.image->data.items() : p.image->animation->frames[p.slot - 2].data.items();
    w.begin(record::kKittyPayload);
    record::Payload &out = w.payload();
    const auto body = [&]() -> lib::Status {
        TRY(put(out, static_cast<uint16_t>(key)));
        TRY(put(out, p.image->id));
        TRY(put(out, p.slot));
        TRY(put(out, static_cast<uint64_t>(bytes.size())));
        return out.append(bytes.data(), bytes.size());
    };
    if (auto st = body(); !st) {
        w.reset();
        return st;
    }
    return w.finish();
}

// Leaves the cursor alone, so a second call would write the same payloads again.
lib::Status ScreenPlan::encodeDisplayPayloads(record::Writer &w) const {
    for (size_t i = 0; i < display_count_; ++i)
        TRY(encodePayload(w, key_, payloads_[i]));
    return {};
}

// Writes what hangs on one history page: a placement record if it has any, then the payloads filed
// under it. Both cursors move forward only, so pages must be given newest first. A page that does
// not match the cursor writes nothing, and skipping a page that has placements would hold back
// those of all older ones.
lib::Status ScreenPlan::encodeAnchored(const Node &node, record::Writer &w) {
    size_t end = scrollback_cursor_;
    while (end < scrollback_.len && scrollback_[end].node == &node)
        ++end;
    if (end > scrollback_cursor_) {
        w.begin(record::kKittyPlacements);
        record::Payload &out = w.payload();
        const auto body = [&]() -> lib::Status {
            TRY(put(out, static_cast<uint16_t>(key_)));
            TRY(put(out, static_cast<uint32_t>(end - scrollback_cursor_)));
            for (size_t i = scrollback_cursor_; i < end; ++i)
                TRY(encodePlacement(out, scrollback_[i], base_ordinal_, true));
            return {};
        };
        if (auto st = body(); !st) {
            w.reset();
            return st;
        }
        TRY(w.finish());
        // Moves on only after the record is finished, so a failed one leaves the cursor at the
        // page's first placement.
        scrollback_cursor_ = end;
    }
    while (payload_cursor_ < scrollback_end_ && payloads_[payload_cursor_].node == &node) {
        TRY(encodePayload(w, key_, payloads_[payload_cursor_]));
        ++payload_cursor_;
    }
    return {};
}

// Has to run after the last encodeAnchored call. It writes class 2 and also any class 1 payload
// whose page was not handed in, since it simply continues from the shared cursor.
lib::Status ScreenPlan::encodeRemainingPayloads(record::Writer &w) {
    for (; payload_cursor_ < payloads_.len; ++payload_cursor_)
        TRY(encodePayload(w, key_, payloads_[payload_cursor_]));
    return {};
}

// ---------------------------------------------------------------------------
// Decoding

lib::Result<std::optional<kgs::PlacementKey>> DecodedPlacement::decodePlacementKey(io::Reader &r) {
    READ(image, uint32_t, r);
    READ(kind, uint8_t, r);
    READ(id, uint32_t, r);
    // All nine bytes are read before the key is judged, so a refused key still leaves the reader
    // at the next field. An external id of 0 is refused, while an internal one may be 0.
    if (kind > 1) return std::optional<kgs::PlacementKey>();
    if (kind == 1 && id == 0) return std::optional<kgs::PlacementKey>();
    return std::optional<kgs::PlacementKey>(kind == 0 ? kgs::PlacementKey::internal(image, id)
                                                      : kgs::PlacementKey::external(image, id));
}

// Parses without looking at the screen. Bad values mark the location invalid but the remaining
// fields are still read, so the next placement starts at the right byte; only a failed read is an
// error.
lib::Result<DecodedPlacement> DecodedPlacement::decode(io::Reader &r, bool without_page_index) {
    DecodedPlacement d;
    {
        auto k = decodePlacementKey(r);
        if (!k) return k.error();
        d.key = k.value();
    }
    READ(kind, uint8_t, r);
    using Kind = Location::Kind;
    switch (kind) {
    case 0: {
        d.location.kind = Kind::pin;
        if (!without_page_index) {
            READ(page, uint16_t, r);
            // Without a page index the field keeps its default, and restore uses the first node of
            // its context instead.
            d.location.page = page;
        }
        READ(row, uint16_t, r);
        READ(col, uint16_t, r);
        d.location.row = row;
        d.location.col = col;
        break;
    }
    case 1:
        // History placements are anchored on their page; a virtual one has
        // no place there.
        d.location.kind = without_page_index ? Kind::invalid : Kind::virtual_;
        break;
    case 2: {
        auto parent = decodePlacementKey(r);
        if (!parent) return parent.error();
        // The offsets are read even when the parent key was refused, as they are on the wire
        // either way.
        READ(px, uint32_t, r);
        READ(py, uint32_t, r);
        d.location.parent = parent.value();
        d.location.parent_x = static_cast<int32_t>(px);
        d.location.parent_y = static_cast<int32_t>(py);
        d.location.kind = parent.value() ? Kind::parent : Kind::invalid;
        break;
    }
    default:
        d.location.kind = Kind::invalid;
        break;
    }
    kgs::Placement &g = d.geometry;
    for (uint32_t *v : {&g.x_offset, &g.y_offset, &g.source_x, &g.source_y, &g.source_width,
                        &g.source_height, &g.columns, &g.rows}) {
        READ(x, uint32_t, r);
        *v = x;
    }
    READ(z, uint32_t, r);
    g.z = static_cast<int32_t>(z);
    return d;
}

// Returns false for a placement that does not fit the screen, having changed nothing, and an error
// only when memory runs out. The checks all come before the first change.
lib::Result<bool> DecodedPlacement::restore(const lib::allocator::Allocator &alloc, Screen &screen,
                                            const PageContext &pages, uint64_t transmit_time_bound,
                                            bool check_bound) const {
    using Kind = Location::Kind;
    kgs::ImageStorage &store = screen.kitty_images;
    if (!key) return false;
    Image *img = store.images.get(key->image_id);
    if (!img) return false;
    // Turns away an image transmitted after the bound, so an old placement does not attach itself
    // to a later image that took over the same id.
    if (check_bound && img->transmit_time > transmit_time_bound) return false;
    // A placement already on the screen under this key wins over the saved one.
    if (store.placements.contains(*key)) return false;
    if (img->placementCount() >= Image::kMaxPlacements) return false;

    kgs::Placement p = geometry;
    PageList::Pin at;
    switch (location.kind) {
    case Kind::invalid:
        return false;
    case Kind::virtual_:
        p.location.tag = Tag::virtual_;
        break;
    case Kind::parent:
        // The parent must already be stored, which is why the encoder sorts by depth. It also
        // rules out cycles: this key is not in the store yet, so it can name neither itself nor a
        // later entry.
        if (!store.placements.contains(*location.parent)) return false;
        p.location.tag = Tag::parent;
        p.location.parent = *location.parent;
        p.location.parent_x = location.parent_x;
        p.location.parent_y = location.parent_y;
        break;
    case Kind::pin: {
        const size_t index = pages.without_page_index ? 0 : location.page;
        if (index >= pages.nodes.size()) return false;
        Node *node = pages.nodes[index];
        // The restored page may be smaller than the saved position asks for; a pin outside it
        // would point at no cell.
        if (location.row >= node->page.size.rows || location.col >= node->page.size.cols)
            return false;
        at = PageList::Pin{node, location.row, location.col};
        p.location.tag = Tag::pin;
        break;
    }
    }

    // Room is made before the pin is tracked. After tracking nothing can fail any more, so no
    // tracked pin is left without a placement that refers to it.
    if (auto st = store.placements.ensureUnusedCapacity(alloc, 1); !st)
        return lib::Error::OutOfMemory;
    if (p.location.tag == Tag::pin) {
        auto tracked = screen.pages.trackPin(at);
        if (!tracked) return lib::Error::OutOfMemory;
        p.location.pin = tracked.value();
    }
    auto slot = store.placements.getOrPutAssumeCapacity(*key);
    store.placements.at(slot.slot).value = p;
    // Only `placements` changed: the image is where it was.
    img->flags += Image::kPlacementUnit;
    store.bump();
    return true;
}

namespace {

// One image entry, stored pending when valid and within the limit. What
// the record says of an image it cannot hold is read and dropped.
lib::Status decodeImage(io::Reader &r, const lib::allocator::Allocator &alloc, Screen &screen) {
    kgs::ImageStorage &store = screen.kitty_images;
    READ(id, uint32_t, r);
    READ(number, uint32_t, r);
    READ(width, uint32_t, r);
    READ(height, uint32_t, r);
    READ(format, uint8_t, r);
    READ(flags, uint8_t, r);
    READ(length, uint64_t, r);
    READ(animated, uint8_t, r);

    // Format 2 is turned away for a stored image, while the loading section further down accepts 0
    // to 4.
    bool valid = id != 0 && (format == 0 || format == 1 || format == 3 || format == 4) &&
                 width != 0 && height != 0;
    uint64_t pixels = 0;
    if (valid) {
        // Two 32-bit factors cannot overflow 64 bits, but the bytes per pixel could, hence the
        // division first. A 10 by 5 image at 4 bytes per pixel must state a length of 200.
        const uint64_t area = uint64_t{width} * height;
        const uint64_t bpp = gc::bytesPerPixel(static_cast<gc::Format>(format));
        valid = area <= UINT64_MAX / bpp && area * bpp == length;
        pixels = area;
    }
    // Frames are measured at four bytes per pixel whatever the root's format. If the product would
    // overflow this is 0, and the loop below then refuses every frame, as it accepts no zero
    // length.
    const uint64_t frame_len = pixels <= UINT64_MAX / 4 ? pixels * 4 : 0;

    ga::Animation *anim = nullptr;
    // Does nothing when there is no animation, so the exits below can call it without asking, and
    // clearing the pointer keeps a second call from freeing twice.
    const auto dropAnim = [&] {
        if (anim) {
            anim->deinit(alloc);
            alloc.destroy(anim);
            anim = nullptr;
        }
    };
    uint64_t frames_total = 0;
    if (animated != 0) {
        // These reads come before the animation is allocated, so READ may still return directly.
        READ(state, uint8_t, r);
        READ(loop_count, uint32_t, r);
        READ(loops_done, uint32_t, r);
        READ(current, uint32_t, r);
        READ(root_gap, uint32_t, r);
        READ(count, uint32_t, r);
        // Every frame entry is on the wire before its list is made.
        if (uint64_t{count} * kFrameEntryBytes > r.remaining()) return lib::Error::EndOfStream;
        if (valid) {
            anim = alloc.create<ga::Animation>();
            if (!anim) return lib::Error::OutOfMemory;
        }
        // Goes through all entries even after one is found bad, to leave the reader at the next
        // image. The reads are spelled out instead of using READ because the animation must be
        // freed before returning.
        for (uint32_t k = 0; k < count; ++k) {
            auto gap = io::readInt(r);
            auto len = gap ? io::readU64(r) : lib::Result<uint64_t>(gap.error());
            if (!len) {
                dropAnim();
                return len.error();
            }
            if (!valid) continue;
            // One frame of the wrong size makes the whole image invalid, not just that frame.
            if (len.value() == 0 || len.value() != frame_len) {
                valid = false;
                dropAnim();
                continue;
            }
            ga::Animation::Frame f;
            f.pending_len = len.value();
            f.gap_ms = gap.value();
            if (auto st = anim->appendFrame(alloc, f); !st) {
                dropAnim();
                return st.error();
            }
            // Sticks at the maximum instead of wrapping to a small total that could slip under the
            // limit.
            frames_total =
                frames_total > UINT64_MAX - len.value() ? UINT64_MAX : frames_total + len.value();
        }
        if (anim) {
            // Any state other than 1 or 2 counts as stopped.
            anim->state = state == 1   ? ga::State::loading
                          : state == 2 ? ga::State::running
                                       : ga::State::stopped;
            anim->loop_count = loop_count;
            anim->loops_done = loops_done;
            // Valid values run from 0, the root, to frame_count, the last frame. With three frames
            // 3 is kept and 4 falls back to 0.
            anim->current_frame = current <= anim->frame_count ? current : 0;
            anim->root_gap_ms = root_gap;
            anim->clearTiming();
        }
    }
    // The length is tested first so that the subtraction cannot wrap. With a limit of 1000 and a
    // root of 400, frames may take up to 600. An image over the limit is dropped without an error,
    // and its placements then fail in restore for want of it.
    if (!valid || length > store.total_limit || frames_total > store.total_limit - length) {
        dropAnim();
        return {};
    }

    Image img;
    img.id = id;
    img.number = number;
    img.width = width;
    img.height = height;
    img.format = static_cast<gc::Format>(format);
    // Starts with a placement count of zero, whatever the record put in the upper bits.
    img.flags = flags & 3;
    img.pending = true;
    img.pending_len = length;
    if (auto st = store.addImage(alloc, screen, std::move(img)); !st) {
        dropAnim();
        return st.error();
    }
    // If the frames' bytes cannot be reserved, the image stays without its animation and decoding
    // goes on. Once the image owns the animation the local pointer is cleared, so the final
    // dropAnim leaves it alone.
    if (anim) {
        if (frames_total == 0 ||
            store.reserveAnimationBytes(alloc, screen, id, frames_total).ok()) {
            // Reserving may evict, but never the image it reserves for; the
            // image is looked up after it, as eviction moves entries.
            store.images.get(id)->animation = anim;
            anim = nullptr;
        }
        dropAnim();
    }
    return {};
}

lib::Status decodeLoading(io::Reader &r, const lib::allocator::Allocator &alloc, Screen &screen) {
    kgs::ImageStorage &store = screen.kitty_images;
    loading::Section s;
    TRY(loading::read(r, s));
    // The data bytes are skipped even when the load is not wanted, so the reader still ends where
    // the section does.
    if (!s.valid || store.total_limit == 0) return r.discard(s.data_len);
    // The bytes received so far meet the ceiling every chunk of a
    // transmission meets, checked on their whole length before anything is
    // held: a forged length costs an error, not an allocation.
    if (auto st = kgi::checkDataLength(s.data_len); !st) return st;

    // A frame load is tied to the generation its image has now, after being restored, not to a
    // saved one. It stays 0 when the image did not make it.
    uint64_t generation = 0;
    if (s.has_frame)
        if (const Image *img = store.imagePtrByIdOrNumber(s.id, s.number))
            generation = img->generation;
    auto *l = alloc.create<kgi::LoadingImage>();
    if (!l) return lib::Error::OutOfMemory;
    loading::apply(s, generation, *l);
    const auto drop = [&] {
        l->deinit(alloc);
        alloc.destroy(l);
    };
    if (s.data_len != 0) {
        // The bytes rejoin the load through its own append; the block is taken
        // once at its exact size, so the pieces never move it.
        if (auto st = l->data.setCapacity(alloc, s.data_len); !st) {
            drop();
            return st.error();
        }
        // Takes whatever the reader has buffered in each round. The bytes are added before they
        // are tossed, because the span points into the reader's own buffer.
        for (size_t left = s.data_len; left > 0;) {
            if (auto st = r.fill(); !st) {
                drop();
                return st;
            }
            const size_t n = std::min(left, r.bufferedLen());
            if (auto st = l->addData(alloc, {r.bufferedData(), n}); !st) {
                drop();
                return st;
            }
            r.toss(n);
            left -= n;
        }
    }
    // An existing load is replaced only once the new one is complete, so an error above leaves it
    // in place.
    if (store.loading) {
        store.loading->deinit(alloc);
        alloc.destroy(store.loading);
    }
    store.loading = l;
    return {};
}

} // namespace

// Expects the screen's pages to be restored already, since placements are pinned to them. Images
// come first, then placements, then the load, because each step looks up what the one before
// stored. An error midway leaves the images and placements added so far on the screen.
lib::Result<StorageTotals> decodeStorage(record::Reader &rec,
                                         const lib::allocator::Allocator &alloc, Screen &screen,
                                         ScreenKey expected) {
    if (rec.header().tag != record::kKittyStorage) return lib::Error::UnexpectedRecordTag;
    io::Reader &r = rec.payload();
    READ(key, uint16_t, r);
    if (key > 1 || key != static_cast<uint16_t>(expected)) return lib::Error::UnexpectedKittyKey;
    READ(next_image_id, uint32_t, r);
    READ(next_placement_id, uint32_t, r);
    READ(image_count, uint32_t, r);
    READ(placement_count, uint32_t, r);
    READ(loading, uint8_t, r);
    // A count of 1000 needs at least 27000 bytes still to come, so an inflated count fails before
    // any image is stored.
    if (uint64_t{image_count} * kImageEntryBytes > r.remaining()) return lib::Error::EndOfStream;

    for (uint32_t i = 0; i < image_count; ++i)
        TRY(decodeImage(r, alloc, screen));

    // The pages phase one restored, oldest first.
    List<Node *> nodes;
    struct NodesGuard {
        List<Node *> &l;
        const lib::allocator::Allocator &a;
        ~NodesGuard() { l.deinit(a); }
    } guard{nodes, alloc};
    for (Node *n = screen.pages.first; n; n = n->next)
        TRY(nodes.push(alloc, n));
    // Position in this list is the page index encodePlacement wrote, so the first restored page
    // must be the one at the plan's base ordinal.
    const PageContext ctx{{nodes.items, nodes.len}, false};
    for (uint32_t i = 0; i < placement_count; ++i) {
        auto d = DecodedPlacement::decode(r, false);
        if (!d) return d.error();
        // A false result is passed over: a placement that cannot be held is skipped, and the rest
        // still get their turn.
        auto restored = d->restore(alloc, screen, ctx, 0, false);
        if (!restored) return restored.error();
    }
    if (loading != 0) TRY(decodeLoading(r, alloc, screen));
    TRY(rec.finish());

    // What is still pending once every image is in: an image stored early
    // may have been evicted for a later one.
    StorageTotals totals;
    // Counts the payloads still owed, root and frames separately: a pending root of 200 bytes with
    // one pending frame of 200 gives two payloads and 400 bytes.
    for (size_t s : screen.kitty_images.images.occupiedSlots()) {
        const Image &img = screen.kitty_images.images.at(s).value;
        if (img.pending) {
            ++totals.payloads;
            totals.bytes += img.pending_len;
        }
        if (img.animation)
            for (uint32_t k = 0; k < img.animation->frame_count; ++k)
                if (img.animation->frames[k].pending_len != 0) {
                    ++totals.payloads;
                    totals.bytes += img.animation->frames[k].pending_len;
                }
    }
    // Set last, so the saved counters stand whatever storing the images did to them, and a failed
    // decode does not install them.
    screen.kitty_images.next_image_id = next_image_id;
    screen.kitty_images.next_internal_placement_id = next_placement_id;
    return totals;
}

// ---------------------------------------------------------------------------
// Pending images

bool PendingImage::complete(kgs::ImageStorage &store, ByteList data) const {
    // The transmit time tells the expected image from a later one that reuses its id, and the
    // length must be exactly what was owed. On false the data was not taken and remains the
    // caller's to free.
    Image *img = store.images.get(image_id);
    if (!img || img->transmit_time != transmit_time || !img->pending ||
        img->pending_len != data.len)
        return false;
    img->data = data;
    img->pending = false;
    img->pending_len = 0;
    store.bump();
    return true;
}

bool PendingImage::completeFrame(kgs::ImageStorage &store, uint32_t slot, ByteList data) const {
    // Slot 1 is the root and goes through complete. Turning it away here also keeps slot - 2 from
    // wrapping.
    if (slot < 2) return false;
    Image *img = store.images.get(image_id);
    if (!img || img->transmit_time != transmit_time || !img->animation) return false;
    ga::Animation &a = *img->animation;
    if (slot - 2 >= a.frame_count) return false;
    ga::Animation::Frame &f = a.frames[slot - 2];
    // A zero pending length means the frame already has its pixels, so a payload that arrives
    // twice is refused the second time.
    if (f.pending_len == 0 || f.pending_len != data.len) return false;
    f.data = data;
    f.pending_len = 0;
    store.bump();
    // Only the frame being shown changes what the image looks like: with current_frame at 2 that
    // is slot 3. The image then takes the store's new generation.
    if (slot == a.current_frame + 1) {
        // Pixels that were only owed do not make the image another one: an
        // open frame load that began on it must still find it unchanged.
        kgi::LoadingImage *load = store.loading;
        // This comparison needs the image's old generation, so the load has to be moved along
        // before the image itself is.
        if (load && load->animation_frame && load->image_generation == img->generation)
            load->image_generation = store.generation;
        img->generation = store.generation;
    }
    return true;
}

// ---------------------------------------------------------------------------
// Loading section

namespace loading {

// Parses the fixed part of an unfinished load and stops at its first data byte; the caller must
// then take or skip exactly data_len bytes. Values out of range clear valid but do not stop the
// parse, so the data length is still found.
lib::Status read(io::Reader &r, Section &s) {
    READ(id, uint32_t, r);
    READ(number, uint32_t, r);
    READ(width, uint32_t, r);
    READ(height, uint32_t, r);
    READ(format, uint8_t, r);
    READ(compressed, uint8_t, r);
    READ(flags, uint8_t, r);
    READ(quiet, uint8_t, r);
    s.id = id;
    s.number = number;
    s.width = width;
    s.height = height;
    s.format = format;
    s.compressed = compressed;
    s.flags = flags;
    s.quiet = quiet;
    bool valid = format <= 4 && compressed <= 1 && quiet <= 2;
    // The reply words are carried over as they are, with no range check.
    for (uint32_t &v : s.reply) {
        READ(x, uint32_t, r);
        v = x;
    }
    READ(has_display, uint8_t, r);
    s.has_display = has_display != 0;
    if (s.has_display) {
        gc::DisplayRequest &d = s.display;
        for (uint32_t *v : {&d.image_id, &d.image_number, &d.placement_id, &d.x, &d.y, &d.width,
                            &d.height, &d.x_offset, &d.y_offset, &d.columns, &d.rows}) {
            READ(x, uint32_t, r);
            *v = x;
        }
        READ(no_move, uint8_t, r);
        READ(is_virtual, uint8_t, r);
        READ(parent_id, uint32_t, r);
        READ(parent_placement, uint32_t, r);
        READ(h, uint32_t, r);
        READ(v, uint32_t, r);
        READ(z, uint32_t, r);
        // Checked here because the next line would otherwise turn any value but 1 into a moving
        // cursor without notice.
        valid = valid && no_move <= 1;
        d.cursor_movement = no_move == 1 ? gc::CursorMovement::none : gc::CursorMovement::move;
        d.is_virtual = is_virtual != 0;
        d.parent_id = parent_id;
        d.parent_placement_id = parent_placement;
        d.horizontal_offset = static_cast<int32_t>(h);
        d.vertical_offset = static_cast<int32_t>(v);
        d.z = static_cast<int32_t>(z);
    }
    READ(has_frame, uint8_t, r);
    s.has_frame = has_frame != 0;
    if (s.has_frame) {
        // The frame's transmission: what the loading image itself holds.
        READ(ff, uint8_t, r);
        READ(medium, uint8_t, r);
        // Seven 32-bit values, 28 bytes, are passed over to reach the next byte that is checked.
        TRY(r.discard(7 * 4));
        READ(fc, uint8_t, r);
        READ(more, uint8_t, r);
        (void)more;
        READ(n_value, uint32_t, r);
        (void)n_value;
        gc::FrameLoadRequest &f = s.frame;
        for (uint32_t *v : {&f.x, &f.y, &f.base_frame, &f.edit_frame}) {
            READ(x, uint32_t, r);
            *v = x;
        }
        READ(gap, uint32_t, r);
        READ(replace, uint8_t, r);
        READ(background, uint32_t, r);
        f.gap_ms = static_cast<int32_t>(gap);
        f.replace = replace != 0;
        f.background = background;
        // The format, medium and compression bytes are not stored, yet a value out of range still
        // invalidates the section.
        valid = valid && ff <= 4 && medium <= 3 && fc <= 1 && replace <= 1;
    }
    READ(len, uint32_t, r);
    // Catches a length the record cannot hold before the caller sizes a block by it. For a reader
    // with an unknown remainder this test passes, and a short input shows up later while reading.
    if (len > r.remaining()) return lib::Error::EndOfStream;
    s.data_len = len;
    s.valid = valid;
    return {};
}

} // namespace loading

} // namespace terminal::snapshot::kitty
