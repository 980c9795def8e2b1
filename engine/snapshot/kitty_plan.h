// Which kitty image data of a screen a snapshot carries, and where: the
// storage record after the screen's active pages, the payloads needed for
// display after the ready record, and the placements and payloads anchored
// on each history page.
//
// Until the kitty records exist no screen has a plan, so a snapshot carries
// no kitty data; the encoder already calls every step a plan takes part in.
#pragma once

#include <optional>

#include "lib/allocator.h"
#include "lib/error.h"
#include "page/page_list.h"
#include "snapshot/record.h"
#include "terminal/screen.h"

namespace terminal::snapshot::kitty {

class ScreenPlan {
  public:
    // The plan of a screen whose image storage holds an image or one still
    // being loaded; none otherwise.
    [[nodiscard]] static lib::Result<std::optional<ScreenPlan>>
    init(const lib::allocator::Allocator &, const ::terminal::Screen &) {
        return std::optional<ScreenPlan>();
    }
    void deinit(const lib::allocator::Allocator &) {}

    // The storage record (tag 8).
    [[nodiscard]] lib::Status encodeStorage(record::Writer &) const { return {}; }
    // Payload records (tag 9) of the images the screen shows.
    [[nodiscard]] lib::Status encodeDisplayPayloads(record::Writer &) const { return {}; }
    // The placements record (tag 10) and payload records anchored on one
    // history page.
    [[nodiscard]] lib::Status encodeAnchored(const ::terminal::PageList::Node &,
                                             record::Writer &) const {
        return {};
    }
    // Payload records no history page claimed.
    [[nodiscard]] lib::Status encodeRemainingPayloads(record::Writer &) const { return {}; }

  private:
    ScreenPlan() = default;
};

} // namespace terminal::snapshot::kitty
