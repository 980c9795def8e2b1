// The trampolines that turn the handler's effects into the C callbacks a
// terminal handle holds: each converts the engine's record into its C
// record (on the stack in the common case), calls the callback when it is
// set, and converts the answer back. The clipboard replies a host gives
// come back through the two reply trampolines, which check the host's
// record before anything of it reaches the handler.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "handler/effects.h"
#include "rezeded.h"

namespace terminal::c::terminal {

inline constexpr std::string_view kLogScope = "terminal_c";
inline constexpr std::string_view kReadRequestOutOfMemory =
    "out of memory converting clipboard read request";
inline constexpr std::string_view kReadReplyOutOfMemory =
    "out of memory converting clipboard read reply";

// What the trampolines keep in the handle beyond one callback: the
// features of the last device-attributes answer, which the handler reads
// after the callback has returned.
struct EffectStorage {
    std::array<uint16_t, REZEDED_DEVICE_ATTRIBUTES_MAX_FEATURES> features{};
};

// The checked reply records: sizes below these are refused, and every byte
// from the end of the known fields up to the host's size must be zero, so
// a later version may add fields that must stay zero for this one.
inline constexpr uint64_t kReadReplyMinBytes = 49;
inline constexpr uint64_t kReadReplyKnownBytes = 56;
inline constexpr uint64_t kWriteReplyMinBytes = 13;
inline constexpr uint64_t kWriteReplyKnownBytes = 16;

// The clipboard arrays kept on the stack; longer ones come from the
// terminal's allocator for the duration of the call.
inline constexpr size_t kStackMimeTypes = 8;
inline constexpr size_t kStackWriteItems = 4;
inline constexpr size_t kStackReplyArrayBytes = 256;

using stream_terminal::Bytes;
using stream_terminal::Handler;

struct Effects {
    static void writePtyTrampoline(Handler &h, Bytes reply);
    static void bellTrampoline(Handler &h);
    static Bytes enquiryTrampoline(Handler &h);
    static Bytes xtversionTrampoline(Handler &h);
    static void titleChangedTrampoline(Handler &h);
    static std::optional<size_report::Size> sizeTrampoline(Handler &h);
    static std::optional<uint32_t> colorSchemeTrampoline(Handler &h);
    static stream_terminal::DeviceAttributes deviceAttributesTrampoline(Handler &h);
    static void pwdChangedTrampoline(Handler &h);
    static void clipboardWriteTrampoline(Handler &h, const ClipboardWriteRequest &request);
    static void desktopNotificationTrampoline(Handler &h,
                                              const stream_terminal::DesktopNotification &n);
    static void progressReportTrampoline(Handler &h, const stream_terminal::ProgressReport &r);
    static void unknownSequenceTrampoline(Handler &h, const stream_terminal::UnknownSequence &s);
    static void clipboardReadTrampoline(Handler &h, const ClipboardReadRequest &request);
    static void renderHoldTrampoline(Handler &h, bool hold);
    static void semanticPromptTrampoline(Handler &h, const stream_terminal::SemanticPromptEvent &e);
    static void resetTrampoline(Handler &h);
    static void programStatusTrampoline(Handler &h, const stream_terminal::ProgramStatusReport &r);
    static void resizeWindowTrampoline(Handler &h, const stream_terminal::ResizeWindow &r);

    static void clipboardReadReplyTrampoline(const RezededClipboardReadRequest *request,
                                             const RezededClipboardReadReply *reply);
    static void clipboardWriteReplyTrampoline(const RezededClipboardWriteRequest *request,
                                              const RezededClipboardWriteReply *reply);
};

// A host's read reply as the handler takes it: the result, or unsupported
// for a record that is malformed (too small, non-zero bytes past the known
// fields, an unknown result, a null array or byte pointer with a non-zero
// count or length).
ClipboardReadReply::Result checkReadReply(const RezededClipboardReadReply *reply);
ClipboardWriteReply::Result checkWriteReply(const RezededClipboardWriteReply *reply);

} // namespace terminal::c::terminal
