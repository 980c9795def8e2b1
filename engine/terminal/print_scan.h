// Vector scans and writes of the print run paths. Each exists once per
// compiled vector target and once portable; the variant is chosen once per
// process as the stream's decoder chooses its own. The scalar forms below
// are the reference the variants must match.
#pragma once

#include <cstddef>
#include <cstdint>

namespace terminal::print_scan {

// Leading cells whose word, masked, equals `pattern`.
size_t matchingPrefix(const uint64_t *cells, size_t n, uint64_t mask, uint64_t pattern);
// Leading code points in 0x10-0xFF: text that prints narrow, never clusters
// and needs no property lookup.
size_t latinPrefix(const uint32_t *cps, size_t n);
// cells[i] = base | cps[i] << 2 (the code point field).
void fillFromCodepoints(uint64_t *cells, const uint32_t *cps, size_t n, uint64_t base);
// cells[i] = base | bytes[i] << 2.
void fillFromBytes(uint64_t *cells, const uint8_t *bytes, size_t n, uint64_t base);
// The name of the variant in use.
const char *targetName();

namespace scalar {
inline size_t matchingPrefix(const uint64_t *cells, size_t n, uint64_t mask, uint64_t pattern) {
    size_t i = 0;
    while (i < n && (cells[i] & mask) == pattern)
        ++i;
    return i;
}
inline size_t latinPrefix(const uint32_t *cps, size_t n) {
    size_t i = 0;
    while (i < n && cps[i] - 0x10u <= 0xEFu)
        ++i;
    return i;
}
inline void fillFromCodepoints(uint64_t *cells, const uint32_t *cps, size_t n, uint64_t base) {
    for (size_t i = 0; i < n; ++i)
        cells[i] = base | (uint64_t{cps[i]} << 2);
}
inline void fillFromBytes(uint64_t *cells, const uint8_t *bytes, size_t n, uint64_t base) {
    for (size_t i = 0; i < n; ++i)
        cells[i] = base | (uint64_t{bytes[i]} << 2);
}
} // namespace scalar

} // namespace terminal::print_scan
