#pragma once
// Environment and path helpers shared by the helper commands.

#include "base/utf8.h"

#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

namespace statusline {

// A variable read as text: none when unset or when its value is not valid
// UTF-8 (such a value counts as unset).
inline std::optional<std::string> env_text(const char *name) {
    const char *v = std::getenv(name);
    if (!v) return std::nullopt;
    std::string_view s(v);
    if (!utf8::valid(s)) return std::nullopt;
    return std::string(s);
}

// A variable read as raw bytes; none when unset.
inline std::optional<std::string> env_bytes(const char *name) {
    const char *v = std::getenv(name);
    if (!v) return std::nullopt;
    return std::string(v);
}

// `base` joined with the relative name `name`: `name` alone after an empty
// base, no second "/" after a base that ends in one.
inline std::string path_join(std::string_view base, std::string_view name) {
    std::string out(base);
    if (!out.empty() && out.back() != '/') out.push_back('/');
    out.append(name);
    return out;
}

} // namespace statusline
