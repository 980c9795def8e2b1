#pragma once
// UTF-8 checks for agent records: a fast validity test (ASCII runs are
// skipped eight bytes at a time) and the lossy decoding that replaces every
// maximal invalid subsequence with U+FFFD.

#include <string>
#include <string_view>

namespace utf8 {

[[nodiscard]] bool valid(std::string_view bytes);

// Appends `bytes` to `out`, each maximal invalid subsequence replaced by
// U+FFFD (EF BF BD).
void decode_lossy_into(std::string &out, std::string_view bytes);

inline std::string decode_lossy(std::string_view bytes) {
    std::string out;
    decode_lossy_into(out, bytes);
    return out;
}

} // namespace utf8
