#pragma once
// The C library's heap, as far as the daemon needs to steer it.

namespace platform::memory {

// Hands the heap's free pages back to the system, in every arena. The
// allocator keeps freed blocks for reuse, and blocks freed by a thread
// other than the one that allocated them stay in that thread's arena: after
// a burst of large, short-lived buffers a long-running daemon would keep
// holding memory it no longer uses. Costs a walk over the free lists.
void release_free();

} // namespace platform::memory
