// A byte string inside an OSC parser's capture: a plain aggregate, so the
// parsed command records holding it can be zeroed whole. The terminal layer
// reads the option text of a semantic prompt through it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace terminal::osc {

struct Bytes {
    const uint8_t *ptr;
    size_t len;

    static Bytes of(const uint8_t *p, size_t n) { return Bytes{p, n}; }
    static Bytes of(std::string_view s) {
        return Bytes{reinterpret_cast<const uint8_t *>(s.data()), s.size()};
    }
    std::span<const uint8_t> span() const { return {ptr, len}; }
    std::string_view view() const { return {reinterpret_cast<const char *>(ptr), len}; }
    bool empty() const { return len == 0; }
    bool operator==(std::string_view s) const { return view() == s; }
};

} // namespace terminal::osc
