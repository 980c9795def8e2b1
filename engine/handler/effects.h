// The host effects of the stream handler and the records they carry.
//
// Every effect is an optional plain function that takes the handler first
// and runs synchronously on the thread that feeds the stream; what it is
// handed (byte strings, item lists, reply contexts) is borrowed for that
// call only, and what it returns is read before the action goes on and
// never kept.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "kitty/clipboard_host.h"
#include "stream/size_report.h"

namespace terminal::stream_terminal {

class Handler;

using Bytes = std::span<const uint8_t>;

// The DA1 attribute list and the DA2 and DA3 numbers of a device-attributes
// answer.
struct DeviceAttributes {
    std::span<const uint16_t> features;
    uint16_t conformance_level = 0;
    uint32_t unit_id = 0;
    uint16_t device_type = 0;
    uint16_t firmware_version = 0;
    uint16_t rom_cartridge = 0;
};

struct DesktopNotification {
    Bytes title;
    Bytes body;
};

// state: 0 remove, 1 set, 2 error, 3 indeterminate, 4 pause; progress 0-100.
struct ProgressReport {
    uint32_t state = 0;
    std::optional<uint8_t> progress;
};

// An OSC 7501 report as the program sent it; state 5 is "clear".
struct ProgramStatusReport {
    Bytes text;
    uint32_t state = 0;
};

// One OSC 133 mark as the host sees it. event_kind: 1 prompt start, 2 input
// start, 3 command start, 4 command end.
struct SemanticPromptEvent {
    Bytes command_line;
    Bytes error_text;
    uint32_t event_kind = 0;
    uint32_t prompt_kind = 0;
    std::optional<int32_t> exit_status;
};

// XTWINOPS 8; 0 where the program gave no value.
struct ResizeWindow {
    uint16_t rows = 0;
    uint16_t columns = 0;
};

// The clipboard records OSC 52 and the kitty clipboard protocol (OSC 5522)
// share.
using terminal::ClipboardItem;
using terminal::ClipboardKind;
using terminal::ClipboardReadReply;
using terminal::ClipboardReadRequest;
using terminal::ClipboardWriteReply;
using terminal::ClipboardWriteRequest;

// A sequence the engine does not understand, for a host that wants to see
// it. kind: 0 APC, 1 OSC; `bel` only for an OSC ended by BEL.
struct UnknownSequence {
    static constexpr uint32_t kApc = 0;
    static constexpr uint32_t kOsc = 1;
    uint32_t kind = kApc;
    Bytes bytes;
    bool truncated = false;
    bool bel = false;
};

// The nineteen effects, in this order; a null entry is not set.
struct Effects {
    // One whole reply; the byte after it is a zero that is not counted.
    void (*write_pty)(Handler &, Bytes reply) = nullptr;
    void (*bell)(Handler &) = nullptr;
    void (*desktop_notification)(Handler &, const DesktopNotification &) = nullptr;
    void (*drop_status)(Handler &, uint8_t) = nullptr;
    // 0 or 1; none gives no reply.
    std::optional<uint32_t> (*color_scheme)(Handler &) = nullptr;
    DeviceAttributes (*device_attributes)(Handler &) = nullptr;
    Bytes (*enquiry)(Handler &) = nullptr;
    std::optional<size_report::Size> (*size)(Handler &) = nullptr;
    void (*title_changed)(Handler &) = nullptr;
    void (*pwd_changed)(Handler &) = nullptr;
    void (*progress_report)(Handler &, const ProgressReport &) = nullptr;
    void (*program_status)(Handler &, const ProgramStatusReport &) = nullptr;
    void (*semantic_prompt)(Handler &, const SemanticPromptEvent &) = nullptr;
    void (*reset)(Handler &) = nullptr;
    void (*resize_window)(Handler &, const ResizeWindow &) = nullptr;
    void (*clipboard_write)(Handler &, const ClipboardWriteRequest &) = nullptr;
    void (*clipboard_read)(Handler &, const ClipboardReadRequest &) = nullptr;
    Bytes (*xtversion)(Handler &) = nullptr;
    void (*render_hold)(Handler &, bool) = nullptr;
};

} // namespace terminal::stream_terminal
