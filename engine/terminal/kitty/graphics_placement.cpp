// Placement geometry, the delete command and the hooks through which the
// terminal's own edits (erasing, scrolling a partial region) act on
// placements.
#include <algorithm>

#include "lib/log.h"
#include "lib/panic.h"
#include "terminal/kitty/graphics_storage.h"
#include "terminal/screen.h"
#include "terminal/terminal.h"

namespace terminal::kitty::graphics_storage {

namespace {

using graphics_command::DeleteRequest;
using graphics_image::Image;
using Pin = PageList::Pin;
using Node = PageList::Node;
using Tag = Placement::Location::Tag;

constexpr std::string_view kPlacementScope = "kitty_gfx";

// Clamps to the largest 32-bit value. The helpers below widen to 64 bits first, so huge counts
// from a program saturate instead of wrapping to a small size.
uint32_t sat32(uint64_t v) { return v > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(v); }
uint32_t satMul32(uint32_t a, uint32_t b) { return sat32(uint64_t{a} * b); }
uint32_t satAdd32(uint32_t a, uint32_t b) { return sat32(uint64_t{a} + b); }
uint32_t satSub32(uint32_t a, uint32_t b) { return a > b ? a - b : 0; }
// Rounds up without forming a + b - 1, which could overflow. `b` must not be 0, so callers test
// the cell size first.
uint32_t ceilDiv(uint32_t a, uint32_t b) { return a / b + (a % b != 0 ? 1 : 0); }

// The terminal's cell size in pixels. A dimension whose pixel size is below
// its cell count is unusable: its size is 0 and offsets inside a cell count
// as 0.
struct Cells {
    uint32_t width = 0;
    uint32_t height = 0;
    bool width_ok = false;
    bool height_ok = false;

    // A dimension counts as usable only when it has at least one pixel per cell, so a usable cell
    // size is never 0. With 805 pixels over 80 columns the width is 10, the remainder being
    // dropped.
    explicit Cells(const Terminal &t) {
        width_ok = t.cols > 0 && t.width_px >= t.cols;
        height_ok = t.rows > 0 && t.height_px >= t.rows;
        width = width_ok ? t.width_px / t.cols : 0;
        height = height_ok ? t.height_px / t.rows : 0;
    }
    // Keeps the offset inside the first cell: with 10-pixel cells an offset of 25 becomes 9.
    // `width - 1` cannot wrap because `width_ok` implies a width of at least 1.
    uint32_t xOffset(uint32_t off) const { return width_ok ? std::min(off, width - 1) : 0; }
    uint32_t yOffset(uint32_t off) const { return height_ok ? std::min(off, height - 1) : 0; }
};

// A source rectangle clamped to the image: (x, w) and (y, h).
struct Source {
    uint32_t x, w, y, h;
};
// A source width or height of 0 means everything from the start point to the image's edge. For an
// image 100 wide, x = 30 and width 90 give w = 70; x = 150 gives x = 100 and w = 0, so x + w stays
// within the image.
Source clampedSource(const Placement &p, uint32_t image_width, uint32_t image_height) {
    Source s;
    s.x = std::min(p.source_x, image_width);
    s.w = std::min(p.source_width ? p.source_width : image_width, image_width - s.x);
    s.y = std::min(p.source_y, image_height);
    s.h = std::min(p.source_height ? p.source_height : image_height, image_height - s.y);
    return s;
}

// Cells covered by a placement. Explicit columns and rows win outright; otherwise the pixel size
// plus the offset in the first cell is rounded up. A side with no usable cell size stays 0, which
// `rect` treats as having no rectangle.
Size gridSizeOf(const Placement &p, uint32_t image_width, uint32_t image_height,
                const Terminal &t) {
    if (p.columns != 0 && p.rows != 0) return {p.columns, p.rows};
    const Size px = p.pixelSize(image_width, image_height, t);
    const Cells c(t);
    Size out;
    // With 10-pixel cells, an offset of 8 and 95 pixels make 103, so 11 columns. When only columns
    // were given, `pixelSize` has already subtracted the offset, and adding it back here returns
    // the same column count: 3 columns with offset 4 give 26 pixels, then 30 / 10 = 3.
    if (c.width_ok) out.width = ceilDiv(satAdd32(c.xOffset(p.x_offset), px.width), c.width);
    if (c.height_ok) out.height = ceilDiv(satAdd32(c.yOffset(p.y_offset), px.height), c.height);
    return out;
}

// The active area of one page list, found once per operation: a pin's
// active row costs a walk over the few nodes the active area spans.
class ActiveArea {
  public:
    explicit ActiveArea(const PageList &list) : top_(list.activeTop()) {}

    // The pin's row counted from the top of the active area, or none when it lies above it. The
    // walk only goes forward from the top node, so a pin in an earlier node is never met.
    std::optional<uint32_t> row(const Pin &p) const {
        if (!top_.node) return std::nullopt;
        if (p.node == top_.node)
            return p.y >= top_.y ? std::optional<uint32_t>(p.y - top_.y) : std::nullopt;
        // Rows the top node contributes to the active area. If the area starts at row 20 of a
        // 24-row node, that is 4, and row 3 of the next node is active row 7.
        uint32_t y = top_.node->page.size.rows - top_.y;
        for (const Node *n = top_.node->next; n; n = n->next) {
            if (n == p.node) return y + p.y;
            y += n->page.size.rows;
        }
        return std::nullopt;
    }
    bool contains(const Pin &p) const { return row(p).has_value(); }

  private:
    Pin top_;
};

// A live pin placement whose top-left cell, or else its bottom-right cell,
// lies in the active area.
bool visible(const Placement &p, const Image *img, const Terminal &t, const ActiveArea &area) {
    // Virtual placements and dead pins never count as visible. The cheap top-left test comes
    // first; the bottom-right test catches an image that starts in the scrollback and reaches down
    // into the active area, and it needs the image's size.
    if (p.location.tag != Tag::pin || !p.location.pin || p.location.pin->garbage) return false;
    if (area.contains(*p.location.pin)) return true;
    if (!img) return false;
    auto r = p.rect(img->width, img->height, t);
    return r && area.contains(r->bottom_right);
}

// Columns are compared directly, since a rectangle has the same column range on each of its rows;
// rows need `rowInRect` because the rectangle may span several page nodes.
bool cellInRect(const Pin &cell, const PlacementRect &r) {
    return cell.x >= r.top_left.x && cell.x <= r.bottom_right.x && rowInRect(cell.node, cell.y, r);
}

} // namespace

// ---------------------------------------------------------------------------
// Geometry

Size Placement::pixelSize(uint32_t image_width, uint32_t image_height, const Terminal &t) const {
    // Source pixels to the right of and below the start point, 0 when that point is outside the
    // image. A source size of 0, or one that is too large, falls back to these.
    const uint32_t aw = satSub32(image_width, source_x);
    const uint32_t ah = satSub32(image_height, source_y);
    const uint32_t sw = source_width != 0 && source_width < aw ? source_width : aw;
    const uint32_t sh = source_height != 0 && source_height < ah ? source_height : ah;
    if (columns == 0 && rows == 0) return {sw, sh};

    const Cells c(t);
    // The requested cells span this many pixels, less the part of the first cell skipped by the
    // offset. An unusable cell size makes the result 0.
    const uint32_t from_columns = satSub32(satMul32(columns, c.width), c.xOffset(x_offset));
    const uint32_t from_rows = satSub32(satMul32(rows, c.height), c.yOffset(y_offset));
    if (columns != 0 && rows != 0) return {from_columns, from_rows};
    // One side given: the other keeps the source's aspect ratio, rounded to
    // the nearest pixel. The products stay below 2^64.
    if (columns != 0) {
        // Adding half the divisor before dividing rounds to nearest. A 200 by 101 source drawn 100
        // pixels wide gives (100 + 10100) / 200 = 51. An empty source yields 0 rather than a
        // division by zero.
        const uint32_t h =
            sw == 0 ? 0 : sat32((uint64_t{sw} / 2 + uint64_t{sh} * from_columns) / sw);
        return {from_columns, h};
    }
    const uint32_t w = sh == 0 ? 0 : sat32((uint64_t{sh} / 2 + uint64_t{sw} * from_rows) / sh);
    return {w, from_rows};
}

Size Placement::gridSize(const Image &image, const Terminal &t) const {
    return gridSizeOf(*this, image.width, image.height, t);
}

std::optional<PlacementRect> Placement::rect(uint32_t image_width, uint32_t image_height,
                                             const Terminal &t) const {
    if (location.tag != Tag::pin || !location.pin || location.pin->garbage) return std::nullopt;
    const Size g = gridSizeOf(*this, image_width, image_height, t);
    // This guard also protects the `- 1` steps below, which would wrap for an empty grid.
    if (g.width == 0 || g.height == 0) return std::nullopt;
    const Pin &tl = *location.pin;
    // Runs out of rows: the last row of the list.
    Pin br = tl.downOverflow(g.height - 1).pin;
    // The right edge stops at the last column: a pin at column 75 with 10 columns on an 80-column
    // screen ends at 79, not 84. The corner is inclusive.
    br.x = static_cast<uint16_t>(std::min<uint32_t>(satAdd32(tl.x, g.width - 1), t.cols - 1u));
    br.garbage = false;
    return PlacementRect{tl, br};
}

// Cuts `cut` rows off the bottom of a placement that covers `rows_in_cells` rows. Returns false
// when no source pixels would remain; each such return comes before the first write, so the
// placement is then unchanged and the caller can remove it.
bool Placement::clipBottom(uint32_t image_width, uint32_t image_height, const Terminal &t,
                           uint32_t cut, uint32_t rows_in_cells) {
    const Source s = clampedSource(*this, image_width, image_height);
    if (s.h == 0) return false;
    if (rows != 0) {
        if (rows_in_cells == 0) return false;
        // The source shrinks in proportion to the rows lost, rounding the cut down. With 90 source
        // pixels over 4 rows, cutting 1 removes 22, leaving 68 pixels and 3 rows.
        const uint64_t p = uint64_t{cut} * s.h / rows_in_cells;
        if (p >= s.h) return false;
        source_height = s.h - static_cast<uint32_t>(p);
        rows = satSub32(rows, cut);
    } else {
        const Cells c(t);
        // Without an explicit row count, the height left is what the kept cells hold below the
        // offset. Keeping 3 of 5 rows of 20 pixels with offset 5 leaves 55. The check that follows
        // ensures at least 1, because a stored height of 0 would mean the full remaining image.
        const uint32_t keep = satMul32(satSub32(rows_in_cells, cut), c.height);
        const uint32_t off = c.yOffset(y_offset);
        if (off >= keep) return false;
        source_height = std::min(s.h, keep - off);
    }
    // The clamped values are stored so that the position and width match the rectangle from which
    // the new height was computed.
    source_x = s.x;
    source_y = s.y;
    source_width = s.w;
    return true;
}

// Tells whether a row lies between the corners, both included. Row numbers are local to a node and
// can only be compared within one, so the order of different nodes is found by following `next`.
bool rowInRect(const Node *node, uint16_t y, const PlacementRect &r) {
    const Node *top = r.top_left.node;
    const Node *bottom = r.bottom_right.node;
    if (node == top) {
        if (y < r.top_left.y) return false;
        return top != bottom || y <= r.bottom_right.y;
    }
    if (node == bottom) {
        // Below the top node only when the bottom node follows it.
        for (const Node *n = top->next; n; n = n->next)
            if (n == bottom) return y <= r.bottom_right.y;
        return false;
    }
    // The node is neither corner's node here, so if it lies strictly between them all its rows are
    // inside.
    for (const Node *n = top->next; n && n != bottom; n = n->next)
        if (n == node) return true;
    return false;
}

// ---------------------------------------------------------------------------
// Deletion

Screen &ImageStorage::ownerIn(Terminal &t) {
    // The store is matched by address against the screens that are present. Removing a placement
    // needs its owning screen, which need not be the active one.
    for (size_t i = 0; i < t.screens.slots.size(); ++i)
        if (t.screens.present[i] && &t.screens.slots[i]->kitty_images == this)
            return *t.screens.slots[i];
    lib::panic("kitty image store used with a terminal it does not belong to");
}

void ImageStorage::delete_(const lib::allocator::Allocator &alloc, Terminal &t,
                           const DeleteRequest &req) {
    Screen &screen = ownerIn(t);
    // The counts are compared at the end, so a delete that matches nothing does not advance the
    // generation. `deleteFrames` bumps for itself, because losing a frame changes neither count.
    const size_t images_before = images.count();
    const size_t placements_before = placements.count();
    const bool flag = req.uppercase;

    // Removes the placement in `slot`, and with the flag its image once it
    // has no placement left.
    auto drop = [&](size_t slot) {
        // The id is copied first because the slot's entry is gone after the removal.
        const uint32_t image_id = placements.at(slot).key.image_id;
        removePlacementAt(screen, slot);
        if (flag) deleteIfUnused(alloc, image_id);
    };

    using S = DeleteRequest::Selector;
    switch (req.selector) {
    case S::all:
        deleteVisiblePlacements(alloc, t, flag);
        break;
    case S::id:
        deleteById(alloc, screen, req.image_id, req.placement_id, flag);
        break;
    case S::number:
        if (const Image *img = imagePtrByIdOrNumber(0, req.image_number))
            deleteById(alloc, screen, img->id, req.placement_id, flag);
        break;
    case S::cursor:
        // The cursor position is already zero-based, unlike the coordinates in the cell, column
        // and row cases, which count from 1.
        deleteIntersectingImpl(alloc, t, {screen.cursor.x, screen.cursor.y}, flag, std::nullopt);
        break;
    case S::animation_frames:
        deleteFrames(alloc, screen, req);
        break;
    case S::cell:
    case S::cell_with_z: {
        if (req.x == 0 || req.y == 0) {
            log::line(log::Level::warn, kPlacementScope,
                      "delete intersect cell coords must be at least 1");
            break;
        }
        // Coordinates that do not fit 16 bits match nothing. Without this test, x = 65538 would be
        // narrowed to column 1 and delete the wrong placements.
        if (req.x - 1 > 65535 || req.y - 1 > 65535) break;
        const point::Coordinate cell{static_cast<uint16_t>(req.x - 1), req.y - 1};
        deleteIntersectingImpl(alloc, t, cell, flag,
                               req.selector == S::cell_with_z ? std::optional<int32_t>(req.z)
                                                              : std::nullopt);
        break;
    }
    case S::id_range: {
        // The range is first image id x to last image id y.
        const uint32_t first = req.x, last = req.y;
        if (last == 0 || last < first) break;
        // Placements go first and images are looked at in a second pass, so with the flag an image
        // in the range that never had a placement is considered too.
        for (size_t s : placements.occupiedSlots()) {
            const uint32_t id = placements.at(s).key.image_id;
            if (id >= first && id <= last) removePlacementAt(screen, s);
        }
        if (flag)
            for (size_t s : images.occupiedSlots()) {
                const uint32_t id = images.at(s).key;
                if (id >= first && id <= last) deleteIfUnused(alloc, id);
            }
        break;
    }
    case S::column: {
        if (req.x == 0) {
            log::line(log::Level::warn, kPlacementScope, "delete column must be greater than zero");
            break;
        }
        const uint32_t col = req.x - 1;
        // No active-area test is made, so placements in the scrollback that cross the column are
        // deleted as well. Those with no rectangle, such as virtual ones, are kept.
        for (size_t s : placements.occupiedSlots()) {
            const auto &e = placements.at(s);
            const Image *img = images.get(e.key.image_id);
            if (!img) continue;
            auto r = e.value.rect(img->width, img->height, t);
            if (r && col >= r->top_left.x && col <= r->bottom_right.x) drop(s);
        }
        break;
    }
    case S::row: {
        if (req.y == 0) {
            log::line(log::Level::warn, kPlacementScope, "delete row must be greater than zero");
            break;
        }
        if (req.y - 1 > 65535) break;
        // The row is relative to the active area and is turned into a pin, which can be compared
        // with rectangles anywhere in the page list.
        auto row = screen.pages.pin(point::Point{point::Tag::active, {0, req.y - 1}});
        if (!row) break;
        for (size_t s : placements.occupiedSlots()) {
            const auto &e = placements.at(s);
            const Image *img = images.get(e.key.image_id);
            if (!img) continue;
            auto r = e.value.rect(img->width, img->height, t);
            if (r && rowInRect(row->node, row->y, *r)) drop(s);
        }
        break;
    }
    case S::z:
        for (size_t s : placements.occupiedSlots()) {
            const Placement &p = placements.at(s).value;
            if (p.location.tag != Tag::virtual_ && p.z == req.z) drop(s);
        }
        break;
    }

    removeOrphans(flag ? &alloc : nullptr);
    if (images.count() != images_before || placements.count() != placements_before) bump();
}

void ImageStorage::deleteById(const lib::allocator::Allocator &alloc, Screen &screen, uint32_t id,
                              uint32_t placement_id, bool free_images) {
    // Placement id 0 stands for every placement of the image. In that case the image is still
    // offered to `deleteIfUnused` even if it had no placements.
    if (placement_id != 0) {
        // A placement id that names nothing deletes nothing, not even an
        // image that has no placement.
        auto s = placements.find(PlacementKey::external(id, placement_id));
        if (!s) return;
        removePlacementAt(screen, *s);
    } else {
        for (size_t s : placements.occupiedSlots())
            if (placements.at(s).key.image_id == id) removePlacementAt(screen, s);
    }
    if (free_images) deleteIfUnused(alloc, id);
}

void ImageStorage::deleteIntersecting(const lib::allocator::Allocator &alloc, Terminal &t,
                                      point::Coordinate cell, bool free_images) {
    deleteIntersectingImpl(alloc, t, cell, free_images, std::nullopt);
}

void ImageStorage::deleteIntersecting(const lib::allocator::Allocator &alloc, Terminal &t,
                                      point::Coordinate cell, bool free_images, int32_t z) {
    deleteIntersectingImpl(alloc, t, cell, free_images, z);
}

void ImageStorage::deleteIntersectingImpl(const lib::allocator::Allocator &alloc, Terminal &t,
                                          point::Coordinate cell, bool free_images,
                                          std::optional<int32_t> z) {
    Screen &screen = ownerIn(t);
    auto at = screen.pages.pin(point::Point{point::Tag::active, cell});
    if (!at) return;
    for (size_t s : placements.occupiedSlots()) {
        const auto &e = placements.at(s);
        // The z filter applies only when a value was passed, so a requested z of 0 is still a real
        // filter.
        if (z && e.value.z != *z) continue;
        const Image *img = images.get(e.key.image_id);
        if (!img) continue;
        auto r = e.value.rect(img->width, img->height, t);
        if (!r || !cellInRect(*at, *r)) continue;
        const uint32_t image_id = e.key.image_id;
        removePlacementAt(screen, s);
        if (free_images) deleteIfUnused(alloc, image_id);
    }
}

void ImageStorage::deleteVisiblePlacements(const lib::allocator::Allocator &alloc, Terminal &t,
                                           bool free_images) {
    Screen &screen = ownerIn(t);
    // Found once for the whole loop; removing placements does not move the rows it is based on.
    const ActiveArea area(screen.pages);
    for (size_t s : placements.occupiedSlots()) {
        const auto &e = placements.at(s);
        if (!visible(e.value, images.get(e.key.image_id), t, area)) continue;
        const uint32_t image_id = e.key.image_id;
        removePlacementAt(screen, s);
        if (free_images) deleteIfUnused(alloc, image_id);
    }
}

void ImageStorage::deleteFrames(const lib::allocator::Allocator &alloc, Screen &screen,
                                const DeleteRequest &req) {
    if (req.image_id == 0 && req.image_number == 0) {
        log::line(log::Level::warn, kPlacementScope,
                  "delete animation frames requires image id or number");
        return;
    }
    Image *img = imagePtrByIdOrNumber(req.image_id, req.image_number);
    if (!img) {
        log::emit(log::Level::warn, kPlacementScope, [&](log::Message &m) {
            m.text("delete animation frames for unknown image id=")
                .number(req.image_id)
                .text(" number=")
                .number(req.image_number);
        });
        return;
    }
    auto *anim = img->animation;
    if (!anim || anim->frame_count == 0) {
        // With no animation frames left to delete, the lowercase form does nothing, while the
        // uppercase form removes the image together with all its placements.
        if (!req.uppercase) return;
        const uint32_t id = img->id;
        for (size_t s : placements.occupiedSlots())
            if (placements.at(s).key.image_id == id) removePlacementAt(screen, s);
        freeImageAt(alloc, *images.find(id));
        return;
    }

    // Frame numbers: 1 is the root frame, n >= 2 is frames[n - 2].
    uint32_t position;
    if (req.frame >= 2) {
        // Too high a number selects the last frame. With 3 animation frames the valid numbers are
        // 2 to 4, so a request for 9 becomes 4, takes `frames[2]` and sets `position` to 3.
        const uint32_t number = std::min<uint64_t>(req.frame, uint64_t{anim->frame_count} + 1);
        auto gone = anim->takeFrame(number - 2);
        total_bytes -= gone.charge();
        gone.data.deinit(alloc);
        position = number - 1;
    } else {
        // The first animation frame becomes the root.
        total_bytes -= img->ownCharge();
        if (!img->pending) img->data.deinit(alloc);
        auto first = anim->takeFrame(0);
        if (first.pending_len != 0) {
            img->data = {};
            img->pending = true;
            img->pending_len = first.pending_len;
        } else {
            img->data = first.data;
            img->pending = false;
            img->pending_len = 0;
        }
        anim->root_gap_ms = first.gap_ms;
        position = 0;
    }

    const uint32_t k = anim->frame_count;
    uint32_t &c = anim->current_frame;
    // `current_frame` is 0 for the root and n - 1 for frame n, the same scale as `position`. If
    // the last of 3 frames was showing, k is now 2 and 3 is brought down to 2. The displayed
    // picture changes, so timing restarts and the image takes the new generation.
    if (c > k) {
        c = k;
        anim->clearTiming();
        bump();
        img->generation = generation;
    } else if (c == position) {
        // The index stays but now names the frame that moved into the gap, so this too is a change
        // of picture. The image copies the generation after `bump`, or it would receive the old
        // one.
        anim->clearTiming();
        bump();
        img->generation = generation;
    } else if (position < c) {
        // An earlier frame went, so the shown one moved down a place: deleting position 1 while
        // index 2 shows makes it 1. The picture is the same, so timing and the image's generation
        // are left alone.
        --c;
        bump();
    } else {
        bump();
    }
}

// ---------------------------------------------------------------------------
// Screen edits

void ImageStorage::clearScreen(const lib::allocator::Allocator &alloc, Terminal &t) {
    const size_t images_before = images.count();
    const size_t placements_before = placements.count();
    deleteVisiblePlacements(alloc, t, true);
    removeOrphans(nullptr);
    // Any image without placements is freed, including one that was stored but never displayed. An
    // image still placed in the scrollback keeps its count and survives.
    for (size_t s : images.occupiedSlots())
        if (images.at(s).value.placementCount() == 0) freeImageAt(alloc, s);
    if (images.count() != images_before || placements.count() != placements_before) bump();
}

void ImageStorage::eraseHistory(Screen &screen) {
    // Without rows beyond the screen height there is no history to erase.
    if (screen.pages.total_rows <= screen.pages.rows) return;
    const ActiveArea area(screen.pages);
    bool removed = false;
    for (size_t s : placements.occupiedSlots()) {
        const auto &loc = placements.at(s).value.location;
        // Only the top-left pin decides. A placement that starts in the history is removed even if
        // its lower rows reach the active area.
        if (loc.tag != Tag::pin || !loc.pin || area.contains(*loc.pin)) continue;
        removePlacementAt(screen, s);
        removed = true;
    }
    if (!removed) return;
    removeOrphans(nullptr);
    bump();
}

// Works out, for a scroll by `delta` rows within the margins, where each affected pin should end
// up, and crops or removes images pushed past the region's edge. A negative `delta` moves up. Pins
// are not moved here; their target row and column are saved in the returned record.
ImageStorage::ScrollMargins ImageStorage::scrollMarginsBegin(Terminal &t, int64_t delta,
                                                             bool region_only) {
    Screen &screen = t.activeScreen();
    ImageStorage &store = screen.kitty_images;
    ScrollMargins out;
    out.screen = &screen;
    // A whole-screen region moves every row with its pins; nothing to do,
    // and a store without placements has nothing to keep in place.
    if (t.scrolling_region == t.fullRegion() || store.placements.count() == 0) return out;
    out.recorded = true;
    // Every placement may need an entry: one allocation per scroll.
    out.reserve(store.placements.count());

    const ScrollingRegion &r = t.scrolling_region;
    const ActiveArea area(screen.pages);
    const Cells cells(t);
    bool changed = false;
    auto &placements = store.placements;
    for (size_t s : placements.occupiedSlots()) {
        auto &e = placements.at(s);
        Placement &p = e.value;
        if (p.location.tag != Tag::pin || !p.location.pin || p.location.pin->garbage) continue;
        Pin *pin = p.location.pin;
        const auto active_y = area.row(*pin);
        if (!active_y) continue;
        const int64_t y = *active_y;
        // With `region_only`, a placement whose first row is outside the region gets no entry at
        // all, even if it reaches into the region.
        if (region_only && (y < r.top || y > r.bottom)) continue;

        const Image *img = store.images.get(e.key.image_id);
        if (!img) {
            // Without the image its extent is unknown, so the pin is saved at its present
            // position.
            out.save(pin, static_cast<uint32_t>(y), pin->x);
            continue;
        }
        const Size g = p.gridSize(*img, t);
        const int64_t cols = g.width, rows = g.height;
        // The whole grid must fit within the margins to scroll with the text. The right edge is
        // first cut to the screen width, so an image running off the screen can still count as
        // inside a region that ends at the last column.
        const bool inside = cols != 0 && rows != 0 && y >= r.top && y + rows - 1 <= r.bottom &&
                            pin->x >= r.left &&
                            std::min<int64_t>(pin->x + cols, t.cols) - 1 <= r.right;
        if (!inside) {
            // Partly outside the region: it keeps its screen position.
            out.save(pin, static_cast<uint32_t>(y), pin->x);
            continue;
        }

        const int64_t moved = y + delta;
        // Rows pushed out through either edge. In a region of rows 2 to 9, a 3-row image at row 2
        // with delta -1 moves to 1 and loses 1 row. As the image fitted the region before, it
        // cannot cross both edges at once.
        const int64_t above = std::max<int64_t>(r.top - moved, 0);
        const int64_t below = std::max<int64_t>(moved + rows - 1 - r.bottom, 0);
        if (rows <= above || rows <= below) {
            store.removePlacementAt(screen, s);
            changed = true;
            continue;
        }
        if (above > 0) {
            // The rows that left through the top: the source starts lower.
            const Source src = clampedSource(p, img->width, img->height);
            // Source pixels to skip: whole cell heights when no row count was given, otherwise a
            // share of the source. With 80 pixels over 4 rows, losing 1 row skips 20 and leaves 60
            // pixels in 3 rows.
            const uint64_t cut = p.rows == 0 ? satMul32(static_cast<uint32_t>(above), cells.height)
                                             : static_cast<uint64_t>(above) * src.h / p.rows;
            changed = true;
            // Nothing would remain. The placement is removed because a stored height of 0 would
            // select the rest of the image instead.
            if (src.h <= cut) {
                store.removePlacementAt(screen, s);
                continue;
            }
            p.source_x = src.x;
            p.source_y = src.y + static_cast<uint32_t>(cut);
            p.source_width = src.w;
            p.source_height = src.h - static_cast<uint32_t>(cut);
            if (p.rows != 0) p.rows = satSub32(p.rows, static_cast<uint32_t>(above));
            out.save(pin, r.top, pin->x);
        } else if (below > 0) {
            changed = true;
            if (!p.clipBottom(img->width, img->height, t, static_cast<uint32_t>(below),
                              static_cast<uint32_t>(rows))) {
                store.removePlacementAt(screen, s);
                continue;
            }
            out.save(pin, static_cast<uint32_t>(moved), pin->x);
        } else {
            out.save(pin, static_cast<uint32_t>(moved), pin->x);
        }
    }
    if (changed) {
        // Done once after the loop, so a scroll that alters several placements advances the
        // generation through a single bump here.
        store.removeOrphans(nullptr);
        store.bump();
    }
    return out;
}

} // namespace terminal::kitty::graphics_storage
