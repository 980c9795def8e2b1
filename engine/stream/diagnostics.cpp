/*
 * Turns sequences that the stream refuses or does not support into log lines. The warning
 * functions hand log::emit a callback that builds the message, so the text is put together only if
 * the callback is run. CSI and ESC records share one rendering each, and the once-only functions
 * claim their key before taking the same route.
 */
#include "stream/diagnostics.h"

namespace terminal::stream {

void appendCsiText(log::Message &m, const Csi &csi) {
    m.text("ESC [ ").bytes(csi.intermediates.data(), csi.intermediates.size()).text(" { ");
    // Parameters 1 and 2 come out as "{ 1, 2 }" whether a semicolon or a colon separated them, as
    // the separator is not shown.
    for (size_t i = 0; i < csi.params.size(); ++i) {
        if (i > 0) m.text(", ");
        m.number(csi.params[i]);
    }
    m.text(" } ").character(csi.final);
}

void appendEscText(log::Message &m, const Esc &esc) {
    m.text("ESC ").bytes(esc.intermediates.data(), esc.intermediates.size()).text(" ");
    m.character(esc.final);
}

void warnText(std::string_view text, Level level, std::string_view scope) {
    log::emit(level, scope, [&](log::Message &m) { m.text(text); });
}

void warnCsi(std::string_view text, const Csi &csi, Level level, std::string_view scope) {
    log::emit(level, scope, [&](log::Message &m) {
        m.text(text);
        appendCsiText(m, csi);
    });
}

void warnEsc(std::string_view text, const Esc &esc) {
    log::emit(Level::warn, kScopeStream, [&](log::Message &m) {
        m.text(text);
        appendEscText(m, esc);
    });
}

void warnBytes(std::string_view text, std::span<const uint8_t> bytes) {
    log::emit(Level::warn, kScopeStream,
              [&](log::Message &m) { m.text(text).bytes(bytes.data(), bytes.size()); });
}

void warnByteList(std::string_view text, std::span<const uint8_t> bytes) {
    log::emit(Level::warn, kScopeStream, [&](log::Message &m) {
        m.text(text).text("{ ");
        for (size_t i = 0; i < bytes.size(); ++i) {
            if (i > 0) m.text(", ");
            m.number(bytes[i]);
        }
        m.text(" }");
    });
}

void warnNumber(std::string_view text, uint64_t number) {
    log::emit(Level::warn, kScopeStream, [&](log::Message &m) { m.text(text).number(number); });
}

void warnTabClearMode(uint64_t number) {
    log::emit(Level::warn, kScopeStream, [&](log::Message &m) {
        // For 7 the line reads "unknown tab clear mode: @fromBackingInt(7)".
        m.text("unknown tab clear mode: ").text("@fromBackingInt(").number(number).text(")");
    });
}

void infoC1(uint8_t byte) {
    log::emit(Level::info, kScopeStream, [&](log::Message &m) {
        // An 8-bit C1 control equals ESC plus the byte less 0x40: 0x84 is shown as ESC D, since
        // 0x84 - 0x40 is 0x44. This holds for bytes 0x80 to 0x9F.
        m.text("executing C1 0x").hex(byte).text(" as ESC ").character(uint8_t(byte - 0x40));
    });
}

void logUnsupportedOnceHex(uint16_t key, std::string_view text, uint64_t value) {
    // Repeats are judged by the key alone, so a second value under the same key is not logged.
    if (log::claimOnce(key))
        log::emit(Level::warn, kScopeStream, [&](log::Message &m) { m.text(text).hex(value); });
}

void logUnsupportedOnceNumber(uint16_t key, std::string_view text, uint64_t value) {
    if (log::claimOnce(key))
        log::emit(Level::warn, kScopeStream, [&](log::Message &m) { m.text(text).number(value); });
}

void logUnsupportedOnceCsi(uint16_t key, std::string_view text, const Csi &csi) {
    if (log::claimOnce(key)) warnCsi(text, csi);
}

void logUnsupportedOnceEsc(uint16_t key, std::string_view text, const Esc &esc) {
    if (log::claimOnce(key)) warnEsc(text, esc);
}

void logUnsupportedOnceBytes(uint16_t key, std::string_view text, std::span<const uint8_t> bytes) {
    if (log::claimOnce(key)) warnBytes(text, bytes);
}

} // namespace terminal::stream
