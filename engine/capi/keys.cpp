// rezeded_terminal_get and rezeded_terminal_set.
#include "capi/guard.h"
#include "capi/handle.h"

extern "C" {

int rezeded_terminal_get(RezededTerminal *h, uint32_t key, void *out) {
    if (!out) return REZEDED_RESULT_INVALID_VALUE;
    if (key > REZEDED_TERMINAL_GET_LAST) return REZEDED_RESULT_UNKNOWN_KEY;
    if (key == 0 || !h) return REZEDED_RESULT_INVALID_VALUE;
    return REZEDED_RESULT_INVALID_VALUE;
}

int rezeded_terminal_set(RezededTerminal *h, uint32_t key, const void *) {
    if (key > REZEDED_TERMINAL_SET_LAST) return REZEDED_RESULT_UNKNOWN_KEY;
    if (key == 0 || !h) return REZEDED_RESULT_INVALID_VALUE;
    return REZEDED_RESULT_INVALID_VALUE;
}

} // extern "C"
