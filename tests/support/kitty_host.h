// A host double for the kitty clipboard (OSC 5522) and drag-and-drop
// (OSC 72) protocols, and a stream handler that carries those commands out
// with the engine's components the way the terminal's handler plugs them
// in. The host records every request and everything written back to the
// program, and answers as a test tells it.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kitty/clipboard_protocol.h"
#include "kitty/dnd_protocol.h"
#include "stream/action.h"
#include "terminal/kitty/dnd_drop.h"

namespace test_support {

inline std::string str(std::span<const uint8_t> b) {
    return std::string(reinterpret_cast<const char *>(b.data()), b.size());
}
inline std::span<const uint8_t> span(std::string_view s) {
    return {reinterpret_cast<const uint8_t *>(s.data()), s.size()};
}

class KittyHost {
  public:
    struct Read {
        std::vector<std::string> types;
        std::string name;
        terminal::ClipboardKind clipboard;
        bool list, granted, password_given;
    };
    struct Write {
        std::vector<std::pair<std::string, std::string>> items;
        std::string name;
        terminal::ClipboardKind clipboard;
        bool granted, password_given;
    };

    // Everything written back to the program, and in how many calls.
    std::string pty;
    size_t pty_writes = 0;
    std::vector<uint8_t> drop_notes;
    std::vector<Read> reads;
    std::vector<Write> writes;
    // Called with each request after it is recorded; nothing answers when
    // unset.
    std::function<void(const terminal::ClipboardReadRequest &)> answer_read;
    std::function<void(const terminal::ClipboardWriteRequest &)> answer_write;
    // Which effects are installed.
    bool has_pty = true, has_read = true, has_write = true, has_drop = true;

    terminal::kitty::clipboard_protocol::Effects clipboardEffects() {
        terminal::kitty::clipboard_protocol::Effects e;
        e.context = this;
        if (has_pty) e.write_pty = &writePty;
        if (has_read) e.read = &read;
        if (has_write) e.write = &write;
        return e;
    }
    terminal::kitty::dnd_protocol::Effects dndEffects() {
        terminal::kitty::dnd_protocol::Effects e;
        e.context = this;
        if (has_pty) e.write_pty = &writePty;
        if (has_drop) e.drop_state = &dropState;
        return e;
    }

    // Answers a read with data: the items and offered types are kept here
    // so the spans handed over stay valid.
    void answerReadWith(std::vector<std::pair<std::string, std::string>> items,
                        std::vector<std::string> offered = {}, bool remember = false) {
        answer_read = [items = std::move(items), offered = std::move(offered),
                       remember](const terminal::ClipboardReadRequest &r) {
            std::vector<terminal::ClipboardItem> list;
            for (const auto &[mime, data] : items)
                list.push_back({span(mime), span(data)});
            std::vector<terminal::ByteString> types;
            for (const auto &t : offered)
                types.push_back(span(t));
            terminal::ClipboardReadReply reply;
            reply.result = terminal::ClipboardReadReply::Result::data;
            reply.items = list;
            reply.offered = types;
            reply.remember = remember;
            r.reply(r.reply_context, reply);
        };
    }
    void answerReadWith(terminal::ClipboardReadReply::Result result) {
        answer_read = [result](const terminal::ClipboardReadRequest &r) {
            terminal::ClipboardReadReply reply;
            reply.result = result;
            r.reply(r.reply_context, reply);
        };
    }
    void answerWriteWith(terminal::ClipboardWriteReply::Result result, bool remember = false) {
        answer_write = [result, remember](const terminal::ClipboardWriteRequest &r) {
            r.reply(r.reply_context, terminal::ClipboardWriteReply{result, remember});
        };
    }

  private:
    static void writePty(void *ctx, std::span<const uint8_t> bytes) {
        auto *h = static_cast<KittyHost *>(ctx);
        h->pty += str(bytes);
        ++h->pty_writes;
    }
    static void dropState(void *ctx, uint8_t value) {
        static_cast<KittyHost *>(ctx)->drop_notes.push_back(value);
    }
    static void read(void *ctx, const terminal::ClipboardReadRequest &r) {
        auto *h = static_cast<KittyHost *>(ctx);
        Read rec{{}, str(r.name), r.clipboard, r.list, r.granted, r.password_given};
        for (auto t : r.mime_types)
            rec.types.push_back(str(t));
        h->reads.push_back(std::move(rec));
        if (h->answer_read) h->answer_read(r);
    }
    static void write(void *ctx, const terminal::ClipboardWriteRequest &r) {
        auto *h = static_cast<KittyHost *>(ctx);
        Write rec{{}, str(r.name), r.clipboard, r.granted, r.password_given};
        for (const auto &item : r.items)
            rec.items.emplace_back(str(item.mime), str(item.data));
        h->writes.push_back(std::move(rec));
        if (h->answer_write) h->answer_write(r);
    }
};

// Hands OSC 5522 and OSC 72 commands to the components with the host's
// effects; ignores every other action.
class KittyHandler {
  public:
    explicit KittyHandler(lib::allocator::Allocator alloc = lib::allocator::Allocator::cHeap())
        : alloc(alloc), clipboard(alloc) {}
    ~KittyHandler() { terminal::kitty::dnd_drop::State::destroy(drop, alloc); }
    KittyHandler(const KittyHandler &) = delete;
    KittyHandler &operator=(const KittyHandler &) = delete;

    void vtPrintAscii(std::span<const uint8_t>) {}
    void vt(const terminal::stream::Action &a) {
        using terminal::stream::Tag;
        if (a.tag == Tag::kitty_clipboard)
            clipboard.vt(host.clipboardEffects(), a.osc->kitty_clipboard);
        else if (a.tag == Tag::kitty_dnd)
            terminal::kitty::dnd_protocol::vt(drop, alloc, host.dndEffects(), a.osc->kitty_dnd);
    }

    lib::allocator::Allocator alloc;
    KittyHost host;
    terminal::kitty::clipboard_protocol::Clipboard clipboard;
    terminal::kitty::dnd_drop::State *drop = nullptr;
};

} // namespace test_support
