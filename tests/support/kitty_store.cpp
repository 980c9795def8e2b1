#include "support/kitty_store.h"

#include <cstring>
#include <map>
#include <set>
#include <sstream>

namespace test_support {

using terminal::kitty::graphics_image::Image;
using Tag = kgs::Placement::Location::Tag;

namespace {

terminal::kitty::ByteList filled(const lib::allocator::Allocator &alloc, uint64_t n, uint8_t v) {
    terminal::kitty::ByteList b;
    if (n == 0) return b;
    if (!b.setCapacity(alloc, n).ok()) return b;
    std::memset(b.ptr, v, n);
    b.len = n;
    return b;
}

} // namespace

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
        for (size_t i = 0; img.animation && i < spec.frames.size(); ++i) {
            terminal::kitty::graphics_animation::Animation::Frame f;
            f.data = filled(alloc, spec.frames[i], static_cast<uint8_t>(i + 2));
            f.gap_ms = static_cast<uint32_t>(100 + i);
            if (!img.animation->appendFrame(alloc, f).ok()) f.data.deinit(alloc);
        }
    }
    return img;
}

lib::Status addImage(terminal::Terminal &t, const ImageSpec &spec) {
    terminal::Screen &s = t.activeScreen();
    Image img = makeImage(s.alloc, spec);
    auto st = s.kitty_images.addImage(s.alloc, s, std::move(img));
    if (!st.ok()) img.deinit(s.alloc);
    return st;
}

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
    if (spec.tag == Tag::pin) {
        auto at =
            s.pages.pin(terminal::point::Point{terminal::point::Tag::active, {spec.x, spec.y}});
        if (!at) return lib::Error::InvalidValue;
        auto tracked = s.pages.trackPin(*at);
        if (!tracked.ok()) return tracked.error();
        p.location.pin = tracked.value();
    }

    const kgs::PlacementKey key =
        spec.placement_id != 0
            ? kgs::PlacementKey::external(spec.image_id, spec.placement_id)
            : kgs::PlacementKey::internal(spec.image_id, store.next_internal_placement_id++);
    auto untrackNew = [&] {
        if (p.location.pin) s.pages.untrackPin(p.location.pin);
    };
    if (!store.placements.contains(key) &&
        !store.placements.ensureUnusedCapacity(s.alloc, 1).ok()) {
        untrackNew();
        return lib::Error::OutOfMemory;
    }
    auto put = store.placements.getOrPutAssumeCapacity(key);
    if (put.found) {
        auto &old = store.placements.at(put.slot).value;
        if (old.location.tag == Tag::pin && old.location.pin) s.pages.untrackPin(old.location.pin);
    } else {
        // The slot was just inserted; `img` is still valid (only
        // `placements` changed).
        if (img->placementCount() >= Image::kMaxPlacements) {
            store.placements.removeAt(put.slot);
            untrackNew();
            return lib::Error::InvalidValue;
        }
        img->flags += Image::kPlacementUnit;
    }
    store.placements.at(put.slot).value = p;
    store.bump();
    return key;
}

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
        counted[e.key] = 0;
    }
    if (images != store.images.count()) say("image count ", store.images.count(), " but ", images);
    if (sum != store.total_bytes)
        say("total_bytes ", store.total_bytes, " but charges sum to ", sum);
    if (store.total_bytes > store.total_limit)
        say("total_bytes ", store.total_bytes, " above the limit ", store.total_limit);

    std::set<const terminal::PageList::Pin *> tracked(screen.pages.trackedPins().begin(),
                                                      screen.pages.trackedPins().end());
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
    for (const auto &[id, n] : counted) {
        const Image *img = store.images.get(id);
        if (img->placementCount() != n)
            say("image ", id, " counts ", img->placementCount(), " placements, has ", n);
    }
    return out;
}

} // namespace test_support
