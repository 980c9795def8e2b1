// The records a terminal exchanges with its host about clipboards: what
// the clipboard-read and clipboard-write effects receive, and the answers
// the host hands back through the reply function named in each request.
// OSC 52 and the kitty clipboard protocol (OSC 5522) share them.
//
// The host answers while the effect call is still running: the reply
// context lives on the caller's stack for that call only. Every byte string
// is borrowed for the duration of the call that carries it.
#pragma once

#include <cstdint>
#include <span>

namespace terminal {

using ByteString = std::span<const uint8_t>;

// Which clipboard a request names.
enum class ClipboardKind : uint32_t { standard = 0, selection = 1, primary = 2 };

struct ClipboardItem {
    ByteString mime;
    ByteString data;
};

struct ClipboardReadReply {
    // `data` is the one result that carries contents.
    enum class Result : uint8_t { data, denied, unsupported, busy, failed };
    Result result = Result::unsupported;
    // With `data`: the items in the host's order and the MIME types it
    // offers.
    std::span<const ClipboardItem> items;
    std::span<const ByteString> offered;
    // Remember the permission for the request's password.
    bool remember = false;
};

struct ClipboardReadRequest {
    std::span<const ByteString> mime_types;
    // The name the program gave the request; empty for OSC 52.
    ByteString name;
    ClipboardKind clipboard = ClipboardKind::standard;
    // The program also asked which MIME types are available.
    bool list = false;
    // A remembered permission covers this request's password.
    bool granted = false;
    bool password_given = false;
    // Call at most once, before the effect returns.
    void *reply_context = nullptr;
    void (*reply)(void *reply_context, const ClipboardReadReply &) = nullptr;
};

struct ClipboardWriteReply {
    enum class Result : uint8_t { done, denied, unsupported, busy, invalid, failed };
    Result result = Result::unsupported;
    bool remember = false;
};

struct ClipboardWriteRequest {
    std::span<const ClipboardItem> items;
    ByteString name;
    ClipboardKind clipboard = ClipboardKind::standard;
    bool granted = false;
    bool password_given = false;
    void *reply_context = nullptr;
    void (*reply)(void *reply_context, const ClipboardWriteReply &) = nullptr;
};

} // namespace terminal
