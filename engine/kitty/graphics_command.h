// The kitty graphics command parser and the request records built from its
// key table.
//
// A program sends "ESC _ G" keys [";" payload] "ESC \". The APC
// demultiplexer makes one Parser per string, feeds it every byte after the
// "G" and, at the end of the string, builds a command from the key table
// and the raw payload. The parser never allocates except to grow the
// payload, which is bounded by a limit the demultiplexer chooses.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "kitty/byte_list.h"
#include "lib/allocator.h"
#include "lib/error.h"

namespace terminal::kitty::graphics_command {

// The payload limit when the embedder configured none.
inline constexpr uint64_t kDefaultPayloadLimitBytes = 68'157'440;
// One slot per key letter: "a"-"z", then "A"-"Z".
inline constexpr size_t kKeySlots = 52;
// The longest key or value the parser holds; "-2147483648" fits.
inline constexpr size_t kScratchBytes = 11;

// Slot of a key letter, or -1 for any other byte.
constexpr int keySlot(uint8_t c) {
    if (c >= 'a' && c <= 'z') return c - 'a';
    if (c >= 'A' && c <= 'Z') return 26 + (c - 'A');
    return -1;
}

// Keys whose numbers are signed 32-bit; every other key is unsigned.
constexpr bool isSignedKey(uint8_t c) { return c == 'z' || c == 'H' || c == 'V'; }

struct Parser {
    enum class State : uint8_t { key, skip_key, value, skip_value, payload };

    lib::allocator::Allocator alloc;
    // Bit k set when slot k received a value.
    uint64_t present = 0;
    // A signed key holds its i32 bit pattern; absent keys read 0.
    std::array<uint32_t, kKeySlots> values{};
    ByteList payload;
    uint64_t payload_limit = kDefaultPayloadLimitBytes;
    // The key or value being read.
    std::array<uint8_t, kScratchBytes> scratch{};
    uint8_t scratch_len = 0;
    // The key whose value is being read.
    uint8_t key_letter = 0;
    State state = State::key;

    static Parser init(lib::allocator::Allocator alloc, uint64_t payload_limit) {
        Parser p;
        p.alloc = alloc;
        p.payload_limit = payload_limit;
        return p;
    }
    // Frees the payload; the parser may be dropped afterwards.
    void deinit() { payload.deinit(alloc); }

    // One byte of the string after the "G". Errors: OutOfMemory (payload at
    // its limit, or no memory), InvalidCharacter and Overflow (a bad number).
    [[nodiscard]] lib::Status feed(uint8_t c);
    // A run of bytes, with exactly the outcome (values, payload, state and
    // error) of feeding them one by one; payload bytes are appended as one
    // block. On an error the bytes after the failing one are not looked at.
    [[nodiscard]] lib::Status feedSlice(std::span<const uint8_t> bytes);
    // Stores the value being read and moves to `next`.
    [[nodiscard]] lib::Status finishValue(State next);

    bool has(uint8_t key) const {
        const int s = keySlot(key);
        return s >= 0 && (present >> s & 1) != 0;
    }
    uint32_t get(uint8_t key) const {
        const int s = keySlot(key);
        return s >= 0 ? values[static_cast<size_t>(s)] : 0;
    }
    int32_t getSigned(uint8_t key) const { return static_cast<int32_t>(get(key)); }

  private:
    lib::Status appendPayload(std::span<const uint8_t> bytes);
};

// Pixel formats; the numbers are those of the snapshot's image records.
enum class Format : uint8_t { rgb = 0, rgba = 1, png = 2, gray_alpha = 3, gray = 4 };

// Bytes per pixel of a format; png has no fixed size and gives 0.
constexpr uint32_t bytesPerPixel(Format f) {
    switch (f) {
    case Format::rgb:
        return 3;
    case Format::rgba:
        return 4;
    case Format::png:
        return 0;
    case Format::gray_alpha:
        return 2;
    case Format::gray:
        return 1;
    }
    return 0;
}

enum class Medium : uint8_t { direct = 0, file = 1, temporary_file = 2, shared_memory = 3 };
enum class Compression : uint8_t { none = 0, zlib_deflate = 1 };

struct Transmission {
    Format format = Format::rgba;
    Medium medium = Medium::direct;
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t size = 0;
    uint32_t offset = 0;
    uint32_t image_id = 0;
    uint32_t image_number = 0;
    uint32_t placement_id = 0;
    Compression compression = Compression::none;
    // The "N" value; its bit 0 is the image's eviction class bit.
    uint32_t n_value = 0;
    // "f" held a value other than 0, 24, 32 and 100; loading refuses it.
    bool unrecognised_format = false;
    // "m" non-zero on the direct medium.
    bool more_chunks = false;

    // Errors: InvalidFormat (a medium other than d, f, t, s; compression
    // other than z).
    [[nodiscard]] static lib::Result<Transmission> parse(const Parser &p);
};

enum class Action : uint8_t {
    query,
    transmit,
    transmit_and_display,
    display,
    delete_,
    transmit_animation_frame,
    control_animation,
    compose_animation,
};

// The action of key "a" (absent: transmit); InvalidFormat for any value
// other than the codes of t, T, q, p, d, f, a, c.
[[nodiscard]] lib::Result<Action> parseAction(const Parser &p);
// Key "q": 0 and 1 stand for themselves, anything else is 2.
uint8_t parseQuiet(const Parser &p);

enum class CursorMovement : uint8_t { move = 0, none = 1 };

struct DisplayRequest {
    uint32_t image_id = 0;
    uint32_t image_number = 0;
    uint32_t placement_id = 0;
    uint32_t x = 0;
    uint32_t y = 0;
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t x_offset = 0;
    uint32_t y_offset = 0;
    uint32_t columns = 0;
    uint32_t rows = 0;
    uint32_t parent_id = 0;
    uint32_t parent_placement_id = 0;
    int32_t horizontal_offset = 0;
    int32_t vertical_offset = 0;
    int32_t z = 0;
    CursorMovement cursor_movement = CursorMovement::move;
    bool is_virtual = false;

    static DisplayRequest parse(const Parser &p);
};

struct FrameLoadRequest {
    uint32_t x = 0;
    uint32_t y = 0;
    uint32_t base_frame = 0;
    uint32_t edit_frame = 0;
    int32_t gap_ms = 0;
    // 0xRRGGBBAA.
    uint32_t background = 0;
    bool replace = false;

    static FrameLoadRequest parse(const Parser &p);
};

struct AnimationControlRequest {
    uint32_t image_id = 0;
    uint32_t image_number = 0;
    uint32_t placement_id = 0;
    // 1 stopped, 2 loading, 3 running; 0 leaves the state as it is.
    uint8_t state = 0;
    uint32_t frame = 0;
    int32_t gap_ms = 0;
    uint32_t current_frame = 0;
    uint32_t loops = 0;

    static AnimationControlRequest parse(const Parser &p);
};

struct FrameComposeRequest {
    uint32_t image_id = 0;
    uint32_t image_number = 0;
    uint32_t placement_id = 0;
    uint32_t source_frame = 0;
    uint32_t destination_frame = 0;
    uint32_t x = 0;
    uint32_t y = 0;
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t source_x = 0;
    uint32_t source_y = 0;
    bool replace = false;

    static FrameComposeRequest parse(const Parser &p);
};

struct DeleteRequest {
    enum class Selector : uint8_t {
        all = 0,
        id = 1,
        number = 2,
        cursor = 3,
        animation_frames = 4,
        cell = 5,
        cell_with_z = 6,
        id_range = 7,
        column = 8,
        row = 9,
        z = 10,
    };

    Selector selector = Selector::all;
    // Upper-case selector: image data no placement uses any more is freed too.
    bool uppercase = false;
    // The values the selector carries; the others stay 0. Cells, columns and
    // rows are 1-based; an id range is x..y.
    uint32_t image_id = 0;
    uint32_t image_number = 0;
    uint32_t placement_id = 0;
    uint32_t frame = 0;
    uint32_t x = 0;
    uint32_t y = 0;
    int32_t z = 0;

    // Key "d" (absent: "a"); InvalidFormat for any code but the 22 letters.
    [[nodiscard]] static lib::Result<DeleteRequest> parse(const Parser &p);
};

} // namespace terminal::kitty::graphics_command
