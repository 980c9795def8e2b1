// DECRQSS and XTGETTCAP through the stream and its handler, with the exact
// write-pty calls they cause; the capability table checked group by group
// against how its entries are formed; the messages of unknown and failed
// requests; and the request buffer given back on every path.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>
#include <string>

#include "handler/xtgettcap.h"
#include "support/log_capture.h"
#include "support/vt_terminal.h"

namespace dcs_test {

namespace {

using terminal::stream_terminal::DcsState;
namespace xtgettcap = terminal::stream_terminal::xtgettcap;
using test_support::VtTerminal;

// Two upper-case digits per byte, high half first, so 'k' (0x6B) gives "6B". The loop variable is
// unsigned char because a plain char above 0x7F may be negative, and the shift would then index
// before the digit table.
std::string hexOf(std::string_view s) {
    static const char *digits = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : s) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// Inverse of hexOf for text of even length: "6B6D" gives "km". Either digit case is accepted. The
// bound i + 1 < s.size() leaves out an odd last digit and copes with an empty view, and std::stoi
// throws when a pair does not start with a hex digit.
std::string unhex(std::string_view s) {
    std::string out;
    for (size_t i = 0; i + 1 < s.size(); i += 2)
        out += char(std::stoi(std::string(s.substr(i, 2)), nullptr, 16));
    return out;
}

// One request and what it must cause. effects is the whole effect log, with several writes joined
// by " | ", and an empty string means that nothing may be written. prepare adjusts the terminal
// before the input is sent.
struct Case {
    const char *name;
    std::string input;
    std::string effects;
    std::function<void(VtTerminal &)> prepare = {};
};

// Runs a case on a terminal of its own, so modes, margins or allocation failures set by one case
// cannot reach the next.
void run(const Case &c) {
    SCOPED_TRACE(c.name);
    VtTerminal vt(80, 24);
    // An empty std::function throws when called, hence the test for cases that leave prepare out.
    if (c.prepare) c.prepare(vt);
    // Counted after construction and prepare, so blocks the terminal already holds are part of the
    // baseline. The same count at the end means that the request kept nothing.
    const int64_t live = vt.term.alloc.liveBlocks();
    vt.effects.clear();
    vt.write(c.input);
    EXPECT_EQ(vt.effectLog(), c.effects);
    // Holds for the refused and out-of-memory cases too: a request that cannot be served is
    // dropped without marking the handler as failed.
    EXPECT_FALSE(vt.handler().failed);
    EXPECT_EQ(vt.handler().dcs.kind, DcsState::Kind::inactive);
    EXPECT_EQ(vt.term.alloc.liveBlocks(), live);
}

TEST(Dcs, Decrqss) {
    // A reply opens with P1$r when the setting is known and P0$r when it is not. SGR replies start
    // from 0 and list attributes in one fixed order whatever order set them: 9;8;7;5;53;4:3;3;2;1
    // comes back as 0;1;2;3;4:3;53;5;7;8;9. Palette and RGB colours are sent with semicolons but
    // reported with colons, the RGB form with an empty field after the 2.
    const Case cases[] = {
        {"SGR of the default style", "\x1bP$qm\x1b\\", "write_pty \x1bP1$r0m\x1b\\"},
        {"SGR bold red", "\x1b[1;31m\x1bP$qm\x1b\\", "write_pty \x1bP1$r0;1;31m\x1b\\"},
        {"SGR in its fixed order", "\x1b[9;8;7;5;53;4:3;3;2;1;38;5;200;103m\x1bP$qm\x1b\\",
         "write_pty \x1bP1$r0;1;2;3;4:3;53;5;7;8;9;38:5:200;103m\x1b\\"},
        {"SGR single underline and colours", "\x1b[4;94;48;2;1;2;3m\x1bP$qm\x1b\\",
         "write_pty \x1bP1$r0;4;94;48:2::1:2:3m\x1b\\"},
        {"SGR inverse", "\x1b[7m\x1bP$qm\x1b\\", "write_pty \x1bP1$r0;7m\x1b\\"},
        {"margins without a region", "\x1bP$qr\x1b\\", "write_pty \x1bP1$r1;24r\x1b\\"},
        {"margins with a region", "\x1b[3;10r\x1bP$qr\x1b\\", "write_pty \x1bP1$r3;10r\x1b\\"},
        {"left and right margins while DEC 69 is reset", "\x1bP$qs\x1b\\",
         "write_pty \x1bP0$r\x1b\\"},
        {"left and right margins at full width", "\x1b[?69h\x1bP$qs\x1b\\",
         "write_pty \x1bP1$r1;80s\x1b\\"},
        {"left and right margins set", "\x1b[?69h\x1b[5;20s\x1bP$qs\x1b\\",
         "write_pty \x1bP1$r5;20s\x1b\\"},
        {"steady bar", "\x1b[6 q\x1bP$q q\x1b\\", "write_pty \x1bP1$r6 q\x1b\\"},
        {"blinking block", "\x1b[1 q\x1bP$q q\x1b\\", "write_pty \x1bP1$r1 q\x1b\\"},
        {"blinking underline", "\x1b[3 q\x1bP$q q\x1b\\", "write_pty \x1bP1$r3 q\x1b\\"},
        {"steady underline", "\x1b[4 q\x1bP$q q\x1b\\", "write_pty \x1bP1$r4 q\x1b\\"},
        {"hollow block counts as block", "\x1bP$q q\x1b\\", "write_pty \x1bP1$r2 q\x1b\\",
         [](VtTerminal &vt) {
             // Written straight into the cursor, since the DECSCUSR parameters have no value for a
             // hollow block. The reply is 2, the same as for a steady block.
             vt.screen().cursor.cursor_style = terminal::CursorStyle::block_hollow;
         }},
        {"unknown setting", "\x1bP$qx\x1b\\", "write_pty \x1bP0$r\x1b\\"},
        {"no setting", "\x1bP$q\x1b\\", "write_pty \x1bP0$r\x1b\\"},
        {"three bytes are not answered", "\x1bP$qabc\x1b\\", ""},
        {"no write-pty effect", "\x1bP$qm\x1b\\", "",
         [](VtTerminal &vt) { vt.handler().effects.write_pty = nullptr; }},
    };
    for (const auto &c : cases)
        run(c);
}

TEST(Dcs, Xtgettcap) {
    // Builds a prepare function that installs a terminal name. The inner lambda captures name by
    // value because it runs after the outer call has returned and its parameter is gone.
    const auto named = [](std::string name) {
        return [name](VtTerminal &vt) {
            terminal::stream_terminal::TerminalName tn;
            // The copy is unchecked, so the name has to fit into tn.bytes. The longest used here
            // has 128 bytes, which the uint8_t length can still hold.
            std::copy(name.begin(), name.end(), tn.bytes.begin());
            tn.len = uint8_t(name.size());
            vt.handler().terminal_name = tn;
        };
    };
    const std::string long_name(128, '~');
    // Names arrive as hex separated by semicolons, and each known one gets a write of its own,
    // with the key in upper case even if asked in lower case. The limit counts every byte of the
    // request, separators included: "6B6D;6B6D" is 9 bytes and passes a limit of 9, while three
    // names make 14 and fail a limit of 8. The request is then dropped whole, so the names that
    // came before the limit go unanswered as well.
    const Case cases[] = {
        {"a boolean in lower case", "\x1bP+q6b6d\x1b\\", "write_pty \x1bP1+r6B6D\x1b\\"},
        {"two names in two writes", "\x1bP+q636F6C73;6B6D\x1b\\",
         "write_pty \x1bP1+r636F6C73=3830\x1b\\ | write_pty \x1bP1+r6B6D\x1b\\"},
        {"unknown and empty names are not answered", "\x1bP+q;4142;;6B6D;\x1b\\",
         "write_pty \x1bP1+r6B6D\x1b\\"},
        {"TN without a terminal name", "\x1bP+q544E\x1b\\", ""},
        {"TN with a terminal name", "\x1bP+q544e\x1b\\",
         "write_pty \x1bP1+r544E=787465726D2D74657374\x1b\\", named("xterm-test")},
        {"TN with a name of 128 bytes", "\x1bP+q544E\x1b\\",
         "write_pty \x1bP1+r544E=" + hexOf(long_name) + "\x1b\\", named(long_name)},
        {"a string with escapes", "\x1bP+q" + hexOf("smcup") + "\x1b\\",
         "write_pty \x1bP1+r" + hexOf("smcup") + "=" + hexOf("\x1b[?1049h") + "\x1b\\"},
        {"no write-pty effect", "\x1bP+q6B6D\x1b\\", "",
         [](VtTerminal &vt) { vt.handler().effects.write_pty = nullptr; }},
        {"a request over the limit", "\x1bP+q6B6D;6B6D;6B6D\x1b\\", "",
         [](VtTerminal &vt) { vt.handler().xtgettcap_max_bytes = 8; }},
        {"a request at the limit", "\x1bP+q6B6D;6B6D\x1b\\",
         "write_pty \x1bP1+r6B6D\x1b\\ | write_pty \x1bP1+r6B6D\x1b\\",
         [](VtTerminal &vt) { vt.handler().xtgettcap_max_bytes = 9; }},
        // The hook takes the first allocation, the growth past 128 bytes
        // the second.
        {"a buffer that cannot grow", "\x1bP+q" + std::string(200, '6') + "\x1b\\", "",
         [](VtTerminal &vt) { vt.term.alloc.failNth(2); }},
        {"a buffer that cannot be had", "\x1bP+q6B6D\x1b\\", "",
         [](VtTerminal &vt) { vt.term.alloc.failNth(1); }},
        {"a request that grows", "\x1bP+q" + std::string(300, ';') + "6B6D\x1b\\",
         "write_pty \x1bP1+r6B6D\x1b\\"},
    };
    for (const auto &c : cases)
        run(c);
}

TEST(Dcs, RequestOverTheDefaultLimit) {
    VtTerminal vt(20, 5);
    const int64_t live = vt.term.alloc.liveBlocks();
    // 1 MiB of separators then a name: the byte past the limit ends it.
    std::string big = "\x1bP+q" + std::string(1'048'576, ';') + "6B6D\x1b\\";
    vt.write(big);
    EXPECT_EQ(vt.effectLog(), "");
    EXPECT_EQ(vt.term.alloc.liveBlocks(), live);
    // Exactly at the limit it is answered.
    big = "\x1bP+q" + std::string(1'048'576 - 4, ';') + "6B6D\x1b\\";
    // Sent to the terminal that has just refused a request, so it also shows that the refusal does
    // not linger. The log was empty until here and needs no clearing.
    vt.write(big);
    EXPECT_EQ(vt.effectLog(), "write_pty \x1bP1+r6B6D\x1b\\");
    EXPECT_EQ(vt.term.alloc.liveBlocks(), live);
}

TEST(Dcs, Messages) {
    struct MessageCase {
        const char *name;
        std::string input;
        std::string message;
        std::function<void(VtTerminal &)> prepare = {};
    };
    // The numbers in the unknown-hook messages are byte values in decimal: 36 is '$', 43 is '+',
    // 113 is 'q'. The error name does not tell a limit from a real allocation failure by itself:
    // going over a limit reports OutOfMemory, as does a failed allocation at the hook, whereas a
    // buffer that fails to grow reports WriteFailed.
    const MessageCase cases[] = {
        {"no intermediate", "\x1bPq\x1b\\",
         "unknown DCS hook: .{ .intermediates = {  }, .params = {  }, .final = 113 }"},
        {"another final", "\x1bP1$t\x1b\\",
         "unknown DCS hook: .{ .intermediates = { 36 }, .params = { 1 }, .final = 116 }"},
        {"several parameters", "\x1bP1;22+p\x1b\\",
         "unknown DCS hook: .{ .intermediates = { 43 }, .params = { 1, 22 }, .final = 112 }"},
        {"a third DECRQSS byte", "\x1bP$qabc\x1b\\",
         "error putting byte into DCS handler err=error.OutOfMemory"},
        {"over the XTGETTCAP limit", "\x1bP+q6B6D6B\x1b\\",
         "error putting byte into DCS handler err=error.OutOfMemory",
         [](VtTerminal &vt) { vt.handler().xtgettcap_max_bytes = 4; }},
        {"an XTGETTCAP buffer that cannot grow", "\x1bP+q" + std::string(129, '6') + "\x1b\\",
         "error putting byte into DCS handler err=error.WriteFailed",
         [](VtTerminal &vt) { vt.term.alloc.failNth(2); }},
        {"no memory at the hook", "\x1bP+q6B6D\x1b\\",
         "error initializing DCS hook, will ignore hook err=error.OutOfMemory",
         [](VtTerminal &vt) { vt.term.alloc.failNth(1); }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Declared before the terminal, so it is destroyed after it and also captures what the
        // terminal logs while being built.
        test_support::LogCapture log;
        VtTerminal vt(20, 5);
        if (c.prepare) c.prepare(vt);
        vt.write(c.input);
        // Exactly one message, although bytes may follow the failing one. With a limit of 4,
        // "6B6D6B" fails at its fifth byte, and the sixth must not report the error again.
        EXPECT_EQ(log.count("terminal_dcs", c.message), 1u);
        // Lines of other scopes may carry any level, so the level is checked for this scope alone.
        for (const auto &line : log.lines())
            if (line.scope == "terminal_dcs") {
                EXPECT_EQ(line.level, 2u);
            }
        EXPECT_EQ(vt.effectLog(), "");
    }
}

// A hook while a request is still open replaces it and gives its buffer
// back; the stream always unhooks first, so this is driven directly.
TEST(Dcs, HookReplacesAnOpenRequest) {
    VtTerminal vt(20, 5);
    auto &h = vt.handler();
    const int64_t live = vt.term.alloc.liveBlocks();
    // A named variable because the hook takes its intermediates as a pointer and a length. It
    // outlives both uses of the hook.
    const uint8_t plus = '+';
    terminal::stream::Action hook{terminal::stream::Tag::dcs_hook};
    hook.intermediates = {&plus, 1};
    hook.final = 'q';
    h.vt(hook);
    terminal::stream::Action put{terminal::stream::Tag::dcs_put};
    // 300 bytes are more than the first 128, so the buffer has already grown by the time the
    // second hook replaces it.
    for (char c : std::string(300, 'A')) {
        put.byte = uint8_t(c);
        h.vt(put);
    }
    h.vt(hook);
    EXPECT_EQ(h.dcs.kind, DcsState::Kind::xtgettcap);
    EXPECT_EQ(h.dcs.xtgettcap.len, 0u);
    // One block above the baseline is the new request's buffer. A replaced buffer that was not
    // freed would make it two.
    EXPECT_EQ(vt.term.alloc.liveBlocks(), live + 1);
    // Still open when the handler goes: its destruction frees the buffer,
    // which the failing allocator's count would otherwise show at the
    // terminal's end.
}

// The capability table, group by group, against how each group is formed.
TEST(Dcs, CapabilityTable) {
    const auto entries = xtgettcap::entries();
    ASSERT_EQ(entries.size(), 272u);

    // Every entry: a name of 2-7 characters, its reply built from it, found
    // by its own key, in key length then key order.
    std::set<std::string> names;
    // The head is asserted before the tail because substr(0, n) tolerates a short reply, whereas
    // size() - 2 would wrap around on one of fewer than two bytes.
    for (size_t i = 0; i < entries.size(); ++i) {
        const auto &e = entries[i];
        const std::string name = unhex(e.key);
        SCOPED_TRACE(name);
        EXPECT_EQ(hexOf(name), e.key);
        EXPECT_GE(name.size(), 2u);
        EXPECT_LE(name.size(), 7u);
        names.insert(name);
        const std::string head = "\x1bP1+r" + std::string(e.key);
        ASSERT_EQ(std::string(e.reply.substr(0, head.size())), head);
        ASSERT_EQ(std::string(e.reply.substr(e.reply.size() - 2)), "\x1b\\");
        // Reads one byte past the view on purpose: replies must be backed by NUL-terminated
        // storage, with the NUL outside their size.
        EXPECT_EQ(e.reply.data()[e.reply.size()], '\0');
        EXPECT_EQ(xtgettcap::lookup(e.key), e.reply);
        if (i) {
            const auto &p = entries[i - 1];
            // Length is compared first, so "6B6D" (km) comes before "636F6C73" (cols) although its
            // text sorts later. The comparison is strict, which also rules out equal neighbours.
            EXPECT_TRUE(p.key.size() < e.key.size() ||
                        (p.key.size() == e.key.size() && p.key < e.key));
        }
    }
    EXPECT_EQ(names.size(), 272u);
    // TN is absent from the table because its reply depends on the name set in the handler.
    EXPECT_FALSE(xtgettcap::lookup(hexOf("TN")).has_value());
    // The lookup matches upper-case keys only, so a lower-case request has to be converted before
    // it gets here.
    EXPECT_FALSE(xtgettcap::lookup("6b6d").has_value());

    // Three outcomes: nullopt for a name not in the table, an empty string for a boolean, and
    // otherwise the decoded value.
    const auto value = [](std::string_view name) -> std::optional<std::string> {
        auto reply = xtgettcap::lookup(hexOf(name));
        if (!reply) return std::nullopt;
        const std::string r(*reply);
        const size_t eq = r.find('=');
        if (eq == std::string::npos) return std::string();
        // Cuts out the hex between '=' and the two-byte terminator. For cols the reply has 20
        // bytes with '=' at 13, so 20 - 2 - 13 - 1 = 4 digits remain, "3830", which decode to
        // "80".
        return unhex(r.substr(eq + 1, r.size() - 2 - eq - 1));
    };
    const auto boolean = [](std::string_view name) {
        auto reply = xtgettcap::lookup(hexOf(name));
        return reply && *reply == "\x1bP1+r" + hexOf(name) + "\x1b\\";
    };

    // Booleans.
    const char *booleans[] = {"am",  "hs",  "km",  "AX",   "Tc",   "Su",   "XT",     "npc",
                              "mir", "ccc", "bce", "mc5i", "msgr", "xenl", "fullkbd"};
    // Counting the entries without '=' over the whole table proves the list above complete, not
    // merely correct.
    size_t boolean_count = 0;
    for (const auto &e : entries)
        if (e.reply.find('=') == std::string_view::npos) ++boolean_count;
    EXPECT_EQ(boolean_count, 15u);
    for (const char *b : booleans)
        EXPECT_TRUE(boolean(b)) << b;

    // Numbers, as decimal text.
    const std::pair<const char *, const char *> numbers[] = {
        {"it", "8"},        {"Co", "256"},   {"RGB", "8"},     {"cols", "80"},
        {"pairs", "32767"}, {"lines", "24"}, {"colors", "256"}};
    for (const auto &[n, v] : numbers)
        EXPECT_EQ(value(n), v) << n;

    // Function keys: kf(12b + f) is key f with the b-th modifier.
    const char letters[] = {'P', 'Q', 'R', 'S'};
    // Numbers of F5 to F12, indexed by f - 5. The sequence skips 16 and 22, so it cannot be
    // computed from f.
    const int numbers_of[] = {15, 17, 18, 19, 20, 21, 23, 24};
    // The order is that of the kf groups, not numeric: plain, Shift, Ctrl, Ctrl+Shift, Alt,
    // Alt+Shift. Zero stands for no modifier field at all.
    const int modifiers[] = {0, 2, 5, 6, 3, 4};
    int function_keys = 0;
    for (int k = 1; k <= 63; ++k) {
        // For k = 34, b = 33 / 12 = 2 and f = 33 % 12 + 1 = 10, so m = 5 and the number is 21. The
        // last group stops at its third key, k = 63.
        const int b = (k - 1) / 12, f = (k - 1) % 12 + 1, m = modifiers[b];
        std::string want;
        if (f <= 4)
            want = m ? "\x1b[1;" + std::to_string(m) + letters[f - 1]
                     : std::string("\x1bO") + letters[f - 1];
        else
            want = "\x1b[" + std::to_string(numbers_of[f - 5]) +
                   (m ? ";" + std::to_string(m) : std::string()) + "~";
        const std::string name = "kf" + std::to_string(k);
        EXPECT_EQ(value(name), want) << name;
        function_keys += value(name).has_value();
    }
    EXPECT_EQ(function_keys, 63);
    EXPECT_FALSE(value("kf64").has_value());
    EXPECT_FALSE(value("kf0").has_value());
    // Literal values, so that a mistake in the formula above cannot confirm itself.
    EXPECT_EQ(value("kf34"), "\x1b[21;5~");
    EXPECT_EQ(value("kf63"), "\x1b[1;4R");

    // Modified editing keys: bare names are modifier 2, digits 3-7 their own.
    const std::pair<const char *, char> letter_keys[] = {
        {"kUP", 'A'}, {"kDN", 'B'}, {"kRIT", 'C'}, {"kLFT", 'D'}, {"kHOM", 'H'}, {"kEND", 'F'}};
    const std::pair<const char *, int> number_keys[] = {
        {"kIC", 2}, {"kDC", 3}, {"kPRV", 5}, {"kNXT", 6}};
    // Six modifiers times ten names gives the 60 expected below.
    int edit_keys = 0;
    for (int m = 2; m <= 7; ++m) {
        // Modifier 2 has no digit in its name: kDC is ESC [3;2~ and kDC5 is ESC [3;5~. That is why
        // kUP2 must be missing.
        const std::string suffix = m == 2 ? "" : std::to_string(m);
        for (const auto &[n, letter] : letter_keys) {
            EXPECT_EQ(value(n + suffix), "\x1b[1;" + std::to_string(m) + letter) << n << m;
            edit_keys += value(n + suffix).has_value();
        }
        for (const auto &[n, number] : number_keys) {
            EXPECT_EQ(value(n + suffix),
                      "\x1b[" + std::to_string(number) + ";" + std::to_string(m) + "~")
                << n << m;
            edit_keys += value(n + suffix).has_value();
        }
    }
    EXPECT_EQ(edit_keys, 60);
    EXPECT_FALSE(value("kUP2").has_value());
    EXPECT_FALSE(value("kDC8").has_value());

    // Strings: what remains, with samples of each notation.
    EXPECT_EQ(272 - 15 - 7 - 63 - 60, 127);
    // Some values hold a real control byte, others the spelled-out text: "\x1b" is one ESC byte,
    // while "\\E", "\\r" and "\\007" are a backslash and the characters after it. The two are not
    // interchangeable here. The literals for rc and rs1 are split because a hex escape takes in
    // every hex digit that follows, so the 8 or the c would become part of it.
    const std::pair<const char *, const char *> strings[] = {
        {"cr", "\\r"},
        {"rc", "\x1b"
               "8"},
        {"oc", "\x1b]104\\007"},
        {"ht", "\x09"},
        {"kbs", "\x7f"},
        {"bel", "\x07"},
        {"cud1", "\x0a"},
        {"cub1", "\x08"},
        {"xr", "\x1bP>\\\\|[ -~]+a\x1b\\\\"},
        {"rs1", "\x1b]\x1b\\\\\x1b"
                "c"},
        {"acsc", "++\\,\\,--..00``aaffgghhiijjkkllmmnnooppqqrrssttuuvvwwxxyyzz{{||}}~~"},
        {"cnorm", "\x1b[?12l\x1b[?25h"},
        {"flash", "\x1b[?5h$<100/>\x1b[?5l"},
        {"Setulc", "\\E[58:2::%p1%{65536}%/%d:%p1%{256}%/%{255}%&%d:%p1%{255}%&%d%;m"},
        {"setrgbf", "\\E[38:2:%p1%d:%p2%d:%p3%dm"},
        {"Sync", "\\E[?2026%?%p1%{1}%-%tl%eh%;"},
        {"smcup", "\x1b[?1049h"},
        {"sgr0", "\x1b(B\x1b[m"},
    };
    for (const auto &[n, v] : strings)
        EXPECT_EQ(value(n), v) << n;
}

} // namespace

} // namespace dcs_test
