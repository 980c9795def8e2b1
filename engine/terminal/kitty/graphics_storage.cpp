#include "terminal/kitty/graphics_storage.h"

#include "terminal/screen.h"

namespace terminal::kitty::graphics_storage {

void ImageStorage::deinit(const lib::allocator::Allocator &, Screen &) {
    note(Call::deinit);
    image_count = 0;
    placement_count = 0;
    loading = false;
    total_bytes = 0;
}

void ImageStorage::setLimit(const lib::allocator::Allocator &, Screen &, uint64_t bytes) {
    note(Call::set_limit);
    limit = bytes;
    if (bytes == 0) {
        image_count = 0;
        placement_count = 0;
        total_bytes = 0;
    }
    ++generation;
}

void ImageStorage::clearScreen(const lib::allocator::Allocator &, Terminal &) {
    note(Call::clear_screen);
}

void ImageStorage::eraseHistory(Screen &) { note(Call::erase_history); }

void ImageStorage::ScrollMargins::end() {
    if (screen) screen->kitty_images.note(Call::scroll_margins_end);
    recorded = false;
}

} // namespace terminal::kitty::graphics_storage
