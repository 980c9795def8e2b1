#pragma once
// Screen captures: the copy taken on the model thread (`take`) and the
// shaping into what a client receives, done on the reader's own thread
// (`Formatted::finish`, `FormattedText::finish` in screen_model.h).

#include "screen_model/screen_model.h"
#include "screen_model/terminal.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace screen_model {

namespace snapshot {

// Formatter extras of the repaint: modes, scrolling region, tab stops,
// keyboard, cursor, style, hyperlink, protection and charsets.
inline constexpr uint32_t kRepaintExtras = 3'054;
// The primary screen under an alternate one: cursor and style.
inline constexpr uint32_t kPrimaryExtras = 192;
// How far back from the final cursor position state sequences are peeled.
inline constexpr size_t kPeelBytes = 16'384;

// Save the cursor, show the primary screen without clearing it, restore.
inline constexpr std::string_view kLeaveForPrimary = "\0337\033[?47l\0338";
inline constexpr std::string_view kEnterAlternate = "\x1b[?1049h\x1b[H";

// A capture of the live terminal with the model's last applied and first
// covered output sequences.
[[nodiscard]] Outcome<ScreenSnapshot> take(terminal::Terminal &t, uint64_t through, uint64_t since);

// Appends `bytes` to `out` with 256-colour SGR parameters below 16 turned
// into their 8- and 16-colour forms.
void brighten_sgr(std::string_view bytes, std::string &out);

// The length of ESC [ digits ; digits `final` at the start of `bytes`.
[[nodiscard]] std::optional<size_t> numbers_then(std::string_view bytes, char final);

} // namespace snapshot

namespace text {

[[nodiscard]] Outcome<ScreenText> take(terminal::Terminal &t, uint64_t through, uint64_t since);

} // namespace text

} // namespace screen_model
