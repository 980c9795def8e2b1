// The C interface's wall against exceptions: nothing below it is meant to
// throw, but a C caller cannot unwind, so anything that does is turned into
// a result code here instead of crossing the boundary.
#pragma once

#include <new>

#include "rezeded.h"

namespace terminal::c {

template <class F> int guarded(F &&f) noexcept {
    try {
        return f();
    } catch (const std::bad_alloc &) {
        return REZEDED_RESULT_OUT_OF_MEMORY;
    } catch (...) {
        return REZEDED_RESULT_INVALID_VALUE;
    }
}

template <class F> void guardedVoid(F &&f) noexcept {
    try {
        f();
    } catch (...) {
    }
}

} // namespace terminal::c
