// The page block codec under arbitrary input. Decoding any bytes into a
// buffer of any size must stay inside both; whatever it accepts must fill the
// buffer exactly. Encoding any bytes under any output limit must stay inside
// the limit, and whatever it produces must decode back to the input.
//
// Buffers are heap blocks of exactly the size under test, so one byte read
// or written past either end is caught by the address sanitizer.

#include "page/lz4.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>

namespace lz4 = terminal::compress::lz4;

namespace {

std::unique_ptr<uint8_t[]> exactCopy(const uint8_t *data, size_t n) {
    auto p = std::make_unique<uint8_t[]>(n ? n : 1);
    if (n) std::memcpy(p.get(), data, n);
    return p;
}

void decodeArbitrary(const uint8_t *data, size_t size, size_t out_len) {
    auto in = exactCopy(data, size);
    auto out = std::make_unique<uint8_t[]>(out_len ? out_len : 1);
    auto r = lz4::decompress({in.get(), size}, {out.get(), out_len});
    if (r.ok() && r.value() != out_len) __builtin_trap();
}

void roundTrip(const uint8_t *data, size_t size, size_t limit) {
    auto in = exactCopy(data, size);
    auto packed = std::make_unique<uint8_t[]>(limit ? limit : 1);
    auto n = lz4::compress({in.get(), size}, {packed.get(), limit});
    if (!n) return; // did not fit the limit
    if (*n > limit) __builtin_trap();
    auto back = std::make_unique<uint8_t[]>(size ? size : 1);
    auto r = lz4::decompress({packed.get(), *n}, {back.get(), size});
    if (!r.ok() || r.value() != size) __builtin_trap();
    if (size && std::memcmp(back.get(), in.get(), size) != 0) __builtin_trap();

    // One byte short of the right size is never accepted.
    if (size > 0) {
        auto shorter = std::make_unique<uint8_t[]>(size - 1 ? size - 1 : 1);
        if (lz4::decompress({packed.get(), *n}, {shorter.get(), size - 1}).ok()) __builtin_trap();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 3) return 0;
    // Two header bytes pick the output size; the rest is the payload.
    const size_t knob = size_t{data[0]} | size_t{data[1]} << 8;
    const uint8_t *body = data + 2;
    const size_t n = size - 2;

    decodeArbitrary(body, n, knob);
    decodeArbitrary(body, n, knob * 4);

    // Repetitive inputs are where the encoder's matches, overlaps and long
    // length extensions happen, so also feed an expanded, periodic form.
    roundTrip(body, n, n + n / 255 + 16);
    roundTrip(body, n, knob % (n + 16));
    const size_t period = n < 64 ? n : 64;
    const size_t big = (knob % 64 + 1) * 1024;
    auto periodic = std::make_unique<uint8_t[]>(big);
    for (size_t i = 0; i < big; ++i)
        periodic[i] = body[i % period] ^ static_cast<uint8_t>((i / 4096) & data[0]);
    roundTrip(periodic.get(), big, big + big / 255 + 16);
    roundTrip(periodic.get(), big, big / 8);
    return 0;
}
