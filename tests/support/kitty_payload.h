// Payload encoders for building graphics strings in tests and fuzz targets:
// base64 for the transmitted data and zlib for compressed (o=z) payloads.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include <libdeflate.h>

#include "lib/base64.h"

namespace test_support {

inline std::string b64(std::string_view bytes) {
    std::string out(lib::base64::encodedSize(bytes.size()), '\0');
    (void)lib::base64::encode(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size()),
        std::span<char>(out));
    return out;
}

// `level` trades speed for size; fuzz targets use 1 to spend their time in
// the engine rather than in the compressor.
inline std::string zlib(std::string_view bytes, int level = 6) {
    libdeflate_compressor *c = libdeflate_alloc_compressor(level);
    std::string out(libdeflate_zlib_compress_bound(c, bytes.size()), '\0');
    out.resize(libdeflate_zlib_compress(c, bytes.data(), bytes.size(), out.data(), out.size()));
    libdeflate_free_compressor(c);
    return out;
}

} // namespace test_support
