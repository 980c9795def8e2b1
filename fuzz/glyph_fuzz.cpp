// Glyph registrations with arbitrary options and outline payloads. The input
// is split at its first zero byte: the options text before it, the outline
// bytes after it (base64-encoded here, so the outline decoder sees every
// shape). A registration either fails with a reason or stores an entry
// within every bound; the glossary stays within its total.
//
//   build-fuzz/fuzz/glyph_fuzz CORPUS fuzz/seeds/glyph_fuzz
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "terminal/apc/glyph.h"

namespace {

std::string base64(const uint8_t *p, size_t n) {
    static const char *kAlphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t i = 0;
    for (; i + 3 <= n; i += 3) {
        const uint32_t v = uint32_t(p[i]) << 16 | uint32_t(p[i + 1]) << 8 | p[i + 2];
        for (int s = 18; s >= 0; s -= 6)
            out.push_back(kAlphabet[(v >> s) & 63]);
    }
    if (n - i == 1) {
        const uint32_t v = uint32_t(p[i]) << 16;
        out += std::string{kAlphabet[v >> 18], kAlphabet[(v >> 12) & 63], '=', '='};
    } else if (n - i == 2) {
        const uint32_t v = uint32_t(p[i]) << 16 | uint32_t(p[i + 1]) << 8;
        out += std::string{kAlphabet[v >> 18], kAlphabet[(v >> 12) & 63], kAlphabet[(v >> 6) & 63],
                           '='};
    }
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const void *zero = std::memchr(data, 0, size);
    const size_t split = zero ? size_t(static_cast<const uint8_t *>(zero) - data) : size;
    const std::string options(reinterpret_cast<const char *>(data), split);
    const size_t outline = split < size ? split + 1 : size;
    // Raw text after the options when the input asks for it (first byte
    // odd), so malformed base64 is reached too.
    const bool raw = size > 0 && (data[0] & 1);
    const std::string payload =
        raw ? std::string(reinterpret_cast<const char *>(data + outline), size - outline)
            : base64(data + outline, size - outline);

    lib::allocator::Allocator alloc;
    terminal::apc::glyph::Glossary glossary;
    for (const char *prefix : {"r;cp=e000;", "r;", "q;", "c;"}) {
        terminal::kitty::ByteList bytes;
        const std::string text = std::string(prefix) + options + ";" + payload;
        if (!bytes.append(alloc, std::span<const uint8_t>(
                                     reinterpret_cast<const uint8_t *>(text.data()), text.size())))
            std::abort();
        auto request = terminal::apc::glyph::split(alloc, bytes);
        if (!request) continue;
        const auto reply = terminal::apc::glyph::execute::command(alloc, glossary, request.value());
        char buf[terminal::apc::glyph::kReplyBufferBytes];
        const size_t n = terminal::apc::glyph::writeReply(reply, buf);
        if (reply.send && n == 0) std::abort();
        request.value().deinit(alloc);
        for (const auto &e : glossary.entries()) {
            if (!terminal::apc::glyph::inNamespace(e.codepoint) || e.point_count > 5461 ||
                (e.contour_count > 0 && e.contour_ends[e.contour_count - 1] + 1u != e.point_count))
                std::abort();
        }
        if (glossary.arrayBytes() > terminal::apc::glyph::kMaxGlossaryArrayBytes) std::abort();
    }
    glossary.clearAndFree(alloc);
    return 0;
}
