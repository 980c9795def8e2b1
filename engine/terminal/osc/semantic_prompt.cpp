#include "terminal/osc/semantic_prompt.h"

namespace terminal::osc::parsers::semantic_prompt {

std::optional<Kind> Command::kindOf(uint8_t letter) {
    switch (letter) {
    case 'L':
        return Kind::fresh_line;
    case 'A':
        return Kind::fresh_line_new_prompt;
    case 'N':
        return Kind::new_command;
    case 'P':
        return Kind::prompt_start;
    case 'B':
        return Kind::end_prompt_start_input;
    case 'I':
        return Kind::end_prompt_start_input_terminate_eol;
    case 'C':
        return Kind::end_input_start_output;
    case 'D':
        return Kind::end_command;
    default:
        return std::nullopt;
    }
}

std::optional<std::string_view> Command::option(std::string_view options, std::string_view key) {
    while (!options.empty()) {
        const size_t semi = options.find(';');
        const std::string_view item = options.substr(0, semi);
        options = semi == std::string_view::npos ? std::string_view() : options.substr(semi + 1);
        const size_t eq = item.find('=');
        if (eq == std::string_view::npos) continue;
        if (item.substr(0, eq) == key) return item.substr(eq + 1);
    }
    return std::nullopt;
}

std::optional<PromptKind> Command::readOption(std::string_view options) {
    const auto v = option(options, "k");
    if (!v || v->size() != 1) return std::nullopt;
    switch ((*v)[0]) {
    case 'i':
        return PromptKind::initial;
    case 'r':
        return PromptKind::right;
    case 'c':
        return PromptKind::continuation;
    case 's':
        return PromptKind::secondary;
    default:
        return std::nullopt;
    }
}

} // namespace terminal::osc::parsers::semantic_prompt
