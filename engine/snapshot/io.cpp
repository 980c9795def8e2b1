#include "snapshot/io.h"

#include <algorithm>

namespace terminal::snapshot::io {

lib::Status Reader::readExact(void *dst, size_t n) {
    auto *out = static_cast<uint8_t *>(dst);
    while (n > 0) {
        if (auto s = fill(); !s) return s;
        const size_t take = std::min(n, bufferedLen());
        std::memcpy(out, bufferedData(), take);
        toss(take);
        out += take;
        n -= take;
    }
    return {};
}

lib::Status Reader::discard(uint64_t n) {
    while (n > 0) {
        if (auto s = fill(); !s) return s;
        const size_t take = static_cast<size_t>(std::min<uint64_t>(n, bufferedLen()));
        toss(take);
        n -= take;
    }
    return {};
}

} // namespace terminal::snapshot::io
