// Arbitrary bytes through the stream and its handler into a real terminal
// whose size, starting modes and write splits the input chooses, with every
// effect recorded. After each input: both screens pass the integrity check
// (references recounted from the cells, cursors naming their cells), the
// cursor lies inside the screen, and the same bytes written whole and in
// pieces leave identical pages, cursors and effect calls. A third terminal
// gets the bytes while its allocators refuse memory now and then; it must
// stay consistent after every write that met a refusal and at the end, and
// give every block back.
//
// Seeds are in seeds/stream_terminal_fuzz/ (workload excerpts and the
// handler's test tables, each behind the four header bytes):
//   build-fuzz/fuzz/stream_terminal_fuzz -dict=fuzz/stream_fuzz.dict CORPUS \
//       fuzz/seeds/stream_terminal_fuzz
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <string_view>

#include "support/list_integrity.h"
#include "support/vt_terminal.h"

namespace {

using test_support::VtTerminal;

[[noreturn]] void fail(const std::string &what) {
    std::fprintf(stderr, "stream terminal broken: %s\n", what.c_str());
    __builtin_trap();
}

// The recording clipboard-read effect, then an answer during the call that
// depends on the clipboard: the standard one answers with text after an
// image, the selection answers twice, the primary never answers.
void answerClipboardReads(VtTerminal &vt) {
    using namespace terminal::stream_terminal;
    static void (*record)(Handler &, const ClipboardReadRequest &) = nullptr;
    record = vt.handler().effects.clipboard_read;
    vt.handler().effects.clipboard_read = [](Handler &h, const ClipboardReadRequest &r) {
        record(h, r);
        if (r.clipboard == ClipboardKind::primary) return;
        static const uint8_t kPng[] = {0x89, 'P', 'N', 'G'};
        static const uint8_t kText[] = "fuzzed \xe2\x82\xac clipboard";
        const ClipboardItem items[] = {
            {Bytes(reinterpret_cast<const uint8_t *>("image/png"), 9), Bytes(kPng)},
            {Bytes(reinterpret_cast<const uint8_t *>("UTF8_STRING"), 11),
             Bytes(kText, sizeof kText - 1)},
        };
        ClipboardReadReply answer;
        answer.result = ClipboardReadReply::Result::data;
        answer.items = items;
        r.reply(r.reply_context, answer);
        if (r.clipboard == ClipboardKind::selection) r.reply(r.reply_context, answer);
    };
}

uint64_t modeBit(uint16_t mode) { return uint64_t{1} << terminal::modes::bitOf(mode); }

const uint16_t kFeaturesData[] = {1, 22, 52};
const std::span<const uint16_t> kFeatures(kFeaturesData);

// Header byte 3: starting modes, handler switches and the query answers.
void startModes(VtTerminal &vt, uint8_t bits) {
    terminal::Terminal &t = vt.terminal();
    if (bits & 1) t.setModeBit(terminal::mode_bit::kWraparound, false);
    if (bits & 2) t.setModeBit(terminal::mode_bit::kInsert, true);
    if (bits & 4) t.setModeBit(terminal::mode_bit::kOrigin, true);
    if (bits & 8) t.modes.current |= modeBit(terminal::modes::kAnsiBit | 20);
    if (bits & 16) t.modes.current |= modeBit(69);
    if (bits & 32) t.modes.current |= terminal::mode_bit::kSynchronizedOutput;
    if (bits & 64) t.setModeBit(terminal::mode_bit::kGraphemeCluster, true);
    if (bits & 128) {
        vt.handler().checksum_reports = true;
        vt.handler().title_report = true;
    }
    vt.stream.osc.unknown_limit = bits & 8 ? 64 : 0;
    // Every query answered, so the replies are built and checked.
    auto &answers = vt.answers;
    answers.color_scheme = bits & 1;
    answers.device_attributes.conformance_level = 62;
    answers.device_attributes.features = kFeatures;
    answers.device_attributes.unit_id = 0xC0FFEE;
    answers.enquiry = "answerback";
    answers.xtversion = bits & 2 ? std::string(282, 'v') : "fuzz";
    answers.size = terminal::size_report::Size{t.rows, t.cols, 9, 17};
    terminal::stream_terminal::TerminalName name;
    name.len = 4;
    std::copy_n("fuzz", 4, name.bytes.begin());
    vt.handler().terminal_name = name;
}

// Every reply leaves in one write-pty call with its zero byte after it; the
// recorder marks a reply without it.
void checkReplies(const VtTerminal &vt, const char *which) {
    for (const auto &line : vt.effects) {
        if (line.rfind("write_pty", 0) != 0) continue;
        if (line.find("(not terminated)") != std::string::npos)
            fail(std::string(which) + ": a reply without its zero byte: " + line);
        if (line == "write_pty ") fail(std::string(which) + ": an empty reply");
    }
}

void checkOne(VtTerminal &vt, const char *which) {
    const auto problems = vt.integrity();
    if (!problems.empty()) fail(std::string(which) + ": " + test_support::describe(problems));
    const auto &t = vt.terminal();
    const auto &c = vt.screen().cursor;
    if (c.x >= t.cols || c.y >= t.rows) fail(std::string(which) + ": cursor outside the screen");
    const auto &m = t.scrolling_region;
    if (m.top > m.bottom || m.bottom >= t.rows || m.left > m.right || m.right >= t.cols)
        fail(std::string(which) + ": scrolling region outside the screen");
}

std::string difference(VtTerminal &a, VtTerminal &b) {
    if (a.effects != b.effects) return "effects";
    if (a.handler().failed != b.handler().failed) return "failed flag";
    if (a.terminal().screens.active_key != b.terminal().screens.active_key) return "active screen";
    const auto &ca = a.screen().cursor, &cb = b.screen().cursor;
    if (ca.x != cb.x || ca.y != cb.y || ca.pending_wrap != cb.pending_wrap) return "cursor";
    if (a.terminal().previous_char != b.terminal().previous_char) return "previous character";
    const auto *na = a.screen().pages.first, *nb = b.screen().pages.first;
    for (; na || nb; na = na->next, nb = nb->next) {
        if (!na || !nb) return "page count";
        const auto &pa = na->page, &pb = nb->page;
        if (pa.size.rows != pb.size.rows || pa.size.cols != pb.size.cols) return "page size";
        for (uint16_t y = 0; y < pa.size.rows; ++y) {
            const auto *ra = pa.getRow(y), *rb = pb.getRow(y);
            if ((ra->raw & ~terminal::page::Row::kCellsMask) !=
                (rb->raw & ~terminal::page::Row::kCellsMask))
                return "row flags";
            const auto *xa = pa.getCells(ra), *xb = pb.getCells(rb);
            for (uint16_t x = 0; x < pa.size.cols; ++x)
                if (xa[x].raw != xb[x].raw) return "cell";
        }
    }
    return "";
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 4) return 0;
    const auto cols = static_cast<uint16_t>(1 + (data[0] | (data[1] & 0x80) << 1) % 300);
    const auto rows = static_cast<uint16_t>(1 + (data[1] & 0x7F) % 60);
    const uint8_t split_seed = data[2];
    const uint8_t modes = data[3];
    const std::string_view bytes(reinterpret_cast<const char *>(data + 4), size - 4);

    VtTerminal whole(cols, rows), pieces(cols, rows);
    startModes(whole, modes);
    startModes(pieces, modes);
    answerClipboardReads(whole);
    answerClipboardReads(pieces);
    whole.write(bytes);
    // Pieces of 1 to 64 bytes, their lengths following the seed.
    size_t step = 1 + split_seed % 64;
    for (size_t at = 0; at < bytes.size(); at += step, step = 1 + (step * 37 + split_seed) % 64)
        pieces.write(bytes.substr(at, step));

    checkOne(whole, "whole");
    checkOne(pieces, "pieces");
    checkReplies(whole, "whole");
    const std::string diff = difference(whole, pieces);
    if (!diff.empty()) fail("whole and split writes differ in " + diff);

    {
        VtTerminal pressed(cols, rows);
        startModes(pressed, modes);
        answerClipboardReads(pressed);
        size_t at = 0;
        for (uint32_t round = 0; at < bytes.size(); ++round) {
            const size_t n = std::min<size_t>(bytes.size() - at, 1 + (split_seed ^ round) % 97);
            if (round % 3 == 0) {
                pressed.term.alloc.failFrom(1 + (split_seed + round) % 7);
                pressed.term.pages.failFrom(1 + round % 3);
            } else {
                pressed.term.alloc.never();
                pressed.term.pages.never();
            }
            const uint64_t refused = pressed.term.alloc.refused() + pressed.term.pages.refused();
            pressed.write(bytes.substr(at, n));
            at += n;
            // A write that met a refusal took an error path: checked at once,
            // before a later write (a reset, say) covers what it left. Most
            // writes allocate nothing and are checked with the rest at the end.
            if (pressed.term.alloc.refused() + pressed.term.pages.refused() != refused)
                checkOne(pressed, "after a refused allocation");
        }
        checkOne(pressed, "after memory pressure");
        pressed.term.alloc.never();
        pressed.term.pages.never();
        // Every block back: an XTGETTCAP request still open (ended as the
        // stream would end it), the OSC parser's capture, then the terminal.
        pressed.write("\x1b\\");
        pressed.stream.osc.reset();
        pressed.handler().kitty_clipboard.deinit();
        pressed.term->deinit(pressed.term.alloc.handle());
        if (pressed.term.alloc.liveBlocks() != 0 || pressed.term.pages.liveBlocks() != 0)
            fail("teardown left " + std::to_string(pressed.term.alloc.liveBlocks()) +
                 " general and " + std::to_string(pressed.term.pages.liveBlocks()) +
                 " page blocks");
        pressed.term.t = terminal::Terminal{};
    }
    return 0;
}
