/*
 * Hashes lines of text and a screen record with a streaming SipHash, then compares two sets of
 * such hashes. The hasher mixes whole 8-byte words into four state words and keeps the remainder
 * for the next write, so how the input is split does not change the result. Line and screen hashes
 * each use a fresh hasher; print gathers them into a fingerprint, and joins compares an old one
 * with a fresh one.
 */
#include "screen_model/fingerprint.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace screen_model::lines {

namespace {

inline void round(uint64_t &v0, uint64_t &v1, uint64_t &v2, uint64_t &v3) {
    v0 += v1;
    v1 = std::rotl(v1, 13);
    v1 ^= v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = std::rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = std::rotl(v1, 17);
    v1 ^= v2;
    v2 = std::rotl(v2, 32);
}

inline uint64_t load_le(const uint8_t *p) {
    uint64_t word = 0;
    for (unsigned k = 0; k < 8; ++k)
        word |= uint64_t(p[k]) << (8 * k);
    return word;
}

} // namespace

SipHasher13::SipHasher13(uint64_t k0, uint64_t k1)
    : v0_(k0 ^ 0x736f6d6570736575ull), v1_(k1 ^ 0x646f72616e646f6dull),
      v2_(k0 ^ 0x6c7967656e657261ull), v3_(k1 ^ 0x7465646279746573ull) {}

void SipHasher13::write(std::span<const uint8_t> bytes) {
    const uint8_t *p = bytes.data();
    size_t n = bytes.size();
    length_ += n;
    // Complete a word begun by an earlier write.
    while (tail_bytes_ != 0 && n != 0) {
        // The first byte fills the lowest unused position: with 3 bytes pending, it is shifted by
        // 24 bits. This loop ends with the tail empty or the input used up, so the word loop below
        // never starts in the middle of a word.
        tail_ |= uint64_t(*p++) << (8 * tail_bytes_);
        --n;
        if (++tail_bytes_ == 8) {
            v3_ ^= tail_;
            round(v0_, v1_, v2_, v3_);
            v0_ ^= tail_;
            tail_ = 0;
            tail_bytes_ = 0;
        }
    }
    for (; n >= 8; p += 8, n -= 8) {
        const uint64_t m = load_le(p);
        v3_ ^= m;
        round(v0_, v1_, v2_, v3_);
        v0_ ^= m;
    }
    for (; n != 0; --n)
        tail_ |= uint64_t(*p++) << (8 * tail_bytes_++);
}

void SipHasher13::write_u16_le(uint16_t value) {
    const uint8_t bytes[2] = {uint8_t(value), uint8_t(value >> 8)};
    write(bytes);
}

void SipHasher13::write_u64_le(uint64_t value) {
    uint8_t bytes[8];
    for (unsigned k = 0; k < 8; ++k)
        bytes[k] = uint8_t(value >> (8 * k));
    write(bytes);
}

uint64_t SipHasher13::finish() const {
    uint64_t v0 = v0_, v1 = v1_, v2 = v2_, v3 = v3_;
    // The tail holds at most 7 bytes, leaving the top byte free for the length modulo 256. After
    // 10 bytes, the low 16 bits hold two tail bytes and the top byte holds 10.
    const uint64_t last = (length_ << 56) | tail_;
    v3 ^= last;
    round(v0, v1, v2, v3);
    v0 ^= last;
    v2 ^= 0xff;
    round(v0, v1, v2, v3);
    round(v0, v1, v2, v3);
    round(v0, v1, v2, v3);
    return v0 ^ v1 ^ v2 ^ v3;
}

uint64_t siphash13(std::span<const uint8_t> bytes, uint64_t k0, uint64_t k1) {
    SipHasher13 h(k0, k1);
    h.write(bytes);
    return h.finish();
}

uint64_t line_hash(std::string_view text) {
    SipHasher13 h;
    h.write(text);
    h.write_u8(0xFF);
    return h.finish();
}

uint64_t hash_of(const ScreenRecord &screen) {
    SipHasher13 h;
    h.write_u16_le(screen.cols);
    h.write_u16_le(screen.rows);
    h.write_u16_le(screen.cursor_col);
    h.write_u16_le(screen.cursor_row);
    h.write(screen.text);
    h.write_u8(0xFF);
    h.write_u64_le(screen.wraps.size());
    for (const uint8_t flag : screen.wraps)
        h.write_u8(flag != 0 ? 1 : 0);
    return h.finish();
}

Fingerprint print(std::span<const std::string> texts, uint64_t first, uint64_t cursor_line,
                  const ScreenRecord &screen) {
    Fingerprint out;
    out.lines.reserve(texts.size());
    for (const std::string &text : texts)
        out.lines.push_back(line_hash(text));
    out.cursor_line = cursor_line;
    out.screen = hash_of(screen);
    out.first = first;
    return out;
}

bool joins(const Fingerprint &old, const Fingerprint &fresh) {
    if (old.screen != fresh.screen) return false;
    for (uint64_t line = std::max(old.first, fresh.first); line < old.end(); ++line) {
        if (line >= fresh.end()) return false;
        if (fresh.lines[line - fresh.first] != old.lines[line - old.first]) return false;
    }
    return true;
}

} // namespace screen_model::lines
