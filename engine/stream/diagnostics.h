// The stream's messages: renderings of CSI and ESC records and the
// once-only variant. Every function returns at once without formatting when
// no sink is installed (the once-only ones still claim their key first).
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "lib/log.h"
#include "stream/parser.h"

namespace terminal::stream {

inline constexpr std::string_view kScopeStream = "stream";
inline constexpr std::string_view kScopeParser = "parser";

using Csi = Parser::Action::CSI;
using Esc = Parser::Action::ESC;
using log::Level;

// "ESC [ " intermediates " { " params " } " final.
void appendCsiText(log::Message &m, const Csi &csi);
// "ESC " intermediates " " final.
void appendEscText(log::Message &m, const Esc &esc);

[[gnu::cold]] void warnText(std::string_view text, Level level = Level::warn,
                            std::string_view scope = kScopeStream);
[[gnu::cold]] void warnCsi(std::string_view text, const Csi &csi, Level level = Level::warn,
                           std::string_view scope = kScopeStream);
[[gnu::cold]] void warnEsc(std::string_view text, const Esc &esc);
[[gnu::cold]] void warnBytes(std::string_view text, std::span<const uint8_t> bytes);
[[gnu::cold]] void warnByteList(std::string_view text, std::span<const uint8_t> bytes);
[[gnu::cold]] void warnNumber(std::string_view text, uint64_t number);
[[gnu::cold]] void warnTabClearMode(uint64_t number);
[[gnu::cold]] void infoC1(uint8_t byte);

// Once per key per process, shared with every stream.
[[gnu::cold]] void logUnsupportedOnceHex(uint16_t key, std::string_view text, uint64_t value);
[[gnu::cold]] void logUnsupportedOnceNumber(uint16_t key, std::string_view text, uint64_t value);
[[gnu::cold]] void logUnsupportedOnceCsi(uint16_t key, std::string_view text, const Csi &csi);
[[gnu::cold]] void logUnsupportedOnceEsc(uint16_t key, std::string_view text, const Esc &esc);
[[gnu::cold]] void logUnsupportedOnceBytes(uint16_t key, std::string_view text,
                                           std::span<const uint8_t> bytes);

} // namespace terminal::stream
