// The end of an APC string: the demultiplexer's host is this handler, so
// glyph requests change the terminal's glossary, kitty graphics commands run
// against the active screen's image store, unknown strings reach the
// unknown-sequence effect, and every reply goes out through write-pty.
#include <algorithm>
#include <optional>

#include "handler/stream_terminal.h"
#include "kitty/graphics_load.h"
#include "kitty/graphics_pixel.h"
#include "terminal/kitty/graphics_execute.h"
#include "terminal/kitty/graphics_transmit.h"

namespace terminal::stream_terminal {

namespace {

namespace gc = kitty::graphics_command;
namespace gx = kitty::graphics_exec;

// A stored image and its animation record as execution sees them.
class StoredImage final : public gx::Image {
  public:
    // Keeps only the address of an image that the store owns, so this wrapper must not be used
    // once the image has been removed, nor after a move until `rebind` has run.
    StoredImage(kitty::graphics_image::Image &image, const lib::allocator::Allocator &alloc)
        : image_(&image), alloc_(alloc) {}

    kitty::graphics_image::Image &image() { return *image_; }
    // The store moved the image within its map.
    void rebind(kitty::graphics_image::Image &image) { image_ = &image; }

    uint32_t id() const override { return image_->id; }
    uint32_t width() const override { return image_->width; }
    uint32_t height() const override { return image_->height; }
    // An image counts as incomplete while its pending flag is set, and also when it holds no bytes
    // at all.
    bool incomplete() const override { return image_->pending || image_->data.len == 0; }
    bool hasAnimation() const override { return image_->animation != nullptr; }
    // Overwrites the image's animation pointer without looking at it, so a caller checks
    // `hasAnimation` first or an existing record would leak. When allocation fails the image is
    // left as it was.
    lib::Status createAnimation() override {
        auto *a = alloc_.create<kitty::graphics_animation::Animation>();
        if (!a) return lib::Error::OutOfMemory;
        image_->animation = a;
        return {};
    }
    uint32_t frameCount() const override {
        return image_->animation ? image_->animation->frame_count : 0;
    }
    // Frames are numbered from 1. The root frame's gap has its own field and the others start at
    // index 0 of `frames`, so frame 2 is `frames[0]` and frame 5 is `frames[3]`. The animation
    // record must exist and `frame` must not be 0, since the subtraction would wrap.
    void setGap(uint32_t frame, uint32_t gap_ms) override {
        if (frame == 1)
            image_->animation->root_gap_ms = gap_ms;
        else
            image_->animation->frames[frame - 2].gap_ms = gap_ms;
    }
    uint32_t currentIndex() const override {
        return image_->animation ? image_->animation->current_frame : 0;
    }
    // Unlike `currentIndex`, which answers 0 without an animation record, this and the setters
    // below dereference the record, so it must have been created before.
    void setCurrentIndex(uint32_t index) override { image_->animation->current_frame = index; }
    void restartTimers() override { image_->animation->clearTiming(); }
    gx::AnimationState state() const override {
        switch (image_->animation->state) {
        case kitty::graphics_animation::State::stopped:
            return gx::AnimationState::stopped;
        case kitty::graphics_animation::State::loading:
            return gx::AnimationState::loading;
        case kitty::graphics_animation::State::running:
            return gx::AnimationState::running;
        }
        return gx::AnimationState::stopped;
    }
    void setState(gx::AnimationState s) override {
        using kitty::graphics_animation::State;
        // Whatever is neither stopped nor loading is stored as running.
        image_->animation->state = s == gx::AnimationState::stopped   ? State::stopped
                                   : s == gx::AnimationState::loading ? State::loading
                                                                      : State::running;
    }
    void resetLoopsDone() override { image_->animation->loops_done = 0; }
    void setLoopCount(uint32_t loops) override { image_->animation->loop_count = loops; }
    std::span<uint8_t> frameData(uint32_t frame) override { return image_->frameData(frame); }

  private:
    // A pointer rather than a reference, because `rebind` has to aim it at another address.
    kitty::graphics_image::Image *image_;
    lib::allocator::Allocator alloc_;
};

// The active screen's image store as execution sees it.
class ScreenImages final : public gx::Store {
  public:
    // The active screen is looked up once, here, so a whole command works on one screen and one
    // store. `images_` is initialised from `screen_` and must stay declared after it.
    explicit ScreenImages(Terminal &t)
        : terminal_(t), screen_(t.activeScreen()), images_(screen_.kitty_images) {}

    uint64_t limit() const override { return images_.total_limit; }
    bool loadPending() const override { return images_.loading != nullptr; }
    // Valid only while `loadPending` is true, as is the setter below: both dereference the load in
    // progress.
    uint8_t pendingQuiet() const override { return images_.loading->quiet; }
    void setPendingQuiet(uint8_t quiet) override { images_.loading->quiet = quiet; }
    void abandonLoad() override { gx::abandonLoad(screen_.alloc, terminal_); }
    gx::GraphicsResponse transmit(apc::KittyCommand &c) override {
        return gx::transmit(screen_.alloc, terminal_, c);
    }
    gx::GraphicsResponse transmitAnimationFrame(apc::KittyCommand &c) override {
        return gx::transmitAnimationFrame(screen_.alloc, terminal_, c);
    }
    gx::GraphicsResponse display(const apc::KittyCommand &c) override {
        return gx::display(screen_.alloc, terminal_, c.display);
    }
    void deleteImages(const gc::DeleteRequest &request) override {
        images_.delete_(screen_.alloc, terminal_, request);
    }

    // Runs the data through the same reading and completing steps with a local buffer and hands
    // back only the status; no image is added here.
    lib::Status loadOnly(const gc::Transmission &t, std::span<const uint8_t> data) override {
        const kitty::graphics_storage::LoadOptions &o = images_.load_options;
        kitty::graphics_image::MediaOptions media;
        media.has_temp_dir = o.hasTempDir();
        if (media.has_temp_dir) {
            media.temp_dir = o.temp_dir;
            media.temp_dir_len = size_t(o.temp_dir_len);
        }
        media.file = o.file;
        media.shared_memory = o.shared_memory;
        kitty::ByteList pixels;
        // A local copy, so the request `t` stays as it came whatever completion does with the
        // value.
        gc::Compression compression = t.compression;
        lib::Status st = kitty::graphics_image::readMedium(screen_.alloc, t, data, media, pixels);
        if (st)
            st = kitty::graphics_image::completeData(screen_.alloc, pixels, t.format, compression,
                                                     t.width, t.height, t.image_id, false);
        // Reached on success and failure alike, so the buffer is released on both paths.
        pixels.deinit(screen_.alloc);
        return st;
    }

    gx::Image *imageByIdOrNumber(uint32_t id, uint32_t number) override {
        kitty::graphics_image::Image *image = images_.imagePtrByIdOrNumber(id, number);
        if (!image) return nullptr;
        // Replaces the wrapper of the previous lookup, so a pointer returned earlier must not be
        // kept across a second successful call. It also ends with this store object.
        found_.emplace(*image, screen_.alloc);
        return &*found_;
    }

    // Animation frames are RGBA already; the root frame is converted and
    // the store's byte count follows its new size.
    lib::Status convertToRgba(gx::Image &image) override {
        auto &stored = static_cast<StoredImage &>(image);
        // Read before the conversion: afterwards the wrapper's pointer may be stale, and the id is
        // what finds the image again.
        const uint32_t id = stored.image().id;
        const lib::Status st = images_.convertImageToRgba(screen_.alloc, screen_, id);
        // Done even when the conversion failed, so the wrapper is usable either way. The image
        // must still be in the map, as the lookup result is dereferenced unchecked.
        stored.rebind(*images_.images.get(id));
        return st;
    }
    void changed() override { images_.bump(); }
    void imageChanged(gx::Image &image) override {
        // Takes the store's generation as it stands at this call, so the order relative to
        // `changed` matters if that advances it.
        static_cast<StoredImage &>(image).image().generation = images_.generation;
    }

  private:
    Terminal &terminal_;
    Screen &screen_;
    kitty::graphics_storage::ImageStorage &images_;
    // The image of the running command: execution looks up at most one.
    std::optional<StoredImage> found_;
};

class ApcHost final : public apc::Host {
  public:
    explicit ApcHost(Handler &h) : h_(h) {}

    // Looked up at each call, so it follows the screen that is active at that moment.
    lib::allocator::Allocator allocator() override { return h_.terminal.activeScreen().alloc; }
    apc::glyph::Glossary &glossary() override { return h_.terminal.glossary; }
    void glyphsChanged() override { h_.terminal.glyphs_changed = true; }
    void writePty(std::span<const uint8_t> reply) override { h_.writePty(reply); }
    void unknownSequence(std::span<const uint8_t> bytes, bool truncated) override {
        // Without an effect installed the sequence is dropped silently.
        if (!h_.unknown_sequence) return;
        h_.callEffect(h_.unknown_sequence,
                      UnknownSequence{UnknownSequence::kApc, bytes, truncated, false});
    }
    lib::Result<apc::KittyCommand> kittyComplete(gc::Parser &parser) override {
        return gx::complete(parser);
    }
    void kittyExecute(apc::KittyCommand &command) override {
        // Built anew for each command, so it binds the screen active when the command runs, and
        // its found image is gone when the command ends. This host is passed along to carry the
        // replies.
        ScreenImages images(h_.terminal);
        gx::run(images, command, *this);
    }

  private:
    Handler &h_;
};

} // namespace

void Handler::apcEnd(bool terminated) {
    // The host lives only for this call, while the string's state stays in the handler's `apc`
    // member.
    ApcHost host(*this);
    apc.end(terminated, host);
}

} // namespace terminal::stream_terminal
