/*
 * Builds the escape sequence that answers a graphics action and maps engine errors to the texts it
 * carries. encode appends piece by piece through two lambdas that share one write position, so the
 * order of the calls is the order of the bytes. encodeError returns static texts, which a response
 * can keep as its message without owning them.
 */
#include "kitty/graphics_response.h"

#include <charconv>
#include <cstring>

#include "lib/log.h"

namespace terminal::kitty::graphics_command {

size_t GraphicsResponse::encode(std::span<char> out) const {
    if (!identifiesImage()) return 0;
    size_t n = 0;
    auto put = [&](std::string_view s) {
        // n never exceeds out.size(), so the subtraction cannot wrap; a piece that does not fit is
        // refused whole.
        if (s.size() > out.size() - n) return false;
        std::memcpy(out.data() + n, s.data(), s.size());
        n += s.size();
        return true;
    };
    bool first = true;
    auto field = [&](std::string_view key, uint32_t v) {
        // A zero field counts as success and leaves first alone, so no stray comma appears:
        // image_number 7 and placement_id 3 give I=7,p=3.
        if (v == 0) return true;
        if (!first && !put(",")) return false;
        first = false;
        // Ten digits hold the largest uint32_t, 4294967295, so to_chars cannot run out of room.
        char digits[10];
        const auto r = std::to_chars(digits, digits + sizeof digits, v);
        return put(key) && put(std::string_view(digits, static_cast<size_t>(r.ptr - digits)));
    };
    // Stops at the first piece that does not fit; out may then hold a partial sequence, which the
    // 0 disowns.
    if (!put("\x1b_G") || !field("i=", image_id) || !field("I=", image_number) ||
        !field("p=", placement_id) || !field("r=", frame_number) || !put(";") || !put(message) ||
        !put("\x1b\\"))
        return 0;
    return n;
}

void GraphicsResponse::logIfError() const {
    if (ok()) return;
    terminal::log::emit(terminal::log::Level::warn, kLogScope, [&](terminal::log::Message &m) {
        m.text(warning::kErroneousResponse).text(message);
    });
}

} // namespace terminal::kitty::graphics_command

namespace terminal::kitty::graphics_exec {

std::string_view encodeError(lib::Error e) {
    namespace gc = graphics_command;
    switch (e) {
    case lib::Error::UnsupportedFormat:
        return gc::kUnsupportedFormat;
    case lib::Error::InvalidData:
        return gc::kInvalidData;
    case lib::Error::UnsupportedMedium:
        return gc::kUnsupportedMedium;
    case lib::Error::TemporaryFileNotInTempDir:
        return gc::kTemporaryFileNotInTempDir;
    case lib::Error::TemporaryFileNotNamedCorrectly:
        return gc::kTemporaryFileNotNamedCorrectly;
    case lib::Error::DimensionsTooLarge:
        return gc::kDimensionsTooLarge;
    case lib::Error::DecompressionFailed:
        return gc::kDecompressionFailed;
    case lib::Error::DimensionsRequired:
        return gc::kDimensionsRequired;
    case lib::Error::InsufficientData:
        return gc::kInsufficientData;
    case lib::Error::FilePathTooLong:
        return gc::kFilePathTooLong;
    case lib::Error::UnsupportedDepth:
        return gc::kUnsupportedDepth;
    default:
        return gc::kOutOfMemory;
    }
}

} // namespace terminal::kitty::graphics_exec
