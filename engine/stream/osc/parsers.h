// The sub-parsers that Parser::end runs on a recognised command's captured
// payload. Each fills the parser's command and returns it, or refuses the
// payload (the parser becomes `invalid`) and returns null. Byte strings
// point into the capture; separators may be overwritten with NUL in place.
#pragma once

#include <optional>
#include <span>
#include <string_view>

#include "lib/error.h"
#include "stream/osc/parser.h"

namespace terminal::osc {

using Terminated = std::optional<uint8_t>;

// The one empty string that empty fields point at.
extern const uint8_t kEmptyString[1];
inline Bytes emptyBytes() { return Bytes{kEmptyString, 0}; }

namespace parsers {

// OSC 0 and 2, 1, 7 and 22: the whole payload as a terminated text.
osc::Command *wholeText(Parser &p, Kind kind);

namespace change_window_icon {
osc::Command *parse(Parser &p);
}
namespace report_pwd {
osc::Command *parse(Parser &p);
}
namespace mouse_shape {
osc::Command *parse(Parser &p);
}

namespace color {
// OSC 4, 5, 10-19, 104, 105 and 110-119; a missing capture is an empty
// payload, so a bare OSC 104 or 110 resets.
osc::Command *parse(Parser &p, Terminated terminator);

// Splits a payload at ";", skipping empty tokens.
class TokenIterator {
  public:
    explicit TokenIterator(std::span<const uint8_t> payload) : rest_(payload) {}
    std::optional<std::string_view> next();

  private:
    std::span<const uint8_t> rest_;
};

// OSC 10-19: requests for `first` and the numbers after it, up to 19.
[[nodiscard]] lib::Status parseGetSetDynamicColor(const lib::allocator::Allocator &alloc,
                                                  uint8_t first, TokenIterator &tokens, List &list);
} // namespace color

namespace clipboard_operation {
osc::Command *parse(Parser &p, Terminated terminator);
}
namespace hyperlink {
osc::Command *parse(Parser &p);
}
namespace osc9 {
osc::Command *parse(Parser &p);
}
namespace semantic_prompt {
osc::Command *parse(Parser &p);
}
namespace rxvt_extension {
osc::Command *parse(Parser &p);
}
namespace iterm2 {
osc::Command *parse(Parser &p);
}
namespace hierarchical_context {
osc::Command *parse(Parser &p);
}

namespace program_status {
osc::Command *parse(Parser &p, Terminated terminator);
// The value chosen for `key` in a report: the last whose trimmed value is
// made of base64-set bytes (an empty value qualifies). Points into `text`.
std::optional<std::string_view> lastValue(std::string_view text, std::string_view key);

// What a host is told of a report: its fields read again from the raw
// text. Nothing here trusts the checks the parser made on the way in.
enum class ReportKind : uint32_t { none = 0, permission = 1, question = 2, auth = 3 };
inline constexpr size_t kTitleBytes = 192;
inline constexpr size_t kMessageBytes = 2048;
inline constexpr uint8_t kNoProgress = 255;

struct Fields {
    State state = State::clear;
    // Only for a blocked report.
    ReportKind kind = ReportKind::none;
    // 0 to 100 for a working or blocked report, else kNoProgress.
    uint8_t progress = kNoProgress;
    std::string_view id;
    std::string_view app;
    // Decoded into the caller's buffers; empty when the value is absent,
    // does not decode, or would not fit its buffer.
    std::span<const uint8_t> title;
    std::span<const uint8_t> message;
};

Fields readFields(std::string_view text, State state, std::span<uint8_t, kTitleBytes> title,
                  std::span<uint8_t, kMessageBytes> message);
} // namespace program_status

// The kitty family. OSC 21 builds its request array with the parser's
// allocator; the others point into the capture. OSC 72 and 5522 are only
// cut at their first ";".
namespace kitty_color {
osc::Command *parse(Parser &p, Terminated terminator);
}
namespace kitty_text_sizing {
osc::Command *parse(Parser &p);
}
namespace kitty_dnd_protocol {
osc::Command *parse(Parser &p, Terminated terminator);
}
namespace kitty_desktop_notification {
osc::Command *parse(Parser &p, Terminated terminator);
}
namespace kitty_clipboard_protocol {
osc::Command *parse(Parser &p, Terminated terminator);
}

} // namespace parsers

namespace encoding {
// Well-formed UTF-8 without C0, DEL or C1 controls; empty is safe.
bool isSafeUtf8(std::span<const uint8_t> bytes);
} // namespace encoding

} // namespace terminal::osc
