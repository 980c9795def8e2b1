// Kitty image stores for tests: images made of real buffers, placements put
// in the way a display command stores them (a pin tracked at an active-area
// cell, an overwritten key untracking its old pin), and a whole-store check.
// No gtest here, so fuzz targets and benchmarks can use it too.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "terminal/kitty/graphics_storage.h"
#include "terminal/terminal.h"

namespace test_support {

namespace kgs = terminal::kitty::graphics_storage;

struct ImageSpec {
    uint32_t id = 0;
    uint32_t number = 0;
    // Bytes of the root frame's data (allocated, filled with the id's low byte).
    uint64_t bytes = 16;
    uint32_t width = 2;
    uint32_t height = 2;
    // The "N" bit: evicted first.
    bool evict_first = false;
    // Root data owed by a snapshot: only its length is charged.
    bool pending = false;
    // Animation frames of these sizes (each allocated).
    std::vector<uint64_t> frames{};
};

// An image record as a transmission hands it to the store; the caller owns
// its buffers until the store takes them.
terminal::kitty::graphics_image::Image makeImage(const lib::allocator::Allocator &alloc,
                                                 const ImageSpec &spec);

// addImage of makeImage(spec) on the active screen; the image is freed here
// when the store refuses it.
lib::Status addImage(terminal::Terminal &t, const ImageSpec &spec);

// Stores a placement of image `image_id` (which must be stored) as a display
// command does: a `pin` placement gets a tracked pin at active cell (x, y);
// an existing key is overwritten, its old pin untracked; a new key raises
// the image's placement count; the store is bumped. `placement_id` 0 takes
// an internal id. Returns the key, or OutOfMemory / InvalidValue (no such
// cell, or the image is at its placement maximum).
struct PlaceSpec {
    uint32_t image_id = 0;
    uint32_t placement_id = 0;
    kgs::Placement::Location::Tag tag = kgs::Placement::Location::Tag::pin;
    uint16_t x = 0;
    uint32_t y = 0;
    kgs::PlacementKey parent{};
    int32_t parent_x = 0;
    int32_t parent_y = 0;
    uint32_t columns = 0;
    uint32_t rows = 0;
    uint32_t x_offset = 0;
    uint32_t y_offset = 0;
    uint32_t source_x = 0;
    uint32_t source_y = 0;
    uint32_t source_width = 0;
    uint32_t source_height = 0;
    int32_t z = 0;
};
lib::Result<kgs::PlacementKey> place(terminal::Terminal &t, const PlaceSpec &spec);

// Problems of a store, one line each; empty when sound: the charge sum is
// `total_bytes` and within the limit, placement counts match, parents
// resolve (when `parents_resolve`), every pin placement's pin is tracked in
// the screen's list and no two placements share one.
std::vector<std::string> storeIntegrity(const terminal::Screen &screen,
                                        bool parents_resolve = true);

// A store as text, images by id and placements by key, pins as coordinates
// of the whole screen (history included): equal for equal content whatever
// the generations. The open chunked load comes last with everything its
// next chunk needs: ids, size, format, quiet level, reply, display and frame
// requests, and whether the image a frame is for is unchanged since the
// frame began.
std::string describeStore(const terminal::Screen &s);
// describeStore of each screen present.
std::string describeStores(const terminal::Terminal &t);

} // namespace test_support
