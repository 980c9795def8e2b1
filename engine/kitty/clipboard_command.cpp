/*
 * Splits the metadata of a clipboard command into views, maps its type word to an operation and
 * decodes base64 text into allocator memory. Parsing copies nothing, so a Raw is valid only as
 * long as the metadata text it came from. A failed decode returns without freeing its buffer,
 * which is why the allocator has to be a region that releases its memory together.
 */
#include "kitty/clipboard_command.h"

#include "lib/base64.h"
#include "stream/utf8_simd.h"

namespace terminal::kitty::clipboard_command {

namespace {

std::span<const uint8_t> asBytes(std::string_view s) {
    return {reinterpret_cast<const uint8_t *>(s.data()), s.size()};
}

} // namespace

std::optional<Metadata::Raw> Metadata::Raw::parse(std::string_view metadata) {
    if (metadata.empty()) return std::nullopt;
    Raw raw;
    while (true) {
        const size_t colon = metadata.find(':');
        const std::string_view piece = metadata.substr(0, colon);
        const size_t eq = piece.find('=');
        if (piece.empty() || eq == std::string_view::npos) return std::nullopt;
        const std::string_view key = piece.substr(0, eq);
        // The split is at the first equals sign, so base64 padding stays in the value:
        // mime=dGV4dA== gives dGV4dA==.
        const std::string_view value = piece.substr(eq + 1);
        if (key == "type")
            raw.type = value;
        else if (key == "loc")
            raw.loc = value;
        else if (key == "id")
            raw.id = value;
        else if (key == "mime")
            raw.mime = value;
        else if (key == "pw")
            raw.pw = value;
        else if (key == "name")
            raw.name = value;
        if (colon == std::string_view::npos) return raw;
        // After a trailing colon the rest is empty, and the next round refuses it as an empty
        // piece.
        metadata.remove_prefix(colon + 1);
    }
}

std::optional<Operation> Metadata::operationOf(const Raw &raw) {
    if (!raw.type) return std::nullopt;
    // The index of the matching word is cast to the enum, so the table and Operation must keep the
    // same order.
    for (size_t i = 0; i < std::size(kOperationWords); ++i)
        if (*raw.type == kOperationWords[i]) return Operation(i);
    return std::nullopt;
}

std::optional<Operation> Metadata::operation(std::string_view metadata) {
    auto raw = Raw::parse(metadata);
    if (!raw) return std::nullopt;
    return operationOf(*raw);
}

Decoded Metadata::decodeValue(const lib::allocator::Allocator &alloc, std::string_view value,
                              size_t maximum) {
    if (value.empty()) return Decoded{};
    // For a maximum of 4 the limit is 8 characters; 8 characters without padding decode to 6
    // bytes, which the check after decoding refuses.
    if (value.size() > 4 * ((maximum + 2) / 3)) return Decoded{{}, ValueError::Overflow};
    if (value.size() % 4 != 0) return Decoded{{}, ValueError::InvalidBase64};
    const size_t room = value.size() / 4 * 3;
    auto *buf = static_cast<uint8_t *>(alloc.alloc(room, 0));
    if (buf == nullptr) return Decoded{{}, ValueError::OutOfMemory};
    auto n = lib::base64::decodePadded(asBytes(value), {buf, room});
    if (!n) return Decoded{{}, ValueError::InvalidBase64};
    if (!rezeded::utf8::isValid(buf, *n)) return Decoded{{}, ValueError::InvalidUtf8};
    if (*n > maximum) return Decoded{{}, ValueError::Overflow};
    return Decoded{{buf, *n}};
}

lib::Result<std::span<const uint8_t>> Payload::init(const lib::allocator::Allocator &alloc,
                                                    std::span<const uint8_t> text) {
    if (text.empty()) return std::span<const uint8_t>();
    if (text.size() % 4 != 0) return lib::Error::InvalidFormat;
    // Three bytes per four characters is the upper bound; padding lowers the decoded count, and
    // the returned span is cut to it.
    const size_t room = text.size() / 4 * 3;
    auto *buf = static_cast<uint8_t *>(alloc.alloc(room, 0));
    if (buf == nullptr) return lib::Error::OutOfMemory;
    auto n = lib::base64::decodePadded(text, {buf, room});
    if (!n) return lib::Error::InvalidFormat;
    return std::span<const uint8_t>(buf, *n);
}

} // namespace terminal::kitty::clipboard_command
