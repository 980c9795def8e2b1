// Random sequences of image, placement and edit operations on a real
// terminal, with memory refused now and then. After every step: the charges
// sum to `total_bytes` within the limit, placement counts match, parents
// resolve, every pin placement holds a tracked pin of its own and no
// removed placement left one behind, and the page list and terminal pass
// their whole check. At the end every block has been given back.
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <vector>

#include "support/effort.h"
#include "support/kitty_store.h"
#include "support/list_integrity.h"
#include "support/terminal_fixture.h"

namespace graphics_store_random_test {

namespace {

using terminal::kitty::graphics_command::DeleteRequest;
using terminal::kitty::graphics_image::Image;
using test_support::TestTerminal;
namespace kgs = terminal::kitty::graphics_storage;
using Tag = kgs::Placement::Location::Tag;

// All choices come from one seeded generator, so adding or removing a single draw changes
// everything that follows it in a run. The caller sets the refusal plan with pressure(), makes one
// change with step(), then calls check(); finish() releases the terminal, so no step may follow
// it.
class Game {
  public:
    Game(uint32_t seed, bool limited_history)
        : rng_(seed), t_(std::make_unique<TestTerminal>(30, 8, [&](terminal::Terminal::Options &o) {
              if (!limited_history) o.max_scrollback_bytes.reset();
          })) {
        // With 30 columns, 300 pixels make cells 10 wide, while 20 pixels leave less than one
        // pixel per column, so size calculations also meet a cell width that rounds down to zero.
        term().width_px = below(4) == 0 ? 20 : 300;
        term().height_px = 8 * 16;
        other_pins_ = screen().pages.trackedPins().size();
        screen().kitty_images.setLimit(screen().alloc, screen(), 300 + below(600));
    }

    void step() {
        auto &s = screen();
        auto &st = s.kitty_images;
        auto &alloc = s.alloc;
        // Weighted so the store stays well filled between the operations that
        // empty it: operation k is chosen kWeights[k] times in 40.
        static constexpr uint32_t kWeights[16] = {9, 0, 0, 12, 0, 0, 3, 1, 1, 1, 2, 6, 2, 1, 1, 1};
        // A smaller sum would let the loop below run past the table, and a larger one would put
        // the last operations out of reach.
        static_assert([] {
            uint32_t sum = 0;
            for (uint32_t w : kWeights)
                sum += w;
            return sum == 40;
        }());
        uint32_t op = below(40);
        uint32_t k = 0;
        // Takes off each weight until the draw falls inside one. A draw of 22 loses 9, then 12,
        // and the remaining 1 lies within the 3 of operation 6; a zero weight is stepped over
        // because the unsigned rest is at least zero.
        while (op >= kWeights[k])
            op -= kWeights[k++];
        switch (k) {
        case 0:
        case 1:
        case 2: {
            test_support::ImageSpec spec;
            spec.id = 1 + below(24);
            spec.number = below(4);
            spec.bytes = below(80);
            spec.width = below(40);
            spec.height = below(40);
            spec.evict_first = below(2);
            spec.pending = below(8) == 0;
            if (below(4) == 0) spec.frames = {below(40), below(40)};
            (void)test_support::addImage(term(), spec);
            break;
        }
        case 3:
        case 4:
        case 5: {
            const uint32_t id = anyImage();
            if (!id) break;
            test_support::PlaceSpec p;
            p.image_id = id;
            // Zero comes up in half of the draws (1/3 plus 2/3 of 1/4). The few other ids, 1 to 3,
            // make a later placement often hit a key already in use.
            p.placement_id = below(3) == 0 ? 0 : below(4);
            p.x = static_cast<uint16_t>(below(term().cols));
            p.y = below(term().rows);
            p.columns = below(3) == 0 ? 0 : below(5);
            p.rows = below(3) == 0 ? 0 : below(5);
            p.x_offset = below(30);
            p.y_offset = below(30);
            p.source_x = below(4) == 0 ? below(50) : 0;
            p.source_y = below(4) == 0 ? below(50) : 0;
            p.source_width = below(4) == 0 ? below(50) : 0;
            p.source_height = below(4) == 0 ? below(50) : 0;
            p.z = static_cast<int32_t>(below(3)) - 1;
            const uint32_t kind = below(6);
            if (kind == 0) {
                p.tag = Tag::virtual_;
            } else if (kind == 1) {
                // Children take fresh internal keys, so no chain closes on
                // itself.
                auto parent = anyPlacement();
                if (!parent) break;
                p.tag = Tag::parent;
                p.placement_id = 0;
                p.parent = *parent;
                p.parent_x = static_cast<int32_t>(below(5)) - 2;
                p.parent_y = static_cast<int32_t>(below(5)) - 2;
            }
            (void)test_support::place(term(), p);
            break;
        }
        case 6: {
            DeleteRequest r;
            r.selector = static_cast<DeleteRequest::Selector>(below(11));
            r.uppercase = below(2);
            r.image_id = below(3) == 0 ? 0 : 1 + below(24);
            r.image_number = below(4);
            r.placement_id = below(3) == 0 ? 0 : below(4);
            r.frame = below(5);
            r.x = below(term().cols + 2);
            r.y = below(term().rows + 2);
            r.z = static_cast<int32_t>(below(3)) - 1;
            st.delete_(alloc, term(), r);
            break;
        }
        case 7:
            st.clearScreen(alloc, term());
            break;
        case 8:
            // ED 3.
            st.eraseHistory(s);
            // The store goes first, while the history rows that its pins point into are still
            // there; the cursor is reloaded once the page list has changed.
            s.pages.eraseHistory();
            s.cursorReload();
            ++st.change_counter;
            break;
        case 9: {
            const uint32_t pick = below(8);
            const uint64_t limit = pick == 0 ? 0 : pick == 1 ? 10'000'000 : 100 + below(900);
            st.setLimit(alloc, s, limit);
            break;
        }
        case 10: {
            // A new animation frame: reserve, then attach (or give back).
            const uint32_t id = anyImage();
            if (!id) break;
            const uint64_t bytes = below(60);
            if (!st.reserveAnimationBytes(alloc, s, id, bytes).ok()) break;
            // Looked up after the reserve, which may evict other images to make room. The pointer
            // is used untested: a granted reserve must have kept this image.
            Image *img = st.images.get(id);
            terminal::kitty::graphics_animation::Animation::Frame f;
            f.pending_len = bytes;
            if (!img->animation)
                img->animation = alloc.create<terminal::kitty::graphics_animation::Animation>();
            // Creation and append can each be refused memory. The reserve has already raised the
            // total, so without this subtraction the charges would no longer add up to it in
            // check().
            if (!img->animation || !img->animation->appendFrame(alloc, f).ok())
                st.total_bytes -= bytes;
            break;
        }
        case 11: {
            // A scroll of a partial region: the rows do not move here, and
            // half of the scrolls fail before their end.
            const uint16_t top = static_cast<uint16_t>(below(term().rows));
            // Keeps bottom between top and the last row: with 8 rows and top 5, the draw is 0 to 2
            // and bottom 5 to 7.
            const uint16_t bottom =
                static_cast<uint16_t>(top + below(static_cast<uint32_t>(term().rows - top)));
            const uint16_t left = static_cast<uint16_t>(below(term().cols / 2));
            term().scrolling_region = {top, bottom, left,
                                       static_cast<uint16_t>(term().cols - 1 - below(3))};
            const int64_t delta = static_cast<int64_t>(below(7)) - 3;
            auto m = term().kittyScrollMarginsBegin(delta, below(2));
            if (below(2)) m.end();
            term().scrolling_region = term().fullRegion();
            break;
        }
        case 12: {
            for (uint32_t n = 1 + below(40); n; --n)
                if (!s.pages.grow().ok()) break;
            s.cursorReload();
            break;
        }
        case 13: {
            auto key = anyPlacement();
            if (!key) break;
            // The key is a copy, so its image id can still be read after the placement is gone.
            // Orphans are removed second, because it is this removal that can leave children
            // without a parent, which check() would report.
            st.removePlacement(s, *key);
            st.removeOrphans(below(2) ? &alloc : nullptr);
            if (below(2)) st.deleteIfUnused(alloc, key->image_id);
            break;
        }
        case 14: {
            const uint32_t id = anyImage();
            if (!id) break;
            (void)st.evictImageExcept(alloc, s, below(100), id, below(2));
            break;
        }
        case 15:
            if (below(4) == 0) term().fullReset();
            break;
        default:
            break;
        }
    }

    // A failed ASSERT returns from this function alone, so the caller has to look for a fatal
    // failure itself.
    void check(int step) {
        auto &s = screen();
        const auto problems = test_support::storeIntegrity(s);
        ASSERT_TRUE(problems.empty()) << "step " << step << "\n"
                                      << test_support::describe(problems);
        size_t pin_placements = 0;
        for (size_t i = 0; i < s.kitty_images.placements.slots(); ++i)
            if (s.kitty_images.placements.occupied(i) &&
                s.kitty_images.placements.at(i).value.location.tag == Tag::pin)
                ++pin_placements;
        // A pin left by a removed placement makes the left side larger, a placement that lost its
        // pin makes it smaller. This relies on the terminal's own number of pins staying constant,
        // resets included.
        ASSERT_EQ(s.pages.trackedPins().size(), other_pins_ + pin_placements) << "step " << step;
        const auto list = test_support::terminalIntegrity(term());
        ASSERT_TRUE(list.empty()) << "step " << step << "\n" << test_support::describe(list);
    }

    // Clears both plans, then draws each anew with a chance of one in four, so about 56 in 100
    // calls leave memory unrestricted. A plan stays until the next call.
    void pressure() {
        t_->alloc.never();
        t_->pages.never();
        if (below(100) < 25) t_->alloc.failFrom(1 + below(30));
        if (below(100) < 25) t_->pages.failFrom(1 + below(4));
    }

    // Releases first and counts afterwards; the fixture itself stays alive because its two
    // allocators are still asked for their counts.
    void finish() {
        t_->release();
        EXPECT_EQ(t_->alloc.liveBlocks(), 0);
        EXPECT_EQ(t_->pages.liveBlocks(), 0);
    }

  private:
    terminal::Terminal &term() { return **t_; }
    terminal::Screen &screen() { return t_->screen(); }
    uint32_t below(uint32_t n) { return static_cast<uint32_t>(rng_() % n); }

    // Returns 0 for an empty store, a value left free because step() numbers images from 1. The
    // walk starts at a random slot and wraps round: from slot 6 of 8 it tries 6, 7, 0, 1. It ends
    // because the count is not zero.
    uint32_t anyImage() {
        auto &m = screen().kitty_images.images;
        if (m.count() == 0) return 0;
        for (size_t i = below(static_cast<uint32_t>(m.slots()));; i = (i + 1) % m.slots())
            if (m.occupied(i)) return m.at(i).key;
    }
    std::optional<kgs::PlacementKey> anyPlacement() {
        auto &m = screen().kitty_images.placements;
        if (m.count() == 0) return std::nullopt;
        for (size_t i = below(static_cast<uint32_t>(m.slots()));; i = (i + 1) % m.slots())
            if (m.occupied(i)) return m.at(i).key;
    }

    std::mt19937 rng_;
    std::unique_ptr<TestTerminal> t_;
    size_t other_pins_ = 0;
};

TEST(KittyStoreRandom, InvariantsHoldAfterEveryStep) {
    for (uint32_t seed = 1; seed <= test_support::scaled(16u, 4u); ++seed) {
        SCOPED_TRACE(testing::Message() << "seed " << seed);
        Game g(seed, seed % 2 == 0);
        for (int step = 0; step < test_support::scaled(2500, 2); ++step) {
            if (step % 40 == 0) g.pressure();
            g.step();
            g.check(step);
            if (testing::Test::HasFatalFailure()) return;
        }
        g.finish();
    }
}

} // namespace

} // namespace graphics_store_random_test
