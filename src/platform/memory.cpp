/*
 * Calls malloc_trim with no padding and ignores whether memory was released.
 */
#include "platform/memory.h"

#include <malloc.h>

namespace platform::memory {

void release_free() { (void)::malloc_trim(0); }

} // namespace platform::memory
