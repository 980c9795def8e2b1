// The eight-cell window of the short-run print, once per compiled vector
// target and once portable; the variant is chosen once per process as the
// stream's decoder chooses its own. The scalar form is the reference the
// variants must match.
#pragma once

#include <cstddef>
#include <cstdint>

namespace terminal::stream_terminal::print_window {

inline constexpr size_t kCells = 8;

// Lane k of the window is cells[k]. When every lane whose bit is set in
// `lanes` holds a word that, masked with `mask`, equals `pattern`, those
// lanes become base | byte k of `bytes` << 2 (the code point field) and the
// others are written back as they were; true. Otherwise nothing is written;
// false.
bool write(uint64_t *cells, uint32_t lanes, uint64_t bytes, uint64_t mask, uint64_t pattern,
           uint64_t base);
// The name of the variant in use.
const char *targetName();

namespace scalar {
inline bool write(uint64_t *cells, uint32_t lanes, uint64_t bytes, uint64_t mask, uint64_t pattern,
                  uint64_t base) {
    for (size_t k = 0; k < kCells; ++k)
        if ((lanes >> k) & 1u && (cells[k] & mask) != pattern) return false;
    for (size_t k = 0; k < kCells; ++k)
        if ((lanes >> k) & 1u) cells[k] = base | (((bytes >> (8 * k)) & 0xFF) << 2);
    return true;
}
} // namespace scalar

} // namespace terminal::stream_terminal::print_window
