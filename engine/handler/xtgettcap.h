// The terminfo capabilities a program can ask for with XTGETTCAP, each with
// its whole reply built at compile time, so an answer is one lookup and one
// write. Keys are the upper-case hexadecimal form of the capability name
// ("cols" is "636F6C73").
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

namespace terminal::stream_terminal::xtgettcap {

inline constexpr size_t kEntryCount = 272;

struct Entry {
    std::string_view key;
    // DCS 1 + r key [= hex value] ST, with a zero byte after it (not
    // counted).
    std::string_view reply;
};

// Every entry, ordered by key length, then key.
std::span<const Entry> entries();

// The prebuilt reply for an upper-case hex key; none for an unknown name.
std::optional<std::string_view> lookup(std::string_view key);

} // namespace terminal::stream_terminal::xtgettcap
