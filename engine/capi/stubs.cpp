// Placeholders for the C functions whose modules have not landed yet: each
// refuses its call. Delete an entry when its real definition arrives.
#include "capi/handle.h"

namespace terminal::c::grid_ref_tracked {

// Until tracked references exist the registry is always empty.
void trackedReferencesBecomeDead(Registry &registry, const lib::allocator::Allocator &alloc) {
    if (registry.items) alloc.freeArray(registry.items, registry.cap);
    registry = Registry{};
}

} // namespace terminal::c::grid_ref_tracked

extern "C" {

int rezeded_terminal_grid_ref(RezededTerminal *, RezededGridRef *, RezededPoint) {
    return REZEDED_RESULT_INVALID_VALUE;
}
int rezeded_terminal_grid_ref_track(RezededTerminal *, RezededTrackedGridRef **out, RezededPoint) {
    if (out) *out = nullptr;
    return REZEDED_RESULT_INVALID_VALUE;
}
int rezeded_tracked_grid_ref_set(RezededTrackedGridRef *, RezededTerminal *, RezededPoint) {
    return REZEDED_RESULT_INVALID_VALUE;
}
int rezeded_tracked_grid_ref_point(const RezededTrackedGridRef *, uint32_t, RezededCoordinate *) {
    return REZEDED_RESULT_INVALID_VALUE;
}
void rezeded_tracked_grid_ref_free(RezededTrackedGridRef *) {}
int rezeded_grid_ref_row(const RezededGridRef *, uint64_t *) {
    return REZEDED_RESULT_INVALID_VALUE;
}
int rezeded_row_get(uint64_t, uint32_t, void *) { return REZEDED_RESULT_INVALID_VALUE; }

int rezeded_formatter_terminal_new(const RezededAllocator *, RezededFormatter **out,
                                   RezededTerminal *) {
    if (out) *out = nullptr;
    return REZEDED_RESULT_INVALID_VALUE;
}
int rezeded_formatter_set(RezededFormatter *, uint32_t, const void *) {
    return REZEDED_RESULT_INVALID_VALUE;
}
int rezeded_formatter_format_alloc(RezededFormatter *, const RezededAllocator *, uint8_t **,
                                   size_t *) {
    return REZEDED_RESULT_INVALID_VALUE;
}
void rezeded_formatter_free(RezededFormatter *) {}

int rezeded_terminal_continuation_alloc(RezededTerminal *, const RezededAllocator *, uint8_t **,
                                        size_t *) {
    return REZEDED_RESULT_INVALID_VALUE;
}

} // extern "C"
