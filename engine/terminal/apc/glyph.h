// The glyph protocol: a program registers vector outlines for Private Use
// Area code points, asks whether one is registered, and clears them. Its
// requests arrive as APC strings that start with "25a1;" (routed here by the
// demultiplexer only while the protocol is switched on, which it is not by
// default); the outlines live in the terminal's Glossary.
//
// A request is parsed in place: options are slices of its bytes. Replies
// are built in a fixed 1,024-byte buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "kitty/byte_list.h"
#include "lib/allocator.h"
#include "lib/error.h"

namespace terminal::apc::glyph {

// The most bytes all entries' outline arrays may take together. Each
// registration is bounded (5,461 points), but a program could otherwise
// fill every Private Use code point; a registration that would pass this
// fails like any failure to store.
inline constexpr uint64_t kMaxGlossaryArrayBytes = 64ull * 1024 * 1024;

// One outline point in font units.
struct Point {
    int32_t x = 0;
    int32_t y = 0;
    bool on_curve = false;
};
static_assert(sizeof(Point) == 12);

// An insertion-ordered map from code point to registered outline. Entry
// storage and the hash index are allocated separately; each entry owns its
// two arrays. Everything comes from the active screen's allocator, passed
// to every call that allocates or frees.
class Glossary {
  public:
    struct Entry {
        uint32_t codepoint = 0;
        // Index of each contour's last point, as read.
        uint16_t *contour_ends = nullptr;
        size_t contour_count = 0;
        // Absolute coordinates (running sums of the outline's deltas).
        Point *points = nullptr;
        size_t point_count = 0;
        // Padding fractions in the order p1, p4, p2, p3.
        double pad[4] = {0, 0, 0, 0};
        // Kept as registered for consumers of the glossary; nothing here
        // reads them.
        double scale[2] = {1.0, 1.0};
        uint8_t reserved[32] = {};
        uint8_t size_code = 0;
        uint8_t valign_code = 3;
        uint8_t halign_code = 3;
        uint16_t outline_kind = 2;
        uint32_t upm = 1000;
        uint32_t advance = 1000;
        uint32_t line_height = 1000;
        uint8_t width = 1;

        uint64_t arrayBytes() const {
            return uint64_t(contour_count) * sizeof(uint16_t) +
                   uint64_t(point_count) * sizeof(Point);
        }
        // Frees the two arrays.
        void freeArrays(const lib::allocator::Allocator &alloc);
    };

    Glossary() = default;

    size_t count() const { return len_; }
    // Entries the storage holds without growing; 0 once freed.
    size_t capacity() const { return cap_; }
    // Total bytes of every entry's two arrays.
    uint64_t arrayBytes() const { return array_bytes_; }
    const Entry *get(uint32_t codepoint) const;
    bool contains(uint32_t codepoint) const { return get(codepoint) != nullptr; }
    // Entries in insertion order.
    std::span<const Entry> entries() const { return {entries_, len_}; }

    // Room for `n` more entries without a further allocation.
    [[nodiscard]] lib::Status ensureUnusedCapacity(const lib::allocator::Allocator &alloc,
                                                   size_t n);
    // Appends an entry for a code point that has none; there must be room.
    void putAssumeCapacity(const Entry &entry);
    // Removes the code point's entry, freeing its arrays; the others keep
    // their order. False when there was none.
    bool remove(const lib::allocator::Allocator &alloc, uint32_t codepoint);
    // Frees every entry's arrays, the entry storage and the index.
    void clearAndFree(const lib::allocator::Allocator &alloc);

  private:
    size_t slotOf(uint32_t codepoint) const;
    void rebuildIndex();

    Entry *entries_ = nullptr;
    size_t len_ = 0;
    size_t cap_ = 0;
    // Open addressing over a power-of-two table: entry index + 1, 0 empty.
    uint32_t *index_ = nullptr;
    size_t index_cap_ = 0;
    uint64_t array_bytes_ = 0;
};

// A Private Use Area code point: U+E000-U+F8FF, U+F0000-U+FFFFD or
// U+100000-U+10FFFD.
constexpr bool inNamespace(uint32_t cp) {
    return (cp >= 0xE000 && cp <= 0xF8FF) || (cp >= 0xF0000 && cp <= 0xFFFFD) ||
           (cp >= 0x100000 && cp <= 0x10FFFD);
}

// A request: the bytes after "25a1;", owned.
struct Request {
    enum class Kind : uint8_t { support = 0, query = 1, register_ = 2, clear = 3 };
    Kind kind = Kind::support;
    // The whole request text; none kept for support.
    kitty::ByteList bytes;
    // Register only: index of the last ";" (options before it, payload after).
    size_t last_semicolon = 0;

    std::string_view text() const { return {reinterpret_cast<const char *>(bytes.ptr), bytes.len}; }
    // The options text: after the command letter and its ";", for register
    // only up to the last ";".
    std::string_view options() const;
    void deinit(const lib::allocator::Allocator &alloc) { bytes.deinit(alloc); }
};

// Splits collected request bytes (taking them over): InvalidFormat for a
// malformed request, OutOfMemory when a one-byte request cannot be
// completed. On failure the bytes are freed.
[[nodiscard]] lib::Result<Request> split(const lib::allocator::Allocator &alloc,
                                         kitty::ByteList bytes);

namespace request {
// The value of the last "key=value" segment of `options` whose key is
// exactly `key`; segments without "=" are skipped.
std::optional<std::string_view> optionValue(std::string_view options, std::string_view key);
// Hexadecimal, at most 21 bits; "_" between digits, one leading "+", a
// leading "-" only for zero. InvalidFormat otherwise.
[[nodiscard]] lib::Result<uint32_t> parseCodepoint(std::string_view text);
// Decimal u32 with the same sign and "_" rules. InvalidFormat otherwise.
[[nodiscard]] lib::Result<uint32_t> parseDecimal(std::string_view text);
struct Pad {
    // A fraction between 0 and 1 inclusive. InvalidFormat otherwise.
    [[nodiscard]] static lib::Result<double> parseFraction(std::string_view text);
};
} // namespace request

// What a command answers. Query status bits.
inline constexpr uint8_t kStatusSystem = 1;
inline constexpr uint8_t kStatusGlossary = 2;

struct GlyphReply {
    bool send = false;
    Request::Kind kind = Request::Kind::support;
    uint32_t cp = 0;
    uint8_t status = 0;
    // One of the reason words, or empty.
    std::string_view reason;
};

inline constexpr std::string_view kReasonOutOfNamespace = "out_of_namespace";
inline constexpr std::string_view kReasonCompositeUnsupported = "composite_unsupported";
inline constexpr std::string_view kReasonHintingUnsupported = "hinting_unsupported";
inline constexpr std::string_view kReasonMalformedPayload = "malformed_payload";
inline constexpr std::string_view kReasonPayloadTooLarge = "payload_too_large";
inline constexpr std::string_view kReasonOutOfMemory = "out_of_memory";

// The reason word of a registration error.
std::string_view reasonOf(lib::Error e);

namespace execute {
// Runs a request against the glossary. The caller sets the terminal's
// glyph-change flag after register and clear.
GlyphReply command(const lib::allocator::Allocator &alloc, Glossary &glossary,
                   const Request &request);
// The register command: options, payload, outline, namespace, store.
GlyphReply register_(const lib::allocator::Allocator &alloc, Glossary &glossary,
                     const Request &request);
} // namespace execute

inline constexpr size_t kReplyBufferBytes = 1024;

// The reply bytes into `buf` followed by a zero byte that is not counted;
// the length, or 0 when nothing is to be written (not sent, or too long).
size_t writeReply(const GlyphReply &reply, std::span<char, kReplyBufferBytes> buf);

} // namespace terminal::apc::glyph
