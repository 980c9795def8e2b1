// The end of an APC string: the demultiplexer's host is this handler, so
// glyph requests change the terminal's glossary, kitty graphics commands run
// against the active screen's image store, unknown strings reach the
// unknown-sequence effect, and every reply goes out through write-pty.
#include "handler/stream_terminal.h"
#include "kitty/graphics_load.h"
#include "terminal/kitty/graphics_execute.h"

namespace terminal::stream_terminal {

namespace {

namespace gc = kitty::graphics_command;
namespace gx = kitty::graphics_exec;

// The active screen's image store as execution sees it. The store keeps no
// images and no chunked loads yet: transmissions, placements and deletes
// are dropped (their empty response names no image, so nothing replies),
// and no image is ever found. A query loads for real.
class ScreenImages final : public gx::Store {
  public:
    explicit ScreenImages(Screen &s) : screen_(s), images_(s.kitty_images) {}

    uint64_t limit() const override { return images_.limit; }
    bool loadPending() const override { return bool(images_.loading); }
    uint8_t pendingQuiet() const override { return 0; }
    void setPendingQuiet(uint8_t) override {}
    void abandonLoad() override {}
    gx::GraphicsResponse transmit(apc::KittyCommand &) override { return {}; }
    gx::GraphicsResponse transmitAnimationFrame(apc::KittyCommand &) override { return {}; }
    gx::GraphicsResponse display(const apc::KittyCommand &) override { return {}; }
    void deleteImages(const gc::DeleteRequest &) override {}

    lib::Status loadOnly(const gc::Transmission &t, std::span<const uint8_t> data) override {
        const kitty::graphics_storage::LoadOptions &o = images_.load_options;
        kitty::graphics_image::MediaOptions media;
        media.has_temp_dir = (o.no_temp_dir & 0xFF) == 0;
        if (media.has_temp_dir) {
            media.temp_dir = o.temp_dir;
            media.temp_dir_len = size_t(o.temp_dir_len);
        }
        media.file = (o.media & 0xFF) != 0;
        media.shared_memory = (o.media >> 8 & 0xFF) != 0;
        kitty::ByteList pixels;
        gc::Compression compression = t.compression;
        lib::Status st = kitty::graphics_image::readMedium(screen_.alloc, t, data, media, pixels);
        if (st)
            st = kitty::graphics_image::completeData(screen_.alloc, pixels, t.format, compression,
                                                     t.width, t.height, t.image_id, false);
        pixels.deinit(screen_.alloc);
        return st;
    }

    gx::Image *imageByIdOrNumber(uint32_t, uint32_t) override { return nullptr; }
    lib::Status convertToRgba(gx::Image &) override { return lib::Error::OutOfMemory; }
    void changed() override { ++images_.change_counter; }
    void imageChanged(gx::Image &) override {}

  private:
    Screen &screen_;
    kitty::graphics_storage::ImageStorage &images_;
};

class ApcHost final : public apc::Host {
  public:
    explicit ApcHost(Handler &h) : h_(h) {}

    lib::allocator::Allocator allocator() override { return h_.terminal.activeScreen().alloc; }
    apc::glyph::Glossary &glossary() override { return h_.terminal.glossary; }
    void glyphsChanged() override { h_.terminal.glyphs_changed = true; }
    void writePty(std::span<const uint8_t> reply) override { h_.writePty(reply); }
    void unknownSequence(std::span<const uint8_t> bytes, bool truncated) override {
        if (!h_.unknown_sequence) return;
        h_.callEffect(h_.unknown_sequence,
                      UnknownSequence{UnknownSequence::kApc, bytes, truncated, false});
    }
    lib::Result<apc::KittyCommand> kittyComplete(gc::Parser &parser) override {
        return gx::complete(parser);
    }
    void kittyExecute(apc::KittyCommand &command) override {
        ScreenImages images(h_.terminal.activeScreen());
        gx::run(images, command, *this);
    }

  private:
    Handler &h_;
};

} // namespace

void Handler::apcEnd(bool terminated) {
    ApcHost host(*this);
    apc.end(terminated, host);
}

} // namespace terminal::stream_terminal
