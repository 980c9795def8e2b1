/*
 * Builds drag-and-drop replies as escape sequences. An error reply is put together in two fixed
 * stack buffers, metadata and payload, and then goes through the general encoder. That encoder
 * splits a payload into pieces, each a complete sequence with its own header and terminator.
 * Payload bytes are written as given, without base64.
 */
#include "kitty/dnd_response.h"

#include <array>
#include <cstring>

namespace terminal::kitty::dnd_response {

namespace {

constexpr std::string_view kIntroducer = "\x1b]72;";

std::string_view terminatorText(osc::Terminator t) {
    return t == osc::Terminator::bel ? std::string_view("\x07") : std::string_view("\x1b\\");
}

// A client id of 0 means no id, and the field is left out.
lib::Status header(lib::Writer &w, std::string_view metadata, uint32_t client_id) {
    if (auto s = w.write(kIntroducer); !s) return s;
    if (auto s = w.write(metadata); !s) return s;
    if (client_id != 0) {
        if (auto s = w.write(":i="); !s) return s;
        if (auto s = w.printDecimal(client_id); !s) return s;
    }
    return {};
}

// A few bytes built on the stack.
struct Text {
    std::array<char, 512> buf;
    size_t len = 0;

    void add(std::string_view piece) {
        // A piece that doesn't fit is cut without an error: with 510 bytes used, only 2 of 5 are
        // kept.
        const size_t n = piece.size() < buf.size() - len ? piece.size() : buf.size() - len;
        std::memcpy(buf.data() + len, piece.data(), n);
        len += n;
    }
    // ":<key>=<value>" for a non-zero value.
    void addSigned(char key, int32_t v) {
        if (v == 0) return;
        const char prefix[] = {':', key, '='};
        add({prefix, 3});
        // Widened first, because negating the lowest 32-bit value would overflow in 32 bits.
        int64_t value = v;
        if (value < 0) {
            add("-");
            value = -value;
        }
        char digits[12];
        size_t n = 0;
        do {
            // Fills the array from its end, as the lowest digit comes first: 42 puts '2' at index
            // 11 and '4' at 10, and the text starts at 12 - 2 = 10.
            digits[sizeof digits - ++n] = char('0' + value % 10);
            value /= 10;
        } while (value != 0);
        add({digits + sizeof digits - n, n});
    }
    std::string_view view() const { return {buf.data(), len}; }
};

} // namespace

lib::Status encode(lib::Writer &w, std::string_view metadata, uint32_t client_id,
                   std::optional<std::span<const uint8_t>> payload, osc::Terminator terminator) {
    // No payload writes no m field at all, unlike an empty payload, which still sends one piece
    // with ":m=0;".
    if (!payload) {
        if (auto s = header(w, metadata, client_id); !s) return s;
        return w.write(terminatorText(terminator));
    }
    std::span<const uint8_t> rest = *payload;
    do {
        const size_t n = rest.size() < kPieceBytes ? rest.size() : kPieceBytes;
        // A payload of exactly one piece is marked last at once, so no empty piece follows it.
        const bool last = n == rest.size();
        if (auto s = header(w, metadata, client_id); !s) return s;
        if (auto s = w.write(last ? ":m=0;" : ":m=1;"); !s) return s;
        if (auto s = w.write({reinterpret_cast<const char *>(rest.data()), n}); !s) return s;
        if (auto s = w.write(terminatorText(terminator)); !s) return s;
        rest = rest.subspan(n);
    } while (!rest.empty());
    return {};
}

// Zero coordinates are omitted: kind 'R' with x = 2 and client 7 gives "t=R:x=2:i=7:m=0;", then
// the word, ":" and the message.
lib::Status encodeError(lib::Writer &w, char kind, int32_t x, int32_t y, int32_t Y,
                        uint32_t client_id, std::string_view word, std::string_view message,
                        osc::Terminator terminator) {
    Text metadata;
    metadata.add("t=");
    metadata.add({&kind, 1});
    metadata.addSigned('x', x);
    metadata.addSigned('y', y);
    metadata.addSigned('Y', Y);
    Text payload;
    payload.add(word);
    payload.add(":");
    payload.add(message);
    return encode(w, metadata.view(), client_id,
                  std::span<const uint8_t>(reinterpret_cast<const uint8_t *>(payload.buf.data()),
                                           payload.len),
                  terminator);
}

} // namespace terminal::kitty::dnd_response
