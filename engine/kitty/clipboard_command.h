// The metadata and payload of one kitty clipboard command (OSC 5522): the
// ":"-separated key=value pairs before the first ";", and the base64 text
// after it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "lib/allocator.h"
#include "lib/error.h"

namespace terminal::kitty::clipboard_command {

enum class Operation : uint8_t { read = 0, walias = 1, wdata = 2, write = 3 };

// The words of the operations, indexed by Operation.
inline constexpr std::string_view kOperationWords[] = {"read", "walias", "wdata", "write"};

// Why a metadata value was refused.
enum class ValueError : uint8_t { none, Overflow, InvalidBase64, InvalidUtf8, OutOfMemory };

// Decoded bytes living in the allocator they were decoded with, or why
// there are none.
struct Decoded {
    std::span<const uint8_t> bytes;
    ValueError error = ValueError::none;
    explicit operator bool() const { return error == ValueError::none; }
};

struct Metadata {
    // The values as given, each a view into the metadata: `type` absent
    // unless given, the others empty unless given.
    struct Raw {
        std::optional<std::string_view> type;
        std::string_view loc, id, mime, pw, name;

        // None for metadata that is empty, holds an empty piece (a trailing
        // ":" included) or a piece without "=". A repeated key keeps its
        // last value; other keys are ignored.
        static std::optional<Raw> parse(std::string_view metadata);
    };

    // The operation `type` names exactly, or none.
    static std::optional<Operation> operation(std::string_view metadata);
    static std::optional<Operation> operationOf(const Raw &raw);

    // A value in the strict padded base64 form decoding to UTF-8 of at most
    // `maximum` bytes. Overflow before decoding for a text longer than
    // 4 * ceil(maximum / 3) characters and after it for a result over
    // `maximum`; an empty value decodes to empty. The bytes come from
    // `alloc` (a region: they are never freed one by one).
    static Decoded decodeValue(const lib::allocator::Allocator &alloc, std::string_view value,
                               size_t maximum);
};

struct Payload {
    // The same base64 rules without the UTF-8 and size checks: InvalidFormat
    // for any violation, OutOfMemory when `alloc` refuses. The bytes come
    // from `alloc` (a region).
    [[nodiscard]] static lib::Result<std::span<const uint8_t>>
    init(const lib::allocator::Allocator &alloc, std::span<const uint8_t> text);
};

} // namespace terminal::kitty::clipboard_command
