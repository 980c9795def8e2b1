// APC strings through the stream to the demultiplexer, with the glyph
// protocol on, limits and unknown collection taken from the input. The same
// bytes go through the stream's bulk path (runs of payload) and through the
// table step one byte at a time; both must reach the same ends: the same
// replies, unknown sequences, kitty strings and glossary.
//
//   build-fuzz/fuzz/apc_fuzz CORPUS fuzz/seeds/apc_fuzz
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "stream/stream.h"
#include "terminal/apc/apc.h"

namespace {

// Every callback is written to one string in the order it arrives, so comparing two strings
// compares both the content and the order of what two runs did.
class Host final : public terminal::apc::Host {
  public:
    ~Host() { glossary_.clearAndFree({}); }
    std::string events;
    lib::allocator::Allocator allocator() override { return {}; }
    terminal::apc::glyph::Glossary &glossary() override { return glossary_; }
    void glyphsChanged() override { events += "|changed"; }
    void writePty(std::span<const uint8_t> reply) override {
        // Reads the byte just past the span: each reply must be followed by a zero that its size
        // does not count.
        if (reply.data()[reply.size()] != 0) std::abort();
        events += "|reply ";
        events.append(reinterpret_cast<const char *>(reply.data()), reply.size());
    }
    void unknownSequence(std::span<const uint8_t> bytes, bool truncated) override {
        events += truncated ? "|unknown+ " : "|unknown ";
        events.append(reinterpret_cast<const char *>(bytes.data()), bytes.size());
    }
    lib::Result<terminal::apc::KittyCommand>
    kittyComplete(terminal::kitty::graphics_command::Parser &parser) override {
        events += "|kitty " + std::to_string(parser.present) + " ";
        events.append(reinterpret_cast<const char *>(parser.payload.ptr), parser.payload.len);
        terminal::apc::KittyCommand c;
        // The payload is logged above before it is taken out of the parser into the command.
        c.data = parser.payload.take();
        return c;
    }
    void kittyExecute(terminal::apc::KittyCommand &c) override {
        // The length is enough here, since kittyComplete has already logged the payload bytes.
        events += "|run " + std::to_string(c.data.len);
    }

  private:
    terminal::apc::glyph::Glossary glossary_;
};

struct Handler {
    terminal::apc::Handler apc;
    Host host;
    void vt(const terminal::stream::Action &a) {
        using terminal::stream::Tag;
        switch (a.tag) {
        case Tag::apc_start:
            if (apc.state() == terminal::apc::Handler::State::identify) std::abort();
            apc.start();
            break;
        case Tag::apc_put:
            apc.feed({}, a.byte);
            break;
        case Tag::apc_put_slice:
            apc.feedSlice({}, a.text);
            break;
        case Tag::apc_end:
            apc.end(a.flag, host);
            if (apc.state() != terminal::apc::Handler::State::inactive) std::abort();
            break;
        default:
            break;
        }
    }
    void vtPrintAscii(std::span<const uint8_t>) {}
};

// Both runs must be configured from the same four bytes, or their events could differ for reasons
// other than the path taken.
void configure(terminal::apc::Handler &h, Host &host, const uint8_t *data) {
    h.setGlyphEnabled(true, host.glossary(), {});
    // A multiple of 4 gives 0, any other value 1 to 63: 8 gives 0, 70 gives 6.
    h.setUnknownMaxBytes(data[0] % 4 == 0 ? 0 : data[0] % 64);
    h.setKittyLimit(data[1] % 128);
    // Ranges from 16 to 1036 in steps of 4.
    h.glyph_max_bytes = 16 + data[2] * 4;
    h.kitty_enabled = data[3] % 8 != 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // The first four bytes are settings; an input of exactly four runs with an empty stream.
    if (size < 4) return 0;
    const std::string_view bytes(reinterpret_cast<const char *>(data + 4), size - 4);

    terminal::stream::Stream<Handler> bulk;
    configure(bulk.handler.apc, bulk.handler.host, data);
    // Chunks of 1 to 61 bytes let a sequence be cut between two calls: a first byte of 70 gives
    // chunks of 10.
    const size_t step = 1 + data[0] % 61;
    for (size_t at = 0; at < bytes.size(); at += step)
        bulk.consumeInput(bytes.substr(at, step));

    terminal::stream::Stream<Handler> single;
    configure(single.handler.apc, single.handler.host, data);
    for (unsigned char c : bytes)
        single.stepReference(c);

    if (bulk.handler.host.events != single.handler.host.events) std::abort();
    // The events say that glyphs changed but not how many remain, so the glossary sizes are
    // compared separately.
    if (bulk.handler.host.glossary().count() != single.handler.host.glossary().count())
        std::abort();
    return 0;
}
