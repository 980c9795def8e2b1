/*
 * Builds images and placements directly in a screen's graphics store, checks the store's
 * bookkeeping and prints its contents as text. makeImage allocates from a given allocator,
 * addImage hands the result to the store, and place then attaches a placement to a stored image,
 * keeping its placement count and the page list's tracked pins in step. storeIntegrity recounts
 * those same figures from the tables and reports mismatches. describeStore writes images and
 * placements in sorted order, so the text does not depend on which table slots they occupy.
 */
#include "support/kitty_store.h"

#include <cstring>
#include <map>
#include <set>
#include <sstream>

namespace test_support {

using terminal::kitty::graphics_image::Image;
using Tag = kgs::Placement::Location::Tag;

namespace {

// Returns an empty list both for n == 0 and when the allocation is refused, so a caller can tell a
// refusal only by comparing `len` with the size it asked for.
terminal::kitty::ByteList filled(const lib::allocator::Allocator &alloc, uint64_t n, uint8_t v) {
    terminal::kitty::ByteList b;
    if (n == 0) return b;
    if (!b.setCapacity(alloc, n).ok()) return b;
    std::memset(b.ptr, v, n);
    b.len = n;
    return b;
}

} // namespace

// The data is the low byte of the image id repeated, so id 258 gives bytes of value 2. A pending
// image gets only its length recorded and no data. The caller owns the result and must release it
// with the same allocator unless the store takes it.
Image makeImage(const lib::allocator::Allocator &alloc, const ImageSpec &spec) {
    Image img;
    img.id = spec.id;
    img.number = spec.number;
    img.width = spec.width;
    img.height = spec.height;
    if (spec.evict_first) img.flags |= Image::kFlagEvictFirst;
    if (spec.pending) {
        img.pending = true;
        img.pending_len = spec.bytes;
    } else {
        img.data = filled(alloc, spec.bytes, static_cast<uint8_t>(spec.id));
    }
    if (!spec.frames.empty()) {
        // Under refused memory the image may end up with fewer frames.
        img.animation = alloc.create<terminal::kitty::graphics_animation::Animation>();
        // A refused animation leaves the pointer null, which ends the loop before its first round.
        for (size_t i = 0; img.animation && i < spec.frames.size(); ++i) {
            terminal::kitty::graphics_animation::Animation::Frame f;
            // Fill value and gap both follow the index, so frames can be told apart: the first
            // listed frame holds bytes of value 2 with a gap of 100 ms, the second holds 3 with
            // 101 ms.
            f.data = filled(alloc, spec.frames[i], static_cast<uint8_t>(i + 2));
            f.gap_ms = static_cast<uint32_t>(100 + i);
            // A frame that was not appended still belongs to this function, so its data is freed
            // here.
            if (!img.animation->appendFrame(alloc, f).ok()) f.data.deinit(alloc);
        }
    }
    return img;
}

lib::Status addImage(terminal::Terminal &t, const ImageSpec &spec) {
    terminal::Screen &s = t.activeScreen();
    Image img = makeImage(s.alloc, spec);
    auto st = s.kitty_images.addImage(s.alloc, s, std::move(img));
    // On failure the image is still the caller's to free, and it has to go back to the screen's
    // allocator, which makeImage used.
    if (!st.ok()) img.deinit(s.alloc);
    return st;
}

// Works in an order that can be undone: track the new pin, reserve table room, insert the key,
// then count the placement on its image. Failures after tracking release the new pin. An existing
// key has its placement replaced. A parent is stored as given, without checking that it exists.
lib::Result<kgs::PlacementKey> place(terminal::Terminal &t, const PlaceSpec &spec) {
    terminal::Screen &s = t.activeScreen();
    auto &store = s.kitty_images;
    Image *img = store.images.get(spec.image_id);
    if (!img) return lib::Error::InvalidValue;

    kgs::Placement p;
    p.location.tag = spec.tag;
    p.location.parent = spec.parent;
    p.location.parent_x = spec.parent_x;
    p.location.parent_y = spec.parent_y;
    p.x_offset = spec.x_offset;
    p.y_offset = spec.y_offset;
    p.source_x = spec.source_x;
    p.source_y = spec.source_y;
    p.source_width = spec.source_width;
    p.source_height = spec.source_height;
    p.columns = spec.columns;
    p.rows = spec.rows;
    p.z = spec.z;
    // The spec's x and y are coordinates in the active area; a point that yields no pin is an
    // invalid value. The tracked pin belongs to the placement from here on and has to be untracked
    // when the placement is replaced or abandoned.
    if (spec.tag == Tag::pin) {
        auto at =
            s.pages.pin(terminal::point::Point{terminal::point::Tag::active, {spec.x, spec.y}});
        if (!at) return lib::Error::InvalidValue;
        auto tracked = s.pages.trackPin(*at);
        if (!tracked.ok()) return tracked.error();
        p.location.pin = tracked.value();
    }

    // Placement id 0 asks for an internal id from the store's counter. With the counter at 7 the
    // key gets 7 and the counter moves to 8, and it stays at 8 even if a later step fails.
    const kgs::PlacementKey key =
        spec.placement_id != 0
            ? kgs::PlacementKey::external(spec.image_id, spec.placement_id)
            : kgs::PlacementKey::internal(spec.image_id, store.next_internal_placement_id++);
    auto untrackNew = [&] {
        if (p.location.pin) s.pages.untrackPin(p.location.pin);
    };
    // Only a new key needs room, so replacing a placement works even while memory is refused.
    // Reserving first is what allows the insertion below to assume capacity.
    if (!store.placements.contains(key) &&
        !store.placements.ensureUnusedCapacity(s.alloc, 1).ok()) {
        untrackNew();
        return lib::Error::OutOfMemory;
    }
    auto put = store.placements.getOrPutAssumeCapacity(key);
    if (put.found) {
        // The old pin must be untracked before its placement is overwritten, or the page list
        // would go on tracking a pin that no placement holds. The image's count stays as it is,
        // because one placement takes the place of another.
        auto &old = store.placements.at(put.slot).value;
        if (old.location.tag == Tag::pin && old.location.pin) s.pages.untrackPin(old.location.pin);
    } else {
        // The slot was just inserted; `img` is still valid (only
        // `placements` changed).
        if (img->placementCount() >= Image::kMaxPlacements) {
            // Takes the new key out again, so the table does not keep a placement that its image
            // does not count.
            store.placements.removeAt(put.slot);
            untrackNew();
            return lib::Error::InvalidValue;
        }
        // The placement count shares `flags` with the flag bits, so one more placement is added as
        // a whole kPlacementUnit. The limit check above keeps the count from passing
        // kMaxPlacements.
        img->flags += Image::kPlacementUnit;
    }
    store.placements.at(put.slot).value = p;
    store.bump();
    return key;
}

// Returns one message for each broken rule found, and an empty list when the store is consistent.
// It goes on after a mismatch, so one cause can give several messages. Pass false for
// `parents_resolve` where a placement may outlive its parent.
std::vector<std::string> storeIntegrity(const terminal::Screen &screen, bool parents_resolve) {
    std::vector<std::string> out;
    auto say = [&](auto &&...a) {
        std::ostringstream o;
        (o << ... << a);
        out.push_back(o.str());
    };
    const auto &store = screen.kitty_images;

    uint64_t sum = 0;
    std::map<uint32_t, uint32_t> counted;
    size_t images = 0;
    for (size_t s = 0; s < store.images.slots(); ++s) {
        if (!store.images.occupied(s)) continue;
        ++images;
        const auto &e = store.images.at(s);
        if (e.key != e.value.id) say("image slot key ", e.key, " holds id ", e.value.id);
        if (e.key == 0) say("image id 0 stored");
        sum += e.value.charge();
        // Starting at zero brings images without placements into the final comparison too, and an
        // id absent from this map marks a placement whose image is not stored.
        counted[e.key] = 0;
    }
    if (images != store.images.count()) say("image count ", store.images.count(), " but ", images);
    if (sum != store.total_bytes)
        say("total_bytes ", store.total_bytes, " but charges sum to ", sum);
    if (store.total_bytes > store.total_limit)
        say("total_bytes ", store.total_bytes, " above the limit ", store.total_limit);

    std::set<const terminal::PageList::Pin *> tracked(screen.pages.trackedPins().begin(),
                                                      screen.pages.trackedPins().end());
    // Pins already met in the loop below. Each placement needs its own, since replacing one
    // placement untracks its pin and would take it from the other.
    std::set<const terminal::PageList::Pin *> used;
    size_t placements = 0;
    for (size_t s = 0; s < store.placements.slots(); ++s) {
        if (!store.placements.occupied(s)) continue;
        ++placements;
        const auto &e = store.placements.at(s);
        auto it = counted.find(e.key.image_id);
        if (it == counted.end())
            say("placement of image ", e.key.image_id, " which is not stored");
        else
            ++it->second;
        const auto &loc = e.value.location;
        if (loc.tag == Tag::pin) {
            if (!loc.pin)
                say("pin placement of image ", e.key.image_id, " without a pin");
            else if (!tracked.count(loc.pin))
                say("pin placement of image ", e.key.image_id, " holds an untracked pin");
            else if (!used.insert(loc.pin).second)
                say("two placements share a pin");
        } else if (loc.tag == Tag::parent && parents_resolve &&
                   !store.placements.contains(loc.parent)) {
            say("placement of image ", e.key.image_id, " has a missing parent");
        }
    }
    if (placements != store.placements.count())
        say("placement count ", store.placements.count(), " but ", placements);
    // Compares the count packed in the image's flags with the placements found in the table: an
    // image 5 that counts 1 but has 2 gives "image 5 counts 1 placements, has 2".
    for (const auto &[id, n] : counted) {
        const Image *img = store.images.get(id);
        if (img->placementCount() != n)
            say("image ", id, " counts ", img->placementCount(), " placements, has ", n);
    }
    return out;
}

namespace {

// Puts a space before each value, so the result can be appended directly: {3, -1} becomes " 3 -1".
// The 64-bit type holds unsigned 32-bit fields and negative ones alike.
std::string numbers(std::initializer_list<int64_t> values) {
    std::string out;
    for (int64_t v : values)
        out += " " + std::to_string(v);
    return out;
}

// The open load of a store, one line.
std::string describeLoading(const kgs::ImageStorage &st) {
    namespace gc = terminal::kitty::graphics_command;
    // The load must be open; describeStore checks that before calling.
    const auto &l = *st.loading;
    const Image &img = l.image;
    std::string d = "loading " + std::to_string(img.id) + " n" + std::to_string(img.number) + " " +
                    std::to_string(img.width) + "x" + std::to_string(img.height) + " f" +
                    std::to_string(int(img.format)) + " z" + std::to_string(int(img.compression)) +
                    " flags " + std::to_string(img.flags) + " q" + std::to_string(l.quiet) +
                    " reply " + std::string(l.response.message) +
                    numbers({l.response.image_id, l.response.image_number, l.response.placement_id,
                             l.response.frame_number});
    // The display and frame fields are printed only when their flags are set, so leftover values
    // in an unused request do not make two descriptions differ.
    if (l.has_display) {
        const gc::DisplayRequest &r = l.display;
        d += " display" + numbers({r.image_id, r.image_number, r.placement_id, r.x, r.y, r.width,
                                   r.height, r.x_offset, r.y_offset, r.columns, r.rows, r.parent_id,
                                   r.parent_placement_id, r.horizontal_offset, r.vertical_offset,
                                   r.z, int(r.cursor_movement), r.is_virtual});
    }
    if (l.animation_frame) {
        const gc::FrameLoadRequest &f = l.frame;
        d += " frame" +
             numbers({f.x, f.y, f.base_frame, f.edit_frame, f.gap_ms, f.background, f.replace});
        // Generations differ between stores; what matters is whether the
        // frame's image is still the one it began on.
        const Image *target = nullptr;
        // With an id the image is looked up directly. Without one, the latest transmitted image of
        // the same number is taken: of two images numbered 7 with transmit times 10 and 20, the
        // one with 20.
        if (img.id != 0) {
            target = st.images.get(img.id);
        } else {
            for (size_t slot : st.images.occupiedSlots()) {
                const Image &c = st.images.at(slot).value;
                if (c.number == img.number && (!target || c.transmit_time > target->transmit_time))
                    target = &c;
            }
        }
        // The condition covers both tests, so a target that was not found also reads as a changed
        // image.
        d += target && target->generation == l.image_generation ? " on its image"
                                                                : " on a changed image";
    }
    return d + " data " + std::to_string(l.data.len) + " [" +
           std::string(l.data.ptr, l.data.ptr + l.data.len) + "]\n";
}

} // namespace

// The maps sort by key, which hides the tables' slot order. Generations and transmit times of
// stored images are not printed, so stores that differ only in those give the same text.
std::string describeStore(const terminal::Screen &s) {
    const kgs::ImageStorage &st = s.kitty_images;
    std::map<uint32_t, std::string> images;
    for (size_t slot : st.images.occupiedSlots()) {
        const auto &img = st.images.at(slot).value;
        std::string d = "image " + std::to_string(img.id) + " n" + std::to_string(img.number) +
                        " " + std::to_string(img.width) + "x" + std::to_string(img.height) + " f" +
                        std::to_string(int(img.format)) + " flags " + std::to_string(img.flags) +
                        (img.pending ? " pending " : " data ") +
                        std::to_string(img.pending ? img.pending_len : img.data.len);
        if (!img.pending) d += " [" + std::string(img.data.ptr, img.data.ptr + img.data.len) + "]";
        if (img.animation) {
            const auto &a = *img.animation;
            d += " anim s" + std::to_string(int(a.state)) + " cur " +
                 std::to_string(a.current_frame) + " loops " + std::to_string(a.loop_count) + "/" +
                 std::to_string(a.loops_done) + " gap " + std::to_string(a.root_gap_ms);
            for (uint32_t k = 0; k < a.frame_count; ++k) {
                const auto &f = a.frames[k];
                // A frame with a nonzero pending length shows that length; otherwise its bytes are
                // printed as they are.
                d += " (" + std::to_string(f.gap_ms) + " " +
                     (f.pending_len ? "pending " + std::to_string(f.pending_len)
                                    : std::string(f.data.ptr, f.data.ptr + f.data.len)) +
                     ")";
            }
        }
        images[img.id] = d;
    }
    // The tag is part of the key because internal and external ids may coincide: external 1 and
    // internal 1 of the same image are two entries.
    std::map<std::tuple<uint32_t, int, uint32_t>, std::string> placements;
    for (size_t slot : st.placements.occupiedSlots()) {
        const auto &e = st.placements.at(slot);
        const kgs::Placement &p = e.value;
        std::string d = "placement " + std::to_string(e.key.image_id) + "/" +
                        std::to_string(int(e.key.placement.tag)) + "/" +
                        std::to_string(e.key.placement.id) + " ";
        switch (p.location.tag) {
        // The pin must be set, which storeIntegrity checks. It is printed in screen coordinates,
        // while `place` takes active ones, so the row can differ from the one in the spec.
        case Tag::pin: {
            auto at = s.pages.pointFromPin(terminal::point::Tag::screen, *p.location.pin);
            d += at ? "pin " + std::to_string(at->coord.x) + "," + std::to_string(at->coord.y)
                    : std::string("pin nowhere");
            break;
        }
        case Tag::virtual_:
            d += "virtual";
            break;
        case Tag::parent:
            d += "parent " + std::to_string(p.location.parent.image_id) + "/" +
                 std::to_string(p.location.parent.placement.id) + " " +
                 std::to_string(p.location.parent_x) + "," + std::to_string(p.location.parent_y);
            break;
        }
        for (uint32_t v : {p.x_offset, p.y_offset, p.source_x, p.source_y, p.source_width,
                           p.source_height, p.columns, p.rows})
            d += " " + std::to_string(v);
        d += " z" + std::to_string(p.z);
        placements[{e.key.image_id, int(e.key.placement.tag), e.key.placement.id}] = d;
    }
    // The id counters are included, so two stores with the same contents still differ if they
    // would hand out different ids next.
    std::string out = "next " + std::to_string(st.next_image_id) + " " +
                      std::to_string(st.next_internal_placement_id) + " total " +
                      std::to_string(st.total_bytes) + "\n";
    for (auto &[_, d] : images)
        out += d + "\n";
    for (auto &[_, d] : placements)
        out += d + "\n";
    if (st.loading) out += describeLoading(st);
    return out;
}

std::string describeStores(const terminal::Terminal &t) {
    std::string d;
    // Tries screen keys 0 and 1 and leaves out a screen that does not exist, so its absence shows
    // in the text as well.
    for (size_t k = 0; k < 2; ++k)
        if (const terminal::Screen *s = t.screens.get(static_cast<terminal::ScreenKey>(k)))
            d += "screen " + std::to_string(k) + "\n" + describeStore(*s);
    return d;
}

} // namespace test_support
