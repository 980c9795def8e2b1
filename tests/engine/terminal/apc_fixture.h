// A host for the APC demultiplexer that records everything a string's end
// hands out (replies, unknown sequences, kitty commands) as text lines, and
// a stream handler that routes the stream's APC actions to it, as the
// terminal's stream handler does.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/allocator.h"
#include "stream/action.h"
#include "terminal/apc/apc.h"

namespace apc_test {

inline std::string printable(std::string_view s) {
    std::string out;
    for (unsigned char c : s) {
        if (c == 0x1B) {
            out += "ESC";
        } else if (c >= 0x20 && c < 0x7F) {
            out.push_back(char(c));
        } else {
            char b[8];
            std::snprintf(b, sizeof b, "\\x%02x", c);
            out += b;
        }
    }
    return out;
}

// The kitty side is a recording double: completion reports the parser's
// keys and raw payload (taking the payload as the command's data), or a
// scripted error; execution records the command.
class RecordingHost final : public terminal::apc::Host {
  public:
    explicit RecordingHost(lib::allocator::Allocator alloc = lib::allocator::Allocator::cHeap())
        : alloc(alloc) {}
    ~RecordingHost() { glossary_.clearAndFree(alloc); }

    lib::allocator::Allocator alloc;
    std::vector<std::string> events;
    bool glyphs_changed = false;
    std::optional<lib::Error> kitty_error;
    bool write_pty_installed = true;

    lib::allocator::Allocator allocator() override { return alloc; }
    terminal::apc::glyph::Glossary &glossary() override { return glossary_; }
    void glyphsChanged() override { glyphs_changed = true; }
    void writePty(std::span<const uint8_t> reply) override {
        // Replies are followed by a zero byte that is not counted.
        EXPECT_EQ(reply.data()[reply.size()], 0);
        if (!write_pty_installed) return;
        events.push_back("reply " +
                         printable(std::string_view(reinterpret_cast<const char *>(reply.data()),
                                                    reply.size())));
    }
    void unknownSequence(std::span<const uint8_t> bytes, bool truncated) override {
        events.push_back("unknown " +
                         printable(std::string_view(reinterpret_cast<const char *>(bytes.data()),
                                                    bytes.size())) +
                         (truncated ? " truncated" : ""));
    }
    lib::Result<terminal::apc::KittyCommand>
    kittyComplete(terminal::kitty::graphics_command::Parser &parser) override {
        std::string keys;
        for (uint8_t c = 'A'; c <= 'z'; ++c)
            if (parser.has(c))
                keys += std::string(1, char(c)) + "=" + std::to_string(parser.get(c)) + ",";
        last_completed_ =
            "kitty " + keys + ";" +
            printable(std::string_view(reinterpret_cast<const char *>(parser.payload.ptr),
                                       parser.payload.len));
        if (kitty_error) return *kitty_error;
        terminal::apc::KittyCommand c;
        c.data = parser.payload.take();
        return c;
    }
    void kittyExecute(terminal::apc::KittyCommand &command) override {
        events.push_back(last_completed_ + " executed");
        (void)command;
    }

    std::string joined() const {
        std::string out;
        for (const auto &e : events)
            out += (out.empty() ? "" : " | ") + e;
        return out;
    }

  private:
    terminal::apc::glyph::Glossary glossary_;
    std::string last_completed_;
};

// The stream's APC actions to one demultiplexer, everything else dropped.
struct ApcStreamHandler {
    terminal::apc::Handler apc;
    RecordingHost host;

    void vt(const terminal::stream::Action &a) {
        using terminal::stream::Tag;
        switch (a.tag) {
        case Tag::apc_start:
            apc.start();
            break;
        case Tag::apc_put:
            apc.feed(host.alloc, a.byte);
            break;
        case Tag::apc_put_slice:
            apc.feedSlice(host.alloc, a.text);
            break;
        case Tag::apc_end:
            apc.end(a.flag, host);
            break;
        default:
            break;
        }
    }
    void vtPrintAscii(std::span<const uint8_t>) {}
};

} // namespace apc_test
