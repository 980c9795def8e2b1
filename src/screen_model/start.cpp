// Every PTY gets a live model: its own thread and engine terminal.
#include "screen_model/live_model.h"

namespace screen_model {

Started start(uint16_t rows, uint16_t cols) {
    auto started = start_live(pack_geometry(rows, cols));
    return Started{std::move(started.feed), std::move(started.model)};
}

} // namespace screen_model
