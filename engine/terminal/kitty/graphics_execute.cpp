/*
 * Turns a parsed kitty graphics command into work on the image store and a reply to the program.
 * complete() drains the parser into a KittyCommand; run() hands that to execute(), which
 * dispatches on the action, and then to reply(), which encodes the response unless the quiet level
 * drops it. The command is mutable on purpose: transmit() may give it the quiet level of a pending
 * load, so the level must be read after execute() returns.
 */
#include "terminal/kitty/graphics_execute.h"

#include <algorithm>

#include "kitty/graphics_pixel.h"
#include "lib/log.h"
#include "stream/utf8_simd.h"

namespace terminal::kitty::graphics_exec {

namespace {

namespace gc = graphics_command;
using gc::Action;

using gc::kDataIncomplete;
using gc::kIdOrNumberRequired;
using gc::kImageNotFound;
constexpr std::string_view kSourceFrameNotFound = "ENOENT: source frame not found";
constexpr std::string_view kDestinationFrameNotFound = "ENOENT: destination frame not found";
constexpr std::string_view kDestinationOutOfBounds = "EINVAL: destination rectangle out of bounds";
constexpr std::string_view kSourceOutOfBounds = "EINVAL: source rectangle out of bounds";
constexpr std::string_view kRectanglesOverlap = "EINVAL: source and destination rectangles overlap";

// An action whose handler reads c.transmission must be listed here, because complete() leaves that
// field at its default for the others.
bool carriesTransmission(Action a) {
    return a == Action::query || a == Action::transmit || a == Action::transmit_and_display ||
           a == Action::transmit_animation_frame;
}

// Decodes the payload where it was collected and gives back the rest of
// the buffer; the bytes are never copied.
lib::Status decodePayload(gc::Parser &parser, ByteList &out) {
    // The bytes belong to this function from here on, so each failing path frees them; `out` is
    // set only on success.
    ByteList payload = parser.payload.take();
    if (payload.len == 0) {
        payload.deinit(parser.alloc);
        return {};
    }
    // Decoding in place fits because base64 shrinks: four characters give at most three bytes.
    const int64_t n = rezeded_simd_base64_decode(payload.ptr, payload.len, payload.ptr);
    if (n < 0) {
        log::line(log::Level::warn, gc::kLogScope, gc::warning::kBase64, lib::Error::Base64Invalid);
        payload.deinit(parser.alloc);
        return lib::Error::InvalidData;
    }
    payload.len = size_t(n);
    if (auto st = payload.setCapacity(parser.alloc, payload.len); !st) {
        payload.deinit(parser.alloc);
        return lib::Error::OutOfMemory;
    }
    out = payload;
    return {};
}

GraphicsResponse query(Store &store, const apc::KittyCommand &c) {
    const gc::Transmission &t = c.transmission;
    if (t.image_id == 0) return {gc::kIdRequired};
    // The ids are filled in before the load, so a failure is still reported against the image the
    // program named.
    GraphicsResponse r{gc::kOk, t.image_id, t.image_number, t.placement_id};
    if (auto st = store.loadOnly(t, c.data.items()); !st) r.message = encodeError(st.error());
    return r;
}

GraphicsResponse transmit(Store &store, apc::KittyCommand &c) {
    // A load is continued only by further direct chunks; any other medium
    // starts over.
    if (store.loadPending() && c.transmission.medium != gc::Medium::direct) store.abandonLoad();
    // Asked again because the line above may have just dropped the load. A chunk with its own
    // quiet level updates the load's level; a chunk without one takes the stored level, which then
    // governs its reply.
    if (store.loadPending()) {
        if (c.quiet != 0)
            store.setPendingQuiet(c.quiet);
        else
            c.quiet = store.pendingQuiet();
    }
    if (c.action == Action::transmit_animation_frame) return store.transmitAnimationFrame(c);
    return store.transmit(c);
}

GraphicsResponse controlAnimation(Store &store, const apc::KittyCommand &c) {
    const gc::AnimationControlRequest &a = c.control;
    if (a.image_id == 0 && a.image_number == 0) return {kIdOrNumberRequired};
    // These ids are echoed as the program gave them, and only by the failures below; success
    // returns an empty response.
    const GraphicsResponse ids{gc::kOk, a.image_id, a.image_number, a.placement_id};
    Image *image = store.imageByIdOrNumber(a.image_id, a.image_number);
    if (!image) {
        GraphicsResponse r = ids;
        r.message = kImageNotFound;
        return r;
    }
    // Animation data is created on the first control command, even for an image that has just its
    // root frame.
    if (!image->hasAnimation()) {
        if (auto st = image->createAnimation(); !st) {
            GraphicsResponse r = ids;
            r.message = gc::kOutOfMemory;
            return r;
        }
    }
    // Frame 1 is the root image, so the last frame is frameCount() + 1. A
    // control without z names no gap: the frame keeps the one it has.
    if (a.frame != 0 && a.frame <= uint64_t(image->frameCount()) + 1 && a.gap_ms != 0) {
        image->setGap(a.frame, uint32_t(std::max(a.gap_ms, 0)));
        store.changed();
    }
    // current_frame counts from 1 and the index from 0, so frame 3 selects index 2. Naming the
    // frame already shown does nothing, which leaves its timers running.
    if (a.current_frame != 0 && a.current_frame <= uint64_t(image->frameCount()) + 1 &&
        a.current_frame - 1 != image->currentIndex()) {
        image->setCurrentIndex(a.current_frame - 1);
        image->restartTimers();
        store.changed();
        store.imageChanged(*image);
    }
    if (a.state != 0) {
        const AnimationState next = a.state == 1   ? AnimationState::stopped
                                    : a.state == 2 ? AnimationState::loading
                                                   : AnimationState::running;
        // Leaving a stop, or stopping again, starts the frame's timing over.
        if (image->state() == AnimationState::stopped) image->restartTimers();
        image->setState(next);
        image->resetLoopsDone();
        store.changed();
    }
    if (a.loops != 0) {
        // The stored count is one less than the request: 1 stores 0 and 3 stores 2. A request of 0
        // leaves the count alone.
        image->setLoopCount(a.loops - 1);
        store.changed();
    }
    return {};
}

// A frame number in range still counts as missing when its pixel data is empty.
bool frameExists(Image &image, uint32_t frame) {
    return frame != 0 && frame <= uint64_t(image.frameCount()) + 1 &&
           !image.frameData(frame).empty();
}

GraphicsResponse composeAnimation(Store &store, const apc::KittyCommand &c) {
    const gc::FrameComposeRequest &k = c.compose;
    if (k.image_id == 0 && k.image_number == 0) return {kIdOrNumberRequired};
    GraphicsResponse r{gc::kOk, k.image_id, k.image_number, k.placement_id};
    Image *image = store.imageByIdOrNumber(k.image_id, k.image_number);
    if (!image) {
        r.message = kImageNotFound;
        return r;
    }
    // A command may name its image by number alone; the replies from here on carry the real id.
    r.image_id = image->id();
    if (image->incomplete()) {
        r.message = kDataIncomplete;
        return r;
    }
    if (!frameExists(*image, k.source_frame)) {
        r.message = kSourceFrameNotFound;
        return r;
    }
    if (!frameExists(*image, k.destination_frame)) {
        r.message = kDestinationFrameNotFound;
        return r;
    }
    // Held in 64 bits so that the offset sums below cannot wrap at 32 bits and slip under the
    // image size.
    const uint64_t iw = image->width();
    const uint64_t ih = image->height();
    // A zero size means the whole image, not the rest of it: on an image 100 wide, x = 10 with no
    // width gives 110 and is refused.
    const uint64_t w = k.width != 0 ? k.width : iw;
    const uint64_t h = k.height != 0 ? k.height : ih;
    if (k.x + w > iw || k.y + h > ih) {
        r.message = kDestinationOutOfBounds;
        return r;
    }
    if (k.source_x + w > iw || k.source_y + h > ih) {
        r.message = kSourceOutOfBounds;
        return r;
    }
    // Only a copy within one frame can overlap. The comparisons are strict, so touching rectangles
    // pass: with w = 10, source_x = 0 and x = 10, 10 < 10 is false.
    if (k.source_frame == k.destination_frame && k.x < k.source_x + w && k.source_x < k.x + w &&
        k.y < k.source_y + h && k.source_y < k.y + h) {
        r.message = kRectanglesOverlap;
        return r;
    }
    // Conversion waits until all the checks have passed, so a refused command leaves the pixel
    // format as it was.
    if (auto st = store.convertToRgba(*image); !st) {
        r.message = encodeError(st.error());
        return r;
    }
    // Conversion may have moved the pixels: look the frames up afterwards.
    const std::span<uint8_t> dst = image->frameData(k.destination_frame);
    const std::span<uint8_t> src = image->frameData(k.source_frame);
    if (auto st =
            graphics_pixel::composeCanvasRect(dst, src, image->width(), uint32_t(w), uint32_t(h),
                                              k.source_x, k.source_y, k.x, k.y, k.replace);
        !st) {
        r.message = encodeError(st.error());
        return r;
    }
    store.changed();
    // Changing a frame that is not on display alters the store but not the picture shown, so the
    // image itself is reported only for the current frame.
    if (k.destination_frame - 1 == image->currentIndex()) store.imageChanged(*image);
    return r;
}

} // namespace

lib::Result<apc::KittyCommand> complete(gc::Parser &parser) {
    switch (parser.state) {
    // Input that stops inside a key has no value to go with it and is refused.
    case gc::Parser::State::key:
    case gc::Parser::State::skip_key:
        return lib::Error::InvalidFormat;
    case gc::Parser::State::value:
        // The last value has no separator after it to close it, so it is stored here; without this
        // step its key would be lost.
        if (auto st = parser.finishValue(gc::Parser::State::key); !st) return st.error();
        break;
    case gc::Parser::State::skip_value:
    case gc::Parser::State::payload:
        break;
    }
    auto action = gc::parseAction(parser);
    if (!action) return action.error();
    apc::KittyCommand c;
    c.action = action.value();
    c.image_id = parser.get('i');
    c.image_number = parser.get('I');
    c.placement_id = parser.get('p');
    if (carriesTransmission(c.action)) {
        auto t = gc::Transmission::parse(parser);
        if (!t) return t.error();
        c.transmission = t.value();
    }
    switch (c.action) {
    case Action::transmit_and_display:
    case Action::display:
        c.display = gc::DisplayRequest::parse(parser);
        break;
    case Action::delete_: {
        auto d = gc::DeleteRequest::parse(parser);
        if (!d) return d.error();
        c.delete_ = d.value();
        break;
    }
    case Action::transmit_animation_frame:
        c.frame = gc::FrameLoadRequest::parse(parser);
        break;
    case Action::control_animation:
        c.control = gc::AnimationControlRequest::parse(parser);
        break;
    case Action::compose_animation:
        c.compose = gc::FrameComposeRequest::parse(parser);
        break;
    case Action::query:
    case Action::transmit:
        break;
    }
    c.quiet = gc::parseQuiet(parser);
    // Decoded last: the error returns above leave the payload with the parser, and `c` holds no
    // bytes that would need freeing.
    if (auto st = decodePayload(parser, c.data); !st) return st.error();
    return c;
}

std::optional<GraphicsResponse> execute(Store &store, apc::KittyCommand &c) {
    // A limit of zero turns the whole protocol off: no value means no reply at all, not even an
    // error.
    if (store.limit() == 0) return std::nullopt;
    // Refused before any store call, so a pending load is left as it is.
    if (c.image_id != 0 && c.image_number != 0) {
        const GraphicsResponse r{gc::kIdAndNumberExclusive, c.image_id, c.image_number,
                                 c.placement_id};
        r.logIfError();
        return r;
    }
    GraphicsResponse r;
    switch (c.action) {
    case Action::query:
        r = query(store, c);
        break;
    case Action::transmit:
    case Action::transmit_and_display:
    case Action::transmit_animation_frame:
        r = transmit(store, c);
        break;
    case Action::display:
        r = store.display(c);
        break;
    case Action::delete_:
        // A delete never replies, so it may not leave a load half done
        // either.
        store.abandonLoad();
        store.deleteImages(c.delete_);
        r = {};
        break;
    case Action::control_animation:
        r = controlAnimation(store, c);
        break;
    case Action::compose_animation:
        r = composeAnimation(store, c);
        break;
    }
    r.logIfError();
    return r;
}

size_t reply(const GraphicsResponse &response, uint8_t quiet,
             std::span<char, gc::kReplyBufferBytes + 1> out) {
    if (!response.keptAt(quiet)) return 0;
    // Encoding gets one byte less than the buffer holds, so the NUL fits even after a reply of
    // full length. The returned size leaves the NUL out.
    const size_t n = response.encode(out.first(gc::kReplyBufferBytes));
    if (n != 0) out[n] = 0;
    return n;
}

void run(Store &store, apc::KittyCommand &command, apc::Host &host) {
    const std::optional<GraphicsResponse> r = execute(store, command);
    if (!r) return;
    char buf[gc::kReplyBufferBytes + 1];
    if (const size_t n = reply(*r, command.quiet, buf))
        host.writePty(std::span<const uint8_t>(reinterpret_cast<const uint8_t *>(buf), n));
}

} // namespace terminal::kitty::graphics_exec
