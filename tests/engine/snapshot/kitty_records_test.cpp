// Kitty image stores through snapshots: images, frames and placements
// anywhere (on screen, virtual, children of other placements, anchored on
// history pages, on the alternate screen) come back equal after a decode and
// encode byte-identically from the second decode on; the records land where
// a reader needs them (storage after the active pages, history placements
// right after their page, pending data never written); and what cannot be
// restored (bad images, a zero limit, payloads for images replaced since
// phase one or of the wrong length) is dropped while the decode goes on.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "kitty/graphics_load.h"
#include "lib/writer.h"
#include "snapshot/decoder.h"
#include "snapshot/kitty.h"
#include "snapshot/kitty_loading.h"
#include "snapshot/record.h"
#include "snapshot/snapshot.h"
#include "support/effort.h"
#include "support/failing_alloc.h"
#include "support/kitty_store.h"
#include "support/log_capture.h"
#include "support/model_scanner.h"
#include "support/snapshot_decoding.h"
#include "support/snapshot_writer.h"
#include "support/terminal_fixture.h"

namespace kitty_records_test {

namespace record = terminal::snapshot::record;
namespace io = terminal::snapshot::io;
namespace snap = terminal::snapshot::snapshot;
namespace kgs = terminal::kitty::graphics_storage;
using terminal::Screen;
using terminal::ScreenKey;
using terminal::Terminal;
using test_support::Decoding;
using test_support::describeStore;
using test_support::describeStores;
using test_support::FailingAllocator;
using test_support::ImageSpec;
using test_support::ModelScanner;
using test_support::PlaceSpec;
using test_support::SnapshotBytes;
using test_support::SnapshotWriter;
using test_support::TestTerminal;
using Tag = kgs::Placement::Location::Tag;

namespace {

using Bytes = std::vector<uint8_t>;

Bytes encode(const Terminal &t) {
    lib::StringWriter out;
    auto st = snap::encode(lib::allocator::Allocator::cHeap(), out, t, std::nullopt);
    EXPECT_TRUE(st.ok()) << lib::errorName(st.error());
    return Bytes(out.out.begin(), out.out.end());
}

void push(TestTerminal &t, uint32_t rows) {
    Screen &s = t.screen();
    for (uint32_t i = 0; i < rows; ++i)
        ASSERT_TRUE(s.pages.grow().ok());
    s.cursorReload();
}

kgs::PlacementKey placeOk(TestTerminal &t, const PlaceSpec &spec) {
    auto k = test_support::place(*t, spec);
    EXPECT_TRUE(k.ok());
    return k.ok() ? k.value() : kgs::PlacementKey{};
}

// A terminal with images of every kind on both screens: placed on a row
// that scrolled into the history, on screen, virtual, as a child, without
// placement, animated, still pending, and on the alternate screen.
void buildImages(TestTerminal &t) {
    ASSERT_TRUE(test_support::addImage(*t, {.id = 1, .number = 11, .bytes = 16}).ok());
    placeOk(t, {.image_id = 1, .placement_id = 4, .x = 3, .y = 0, .columns = 2, .z = -5});
    push(t, 6000);
    ASSERT_TRUE(test_support::addImage(*t, {.id = 2, .bytes = 12, .width = 2, .height = 2}).ok());
    t.screen().kitty_images.images.get(2)->format = terminal::kitty::graphics_command::Format::rgb;
    const auto parent = placeOk(t, {.image_id = 2, .x = 1, .y = 3});
    placeOk(t, {.image_id = 2,
                .placement_id = 9,
                .tag = Tag::parent,
                .parent = parent,
                .parent_x = -1,
                .parent_y = 2});
    ASSERT_TRUE(test_support::addImage(*t, {.id = 3, .evict_first = true}).ok());
    placeOk(t, {.image_id = 3, .placement_id = 1, .tag = Tag::virtual_, .source_width = 7});
    ASSERT_TRUE(test_support::addImage(*t, {.id = 5, .frames = {16, 16}}).ok());
    t.screen().kitty_images.images.get(5)->animation->current_frame = 2;
    ASSERT_TRUE(test_support::addImage(*t, {.id = 6, .pending = true}).ok());

    ASSERT_NE(test_support::addAlternate(t, true), nullptr);
    ASSERT_TRUE(test_support::addImage(*t, {.id = 7, .bytes = 4, .width = 1, .height = 1}).ok());
    placeOk(t, {.image_id = 7, .x = 0, .y = 1});
}

TEST(SnapshotKitty, RoundTripRestoresEveryImageAndPlacement) {
    TestTerminal t(20, 5, [](auto &o) { o.max_scrollback_bytes.reset(); });
    buildImages(t);
    const Bytes s1 = encode(*t);

    Decoding d1;
    ASSERT_TRUE(d1.decode(s1)) << d1.errorName();
    EXPECT_EQ(describeStores(d1.t()), describeStores(*t));
    for (size_t k = 0; k < 2; ++k) {
        SCOPED_TRACE(k);
        const Screen &s = *d1.t().screens.get(static_cast<ScreenKey>(k));
        EXPECT_TRUE(test_support::storeIntegrity(s).empty());
    }

    const Bytes s2 = encode(d1.t());
    Decoding d2;
    ASSERT_TRUE(d2.decode(s2)) << d2.errorName();
    EXPECT_EQ(describeStores(d2.t()), describeStores(*t));
    EXPECT_EQ(encode(d2.t()), s2);
}

TEST(SnapshotKitty, RecordsGoWhereAReaderNeedsThem) {
    TestTerminal t(20, 5, [](auto &o) { o.max_scrollback_bytes.reset(); });
    buildImages(t);
    const auto w = SnapshotWriter::parse(encode(*t)).value();

    // A storage record after each screen's active pages, before the
    // continuation.
    const size_t ready = w.find(record::kReady);
    ASSERT_NE(w.find(record::kKittyStorage, 1), SnapshotWriter::npos);
    EXPECT_LT(w.find(record::kKittyStorage, 1), w.find(record::kContinuation));
    EXPECT_EQ(w.records[w.find(record::kKittyStorage, 0) + 1].tag, record::kScreen);

    // The alternate screen is active: its on-screen image comes right after
    // the ready record.
    const auto &first = w.records[ready + 1];
    ASSERT_EQ(first.tag, record::kKittyPayload);
    EXPECT_EQ(test_support::getLe<uint16_t>(first.payload, 0), 1);
    EXPECT_EQ(test_support::getLe<uint32_t>(first.payload, 2), 7u);

    // Image 1's placement is on a history page: one placements record,
    // right after that page's record, without a page index, then image 1's
    // payload.
    const size_t placements = w.find(record::kKittyPlacements);
    ASSERT_NE(placements, SnapshotWriter::npos);
    EXPECT_EQ(w.find(record::kKittyPlacements, 1), SnapshotWriter::npos);
    EXPECT_GT(placements, w.find(record::kHistory));
    EXPECT_EQ(w.records[placements - 1].tag, record::kPage);
    const auto &pl = w.records[placements].payload;
    EXPECT_EQ(test_support::getLe<uint32_t>(pl, 2), 1u); // count
    EXPECT_EQ(test_support::getLe<uint32_t>(pl, 6), 1u); // image id
    EXPECT_EQ(pl.size(), 2u + 4 + 4 + 1 + 4 + 1 + 2 + 2 + 9 * 4);
    const auto &after = w.records[placements + 1];
    ASSERT_EQ(after.tag, record::kKittyPayload);
    EXPECT_EQ(test_support::getLe<uint32_t>(after.payload, 2), 1u);

    // Every payload record of the primary screen: the pending image 6 has
    // none; image 5 has its root and both frames, the current frame first.
    std::vector<std::pair<uint32_t, uint32_t>> primary;
    for (const auto &r : w.records)
        if (r.tag == record::kKittyPayload && test_support::getLe<uint16_t>(r.payload, 0) == 0)
            primary.emplace_back(test_support::getLe<uint32_t>(r.payload, 2),
                                 test_support::getLe<uint32_t>(r.payload, 6));
    EXPECT_EQ(primary, (std::vector<std::pair<uint32_t, uint32_t>>{
                           {1, 1}, {2, 1}, {3, 1}, {5, 3}, {5, 1}, {5, 2}}));
}

TEST(SnapshotKitty, ImagesWithoutPlacementsGoLast) {
    TestTerminal t(20, 5);
    ASSERT_TRUE(test_support::addImage(*t, {.id = 4}).ok());
    const Bytes s = encode(*t);
    auto w = SnapshotWriter::parse(s).value();
    const auto &storage = w.at(record::kKittyStorage).payload;
    EXPECT_EQ(test_support::getLe<uint32_t>(storage, 10), 1u); // N
    EXPECT_EQ(test_support::getLe<uint32_t>(storage, 14), 0u); // M
    EXPECT_EQ(w.records[w.find(record::kEnd) - 1].tag, record::kKittyPayload);
    EXPECT_EQ(w.find(record::kKittyPayload), w.find(record::kEnd) - 1);
}

TEST(SnapshotKitty, GarbagePinsAreNotWritten) {
    TestTerminal t(20, 5);
    ASSERT_TRUE(test_support::addImage(*t, {.id = 1}).ok());
    const auto key = placeOk(t, {.image_id = 1, .placement_id = 2, .x = 0, .y = 0});
    placeOk(t, {.image_id = 1, .placement_id = 3, .x = 0, .y = 1});
    t.screen().kitty_images.placements.get(key)->location.pin->garbage = true;
    Decoding d;
    ASSERT_TRUE(d.decode(encode(*t))) << d.errorName();
    const auto &store = d.t().activeScreen().kitty_images;
    EXPECT_EQ(store.placementCount(), 1u);
    EXPECT_TRUE(store.placements.contains(kgs::PlacementKey::external(1, 3)));
    EXPECT_EQ(store.images.get(1)->placementCount(), 1u);
}

// What decoding drops, and what it keeps of the rest.
TEST(SnapshotKitty, DropsWhatCannotBeRestored) {
    struct Case {
        const char *name;
        std::function<void(TestTerminal &)> build;
        std::function<void(SnapshotWriter &)> change;
        std::function<void(snap::DecodeOptions &)> options;
        std::string want;
    };
    const auto twoImages = [](TestTerminal &t) {
        ASSERT_TRUE(test_support::addImage(*t, {.id = 1, .bytes = 16}).ok());
        placeOk(t, {.image_id = 1, .placement_id = 1, .x = 0, .y = 0});
        ASSERT_TRUE(test_support::addImage(*t, {.id = 2, .bytes = 16}).ok());
        placeOk(t, {.image_id = 2, .placement_id = 1, .x = 1, .y = 1});
    };
    const std::vector<Case> cases = {
        {"data length not matching the size",
         [](TestTerminal &t) {
             ASSERT_TRUE(test_support::addImage(*t, {.id = 1, .bytes = 15}).ok());
             placeOk(t, {.image_id = 1, .placement_id = 1, .x = 0, .y = 0});
             ASSERT_TRUE(test_support::addImage(*t, {.id = 2, .bytes = 16}).ok());
             placeOk(t, {.image_id = 2, .placement_id = 1, .x = 1, .y = 1});
         },
         {},
         {},
         "next 2147483647 0 total 16\n"
         "image 2 n0 2x2 f1 flags 4 data 16 [\x02\x02\x02\x02\x02\x02\x02\x02\x02\x02\x02\x02\x02"
         "\x02\x02\x02]\n"
         "placement 2/1/1 pin 1,1 0 0 0 0 0 0 0 0 z0\n"},
        {"image limit 0",
         twoImages,
         {},
         [](auto &o) { o.image_limit = 0; },
         "next 2147483647 0 total 0\n"},
        {"payload of the wrong length",
         twoImages,
         [](SnapshotWriter &w) {
             auto &p = w.at(record::kKittyPayload, 0).payload;
             p.pop_back();
             test_support::putLe<uint64_t>(p, 10, 15);
         },
         {},
         "next 2147483647 0 total 32\n"
         "image 1 n0 2x2 f1 flags 4 pending 16\n"
         "image 2 n0 2x2 f1 flags 4 data 16 [\x02\x02\x02\x02\x02\x02\x02\x02\x02\x02\x02\x02\x02"
         "\x02\x02\x02]\n"
         "placement 1/1/1 pin 0,0 0 0 0 0 0 0 0 0 z0\n"
         "placement 2/1/1 pin 1,1 0 0 0 0 0 0 0 0 z0\n"},
        {"placement of a missing parent",
         twoImages,
         [](SnapshotWriter &w) {
             // Turn image 2's pin placement into a child of a placement
             // that does not exist: kind 2, key (9, external, 9), offsets.
             auto &p = w.at(record::kKittyStorage).payload;
             const size_t second = 19 + 2 * 27 + 52;
             SnapshotBytes np(p.begin(), p.begin() + second + 9);
             np.push_back(2);
             test_support::appendLe<uint32_t>(np, 9);
             test_support::appendLe<uint8_t>(np, 1);
             test_support::appendLe<uint32_t>(np, 9);
             test_support::appendLe<uint32_t>(np, 0);
             test_support::appendLe<uint32_t>(np, 0);
             np.insert(np.end(), p.begin() + second + 16, p.begin() + second + 52);
             p = np;
         },
         {},
         "next 2147483647 0 total 32\n"
         "image 1 n0 2x2 f1 flags 4 data 16 [\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01"
         "\x01\x01\x01]\n"
         "image 2 n0 2x2 f1 flags 0 data 16 [\x02\x02\x02\x02\x02\x02\x02\x02\x02\x02\x02\x02\x02"
         "\x02\x02\x02]\n"
         "placement 1/1/1 pin 0,0 0 0 0 0 0 0 0 0 z0\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TestTerminal t(20, 5);
        c.build(t);
        auto w = SnapshotWriter::parse(encode(*t)).value();
        if (c.change) c.change(w);
        Decoding d;
        if (c.options) c.options(d.options);
        ASSERT_TRUE(d.decode(w.bytes())) << d.errorName();
        EXPECT_EQ(describeStore(d.t().activeScreen()), c.want);
        EXPECT_TRUE(test_support::storeIntegrity(d.t().activeScreen()).empty());
    }
}

// A payload reaches only the image phase one stored: one stored again
// under its id in between keeps its own data.
TEST(SnapshotKitty, PayloadForAReplacedImageIsIgnored) {
    TestTerminal t(20, 5);
    ASSERT_TRUE(test_support::addImage(*t, {.id = 1, .bytes = 16}).ok());
    const Bytes s = encode(*t);

    Decoding run;
    io::FixedReader in(s);
    snap::Decoder decoder(in);
    auto ready = decoder.ready(run.alloc.handle(), nullptr, run.options);
    ASSERT_TRUE(ready.ok());
    run.out = ready.value();
    EXPECT_EQ(run.out->screens[0].payloads_expected, 1u);
    EXPECT_EQ(run.out->screens[0].payload_bytes_expected, 16u);
    Screen &screen = run.t().activeScreen();
    ASSERT_TRUE(screen.kitty_images.images.get(1)->pending);
    {
        auto img = test_support::makeImage(screen.alloc, {.id = 1, .bytes = 16});
        ASSERT_TRUE(screen.kitty_images.addImage(screen.alloc, screen, std::move(img)).ok());
    }
    std::vector<uint64_t> installed;
    for (;;) {
        auto step = decoder.next(run.alloc.handle(), run.t());
        ASSERT_TRUE(step.ok()) << lib::errorName(step.error());
        if (!step->more) break;
        if (step->kind == snap::Decoder::Step::Kind::payload)
            installed.push_back(step->payload.bytes);
    }
    EXPECT_EQ(installed, std::vector<uint64_t>{0});
    const auto *img = screen.kitty_images.images.get(1);
    ASSERT_NE(img, nullptr);
    EXPECT_FALSE(img->pending);
    EXPECT_EQ(img->data.ptr[0], 1);
}

// Forged counts and lengths cost an error, not an allocation.
TEST(SnapshotKitty, ForgedCountsFailWithoutAllocating) {
    struct Case {
        const char *name;
        std::function<void(SnapshotBytes &)> change;
    };
    const std::vector<Case> cases = {
        {"image count", [](SnapshotBytes &p) { test_support::putLe<uint32_t>(p, 10, 0x10000000); }},
        {"frame count",
         [](SnapshotBytes &p) { test_support::putLe<uint32_t>(p, 19 + 27 + 1 + 16, 0xFFFFFFFF); }},
        {"loading data length",
         [](SnapshotBytes &p) { test_support::putLe<uint32_t>(p, p.size() - 4 - 3, 0xFFFFFF00); }}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TestTerminal t(20, 5);
        ASSERT_TRUE(test_support::addImage(*t, {.id = 1, .bytes = 16, .frames = {16}}).ok());
        auto &store = t.screen().kitty_images;
        store.loading = t.screen().alloc.create<terminal::kitty::graphics_image::LoadingImage>();
        ASSERT_NE(store.loading, nullptr);
        store.loading->image.id = 8;
        ASSERT_TRUE(store.loading->data.append(t.screen().alloc, {(const uint8_t *)"abc", 3}).ok());
        auto w = SnapshotWriter::parse(encode(*t)).value();
        c.change(w.at(record::kKittyStorage).payload);
        Decoding d;
        EXPECT_FALSE(d.decode(w.bytes()));
        EXPECT_EQ(d.error, lib::Error::EndOfStream);
    }
}

// An image may wait for more bytes than memory holds, within a raised
// limit; a payload record claiming that many fails as short, unallocated.
TEST(SnapshotKitty, PayloadLengthIsCheckedAgainstItsRecord) {
    TestTerminal t(20, 5);
    ASSERT_TRUE(test_support::addImage(*t, {.id = 1, .bytes = 16}).ok());
    auto w = SnapshotWriter::parse(encode(*t)).value();
    const uint64_t huge = uint64_t{60'000} * 60'000 * 4;
    auto &storage = w.at(record::kKittyStorage).payload;
    test_support::putLe<uint32_t>(storage, 19 + 8, 60'000);  // width
    test_support::putLe<uint32_t>(storage, 19 + 12, 60'000); // height
    test_support::putLe<uint64_t>(storage, 19 + 18, huge);
    test_support::putLe<uint64_t>(w.at(record::kKittyPayload).payload, 10, huge);

    Decoding d;
    d.options.image_limit = huge;
    EXPECT_FALSE(d.decode(w.bytes()));
    EXPECT_EQ(d.error, lib::Error::EndOfStream);
}

// Refused memory anywhere in a decode with images, and a snapshot cut
// anywhere: a clean failure (or a decode that got by), nothing left over.
TEST(SnapshotKitty, FailuresLeaveNothingBehind) {
    TestTerminal t(20, 5, [](auto &o) { o.max_scrollback_bytes.reset(); });
    buildImages(t);
    const Bytes s = encode(*t);
    uint64_t allocations = 0;
    {
        Decoding d;
        ASSERT_TRUE(d.decode(s));
        allocations = d.alloc.calls();
    }
    for (uint64_t n = 1; n <= allocations; ++n) {
        SCOPED_TRACE(n);
        Decoding d;
        d.alloc.failNth(n);
        if (!d.decode(s)) {
            EXPECT_EQ(d.error, lib::Error::OutOfMemory);
        }
    }
    const uint64_t step = test_support::scaled<uint64_t>(97, 5);
    for (size_t cut = 0; cut < s.size(); cut += step) {
        SCOPED_TRACE(cut);
        Decoding d;
        EXPECT_FALSE(d.decode(Bytes(s.begin(), s.begin() + static_cast<ptrdiff_t>(cut))));
    }
}

// The bytes an open load holds meet the ceiling of every transmission: a
// record claiming more, streamed in as from a pipe, is refused as a chunk
// past the ceiling is, before anything is allocated for those bytes.
TEST(SnapshotKitty, LoadingDataPastTheCeilingIsRefused) {
    using terminal::kitty::graphics_image::kMaxDataBytes;
    TestTerminal t(20, 5);
    auto &store = t.screen().kitty_images;
    store.loading = t.screen().alloc.create<terminal::kitty::graphics_image::LoadingImage>();
    ASSERT_NE(store.loading, nullptr);
    store.loading->image.id = 8;
    ASSERT_TRUE(store.loading->data.append(t.screen().alloc, {(const uint8_t *)"abc", 3}).ok());
    auto w = SnapshotWriter::parse(encode(*t)).value();
    const size_t at = w.find(record::kKittyStorage);
    SnapshotBytes &storage = w.records[at].payload;
    const uint64_t claimed = kMaxDataBytes + 1;
    test_support::putLe<uint32_t>(storage, storage.size() - 4 - 3, static_cast<uint32_t>(claimed));

    // The record's own length claims those bytes too; the input ends long
    // before them.
    Bytes s = w.bytes();
    size_t header = w.file_header.size();
    for (size_t i = 0; i < at; ++i)
        header += 10 + w.records[i].payload.size();
    ASSERT_EQ(test_support::getLe<uint16_t>(s, header), record::kKittyStorage);
    test_support::putLe<uint32_t>(s, header + 2,
                                  static_cast<uint32_t>(storage.size() - 3 + claimed));

    test_support::LogCapture log;
    Decoding d;
    EXPECT_FALSE(d.decode(s, 4096));
    EXPECT_EQ(d.error, lib::Error::InvalidData) << d.errorName();
    EXPECT_LT(d.alloc.largestRequest(), uint64_t{1} << 20);
    EXPECT_EQ(log.count("kitty_gfx", "image data too large max_size=419430400"), 1u);
}

TEST(SnapshotKitty, OpenLoadComesBack) {
    TestTerminal t(20, 5);
    auto &store = t.screen().kitty_images;
    store.loading = t.screen().alloc.create<terminal::kitty::graphics_image::LoadingImage>();
    ASSERT_NE(store.loading, nullptr);
    store.loading->image.id = 8;
    store.loading->image.width = 3;
    ASSERT_TRUE(store.loading->data.append(t.screen().alloc, {(const uint8_t *)"abc", 3}).ok());
    const Bytes s = encode(*t);
    Decoding d;
    ASSERT_TRUE(d.decode(s)) << d.errorName();
    EXPECT_EQ(describeStore(d.t().activeScreen()), describeStore(t.screen()));
    EXPECT_EQ(encode(d.t()), s);
}

// A loading record that keeps its request state, as the image commands
// keep it: every field crosses the section and comes back.
struct LoadWithRequests {
    terminal::kitty::graphics_image::Image image;
    terminal::kitty::ByteList data;
    uint8_t quiet = 0;
    bool has_display = false;
    terminal::kitty::graphics_command::DisplayRequest display;
    bool animation_frame = false;
    terminal::kitty::graphics_command::FrameLoadRequest frame;
    uint64_t image_generation = 0;
    terminal::kitty::graphics_command::GraphicsResponse response;
};

TEST(SnapshotKitty, LoadingSectionKeepsRequests) {
    namespace loading = terminal::snapshot::kitty::loading;
    namespace gc = terminal::kitty::graphics_command;
    static_assert(loading::WithRequests<LoadWithRequests>);
    uint8_t bytes[] = {'a', 'b', 'c', 'd'};
    LoadWithRequests l;
    l.image.id = 9;
    l.image.number = 4;
    l.image.width = 3;
    l.image.height = 2;
    l.image.format = gc::Format::rgb;
    l.image.compression = gc::Compression::zlib_deflate;
    l.image.flags = 1;
    l.data = {bytes, sizeof bytes, sizeof bytes};
    l.quiet = 2;
    l.response = {gc::kOk, 9, 4, 7, 3};
    l.has_display = true;
    l.display.image_id = 9;
    l.display.placement_id = 7;
    l.display.columns = 5;
    l.display.parent_id = 2;
    l.display.horizontal_offset = -3;
    l.display.z = -100;
    l.display.cursor_movement = gc::CursorMovement::none;
    l.display.is_virtual = true;
    l.animation_frame = true;
    l.frame.x = 1;
    l.frame.edit_frame = 2;
    l.frame.gap_ms = -1;
    l.frame.replace = true;
    l.frame.background = 0x11223344;

    const auto written = [](const LoadWithRequests &x) {
        record::Payload p(lib::allocator::Allocator::cHeap());
        EXPECT_TRUE(loading::write(p, x).ok());
        return Bytes(p.bytes().begin(), p.bytes().end());
    };
    const Bytes first = written(l);
    io::FixedReader in(first);
    loading::Section s;
    ASSERT_TRUE(loading::read(in, s).ok());
    EXPECT_TRUE(s.valid);
    ASSERT_EQ(s.data_len, 4u);
    LoadWithRequests back;
    loading::apply(s, 77, back);
    back.data = l.data;
    EXPECT_EQ(back.image_generation, 77u);
    EXPECT_EQ(back.response.frame_number, 3u);
    EXPECT_EQ(back.display.z, -100);
    EXPECT_EQ(back.frame.background, 0x11223344u);
    EXPECT_EQ(written(back), first);

    // A quiet level past 2 makes the section one to drop.
    Bytes bad = first;
    bad[19] = 3;
    io::FixedReader bad_in(bad);
    ASSERT_TRUE(loading::read(bad_in, s).ok());
    EXPECT_FALSE(s.valid);
}

} // namespace

} // namespace kitty_records_test
