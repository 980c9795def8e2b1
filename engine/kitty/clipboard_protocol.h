// The kitty clipboard protocol (OSC 5522) as the stream handler carries it
// out: reads through the host's clipboard-read effect, writes gathered over
// many commands and committed through the clipboard-write effect, replies
// through the write-pty effect, and the permissions the host asked to
// remember.
//
// The handler owns one `Clipboard` per terminal and hands it each parsed
// command together with its effects as they are installed at that moment
// (an effect may come or go between the commands of one write). Everything
// runs on the thread that writes into the terminal; the host answers a
// request before its effect call returns.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "kitty/byte_list.h"
#include "kitty/clipboard_command.h"
#include "kitty/clipboard_grants.h"
#include "kitty/clipboard_host.h"
#include "kitty/clipboard_response.h"
#include "lib/allocator.h"
#include "lib/arena.h"
#include "lib/base64.h"
#include "stream/osc/command.h"

namespace terminal::kitty::clipboard_protocol {

using clipboard_command::Operation;
using clipboard_response::Response;
using clipboard_response::Status;

// The decoded bytes one write may gather unless the host sets another limit.
inline constexpr uint64_t kDefaultWriteLimit = 67'108'864;
inline constexpr size_t kMaxTypes = 64;
inline constexpr size_t kMaxAliases = 64;
inline constexpr size_t kMaxMimeBytes = 256;
inline constexpr size_t kMaxNameBytes = 256;
inline constexpr size_t kMaxPasswordBytes = 128;
inline constexpr size_t kMaxIdChars = 512;
inline constexpr size_t kMaxWantedTypes = 4;

// Warnings, each followed by the value its comment names.
namespace warning {
inline constexpr std::string_view kScope = "kitty_clipboard";
// + the MIME type.
inline constexpr std::string_view kTooManyTypes =
    "clipboard write has too many MIME types, ignoring mime=";
inline constexpr std::string_view kTooManyAliases =
    "clipboard write has too many aliases, ignoring";
// In the handler's scope; the "err=" ones + "error." and the error's name.
inline constexpr std::string_view kHandlerScope = "stream_terminal";
inline constexpr std::string_view kHandling = "error handling kitty clipboard err=";
inline constexpr std::string_view kReadTwice = "clipboard read replied more than once, ignoring";
inline constexpr std::string_view kWriteTwice = "clipboard write replied more than once, ignoring";
inline constexpr std::string_view kGrant = "error recording clipboard grant err=";
inline constexpr std::string_view kReplyRead = "error replying to clipboard read err=";
} // namespace warning

// The handler's effects this protocol uses; a null function is an effect
// that is not installed.
struct Effects {
    void *context = nullptr;
    void (*write_pty)(void *context, std::span<const uint8_t> bytes) = nullptr;
    void (*read)(void *context, const ClipboardReadRequest &request) = nullptr;
    void (*write)(void *context, const ClipboardWriteRequest &request) = nullptr;
};

// The one pending write of a terminal, from `write` until its commit or
// abandonment.
struct KittyClipboardWriteState {
    struct Type {
        std::span<const uint8_t> mime;
        // Where this type's bytes sit in `data`.
        size_t start = 0;
        size_t length = 0;
    };
    struct Alias {
        std::span<const uint8_t> alias;
        uint16_t target_len = 0;
        uint8_t target[kMaxMimeBytes];
        std::span<const uint8_t> targetBytes() const { return {target, target_len}; }
    };

    explicit KittyClipboardWriteState(lib::allocator::Allocator parent) : region(parent) {}

    // Copies of every MIME type, alias, id, password and name kept.
    lib::Arena region;
    std::span<const uint8_t> id, pw, name;
    ClipboardKind clipboard = ClipboardKind::standard;
    // Decoded bytes this write may hold in all.
    uint64_t maximum = kDefaultWriteLimit;
    // Every type's bytes one after another.
    ByteList data;
    Type *types = nullptr;
    size_t types_len = 0, types_cap = 0;
    Alias *aliases = nullptr;
    size_t aliases_len = 0, aliases_cap = 0;
    size_t current = 0;
    bool current_active = false;
    // The characters of a base64 group cut by the end of a chunk.
    lib::base64::QuantumDecoder quantum;
};

class Clipboard;

// One read effect call: answered at most once, on the caller's stack.
struct KittyClipboardReadState {
    Clipboard *clipboard;
    const Effects *effects;
    std::span<const uint8_t> id;
    // The grant key: the password, when it counts.
    std::span<const uint8_t> password;
    std::span<const ByteString> wanted;
    bool loc_primary;
    bool list;
    osc::Terminator terminator;
    bool answered = false;

    static void reply(void *state, const ClipboardReadReply &answer);
};

// One write effect call.
struct KittyClipboardWriteReplyState {
    Clipboard *clipboard;
    std::span<const uint8_t> password;
    std::optional<Status> status;

    static void reply(void *state, const ClipboardWriteReply &answer);
};

class Clipboard {
  public:
    // `alloc` is the terminal's allocator: the pending write, the grants and
    // longer replies come from it.
    explicit Clipboard(lib::allocator::Allocator alloc) : alloc_(alloc) {}
    ~Clipboard() { deinit(); }
    Clipboard(const Clipboard &) = delete;
    Clipboard &operator=(const Clipboard &) = delete;

    // Carries out one command. Never fails outward: failures are replies or
    // warnings.
    void vt(const Effects &effects, const osc::KittyPayload &command);

    // Encodes one reply and hands it to the write-pty effect; nothing without
    // that effect, and a reply that cannot be built is dropped.
    void respond(const Effects &effects, const Response &response);
    // Frees the pending write, if any, without a reply.
    void abort();
    // Replies to the pending write with `status`, its id and `terminator`,
    // then frees it.
    void finish(const Effects &effects, Status status, osc::Terminator terminator);

    // What a full reset does: every grant forgotten, a pending write kept.
    void forgetGrants() { grants.deinit(alloc_); }
    // No limit given restores the default.
    void setWriteLimit(std::optional<uint64_t> limit) {
        write_limit = limit.value_or(kDefaultWriteLimit);
    }
    void deinit() {
        abort();
        grants.deinit(alloc_);
    }

    const lib::allocator::Allocator &allocator() const { return alloc_; }

    KittyClipboardWriteState *pending = nullptr;
    clipboard_grants::Grants grants;
    uint64_t write_limit = kDefaultWriteLimit;

  private:
    struct Values;

    void read(const Effects &e, const osc::KittyPayload &c, const Values &v);
    void startWrite(const Effects &e, const osc::KittyPayload &c, const Values &v);
    void writeData(const Effects &e, const osc::KittyPayload &c, const Values &v);
    void writeAlias(const Effects &e, const osc::KittyPayload &c, const Values &v);
    void commit(const Effects &e, const osc::KittyPayload &c);
    // Out of memory while the pending write grows: logged, then EIO.
    void finishOutOfMemory(const Effects &e, osc::Terminator terminator);

    lib::allocator::Allocator alloc_;
};

} // namespace terminal::kitty::clipboard_protocol
