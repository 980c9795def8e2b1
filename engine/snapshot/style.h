// The 16-byte style encoding of snapshots: three colours of {kind, three
// value bytes} (kind 0 none, 1 palette with the index in the first value byte,
// 2 RGB), then the attribute flag byte (bold, italic, faint, blink, inverse,
// invisible, strikethrough, overline), the underline byte (low three bits the
// underline kind 0-5, the rest zero) and two reserved zero bytes.
#pragma once

#include <cstdint>
#include <optional>

#include "lib/error.h"
#include "page/style.h"
#include "snapshot/io.h"
#include "snapshot/record.h"

namespace terminal::snapshot::style {

inline constexpr size_t kEncodedBytes = 16;

void encodeTo(const ::terminal::style::Style &s, uint8_t out[kEncodedBytes]);
[[nodiscard]] lib::Status encode(const ::terminal::style::Style &s, record::Payload &out);

// "InvalidColorKind", "InvalidColor" (a value byte the kind does not use is
// not zero), "InvalidUnderline", "InvalidFlags" (high bits of the underline
// byte) or "InvalidReserved".
[[nodiscard]] lib::Result<::terminal::style::Style> parse(const uint8_t in[kEncodedBytes]);

// A style, nullopt for an encoding parse rejects, or the reader's error.
[[nodiscard]] lib::Result<std::optional<::terminal::style::Style>> decodeOrNull(io::Reader &r);

} // namespace terminal::snapshot::style
