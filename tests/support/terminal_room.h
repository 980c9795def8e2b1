#pragma once
// A pseudo-terminal whose reader stalled just before a line: room left for
// only a few bytes, as a terminal whose reader stopped reading leaves it.

#include <string>

namespace test_support {

// Writes to the pseudo-terminal with the master `master` and the slave
// `slave`, neither of them read meanwhile, until a writer that does not
// wait and puts one byte at a time could put only `room` bytes more. The
// terminal keeps its output processing: with "\n" made "\r\n", as is a
// terminal's default, a "\n" needs two bytes of room, and a line's bytes
// before it can be taken where the "\n" is refused. Only a room smaller
// than one of the blocks the terminal keeps those bytes in (a few hundred
// bytes) is the same for writes of any size: a larger one is made of
// whole blocks kept for small writes, so that a longer write may take more
// or less than it, and small writes still fit after it. Empty on success,
// otherwise what went wrong.
std::string leave_room(int master, int slave, unsigned room);

} // namespace test_support
