// A screen's kitty image store in a snapshot: the storage record (tag 8,
// after the screen's active pages: counters, images without their pixels,
// the placements on the pages phase one restores, the one open chunked
// load), one payload record per image or animation frame (tag 9), and one
// placements record per history page that anchors placements (tag 10).
//
// Pixels and history placements are deferred so that phase one yields a
// displayable terminal quickly. The plan decides where each goes, with sort
// orders that let the encoder consume its lists in one forward pass while
// it writes history pages newest first, and that put every parent before
// its children in the record both are written in.
//
// Decoding rebuilds the store leniently: an invalid or oversized image, an
// unresolvable placement or an invalid load is skipped without error;
// images come back pending (charged, without pixels) until their payload
// records arrive in phase two.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "lib/allocator.h"
#include "lib/error.h"
#include "page/page_list.h"
#include "snapshot/io.h"
#include "snapshot/record.h"
#include "terminal/kitty/graphics_storage.h"
#include "terminal/screen.h"
#include "terminal/terminal.h"

namespace terminal::snapshot::kitty {

namespace kgs = ::terminal::kitty::graphics_storage;
namespace kgi = ::terminal::kitty::graphics_image;
using Node = ::terminal::PageList::Node;
using ::terminal::ScreenKey;

// An array over an engine allocator for plain records; the owner frees it.
template <typename T> struct List {
    T *items = nullptr;
    size_t len = 0;
    size_t cap = 0;

    [[nodiscard]] lib::Status push(const lib::allocator::Allocator &alloc, const T &v) {
        if (len == cap) {
            const size_t next = cap ? cap * 2 : 16;
            T *grown = alloc.allocArray<T>(next);
            if (!grown) return lib::Error::OutOfMemory;
            for (size_t i = 0; i < len; ++i)
                grown[i] = items[i];
            if (items) alloc.freeArray(items, cap);
            items = grown;
            cap = next;
        }
        items[len++] = v;
        return {};
    }
    void deinit(const lib::allocator::Allocator &alloc) {
        if (items) alloc.freeArray(items, cap);
        *this = {};
    }
    T *begin() { return items; }
    T *end() { return items + len; }
    const T *begin() const { return items; }
    const T *end() const { return items + len; }
    T &operator[](size_t i) { return items[i]; }
    const T &operator[](size_t i) const { return items[i]; }
};

struct PlannedPlacement {
    kgs::PlacementKey key;
    const kgs::Placement *placement = nullptr;
    // The anchor: the root's page, its ordinal (0 for `virtual`), row and
    // column.
    const Node *node = nullptr;
    uint32_t ordinal = 0;
    uint16_t row = 0;
    uint16_t col = 0;
    bool has_pin = false;
    // Parent links between the placement and its root.
    uint32_t depth = 0;
};

struct PlannedPayload {
    const kgi::Image *image = nullptr;
    const Node *node = nullptr;
    uint32_t slot = 0;
    uint32_t ordinal = 0;
    uint32_t position = 0;
    // 0 needed for display, 1 anchored on a history page, 2 the rest.
    uint8_t cls = 2;
    bool current = false;
};

class ScreenPlan {
  public:
    // The plan of a screen whose store holds an image or an open load; none
    // otherwise. `base_ordinal` is the ordinal (oldest page 0) of the first
    // page phase one restores.
    [[nodiscard]] static lib::Result<std::optional<ScreenPlan>>
    init(const lib::allocator::Allocator &alloc, const ::terminal::Screen &screen, ScreenKey key,
         uint32_t base_ordinal);
    void deinit(const lib::allocator::Allocator &alloc);

    // The storage record (tag 8).
    [[nodiscard]] lib::Status encodeStorage(record::Writer &w) const;
    // Payload records of the display group.
    [[nodiscard]] lib::Status encodeDisplayPayloads(record::Writer &w) const;
    // Right after a history page's record: its placements record, when it
    // anchors any, and the payload records anchored on it. Pages must come
    // newest first.
    [[nodiscard]] lib::Status encodeAnchored(const Node &node, record::Writer &w);
    // Payload records no history page claimed.
    [[nodiscard]] lib::Status encodeRemainingPayloads(record::Writer &w);

    std::span<const kgi::Image *const> images() const { return {images_.items, images_.len}; }
    std::span<const PlannedPlacement> onScreen() const {
        return {on_screen_.items, on_screen_.len};
    }
    std::span<const PlannedPlacement> scrollback() const {
        return {scrollback_.items, scrollback_.len};
    }
    std::span<const PlannedPayload> payloads() const { return {payloads_.items, payloads_.len}; }
    size_t displayCount() const { return display_count_; }
    size_t scrollbackEnd() const { return scrollback_end_; }

  private:
    ScreenPlan() = default;
    lib::Status build(const lib::allocator::Allocator &alloc);

    const ::terminal::Screen *screen_ = nullptr;
    List<const kgi::Image *> images_;
    List<PlannedPlacement> on_screen_;
    List<PlannedPlacement> scrollback_;
    size_t scrollback_cursor_ = 0;
    List<PlannedPayload> payloads_;
    size_t display_count_ = 0;
    size_t scrollback_end_ = 0;
    size_t payload_cursor_ = 0;
    ScreenKey key_ = ScreenKey::primary;
    uint32_t base_ordinal_ = 0;
};

// Where a placement's page index points: the pages phase one restored
// (tag 8), or the one page just attached (tag 10, no index on the wire).
struct PageContext {
    std::span<Node *const> nodes;
    bool without_page_index = false;
};

[[nodiscard]] lib::Status encodePayload(record::Writer &w, ScreenKey key,
                                        const PlannedPayload &payload);
[[nodiscard]] lib::Status encodePlacementKey(record::Payload &out, const kgs::PlacementKey &key);
[[nodiscard]] lib::Status encodePlacement(record::Payload &out, const PlannedPlacement &p,
                                          uint32_t base_ordinal, bool without_page_index);

struct DecodedPlacement {
    struct Location {
        enum class Kind : uint8_t { pin, virtual_, parent, invalid };
        Kind kind = Kind::invalid;
        uint16_t page = 0;
        uint16_t row = 0;
        uint16_t col = 0;
        std::optional<kgs::PlacementKey> parent;
        int32_t parent_x = 0;
        int32_t parent_y = 0;
    };

    std::optional<kgs::PlacementKey> key;
    Location location;
    kgs::Placement geometry;

    // None when the kind is above 1 or an external key has id 0.
    [[nodiscard]] static lib::Result<std::optional<kgs::PlacementKey>>
    decodePlacementKey(io::Reader &r);
    [[nodiscard]] static lib::Result<DecodedPlacement> decode(io::Reader &r,
                                                              bool without_page_index);
    // True when stored, false when skipped; "OutOfMemory".
    [[nodiscard]] lib::Result<bool> restore(const lib::allocator::Allocator &alloc,
                                            ::terminal::Screen &screen, const PageContext &pages,
                                            uint64_t transmit_time_bound, bool check_bound) const;
};

// What a storage record left waiting for phase two.
struct StorageTotals {
    uint32_t payloads = 0;
    uint64_t bytes = 0;
};

// Rebuilds the (empty) store of `screen` from a tag-8 record; the screen's
// page list holds exactly the pages phase one restored. "UnexpectedRecordTag",
// "UnexpectedKittyKey", reader errors and "OutOfMemory" end decoding.
[[nodiscard]] lib::Result<StorageTotals> decodeStorage(record::Reader &r,
                                                       const lib::allocator::Allocator &alloc,
                                                       ::terminal::Screen &screen,
                                                       ScreenKey expected);

// An image whose pixels a later payload record brings: found again by id,
// and only while it is the very image stored then (same transmit time).
struct PendingImage {
    uint64_t transmit_time = 0;
    uint32_t image_id = 0;

    // Takes over `data` (true) when the image still waits for exactly that
    // many bytes; otherwise nothing changes and the caller frees it.
    bool complete(kgs::ImageStorage &store, ::terminal::kitty::ByteList data) const;
    bool completeFrame(kgs::ImageStorage &store, uint32_t slot,
                       ::terminal::kitty::ByteList data) const;
};

} // namespace terminal::snapshot::kitty
