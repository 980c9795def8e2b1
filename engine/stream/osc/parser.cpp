/*
 * Reads an OSC string byte by byte and turns it into one command when it ends. next() follows the
 * leading digits through a state table until a ";" opens a capture, which then takes all further
 * bytes; end() picks the sub-parser from the state the digits reached. Numbers the table does not
 * support are kept as raw bytes if unknown_limit allows, and otherwise make the string invalid.
 * Commands may point into the capture and own request lists, so a command must be used before
 * reset(), which frees both and readies the parser for the next string.
 */
#include "stream/osc/parser.h"

#include <array>
#include <cstring>

#include "lib/log.h"
#include "stream/osc/parsers.h"

namespace terminal::osc {

namespace {

using S = Parser::State;

// What ";" does in a number state.
enum class Semi : uint8_t {
    // The number names no command: the unsupported path.
    unsupported,
    // Captures into the inline buffer; a body longer than that makes the string invalid.
    fixed,
    // Colour commands build request lists: refused without an allocator.
    alloc_check,
    // Captures into allocated memory that can grow up to capture_limit, falling back to the inline
    // buffer when memory cannot be had.
    growable,
};

// One row of the table that next() walks, indexed by State.
struct Node {
    // Next state per digit; `start` means none.
    std::array<S, 10> digit;
    Semi semi;
};

// Every row is first set to "no digit continues, ';' is unsupported", and the calls below open
// only the known paths. `start` can serve as "none" because no digit ever leads back to it.
constexpr std::array<Node, Parser::kStateCount> buildTrie() {
    std::array<Node, Parser::kStateCount> t{};
    for (auto &n : t) {
        for (auto &d : n.digit)
            d = S::start;
        n.semi = Semi::unsupported;
    }
    auto at = [&](S s) -> Node & { return t[size_t(s)]; };
    // Assigns consecutive digits from `first` on: digits(S::n2, '1', {S::n21, S::n22}) maps '1' to
    // 21 and '2' to 22. Numbers with gaps between their digits need one call per run.
    auto digits = [&](S from, char first, std::initializer_list<S> to) {
        unsigned d = unsigned(first - '0');
        for (S s : to)
            at(from).digit[d++] = s;
    };
    digits(S::start, '0', {S::n0, S::n1, S::n2, S::n3, S::n4, S::n5, S::n6, S::n7, S::n8, S::n9});
    digits(S::n1, '0',
           {S::n10, S::n11, S::n12, S::n13, S::n14, S::n15, S::n16, S::n17, S::n18, S::n19});
    digits(S::n2, '1', {S::n21, S::n22});
    digits(S::n3, '0', {S::n30});
    digits(S::n5, '2', {S::n52});
    digits(S::n5, '5', {S::n55});
    digits(S::n6, '6', {S::n66});
    digits(S::n7, '2', {S::n72});
    digits(S::n7, '5', {S::n75});
    digits(S::n7, '7', {S::n77});
    digits(S::n9, '9', {S::n99});
    digits(S::n30, '0', {S::n300});
    digits(S::n300, '8', {S::n3008});
    digits(S::n10, '4', {S::n104, S::n105});
    digits(
        S::n11, '0',
        {S::n110, S::n111, S::n112, S::n113, S::n114, S::n115, S::n116, S::n117, S::n118, S::n119});
    digits(S::n13, '3', {S::n133});
    digits(S::n55, '2', {S::n552});
    digits(S::n75, '0', {S::n750});
    digits(S::n750, '1', {S::n7501});
    digits(S::n77, '7', {S::n777});
    digits(S::n133, '7', {S::n1337});
    digits(S::n552, '2', {S::n5522});

    // A state left out of these three lists stays unsupported, so a ";" after it goes to the
    // unknown path even though its digits are in the table.
    for (S s :
         {S::n0, S::n1, S::n2, S::n7, S::n8, S::n9, S::n3008, S::n22, S::n133, S::n777, S::n1337})
        at(s).semi = Semi::fixed;
    for (S s : {S::n4,   S::n5,   S::n10,  S::n11,  S::n12,  S::n13,  S::n14,  S::n15,  S::n16,
                S::n17,  S::n18,  S::n19,  S::n21,  S::n104, S::n105, S::n110, S::n111, S::n112,
                S::n113, S::n114, S::n115, S::n116, S::n117, S::n118, S::n119})
        at(s).semi = Semi::alloc_check;
    for (S s : {S::n52, S::n66, S::n72, S::n99, S::n7501, S::n5522})
        at(s).semi = Semi::growable;
    return t;
}

constexpr std::array<Node, Parser::kStateCount> kTrie = buildTrie();

// Indexed by State, so the order must follow the enum exactly. The names are more than log text:
// unknownOrInvalid writes them back as the digits already consumed, so a number state's name must
// be its digits.
constexpr std::array<std::string_view, Parser::kStateCount> kNames = {
    "start", "invalid", "unknown", "unknown_truncated",
    "0",     "1",       "2",       "3",
    "4",     "5",       "6",       "7",
    "8",     "9",       "30",      "300",
    "3008",  "10",      "11",      "12",
    "13",    "14",      "15",      "16",
    "17",    "18",      "19",      "21",
    "22",    "52",      "55",      "66",
    "72",    "75",      "750",     "7501",
    "77",    "99",      "104",     "105",
    "110",   "111",     "112",     "113",
    "114",   "115",     "116",     "117",
    "118",   "119",     "133",     "552",
    "777",   "1337",    "5522",
};

// Leaves out 21, which also needs an allocator but has a parser of its own in dispatch(). The
// range tests rely on consecutive enum values.
bool isColorState(S s) {
    return s == S::n4 || s == S::n5 || (s >= S::n10 && s <= S::n19) || s == S::n104 ||
           s == S::n105 || (s >= S::n110 && s <= S::n119);
}

// Prefixes of supported numbers that name no command themselves.
bool isBarePrefix(S s) {
    // States such as n10 or n13 also lead on to longer numbers, but they are commands in their own
    // right and so do not belong here.
    switch (s) {
    case S::n3:
    case S::n6:
    case S::n30:
    case S::n300:
    case S::n55:
    case S::n75:
    case S::n750:
    case S::n77:
    case S::n552:
        return true;
    default:
        return false;
    }
}

// Stops at SIZE_MAX instead of wrapping to a small capacity.
size_t saturatingDouble(size_t v) { return v > SIZE_MAX / 2 ? SIZE_MAX : v * 2; }

} // namespace

const uint8_t kEmptyString[1] = {0};

std::string_view Parser::stateName(State s) { return kNames[size_t(s)]; }

// On failure buf_, cap_ and len_ are unchanged, so the bytes captured so far stay usable. When
// remap gives null, the old block is freed only after its contents have been copied.
bool Parser::Capture::grow(size_t new_cap) {
    const auto &a = *alloc_;
    void *p = nullptr;
    if (cap_ == 0) {
        p = a.alloc(new_cap, 0);
    } else {
        p = a.remap(buf_, cap_, 0, new_cap);
        if (p == nullptr) {
            p = a.alloc(new_cap, 0);
            if (p == nullptr) return false;
            std::memcpy(p, buf_, len_);
            a.free(buf_, cap_, 0);
        }
    }
    if (p == nullptr) return false;
    buf_ = static_cast<uint8_t *>(p);
    cap_ = new_cap;
    return true;
}

// The limit is tested first, so a full capture never tries to grow. A fixed capture needs no
// capacity test because startFixed keeps its limit within the inline buffer. Running out of memory
// is reported as overflow, just like reaching the limit.
Parser::WriteResult Parser::Capture::writeByte(uint8_t b) {
    if (len_ >= limit_) return WriteResult::overflow;
    if (storage_ == Storage::growable && len_ == cap_) {
        const uint64_t want = saturatingDouble(cap_ == 0 ? 1 : cap_);
        if (!grow(size_t(want < limit_ ? want : limit_))) return WriteResult::overflow;
    }
    buf_[len_++] = b;
    return WriteResult::ok;
}

// Stores what fits and reports overflow if anything was left out: with limit 10 and length 8, a
// 5-byte run stores 2 bytes. Relies on len_ never passing limit_, since `room` is an unsigned
// difference.
Parser::WriteResult Parser::Capture::writeSlice(std::span<const uint8_t> bytes) {
    const uint64_t room = limit_ - len_;
    const size_t n = bytes.size() < room ? bytes.size() : size_t(room);
    if (storage_ == Storage::growable && len_ + n > cap_) {
        // Doubling keeps repeated growth rare; the run's own size takes over when it is larger,
        // and the limit caps both.
        size_t want = saturatingDouble(cap_);
        if (want < len_ + n) want = len_ + n;
        if (want > limit_) want = size_t(limit_);
        // A run the capture cannot take whole stores none of its bytes.
        if (!grow(want)) return WriteResult::overflow;
    }
    if (n != 0) std::memcpy(buf_ + len_, bytes.data(), n);
    len_ += n;
    return bytes.size() > room ? WriteResult::overflow : WriteResult::ok;
}

void Parser::startFixed(uint64_t limit) {
    capture_ = Capture{};
    capture_.buf_ = inline_;
    capture_.cap_ = kInlineBytes;
    capture_.limit_ = limit < kInlineBytes ? limit : kInlineBytes;
    has_capture_ = true;
}

// Without an allocator, or when the first allocation fails, the string is still captured, only in
// the inline buffer and bounded by its size.
void Parser::startGrowable() {
    if (!alloc) {
        startFixed(kInlineBytes);
        return;
    }
    const size_t initial = size_t(capture_limit < kInlineBytes ? capture_limit : kInlineBytes);
    uint8_t *buf = nullptr;
    // With a capture_limit of 0 nothing is allocated, and the first byte written overflows.
    if (initial != 0) {
        buf = static_cast<uint8_t *>(alloc->alloc(initial, 0));
        if (buf == nullptr) {
            startFixed(kInlineBytes);
            return;
        }
    }
    capture_ = Capture{};
    capture_.buf_ = buf;
    capture_.cap_ = initial;
    capture_.limit_ = capture_limit;
    // Points at the allocator stored inside the parser, so that one must stay in place until the
    // capture is released.
    capture_.alloc_ = &*alloc;
    capture_.storage_ = Capture::Storage::growable;
    has_capture_ = true;
}

// Frees the grown capture and whatever list the command owns, chosen by its kind. The size and
// alignment given for the kitty colour array must match what RequestArray allocated it with, and
// the size is taken from capacity, not from len.
void Parser::release() {
    if (has_capture_ && capture_.storage_ == Capture::Storage::growable && capture_.cap_ > 0)
        capture_.alloc_->free(capture_.buf_, capture_.cap_, 0);
    if (alloc) {
        if (command.kind == Kind::color_operation) {
            command.color_operation.requests.deinit(*alloc);
        } else if (command.kind == Kind::kitty_color_report &&
                   command.kitty_color_report.capacity > 0) {
            alloc->free(command.kitty_color_report.requests,
                        command.kitty_color_report.capacity * 12, 2);
        }
    }
}

// release() has to run first, because it finds the memory through the capture and the command,
// which are wiped next. The zeroed command has the `invalid` kind.
void Parser::reset() {
    release();
    has_capture_ = false;
    capture_ = Capture{};
    std::memset(static_cast<void *>(&command), 0, sizeof(command));
    state = State::start;
}

// For an unknown string, overflow keeps the bytes stored so far and pins the limit there, so no
// later byte can slip in after a gap. For a known number a cut body would be misread, so the whole
// string becomes invalid.
void Parser::overflow() {
    switch (state) {
    case State::unknown:
        capture_.limit_ = capture_.len_;
        state = State::unknown_truncated;
        return;
    case State::unknown_truncated:
        return;
    default:
        state = State::invalid;
        return;
    }
}

// Switches to raw capture once the number turns out to be unsupported. The digits were only
// tracked as a state, so they are written back first: after "12", an "x" leaves "12x" in the
// capture. With unknown_limit 0 the string is dropped instead.
void Parser::unknownOrInvalid(uint8_t b, bool write_byte) {
    if (unknown_limit == 0) {
        state = State::invalid;
        return;
    }
    // Has to be read before the state changes to `unknown`, or the digits would be lost.
    const std::string_view prefix = state == State::start ? std::string_view() : stateName(state);
    state = State::unknown;
    if (unknown_limit > kInlineBytes && alloc) {
        auto *buf = static_cast<uint8_t *>(alloc->alloc(kInlineBytes, 0));
        if (buf != nullptr) {
            capture_ = Capture{};
            capture_.buf_ = buf;
            capture_.cap_ = kInlineBytes;
            capture_.limit_ = unknown_limit;
            capture_.alloc_ = &*alloc;
            capture_.storage_ = Capture::Storage::growable;
            has_capture_ = true;
        } else {
            startFixed(kInlineBytes);
        }
    } else {
        startFixed(unknown_limit);
    }
    if (capture_.writeSlice({reinterpret_cast<const uint8_t *>(prefix.data()), prefix.size()}) ==
        WriteResult::overflow) {
        overflow();
        return;
    }
    if (write_byte && capture_.writeByte(b) == WriteResult::overflow) overflow();
}

// For "52;c;" the '5' and '2' lead to n52, the first ";" opens the capture, and "c;" is stored.
// Once a capture exists the table is no longer consulted, so later digits and ";" are plain data.
// An invalid string ignores everything until reset().
void Parser::next(uint8_t b) {
    if (state == State::invalid) return;
    if (has_capture_) {
        if (capture_.writeByte(b) == WriteResult::overflow) overflow();
        return;
    }
    const Node &node = kTrie[size_t(state)];
    if (b >= '0' && b <= '9') {
        const State to = node.digit[b - '0'];
        // No longer number starts this way: "23" reaches n2, finds no step for '3' and becomes
        // unknown with "23" captured.
        if (to != State::start)
            state = to;
        else
            unknownOrInvalid(b, true);
        return;
    }
    if (b != ';') {
        unknownOrInvalid(b, true);
        return;
    }
    switch (node.semi) {
    case Semi::unsupported:
        unknownOrInvalid(b, true);
        return;
    case Semi::fixed:
        startFixed(kInlineBytes);
        return;
    case Semi::alloc_check:
        // Refusing at the ";" means the body is skipped and never captured.
        if (!alloc) {
            log::emit(log::Level::warn, "osc", [&](log::Message &m) {
                m.text("An allocator is required to process OSC ")
                    .text(stateName(state))
                    .text(" but none was provided.");
            });
            state = State::invalid;
            return;
        }
        startFixed(kInlineBytes);
        return;
    case Semi::growable:
        startGrowable();
        return;
    }
}

// The added 0 counts towards len_ and needs a free byte below the limit, so a body that fills the
// capture exactly cannot be terminated and this returns false.
bool Parser::terminate() { return has_capture_ && capture_.writeByte(0) == WriteResult::ok; }

// The data is not copied: it points into the capture and is valid until reset().
Command *Parser::buildUnknown(std::optional<uint8_t> terminator) {
    command.kind = Kind::unknown;
    command.unknown.data = has_capture_ ? Bytes{capture_.buf_, capture_.len_} : emptyBytes();
    command.unknown.truncated = state == State::unknown_truncated;
    command.unknown.terminator = terminatorOf(terminator);
    return &command;
}

// Returns null when there is no command to carry out. Otherwise the result is the parser's own
// command record, which the next reset() wipes.
Command *Parser::end(std::optional<uint8_t> terminator) {
    // CAN and SUB cancel a control string, so whatever was collected is dropped.
    if (terminator && (*terminator == 0x18 || *terminator == 0x1A)) return nullptr;
    switch (state) {
    case State::start:
    case State::invalid:
        return nullptr;
    case State::unknown:
    case State::unknown_truncated:
        return buildUnknown(terminator);
    default:
        break;
    }
    // The string ended right after digits such as "30", before any ";" could send it to the
    // unknown path, so that step is made here with no extra byte to write. The state is invalid
    // afterwards only if unknown_limit is 0.
    if (isBarePrefix(state)) {
        unknownOrInvalid(0, false);
        if (state == State::invalid) return nullptr;
        return buildUnknown(terminator);
    }
    if (isColorState(state)) {
        // next() checks for an allocator only at the ";", and a string such as "104" can end
        // without one, so the check is needed again before color::parse dereferences it.
        if (!alloc) return reject();
        return parsers::color::parse(*this, terminator);
    }
    return dispatch(terminator);
}

// Can be reached without a capture, for instance when the string is just "66", so a sub-parser
// that needs a body must check capturing() itself.
Command *Parser::dispatch(std::optional<uint8_t> terminator) {
    namespace ps = parsers;
    switch (state) {
    case State::n0:
    case State::n2:
        return ps::wholeText(*this, Kind::window_title);
    case State::n1:
        return ps::change_window_icon::parse(*this);
    case State::n7:
        return ps::report_pwd::parse(*this);
    case State::n8:
        return ps::hyperlink::parse(*this);
    case State::n9:
        return ps::osc9::parse(*this);
    case State::n21:
        return ps::kitty_color::parse(*this, terminator);
    case State::n22:
        return ps::mouse_shape::parse(*this);
    case State::n52:
        return ps::clipboard_operation::parse(*this, terminator);
    case State::n66:
        return ps::kitty_text_sizing::parse(*this);
    case State::n72:
        return ps::kitty_dnd_protocol::parse(*this, terminator);
    case State::n99:
        return ps::kitty_desktop_notification::parse(*this, terminator);
    case State::n133:
        return ps::semantic_prompt::parse(*this);
    case State::n777:
        return ps::rxvt_extension::parse(*this);
    case State::n1337:
        return ps::iterm2::parse(*this);
    case State::n3008:
        return ps::hierarchical_context::parse(*this);
    case State::n5522:
        return ps::kitty_clipboard_protocol::parse(*this, terminator);
    case State::n7501:
        return ps::program_status::parse(*this, terminator);
    default:
        // Every number state is a colour command, a bare prefix or listed
        // above.
        return reject();
    }
}

} // namespace terminal::osc
