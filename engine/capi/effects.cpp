// The handler's effects as the C interface installs them: every trampoline
// finds its callback in the handle, converts the engine's record into the C
// record and the callback's answer back, and takes the "callback unset"
// behaviour when there is none. The records live on the stack; only longer
// clipboard arrays borrow memory from the terminal's allocator, for the
// duration of the call.
//
// Host records are only read, field by field, never trusted: a bool is read
// as its byte's lowest bit, and a reply that breaks its record's rules is
// answered unsupported without any of its pointers being followed.
#include "capi/effects.h"

#include <cstddef>
#include <cstring>
#include <new>

#include "capi/handle.h"
#include "lib/log.h"
#include "stream/osc/parsers.h"

namespace terminal::c::terminal {

namespace {

namespace program_status = osc::parsers::program_status;

// The record layouts the checks rely on: the reply checks count in bytes.
static_assert(offsetof(RezededClipboardReadReply, remember) + 1 == kReadReplyMinBytes);
static_assert(sizeof(RezededClipboardReadReply) == kReadReplyKnownBytes);
static_assert(offsetof(RezededClipboardWriteReply, remember) + 1 == kWriteReplyMinBytes);
static_assert(sizeof(RezededClipboardWriteReply) == kWriteReplyKnownBytes);
static_assert(sizeof(RezededDeviceAttributes) == 160 &&
              offsetof(RezededDeviceAttributes, feature_count) == 136 &&
              offsetof(RezededDeviceAttributes, unit_id) == 152);
static_assert(offsetof(RezededUnknownSequence, value) == 8 &&
              offsetof(RezededUnknownSequence, value.osc.bel_terminated) == 32);
static_assert(sizeof(ClipboardItem) == 32 && sizeof(ByteString) == 16);

// Where an empty byte string handed to the host points.
constexpr uint8_t kEmpty[1] = {0};

RezededBytes cBytes(Bytes b) {
    if (b.empty()) return RezededBytes{kEmpty, 0};
    return RezededBytes{b.data(), b.size()};
}
RezededBytes cBytes(std::string_view s) {
    return cBytes(Bytes(reinterpret_cast<const uint8_t *>(s.data()), s.size()));
}

// A host's byte string: malformed when a null pointer claims bytes.
bool wellFormed(const RezededBytes &b) { return b.ptr != nullptr || b.len == 0; }
Bytes engineBytes(const RezededBytes &b) { return b.len == 0 ? Bytes{} : Bytes(b.ptr, b.len); }

// A bool of a host's record: the lowest bit of its byte, whatever the rest
// of the byte holds.
bool hostFlag(const bool &field) {
    uint8_t byte;
    std::memcpy(&byte, &field, 1);
    return byte & 1;
}

template <class Fn> Fn callbackOf(RezededCallback stored) { return reinterpret_cast<Fn>(stored); }

// True when every byte of the host's record in [from, size) is zero.
bool zeroTail(const void *record, uint64_t from, uint64_t size) {
    const auto *bytes = static_cast<const uint8_t *>(record);
    for (uint64_t i = from; i < size; ++i)
        if (bytes[i] != 0) return false;
    return true;
}

// The handler's request and the handle, for the duration of one clipboard
// callback: what the reply trampolines find behind `reply_context`.
struct ReadContext {
    TerminalHandle *handle;
    ClipboardReadRequest request;
};
struct WriteContext {
    TerminalHandle *handle;
    ClipboardWriteRequest request;
};

// An array of the terminal's allocator freed at the end of the scope.
template <class T> class Borrowed {
  public:
    Borrowed(const lib::allocator::Allocator &alloc, size_t n) : alloc_(alloc), n_(n) {
        ptr_ = alloc_.allocArray<T>(n);
    }
    ~Borrowed() {
        if (ptr_) alloc_.freeArray(ptr_, n_);
    }
    Borrowed(const Borrowed &) = delete;
    Borrowed &operator=(const Borrowed &) = delete;
    T *get() const { return ptr_; }

  private:
    lib::allocator::Allocator alloc_;
    size_t n_;
    T *ptr_ = nullptr;
};

} // namespace

// ---------------------------------------------------------------------------
// Reply checks

ClipboardReadReply::Result checkReadReply(const RezededClipboardReadReply *reply) {
    using Result = ClipboardReadReply::Result;
    if (!reply) return Result::unsupported;
    const uint64_t size = reply->size;
    if (size < kReadReplyMinBytes || !zeroTail(reply, kReadReplyKnownBytes, size))
        return Result::unsupported;
    switch (reply->result) {
    case REZEDED_CLIPBOARD_READ_DATA:
        break;
    case REZEDED_CLIPBOARD_READ_DENIED:
        return Result::denied;
    case REZEDED_CLIPBOARD_READ_UNSUPPORTED:
        return Result::unsupported;
    case REZEDED_CLIPBOARD_READ_BUSY:
        return Result::busy;
    case REZEDED_CLIPBOARD_READ_FAILED:
        return Result::failed;
    default:
        return Result::unsupported;
    }
    if ((reply->item_count && !reply->items) || (reply->offered_count && !reply->offered))
        return Result::unsupported;
    for (size_t i = 0; i < reply->item_count; ++i)
        if (!wellFormed(reply->items[i].mime) || !wellFormed(reply->items[i].data))
            return Result::unsupported;
    for (size_t i = 0; i < reply->offered_count; ++i)
        if (!wellFormed(reply->offered[i])) return Result::unsupported;
    return Result::data;
}

ClipboardWriteReply::Result checkWriteReply(const RezededClipboardWriteReply *reply) {
    using Result = ClipboardWriteReply::Result;
    if (!reply) return Result::unsupported;
    const uint64_t size = reply->size;
    if (size < kWriteReplyMinBytes || !zeroTail(reply, kWriteReplyKnownBytes, size))
        return Result::unsupported;
    switch (reply->result) {
    case REZEDED_CLIPBOARD_WRITE_DONE:
        return Result::done;
    case REZEDED_CLIPBOARD_WRITE_DENIED:
        return Result::denied;
    case REZEDED_CLIPBOARD_WRITE_UNSUPPORTED:
        return Result::unsupported;
    case REZEDED_CLIPBOARD_WRITE_BUSY:
        return Result::busy;
    case REZEDED_CLIPBOARD_WRITE_INVALID:
        return Result::invalid;
    case REZEDED_CLIPBOARD_WRITE_FAILED:
        return Result::failed;
    default:
        return Result::unsupported;
    }
}

// ---------------------------------------------------------------------------
// Permanent effects

void Effects::writePtyTrampoline(Handler &h, Bytes reply) {
    TerminalHandle &t = handleOf(h);
    if (!t.callbacks.write_pty) return;
    const RezededBytes b = cBytes(reply);
    t.callbacks.write_pty(&t, t.callbacks.userdata, b.ptr, b.len);
}

void Effects::bellTrampoline(Handler &h) {
    TerminalHandle &t = handleOf(h);
    if (t.callbacks.bell) t.callbacks.bell(&t, t.callbacks.userdata);
}

// A host's answer of bytes: a null pointer with a length is no answer.
static Bytes answerBytes(RezededCallback stored, TerminalHandle &t) {
    const auto fn = callbackOf<RezededEnquiryFn>(stored);
    if (!fn) return {};
    const RezededBytes answer = fn(&t, t.callbacks.userdata);
    if (!wellFormed(answer)) return {};
    return engineBytes(answer);
}

Bytes Effects::enquiryTrampoline(Handler &h) {
    TerminalHandle &t = handleOf(h);
    return answerBytes(t.callbacks.enquiry, t);
}

Bytes Effects::xtversionTrampoline(Handler &h) {
    TerminalHandle &t = handleOf(h);
    return answerBytes(t.callbacks.xtversion, t);
}

void Effects::titleChangedTrampoline(Handler &h) {
    TerminalHandle &t = handleOf(h);
    if (t.callbacks.title_changed) t.callbacks.title_changed(&t, t.callbacks.userdata);
}

std::optional<size_report::Size> Effects::sizeTrampoline(Handler &h) {
    TerminalHandle &t = handleOf(h);
    const auto fn = callbackOf<RezededSizeFn>(t.callbacks.size);
    if (!fn) return std::nullopt;
    RezededSizeAnswer answer{};
    if (!fn(&t, t.callbacks.userdata, &answer)) return std::nullopt;
    return size_report::Size{answer.rows, answer.columns, answer.cell_width_px,
                             answer.cell_height_px};
}

std::optional<uint32_t> Effects::colorSchemeTrampoline(Handler &h) {
    TerminalHandle &t = handleOf(h);
    const auto fn = callbackOf<RezededColorSchemeFn>(t.callbacks.color_scheme);
    if (!fn) return std::nullopt;
    uint32_t scheme = 0;
    if (!fn(&t, t.callbacks.userdata, &scheme) || scheme > 1) return std::nullopt;
    return scheme;
}

stream_terminal::DeviceAttributes Effects::deviceAttributesTrampoline(Handler &h) {
    TerminalHandle &t = handleOf(h);
    auto &features = t.effect_storage.features;
    stream_terminal::DeviceAttributes da;
    const auto fn = callbackOf<RezededDeviceAttributesFn>(t.callbacks.device_attributes);
    RezededDeviceAttributes answer;
    std::memset(&answer, 0, sizeof answer);
    if (!fn || !fn(&t, t.callbacks.userdata, &answer)) {
        // Conformance level 62 with the one feature 22, device type 1.
        features[0] = 22;
        da.conformance_level = 62;
        da.features = std::span<const uint16_t>(features.data(), 1);
        da.device_type = 1;
        return da;
    }
    const size_t n =
        answer.feature_count < features.size() ? size_t(answer.feature_count) : features.size();
    std::memcpy(features.data(), answer.features, n * sizeof(uint16_t));
    da.conformance_level = answer.conformance_level;
    da.features = std::span<const uint16_t>(features.data(), n);
    da.device_type = answer.device_type;
    da.firmware_version = answer.firmware_version;
    da.rom_cartridge = answer.rom_cartridge;
    da.unit_id = answer.unit_id;
    return da;
}

void Effects::pwdChangedTrampoline(Handler &h) {
    TerminalHandle &t = handleOf(h);
    if (t.callbacks.pwd_changed) t.callbacks.pwd_changed(&t, t.callbacks.userdata);
}

void Effects::desktopNotificationTrampoline(Handler &h,
                                            const stream_terminal::DesktopNotification &n) {
    TerminalHandle &t = handleOf(h);
    const auto fn = callbackOf<RezededDesktopNotificationFn>(t.callbacks.desktop_notification);
    if (!fn) return;
    const RezededDesktopNotification c{cBytes(n.title), cBytes(n.body)};
    fn(&t, t.callbacks.userdata, &c);
}

void Effects::progressReportTrampoline(Handler &h, const stream_terminal::ProgressReport &r) {
    TerminalHandle &t = handleOf(h);
    const auto fn = callbackOf<RezededProgressReportFn>(t.callbacks.progress_report);
    if (!fn) return;
    const RezededProgressReport c{r.state, r.progress.value_or(REZEDED_PROGRESS_NONE)};
    fn(&t, t.callbacks.userdata, &c);
}

void Effects::renderHoldTrampoline(Handler &h, bool hold) {
    TerminalHandle &t = handleOf(h);
    if (t.callbacks.render_hold) t.callbacks.render_hold(&t, t.callbacks.userdata, hold);
}

void Effects::semanticPromptTrampoline(Handler &h, const stream_terminal::SemanticPromptEvent &e) {
    TerminalHandle &t = handleOf(h);
    const auto fn = callbackOf<RezededSemanticPromptFn>(t.callbacks.semantic_prompt);
    if (!fn) return;
    RezededSemanticPromptEvent c;
    std::memset(&c, 0, sizeof c);
    // Only a prompt start has a detail: its prompt kind.
    const uint32_t detail = e.event_kind == REZEDED_PROMPT_EVENT_PROMPT_START ? e.prompt_kind : 0;
    c.event = uint64_t{e.event_kind} | uint64_t{detail} << 32;
    c.exit_status_present = e.exit_status.has_value();
    // The status is signed (a shell may report -1): its bit pattern.
    c.exit_status = e.exit_status ? uint32_t(*e.exit_status) : 0;
    c.first_text = cBytes(e.command_line);
    c.second_text = cBytes(e.error_text);
    fn(&t, t.callbacks.userdata, &c);
}

void Effects::resetTrampoline(Handler &h) {
    TerminalHandle &t = handleOf(h);
    if (t.callbacks.reset) t.callbacks.reset(&t, t.callbacks.userdata);
}

void Effects::resizeWindowTrampoline(Handler &h, const stream_terminal::ResizeWindow &r) {
    TerminalHandle &t = handleOf(h);
    const auto fn = callbackOf<RezededResizeWindowFn>(t.callbacks.resize_window);
    if (!fn) return;
    RezededResizeWindowRequest c;
    std::memset(&c, 0, sizeof c);
    c.kind = 0;
    c.rows = r.rows;
    c.columns = r.columns;
    fn(&t, t.callbacks.userdata, &c);
}

// ---------------------------------------------------------------------------
// Effects present only while their callback is set

void Effects::unknownSequenceTrampoline(Handler &h, const stream_terminal::UnknownSequence &s) {
    TerminalHandle &t = handleOf(h);
    const auto fn = callbackOf<RezededUnknownSequenceFn>(t.callbacks.unknown_sequence);
    if (!fn) return;
    RezededUnknownSequence c;
    std::memset(&c, 0, sizeof c);
    c.kind = s.kind;
    if (s.kind == stream_terminal::UnknownSequence::kOsc) {
        c.value.osc.truncated = s.truncated;
        c.value.osc.data = cBytes(s.bytes);
        c.value.osc.bel_terminated = s.bel ? 1 : 0;
    } else {
        c.value.apc.truncated = s.truncated;
        c.value.apc.data = cBytes(s.bytes);
    }
    fn(&t, t.callbacks.userdata, &c);
}

void Effects::programStatusTrampoline(Handler &h, const stream_terminal::ProgramStatusReport &r) {
    TerminalHandle &t = handleOf(h);
    const auto fn = callbackOf<RezededProgramStatusFn>(t.callbacks.program_status);
    if (!fn) return;
    std::array<uint8_t, program_status::kTitleBytes> title;
    std::array<uint8_t, program_status::kMessageBytes> message;
    const std::string_view text(reinterpret_cast<const char *>(r.text.data()), r.text.size());
    const program_status::Fields f =
        program_status::readFields(text, decltype(program_status::Fields::state)(r.state),
                                   std::span<uint8_t, program_status::kTitleBytes>(title),
                                   std::span<uint8_t, program_status::kMessageBytes>(message));
    RezededProgramStatus c;
    std::memset(&c, 0, sizeof c);
    c.state = r.state;
    c.kind = uint32_t(f.kind);
    c.progress = f.progress;
    c.id = cBytes(f.id);
    c.app = cBytes(f.app);
    c.title = cBytes(f.title);
    c.message = cBytes(f.message);
    fn(&t, t.callbacks.userdata, &c);
}

void Effects::clipboardReadTrampoline(Handler &h, const ClipboardReadRequest &request) {
    TerminalHandle &t = handleOf(h);
    const auto fn = callbackOf<RezededClipboardReadFn>(t.callbacks.clipboard_read);
    if (!fn) return;
    const size_t n = request.mime_types.size();
    RezededBytes stack[kStackMimeTypes];
    RezededBytes *types = stack;
    std::optional<Borrowed<RezededBytes>> heap;
    if (n > kStackMimeTypes) {
        heap.emplace(h.terminal.allocator(), n);
        types = heap->get();
        if (!types) {
            log::line(log::Level::warn, kLogScope, kReadRequestOutOfMemory);
            return;
        }
    }
    for (size_t i = 0; i < n; ++i)
        types[i] = cBytes(request.mime_types[i]);

    ReadContext context{&t, request};
    RezededClipboardReadRequest c;
    std::memset(&c, 0, sizeof c);
    c.clipboard = uint32_t(request.clipboard);
    c.mime_types = n ? types : nullptr;
    c.mime_type_count = n;
    c.list = request.list;
    c.name = cBytes(request.name);
    c.granted = request.granted;
    c.password_given = request.password_given;
    c.reply_context = &context;
    c.reply = &Effects::clipboardReadReplyTrampoline;
    fn(&t, t.callbacks.userdata, &c);
}

void Effects::clipboardReadReplyTrampoline(const RezededClipboardReadRequest *request,
                                           const RezededClipboardReadReply *reply) {
    if (!request || !request->reply_context) return;
    const auto &context = *static_cast<const ReadContext *>(request->reply_context);
    const ClipboardReadRequest &to = context.request;
    ClipboardReadReply answer;
    answer.result = checkReadReply(reply);
    if (answer.result != ClipboardReadReply::Result::data) {
        to.reply(to.reply_context, answer);
        return;
    }
    // Items and offered types in one array: on the stack when small.
    const size_t items = reply->item_count;
    const size_t offered = reply->offered_count;
    constexpr size_t kItem = sizeof(ClipboardItem);
    constexpr size_t kType = sizeof(ByteString);
    static_assert(kItem % alignof(ByteString) == 0);
    alignas(ClipboardItem) unsigned char stack[kStackReplyArrayBytes];
    unsigned char *base = stack;
    std::optional<Borrowed<ClipboardItem>> heap;
    const bool fits = items <= kStackReplyArrayBytes / kItem &&
                      offered <= kStackReplyArrayBytes / kType &&
                      items * kItem + offered * kType <= kStackReplyArrayBytes;
    if (!fits) {
        // Whole items' worth of room for both lists; a count no memory can
        // hold fails like any refused allocation.
        const size_t slots =
            items > SIZE_MAX / 2 || offered > SIZE_MAX / 2 ? SIZE_MAX : items + (offered + 1) / 2;
        if (slots != SIZE_MAX) heap.emplace(context.handle->term->allocator(), slots);
        if (!heap || !heap->get()) {
            log::line(log::Level::warn, kLogScope, kReadReplyOutOfMemory);
            return;
        }
        base = reinterpret_cast<unsigned char *>(heap->get());
    }
    auto *item_array = reinterpret_cast<ClipboardItem *>(base);
    auto *type_array = reinterpret_cast<ByteString *>(base + items * kItem);
    for (size_t i = 0; i < items; ++i)
        new (&item_array[i])
            ClipboardItem{engineBytes(reply->items[i].mime), engineBytes(reply->items[i].data)};
    for (size_t i = 0; i < offered; ++i)
        new (&type_array[i]) ByteString(engineBytes(reply->offered[i]));
    answer.items = std::span<const ClipboardItem>(item_array, items);
    answer.offered = std::span<const ByteString>(type_array, offered);
    answer.remember = hostFlag(reply->remember);
    to.reply(to.reply_context, answer);
}

void Effects::clipboardWriteTrampoline(Handler &h, const ClipboardWriteRequest &request) {
    TerminalHandle &t = handleOf(h);
    const auto fn = callbackOf<RezededClipboardWriteFn>(t.callbacks.clipboard_write);
    if (!fn) {
        request.reply(request.reply_context,
                      ClipboardWriteReply{ClipboardWriteReply::Result::unsupported, false});
        return;
    }
    const size_t n = request.items.size();
    RezededClipboardItem stack[kStackWriteItems];
    RezededClipboardItem *items = stack;
    std::optional<Borrowed<RezededClipboardItem>> heap;
    if (n > kStackWriteItems) {
        heap.emplace(h.terminal.allocator(), n);
        items = heap->get();
        if (!items) {
            request.reply(request.reply_context,
                          ClipboardWriteReply{ClipboardWriteReply::Result::failed, false});
            return;
        }
    }
    for (size_t i = 0; i < n; ++i)
        items[i] =
            RezededClipboardItem{cBytes(request.items[i].mime), cBytes(request.items[i].data)};

    WriteContext context{&t, request};
    RezededClipboardWriteRequest c;
    std::memset(&c, 0, sizeof c);
    c.clipboard = uint32_t(request.clipboard);
    c.items = n ? items : nullptr;
    c.item_count = n;
    c.name = cBytes(request.name);
    c.granted = request.granted;
    c.password_given = request.password_given;
    c.reply_context = &context;
    c.reply = &Effects::clipboardWriteReplyTrampoline;
    fn(&t, t.callbacks.userdata, &c);
}

void Effects::clipboardWriteReplyTrampoline(const RezededClipboardWriteRequest *request,
                                            const RezededClipboardWriteReply *reply) {
    if (!request || !request->reply_context) return;
    const auto &context = *static_cast<const WriteContext *>(request->reply_context);
    const ClipboardWriteRequest &to = context.request;
    ClipboardWriteReply answer;
    answer.result = checkWriteReply(reply);
    answer.remember =
        answer.result == ClipboardWriteReply::Result::done && hostFlag(reply->remember);
    to.reply(to.reply_context, answer);
}

// ---------------------------------------------------------------------------
// Installation

void installEffects(TerminalHandle &h) {
    stream_terminal::Effects &e = h.stream.handler.effects;
    e = stream_terminal::Effects{};
    e.write_pty = &Effects::writePtyTrampoline;
    e.bell = &Effects::bellTrampoline;
    e.desktop_notification = &Effects::desktopNotificationTrampoline;
    e.color_scheme = &Effects::colorSchemeTrampoline;
    e.device_attributes = &Effects::deviceAttributesTrampoline;
    e.enquiry = &Effects::enquiryTrampoline;
    e.size = &Effects::sizeTrampoline;
    e.title_changed = &Effects::titleChangedTrampoline;
    e.pwd_changed = &Effects::pwdChangedTrampoline;
    e.progress_report = &Effects::progressReportTrampoline;
    e.semantic_prompt = &Effects::semanticPromptTrampoline;
    e.reset = &Effects::resetTrampoline;
    e.resize_window = &Effects::resizeWindowTrampoline;
    e.xtversion = &Effects::xtversionTrampoline;
    e.render_hold = &Effects::renderHoldTrampoline;
    callbackEffectsChanged(h);
}

void callbackEffectsChanged(TerminalHandle &h) {
    Handler &handler = h.stream.handler;
    stream_terminal::Effects &e = handler.effects;
    const Callbacks &c = h.callbacks;
    e.clipboard_write = c.clipboard_write ? &Effects::clipboardWriteTrampoline : nullptr;
    e.clipboard_read = c.clipboard_read ? &Effects::clipboardReadTrampoline : nullptr;
    e.program_status = c.program_status ? &Effects::programStatusTrampoline : nullptr;
    handler.unknown_sequence = c.unknown_sequence ? &Effects::unknownSequenceTrampoline : nullptr;
}

} // namespace terminal::c::terminal
