// An OSC 133 command as the terminal applies it: the kind letter, read into
// a number, and the option text after "X;". The OSC parser of the handler
// layer builds it; the terminal and the handler read its options.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace terminal::osc::parsers::semantic_prompt {

// Kind numbers by letter: L 0, A 1, N 2, P 3, B 4, I 5, C 6, D 7.
enum class Kind : uint8_t {
    fresh_line = 0,                           // L
    fresh_line_new_prompt = 1,                // A
    new_command = 2,                          // N
    prompt_start = 3,                         // P
    end_prompt_start_input = 4,               // B
    end_prompt_start_input_terminate_eol = 5, // I
    end_input_start_output = 6,               // C
    end_command = 7,                          // D
};

// The values of the "k" option.
enum class PromptKind : uint8_t { initial = 0, right = 1, continuation = 2, secondary = 3 };

struct Command {
    // The bytes after the letter and its ";"; empty when there is none.
    std::string_view options;
    Kind kind = Kind::fresh_line;

    // The kind a letter names; none for any other byte.
    static std::optional<Kind> kindOf(uint8_t letter);

    // The value of the first ";"-separated item whose key (the bytes before
    // its first "=") is exactly `key`. Items without "=" are skipped; later
    // items with the same key are never looked at.
    static std::optional<std::string_view> option(std::string_view options, std::string_view key);

    // The "k" option: "i", "r", "c" or "s" (one byte). Any other value of the
    // first "k" item, or no such item, gives none.
    static std::optional<PromptKind> readOption(std::string_view options);
};

} // namespace terminal::osc::parsers::semantic_prompt
