#pragma once
// Fingerprints of the numbered lines, kept across a rebuild of the model.
//
// Before a model terminal is dropped the numbering takes a fingerprint: a
// hash of every numbered line, the line that held the cursor and a hash of
// the active screen. After the retained output has been replayed into a
// fresh terminal, the same fingerprint of the fresh screen tells whether the
// old numbers still name the same lines; only then does the numbering go
// on in the same epoch.
//
// The hashes are SipHash-1-3 with both keys zero: they need to tell screens
// apart, not resist an adversary, and they are never stored or sent.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace screen_model::lines {

// SipHash-1-3 over bytes fed in any pieces: one compression round per
// 8-byte word, three finalisation rounds, a 64-bit result.
class SipHasher13 {
  public:
    explicit SipHasher13(uint64_t k0 = 0, uint64_t k1 = 0);

    void write(std::span<const uint8_t> bytes);
    void write(std::string_view bytes) {
        write(std::span(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size()));
    }
    void write_u8(uint8_t value) { write(std::span(&value, 1)); }
    void write_u16_le(uint16_t value);
    void write_u64_le(uint64_t value);

    // The hash of everything written so far; the hasher is left as it was.
    uint64_t finish() const;

  private:
    uint64_t v0_, v1_, v2_, v3_;
    uint64_t tail_ = 0;     // bytes not yet making a whole word, little-endian
    size_t tail_bytes_ = 0; // 0..7
    uint64_t length_ = 0;   // bytes written in all
};

[[nodiscard]] uint64_t siphash13(std::span<const uint8_t> bytes, uint64_t k0 = 0, uint64_t k1 = 0);

// The hash of one line's text: its bytes, then 0xFF.
[[nodiscard]] uint64_t line_hash(std::string_view text);

// What the screen hash covers: the geometry, the cursor in the active area,
// the active area as text (all columns, rows not joined, nothing trimmed)
// and the soft-wrap flag of each of its rows (0 or 1; any other value counts
// as 1).
struct ScreenRecord {
    uint16_t cols = 0;
    uint16_t rows = 0;
    uint16_t cursor_col = 0;
    uint16_t cursor_row = 0;
    std::string_view text;
    std::span<const uint8_t> wraps;
};

// Columns, rows, cursor column and cursor row as 16-bit little-endian
// values, the text's bytes and 0xFF, the number of wrap flags as a 64-bit
// little-endian value, then one byte per flag.
[[nodiscard]] uint64_t hash_of(const ScreenRecord &screen);

struct Fingerprint {
    std::vector<uint64_t> lines; // the hashes of lines first .. end() - 1
    uint64_t cursor_line = 0;    // the line containing the cursor row
    uint64_t screen = 0;         // hash_of the active screen
    uint64_t first = 0;
    uint64_t epoch = 0; // when it was taken
    uint64_t seq = 0;   // the last output sequence applied when it was taken

    uint64_t end() const { return first + lines.size(); }
    bool operator==(const Fingerprint &) const = default;
};

// A fingerprint of lines [first, first + texts.size()) with the cursor on
// `cursor_line`, over the given screen. Epoch and sequence are left 0 for
// the caller to fill.
[[nodiscard]] Fingerprint print(std::span<const std::string> texts, uint64_t first,
                                uint64_t cursor_line, const ScreenRecord &screen);

// Whether a fresh fingerprint continues an old one: equal screen hashes, and
// every old line from the larger of the two first lines on is present in the
// fresh one with an equal hash (with no such line the screens decide).
[[nodiscard]] bool joins(const Fingerprint &old, const Fingerprint &fresh);

} // namespace screen_model::lines
