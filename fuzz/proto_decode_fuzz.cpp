// Feeds arbitrary lines to the strict JSON reader and the client frame
// decoder. Neither may crash, hang or leak; a decoded frame must survive
// being copied and compared, and the reader's document must be walkable.

#include "protocol/json_read.h"
#include "protocol/proto.h"

#include <string>

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace {

// Visits every node so that broken sibling links show up under ASan.
size_t walk(json_read::View v, int depth) {
    size_t n = 1;
    (void)v.key();
    (void)v.text();
    (void)v.digits_u64();
    if (depth > 200) __builtin_trap();
    if (v.is_array() || v.is_object()) {
        uint32_t count = 0;
        for (auto c : v) {
            n += walk(c, depth + 1);
            ++count;
        }
        if (count != v.size()) __builtin_trap();
    }
    return n;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string_view line(reinterpret_cast<const char *>(data), size);

    auto doc = json_read::parse(line);
    if (doc) {
        size_t nodes = walk(doc->root(), 1);
        if (nodes != doc->nodes().size()) __builtin_trap();
    }

    auto frame = proto::ClientFrame::deserialize(line);
    if (frame) {
        // Every frame that decodes is first a well-formed document.
        if (!doc) __builtin_trap();
        proto::ClientFrame copy = *frame;
        if (!(copy == *frame)) __builtin_trap();
        (void)frame->tag();
        // A decoded line relayed back in a "frame" reads back unchanged.
        if (auto *send = std::get_if<proto::ClientFrame::Send>(&frame->value)) {
            std::string out;
            proto::ServerFrame{proto::ServerFrame::Frame{proto::Dir::Tx, 1, send->line}}.serialize(
                out);
            if (out.find('\n') != std::string::npos) __builtin_trap();
            auto back = json_read::parse(out);
            if (!back || back->root().child(3).text() != send->line) __builtin_trap();
        }
        if (auto *spawn = std::get_if<proto::ClientFrame::Spawn>(&frame->value)) {
            auto env = proto::env_sorted(spawn->spec);
            for (size_t i = 1; i < env.size(); ++i)
                if (!(env[i - 1].first < env[i].first)) __builtin_trap();
        }
    }
    return 0;
}
