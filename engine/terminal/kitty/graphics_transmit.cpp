/*
 * Turns transmit, frame and display commands into images, animation frames and placements in the
 * active screen's store. A load starts as a local LoadingImage; when more chunks are to follow it
 * is parked in the store's single loading slot, and the next chunk is appended there whichever of
 * the two transmit entry points it arrives through. The last chunk takes the load out again and
 * hands it to finishTransmit or completeAnimationFrame, which consume it. An empty response means
 * that nothing is answered, while errors go out with the ids saved from the first chunk.
 */
#include "terminal/kitty/graphics_transmit.h"

#include <algorithm>
#include <cstring>

#include "kitty/graphics_pixel.h"
#include "lib/log.h"
#include "terminal/kitty/graphics_storage.h"
#include "terminal/screen.h"
#include "terminal/terminal.h"

namespace terminal::kitty::graphics_exec {

namespace {

namespace gc = graphics_command;
using graphics_image::LoadingImage;
using graphics_storage::ImageStorage;
using graphics_storage::Placement;
using graphics_storage::PlacementKey;
using Tag = Placement::Location::Tag;

// A parent chain longer than this is refused: placements resolve their
// position through it on every draw.
constexpr uint32_t kMaxParentChain = 8;
// The gap of a new frame whose command gave none.
constexpr uint32_t kDefaultFrameGapMs = 40;

// Works on a copy of the response, so the ids in the caller's template stay with the error and
// only the message changes.
GraphicsResponse failed(GraphicsResponse r, std::string_view message) {
    r.message = message;
    return r;
}
GraphicsResponse failed(GraphicsResponse r, lib::Error e) { return failed(r, encodeError(e)); }

// Looked up from the active screen on each call, so a chunk continues the load parked on the
// screen that is active when it arrives.
ImageStorage &storeOf(Terminal &t) { return t.activeScreen().kitty_images; }

// The program named the image by id alone: sending it again replaces the
// image of that id, and a failed attempt takes the old image down too.
bool explicitId(const LoadingImage &load) {
    // The id alone does not decide it, because assignId also fills it in for loads that came
    // without one. A load sent with number 7 may hold id 1 by now, but its number is still 7, so
    // it replaces nothing.
    return load.image.id != 0 && load.image.number == 0 &&
           (load.image.flags & graphics_image::Image::kFlagImplicitId) == 0;
}

// Deletes an image with its placements and their descendants, as the
// upper-case delete by id does.
void deleteImage(const lib::allocator::Allocator &alloc, Terminal &t, uint32_t id) {
    gc::DeleteRequest req;
    req.selector = gc::DeleteRequest::Selector::id;
    req.uppercase = true;
    req.image_id = id;
    storeOf(t).delete_(alloc, t, req);
}

// Gives an image load without an id one: the lowest unused id when the
// program gave a number, else the next one of the terminal's own counter,
// marked as chosen by the terminal.
void assignId(ImageStorage &s, LoadingImage &load) {
    graphics_image::Image &img = load.image;
    if (img.id != 0) return;
    if (img.number != 0) {
        // Starts from 1 because id 0 means no id. With 1, 2 and 4 in the store the result is 3.
        uint32_t id = 1;
        while (s.images.contains(id))
            ++id;
        img.id = id;
        return;
    }
    uint32_t id = s.next_image_id;
    // The counter is 32 bits wide and wraps from its highest value to 0, so 0 is skipped along
    // with the ids in use.
    while (id == 0 || s.images.contains(id))
        ++id;
    s.next_image_id = id + 1;
    img.id = id;
    img.flags |= graphics_image::Image::kFlagImplicitId;
}

// Parks a load in the store between chunks; false when there is no memory
// for it (the load is then freed).
bool park(const lib::allocator::Allocator &alloc, ImageStorage &s, LoadingImage &load) {
    // The loading slot must be empty here, since a load already in it would be overwritten without
    // being freed. Both callers get this far only after finding it null.
    auto *parked = alloc.create<LoadingImage>();
    if (!parked) {
        load.deinit(alloc);
        return false;
    }
    *parked = load;
    // Ownership of the buffers has moved to the parked copy; resetting the caller's object leaves
    // one owner.
    load = LoadingImage{};
    s.loading = parked;
    return true;
}

// Takes the parked load out of the store.
LoadingImage unpark(const lib::allocator::Allocator &alloc, ImageStorage &s) {
    // The caller must have checked that a load is parked. The contents are copied out before the
    // heap object is destroyed, and the caller then has to complete or free them.
    LoadingImage load = *s.loading;
    alloc.destroy(s.loading);
    s.loading = nullptr;
    return load;
}

// The rest of a transmission once its data is all there: complete, replace,
// store and, for T, display.
GraphicsResponse finishTransmit(const lib::allocator::Allocator &alloc, Terminal &t,
                                LoadingImage &load) {
    Screen &screen = t.activeScreen();
    ImageStorage &s = screen.kitty_images;
    // Everything needed later is copied out first, because complete() uses up the load whether it
    // succeeds or not.
    const GraphicsResponse tmpl = load.response;
    const bool replaces = explicitId(load);
    const bool implicit = (load.image.flags & graphics_image::Image::kFlagImplicitId) != 0;
    const uint32_t id = load.image.id;
    const bool has_display = load.has_display;
    gc::DisplayRequest request = load.display;

    auto done = load.complete(alloc);
    // Runs before the result is checked, so the old image goes on failure as well, and before
    // addImage, so the new image is not the one deleted.
    if (replaces) deleteImage(alloc, t, id);
    if (!done) return failed(tmpl, done.error());
    graphics_image::Image image = done.value();
    if (auto st = s.addImage(alloc, screen, static_cast<graphics_image::Image &&>(image)); !st) {
        // A failed store leaves the pixels with this function, so they are freed here.
        image.deinit(alloc);
        return failed(tmpl, gc::kOutOfMemory);
    }

    GraphicsResponse r;
    if (has_display) {
        // The display part of the command may name no id, or only a number; the id settled for the
        // load points it at the image just stored.
        request.image_id = id;
        r = display(alloc, t, request);
    } else {
        r = {gc::kOk, id, tmpl.image_number, tmpl.placement_id, tmpl.frame_number};
    }
    // The program cannot know an id the terminal chose, so nothing answers.
    if (implicit) return {};
    return r;
}

// --- Animation frames ------------------------------------------------------

// Fills a new frame's canvas: a copy of the base frame, else the background
// colour 0xRRGGBBAA (all zero when it is 0).
void fillCanvas(ByteList &canvas, std::span<const uint8_t> base, uint32_t background) {
    if (!base.empty()) {
        // A base shorter than the canvas fills only its start and the rest is zeroed, so no
        // uninitialised bytes remain. The canvas length must already be set.
        const size_t n = std::min(base.size(), canvas.len);
        std::memcpy(canvas.ptr, base.data(), n);
        std::memset(canvas.ptr + n, 0, canvas.len - n);
        return;
    }
    if (background == 0) {
        std::memset(canvas.ptr, 0, canvas.len);
        return;
    }
    // The highest byte comes first, giving R, G, B, A in memory whatever the machine's byte order:
    // 0xFF800040 becomes FF 80 00 40.
    const uint8_t px[4] = {uint8_t(background >> 24), uint8_t(background >> 16),
                           uint8_t(background >> 8), uint8_t(background)};
    for (size_t i = 0; i + 4 <= canvas.len; i += 4)
        std::memcpy(canvas.ptr + i, px, 4);
}

uint32_t newFrameGap(int32_t z) {
    // A positive value is the gap itself, 0 takes the default of 40 and a negative value gives 0.
    // Editing an existing frame differs: there 0 keeps the gap it has.
    if (z > 0) return uint32_t(z);
    return z == 0 ? kDefaultFrameGapMs : 0;
}

// --- Display -----------------------------------------------------------------

// Placements whose cell was removed (their pin moved to a surviving row)
// go before a parent is looked up, with the children and images this
// leaves behind.
void dropInvalidatedPins(const lib::allocator::Allocator &alloc, Screen &screen) {
    ImageStorage &s = screen.kitty_images;
    bool removed = false;
    for (size_t slot : s.placements.occupiedSlots()) {
        const Placement::Location &loc = s.placements.at(slot).value.location;
        if (loc.tag == Tag::pin && loc.pin && loc.pin->garbage) {
            s.removePlacementAt(screen, slot);
            removed = true;
        }
    }
    // The orphan sweep and the bump are needed only when a placement really went; otherwise the
    // store is left untouched.
    if (!removed) return;
    s.removeOrphans(&alloc);
    s.bump();
}

// The parent placement of image `parent_id`: (parent_id, placement id)
// when one is given, else its placement with the smallest external id,
// else the smallest internal one.
std::optional<PlacementKey> findParent(const ImageStorage &s, uint32_t parent_id,
                                       uint32_t placement_id) {
    if (placement_id != 0) {
        // A placement id given by a program matches external keys only, so it cannot pick an
        // internal placement that happens to have the same number.
        const PlacementKey key = PlacementKey::external(parent_id, placement_id);
        if (!s.placements.contains(key)) return std::nullopt;
        return key;
    }
    std::optional<PlacementKey> best;
    for (size_t slot : s.placements.occupiedSlots()) {
        const PlacementKey &k = s.placements.at(slot).key;
        if (k.image_id != parent_id) continue;
        using IdTag = PlacementKey::PlacementId::Tag;
        if (!best) {
            best = k;
            continue;
        }
        const bool k_ext = k.placement.tag == IdTag::external;
        const bool b_ext = best->placement.tag == IdTag::external;
        // An external key beats an internal one whatever their numbers, and within one kind the
        // lower id wins, so slot order does not matter. With internal 1, external 9 and external
        // 4, the result is external 4.
        if ((k_ext && !b_ext) || (k_ext == b_ext && k.placement.id < best->placement.id)) best = k;
    }
    return best;
}

// Checks the chain from `parent` upwards for the placement `self` would
// become: every ancestor stored, `self` not among them, and an anchor
// (a cell or virtual) within kMaxParentChain placements. Empty when sound.
std::string_view checkParentChain(const ImageStorage &s, const PlacementKey &parent,
                                  const PlacementKey &self) {
    // The parent must be stored, as findParent ensures, because this first lookup is not checked
    // for null.
    const Placement *cur = s.placements.get(parent);
    for (uint32_t depth = 1; cur->location.tag == Tag::parent; ++depth) {
        // Depth counts the placements visited, the parent being number 1. A chain whose eighth
        // placement is an anchor passes; if the eighth still points to a parent it is refused. The
        // limit also ends the walk if the stored links form a loop without self.
        if (depth == kMaxParentChain) return gc::kParentChainTooDeep;
        const PlacementKey next = cur->location.parent;
        cur = s.placements.get(next);
        if (!cur) return gc::kAncestorNotFound;
        // Possible only when self is already stored and is being placed again beneath one of its
        // own descendants.
        if (next == self) return gc::kParentCycle;
    }
    return {};
}

} // namespace

GraphicsResponse transmit(const lib::allocator::Allocator &alloc, Terminal &t,
                          apc::KittyCommand &c) {
    ImageStorage &s = storeOf(t);
    // The parked load decides the path, not the action of the chunk. transmitAnimationFrame makes
    // the opposite test, so the two cannot call each other endlessly.
    if (s.loading && s.loading->animation_frame) return transmitAnimationFrame(alloc, t, c);

    LoadingImage load;
    if (s.loading) {
        // Later chunks need not repeat the ids, so the answer uses those kept from the first one.
        const GraphicsResponse tmpl = s.loading->response;
        if (auto st = s.loading->addData(alloc, c.data.items()); !st) {
            if (explicitId(*s.loading)) deleteImage(alloc, t, s.loading->image.id);
            return failed(tmpl, st.error());
        }
        if (c.transmission.more_chunks) return {};
        load = unpark(alloc, s);
        return finishTransmit(alloc, t, load);
    }

    const gc::Transmission &tr = c.transmission;
    const GraphicsResponse tmpl{gc::kOk, tr.image_id, tr.image_number, tr.placement_id};
    auto started = LoadingImage::init(alloc, tr, c.data, s.load_options.media());
    if (!started) {
        if (tr.image_id != 0) deleteImage(alloc, t, tr.image_id);
        return failed(tmpl, started.error());
    }
    load = started.value();
    load.quiet = c.quiet;
    load.response = tmpl;
    // The display request travels with the load, because the action and display fields of later
    // chunks are not read.
    if (c.action == gc::Action::transmit_and_display) {
        load.has_display = true;
        load.display = c.display;
    }
    // The id is settled on the first chunk, before parking, so finishTransmit finds it in place
    // however many chunks follow.
    assignId(s, load);
    if (tr.more_chunks) {
        if (!park(alloc, s, load)) return failed(tmpl, gc::kOutOfMemory);
        return {};
    }
    return finishTransmit(alloc, t, load);
}

GraphicsResponse transmitAnimationFrame(const lib::allocator::Allocator &alloc, Terminal &t,
                                        apc::KittyCommand &c) {
    ImageStorage &s = storeOf(t);
    if (s.loading && !s.loading->animation_frame) return transmit(alloc, t, c);

    if (s.loading) {
        const GraphicsResponse tmpl = s.loading->response;
        if (auto st = s.loading->addData(alloc, c.data.items()); !st)
            return failed(tmpl, st.error());
        if (c.transmission.more_chunks) return {};
        LoadingImage load = unpark(alloc, s);
        return completeAnimationFrame(alloc, t, load);
    }

    const gc::Transmission &tr = c.transmission;
    // A frame needs an image that already exists, so unlike transmit this never assigns an id.
    if (tr.image_id == 0 && tr.image_number == 0) return {gc::kIdOrNumberRequired};
    const graphics_image::Image *img = s.imagePtrByIdOrNumber(tr.image_id, tr.image_number);
    if (!img) return {gc::kImageNotFound, tr.image_id, tr.image_number, tr.placement_id};
    const GraphicsResponse tmpl{gc::kOk, img->id, tr.image_number, tr.placement_id,
                                c.frame.edit_frame};
    // Remembered in place of the pointer, which may not outlive the wait for further chunks.
    // completeAnimationFrame compares it to notice that the image was replaced or changed in
    // between.
    const uint64_t image_generation = img->generation;

    auto started = LoadingImage::init(alloc, tr, c.data, s.load_options.media());
    if (!started) return failed(tmpl, started.error());
    LoadingImage load = started.value();
    load.quiet = c.quiet;
    load.response = tmpl;
    // Steers the following chunks back here and keeps abandonLoad from deleting the image the
    // frame was meant for.
    load.animation_frame = true;
    load.frame = c.frame;
    load.image_generation = image_generation;
    if (tr.more_chunks) {
        if (!park(alloc, s, load)) return failed(tmpl, gc::kOutOfMemory);
        return {};
    }
    return completeAnimationFrame(alloc, t, load);
}

GraphicsResponse completeAnimationFrame(const lib::allocator::Allocator &alloc, Terminal &t,
                                        LoadingImage &load) {
    Screen &screen = t.activeScreen();
    ImageStorage &s = screen.kitty_images;
    const GraphicsResponse tmpl = load.response;
    const gc::FrameLoadRequest req = load.frame;

    graphics_image::Image *img = s.imagePtrByIdOrNumber(load.image.id, load.image.number);
    // The load has not been completed yet, so this exit and the next must free it themselves;
    // after complete() only the decoded frame is left to free.
    if (!img || img->generation != load.image_generation) {
        load.deinit(alloc);
        return failed(tmpl, gc::kImageNotFound);
    }
    if (img->pending || img->data.len == 0) {
        load.deinit(alloc);
        return failed(tmpl, gc::kDataIncomplete);
    }
    const uint32_t image_id = img->id;

    auto done = load.complete(alloc);
    if (!done) return failed(tmpl, done.error());
    graphics_image::Image frame = done.value();
    // Whatever happens below, the frame's own pixels are only borrowed.
    struct FreeFrame {
        // Held by reference, so the destructor frees whatever buffer the frame has at that moment,
        // including the RGBA one swapped in below.
        const lib::allocator::Allocator &alloc;
        graphics_image::Image &frame;
        ~FreeFrame() { frame.deinit(alloc); }
    } free_frame{alloc, frame};

    if (frame.width > img->width || frame.height > img->height)
        return failed(tmpl, gc::kFrameDimensionsExceedImage);
    if (frame.format != gc::Format::rgba) {
        auto rgba = graphics_pixel::rgbaFromFormat(alloc, frame.format, frame.data.items());
        if (!rgba) return failed(tmpl, rgba.error());
        // The old pixels are released only once the conversion has succeeded; on failure they are
        // still in the frame and the guard frees them.
        frame.data.deinit(alloc);
        frame.data = rgba.value();
        frame.format = gc::Format::rgba;
    }
    // Frame and image must both be RGBA before composing, since the canvas is sized and filled at
    // four bytes per pixel.
    if (auto st = s.convertImageToRgba(alloc, screen, image_id); !st)
        return failed(tmpl, st.error());
    img = s.images.get(image_id);
    // Created on the first frame command, so an image that is never animated carries none.
    if (!img->animation) {
        img->animation = alloc.create<graphics_animation::Animation>();
        if (!img->animation) return failed(tmpl, gc::kOutOfMemory);
    }

    const uint32_t iw = img->width, ih = img->height;
    const uint32_t frames = img->animation->frame_count;
    const uint32_t r = req.edit_frame;
    // frame_count leaves out the image itself, which is frame 1. With a count of 2, frames 1 to 3
    // can be edited, while 0 or 4 appends a new one. The 64-bit sum keeps the + 1 from wrapping.
    if (r >= 1 && uint64_t(r) <= uint64_t(frames) + 1) {
        // An existing frame, edited in place.
        const std::span<uint8_t> dst = img->frameData(r);
        if (dst.empty()) return failed(tmpl, gc::kFrameDataIncomplete);
        graphics_animation::Animation &a = *img->animation;
        // A gap of 0 means none was given and leaves the stored one alone; a negative gap is
        // stored as 0. Frame 1 keeps its gap in root_gap_ms, and frame 2 is frames[0], hence r -
        // 2.
        if (req.gap_ms != 0) {
            const uint32_t gap = uint32_t(std::max(req.gap_ms, 0));
            if (r == 1)
                a.root_gap_ms = gap;
            else
                a.frames[r - 2].gap_ms = gap;
        }
        if (auto st = graphics_pixel::composeRect(dst, iw, ih, frame.data.items(), frame.width,
                                                  frame.height, req.x, req.y, req.replace);
            !st)
            return failed(tmpl, gc::kFrameDataIncomplete);
        s.bump();
        // current_frame counts from 0 and r from 1. Editing the frame on show restarts its timing
        // and gives the image the store's new generation, which is why the bump comes first.
        if (r - 1 == a.current_frame) {
            a.clearTiming();
            img->generation = s.generation;
        }
        return tmpl;
    }

    // A new frame, appended.
    const uint32_t base_frame = req.base_frame;
    // Checked before any bytes are reserved, so a wrong base frame needs nothing undone.
    if (base_frame != 0 && img->frameData(base_frame).empty())
        return failed(tmpl, gc::kBaseFrameNotFound);
    // Computed in 64 bits because 40000 by 40000 pixels take 6.4 billion bytes, more than 32 bits
    // can hold.
    const uint64_t bytes = uint64_t(iw) * ih * 4;
    if (auto st = s.reserveAnimationBytes(alloc, screen, image_id, bytes); !st)
        return failed(tmpl, gc::kFrameStorageFull);
    // Eviction may have moved the image within the map.
    img = s.images.get(image_id);
    // The reservation is already counted in total_bytes, so each failure from here on must take it
    // off again or the store would seem fuller than it is.
    auto giveBack = [&] { s.total_bytes -= bytes; };

    ByteList canvas;
    if (auto st = canvas.setCapacity(alloc, size_t(bytes)); !st) {
        giveBack();
        return failed(tmpl, gc::kOutOfMemory);
    }
    // The length is set by hand over memory not yet written; fillCanvas then writes it before
    // anything reads it.
    canvas.len = size_t(bytes);
    fillCanvas(canvas, base_frame != 0 ? img->frameData(base_frame) : std::span<uint8_t>(),
               req.background);
    if (auto st = graphics_pixel::composeRect(canvas.items(), iw, ih, frame.data.items(),
                                              frame.width, frame.height, req.x, req.y, req.replace);
        !st) {
        canvas.deinit(alloc);
        giveBack();
        return failed(tmpl, gc::kOutOfMemory);
    }
    graphics_animation::Animation::Frame f;
    // The frame shares the canvas buffer. Once appended it belongs to the animation, so the canvas
    // is freed only when appending fails.
    f.data = canvas;
    f.gap_ms = newFrameGap(req.gap_ms);
    if (auto st = img->animation->appendFrame(alloc, f); !st) {
        canvas.deinit(alloc);
        giveBack();
        return failed(tmpl, gc::kOutOfMemory);
    }
    s.bump();
    return tmpl;
}

GraphicsResponse display(const lib::allocator::Allocator &alloc, Terminal &t,
                         const gc::DisplayRequest &d) {
    Screen &screen = t.activeScreen();
    ImageStorage &s = screen.kitty_images;
    if (d.image_id == 0 && d.image_number == 0) return {gc::kIdOrNumberRequired};
    const GraphicsResponse ids{gc::kOk, d.image_id, d.image_number, d.placement_id};
    // A virtual placement has no position of its own on the screen, so combining it with a parent
    // is refused.
    if (d.is_virtual && d.parent_id != 0) return failed(ids, gc::kVirtualWithParent);
    const graphics_image::Image *found = s.imagePtrByIdOrNumber(d.image_id, d.image_number);
    if (!found) return failed(ids, gc::kImageNotFound);
    const uint32_t image_id = found->id;

    Placement p;
    // An offset inside the first cell stays inside it.
    p.x_offset = d.x_offset;
    p.y_offset = d.y_offset;
    // An 800 pixel wide terminal with 80 columns has cells of 10 pixels, so the offset is capped
    // at 9. Requiring at least one pixel per column keeps the - 1 from wrapping below zero.
    if (t.cols > 0 && t.width_px >= t.cols)
        p.x_offset = std::min(p.x_offset, t.width_px / t.cols - 1);
    if (t.rows > 0 && t.height_px >= t.rows)
        p.y_offset = std::min(p.y_offset, t.height_px / t.rows - 1);
    p.source_x = d.x;
    p.source_y = d.y;
    p.source_width = d.width;
    p.source_height = d.height;
    p.columns = d.columns;
    p.rows = d.rows;
    p.z = d.z;

    // The same external id yields the same key and so replaces the earlier placement, while a
    // display without an id gets a fresh internal key and adds one.
    const PlacementKey key = d.placement_id != 0
                                 ? PlacementKey::external(image_id, d.placement_id)
                                 : PlacementKey::internal(image_id, s.next_internal_placement_id);

    if (d.is_virtual) {
        p.location.tag = Tag::virtual_;
    } else if (d.parent_id != 0) {
        dropInvalidatedPins(alloc, screen);
        // That may have freed the image itself.
        if (!s.images.contains(image_id)) return failed(ids, gc::kImageNotFound);
        if (!s.images.contains(d.parent_id)) return failed(ids, gc::kParentImageNotFound);
        const std::optional<PlacementKey> parent =
            findParent(s, d.parent_id, d.parent_placement_id);
        if (!parent) return failed(ids, gc::kParentPlacementNotFound);
        // checkParentChain compares only the ancestors above the parent with the new key, so the
        // parent itself is compared here.
        if (*parent == key) return failed(ids, gc::kOwnParent);
        if (const std::string_view bad = checkParentChain(s, *parent, key); !bad.empty())
            return failed(ids, bad);
        p.location.tag = Tag::parent;
        p.location.parent = *parent;
        p.location.parent_x = d.horizontal_offset;
        p.location.parent_y = d.vertical_offset;
    } else {
        // The pin is tracked so that it follows its cell as the screen changes. From here on, each
        // failing exit has to untrack it.
        auto tracked = screen.pages.trackPin(*screen.cursor.page_pin);
        if (!tracked) {
            log::line(log::Level::warn, gc::kLogScope, gc::warning::kCreatePin, tracked.error());
            return failed(ids, gc::kPrepareTerminalState);
        }
        p.location.tag = Tag::pin;
        p.location.pin = tracked.value();
    }
    // Advanced only after the location is settled, so a refused parent or a failed pin uses up no
    // number.
    if (d.placement_id == 0) ++s.next_internal_placement_id;

    auto untrackNew = [&] {
        if (p.location.tag == Tag::pin) screen.pages.untrackPin(p.location.pin);
    };
    // Replacing a placement needs no new slot, so room is reserved only for a new key; the
    // insertion below relies on it.
    if (!s.placements.contains(key) && !s.placements.ensureUnusedCapacity(alloc, 1).ok()) {
        untrackNew();
        return failed(ids, gc::kOutOfMemory);
    }
    auto put = s.placements.getOrPutAssumeCapacity(key);
    graphics_image::Image &img = *s.images.get(image_id);
    if (put.found) {
        const Placement::Location &old = s.placements.at(put.slot).value.location;
        // The placement being overwritten has a pin of its own, which would stay tracked with no
        // owner. The image's placement count does not change.
        if (old.tag == Tag::pin && old.pin) screen.pages.untrackPin(old.pin);
    } else if (img.placementCount() >= graphics_image::Image::kMaxPlacements) {
        // The slot was already inserted, so it is taken out again before the placement is refused.
        s.placements.removeAt(put.slot);
        untrackNew();
        return failed(ids, gc::kOutOfMemory);
    } else {
        // The placement count shares the flags word, so one more placement adds one unit instead
        // of setting a bit.
        img.flags += graphics_image::Image::kPlacementUnit;
    }
    s.placements.at(put.slot).value = p;
    s.bump();

    if (p.location.tag == Tag::pin && d.cursor_movement == gc::CursorMovement::move) {
        const graphics_storage::Size grid = p.gridSize(img, t);
        // With 80 columns, an image 5 wide and 3 high at column 10 ends at 15: two line feeds,
        // then column 15. At column 78 it ends at 83, past the edge: three line feeds, then column
        // 0.
        const uint64_t end = uint64_t(p.location.pin->x) + grid.width;
        const bool past_last_column = end >= t.cols;
        uint64_t moves =
            uint64_t(std::max<uint32_t>(grid.height, 1)) - 1 + (past_last_column ? 1 : 0);
        // Line feeds beyond the screen plus the region below the cursor only
        // scroll the image out again: bound them so a huge placement cannot
        // keep the terminal scrolling.
        const ScrollingRegion &m = t.scrolling_region;
        const Screen::Cursor &cur = screen.cursor;
        // On 24 rows with the cursor on row 5 of a region ending at row 23, the limit is 24 + 18 =
        // 42, so an image 1000 rows high causes 42 line feeds and not 999.
        uint64_t limit = t.rows;
        if (cur.y >= m.top && cur.y <= m.bottom && cur.x >= m.left && cur.x <= m.right)
            limit += m.bottom - cur.y;
        moves = std::min(moves, limit);
        for (uint64_t i = 0; i < moves; ++i) {
            if (auto st = t.index(); !st) {
                log::line(log::Level::warn, gc::kLogScope, gc::warning::kMoveCursor, st.error());
                break;
            }
        }
        // A wrap left pending from before would otherwise act on the next character printed,
        // although the cursor has moved.
        screen.cursor.pending_wrap = false;
        screen.cursorHorizontalAbsolute(past_last_column ? 0 : uint16_t(end));
    }
    // Returns the id that was found, so a program that used only a number learns it.
    return {gc::kOk, image_id, d.image_number, d.placement_id};
}

void abandonLoad(const lib::allocator::Allocator &alloc, Terminal &t) {
    ImageStorage &s = storeOf(t);
    if (!s.loading) return;
    LoadingImage load = unpark(alloc, s);
    // Worked out before the load is freed. A frame load names an image that it only adds to, so
    // abandoning it leaves that image in place.
    const bool deletes = !load.animation_frame && explicitId(load);
    const uint32_t id = load.image.id;
    load.deinit(alloc);
    if (deletes) deleteImage(alloc, t, id);
}

} // namespace terminal::kitty::graphics_exec
