// The kitty image store on a real terminal and page list: the quota and its
// eviction order, replacement, lookups, limits, frame reservations, orphan
// removal and teardown. Eviction order is read from the store's own info
// lines.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/kitty_store.h"
#include "support/list_integrity.h"
#include "support/log_capture.h"
#include "support/terminal_checks.h"
#include "support/terminal_fixture.h"

namespace graphics_storage_test {

namespace {

using terminal::kitty::graphics_image::Image;
using test_support::expectSoundWithImages;
using test_support::ImageSpec;
using test_support::PlaceSpec;
using test_support::TestTerminal;
namespace kgs = terminal::kitty::graphics_storage;
using Tag = kgs::Placement::Location::Tag;

// Returns a reference to the store inside the terminal's current screen, not a copy, so the tests
// can both read its fields and set them directly.
kgs::ImageStorage &store(TestTerminal &t) { return t.screen().kitty_images; }

// Collects the keys of the image map in ascending order. Slot order depends on the map's layout,
// so without the sort a comparison with a literal list would hold or fail by accident. Expected
// lists must therefore be written in ascending order.
std::vector<uint32_t> storedIds(TestTerminal &t) {
    std::vector<uint32_t> ids;
    auto &s = store(t);
    // Slots count the map's whole table, free ones included, so each must be checked with
    // occupied() before at() reads it.
    for (size_t i = 0; i < s.images.slots(); ++i)
        if (s.images.occupied(i)) ids.push_back(s.images.at(i).key);
    std::sort(ids.begin(), ids.end());
    return ids;
}

// The ids of "evicting image id=<id> bytes=<n>" lines, in order.
std::vector<uint32_t> evicted(const test_support::LogCapture &log) {
    std::vector<uint32_t> ids;
    // The singular "image id=" matters: the summary lines "evicting images to make space" and
    // "evicting images to lower limit" share the scope but must not match. stoul stops at the
    // first non-digit, so the " bytes=<n>" tail need not be cut off.
    const std::string prefix = "evicting image id=";
    for (const auto &l : log.lines())
        if (l.scope == "kitty_gfx" && l.message.rfind(prefix, 0) == 0)
            ids.push_back(static_cast<uint32_t>(std::stoul(l.message.substr(prefix.size()))));
    return ids;
}

// The store keeps no allocator or screen of its own for this call. It is handed both because
// lowering the limit can evict images, which frees their data and untracks the pins of their
// placements.
void setLimit(TestTerminal &t, uint64_t limit) {
    store(t).setLimit(t.screen().alloc, t.screen(), limit);
}

// Pins the defaults of a store built on its own, then shows that a screen's store takes its limit
// from the terminal options instead of the built-in 320,000,000.
TEST(KittyStore, NewStoreAndScreenDefaults) {
    kgs::ImageStorage fresh;
    EXPECT_EQ(fresh.total_limit, 320'000'000u);
    EXPECT_EQ(fresh.next_image_id, 2'147'483'647u);
    EXPECT_EQ(fresh.next_internal_placement_id, 0u);
    EXPECT_EQ(fresh.change_counter, 0u);
    EXPECT_EQ(fresh.generation, 0u);
    EXPECT_FALSE(fresh.load_options.hasTempDir());
    EXPECT_FALSE(fresh.load_options.file || fresh.load_options.shared_memory);

    // A screen's store then takes the configured limit.
    TestTerminal t(20, 5, [](terminal::Terminal::Options &o) { o.image_limit = 1234; });
    EXPECT_EQ(store(t).total_limit, 1234u);
    TestTerminal off(20, 5, [](terminal::Terminal::Options &o) { o.image_limit = 0; });
    EXPECT_EQ(store(off).total_limit, 0u);
    // Configuring a limit of 0 goes through the same emptying as setting it later: the counter
    // restarts and is bumped once, so even a store that never held an image reads 1.
    EXPECT_EQ(store(off).change_counter, 1u);
}

// Whatever their ages, unplaced images go before placed ones and images
// marked with N before the others; among equals the oldest, then the lowest
// id.
TEST(KittyStore, EvictionOrder) {
    // One image to store before the eviction: its id, whether it is marked to go early, and
    // whether it gets a placement. These give the four classes the order is built from.
    struct Img {
        uint32_t id;
        bool evict_first;
        bool placed;
    };
    struct Case {
        const char *name;
        std::vector<Img> stored; // oldest first
        std::vector<uint32_t> order;
        // When set, the images get one common transmit time after they are stored, which leaves
        // the id as the only thing that can decide between equals.
        bool same_time = false;
    } cases[] = {
        {"B, A, C whatever the ages",
         {{3, true, true}, {1, false, false}, {2, true, false}},
         {2, 1, 3}},
        {"all four classes",
         {{4, false, true}, {3, true, true}, {2, false, false}, {1, true, false}},
         {1, 2, 3, 4}},
        {"one class: oldest first",
         {{9, false, false}, {3, false, false}, {5, false, false}},
         {9, 3, 5}},
        {"equal times: lowest id",
         {{9, true, true}, {3, true, true}, {5, true, true}},
         {3, 5, 9},
         true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        TestTerminal t(20, 5);
        const uint64_t each = 16;
        // The limit is exactly what the stored images need, 48 bytes for three of 16. Nothing is
        // evicted during setup, and an image as large as the limit then forces all of them out.
        setLimit(t, each * c.stored.size());
        for (const auto &img : c.stored) {
            ASSERT_TRUE(test_support::addImage(
                            *t, {.id = img.id, .bytes = each, .evict_first = img.evict_first})
                            .ok());
            if (img.placed) {
                ASSERT_TRUE(test_support::place(*t, {.image_id = img.id}).ok());
            }
        }
        if (c.same_time)
            for (size_t s = 0; s < store(t).images.slots(); ++s)
                if (store(t).images.occupied(s)) store(t).images.at(s).value.transmit_time = 7;
        // Capturing starts after the setup, so only the evictions caused by the last image are
        // read back.
        test_support::LogCapture log;
        const uint64_t before = store(t).change_counter;
        // Needs every byte: all go, in eviction order.
        ASSERT_TRUE(test_support::addImage(*t, {.id = 100, .bytes = each * c.stored.size()}).ok());
        // In the first case image 3 is the oldest and marked, yet goes last because it is placed.
        // Of the unplaced two, 2 is marked and so precedes the older 1, which gives 2, 1, 3.
        EXPECT_EQ(evicted(log), c.order);
        EXPECT_EQ(storedIds(t), std::vector<uint32_t>{100});
        EXPECT_EQ(store(t).total_bytes, each * c.stored.size());
        EXPECT_EQ(store(t).placementCount(), 0u);
        // One bump for the evictions, one for the new image.
        EXPECT_EQ(store(t).change_counter, before + 2);
        EXPECT_EQ(log.count("kitty_gfx", "evicting images to make space for " +
                                             std::to_string(each * c.stored.size()) + " bytes"),
                  1u);
        expectSoundWithImages(t);
    }
}

// Checks what an image is charged, when it is refused and what is evicted for it. An ImageSpec
// without a size is 16 bytes. For the animated image the charge is 16 + 16 + 8 = 40: with 32
// stored that makes 72, over the limit of 64, so image 1 goes and 16 + 40 = 56 remain.
TEST(KittyStore, AddRefusalsAndCharges) {
    struct Case {
        const char *name;
        uint64_t limit;
        std::vector<ImageSpec> before;
        ImageSpec add;
        bool ok;
        std::vector<uint32_t> after;
        // Expected byte total afterwards. When image 1 is replaced by one of 32 bytes, its old 16
        // come off first, leaving 16; 16 + 32 is still over 32, so image 2 is evicted and the
        // total ends at 32.
        uint64_t total;
    } cases[] = {
        {"limit 0 takes a charge of 0", 0, {}, {.id = 1, .bytes = 0}, true, {1}, 0},
        {"limit 0 refuses one byte", 0, {}, {.id = 1, .bytes = 1}, false, {}, 0},
        {"larger than the quota: nothing changes",
         32,
         {{.id = 1}, {.id = 2}},
         {.id = 3, .bytes = 33},
         false,
         {1, 2},
         32},
        {"exactly the quota", 32, {{.id = 1}, {.id = 2}}, {.id = 3, .bytes = 32}, true, {3}, 32},
        {"fits without evicting", 48, {{.id = 1}, {.id = 2}}, {.id = 3}, true, {1, 2, 3}, 48},
        {"animation frames count",
         64,
         {{.id = 1}, {.id = 2}},
         {.id = 3, .bytes = 16, .frames = {16, 8}},
         true,
         {2, 3},
         56},
        {"pending data counts its length",
         40,
         {{.id = 1}, {.id = 2}},
         {.id = 3, .bytes = 20, .pending = true},
         true,
         {2, 3},
         36},
        // The replaced image's bytes are room for its replacement.
        {"replacement charged the difference",
         32,
         {{.id = 1}, {.id = 2}},
         {.id = 1, .bytes = 16},
         true,
         {1, 2},
         32},
        {"replacement evicts others, never itself",
         32,
         {{.id = 1}, {.id = 2}},
         {.id = 1, .bytes = 32},
         true,
         {1},
         32},
        {"replacement larger than the quota keeps the old",
         32,
         {{.id = 1}, {.id = 2}},
         {.id = 1, .bytes = 33},
         false,
         {1, 2},
         32},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        TestTerminal t(20, 5);
        setLimit(t, c.limit);
        for (const auto &spec : c.before)
            ASSERT_TRUE(test_support::addImage(*t, spec).ok());
        // Taken after the setup, since each stored image moves the counter; a refused image must
        // leave it at this value.
        const uint64_t counter = store(t).change_counter;
        EXPECT_EQ(test_support::addImage(*t, c.add).ok(), c.ok);
        EXPECT_EQ(storedIds(t), c.after);
        EXPECT_EQ(store(t).total_bytes, c.total);
        if (!c.ok) {
            EXPECT_EQ(store(t).change_counter, counter);
        } else {
            const Image *img = store(t).imagePtrByIdOrNumber(c.add.id, 0);
            ASSERT_NE(img, nullptr);
            // A stored image carries the generation the store had reached when taking it, as its
            // age and as its own generation. The age is what eviction and lookup by number
            // compare.
            EXPECT_EQ(img->transmit_time, store(t).generation);
            EXPECT_EQ(img->generation, store(t).generation);
        }
        expectSoundWithImages(t);
    }
}

// Replacing an image drops its placements and their descendants; images of
// the children stay, and only the flags' low bits carry over.
TEST(KittyStore, ReplacementDropsPlacementsAndChildren) {
    TestTerminal t(20, 5);
    // Pins are compared with the count before any placement, not with zero, so pins the terminal
    // tracks for itself do not matter.
    const size_t pins = t.screen().pages.trackedPins().size();
    ASSERT_TRUE(test_support::addImage(*t, {.id = 5, .evict_first = true}).ok());
    ASSERT_TRUE(test_support::addImage(*t, {.id = 6}).ok());
    auto parent = test_support::place(*t, {.image_id = 5, .placement_id = 1, .x = 2, .y = 1});
    ASSERT_TRUE(parent.ok());
    ASSERT_TRUE(test_support::place(*t, {.image_id = 5, .x = 4}).ok());
    // Builds a chain across images: this placement of image 6 hangs from one of image 5, and the
    // next hangs from this one. Replacing image 5 must clear both levels although neither belongs
    // to it.
    auto child = test_support::place(
        *t, {.image_id = 6, .placement_id = 2, .tag = Tag::parent, .parent = parent.value()});
    ASSERT_TRUE(child.ok());
    ASSERT_TRUE(
        test_support::place(*t, {.image_id = 6, .tag = Tag::parent, .parent = child.value()}).ok());
    ASSERT_TRUE(test_support::place(*t, {.image_id = 6, .tag = Tag::virtual_}).ok());
    // Five placements exist but only two pins were added, for the two placed directly on the page.
    // Placements relative to a parent and virtual ones track no pin.
    EXPECT_EQ(t.screen().pages.trackedPins().size(), pins + 2);

    Image img = test_support::makeImage(t.screen().alloc, {.id = 5, .bytes = 8});
    // The flags word also holds the placement count, in units of kPlacementUnit above the low
    // bits. The incoming image claims 12 placements it does not have; if the store kept that
    // count, the image would look placed for good and its count would disagree with the placement
    // map.
    img.flags = Image::kFlagImplicitId | 12 * Image::kPlacementUnit;
    ASSERT_TRUE(store(t).addImage(t.screen().alloc, t.screen(), std::move(img)).ok());
    EXPECT_EQ(img.data.ptr, nullptr); // taken over
    const Image *now = store(t).imagePtrByIdOrNumber(5, 0);
    ASSERT_NE(now, nullptr);
    EXPECT_EQ(now->flags, Image::kFlagImplicitId);
    EXPECT_EQ(now->data.len, 8u);
    EXPECT_EQ(store(t).placementCount(), 1u); // the virtual one of image 6
    // The count kept in image 6 must follow removals caused by another image: it had three
    // placements, and the two in the chain are gone.
    EXPECT_EQ(store(t).imagePtrByIdOrNumber(6, 0)->placementCount(), 1u);
    // The new 8 bytes of image 5 plus the 16 of image 6; the old 16 of image 5 are no longer
    // charged.
    EXPECT_EQ(store(t).total_bytes, 24u);
    EXPECT_EQ(t.screen().pages.trackedPins().size(), pins);
    expectSoundWithImages(t);
}

// Evicting a placed image untracks its placements' pins and drops the
// placements that hung from them; the children's images stay.
TEST(KittyStore, EvictionTakesPlacementsAndOrphans) {
    TestTerminal t(20, 5);
    const size_t pins = t.screen().pages.trackedPins().size();
    setLimit(t, 32);
    ASSERT_TRUE(test_support::addImage(*t, {.id = 1}).ok());
    ASSERT_TRUE(test_support::addImage(*t, {.id = 2}).ok());
    // Root of the chain. Image 2 gets two placements hanging below it and one with a pin of its
    // own, so removing image 1 should take three of the four placements and leave image 2 stored.
    auto p = test_support::place(*t, {.image_id = 1, .y = 3});
    ASSERT_TRUE(p.ok());
    auto c1 = test_support::place(*t, {.image_id = 2, .tag = Tag::parent, .parent = p.value()});
    ASSERT_TRUE(c1.ok());
    ASSERT_TRUE(
        test_support::place(*t, {.image_id = 2, .tag = Tag::parent, .parent = c1.value()}).ok());
    ASSERT_TRUE(test_support::place(*t, {.image_id = 2, .x = 1}).ok());
    // Image 2 is placed too but younger: 1 goes first.
    ASSERT_TRUE(test_support::addImage(*t, {.id = 3}).ok());
    EXPECT_EQ(storedIds(t), (std::vector<uint32_t>{2, 3}));
    EXPECT_EQ(store(t).placementCount(), 1u);
    EXPECT_EQ(store(t).imagePtrByIdOrNumber(2, 0)->placementCount(), 1u);
    // Two placements had pins, the root and the last one of image 2. The root's must be untracked
    // with its image, otherwise the page list would go on updating a pin nobody uses.
    EXPECT_EQ(t.screen().pages.trackedPins().size(), pins + 1);
    expectSoundWithImages(t);
}

// An id other than 0 decides alone, and the number is consulted only when the id is 0. Among
// several images with the same number the newest wins.
TEST(KittyStore, LookupByIdOrNumber) {
    TestTerminal t(20, 5);
    for (auto [id, number] : {std::pair{1u, 7u}, {2u, 7u}, {3u, 0u}, {4u, 0u}, {5u, 8u}})
        ASSERT_TRUE(test_support::addImage(*t, {.id = id, .number = number}).ok());
    // Storing image 1 again makes it the newest with number 7.
    ASSERT_TRUE(test_support::addImage(*t, {.id = 1, .number = 7}).ok());
    // {2, 99} finds image 2 despite the wrong number, and {6, 7} finds nothing although number 7
    // exists, so an unknown id does not fall back to the number. {0, 0} finds 4, the newer of the
    // two images stored with number 0.
    struct Case {
        uint32_t id, number;
        uint32_t want; // 0: none
    } cases[] = {
        {0, 7, 1}, {0, 0, 4}, {0, 8, 5}, {0, 9, 0}, {2, 99, 2}, {6, 7, 0}, {3, 0, 3},
    };
    for (const auto &c : cases) {
        const Image *img = store(t).imagePtrByIdOrNumber(c.id, c.number);
        EXPECT_EQ(img ? img->id : 0u, c.want) << "id " << c.id << " number " << c.number;
    }
}

// Takes one store through lowering, raising and zeroing its limit, in that order; each step starts
// from the images the previous one left.
TEST(KittyStore, Limits) {
    TestTerminal t(20, 5);
    const size_t pins = t.screen().pages.trackedPins().size();
    static const uint8_t kDir[] = "/var/tmp/x";
    // The directory is passed as pointer and length, so 10 counts the characters of the path
    // without the terminating zero. The options are set to non-default values to show later that
    // zeroing the limit keeps them.
    store(t).load_options = {kDir, 10, 0, true, true};
    for (uint32_t id = 1; id <= 4; ++id)
        ASSERT_TRUE(test_support::addImage(*t, {.id = id}).ok());
    ASSERT_TRUE(test_support::place(*t, {.image_id = 1}).ok());

    // Lowering the limit evicts until the total fits, unplaced first.
    test_support::LogCapture log;
    setLimit(t, 40);
    // Four images hold 64 bytes, 24 over the new limit. Whole images go, so 2 and 3 free 32 and
    // leave 32 stored. Image 1 is the oldest but survives because it is placed.
    EXPECT_EQ(log.count("kitty_gfx", "evicting images to lower limit, evicting=24"), 1u);
    EXPECT_EQ(evicted(log), (std::vector<uint32_t>{2, 3}));
    EXPECT_EQ(storedIds(t), (std::vector<uint32_t>{1, 4}));
    EXPECT_EQ(store(t).total_limit, 40u);
    // Raising it changes nothing else.
    const uint64_t counter = store(t).change_counter;
    setLimit(t, 1000);
    EXPECT_EQ(store(t).change_counter, counter);
    EXPECT_EQ(storedIds(t), (std::vector<uint32_t>{1, 4}));

    // 0 empties the store and restarts its counters, keeping the options.
    store(t).next_image_id = 5;
    // Both id counters are moved off their defaults first, so that the restart can be seen.
    store(t).next_internal_placement_id = 9;
    const uint64_t gen = store(t).generation;
    setLimit(t, 0);
    EXPECT_TRUE(storedIds(t).empty());
    EXPECT_EQ(store(t).placementCount(), 0u);
    EXPECT_EQ(store(t).total_bytes, 0u);
    EXPECT_EQ(store(t).total_limit, 0u);
    // The counter does not go on from its old value: it restarts at zero and gets one bump for the
    // emptying.
    EXPECT_EQ(store(t).change_counter, 1u);
    // The generation moves forward here instead of restarting, unlike after a full reset, which
    // leaves it at 0.
    EXPECT_GT(store(t).generation, gen);
    EXPECT_EQ(store(t).next_image_id, 2'147'483'647u);
    EXPECT_EQ(store(t).next_internal_placement_id, 0u);
    EXPECT_EQ(store(t).load_options, (kgs::LoadOptions{kDir, 10, 0, true, true}));
    EXPECT_EQ(t.screen().pages.trackedPins().size(), pins);
    expectSoundWithImages(t);
}

// A full reset empties the primary screen's store in place.
TEST(KittyStore, FullResetEmptiesInPlace) {
    TestTerminal t(20, 5);
    const size_t pins = t.screen().pages.trackedPins().size();
    static const uint8_t kDir[] = "/d";
    store(t).load_options = {kDir, 2, 0, false, true};
    setLimit(t, 5000);
    ASSERT_TRUE(test_support::addImage(*t, {.id = 1}).ok());
    ASSERT_TRUE(test_support::place(*t, {.image_id = 1, .y = 2}).ok());
    ASSERT_TRUE(test_support::place(*t, {.image_id = 1, .tag = Tag::virtual_}).ok());
    // Held across the reset on purpose: the checks below read through this same reference, so the
    // store object has to stay where it is and be emptied, not be replaced by another.
    auto &s = store(t);
    // An upload in progress, made with the screen's allocator because the store owns it and
    // releases it with that allocator. The reset has to drop it along with the finished images.
    s.loading = t.screen().alloc.create<terminal::kitty::graphics_image::LoadingImage>();
    ASSERT_TRUE(s.loading->data.append(t.screen().alloc, std::span<const uint8_t>(kDir, 2)).ok());
    s.next_image_id = 40;
    const uint64_t counter = s.change_counter;

    t->fullReset();
    EXPECT_TRUE(storedIds(t).empty());
    EXPECT_EQ(s.placementCount(), 0u);
    EXPECT_EQ(s.loading, nullptr);
    EXPECT_EQ(s.total_bytes, 0u);
    EXPECT_EQ(s.total_limit, 5000u);
    EXPECT_EQ(s.load_options, (kgs::LoadOptions{kDir, 2, 0, false, true}));
    EXPECT_EQ(s.next_image_id, 2'147'483'647u);
    EXPECT_EQ(s.next_internal_placement_id, 0u);
    // The counter continues from its old value, so anyone who remembers it can tell that the
    // content changed. The limit and the load options also survive, while ids and generation start
    // over.
    EXPECT_EQ(s.change_counter, counter + 1);
    EXPECT_EQ(s.generation, 0u);
    EXPECT_EQ(t.screen().pages.trackedPins().size(), pins);
    expectSoundWithImages(t);
}

// Reserving charges the bytes for a new frame of image 3 before the frame exists. With 48 of 64
// bytes in use, 16 just fit, while 32 make 80 and cost image 1, giving 32 + 32 = 64.
TEST(KittyStore, ReserveAnimationBytes) {
    struct Case {
        const char *name;
        uint64_t bytes;
        bool ok;
        std::vector<uint32_t> after;
        uint64_t total;
    } cases[] = {
        // Stored: 1 (oldest, unplaced, N set: first to go), 2, 3 (the frame's owner).
        {"more than the limit evicts nothing", 65, false, {1, 2, 3}, 48},
        {"fits", 16, true, {1, 2, 3}, 64},
        {"evicts others for room", 32, true, {2, 3}, 64},
        {"never evicts its own image", 64, false, {3}, 16},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        TestTerminal t(20, 5);
        setLimit(t, 64);
        // Image 3 is stored first and marked, so by the normal order it would be the first to go.
        // Only its role as owner of the frame keeps it, which is what the cases rely on.
        ASSERT_TRUE(test_support::addImage(*t, {.id = 3, .evict_first = true}).ok());
        ASSERT_TRUE(test_support::addImage(*t, {.id = 1, .evict_first = true}).ok());
        ASSERT_TRUE(test_support::addImage(*t, {.id = 2}).ok());
        test_support::LogCapture log;
        auto st = store(t).reserveAnimationBytes(t.screen().alloc, t.screen(), 3, c.bytes);
        EXPECT_EQ(st.ok(), c.ok);
        // The 64-byte request does not exceed the limit itself, so eviction starts: images 1 and 2
        // go, but 16 + 64 is still 80. The reservation fails and those evictions are not undone,
        // leaving 16 bytes.
        EXPECT_EQ(storedIds(t), c.after);
        EXPECT_EQ(store(t).total_bytes, c.total);
        // Only a request no larger than the limit gets as far as evicting, so only its failure is
        // expected to log this line. The 65-byte request is turned away before any image is
        // touched.
        if (!c.ok && c.bytes <= 64) {
            EXPECT_EQ(log.count("kitty_gfx", "failed to evict enough images for animation frame"),
                      1u);
        }
    }
}

// Charge sums near 2^64 (a limit set key 16 accepts) must not wrap: a wrapped
// sum would let an image or frame in for free and break the byte total.
TEST(KittyStore, ChargeSumsSaturateNearTheTopOfTheRange) {
    // Two halves make 2^64, which wraps to 0 in 64 bits and would seem to fit any limit. The true
    // sum is one more than the largest limit, so something has to be evicted. The images are
    // pending ones, charged by length, because no buffer of these sizes could be allocated.
    constexpr uint64_t kHalf = uint64_t{1} << 63, kQuarter = uint64_t{1} << 62;
    {
        TestTerminal t(20, 5);
        setLimit(t, UINT64_MAX);
        ASSERT_TRUE(test_support::addImage(*t, {.id = 1, .bytes = kHalf, .pending = true}).ok());
        ASSERT_TRUE(test_support::addImage(*t, {.id = 2, .bytes = kHalf, .pending = true}).ok());
        EXPECT_EQ(storedIds(t), std::vector<uint32_t>{2});
        EXPECT_EQ(store(t).total_bytes, kHalf);
        expectSoundWithImages(t);
    }
    {
        TestTerminal t(20, 5);
        setLimit(t, UINT64_MAX);
        ASSERT_TRUE(test_support::addImage(*t, {.id = 1, .bytes = kQuarter, .pending = true}).ok());
        ASSERT_TRUE(test_support::addImage(*t, {.id = 2, .bytes = kHalf, .pending = true}).ok());
        // 2^62 and 2^63 are stored, and another 2^62 brings the sum to exactly 2^64. Image 2 has
        // to go, since image 1 owns the frame, which leaves 2^62 + 2^62 = 2^63.
        ASSERT_TRUE(store(t).reserveAnimationBytes(t.screen().alloc, t.screen(), 1, kQuarter).ok());
        EXPECT_EQ(storedIds(t), std::vector<uint32_t>{1});
        EXPECT_EQ(store(t).total_bytes, kHalf);
        // Nothing else to evict: refused, and the total stays whole.
        EXPECT_FALSE(store(t).reserveAnimationBytes(t.screen().alloc, t.screen(), 1, kHalf).ok());
        EXPECT_EQ(store(t).total_bytes, kHalf);
    }
}

// Deleting an unused image and removing a placement are separate steps: the first spares an image
// that is still placed, and the second leaves the image stored even when its last placement goes.
TEST(KittyStore, DeleteIfUnusedAndRemovePlacement) {
    TestTerminal t(20, 5);
    const size_t pins = t.screen().pages.trackedPins().size();
    ASSERT_TRUE(test_support::addImage(*t, {.id = 1}).ok());
    ASSERT_TRUE(test_support::addImage(*t, {.id = 2}).ok());
    auto k = test_support::place(*t, {.image_id = 1, .placement_id = 4});
    ASSERT_TRUE(k.ok());
    const uint64_t counter = store(t).change_counter;

    store(t).deleteIfUnused(t.screen().alloc, 1); // placed: stays
    store(t).deleteIfUnused(t.screen().alloc, 2);
    store(t).deleteIfUnused(t.screen().alloc, 77); // nothing
    EXPECT_EQ(storedIds(t), std::vector<uint32_t>{1});
    EXPECT_EQ(store(t).total_bytes, 16u);

    store(t).removePlacement(t.screen(), k.value());
    EXPECT_EQ(store(t).placementCount(), 0u);
    // With the only placement gone the count inside the flags is back to zero. A leftover unit
    // would make the image count as placed in later evictions.
    EXPECT_EQ(store(t).imagePtrByIdOrNumber(1, 0)->flags, 0u);
    EXPECT_EQ(t.screen().pages.trackedPins().size(), pins);
    // Neither touches the counters.
    EXPECT_EQ(store(t).change_counter, counter);
    expectSoundWithImages(t);
}

// A chain of parents disappears one level per pass; with an allocator the
// images left without placements go too.
TEST(KittyStore, RemoveOrphansClearsWholeChains) {
    // Runs the same chain twice, since the allocator is optional: without one, images cannot be
    // freed and only placements are removed.
    for (bool with_alloc : {false, true}) {
        SCOPED_TRACE(with_alloc ? "with allocator" : "without allocator");
        TestTerminal t(20, 5);
        for (uint32_t id = 1; id <= 5; ++id)
            ASSERT_TRUE(test_support::addImage(*t, {.id = id}).ok());
        auto root = test_support::place(*t, {.image_id = 1, .y = 1});
        ASSERT_TRUE(root.ok());
        kgs::PlacementKey parent = root.value();
        // Children are added in an order that defeats a single pass over
        // the map whatever its layout: deepest first.
        std::vector<kgs::PlacementKey> chain;
        for (uint32_t id = 2; id <= 4; ++id) {
            // Each placement takes the one before it as parent, so images 2, 3 and 4 hang in a
            // line below the root on image 1.
            auto k = test_support::place(
                *t,
                {.image_id = id, .placement_id = 10 - id, .tag = Tag::parent, .parent = parent});
            ASSERT_TRUE(k.ok());
            parent = k.value();
        }
        // Image 4 keeps a placement of its own.
        ASSERT_TRUE(test_support::place(*t, {.image_id = 4, .tag = Tag::virtual_}).ok());
        // Removing a placement does not look at its children. The chain is left with a missing
        // parent until removeOrphans is called.
        store(t).removePlacement(t.screen(), root.value());
        store(t).removeOrphans(with_alloc ? &t.screen().alloc : nullptr);
        EXPECT_EQ(store(t).placementCount(), 1u);
        // Images 2 and 3 lose their last placement as orphans and are freed. Image 4 still has its
        // virtual one. Images 1 and 5 have no placements either but lost none in this call, so
        // they stay.
        EXPECT_EQ(storedIds(t), with_alloc ? (std::vector<uint32_t>{1, 4, 5})
                                           : (std::vector<uint32_t>{1, 2, 3, 4, 5}));
        expectSoundWithImages(t);
    }
}

// Teardown gives back every block: images, frames, maps, the loading image,
// and the pins of the placements.
TEST(KittyStore, TeardownReturnsEverything) {
    // Terminal memory and page memory come from two separate counting allocators, so a leak shows
    // which side it is on.
    test_support::FailingAllocator alloc, pages(test_support::FailingAllocator::Kind::pages);
    {
        auto o = test_support::cTerminalOptions(20, 5);
        o.page_alloc = pages.handle();
        auto made = terminal::Terminal::init(alloc.handle(), nullptr, o);
        ASSERT_TRUE(made.ok());
        terminal::Terminal t = made.value();
        // Forty images outgrow the room for eight the map starts with, so blocks replaced during
        // growth are checked too. Each image has two extra frames with data of their own.
        for (uint32_t id = 1; id <= 40; ++id)
            ASSERT_TRUE(test_support::addImage(t, {.id = id, .frames = {16, 16}}).ok());
        // Sixty placements over forty images: 1 to 20 get two each and 21 to 40 get one, spread
        // across the 20 columns and 5 rows.
        for (uint32_t i = 0; i < 60; ++i)
            ASSERT_TRUE(
                test_support::place(
                    t, {.image_id = 1 + i % 40, .x = static_cast<uint16_t>(i % 20), .y = i % 5})
                    .ok());
        auto &s = t.activeScreen().kitty_images;
        s.loading = t.activeScreen().alloc.create<terminal::kitty::graphics_image::LoadingImage>();
        // Gives the loading image data of its own, so teardown must release that as well as the
        // LoadingImage block itself.
        s.loading->image = test_support::makeImage(t.activeScreen().alloc, {.id = 99});
        t.deinit(alloc.handle());
    }
    EXPECT_EQ(alloc.liveBlocks(), 0);
    EXPECT_EQ(pages.liveBlocks(), 0);
}

// Growing the image map needs memory: without it the image is refused and
// the store is as it was, evictions included.
TEST(KittyStore, MapGrowthFailureChangesNothing) {
    TestTerminal t(20, 5);
    // Room for nine images of 16 bytes, 144 in all. Eight take 128, so the 32-byte ninth needs
    // both a larger map and one eviction, and a failure between the two would show.
    setLimit(t, 16 * 9);
    for (uint32_t id = 1; id <= 8; ++id)
        ASSERT_TRUE(test_support::addImage(*t, {.id = id}).ok());
    // The map was made for eight images: the ninth needs more room.
    Image img = test_support::makeImage(t.screen().alloc, {.id = 9, .bytes = 32});
    const uint64_t counter = store(t).change_counter;
    // Set only after the image's own data was allocated, so the first allocation to fail is one
    // made inside addImage. The map therefore has to grow before anything is evicted, since an
    // eviction could not be undone.
    t.alloc.failNth(1);
    EXPECT_EQ(store(t).addImage(t.screen().alloc, t.screen(), std::move(img)).error(),
              lib::Error::OutOfMemory);
    t.alloc.never();
    EXPECT_EQ(storedIds(t), (std::vector<uint32_t>{1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_EQ(store(t).change_counter, counter);
    EXPECT_EQ(store(t).total_bytes, 16u * 8);
    // The same image is passed again after the refusal, so a failed addImage must leave it with
    // the caller, data included, despite the std::move. This time image 1 is evicted and the total
    // is 128 - 16 + 32 = 144.
    ASSERT_TRUE(store(t).addImage(t.screen().alloc, t.screen(), std::move(img)).ok());
    EXPECT_EQ(storedIds(t), (std::vector<uint32_t>{2, 3, 4, 5, 6, 7, 8, 9}));
    expectSoundWithImages(t);
}

// Stores draw their generations from one common sequence. With a counter per store, the first
// image of each would get the same value and content of different screens could be mistaken for
// one another.
TEST(KittyStore, GenerationsAreUniqueAcrossStores) {
    TestTerminal a(20, 5), b(20, 5);
    ASSERT_TRUE(test_support::addImage(*a, {.id = 1}).ok());
    const uint64_t ga = store(a).generation;
    ASSERT_TRUE(test_support::addImage(*b, {.id = 1}).ok());
    const uint64_t gb = store(b).generation;
    ASSERT_TRUE(test_support::addImage(*a, {.id = 2}).ok());
    EXPECT_GT(gb, ga);
    // Going back to the first store must also pass the second one's value, not just continue from
    // its own last one.
    EXPECT_GT(store(a).generation, gb);
}

} // namespace

} // namespace graphics_storage_test
