#pragma once
// Member look-up on documents of the strict reader for the helper commands,
// which read JSON written by other programs (status payloads, settings
// files, relay descriptions and replies, inbox answers) the way a map
// would: a repeated key keeps its last value.

#include "protocol/json_read.h"

#include <optional>
#include <string_view>

namespace json_member {

// Nesting the helper commands accept: 128 levels parse, deeper input is
// refused by the reader (whose own stack is on the heap) before anything
// walks it recursively.
inline constexpr uint32_t kMaxDepth = 128;

// The value of the last member named `key`; none when `object` is not an
// object or has no such member.
inline std::optional<json_read::View> last(json_read::View object, std::string_view key) {
    if (!object.is_object()) return std::nullopt;
    std::optional<json_read::View> found;
    for (json_read::View member : object)
        if (member.key() == key) found = member;
    return found;
}

// The string value of the last member `key`, when it is a string.
inline std::optional<std::string_view> last_string(json_read::View object, std::string_view key) {
    auto v = last(object, key);
    if (!v || !v->is_string()) return std::nullopt;
    return v->text();
}

// Parses one document (surrounding white space allowed) under kMaxDepth.
[[nodiscard]] inline error::Result<json_read::Document> parse(std::string_view text) {
    return json_read::parse(text, json_read::Options{kMaxDepth});
}

} // namespace json_member
