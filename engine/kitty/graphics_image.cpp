#include "kitty/graphics_image.h"

namespace terminal::kitty::graphics_image {

void Image::deinit(const lib::allocator::Allocator &alloc) {
    if (!pending) data.deinit(alloc);
    data = {};
    if (animation) {
        animation->deinit(alloc);
        alloc.destroy(animation);
        animation = nullptr;
    }
}

} // namespace terminal::kitty::graphics_image
