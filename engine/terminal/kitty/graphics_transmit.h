// The kitty graphics actions that bring images in and put them on the
// screen, on the terminal's active screen's image store: transmission (in
// chunks, with the terminal choosing ids where the program gave none, and
// replacing an image sent again under its id), animation frames, placements
// (anchored at the cursor, to a parent placement, or virtual) and dropping
// an unfinished chunked load.
//
// What a failure leaves behind: a chunk that cannot be appended keeps the
// load parked with what it has; a failed load or store of an image sent
// under an explicit id (no number, id not chosen by the terminal) deletes
// the stored image of that id with its placements, so the program never
// sees the old picture under the id it just tried to replace.
#pragma once

#include <cstdint>

#include "kitty/graphics_command.h"
#include "kitty/graphics_image.h"
#include "kitty/graphics_response.h"
#include "lib/allocator.h"
#include "terminal/apc/apc.h"

namespace terminal {
struct Terminal;
} // namespace terminal

namespace terminal::kitty::graphics_exec {

using graphics_command::GraphicsResponse;

// Actions t and T, and the chunks that continue a pending image load. A
// first chunk's direct payload buffer is taken from `command`.
GraphicsResponse transmit(const lib::allocator::Allocator &alloc, Terminal &t,
                          apc::KittyCommand &command);

// Action f, and the chunks that continue a pending frame load.
GraphicsResponse transmitAnimationFrame(const lib::allocator::Allocator &alloc, Terminal &t,
                                        apc::KittyCommand &command);

// Finishes a frame load onto its image: a new frame, or an edit of an
// existing one (frame 1 is the image itself). Consumes `load`.
GraphicsResponse completeAnimationFrame(const lib::allocator::Allocator &alloc, Terminal &t,
                                        graphics_image::LoadingImage &load);

// Action p, and the display part of T.
GraphicsResponse display(const lib::allocator::Allocator &alloc, Terminal &t,
                         const graphics_command::DisplayRequest &request);

// Frees the pending load, if any. An image load sent under an explicit id
// also deletes the stored image of that id.
void abandonLoad(const lib::allocator::Allocator &alloc, Terminal &t);

} // namespace terminal::kitty::graphics_exec
