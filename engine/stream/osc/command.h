// What one OSC string means once parsed: a 64-byte tagged record whose byte
// strings point into the OSC parser's capture (or one static empty string)
// and whose request lists the parser owns. Everything a command refers to
// stays valid until the parser's next reset.
//
// Every payload is a plain aggregate so the record can be zeroed whole; a
// zeroed record is the `invalid` kind.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "lib/segmented_list.h"
#include "terminal/osc/bytes.h"
#include "terminal/osc/semantic_prompt.h"

namespace terminal::osc {

// How the string ended; a reply ends the same way as its request.
enum class Terminator : uint8_t { st = 0, bel = 1 };

struct OptionalBool {
    bool present;
    bool value;
};

namespace parsers::color {

enum class Operation : uint8_t {
    set = 0,
    query = 1,
    reset = 2,
    reset_palette = 3,
    reset_special = 4
};
enum class TargetKind : uint8_t { palette = 0, special = 1, dynamic = 2 };

struct Target {
    TargetKind kind;
    // Palette index 0-255, special colour 0-4, or the dynamic colour's OSC
    // number 10-19.
    uint8_t value;
    bool operator==(const Target &) const = default;
};

struct Request {
    // The colour of `set`: red, green, blue.
    uint8_t r, g, b;
    uint8_t pad0;
    Target target;
    uint8_t pad1[5];
    Operation op;
};
static_assert(sizeof(Request) == 12);

// Two requests inline; further ones in blocks of 4, 8, 16, ...
using List = datastruct::segmented_list::SegmentedList<Request, 2>;

} // namespace parsers::color

namespace parsers::program_status {

enum class State : uint32_t { idle = 0, working = 1, done = 2, blocked = 3, error = 4, clear = 5 };
enum class Variant : uint8_t { query = 0, report = 1 };

struct Command {
    // report: the whole payload as captured, and its state.
    Bytes text;
    State state;
    // query: the terminator its reply ends with.
    Terminator terminator;
    Variant variant;
};

} // namespace parsers::program_status

enum class Kind : uint32_t {
    invalid = 0,
    window_title = 1,
    window_icon = 2,
    semantic_prompt = 3,
    clipboard_contents = 4,
    report_pwd = 5,
    mouse_shape = 6,
    color_operation = 7,
    kitty_color_report = 8,
    show_desktop_notification = 9,
    start_hyperlink = 10,
    end_hyperlink = 11,
    osc9_1 = 12,
    osc9_2 = 13,
    osc9_3 = 14,
    progress_report = 15,
    osc9_5 = 16,
    osc9_6 = 17,
    osc9_7 = 18,
    osc9_8 = 19,
    osc9_10 = 20,
    osc9_11 = 21,
    kitty_text_sizing = 22,
    kitty_clipboard = 23,
    kitty_dnd = 24,
    hierarchical_context = 25,
    kitty_desktop_notification = 26,
    unknown = 27,
    program_status = 28,
};

struct Text {
    // NUL-terminated: the byte after the last one is 0.
    Bytes text;
};

struct ClipboardContents {
    Bytes data;
    // The clipboard letter ("c", "p", "s", ...), unchecked.
    uint8_t kind;
    Terminator terminator;
};

struct ColorOperation {
    parsers::color::List requests;
    // 0 OSC 4, 1 OSC 5, 2-11 OSC 10-19, 12 OSC 104, 13 OSC 105, 14-23 OSC 110-119.
    uint8_t source;
    Terminator terminator;
};

struct KittyColorReport {
    // terminal::kitty::color::OSC::Request, 12 bytes each, owned by the
    // parser: an array of `capacity` of which the first `len` are in use.
    void *requests;
    size_t len;
    size_t capacity;
    Terminator terminator;
};

struct DesktopNotification {
    Bytes title;
    Bytes body;
};

struct StartHyperlink {
    Bytes id;
    bool has_id;
    Bytes uri;
};

struct Osc9Duration {
    uint16_t duration;
};

struct Osc93 {
    Bytes text;
    // 1 text, 0 reset (text empty).
    uint8_t has_text;
};

enum class ProgressState : uint32_t {
    remove = 0,
    set = 1,
    error = 2,
    indeterminate = 3,
    pause = 4
};

struct ProgressReport {
    ProgressState state;
    uint8_t progress;
    bool has_progress;
};

struct Osc910 {
    OptionalBool first;
    OptionalBool second;
};

struct KittyTextSizing {
    Bytes text;
    // 0 to 2 each.
    uint32_t vertical_align;
    uint32_t horizontal_align;
    // Scale 1 to 7, width 0 to 7, numerator and denominator 0 to 15.
    uint8_t scale;
    uint8_t width;
    uint8_t numerator;
    uint8_t denominator;
};

// OSC 5522, 72 and 99: the bytes before the first ";" and those after it.
struct KittyPayload {
    Bytes metadata;
    // Empty and absent (no ";" at all, `has_payload` false) differ.
    Bytes payload;
    Terminator terminator;
    bool has_payload;
};

enum class ContextKind : uint32_t { start = 0, end = 1 };

struct HierarchicalContext {
    Bytes id;
    Bytes rest;
    ContextKind kind;
};

struct Unknown {
    // The whole payload, number included, up to the unknown limit.
    Bytes data;
    bool truncated;
    Terminator terminator;
};

struct Command {
    union {
        uint8_t raw[56];
        Text text;
        parsers::semantic_prompt::Command semantic_prompt;
        ClipboardContents clipboard_contents;
        ColorOperation color_operation;
        KittyColorReport kitty_color_report;
        DesktopNotification show_desktop_notification;
        StartHyperlink start_hyperlink;
        Osc9Duration osc9_1;
        Osc93 osc9_3;
        ProgressReport progress_report;
        Osc910 osc9_10;
        KittyTextSizing kitty_text_sizing;
        KittyPayload kitty_clipboard;
        KittyPayload kitty_dnd;
        KittyPayload kitty_desktop_notification;
        HierarchicalContext hierarchical_context;
        Unknown unknown;
        parsers::program_status::Command program_status;
    };
    Kind kind;
};

static_assert(sizeof(Command) == 64);
static_assert(std::is_trivially_copyable_v<Command>);

} // namespace terminal::osc
