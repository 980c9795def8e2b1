/*
 * Keeps images within a byte quota and ties them to the placements that show them. Adding an
 * image, reserving a frame and converting to RGBA each work out the free room, have
 * evictImageExcept free any shortfall, and then adjust total_bytes. Images and placements sit in
 * two maps joined by image id, with the placement count packed into the image's flags, so an
 * image's placements are removed before the image and orphaned children afterwards. The
 * scroll-margin code at the end is separate: it pairs pins with target cells before rows move and
 * rewrites the pins once they have.
 */
#include "terminal/kitty/graphics_storage.h"

#include <utility>

#include "kitty/graphics_pixel.h"
#include "lib/log.h"
#include "lib/panic.h"
#include "terminal/screen.h"

namespace terminal::kitty::graphics_storage {

namespace {

using graphics_image::Image;

constexpr std::string_view kStorageScope = "kitty_gfx";

uint64_t satAdd(uint64_t a, uint64_t b) { return b > UINT64_MAX - a ? UINT64_MAX : a + b; }

// Eviction order: unplaced images before placed ones, and within each, the
// ones the program marked with N first.
uint32_t evictionClass(const Image &img) {
    const uint32_t placed = img.placementCount() != 0 ? 1 : 0;
    // The xor flips the mark bit so that marked images sort lower: unplaced and marked gives 0,
    // unplaced 1, placed and marked 2, placed 3.
    return ((img.flags & Image::kFlagEvictFirst) + 2 * placed) ^ 1u;
}

} // namespace

lib::Status ImageStorage::addImage(const lib::allocator::Allocator &alloc, Screen &screen,
                                   Image &&image) {
    const uint64_t charge = image.charge();
    // Refused before anything is evicted, since even an empty store could not hold it.
    if (total_limit < charge) return lib::Error::OutOfMemory;
    const uint32_t id = image.id;

    uint64_t old = 0;
    if (const Image *prev = images.get(id)) {
        old = prev->charge();
    } else if (auto st = images.ensureUnusedCapacity(alloc, 1); !st.ok()) {
        return st;
    }

    // The room this image may use: the free part of the quota plus what the
    // image it replaces holds. Computed as differences so that limits near
    // 2^64 cannot wrap the sum.
    const uint64_t room = total_limit - (total_bytes - old);
    if (charge > room) {
        const uint64_t need = charge - room;
        log::emit(log::Level::info, kStorageScope, [&](log::Message &m) {
            m.text("evicting images to make space for ").number(need).text(" bytes");
        });
        // The old image is skipped because its bytes already count as room; evicting it too would
        // count them twice.
        if (!evictImageExcept(alloc, screen, need, id, true)) {
            log::line(log::Level::warn, kStorageScope,
                      "failed to evict enough images for required bytes");
            return lib::Error::OutOfMemory;
        }
    }

    auto put = images.getOrPutAssumeCapacity(id);
    if (put.found) {
        for (size_t s : placements.occupiedSlots())
            if (placements.at(s).key.image_id == id) removePlacementAt(screen, s);
        // Children of the old placements may belong to other images. Passing null keeps those
        // images stored, so no image entry moves and put.slot stays valid.
        removeOrphans(nullptr);
        // Neither pass touched `images`: the slot still holds the old image.
        Image &prev = images.at(put.slot).value;
        total_bytes -= prev.charge();
        prev.deinit(alloc);
    }
    Image &stored = images.at(put.slot).value;
    stored = image;
    // Emptying the caller's image leaves the buffers with one owner.
    image = Image{};
    // Clears the placement count along with any other bits: the old placements are gone, and the
    // new image starts with none.
    stored.flags &= Image::kFlagEvictFirst | Image::kFlagImplicitId;
    total_bytes += charge;
    bump();
    stored.generation = generation;
    // Generations grow with each change, so this doubles as the image's age for eviction and for
    // finding the newest image by number.
    stored.transmit_time = generation;
    return {};
}

Image *ImageStorage::imagePtrByIdOrNumber(uint32_t id, uint32_t number) {
    if (id != 0) return images.get(id);
    Image *best = nullptr;
    for (size_t s : images.occupiedSlots()) {
        Image &img = images.at(s).value;
        if (img.number == number && (!best || img.transmit_time > best->transmit_time)) best = &img;
    }
    return best;
}

void ImageStorage::setLimit(const lib::allocator::Allocator &alloc, Screen &screen,
                            uint64_t limit) {
    if (limit == 0) {
        const LoadOptions kept = load_options;
        deinit(alloc, screen);
        load_options = kept;
        total_bytes = 0;
        next_image_id = kFirstImplicitId;
        next_internal_placement_id = 0;
        // The counter restarts here instead of growing, so the fresh generation is what tells a
        // reader that the store changed.
        change_counter = 1;
        generation = generation_counter.fetch_add(1, std::memory_order_relaxed) + 1;
        total_limit = 0;
        return;
    }
    if (total_bytes > limit) {
        const uint64_t need = total_bytes - limit;
        log::emit(log::Level::info, kStorageScope, [&](log::Message &m) {
            m.text("evicting images to lower limit, evicting=").number(need);
        });
        // With skip false the id 0 is ignored and every image is a candidate.
        if (!evictImageExcept(alloc, screen, need, 0, false))
            log::line(log::Level::warn, kStorageScope,
                      "failed to evict enough images for required bytes");
    }
    total_limit = limit;
}

// Each round scans all images for the least (class, time, id), removes that image's placements and
// then frees it. For a need of 50, two victims of 30 bytes give 60 and end the loop. When
// candidates run out it returns false, and the images already evicted stay gone. Callers must look
// up any image pointer again.
bool ImageStorage::evictImageExcept(const lib::allocator::Allocator &alloc, Screen &screen,
                                    uint64_t need, uint32_t except, bool skip) {
    if (need == 0) return true;
    const size_t images_before = images.count();
    uint64_t freed = 0;
    bool enough = false;
    while (true) {
        std::optional<size_t> victim;
        uint32_t v_class = 0;
        uint64_t v_time = 0;
        uint32_t v_id = 0;
        for (size_t s : images.occupiedSlots()) {
            const Image &img = images.at(s).value;
            if (skip && img.id == except) continue;
            const uint32_t c = evictionClass(img);
            if (!victim || c < v_class || (c == v_class && img.transmit_time < v_time) ||
                (c == v_class && img.transmit_time == v_time && img.id < v_id)) {
                victim = s;
                v_class = c;
                v_time = img.transmit_time;
                v_id = img.id;
            }
        }
        if (!victim) break;

        // Placements go first because removePlacementAt panics once their image is missing. It
        // changes the image's flags but moves no image entry, so the victim slot remains correct.
        if (images.at(*victim).value.placementCount() != 0)
            for (size_t s : placements.occupiedSlots())
                if (placements.at(s).key.image_id == v_id) removePlacementAt(screen, s);
        const uint64_t charge = images.at(*victim).value.charge();
        log::emit(log::Level::info, kStorageScope, [&](log::Message &m) {
            m.text("evicting image id=").number(v_id).text(" bytes=").number(charge);
        });
        freeImageAt(alloc, *victim);
        freed = satAdd(freed, charge);
        if (freed >= need) {
            enough = true;
            break;
        }
    }
    // Runs once per call, even when too little was freed. Until here, children orphaned by a
    // victim still count as placements of their own images and so affect the eviction order.
    if (images.count() != images_before) {
        removeOrphans(nullptr);
        bump();
    }
    return enough;
}

lib::Status ImageStorage::reserveAnimationBytes(const lib::allocator::Allocator &alloc,
                                                Screen &screen, uint32_t id, uint64_t bytes) {
    if (bytes > total_limit) return lib::Error::OutOfMemory;
    // Relies on total_bytes being at most total_limit; otherwise the subtraction would wrap.
    const uint64_t room = total_limit - total_bytes;
    if (bytes <= room) {
        total_bytes += bytes;
        return {};
    }
    // With a limit of 100, 80 in use and 50 wanted, room is 20 and other images must give up 30.
    const uint64_t need = bytes - room;
    if (need > total_limit) return lib::Error::OutOfMemory;
    log::emit(log::Level::info, kStorageScope, [&](log::Message &m) {
        m.text("evicting images for animation frame, evicting=").number(need);
    });
    if (!evictImageExcept(alloc, screen, need, id, true)) {
        log::line(log::Level::warn, kStorageScope,
                  "failed to evict enough images for animation frame");
        return lib::Error::OutOfMemory;
    }
    // The image's own charge does not change here, so the caller has to store a frame of this size
    // or take the bytes off again to keep the total equal to the sum.
    total_bytes += bytes;
    return {};
}

lib::Status ImageStorage::convertImageToRgba(const lib::allocator::Allocator &alloc, Screen &screen,
                                             uint32_t id) {
    Image *image = images.get(id);
    if (!image || image->format == graphics_command::Format::rgba || image->pending ||
        image->data.len == 0)
        return {};
    const uint32_t bpp = graphics_command::bytesPerPixel(image->format);
    // Also guards the division below against zero.
    if (bpp == 0) return lib::Error::UnsupportedFormat;
    // For 3 bytes per pixel, 300 bytes are 100 pixels and become 400, so 100 more are needed.
    const uint64_t grown = image->data.len / bpp * 4;
    // Room for the growth first, as for an animation frame: a store near its
    // limit would otherwise end above it.
    if (grown > image->data.len) {
        const uint64_t more = grown - image->data.len;
        if (more > total_limit - total_bytes) {
            const uint64_t need = more - (total_limit - total_bytes);
            if (need > total_limit || !evictImageExcept(alloc, screen, need, id, true))
                return lib::Error::OutOfMemory;
            // Eviction may have moved this entry into another slot. The id was skipped, so the
            // lookup still finds it.
            image = images.get(id);
        }
    }
    // The old data is released only after this succeeds, so a failed conversion leaves the image
    // intact, though images evicted for it stay gone.
    auto rgba = graphics_pixel::rgbaFromFormat(alloc, image->format, image->data.items());
    if (!rgba) return rgba.error();
    // The image is charged for its old length; swap that for the new one.
    total_bytes = total_bytes - image->data.len + rgba.value().len;
    image->data.deinit(alloc);
    image->data = rgba.value();
    image->format = graphics_command::Format::rgba;
    bump();
    // transmit_time is left alone, so converting does not make the image look newer to eviction or
    // to lookup by number.
    image->generation = generation;
    return {};
}

void ImageStorage::deleteIfUnused(const lib::allocator::Allocator &alloc, uint32_t id) {
    auto s = images.find(id);
    // The count starts at bit 2, so one placement adds 4 and any value above 3 means the image is
    // in use.
    if (!s || images.at(*s).value.flags > 3) return;
    freeImageAt(alloc, *s);
}

// Expects the image's placements to be gone already. Another entry may take over the slot, so
// slots and references into images are stale afterwards.
void ImageStorage::freeImageAt(const lib::allocator::Allocator &alloc, size_t slot) {
    Image &img = images.at(slot).value;
    total_bytes -= img.charge();
    img.deinit(alloc);
    images.removeAt(slot);
}

void ImageStorage::removePlacement(Screen &screen, const PlacementKey &key) {
    if (auto s = placements.find(key)) removePlacementAt(screen, *s);
}

// Children of this placement are left in place; callers that may have removed a parent follow up
// with removeOrphans.
void ImageStorage::removePlacementAt(Screen &screen, size_t slot) {
    auto &e = placements.at(slot);
    if (e.value.location.tag == Placement::Location::Tag::pin && e.value.location.pin)
        screen.pages.untrackPin(e.value.location.pin);
    Image *img = images.get(e.key.image_id);
    if (!img || img->placementCount() == 0)
        lib::panic("kitty image store: a placement names no stored image");
    // Lowers the count in the upper flag bits by one. The check above keeps a zero count from
    // wrapping, and this comes before removeAt because e is stale after it.
    img->flags -= Image::kPlacementUnit;
    placements.removeAt(slot);
}

void ImageStorage::removeOrphans(const lib::allocator::Allocator *alloc) {
    bool removed = true;
    // Removing a child can orphan its own children, possibly in slots this pass has already gone
    // by, so passes repeat until one removes nothing.
    while (removed) {
        removed = false;
        for (size_t s : placements.occupiedSlots()) {
            const auto &e = placements.at(s);
            if (e.value.location.tag != Placement::Location::Tag::parent ||
                placements.contains(e.value.location.parent))
                continue;
            const uint32_t image_id = e.key.image_id;
            auto is = images.find(image_id);
            if (!is || images.at(*is).value.placementCount() == 0)
                lib::panic("kitty image store: a placement names no stored image");
            images.at(*is).value.flags -= Image::kPlacementUnit;
            placements.removeAt(s);
            removed = true;
            // The slot found above is still valid, since only placements has changed since then.
            if (alloc && images.at(*is).value.placementCount() == 0) freeImageAt(*alloc, *is);
        }
    }
}

void ImageStorage::deinit(const lib::allocator::Allocator &alloc, Screen &screen) {
    if (loading) {
        loading->deinit(alloc);
        alloc.destroy(loading);
        loading = nullptr;
    }
    // Pins are untracked while the map holding their pointers still exists. Placement counts are
    // not lowered, as the images go too.
    for (size_t s : placements.occupiedSlots()) {
        const auto &loc = placements.at(s).value.location;
        if (loc.tag == Placement::Location::Tag::pin && loc.pin) screen.pages.untrackPin(loc.pin);
    }
    placements.deinit(alloc);
    for (size_t s : images.occupiedSlots())
        images.at(s).value.deinit(alloc);
    images.deinit(alloc);
    total_bytes = 0;
}

void ImageStorage::reset(const lib::allocator::Allocator &alloc, Screen &screen) {
    deinit(alloc, screen);
    next_image_id = kFirstImplicitId;
    next_internal_placement_id = 0;
    ++change_counter;
    // Bumps hand out values from 1 upwards, so 0 marks a store with no change since its reset.
    generation = 0;
}

// ---------------------------------------------------------------------------
// Scroll margins

ImageStorage::ScrollMargins &ImageStorage::ScrollMargins::operator=(ScrollMargins &&o) noexcept {
    if (this == &o) return *this;
    // The old list must go back to the old screen's allocator, so this comes before screen is
    // overwritten.
    release();
    screen = o.screen;
    entries = std::exchange(o.entries, nullptr);
    count = std::exchange(o.count, 0);
    capacity = std::exchange(o.capacity, 0);
    recorded = std::exchange(o.recorded, false);
    return *this;
}

void ImageStorage::ScrollMargins::release() {
    if (entries) screen->alloc.freeArray(entries, capacity);
    entries = nullptr;
    count = capacity = 0;
    recorded = false;
}

void ImageStorage::ScrollMargins::reserve(size_t n) {
    if (entries || n == 0) return;
    entries = screen->alloc.allocArray<Entry>(n);
    // A failed allocation is silent: capacity stays 0 and the first save tries again with 8
    // entries.
    if (entries) capacity = n;
}

bool ImageStorage::ScrollMargins::save(PageList::Pin *pin, uint32_t row, uint16_t col) {
    // Also true for an empty list with no block. Growth goes 8, 16, 32, or doubles a reserved
    // size, and the old block is kept until the new one exists.
    if (count == capacity) {
        const size_t cap = capacity == 0 ? 8 : capacity * 2;
        auto *fresh = screen->alloc.allocArray<Entry>(cap);
        if (!fresh) {
            log::line(log::Level::warn, kStorageScope, "OOM adjusting image placement for scroll");
            return false;
        }
        for (size_t i = 0; i < count; ++i)
            fresh[i] = entries[i];
        if (entries) screen->alloc.freeArray(entries, capacity);
        entries = fresh;
        capacity = cap;
    }
    entries[count++] = Entry{pin, row, col};
    return true;
}

void ImageStorage::ScrollMargins::end() {
    if (!recorded) return;
    for (size_t i = 0; i < count; ++i) {
        const Entry &e = entries[i];
        auto p = screen->pages.pin(point::Point{point::Tag::active, {e.col, e.row}});
        // Writes through the stored pointer, so the placement's own tracked pin moves. Saved pins
        // must therefore stay alive until this runs.
        if (p) *e.pin = *p;
    }
    release();
}

} // namespace terminal::kitty::graphics_storage
