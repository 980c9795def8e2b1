/*
 * Turns the bytes of a graphics command into a table with one slot per key letter plus a raw
 * payload, then reads that table into typed requests. Bytes enter through feed or feedSlice, a
 * state machine that collects one key or value at a time in a small scratch buffer; finishValue
 * converts a value and files it under its letter. A value is filed only when ',' or ';' follows
 * it, so a string that ends inside a value needs its own finishValue call. The request builders
 * just read the table, and one letter can mean different things to different requests.
 */
#include "kitty/graphics_command.h"

#include <algorithm>
#include <cstring>

namespace terminal::kitty::graphics_command {

namespace {

constexpr bool isDigit(uint8_t c) { return c >= '0' && c <= '9'; }

// A held value as a decimal number: an optional sign, then digits with
// single "_" separators between them. The scratch holds at most 11 bytes,
// so the magnitude cannot overflow 64 bits.
lib::Result<uint32_t> parseNumber(std::span<const uint8_t> s, bool is_signed) {
    size_t i = 0;
    bool negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
        negative = s[i] == '-';
        ++i;
    }
    // Reached by an empty value such as "x=,"; a lone sign never gets here, because finishValue
    // takes it as a character code.
    if (i == s.size()) return lib::Error::InvalidCharacter;
    uint64_t magnitude = 0;
    bool after_digit = false;
    for (; i < s.size(); ++i) {
        const uint8_t c = s[i];
        if (isDigit(c)) {
            magnitude = magnitude * 10 + (c - '0');
            // A separator needs a digit on both sides: "1_000" gives 1000, while "_1", "1_" and
            // "1__0" are refused.
            after_digit = true;
        } else if (c == '_' && after_digit && i + 1 < s.size() && isDigit(s[i + 1])) {
            after_digit = false;
        } else {
            return lib::Error::InvalidCharacter;
        }
    }
    if (is_signed) {
        if (negative) {
            // The negative side reaches one further than the positive. Negating in 64 bits keeps
            // 2147483648 representable until it is narrowed; "-1" ends up stored as 4294967295.
            if (magnitude > uint64_t{2'147'483'648}) return lib::Error::Overflow;
            return static_cast<uint32_t>(static_cast<int32_t>(-static_cast<int64_t>(magnitude)));
        }
        if (magnitude > uint64_t{2'147'483'647}) return lib::Error::Overflow;
        return static_cast<uint32_t>(magnitude);
    }
    // "-0" is zero; any other negative number is out of range.
    if (negative && magnitude != 0) return lib::Error::Overflow;
    if (magnitude > uint64_t{4'294'967'295}) return lib::Error::Overflow;
    return static_cast<uint32_t>(magnitude);
}

} // namespace

lib::Status Parser::finishValue(State next) {
    // The state moves on and the scratch is emptied before the number is checked, so even a failed
    // value leaves the parser at `next`. `held` still views the old bytes, which nothing
    // overwrites before they are parsed.
    state = next;
    const std::span<const uint8_t> held(scratch.data(), scratch_len);
    scratch_len = 0;
    uint32_t value;
    // A single byte that is no digit stands for its character code: "a=T" stores 84, but "q=1"
    // stores 1.
    if (held.size() == 1 && !isDigit(held[0])) {
        value = held[0];
    } else {
        auto parsed = parseNumber(held, isSignedKey(key_letter));
        if (!parsed) return parsed.error();
        value = parsed.value();
    }
    // The slot is looked up after parsing, so a malformed number fails even under a key that has
    // no slot; a well-formed one is dropped. A repeated key overwrites its earlier value.
    const int slot = keySlot(key_letter);
    if (slot < 0) return {};
    values[static_cast<size_t>(slot)] = value;
    present |= uint64_t{1} << slot;
    return {};
}

lib::Status Parser::feed(uint8_t c) {
    switch (state) {
    case State::key:
        if (c == ';') {
            state = State::payload;
        } else if (c == '=') {
            // Only one-byte keys can have a slot, so the value after "ab=" or a bare "=" is passed
            // over.
            if (scratch_len == 1) {
                key_letter = scratch[0];
                state = State::value;
            } else {
                state = State::skip_value;
            }
            scratch_len = 0;
        } else if (scratch_len < kScratchBytes) {
            scratch[scratch_len++] = c;
        } else {
            // A twelfth byte before '=' does not fit the scratch, and the key is given up without
            // an error.
            scratch_len = 0;
            state = State::skip_key;
        }
        return {};
    case State::skip_key:
        if (c == '=') state = State::skip_value;
        return {};
    case State::value:
        if (c == ',') return finishValue(State::key);
        if (c == ';') return finishValue(State::payload);
        if (scratch_len < kScratchBytes) {
            scratch[scratch_len++] = c;
        } else {
            // An overlong value is dropped without an error too, and the key keeps whatever it
            // held before.
            scratch_len = 0;
            state = State::skip_value;
        }
        return {};
    case State::skip_value:
        if (c == ',')
            state = State::skip_key;
        else if (c == ';')
            state = State::payload;
        return {};
    case State::payload:
        // No byte leaves this state, so ',' and ';' are ordinary data here.
        return appendPayload(std::span<const uint8_t>(&c, 1));
    }
    return {};
}

// Appends what fits under the limit, then fails if bytes are left over: the
// same bytes stay as when each byte checks the limit before it is added.
lib::Status Parser::appendPayload(std::span<const uint8_t> bytes) {
    // The comparison comes first so that the subtraction cannot wrap. With a limit of 10, 8 bytes
    // held and 5 arriving, room is 2: two bytes are kept and the call reports OutOfMemory.
    const uint64_t room = payload.len >= payload_limit ? 0 : payload_limit - payload.len;
    const size_t take = static_cast<size_t>(std::min<uint64_t>(room, bytes.size()));
    if (take != 0) {
        if (auto st = payload.append(alloc, bytes.first(take)); !st) return st;
    }
    if (take != bytes.size()) return lib::Error::OutOfMemory;
    return {};
}

lib::Status Parser::feedSlice(std::span<const uint8_t> bytes) {
    size_t i = 0;
    // The state is tested before each byte, since the ';' that opens the payload may lie anywhere
    // in the run; what follows it is appended in one piece.
    while (i < bytes.size() && state != State::payload) {
        if (auto st = feed(bytes[i++]); !st) return st;
    }
    if (i == bytes.size()) return {};
    return appendPayload(bytes.subspan(i));
}

lib::Result<Transmission> Transmission::parse(const Parser &p) {
    Transmission t;
    // An absent key reads 0 and so selects rgba, the same as 32.
    switch (p.get('f')) {
    case 0:
    case 32:
        t.format = Format::rgba;
        break;
    case 24:
        t.format = Format::rgb;
        break;
    case 100:
        t.format = Format::png;
        break;
    default:
        // Parsing goes on with the flag set, so the ids below are filled in even for a format that
        // will be refused.
        t.format = Format::rgba;
        t.unrecognised_format = true;
        break;
    }
    // has() tells an absent key, which keeps the default medium, from an explicit value that
    // matches no case.
    if (p.has('t')) {
        switch (p.get('t')) {
        case 'd':
            t.medium = Medium::direct;
            break;
        case 'f':
            t.medium = Medium::file;
            break;
        case 't':
            t.medium = Medium::temporary_file;
            break;
        case 's':
            t.medium = Medium::shared_memory;
            break;
        default:
            return lib::Error::InvalidFormat;
        }
    }
    if (p.has('o')) {
        if (p.get('o') != 'z') return lib::Error::InvalidFormat;
        t.compression = Compression::zlib_deflate;
    }
    t.width = p.get('s');
    t.height = p.get('v');
    t.size = p.get('S');
    t.offset = p.get('O');
    t.image_id = p.get('i');
    t.image_number = p.get('I');
    t.placement_id = p.get('p');
    t.n_value = p.get('N');
    // Depends on the medium chosen above: "t=f,m=1" gives false.
    t.more_chunks = p.get('m') != 0 && t.medium == Medium::direct;
    return t;
}

lib::Result<Action> parseAction(const Parser &p) {
    // Absence is tested apart from the value, so "a=0" is an error and not a transmit.
    if (!p.has('a')) return Action::transmit;
    switch (p.get('a')) {
    case 't':
        return Action::transmit;
    case 'T':
        return Action::transmit_and_display;
    case 'q':
        return Action::query;
    case 'p':
        return Action::display;
    case 'd':
        return Action::delete_;
    case 'f':
        return Action::transmit_animation_frame;
    case 'a':
        return Action::control_animation;
    case 'c':
        return Action::compose_animation;
    default:
        return lib::Error::InvalidFormat;
    }
}

uint8_t parseQuiet(const Parser &p) {
    const uint32_t q = p.get('q');
    // The comparison is unsigned, so 7 or a letter's code becomes 2.
    return q <= 1 ? static_cast<uint8_t>(q) : 2;
}

DisplayRequest DisplayRequest::parse(const Parser &p) {
    DisplayRequest r;
    r.image_id = p.get('i');
    r.image_number = p.get('I');
    r.placement_id = p.get('p');
    r.x = p.get('x');
    r.y = p.get('y');
    r.width = p.get('w');
    r.height = p.get('h');
    r.x_offset = p.get('X');
    r.y_offset = p.get('Y');
    r.columns = p.get('c');
    r.rows = p.get('r');
    r.parent_id = p.get('P');
    r.parent_placement_id = p.get('Q');
    r.horizontal_offset = p.getSigned('H');
    r.vertical_offset = p.getSigned('V');
    r.z = p.getSigned('z');
    // Only exactly 1 holds the cursor still, whereas any non-zero "U" makes the placement virtual.
    r.cursor_movement = p.get('C') == 1 ? CursorMovement::none : CursorMovement::move;
    r.is_virtual = p.get('U') != 0;
    return r;
}

FrameLoadRequest FrameLoadRequest::parse(const Parser &p) {
    FrameLoadRequest r;
    r.x = p.get('x');
    r.y = p.get('y');
    // "c" and "r" are frame numbers here, not the columns and rows of a display request.
    r.base_frame = p.get('c');
    r.edit_frame = p.get('r');
    r.gap_ms = p.getSigned('z');
    r.background = p.get('Y');
    r.replace = p.get('X') == 1;
    return r;
}

AnimationControlRequest AnimationControlRequest::parse(const Parser &p) {
    AnimationControlRequest r;
    r.image_id = p.get('i');
    r.image_number = p.get('I');
    r.placement_id = p.get('p');
    const uint32_t s = p.get('s');
    // The range check comes before the narrowing; otherwise 257 would be cut to 1 and stop the
    // animation.
    r.state = s >= 1 && s <= 3 ? static_cast<uint8_t>(s) : 0;
    r.frame = p.get('r');
    r.gap_ms = p.getSigned('z');
    r.current_frame = p.get('c');
    r.loops = p.get('v');
    return r;
}

FrameComposeRequest FrameComposeRequest::parse(const Parser &p) {
    FrameComposeRequest r;
    r.image_id = p.get('i');
    r.image_number = p.get('I');
    r.placement_id = p.get('p');
    // "r" names the frame read from and "c" the one written to; swapping them reverses the copy.
    r.source_frame = p.get('r');
    r.destination_frame = p.get('c');
    r.x = p.get('x');
    r.y = p.get('y');
    r.width = p.get('w');
    r.height = p.get('h');
    r.source_x = p.get('X');
    r.source_y = p.get('Y');
    // Any non-zero value replaces, unlike the frame load above, where only 1 does.
    r.replace = p.get('C') != 0;
    return r;
}

lib::Result<DeleteRequest> DeleteRequest::parse(const Parser &p) {
    using S = Selector;
    DeleteRequest r;
    const uint32_t d = p.has('d') ? p.get('d') : 'a';
    const bool lower = d >= 'a' && d <= 'z';
    const bool upper = d >= 'A' && d <= 'Z';
    // Refusing non-letters first lets the switch fold case by plain arithmetic: 'N' is 78, and 78
    // - 65 + 97 gives 110, 'n'.
    if (!lower && !upper) return lib::Error::InvalidFormat;
    r.uppercase = upper;
    switch (lower ? d : d - 'A' + 'a') {
    case 'a':
        r.selector = S::all;
        break;
    case 'i':
        r.selector = S::id;
        r.image_id = p.get('i');
        r.placement_id = p.get('p');
        break;
    case 'n':
        r.selector = S::number;
        // The selector is the letter "n", but the image number itself comes from key "I".
        r.image_number = p.get('I');
        r.placement_id = p.get('p');
        break;
    case 'c':
        r.selector = S::cursor;
        break;
    case 'f':
        r.selector = S::animation_frames;
        // Both ways of naming the image are passed on, and the choice between them is left to the
        // caller.
        r.image_id = p.get('i');
        r.image_number = p.get('I');
        r.frame = p.get('r');
        break;
    case 'p':
        r.selector = S::cell;
        r.x = p.get('x');
        r.y = p.get('y');
        break;
    case 'q':
        r.selector = S::cell_with_z;
        r.x = p.get('x');
        r.y = p.get('y');
        r.z = p.getSigned('z');
        break;
    case 'r':
        r.selector = S::id_range;
        r.x = p.get('x');
        r.y = p.get('y');
        break;
    case 'x':
        r.selector = S::column;
        r.x = p.get('x');
        break;
    case 'y':
        r.selector = S::row;
        r.y = p.get('y');
        break;
    case 'z':
        r.selector = S::z;
        r.z = p.getSigned('z');
        break;
    default:
        // Letters without a selector, such as 'b', end here.
        return lib::Error::InvalidFormat;
    }
    return r;
}

} // namespace terminal::kitty::graphics_command
