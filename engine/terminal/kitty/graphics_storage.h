// A screen's kitty image store. Holds no images yet: it keeps the counters,
// limits and load options the screen and terminal operations read and
// write, a placement count that selects the image-aware scroll paths, and a
// log of the calls made to it so their order can be checked.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "lib/allocator.h"
#include "page/page_list.h"

namespace terminal {
class Screen;
struct Terminal;
} // namespace terminal

namespace terminal::kitty::graphics_storage {

// How images may be loaded; copied unchanged into every new screen.
struct LoadOptions {
    // The directory temporary-file media must lie in.
    const uint8_t *temp_dir = nullptr;
    uint64_t temp_dir_len = 0;
    // First byte set: there is no directory string.
    uint64_t no_temp_dir = 1;
    // Byte 0: file media allowed; byte 1: shared-memory media allowed.
    uint64_t media = 0;
    friend bool operator==(const LoadOptions &, const LoadOptions &) = default;
};

struct ImageStorage {
    static constexpr uint64_t kDefaultLimitBytes = 320'000'000;
    static constexpr uint32_t kFirstImplicitId = 2'147'483'647;

    enum class Call : uint8_t {
        deinit,
        set_limit,
        clear_screen,
        erase_history,
        scroll_margins_begin,
        scroll_margins_end
    };

    // A placement that must keep its screen position through a scroll of a
    // partial region.
    struct ScrollEntry {
        PageList::Pin *pin = nullptr;
        uint32_t row = 0;
        uint16_t col = 0;
    };

    struct ScrollMargins {
        // From the screen's allocator (allocArray of `capacity` entries).
        ScrollEntry *entries = nullptr;
        size_t count = 0;
        size_t capacity = 0;
        Screen *screen = nullptr;
        bool recorded = false;

        // Re-pins the recorded placements and frees the entries.
        void end();
    };

    // Screen operations that move rows add one.
    uint64_t change_counter = 0;
    uint64_t generation = 0;
    uint32_t image_count = 0;
    // Non-zero selects the image-aware scroll paths.
    uint32_t placement_count = 0;
    bool loading = false;
    LoadOptions load_options;
    uint64_t total_bytes = 0;
    uint64_t limit = kDefaultLimitBytes;
    uint32_t next_image_id = kFirstImplicitId;
    uint32_t next_internal_placement_id = 0;

    // The arguments of the last scroll_margins_begin.
    int32_t last_scroll_delta = 0;
    bool last_scroll_partial = false;

    // The calls made so far, oldest first; only the first 32 are kept.
    std::array<Call, 32> calls{};
    size_t call_count = 0;

    void deinit(const lib::allocator::Allocator &alloc, Screen &screen);
    void setLimit(const lib::allocator::Allocator &alloc, Screen &screen, uint64_t bytes);
    void clearScreen(const lib::allocator::Allocator &alloc, Terminal &terminal);
    void eraseHistory(Screen &screen);

    void note(Call c) {
        if (call_count < calls.size()) calls[call_count] = c;
        ++call_count;
    }
};

} // namespace terminal::kitty::graphics_storage
