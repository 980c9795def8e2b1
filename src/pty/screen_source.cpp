/*
 * Returns a copy of the screen model, first attempting a rebuild from shared state if it is stale.
 */
#include "pty/pty.h"

namespace pty {

screen_model::ScreenModel ScreenSource::model_for_read() const {
    screen_model::ScreenModel reader = model;
    if (reader.stale()) {
        std::scoped_lock lock(shared->mutex);
        (void)reader.rebuild_for_read(shared->state);
    }
    return reader;
}

} // namespace pty
