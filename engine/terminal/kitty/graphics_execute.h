// What happens to a kitty graphics string once it has ended: completion
// turns the parser's key table and raw payload into one command, execution
// runs it against the active screen's image store, and the response goes
// back to the program as far as the command's quiet level lets it.
//
// Execution reaches the store only through `Store` and `Image`, so the
// choice of operation, the query, animation control, the composition
// checks and the quiet rules are the same whatever the store holds.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "kitty/graphics_command.h"
#include "kitty/graphics_response.h"
#include "lib/error.h"
#include "terminal/apc/apc.h"

namespace terminal::kitty::graphics_exec {

using graphics_command::GraphicsResponse;

// The command a finished string carries. Errors: InvalidFormat (the string
// ended inside a key, an unknown action or delete selector, a bad
// transmission), the parser's own value errors, InvalidData (payload not
// base64; logged here first) and OutOfMemory (the payload could not be
// shrunk). The payload is decoded in place and taken from the parser.
[[nodiscard]] lib::Result<apc::KittyCommand> complete(graphics_command::Parser &parser);

enum class AnimationState : uint8_t { stopped, loading, running };

// One stored image, as animation control and composition see it. Frame
// numbers count from 1, the root image.
class Image {
  public:
    virtual uint32_t id() const = 0;
    virtual uint32_t width() const = 0;
    virtual uint32_t height() const = 0;
    // Still loading, or holding no pixels.
    virtual bool incomplete() const = 0;
    virtual bool hasAnimation() const = 0;
    // Gives the image an empty animation state; OutOfMemory otherwise.
    [[nodiscard]] virtual lib::Status createAnimation() = 0;
    // Frames beyond the root image.
    virtual uint32_t frameCount() const = 0;
    // 1 ≤ frame ≤ frameCount() + 1.
    virtual void setGap(uint32_t frame, uint32_t gap_ms) = 0;
    // 0 shows the root image.
    virtual uint32_t currentIndex() const = 0;
    virtual void setCurrentIndex(uint32_t index) = 0;
    virtual void restartTimers() = 0;
    virtual AnimationState state() const = 0;
    virtual void setState(AnimationState s) = 0;
    virtual void resetLoopsDone() = 0;
    virtual void setLoopCount(uint32_t loops) = 0;
    // The pixels of a frame; empty when there is no such frame or it holds
    // no data.
    virtual std::span<uint8_t> frameData(uint32_t frame) = 0;

  protected:
    ~Image() = default;
};

// The active screen's image store and the image operations execution
// calls out to.
class Store {
  public:
    // 0: kitty graphics are off on this screen.
    virtual uint64_t limit() const = 0;
    virtual bool loadPending() const = 0;
    virtual uint8_t pendingQuiet() const = 0;
    virtual void setPendingQuiet(uint8_t quiet) = 0;
    virtual void abandonLoad() = 0;
    virtual GraphicsResponse transmit(apc::KittyCommand &command) = 0;
    virtual GraphicsResponse transmitAnimationFrame(apc::KittyCommand &command) = 0;
    virtual GraphicsResponse display(const apc::KittyCommand &command) = 0;
    virtual void deleteImages(const graphics_command::DeleteRequest &request) = 0;
    // Loads an image from a transmission and its data as a transmission
    // would, with the screen's media options, and frees it again.
    [[nodiscard]] virtual lib::Status loadOnly(const graphics_command::Transmission &t,
                                               std::span<const uint8_t> data) = 0;
    virtual Image *imageByIdOrNumber(uint32_t id, uint32_t number) = 0;
    [[nodiscard]] virtual lib::Status convertToRgba(Image &image) = 0;
    // Advances the change counter and the generation.
    virtual void changed() = 0;
    // The image's displayed frame changed (called after `changed`): it
    // takes the store's new generation.
    virtual void imageChanged(Image &image) = 0;

  protected:
    ~Store() = default;
};

// Runs a completed command; none when the store's limit is 0. A response
// that is not "OK" has been logged. `command.quiet` may be replaced by the
// level a pending chunked load keeps.
std::optional<GraphicsResponse> execute(Store &store, apc::KittyCommand &command);

// Whether a response is sent at a quiet level, and its bytes: at most
// kReplyBufferBytes, zero-terminated past the returned length in `out`
// (which must hold one byte more). 0: nothing to send.
size_t reply(const GraphicsResponse &response, uint8_t quiet,
             std::span<char, graphics_command::kReplyBufferBytes + 1> out);

// execute, then the reply through the host's write-pty.
void run(Store &store, apc::KittyCommand &command, apc::Host &host);

} // namespace terminal::kitty::graphics_exec
