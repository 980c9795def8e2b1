// The replies of the kitty clipboard protocol: "\x1b]5522;" metadata
// [";" base64 payload] ended like the request they answer.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "kitty/clipboard_command.h"
#include "kitty/clipboard_host.h"
#include "kitty/reply_writer.h"
#include "lib/error.h"
#include "lib/writer.h"
#include "stream/osc/command.h"

namespace terminal::kitty::clipboard_response {

using clipboard_command::Operation;

enum class Status : uint8_t { data, done, ebusy, efbig, einval, eio, enosys, eperm, ok };

// The words of the statuses, indexed by Status.
inline constexpr std::string_view kStatusWords[] = {"DATA", "DONE",   "EBUSY", "EFBIG", "EINVAL",
                                                    "EIO",  "ENOSYS", "EPERM", "OK"};

// Standard base64 with "=" padding, as every reply carries its MIME types
// and data.
[[nodiscard]] lib::Status b64(lib::Writer &w, std::span<const uint8_t> bytes);
[[nodiscard]] lib::Status b64(ReplyWriter &w, std::span<const uint8_t> bytes);

struct Response {
    // Written only when non-empty.
    std::span<const uint8_t> id;
    // Written when present, even empty.
    std::optional<std::span<const uint8_t>> mime;
    // Written only when non-empty.
    std::span<const uint8_t> payload;
    Operation operation = Operation::read;
    Status status = Status::ok;
    bool loc_primary = false;
    osc::Terminator terminator = osc::Terminator::st;

    // "type=" ... up to the MIME type, without the introducer.
    [[nodiscard]] lib::Status encodeMetadata(lib::Writer &w) const;
    [[nodiscard]] lib::Status encode(lib::Writer &w) const;
    // The same into a reply writer, base64 encoded in place.
    [[nodiscard]] lib::Status encode(ReplyWriter &w) const;
    // Exactly the number of bytes encode writes.
    size_t encodedLength() const;
};

// The replies to a read the host answered with data: "OK", the list of
// offered types when asked for, the data of each matched item in pieces,
// "DONE".
struct ReadSuccess {
    static constexpr size_t kMaxItems = 4;
    // The offered types, joined by spaces, stop before the first that would
    // make the list longer than this.
    static constexpr size_t kMaxListBytes = 4095;
    // Raw bytes of item data per "DATA" reply.
    static constexpr size_t kPieceBytes = 4096;

    std::span<const uint8_t> id;
    bool loc_primary = false;
    bool list = false;
    osc::Terminator terminator = osc::Terminator::st;
    // The types the host offers, in its order.
    std::span<const ByteString> offered;
    std::array<ClipboardItem, kMaxItems> items{};
    size_t item_count = 0;

    [[nodiscard]] lib::Status encode(lib::Writer &w) const;
    [[nodiscard]] lib::Status encode(ReplyWriter &w) const;
    size_t encodedLength() const;
};

} // namespace terminal::kitty::clipboard_response
