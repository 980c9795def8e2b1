/*
 * Turns a command's letter and option text into typed values without copying: readOption takes the
 * "k" value from option, which walks the text item by item and returns a view into the caller's
 * bytes.
 */
#include "terminal/osc/semantic_prompt.h"

namespace terminal::osc::parsers::semantic_prompt {

std::optional<Kind> Command::kindOf(uint8_t letter) {
    static constexpr std::string_view kLetters = "LANPBICD";
    // The position found becomes the Kind's value, so the letters must keep the enum's order: 'N'
    // is at 2, which is Kind::N.
    const size_t k = kLetters.find(static_cast<char>(letter));
    if (letter == 0 || k == std::string_view::npos) return std::nullopt;
    return static_cast<Kind>(k);
}

std::optional<std::string_view> Command::option(Bytes options, std::string_view key) {
    std::string_view rest = options.view();
    while (!rest.empty()) {
        const size_t semi = rest.find(';');
        const std::string_view item = rest.substr(0, semi);
        // After the last item there is no ';', so the rest becomes empty and the loop ends.
        rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
        const size_t eq = item.find('=');
        if (eq == std::string_view::npos) continue;
        if (item.substr(0, eq) == key) return item.substr(eq + 1);
    }
    return std::nullopt;
}

std::optional<PromptKind> Command::readOption(Bytes options) {
    const auto v = option(options, "k");
    // "k=" yields an empty value, not a missing one, so the length is checked before the first
    // byte is read.
    if (!v || v->size() != 1) return std::nullopt;
    switch ((*v)[0]) {
    case 'i':
        return PromptKind::i;
    case 'r':
        return PromptKind::r;
    case 'c':
        return PromptKind::c;
    case 's':
        return PromptKind::s;
    default:
        return std::nullopt;
    }
}

} // namespace terminal::osc::parsers::semantic_prompt
