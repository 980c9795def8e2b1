// An OSC 133 command as the terminal applies it: the kind its letter names
// and the option text after "X;". The OSC parser builds it (a plain
// aggregate, inside its zeroable command record); the terminal and the
// handler read its options.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "terminal/osc/bytes.h"

namespace terminal::osc::parsers::semantic_prompt {

// L fresh line; A and N fresh line and prompt start; P prompt start; B end
// of prompt, start of input; I input that ends with the line; C end of
// input, start of output; D end of a command.
enum class Kind : uint8_t { L = 0, A = 1, N = 2, P = 3, B = 4, I = 5, C = 6, D = 7 };
// The prompt kinds the option "k" names: initial, right, continuation,
// secondary.
enum class PromptKind : uint8_t { i = 0, r = 1, c = 2, s = 3 };

struct Command {
    // The bytes after the letter and its ";"; empty when there is none.
    Bytes options;
    Kind kind;

    char letter() const { return "LANPBICD"[static_cast<uint8_t>(kind) & 7]; }
    // The kind a letter names; none for any other byte.
    static std::optional<Kind> kindOf(uint8_t letter);

    // The value of the first ";"-separated item whose key (the bytes before
    // its first "=") is exactly `key`. Items without "=" are skipped; later
    // items with the same key are never looked at.
    static std::optional<std::string_view> option(Bytes options, std::string_view key);

    // The "k" option: "i", "r", "c" or "s" (one byte). Any other value of the
    // first "k" item, or no such item, gives none.
    static std::optional<PromptKind> readOption(Bytes options);
};

} // namespace terminal::osc::parsers::semantic_prompt
