// The byte-stream driver: decodes UTF-8, recognises control sequences and
// hands every effect to its handler as one Action, synchronously and in
// input order.
//
// The handler is a template parameter; it must offer
//   void vt(const terminal::stream::Action&);
//   void vtPrintAscii(std::span<const uint8_t> run);   // bytes 0x20-0x7F
// and may offer, for the short words between sequences,
//   static constexpr size_t kShortAsciiMax;
//   void vtPrintAsciiShort(const uint8_t *p, size_t len);
// which gets runs of at most kShortAsciiMax bytes with kShortAsciiMax bytes
// readable at `p`, and
//   void vtCarriageReturnLineFeed();
// which has the effect of carriage_return then linefeed, for the CR LF pair
// between sequences, and
//   void vtSgrReset();
//   void vtSgrIndexed(uint16_t which, uint16_t index);
//   void vtSgrDirect(uint16_t which, uint16_t r, uint16_t g, uint16_t b);
// which have the effect of set_attributes with the list 0, with which;5;index
// and with which;2;r;g;b (which is 38, 48 or 58), for the SGR forms sent per
// word or per cell.
//
// consumeInput is written for speed: ground text goes through the vector
// decoder and is handed over in runs, the common CSI shapes and OSC/APC
// payloads are consumed in bulk, and only the remaining bytes take the
// one-byte step nextNonUtf8. Everything the loop does itself leaves the
// parser record exactly as the table path would. Nothing is flushed at the
// end of a write: a character or a sequence may be split at any byte.
//
// A stream belongs to one thread. The only process-wide state it touches is
// the once-only diagnostics table, claimed by compare-and-swap.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>
#include <type_traits>
#include <utility>

#include "stream/action.h"
#include "stream/continuation.h"
#include "stream/diagnostics.h"
#include "stream/osc/parser.h"
#include "stream/parser.h"
#include "stream/scan.h"
#include "stream/utf8_dfa.h"
#include "stream/utf8_simd.h"
#include "terminal/modes.h"
#include "terminal/mouse.h"

namespace terminal::stream {

template <class Handler> class Stream {
  public:
    static constexpr size_t kChunkBytes = 4096;
    static constexpr uint8_t kEsc = 0x1B;

    template <class... Args>
    explicit Stream(Args &&...args) : handler(std::forward<Args>(args)...) {}
    Stream(const Stream &) = delete;
    Stream &operator=(const Stream &) = delete;

    Handler handler;
    // Colour commands and large payloads need an allocator: the C heap until
    // the owner hands over its own.
    osc::Parser osc{lib::allocator::Allocator::cHeap()};
    Parser parser;
    uint32_t utf8_codepoint = 0;
    uint8_t utf8_state = utf8dfa::kAccept;
    // What the last write left unfinished; off until the owner sets a
    // maximum.
    stream_continuation::Tracker continuation;

    // 0 turns tracking off; above 0 sets the most bytes held, turning
    // tracking on with a first buffer from `alloc` when it was off.
    void setContinuationMaxBytes(const lib::allocator::Allocator &alloc, uint64_t max_bytes) {
        continuation.setMaximum(alloc, max_bytes, parser.state == Parser::State::ground,
                                utf8_state != utf8dfa::kAccept);
    }
    // Called by the owner after each whole write (an empty one too) and
    // after a replay, while tracking is on.
    void trackContinuation(std::span<const uint8_t> bytes) {
        continuation.track(bytes, parser.state == Parser::State::ground,
                           utf8_state != utf8dfa::kAccept);
    }
    // ContinuationDisabled, ContinuationUnavailable or the writer's failure.
    [[nodiscard]] lib::Status writeContinuation(lib::Writer &out) const {
        return continuation.write(out);
    }

    void consumeInput(std::span<const uint8_t> bytes) {
        // A handler may refuse input that reaches it from inside one of its
        // own effects: the action in progress still reads the stream's
        // buffers.
        if constexpr (requires(Handler & h) { h.acceptsInput(); })
            if (!handler.acceptsInput()) return;
        const uint8_t *p = bytes.data();
        size_t left = bytes.size();
        while (left > 0) {
            size_t n = left < kChunkBytes ? left : kChunkBytes;
            consumeChunk(p, n);
            p += n;
            left -= n;
        }
    }
    void consumeInput(std::string_view text) {
        consumeInput(
            std::span<const uint8_t>(reinterpret_cast<const uint8_t *>(text.data()), text.size()));
    }

    // The reference step: every byte through the scalar decoder in ground
    // and through the parser table elsewhere, with none of the fast paths.
    // The main loop must have exactly its effect; tests compare the two.
    void stepReference(uint8_t b) {
        if (utf8_state != utf8dfa::kAccept || parser.state == Parser::State::ground) {
            scalarByte(b);
            return;
        }
        tableStep(b);
    }

    // The one-byte step for every byte the main loop does not handle itself.
    void nextNonUtf8(uint8_t b) {
        using S = Parser::State;
        switch (parser.state) {
        case S::escape:
            if (b == '[') {
                parser.state = S::csi_entry;
                return;
            }
            break;
        case S::csi_param:
            if (b == ';' || b == ':') {
                parser.param(b);
                return;
            }
            if (b == 0x18 || b == 0x1A) {
                parser.state = S::ground;
                return;
            }
            if (b == 0x19 || (b >= 0x10 && b <= 0x17) || (b >= 0x1C && b <= 0x1F)) return;
            if (b <= 0x0F) {
                executeC0(b);
                return;
            }
            if (b == 0x7F) return;
            if (b >= '0' && b <= '9') {
                if (parser.param_count < Parser::kMaxParams) parser.param(b);
                return;
            }
            if (b >= 0x40 && b <= 0x7E) {
                csiDispatchFinal(b);
                return;
            }
            break;
        case S::csi_entry:
            if (csiEntryFast(b)) return;
            break;
        default:
            break;
        }
        tableStep(b);
    }

    // The final byte of a CSI whose parameters the loop read itself.
    void csiDispatchFinal(uint8_t final) {
        parser.state = Parser::State::ground;
        if (!parser.commitParams()) return;
        Csi csi = parser.csiRecord(final);
        if (final != 'm' && csi.colon_mask != 0) {
            warnCsi("CSI colon or mixed separators only allowed for 'm' command, got: ", csi);
            return;
        }
        csiDispatch(csi);
    }

    void csiDispatch(const Csi &csi);
    void escDispatch(const Esc &esc);
    void executeC0(uint8_t b);

  private:
    using S = Parser::State;

    void emit(Tag tag) {
        Action a{tag};
        handler.vt(a);
    }
    // The same actions with the tag known here: the handler's dispatch folds
    // to the one call it makes and the record is never built in memory. The
    // emitters above take the tag at run time, so each of them clears the
    // whole record before the dispatch even when the handler reads one field.
    template <Tag T> [[gnu::always_inline]] void emitOf() {
        Action a{T};
        handler.vt(a);
    }
    template <Tag T> [[gnu::always_inline]] void emitCountOf(uint16_t count) {
        Action a{T};
        a.count = count;
        handler.vt(a);
    }
    template <Tag T> [[gnu::always_inline]] void emitFlagOf(bool flag) {
        Action a{T};
        a.flag = flag;
        handler.vt(a);
    }
    void emitCount(Tag tag, uint16_t count) {
        Action a{tag};
        a.count = count;
        handler.vt(a);
    }
    void emitMode(Tag tag, modes::ModeId mode) {
        Action a{tag};
        a.mode = mode;
        handler.vt(a);
    }
    void emitFlag(Tag tag, bool flag) {
        Action a{tag};
        a.flag = flag;
        handler.vt(a);
    }
    void emitValue(Tag tag, uint32_t value) {
        Action a{tag};
        a.value = value;
        handler.vt(a);
    }
    void invokeCharset(Bank bank, CharsetSlot slot, bool locking) {
        Action a{Tag::invoke_charset};
        a.bank = bank;
        a.slot = slot;
        a.flag = locking;
        handler.vt(a);
    }

    void consumeChunk(const uint8_t *p, size_t n) {
        uint32_t cps[kChunkBytes];
        // Where the decoder saw control code points among them.
        uint16_t controls[kChunkBytes];
        size_t i = 0;
        while (i < n) {
            if (utf8_state != utf8dfa::kAccept) {
                // A character left open by the previous chunk or write.
                while (i < n && utf8_state != utf8dfa::kAccept)
                    scalarByte(p[i++]);
                continue;
            }
            if (parser.state != S::ground) {
                i = outsideGround(p, i, n);
                continue;
            }
            if (p[i] == kEsc) {
                i = groundEscape(p, i, n);
                continue;
            }
            // A lone C0 control (line ends between sequences) goes through
            // the C0 table as the decoder's ASCII walk would send it.
            if (p[i] < 0x20) {
                i = groundControl(p, i, n);
                continue;
            }
            // One printable character between two sequences (a colour
            // change before every cell): the run and the sequence after it
            // as the short-run path below would take them.
            if (n - i >= 2 && p[i + 1] == kEsc && p[i] < 0x80) {
                printShortAscii(p + i, 1, n - i);
                i = groundEscape(p, i + 1, n);
                continue;
            }
            // A short printable run (the text between sequences) ending in
            // ESC or a C0 control is handed over without the vector decoder;
            // it is exactly what the decoder and the C0 walk would do.
            if (size_t j = scan::shortPrintable(p + i, n - i); j != 0) {
                printShortAscii(p + i, j, n - i);
                i += j;
                // The parser and the decoder are still at rest, so the
                // sequence that follows the text is taken up at once.
                if (i < n) {
                    if (p[i] != kEsc)
                        i = groundControl(p, i, n);
                    else
                        i = groundEscape(p, i, n);
                }
                continue;
            }
            uint64_t count = 0;
            uint64_t control_count = 0;
            bool ascii_only = true;
            size_t used = size_t(rezeded::utf8::decodeUntilControlSeqMarked(
                p + i, n - i, cps, &count, &ascii_only, controls, &control_count));
            if (ascii_only)
                printAscii(p + i, used);
            else
                printCodepoints(cps, size_t(count), controls, size_t(control_count));
            i += used;
            if (i < n && p[i] != kEsc) {
                // A valid but unfinished character ends the chunk.
                while (i < n)
                    scalarByte(p[i++]);
            }
        }
    }

    // A run of `len` printable ASCII bytes with `readable` bytes in the
    // chunk from its start: a word short enough, with the handler's window
    // readable, goes to the handler's short-run entry when it has one.
    [[gnu::always_inline]] void printShortAscii(const uint8_t *p, size_t len, size_t readable) {
        if constexpr (requires(Handler & h) {
                          h.vtPrintAsciiShort(p, len);
                          Handler::kShortAsciiMax;
                      }) {
            if (len <= Handler::kShortAsciiMax && readable >= Handler::kShortAsciiMax) {
                handler.vtPrintAsciiShort(p, len);
                return;
            }
        }
        handler.vtPrintAscii(std::span<const uint8_t>(p, len));
    }

    // A C0 control other than ESC in ground with the decoder at rest; a
    // line end, the commonest pair, goes without the C0 switch. Returns the
    // next position.
    [[gnu::always_inline]] size_t groundControl(const uint8_t *p, size_t i, size_t n) {
        if (p[i] == '\r' && n - i >= 2 && p[i + 1] == '\n') {
            if constexpr (requires(Handler & h) { h.vtCarriageReturnLineFeed(); }) {
                handler.vtCarriageReturnLineFeed();
            } else {
                emitOf<Tag::carriage_return>();
                emitOf<Tag::linefeed>();
            }
            return i + 2;
        }
        executeC0(p[i]);
        return i + 1;
    }

    // ESC in ground with the decoder at rest: ESC '[' and a digit or a
    // final byte go straight into the parameter loop or the dispatch, as
    // the one-byte steps would have gone. Returns the next position.
    [[gnu::always_inline]] size_t groundEscape(const uint8_t *p, size_t i, size_t n) {
        // ESC '[' and a digit or a final byte: straight into the
        // parameter loop or the dispatch, as the one-byte steps
        // would have gone.
        if (n - i >= 3 && p[i + 1] == '[') {
            const uint8_t c = p[i + 2];
            if (unsigned(c) - '0' <= 9) {
                return csiFresh(p, i + 2, n);
            }
            parser.clear();
            if (c >= 0x40 && c <= 0x7E) {
                // No parameters (a bare erase, home, a reset of the
                // attributes or the margins): the record is already as the
                // dispatch would leave it.
                csiHot(c, 0, 0);
                return i + 3;
            }
            parser.state = S::csi_entry;
            return i + 2;
        }
        parser.clear();
        parser.state = S::escape;
        return i + 1;
    }

    // Bytes outside ground until the parser is back there or the chunk ends.
    size_t outsideGround(const uint8_t *p, size_t i, size_t n) {
        while (i < n && parser.state != S::ground) {
            uint8_t b = p[i];
            switch (parser.state) {
            case S::escape:
                ++i;
                if (b == '[')
                    parser.state = S::csi_entry;
                else
                    nextNonUtf8(b);
                break;
            case S::csi_entry:
                if (b >= '0' && b <= '9') {
                    // The parameter loop reads the first digit too; the
                    // record was cleared on entry.
                    parser.state = S::csi_param;
                    break;
                }
                ++i;
                if (!csiEntryFast(b)) nextNonUtf8(b);
                break;
            case S::csi_param:
                i = csiParams(p, i, n);
                break;
            case S::osc_string: {
                i += consumeOscString(p + i, n - i);
                if (i == n) break;
                b = p[i++];
                if (b == kEsc) {
                    oscEnd(b);
                    parser.clear();
                    parser.state = S::escape;
                } else if (b == 0x07) {
                    parser.state = S::ground;
                    oscEnd(b);
                } else {
                    nextNonUtf8(b);
                }
                break;
            }
            case S::sos_pm_apc_string: {
                i += consumeApcString(p + i, n - i);
                if (i == n) break;
                b = p[i++];
                if (b == 0x9C) {
                    parser.state = S::ground;
                    emitFlag(Tag::apc_end, true);
                } else if (b == kEsc) {
                    parser.clear();
                    parser.state = S::escape;
                    emitFlag(Tag::apc_end, true);
                } else {
                    nextNonUtf8(b);
                }
                break;
            }
            default:
                ++i;
                nextNonUtf8(b);
                break;
            }
        }
        return i;
    }

    // The CSI parameter loop with the record's counters held locally. Whole
    // digit fields are read eight bytes at a time: SGR and cursor motion are
    // mostly parameters, and a byte loop mispredicts at every field end.
    size_t csiParams(const uint8_t *p, size_t i, size_t n) {
        static constexpr uint32_t kPow10[8] = {1, 10, 100, 1000, 10000, 100000, 1000000, 10000000};
        uint16_t acc = parser.accumulator;
        uint8_t digits = parser.digits;
        uint8_t count = parser.param_count;
        uint32_t colons = parser.colon_mask;
        auto writeBack = [&] {
            parser.accumulator = acc;
            parser.digits = digits;
            parser.param_count = count;
            parser.colon_mask = colons;
        };
        while (i < n) {
            if (n - i >= 8) {
                uint64_t word;
                std::memcpy(&word, p + i, 8);
                const uint64_t u = word ^ 0x3030303030303030ull;
                // High bit of each byte that is not a digit; carries only
                // spill past the first such byte, which is all we read.
                const uint64_t other = ((u + 0x7676767676767676ull) | u) & 0x8080808080808080ull;
                if (other != 0) {
                    const unsigned len = unsigned(__builtin_ctzll(other)) >> 3;
                    if (len != 0) {
                        uint64_t v = u << (8 * (8 - len));
                        v = (v * 2561) >> 8;
                        v = ((v & 0x00FF00FF00FF00FFull) * 6553601) >> 16;
                        v = ((v & 0x0000FFFF0000FFFFull) * 42949672960001ull) >> 32;
                        uint64_t total = uint64_t(acc) * kPow10[len] + (v & 0xFFFFFFFFu);
                        acc = total > 65535 ? uint16_t(65535) : uint16_t(total);
                        digits = 1;
                        i += len;
                    }
                    const uint8_t b = p[i++];
                    if (b == ';' || b == ':') {
                        if (count < Parser::kMaxParams) {
                            parser.params[count] = acc;
                            if (b == ':') colons |= 1u << count;
                            ++count;
                            acc = 0;
                            digits = 0;
                        }
                        continue;
                    }
                    writeBack();
                    if (b >= 0x40 && b <= 0x7E)
                        csiDispatchFinal(b);
                    else
                        nextNonUtf8(b);
                    return i;
                }
            }
            uint8_t b = p[i++];
            unsigned d = unsigned(b) - '0';
            if (d <= 9) {
                acc = Parser::saturatingDigit(acc, d);
                digits = 1;
                continue;
            }
            if (b == ';' || b == ':') {
                if (count < Parser::kMaxParams) {
                    parser.params[count] = acc;
                    if (b == ':') colons |= 1u << count;
                    ++count;
                    acc = 0;
                    digits = 0;
                }
                continue;
            }
            writeBack();
            if (b >= 0x40 && b <= 0x7E)
                csiDispatchFinal(b);
            else
                nextNonUtf8(b);
            return i;
        }
        writeBack();
        return i;
    }

    // ESC '[' followed by a digit: the whole parameter list is classified 16
    // bytes at once, every field is read on its own (one field's length does
    // not delay the next) and the record is written once at the end. The
    // final byte is looked at first: a program's output varies most in which
    // sequence comes next, and each final has its usual shape (two fields
    // for a position, one for a count), so with the shape tested under each
    // final that test is predicted and the switch is the one guess per
    // sequence.
    [[gnu::always_inline]] size_t csiFresh(const uint8_t *p, size_t i, size_t n) {
#if defined(__SSE2__)
        if (n - i >= 24) {
            if (const size_t k = sgrLead(p + i); k != 0) return i + k;
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + i));
            // Parameter bytes are 0x30-0x3B: the digits, ':' and ';'.
            const __m128i x = _mm_sub_epi8(v, _mm_set1_epi8('0'));
            const unsigned param =
                unsigned(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_min_epu8(x, _mm_set1_epi8(11)), x)));
            // ':' | 1 is ';', so one compare finds both separators.
            const unsigned sep = unsigned(_mm_movemask_epi8(
                _mm_cmpeq_epi8(_mm_or_si128(v, _mm_set1_epi8(1)), _mm_set1_epi8(';'))));
            const unsigned end = unsigned(__builtin_ctz(~param | 0x10000u));
            const uint8_t b = p[i + end];
            if (end < 16 && b >= 0x40 && b <= 0x7E) {
                const uint8_t *q = p + i;
                const unsigned seps = sep & ((1u << end) - 1);
                parser.state = S::ground;
                parser.intermediate_count = 0;
                parser.accumulator = 0;
                parser.digits = 0;
                switch (finalOrEighth(q)) {
                case '0':
                case '1':
                case '2':
                case '3':
                case '4':
                case '5':
                case '6':
                case '7':
                case '8':
                case '9':
                case ':':
                case ';':
                case 'm':
                    // Lists of eight parameter bytes or more come by their
                    // eighth byte: mostly colours, so SGR has one target
                    // however long its list, and the rare other final takes
                    // the dispatch.
                    if (b != 'm') {
                        csiFields(q, end, seps, v, b);
                        break;
                    }
                    csiSgr(q, end, seps, v);
                    break;
                case 'H':
                case 'f':
                    // Row and column; a colon or a third field goes to the
                    // dispatch, which refuses them.
                    if ((seps & (seps - 1)) == 0 && (colonMask(v) & seps) == 0) {
                        uint16_t row, col;
                        unsigned count;
                        if (seps == 0) {
                            row = fieldValue(q, end);
                            col = 1;
                            count = 1;
                        } else {
                            const unsigned pos0 = unsigned(__builtin_ctz(seps));
                            const unsigned len1 = end - pos0 - 1;
                            row = fieldValue(q, pos0);
                            col = fieldValue(q + pos0 + 1, len1);
                            parser.params[1] = col;
                            count = 1 + unsigned(len1 != 0);
                            if (len1 == 0) col = 1;
                        }
                        parser.params[0] = row;
                        recordFields(count, 0);
                        Action a{Tag::cursor_pos};
                        a.row = row;
                        a.col = col;
                        handler.vt(a);
                        break;
                    }
                    csiFields(q, end, seps, v, b);
                    break;
                case 'A':
                case 'k':
                    csiCount<Tag::cursor_up>(q, end, seps, v, b);
                    break;
                case 'B':
                    csiCount<Tag::cursor_down>(q, end, seps, v, b);
                    break;
                case 'C':
                    csiCount<Tag::cursor_right>(q, end, seps, v, b);
                    break;
                case 'D':
                case 'j':
                    csiCount<Tag::cursor_left>(q, end, seps, v, b);
                    break;
                case 'G':
                case '`':
                    csiCount<Tag::cursor_col>(q, end, seps, v, b);
                    break;
                case 'd':
                    csiCount<Tag::cursor_row>(q, end, seps, v, b);
                    break;
                case 'L':
                    csiCount<Tag::insert_lines>(q, end, seps, v, b);
                    break;
                case 'M':
                    csiCount<Tag::delete_lines>(q, end, seps, v, b);
                    break;
                case 'P':
                    csiCount<Tag::delete_chars>(q, end, seps, v, b);
                    break;
                case 'X':
                    csiCount<Tag::erase_chars>(q, end, seps, v, b);
                    break;
                case 'K':
                case 'J':
                    if (seps == 0) {
                        const uint16_t which = fieldValue(q, end);
                        parser.params[0] = which;
                        recordFields(1, 0);
                        if (which <= 2) {
                            if (b == 'K') {
                                if (which == 0) emitFlagOf<Tag::erase_line_right>(false);
                                if (which == 1) emitFlagOf<Tag::erase_line_left>(false);
                                if (which == 2) emitFlagOf<Tag::erase_line_complete>(false);
                            } else {
                                if (which == 0) emitFlagOf<Tag::erase_display_below>(false);
                                if (which == 1) emitFlagOf<Tag::erase_display_above>(false);
                                if (which == 2) emitFlagOf<Tag::erase_display_complete>(false);
                            }
                            break;
                        }
                        csiGeneral(b, 1, 0);
                        break;
                    }
                    csiFields(q, end, seps, v, b);
                    break;
                default:
                    csiFields(q, end, seps, v, b);
                    break;
                }
                return i + end + 1;
            }
            // SGR with sixteen parameter bytes, a direct colour of three
            // three-digit values: read here as well, the final being the
            // byte after the sixteen classified.
            if (end == 16 && b == 'm') {
                parser.state = S::ground;
                parser.intermediate_count = 0;
                parser.accumulator = 0;
                parser.digits = 0;
                csiSgr(p + i, 16, sep, v);
                return i + 17;
            }
        }
#endif
        parser.clear();
        parser.state = S::csi_param;
        return csiParams(p, i, n);
    }

#if defined(__SSE2__)
    // For a list found to end within the 16 bytes at q: its final byte when
    // that is among the first eight, else the eighth byte (a parameter
    // byte). Read from one 8-byte word as the first byte with bit 6 set
    // (parameter bytes are 0x30-0x3B), without the vector classification:
    // the switch on it mispredicts whenever a program's next sequence
    // differs from its last, and the time to find that out is the time to
    // compute the operand, here some ten cycles shorter than through the
    // byte loaded at the classified end. No branch: list lengths vary as
    // much as the sequences do.
    [[gnu::always_inline]] static uint8_t finalOrEighth(const uint8_t *q) {
        uint64_t w;
        std::memcpy(&w, q, 8);
        // The top bit stands in for the eighth byte when no byte has bit 6.
        const uint64_t marks = (w & 0x4040404040404040ull) | (uint64_t{1} << 63);
        return uint8_t(w >> (unsigned(__builtin_ctzll(marks)) & 56u));
    }

    // Positions of ':' among the 16 bytes classified.
    [[gnu::always_inline]] static unsigned colonMask(__m128i v) {
        return unsigned(_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8(':'))));
    }

    // The fields of a parameter list `end` bytes long at q, separators at
    // the bits of `seps`, read into the record; returns their number and
    // sets `colons`. The first field starts with a digit, so it is never
    // empty; an empty last field is not a parameter. At most 15 fields fit
    // in 16 bytes, so the 24-parameter limit is not reached here.
    [[gnu::always_inline]] unsigned readFields(const uint8_t *q, unsigned end, unsigned seps,
                                               __m128i v, uint32_t &colons) {
        if (seps == 0) {
            // One field (a reset, a single attribute).
            parser.params[0] = fieldValue(q, end);
            colons = 0;
            return 1;
        }
        const unsigned colon = colonMask(v);
        const unsigned rest = seps & (seps - 1);
        if ((rest & (rest - 1)) == 0) [[likely]] {
            // Two or three fields without a branch on their number: a
            // missing second separator sits at the final byte, so its field
            // is empty and its colon bit clear.
            const unsigned stop = 1u << end;
            const unsigned pos0 = unsigned(__builtin_ctz(seps | stop));
            const unsigned pos1 = unsigned(__builtin_ctz(rest | stop));
            const unsigned len1 = pos1 > pos0 ? pos1 - pos0 - 1 : 0;
            const unsigned len2 = end > pos1 ? end - pos1 - 1 : 0;
            const unsigned nsep = unsigned(seps != 0) + unsigned(rest != 0);
            const unsigned last_len = nsep == 0 ? 1 : nsep == 1 ? len1 : len2;
            colons = ((colon >> pos0) & 1u) | (((colon >> pos1) & 1u) << 1);
            // The third field starts at most at byte 17, inside the 24
            // bytes known readable.
            parser.params[0] = fieldValue(q, pos0);
            parser.params[1] = fieldValue(q + pos0 + 1, len1);
            parser.params[2] = fieldValue(q + pos1 + 1, len2);
            return nsep + unsigned(last_len != 0);
        }
        unsigned count = 0;
        uint32_t mask = 0;
        unsigned start = 0;
        while (seps != 0) {
            const unsigned pos = unsigned(__builtin_ctz(seps));
            seps &= seps - 1;
            parser.params[count] = fieldValue(q + start, pos - start);
            mask |= ((colon >> pos) & 1u) << count;
            ++count;
            start = pos + 1;
        }
        if (end > start) parser.params[count++] = fieldValue(q + start, end - start);
        colons = mask;
        return count;
    }

    // SGR: every shape is taken here, colons included. Four separators (a
    // direct colour, "38;2;R;G;B") are read unrolled, each field on its own:
    // the general loop's exit mispredicts on every sequence.
    [[gnu::always_inline]] void csiSgr(const uint8_t *q, unsigned end, unsigned seps, __m128i v) {
        uint32_t colons;
        unsigned count;
        const unsigned s1 = seps & (seps - 1), s2 = s1 & (s1 - 1), s3 = s2 & (s2 - 1);
        if (s1 != 0 && s2 == 0) {
            // Two separators: a 256 colour ("38;5;N"), read as the direct
            // colour below is.
            const unsigned p0 = unsigned(__builtin_ctz(seps)), p1 = unsigned(__builtin_ctz(s1));
            const unsigned last = end - p1 - 1;
            const unsigned colon = colonMask(v) & seps;
            colons = colon == 0 ? 0u : ((colon >> p0) & 1u) | ((colon >> p1) & 1u) << 1;
            parser.params[0] = fieldValue(q, p0);
            parser.params[1] = fieldValue(q + p0 + 1, p1 - p0 - 1);
            parser.params[2] = fieldValue(q + p1 + 1, last);
            count = 2 + unsigned(last != 0);
        } else if (s1 == 0) {
            // One or two fields: a reset, one attribute.
            count = readFields(q, end, seps, v, colons);
        } else if (s3 != 0 && (s3 & (s3 - 1)) == 0) {
            const unsigned p0 = unsigned(__builtin_ctz(seps)), p1 = unsigned(__builtin_ctz(s1));
            const unsigned p2 = unsigned(__builtin_ctz(s2)), p3 = unsigned(__builtin_ctz(s3));
            const unsigned last = end - p3 - 1;
            // Colons are rare here: their mask is gathered only when there
            // is one.
            const unsigned colon = colonMask(v) & seps;
            colons = colon == 0 ? 0u
                                : ((colon >> p0) & 1u) | ((colon >> p1) & 1u) << 1 |
                                      ((colon >> p2) & 1u) << 2 | ((colon >> p3) & 1u) << 3;
            // A field starts at most at byte 16: its read stays inside the
            // 24 bytes known readable.
            parser.params[0] = fieldValue(q, p0);
            parser.params[1] = fieldValue(q + p0 + 1, p1 - p0 - 1);
            parser.params[2] = fieldValue(q + p1 + 1, p2 - p1 - 1);
            parser.params[3] = fieldValue(q + p2 + 1, p3 - p2 - 1);
            parser.params[4] = fieldValue(q + p3 + 1, last);
            count = 4 + unsigned(last != 0);
        } else {
            count = readFields(q, end, seps, v, colons);
        }
        recordFields(count, colons);
        Action a{Tag::set_attributes};
        a.params = std::span<const uint16_t>(parser.params.data(), count);
        a.colon_mask = colons;
        handler.vt(a);
    }

    // A reset ("0m"), a 256 colour ("38;5;Nm", N of one to three digits)
    // and a direct colour ("38;2;R;G;Bm", fields of at most four digits, the
    // last not empty), for 38, 48 and 58 with ';' only: the SGR forms sent
    // around every word or cell, read from their bytes ahead of the list's
    // classification and handed to the handler's entries with the record
    // written as the general read writes it; 24 bytes are readable at q.
    // Returns the bytes taken with the final, or 0 for any other list (and
    // for a handler without the entries).
    [[gnu::always_inline]] size_t sgrLead(const uint8_t *q) {
        if constexpr (requires(Handler & h) {
                          h.vtSgrReset();
                          h.vtSgrIndexed(uint16_t{}, uint16_t{});
                          h.vtSgrDirect(uint16_t{}, uint16_t{}, uint16_t{}, uint16_t{});
                      }) {
            uint64_t word;
            std::memcpy(&word, q, 8);
            if ((word & 0xFFFF) == 0x6D30) {
                sgrLeadRecord(1);
                parser.colon_mask = 0;
                parser.params[0] = 0;
                handler.vtSgrReset();
                return 2;
            }
            uint16_t which;
            uint32_t kind;
            if ((word & 0xFFFFFFFFFF) == 0x3B353B3833) {
                // "38;5;", the foreground palette colour: the form sent
                // most, told by one compare.
                which = 38;
                kind = 0x3B353B38;
            } else {
                // "8;5;" or "8;2;" after the ground's first digit.
                kind = uint32_t(word >> 8);
                if ((kind & 0xFFF0FFFF) != 0x3B303B38) return 0;
                if (q[0] == '3')
                    which = 38;
                else if (q[0] == '4')
                    which = 48;
                else if (q[0] == '5')
                    which = 58;
                else
                    return 0;
                if (kind == 0x3B323B38) {
                    // A direct colour: three fields of at most four digits (the
                    // last not empty), ';' between them, ending by byte 20.
                    const uint8_t *f0 = q + 5;
                    const unsigned l0 = digitRun(f0);
                    if (l0 > 4 || f0[l0] != ';') return 0;
                    const uint8_t *f1 = f0 + l0 + 1;
                    const unsigned l1 = digitRun(f1);
                    if (l1 > 4 || f1[l1] != ';') return 0;
                    const uint8_t *f2 = f1 + l1 + 1;
                    const unsigned l2 = digitRun(f2);
                    if (l2 - 1 > 3 || f2[l2] != 'm') return 0;
                    const uint16_t r = shortField(f0, l0);
                    const uint16_t g = shortField(f1, l1);
                    const uint16_t b = shortField(f2, l2);
                    sgrLeadRecord(5);
                    sgrLeadFirstFields(which, 2);
                    parser.params[2] = r;
                    parser.params[3] = g;
                    parser.params[4] = b;
                    handler.vtSgrDirect(which, r, g, b);
                    return size_t(f2 + l2 + 1 - q);
                }
            }
            if (kind != 0x3B353B38) return 0;
            const unsigned len = digitRun(q + 5);
            if (len - 1 > 2 || q[5 + len] != 'm') return 0;
            const uint16_t index = shortField(q + 5, len);
            sgrLeadRecord(3);
            sgrLeadFirstFields(which, 5);
            parser.params[2] = index;
            handler.vtSgrIndexed(which, index);
            return 6 + len;
        } else {
            (void)q;
            return 0;
        }
    }
    // The number of decimal digits (up to eight) at p, eight bytes readable.
    [[gnu::always_inline]] static unsigned digitRun(const uint8_t *p) {
        uint64_t word;
        std::memcpy(&word, p, 8);
        const uint64_t u = word ^ 0x3030303030303030ull;
        // High bit of each byte that is not a digit, exact up to the first.
        const uint64_t other = ((u + 0x7676767676767676ull) | u) & 0x8080808080808080ull;
        return other == 0 ? 8u : unsigned(__builtin_ctzll(other)) >> 3;
    }
    // The record's head as the classified path leaves it with `count`
    // fields: the state, the counts, the digit flag and the accumulator,
    // written as one word rather than field by field (a short form is a few
    // bytes, and its stores were as many as its other instructions).
    [[gnu::always_inline]] void sgrLeadRecord(unsigned count) {
        static_assert(std::is_standard_layout_v<Parser> && offsetof(Parser, state) == 0 &&
                      offsetof(Parser, param_count) == 1 &&
                      offsetof(Parser, intermediate_count) == 2 && offsetof(Parser, digits) == 3 &&
                      offsetof(Parser, accumulator) == 4 && offsetof(Parser, colon_mask) == 8 &&
                      offsetof(Parser, params) == 12 && uint8_t(S::ground) == 0);
        const uint64_t head = uint64_t{count} << 8;
        std::memcpy(reinterpret_cast<unsigned char *>(&parser), &head, sizeof head);
    }
    // No colons, and the first two fields of a colour form: one word.
    [[gnu::always_inline]] void sgrLeadFirstFields(uint16_t which, uint16_t kind) {
        const uint64_t fields = uint64_t{which} << 32 | uint64_t{kind} << 48;
        std::memcpy(reinterpret_cast<unsigned char *>(&parser) + offsetof(Parser, colon_mask),
                    &fields, sizeof fields);
    }

    // A count form: one field, absent never here (the list starts with a
    // digit). Any other shape goes to the dispatch for its warning.
    template <Tag T>
    [[gnu::always_inline]] void csiCount(const uint8_t *q, unsigned end, unsigned seps, __m128i v,
                                         uint8_t b) {
        if (seps == 0) [[likely]] {
            const uint16_t count = fieldValue(q, end);
            parser.params[0] = count;
            recordFields(1, 0);
            emitCountOf<T>(count);
            return;
        }
        csiFields(q, end, seps, v, b);
    }

    // Any other list: read whole, then the general dispatch.
    [[gnu::noinline]] void csiFields(const uint8_t *q, unsigned end, unsigned seps, __m128i v,
                                     uint8_t b) {
        uint32_t colons;
        const unsigned count = readFields(q, end, seps, v, colons);
        recordFields(count, colons);
        csiGeneral(b, count, colons);
    }
#endif

    void recordFields(unsigned count, uint32_t colons) {
        parser.param_count = uint8_t(count);
        parser.colon_mask = colons;
    }

    // The finals programs send most, with no intermediate and the `count`
    // parameters just read into the record: each builds the action the
    // dispatch would build for the forms it accepts, and every other form
    // (and every other final) goes to the dispatch with its warnings. One
    // switch on the final byte, so a sequence costs one indirect branch
    // rather than a chain of tests.
    [[gnu::always_inline]] void csiHot(uint8_t b, unsigned count, uint32_t colons) {
        const uint16_t *prm = parser.params.data();
        // Count forms: at most one parameter, absent means 1.
        const bool count_form = count <= 1 && colons == 0;
        const uint16_t n1 = count != 0 ? prm[0] : uint16_t(1);
        // Selector forms: at most one parameter, absent means 0.
        const uint16_t s1 = count != 0 ? prm[0] : uint16_t(0);
        switch (b) {
        case 'm': {
            Action a{Tag::set_attributes};
            a.params = std::span<const uint16_t>(prm, count);
            a.colon_mask = colons;
            handler.vt(a);
            return;
        }
        case 'H':
        case 'f':
            if (count <= 2 && colons == 0) {
                Action a{Tag::cursor_pos};
                a.row = count > 0 ? prm[0] : uint16_t(1);
                a.col = count > 1 ? prm[1] : uint16_t(1);
                handler.vt(a);
                return;
            }
            break;
        case 'A':
        case 'k':
            if (count_form) return emitCountOf<Tag::cursor_up>(n1);
            break;
        case 'B':
            if (count_form) return emitCountOf<Tag::cursor_down>(n1);
            break;
        case 'C':
            if (count_form) return emitCountOf<Tag::cursor_right>(n1);
            break;
        case 'D':
        case 'j':
            if (count_form) return emitCountOf<Tag::cursor_left>(n1);
            break;
        case 'G':
        case '`':
            if (count_form) return emitCountOf<Tag::cursor_col>(n1);
            break;
        case 'd':
            if (count_form) return emitCountOf<Tag::cursor_row>(n1);
            break;
        case 'L':
            if (count_form) return emitCountOf<Tag::insert_lines>(n1);
            break;
        case 'M':
            if (count_form) return emitCountOf<Tag::delete_lines>(n1);
            break;
        case 'P':
            if (count_form) return emitCountOf<Tag::delete_chars>(n1);
            break;
        case 'X':
            if (count_form) return emitCountOf<Tag::erase_chars>(n1);
            break;
        case 'K':
            if (count_form) {
                if (s1 == 0) return emitFlagOf<Tag::erase_line_right>(false);
                if (s1 == 1) return emitFlagOf<Tag::erase_line_left>(false);
                if (s1 == 2) return emitFlagOf<Tag::erase_line_complete>(false);
            }
            break;
        case 'J':
            if (count_form) {
                if (s1 == 0) return emitFlagOf<Tag::erase_display_below>(false);
                if (s1 == 1) return emitFlagOf<Tag::erase_display_above>(false);
                if (s1 == 2) return emitFlagOf<Tag::erase_display_complete>(false);
            }
            break;
        case 'r':
            if (count <= 2 && colons == 0) {
                Action a{Tag::top_and_bottom_margin};
                a.top = s1;
                a.bottom = count > 1 ? prm[1] : uint16_t(0);
                handler.vt(a);
                return;
            }
            break;
        default:
            break;
        }
        csiGeneral(b, count, colons);
    }

    // Every CSI without intermediates the hot switch does not take itself.
    [[gnu::noinline]] void csiGeneral(uint8_t b, unsigned count, uint32_t colons) {
        Csi csi{{}, {parser.params.data(), count}, colons, b};
        if (b != 'm' && colons != 0)
            warnCsi("CSI colon or mixed separators only allowed for 'm' command, got: ", csi);
        else
            csiDispatch(csi);
    }

    // Value of `len` (0 to 4) decimal digits at p (four readable bytes): the
    // digits moved to the top of a 32-bit word (the bytes below read as
    // leading zeros), then paired and summed. Four digits cannot saturate.
    [[gnu::always_inline]] static uint16_t shortField(const uint8_t *p, unsigned len) {
        uint32_t word;
        std::memcpy(&word, p, 4);
        uint32_t v = uint32_t(uint64_t(word ^ 0x30303030u) << (32 - 8 * len));
        v = (v * 10 + (v >> 8)) & 0x00FF00FFu;
        return uint16_t((v & 0xFFu) * 100 + (v >> 16));
    }

    // Value of `len` decimal digits at p (eight readable bytes), saturated.
    // Inlined: a call per field spills the sequence's masks around it, and
    // the fields of one sequence are independent chains the core can overlap
    // only when they sit in one body.
    [[gnu::always_inline]] static uint16_t fieldValue(const uint8_t *p, unsigned len) {
        if (len <= 4) [[likely]]
            return shortField(p, len);
        if (len > 8) [[unlikely]] {
            uint16_t acc = 0;
            for (unsigned k = 0; k < len; ++k)
                acc = Parser::saturatingDigit(acc, p[k] - '0');
            return acc;
        }
        uint64_t word;
        std::memcpy(&word, p, 8);
        // Shift the digits to the top of the word (the bytes below read as
        // leading zeros); two shifts keep a length of 0 well defined.
        const uint64_t digits = word ^ 0x3030303030303030ull;
        uint64_t v = len == 8 ? digits : (digits << 1) << (63 - 8 * len);
        v = (v * 2561) >> 8;
        v = ((v & 0x00FF00FF00FF00FFull) * 6553601) >> 16;
        v = ((v & 0x0000FFFF0000FFFFull) * 42949672960001ull) >> 32;
        v &= 0xFFFFFFFFu;
        return v > 65535 ? uint16_t(65535) : uint16_t(v);
    }

    bool csiEntryFast(uint8_t b) {
        if (b == ';') {
            parser.state = S::csi_param;
            parser.params[0] = 0;
            parser.param_count = 1;
            return true;
        }
        if (b >= '0' && b <= '9') {
            parser.state = S::csi_param;
            parser.accumulator = uint16_t(b - '0');
            parser.digits = 1;
            return true;
        }
        if (b >= 0x3C && b <= 0x3F) {
            parser.state = S::csi_param;
            collect(b);
            return true;
        }
        if (b >= 0x40 && b <= 0x7E) {
            csiDispatchFinal(b);
            return true;
        }
        return false;
    }

    void collect(uint8_t b) {
        if (!parser.collect(b)) warnText("invalid intermediates count", Level::warn, kScopeParser);
    }

    // One byte through the scalar decoder, then the code-point rule.
    void scalarByte(uint8_t b) {
        uint8_t cls = utf8dfa::byteClass(b);
        const bool fresh = utf8_state == utf8dfa::kAccept;
        if (fresh)
            utf8_codepoint = b & (0xFFu >> cls);
        else
            utf8_codepoint = ((utf8_codepoint << 6) & 0x1FFFC0u) | (b & 0x3Fu);
        utf8_state = utf8dfa::kTransition[utf8_state + cls];
        if (utf8_state == utf8dfa::kReject && fresh) {
            // A byte that cannot start a character is its own ill-formed
            // subpart: running it again from accept would reject it again.
            utf8_state = utf8dfa::kAccept;
            utf8_codepoint = 0;
            print(0xFFFD);
            return;
        }
        if (utf8_state == utf8dfa::kReject) {
            utf8_state = utf8dfa::kAccept;
            utf8_codepoint = 0;
            print(0xFFFD);
            // The rejecting byte runs once more from accept.
            utf8_codepoint = b & (0xFFu >> cls);
            utf8_state = utf8dfa::kTransition[cls];
            if (utf8_state == utf8dfa::kReject) {
                utf8_state = utf8dfa::kAccept;
                utf8_codepoint = 0;
                print(0xFFFD);
                return;
            }
        }
        if (utf8_state != utf8dfa::kAccept) return;
        uint32_t c = utf8_codepoint;
        utf8_codepoint = 0;
        codepoint(c);
    }

    void codepoint(uint32_t c) {
        if (c >= 0x20 && (c < 0x80 || c > 0x9F)) {
            print(c);
        } else if (c == kEsc) {
            parser.clear();
            parser.state = S::escape;
        } else if (c < 0x20) {
            executeC0(uint8_t(c));
        } else {
            logUnsupportedOnceHex(128, "ignoring UTF-8-decoded C1 controls, first: 0x", c);
        }
    }

    void print(uint32_t c) {
        Action a{Tag::print};
        a.codepoint = c;
        handler.vt(a);
    }

    void printAscii(const uint8_t *p, size_t n) {
        size_t i = 0;
        while (i < n) {
            size_t run = scan::findControl(p + i, n - i);
            if (run > 0) {
                handler.vtPrintAscii(std::span<const uint8_t>(p + i, run));
                i += run;
                if (i == n) break;
            }
            executeC0(p[i++]);
        }
    }

    // The runs between the decoder's control marks are printed whole; the
    // marks are exactly the C0 and C1 code points, ascending.
    void printCodepoints(const uint32_t *cps, size_t m, const uint16_t *controls,
                         size_t control_count) {
        size_t start = 0;
        for (size_t k = 0; k < control_count; ++k) {
            const size_t at = controls[k];
            if (at > start) {
                Action a{Tag::print_slice};
                a.codepoints = std::span<const uint32_t>(cps + start, at - start);
                handler.vt(a);
            }
            const uint32_t c = cps[at];
            if (c < 0x20)
                executeC0(uint8_t(c));
            else
                logUnsupportedOnceHex(128, "ignoring UTF-8-decoded C1 controls, first: 0x", c);
            start = at + 1;
        }
        if (m > start) {
            Action a{Tag::print_slice};
            a.codepoints = std::span<const uint32_t>(cps + start, m - start);
            handler.vt(a);
        }
    }

    // The OSC payload up to the next control byte: the number byte by byte,
    // then the rest in one capture write. A string that is already invalid,
    // or an unknown one already cut at its limit, is skipped to its end.
    size_t consumeOscString(const uint8_t *p, size_t n) {
        size_t k = scan::findControl(p, n);
        using OS = osc::Parser::State;
        if (k == 0 || osc.state == OS::invalid || osc.state == OS::unknown_truncated) return k;
        size_t i = 0;
        while (i < k && !osc.capturing() && osc.state != OS::invalid)
            osc.next(p[i++]);
        if (i < k && osc.capturing() &&
            osc.capture()->writeSlice(std::span<const uint8_t>(p + i, k - i)) ==
                osc::Parser::WriteResult::overflow)
            osc.overflow();
        return k;
    }

    size_t consumeApcString(const uint8_t *p, size_t n) {
        size_t k = scan::findApcStop(p, n);
        if (k > 0) {
            Action a{Tag::apc_put_slice};
            a.text = std::span<const uint8_t>(p, k);
            handler.vt(a);
        }
        return k;
    }

    void oscEnd(uint8_t terminator) {
        if (const osc::Command *command = osc.end(terminator)) oscDispatch(*command);
    }

    void oscDispatch(const osc::Command &c);

    // The table step: new state stored first, then the exit action of the old
    // state, the transition action and the entry action of the new one.
    void tableStep(uint8_t b) {
        const S old = parser.state;
        const Parser::Entry e = Parser::table[size_t(b) * Parser::kStateCount + size_t(old)];
        parser.state = e.next;
        const bool changed = e.next != old;
        if (changed) {
            switch (old) {
            case S::dcs_passthrough:
                emit(Tag::dcs_unhook);
                break;
            case S::osc_string:
                oscEnd(b);
                break;
            case S::sos_pm_apc_string:
                emitFlag(Tag::apc_end, b == kEsc || b == 0x9C);
                break;
            default:
                break;
            }
        }
        transition(e.action, b);
        if (changed) {
            switch (e.next) {
            case S::escape:
            case S::csi_entry:
            case S::dcs_entry:
                parser.clear();
                break;
            case S::dcs_passthrough:
                if (parser.commitParams()) {
                    Action a{Tag::dcs_hook};
                    auto dcs = parser.dcsRecord(b);
                    a.intermediates = dcs.intermediates;
                    a.params = dcs.params;
                    a.final = dcs.final;
                    handler.vt(a);
                }
                break;
            case S::osc_string:
                osc.reset();
                break;
            case S::sos_pm_apc_string:
                emit(Tag::apc_start);
                break;
            default:
                break;
            }
        }
    }

    void transition(Parser::Transition action, uint8_t b) {
        using T = Parser::Transition;
        switch (action) {
        case T::none:
        case T::ignore:
            return;
        case T::print:
            print(b);
            return;
        case T::execute:
            if (b < 0x80) {
                executeC0(b);
            } else {
                infoC1(b);
                escDispatch(Esc{{}, uint8_t(b - 0x40)});
            }
            return;
        case T::collect:
            collect(b);
            return;
        case T::param:
            parser.param(b);
            return;
        case T::esc_dispatch:
            escDispatch(parser.escRecord(b));
            return;
        case T::csi_dispatch: {
            if (!parser.commitParams()) return;
            Csi csi = parser.csiRecord(b);
            if (b != 'm' && csi.colon_mask != 0) {
                warnCsi("CSI colon or mixed separators only allowed for 'm' command, got: ", csi,
                        Level::warn, kScopeParser);
                return;
            }
            csiDispatch(csi);
            return;
        }
        case T::put: {
            Action a{Tag::dcs_put};
            a.byte = b;
            handler.vt(a);
            return;
        }
        case T::osc_put:
            osc.next(b);
            return;
        case T::apc_put: {
            Action a{Tag::apc_put};
            a.byte = b;
            handler.vt(a);
            return;
        }
        }
    }

    // Count form: no intermediate, at most one parameter, absent means 1.
    bool countForm(const Csi &csi, std::string_view invalid, std::string_view with_intermediates,
                   uint16_t &count) {
        if (!csi.intermediates.empty()) {
            warnBytes(with_intermediates, csi.intermediates);
            return false;
        }
        if (csi.params.size() > 1) {
            warnCsi(invalid, csi);
            return false;
        }
        count = csi.params.empty() ? 1 : csi.params[0];
        return true;
    }

    void countAction(const Csi &csi, Tag tag, std::string_view invalid,
                     std::string_view with_intermediates) {
        uint16_t count;
        if (countForm(csi, invalid, with_intermediates, count)) emitCount(tag, count);
    }

    void modeList(const Csi &csi, Tag tag) {
        const auto &in = csi.intermediates;
        bool ansi;
        if (in.empty())
            ansi = true;
        else if (in.size() == 1 && in[0] == '?')
            ansi = false;
        else {
            warnCsi("invalid set mode command: ", csi);
            return;
        }
        for (uint16_t number : csi.params) {
            if (auto mode = modes::modeFromInt(number, ansi))
                emitMode(tag, *mode);
            else
                logUnsupportedOnceNumber(number, "unimplemented mode: ", number);
        }
    }

    void saveRestoreList(const Csi &csi, Tag tag, std::string_view unknown) {
        for (uint16_t number : csi.params) {
            if (auto mode = modes::modeFromInt(number, false))
                emitMode(tag, *mode);
            else
                warnNumber(unknown, number);
        }
    }

    static bool only(const Csi &csi, uint8_t c) {
        return csi.intermediates.size() == 1 && csi.intermediates[0] == c;
    }
    static uint16_t param(const Csi &csi, size_t i, uint16_t absent = 0) {
        return i < csi.params.size() ? csi.params[i] : absent;
    }
};

template <class Handler> void Stream<Handler>::executeC0(uint8_t b) {
    switch (b) {
    case 0x00:
    case 0x01:
    case 0x02:
        return;
    case 0x05:
        emit(Tag::enquiry);
        return;
    case 0x07:
        emit(Tag::bell);
        return;
    case 0x08:
        emitOf<Tag::backspace>();
        return;
    case 0x09:
        emitCountOf<Tag::horizontal_tab>(1);
        return;
    case 0x0A:
    case 0x0B:
    case 0x0C:
        emitOf<Tag::linefeed>();
        return;
    case 0x0D:
        emitOf<Tag::carriage_return>();
        return;
    case 0x0E:
        invokeCharset(Bank::gl, CharsetSlot::g1, true);
        return;
    case 0x0F:
        invokeCharset(Bank::gl, CharsetSlot::g0, true);
        return;
    default:
        logUnsupportedOnceHex(b, "invalid C0 character, ignoring: 0x", b);
        return;
    }
}

template <class Handler> void Stream<Handler>::escDispatch(const Esc &esc) {
    const auto &in = esc.intermediates;
    const bool none = in.empty();
    auto simple = [&](Tag tag, std::string_view refused) {
        if (none)
            emit(tag);
        else
            warnEsc(refused, esc);
    };
    auto shift = [&](Bank bank, CharsetSlot slot, bool locking, std::string_view refused) {
        if (none)
            invokeCharset(bank, slot, locking);
        else
            warnEsc(refused, esc);
    };
    switch (esc.final) {
    case 'B':
    case 'A':
    case '0': {
        CharsetSlot slot;
        if (in.size() != 1) {
            warnByteList("invalid charset intermediate: ", in);
            return;
        }
        switch (in[0]) {
        case '(':
            slot = CharsetSlot::g0;
            break;
        case ')':
            slot = CharsetSlot::g1;
            break;
        case '*':
            slot = CharsetSlot::g2;
            break;
        case '+':
            slot = CharsetSlot::g3;
            break;
        default:
            warnByteList("invalid charset intermediate: ", in);
            return;
        }
        Action a{Tag::configure_charset};
        a.slot = slot;
        a.charset = esc.final == 'B'   ? Charset::ascii
                    : esc.final == 'A' ? Charset::british
                                       : Charset::dec_special;
        handler.vt(a);
        return;
    }
    case '6':
        simple(Tag::decbi, "invalid back index command: ");
        return;
    case '7':
        simple(Tag::save_cursor, "invalid command: ");
        return;
    case '8':
        if (none)
            emit(Tag::restore_cursor);
        else if (in.size() == 1 && in[0] == '#')
            emit(Tag::decaln);
        else
            logUnsupportedOnceEsc(esc.final, "unimplemented ESC action: ", esc);
        return;
    case '9':
        simple(Tag::decfi, "invalid forward index command: ");
        return;
    case '=':
    case '>':
        if (none)
            emitMode(esc.final == '=' ? Tag::set_mode : Tag::reset_mode, 66);
        else
            warnEsc("unimplemented setMode: ", esc);
        return;
    case 'D':
        simple(Tag::index, "invalid index command: ");
        return;
    case 'E':
        simple(Tag::next_line, "invalid next line command: ");
        return;
    case 'H':
        simple(Tag::tab_set, "invalid tab set command: ");
        return;
    case 'M':
        simple(Tag::reverse_index, "invalid reverse index command: ");
        return;
    case 'N':
        shift(Bank::gl, CharsetSlot::g2, false, "invalid single shift 2 command: ");
        return;
    case 'O':
        shift(Bank::gl, CharsetSlot::g3, false, "invalid single shift 3 command: ");
        return;
    case 'V':
        simple(Tag::protected_mode_iso, "unimplemented ESC callback: ");
        return;
    case 'W':
        simple(Tag::protected_mode_off, "unimplemented ESC callback: ");
        return;
    case 'Z':
        if (none)
            emitValue(Tag::device_attributes, uint32_t(DeviceAttributes::primary));
        else
            warnEsc("unimplemented ESC callback: ", esc);
        return;
    case 'c':
        simple(Tag::full_reset, "invalid full reset command: ");
        return;
    case 'n':
        shift(Bank::gl, CharsetSlot::g2, true, "invalid locking shift 2 command: ");
        return;
    case 'o':
        shift(Bank::gl, CharsetSlot::g3, true, "invalid locking shift 3 command: ");
        return;
    case '~':
        shift(Bank::gr, CharsetSlot::g1, true, "invalid locking shift 1 right command: ");
        return;
    case '}':
        shift(Bank::gr, CharsetSlot::g2, true, "invalid locking shift 2 right command: ");
        return;
    case '|':
        shift(Bank::gr, CharsetSlot::g3, true, "invalid locking shift 3 right command: ");
        return;
    case '\\':
        // String terminator: the string itself was ended by the ESC.
        return;
    default:
        logUnsupportedOnceEsc(esc.final, "unimplemented ESC action: ", esc);
        return;
    }
}

template <class Handler> void Stream<Handler>::oscDispatch(const osc::Command &c) {
    using K = osc::Kind;
    auto parsed = [&](Tag tag, Terminator terminator = Terminator::st) {
        Action a{tag};
        a.osc = &c;
        a.terminator = terminator;
        handler.vt(a);
    };
    switch (c.kind) {
    case K::window_title: {
        const osc::Bytes title = c.text.text;
        if (!rezeded::utf8::isValid(title.ptr, title.len)) {
            warnText("change title request: invalid utf-8, ignoring request");
            return;
        }
        Action a{Tag::window_title};
        a.text = title.span();
        handler.vt(a);
        return;
    }
    case K::window_icon:
        logUnsupportedOnceBytes(
            0, "OSC 1 (change icon) received and ignored icon=", c.text.text.span());
        return;
    case K::semantic_prompt: {
        Action a{Tag::semantic_prompt};
        a.osc = &c;
        a.byte = uint8_t(c.semantic_prompt.letter());
        a.text = c.semantic_prompt.options.span();
        handler.vt(a);
        return;
    }
    case K::clipboard_contents: {
        Action a{Tag::clipboard_contents};
        a.byte = c.clipboard_contents.kind;
        a.text = c.clipboard_contents.data.span();
        a.terminator = c.clipboard_contents.terminator;
        handler.vt(a);
        return;
    }
    case K::report_pwd: {
        Action a{Tag::report_pwd};
        a.text = c.text.text.span();
        handler.vt(a);
        return;
    }
    case K::mouse_shape: {
        // Applied in place: an empty name asks for the text pointer, an
        // unknown one changes nothing.
        const osc::Bytes name = c.text.text;
        std::optional<mouse::Shape> shape =
            name.empty() ? std::optional(mouse::Shape::text) : mouse::fromString(name.view());
        if (!shape) {
            warnBytes("unknown cursor shape: ", name.span());
            return;
        }
        emitValue(Tag::mouse_shape, uint32_t(*shape));
        return;
    }
    case K::color_operation:
        parsed(Tag::color_operation, c.color_operation.terminator);
        return;
    case K::kitty_color_report:
        parsed(Tag::kitty_color_report, c.kitty_color_report.terminator);
        return;
    case K::show_desktop_notification: {
        Action a{Tag::show_desktop_notification};
        a.text = c.show_desktop_notification.title.span();
        a.text2 = c.show_desktop_notification.body.span();
        handler.vt(a);
        return;
    }
    case K::start_hyperlink: {
        Action a{Tag::start_hyperlink};
        a.text = c.start_hyperlink.uri.span();
        a.text2 = c.start_hyperlink.id.span();
        a.flag = c.start_hyperlink.has_id;
        handler.vt(a);
        return;
    }
    case K::end_hyperlink:
        emit(Tag::end_hyperlink);
        return;
    case K::progress_report: {
        Action a{Tag::progress_report};
        a.value = uint32_t(c.progress_report.state);
        a.progress =
            c.progress_report.has_progress ? int16_t(c.progress_report.progress) : int16_t(-1);
        handler.vt(a);
        return;
    }
    case K::kitty_clipboard:
        parsed(Tag::kitty_clipboard, c.kitty_clipboard.terminator);
        return;
    case K::kitty_dnd:
        parsed(Tag::kitty_dnd, c.kitty_dnd.terminator);
        return;
    case K::program_status:
        parsed(Tag::program_status, c.program_status.terminator);
        return;
    case K::unknown: {
        Action a{Tag::unknown_osc};
        a.text = c.unknown.data.span();
        a.flag = c.unknown.truncated;
        a.terminator = c.unknown.terminator;
        handler.vt(a);
        return;
    }
    case K::invalid:
        warnText("invalid OSC, should never happen");
        return;
    case K::osc9_1:
    case K::osc9_2:
    case K::osc9_3:
    case K::osc9_5:
    case K::osc9_6:
    case K::osc9_7:
    case K::osc9_8:
    case K::osc9_10:
    case K::osc9_11:
    case K::kitty_text_sizing:
    case K::hierarchical_context:
    case K::kitty_desktop_notification:
        return;
    }
}

} // namespace terminal::stream

#include "stream/csi_dispatch.h"
