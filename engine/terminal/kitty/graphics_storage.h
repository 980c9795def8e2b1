// A screen's kitty image store: the images a program sent, the placements
// that show them, the one image whose chunked transmission is still open,
// the media loads may use, and a byte quota over all image data.
//
// Invariants kept by every operation that ends successfully:
// - `total_bytes` is the sum of the stored images' charges and is at most
//   `total_limit`;
// - every placement's key names a stored image, and an image's placement
//   count (flag bits 2-31) is the number of placements naming it;
// - a `pin` placement's pin is tracked in the screen's page list from the
//   moment it is stored until it is removed, and removal untracks it;
// - after an operation that ends with `removeOrphans`, every `parent`
//   placement's parent is stored.
//
// No pointer into `images` or `placements` is kept across an insertion into
// or a removal from that map: a removal moves the map's last entry into the
// freed slot, so whoever evicts, deletes or removes orphans looks its image
// up again by id afterwards.
//
// Single-threaded: the store belongs to its screen's thread. The only state
// shared between stores is `generation_counter`.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "kitty/graphics_command.h"
#include "kitty/graphics_image.h"
#include "kitty/open_map.h"
#include "lib/allocator.h"
#include "lib/error.h"
#include "page/page_list.h"
#include "page/point.h"

namespace terminal {
class Screen;
struct Terminal;
} // namespace terminal

namespace terminal::kitty::graphics_storage {

// Every change of any store in the process takes the next value, so a
// reader that remembers a store's generation knows whether it changed.
inline std::atomic<uint64_t> generation_counter{0};

// Which media image loading may use; copied unchanged into every new screen
// and kept over a reset. Only the embedder sets them.
struct LoadOptions {
    // The directory temporary-file media must lie in (not owned).
    const uint8_t *temp_dir = nullptr;
    uint64_t temp_dir_len = 0;
    // First byte set: there is no directory, so temporary files are refused.
    uint64_t no_temp_dir = 1;
    bool file = false;
    bool shared_memory = false;

    bool hasTempDir() const { return (no_temp_dir & 0xFF) == 0; }
    // The same choice as image loading reads it.
    graphics_image::MediaOptions media() const {
        graphics_image::MediaOptions m;
        m.has_temp_dir = hasTempDir();
        if (m.has_temp_dir) {
            m.temp_dir = temp_dir;
            m.temp_dir_len = static_cast<size_t>(temp_dir_len);
        }
        m.file = file;
        m.shared_memory = shared_memory;
        return m;
    }
    friend bool operator==(const LoadOptions &, const LoadOptions &) = default;
};

struct PlacementKey {
    struct PlacementId {
        // An id drawn from `next_internal_placement_id`, or the program's own
        // placement id (never 0).
        enum class Tag : uint8_t { internal = 0, external = 1 };
        Tag tag = Tag::internal;
        uint32_t id = 0;
        friend bool operator==(const PlacementId &, const PlacementId &) = default;
    };

    uint32_t image_id = 0;
    PlacementId placement;

    static PlacementKey internal(uint32_t image, uint32_t id) {
        return {image, {PlacementId::Tag::internal, id}};
    }
    static PlacementKey external(uint32_t image, uint32_t id) {
        return {image, {PlacementId::Tag::external, id}};
    }
    friend bool operator==(const PlacementKey &, const PlacementKey &) = default;
};

// A placement's size in cells or pixels.
struct Size {
    uint32_t width = 0;
    uint32_t height = 0;
    friend bool operator==(const Size &, const Size &) = default;
};

// The cells a placement covers: inclusive corners in the page list.
struct PlacementRect {
    PageList::Pin top_left;
    PageList::Pin bottom_right;
};

struct Placement {
    struct Location {
        enum class Tag : uint8_t { pin = 0, virtual_ = 1, parent = 2 };
        Tag tag = Tag::pin;
        // Tag pin: tracked in the screen's page list, at the top-left cell.
        PageList::Pin *pin = nullptr;
        // Tag parent: the parent's key and the offset in cells from it.
        PlacementKey parent;
        int32_t parent_x = 0;
        int32_t parent_y = 0;
    };

    Location location;
    // Pixel offset of the image inside its first cell.
    uint32_t x_offset = 0;
    uint32_t y_offset = 0;
    // Source rectangle in image pixels; a width or height of 0 reaches the
    // image's edge.
    uint32_t source_x = 0;
    uint32_t source_y = 0;
    uint32_t source_width = 0;
    uint32_t source_height = 0;
    // Size in cells; 0 derives it from the image.
    uint32_t columns = 0;
    uint32_t rows = 0;
    int32_t z = 0;

    // Arithmetic saturates at 4,294,967,295 and stops at 0; a terminal
    // whose pixel size is below its cell count has unusable (zero) cells.
    Size pixelSize(uint32_t image_width, uint32_t image_height, const Terminal &t) const;
    Size gridSize(const graphics_image::Image &image, const Terminal &t) const;
    // Only live `pin` placements of a non-zero size have one.
    std::optional<PlacementRect> rect(uint32_t image_width, uint32_t image_height,
                                      const Terminal &t) const;
    // Cuts `cut` rows off the bottom of a placement `rows_in_cells` high by
    // shrinking its source rectangle; false when nothing would be left (the
    // placement is then unchanged).
    bool clipBottom(uint32_t image_width, uint32_t image_height, const Terminal &t, uint32_t cut,
                    uint32_t rows_in_cells);
};

// Whether a row (node, y) lies between the rows of a rectangle's corners.
bool rowInRect(const PageList::Node *node, uint16_t y, const PlacementRect &r);

struct PlacementKeyTraits {
    static uint64_t hash(const PlacementKey &k) {
        return mixHash((uint64_t{k.image_id} << 32 | k.placement.id) ^
                       (static_cast<uint64_t>(k.placement.tag) << 63 | 0x9E3779B97F4A7C15ULL));
    }
    static bool eq(const PlacementKey &a, const PlacementKey &b) { return a == b; }
};
struct ImageIdTraits {
    static uint64_t hash(uint32_t id) { return mixHash(id); }
    static bool eq(uint32_t a, uint32_t b) { return a == b; }
};

struct ImageStorage {
    static constexpr uint64_t kDefaultLimitBytes = 320'000'000;
    static constexpr uint32_t kFirstImplicitId = 2'147'483'647;

    using ImageMap = OpenMap<uint32_t, graphics_image::Image, ImageIdTraits>;
    using PlacementMap = OpenMap<PlacementKey, Placement, PlacementKeyTraits>;

    // What `Terminal::kittyScrollMarginsBegin` hands to the scroll: the
    // placements that must stand on given active-area cells once the rows
    // have moved. Owns its entry list; whichever way the scroll ends, the
    // list is freed (by `end`, or by the destructor on a failed scroll,
    // which leaves the pins where the row movement put them).
    struct ScrollMargins {
        struct Entry {
            PageList::Pin *pin = nullptr;
            uint32_t row = 0;
            uint16_t col = 0;
        };

        Screen *screen = nullptr;
        Entry *entries = nullptr;
        size_t count = 0;
        size_t capacity = 0;
        // False for an absent result: nothing needs doing.
        bool recorded = false;

        ScrollMargins() = default;
        ScrollMargins(const ScrollMargins &) = delete;
        ScrollMargins &operator=(const ScrollMargins &) = delete;
        ScrollMargins(ScrollMargins &&o) noexcept { *this = static_cast<ScrollMargins &&>(o); }
        ScrollMargins &operator=(ScrollMargins &&o) noexcept;
        ~ScrollMargins() { release(); }

        std::span<const Entry> saved() const { return {entries, count}; }
        // After the rows moved: re-pins every saved placement at its cell
        // (one whose cell no longer exists keeps its pin), then frees.
        void end();
        // Frees the list without re-pinning.
        void release();
        // Room for `n` entries in one block, when memory allows; `save`
        // grows the list otherwise.
        void reserve(size_t n);
        // False (and a warning) when the list cannot grow.
        bool save(PageList::Pin *pin, uint32_t row, uint16_t col);
    };

    uint64_t change_counter = 0;
    uint64_t generation = 0;
    ImageMap images;
    PlacementMap placements;
    graphics_image::LoadingImage *loading = nullptr;
    LoadOptions load_options;
    uint64_t total_bytes = 0;
    uint64_t total_limit = kDefaultLimitBytes;
    uint32_t next_image_id = kFirstImplicitId;
    uint32_t next_internal_placement_id = 0;

    // --- Store ------------------------------------------------------------

    // A change: the counter grows by one and the store takes a generation
    // no other change in the process has had.
    void bump() {
        ++change_counter;
        generation = generation_counter.fetch_add(1, std::memory_order_relaxed) + 1;
    }

    // Stores `image` under its id, replacing (and freeing) a stored image of
    // that id with its placements, evicting other images for room. Takes
    // over the image's buffers on success; on OutOfMemory (larger than the
    // quota, no room after evicting, no memory) the caller keeps them.
    [[nodiscard]] lib::Status addImage(const lib::allocator::Allocator &alloc, Screen &screen,
                                       graphics_image::Image &&image);
    // By id when `id` is non-zero, else the newest image with `number`
    // (0 included). Valid until the next insertion into or removal from
    // `images`.
    graphics_image::Image *imagePtrByIdOrNumber(uint32_t id, uint32_t number);
    // 0 empties the store (keeping the load options); a limit below the
    // bytes in use evicts. Never fails.
    void setLimit(const lib::allocator::Allocator &alloc, Screen &screen, uint64_t limit);
    // Evicts images, least (class, transmit time, id) first, until `need`
    // bytes were freed; never the image `except` when `skip` is set.
    bool evictImageExcept(const lib::allocator::Allocator &alloc, Screen &screen, uint64_t need,
                          uint32_t except, bool skip);
    // Charges `bytes` for a new animation frame of image `id`, evicting
    // other images when needed.
    [[nodiscard]] lib::Status reserveAnimationBytes(const lib::allocator::Allocator &alloc,
                                                    Screen &screen, uint32_t id, uint64_t bytes);
    // Converts the root frame of image `id` to RGBA in place (nothing for an
    // RGBA image, or one without pixels or with pixels still owed); the
    // store is bumped and the image takes the new generation. The larger
    // data is charged like any other: other images are evicted for it, and
    // OutOfMemory when that cannot make room (or there is no memory) leaves
    // the image as it was. Eviction may move the image within `images`:
    // look it up again afterwards.
    [[nodiscard]] lib::Status convertImageToRgba(const lib::allocator::Allocator &alloc,
                                                 Screen &screen, uint32_t id);
    // Frees image `id` when it exists and has no placement. No bump.
    void deleteIfUnused(const lib::allocator::Allocator &alloc, uint32_t id);
    // Untracks the placement's pin, lowers its image's placement count and
    // removes it. Neither touches the counters.
    void removePlacement(Screen &screen, const PlacementKey &key);
    void removePlacementAt(Screen &screen, size_t slot);
    // Removes `parent` placements whose parent is gone, pass after pass
    // until none is left; with an allocator also frees the images that
    // lose their last placement that way.
    void removeOrphans(const lib::allocator::Allocator *alloc);
    // Frees the loading image, untracks every placement's pin, frees every
    // image and both maps.
    void deinit(const lib::allocator::Allocator &alloc, Screen &screen);
    // A full reset: empty in place, keeping the limit and the load options;
    // the change counter grows by one and the generation restarts at 0.
    void reset(const lib::allocator::Allocator &alloc, Screen &screen);

    uint32_t imageCount() const { return static_cast<uint32_t>(images.count()); }
    uint32_t placementCount() const { return static_cast<uint32_t>(placements.count()); }

    // --- Deletion and screen edits ---------------------------------------

    // The delete command, on the terminal's active screen. Never fails.
    void delete_(const lib::allocator::Allocator &alloc, Terminal &t,
                 const graphics_command::DeleteRequest &req);
    void deleteById(const lib::allocator::Allocator &alloc, Screen &screen, uint32_t id,
                    uint32_t placement_id, bool free_images);
    // Placements whose rectangle covers an active-area cell (and, in the
    // second form, whose z-index is `z`).
    void deleteIntersecting(const lib::allocator::Allocator &alloc, Terminal &t,
                            point::Coordinate cell, bool free_images);
    void deleteIntersecting(const lib::allocator::Allocator &alloc, Terminal &t,
                            point::Coordinate cell, bool free_images, int32_t z);
    // Placements with a cell in the active area; the caller bumps.
    void deleteVisiblePlacements(const lib::allocator::Allocator &alloc, Terminal &t,
                                 bool free_images);
    // ED 2 and 22: visible placements go, then orphans and every image left
    // without placements.
    void clearScreen(const lib::allocator::Allocator &alloc, Terminal &t);
    // ED 3, before the history is dropped: placements pinned in the history
    // go; their images stay.
    void eraseHistory(Screen &screen);

    // Moves, clips or removes the placements of the active screen that a
    // scroll of the region by `delta` rows (negative: up) affects, and
    // returns where the others must stand afterwards.
    static ScrollMargins scrollMarginsBegin(Terminal &t, int64_t delta, bool region_only);

  private:
    void deleteFrames(const lib::allocator::Allocator &alloc, Screen &screen,
                      const graphics_command::DeleteRequest &req);
    void deleteIntersectingImpl(const lib::allocator::Allocator &alloc, Terminal &t,
                                point::Coordinate cell, bool free_images, std::optional<int32_t> z);
    // Frees and removes the image in `slot`, taking its charge off.
    void freeImageAt(const lib::allocator::Allocator &alloc, size_t slot);
    // The screen of `t` that owns this store.
    Screen &ownerIn(Terminal &t);
};

} // namespace terminal::kitty::graphics_storage
