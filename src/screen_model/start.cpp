// This build keeps no live screen behind a PTY: every PTY gets the null
// model, so reads and repaints are declined and output costs the model
// nothing.
#include "screen_model/null_model.h"

namespace screen_model {

Started start(uint16_t rows, uint16_t cols) {
    auto started = start_null(rows, cols);
    return Started{std::move(started.feed), std::move(started.model)};
}

} // namespace screen_model
