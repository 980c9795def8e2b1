// CRC-32C (Castagnoli, reflected, polynomial 0x82F63B78) over the raw
// register: callers start from kInit and invert the final register, so a
// checksum can be carried across any split of its input.
//
// The SSE4.2 crc32 instruction is used when the processor has it (chosen once
// at run time); inputs of 4,096 bytes and more then run three independent
// streams that are joined by table-driven register shifts. Without it,
// slicing-by-16 tables.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace terminal::snapshot::crc32c {

inline constexpr uint32_t kInit = 0xFFFFFFFF;

// Advances the register over `len` bytes by the fastest path available.
uint32_t update(uint32_t crc, const void *data, size_t len);

// The two paths, for tests and benchmarks. updateHardware may only be called
// when hardwareAvailable() is true.
uint32_t updateTable(uint32_t crc, const void *data, size_t len);
uint32_t updateHardware(uint32_t crc, const void *data, size_t len);
bool hardwareAvailable();

inline uint32_t checksum(std::span<const uint8_t> bytes) {
    return update(kInit, bytes.data(), bytes.size()) ^ kInit;
}

// A running checksum fed piece by piece.
struct Hasher {
    uint32_t state = kInit;
    void update(const void *data, size_t len) { state = crc32c::update(state, data, len); }
    uint32_t final() const { return state ^ kInit; }
};

} // namespace terminal::snapshot::crc32c
