// The vector decoder: its contract on the edge cases, every compiled target
// against a plain scalar decoder on random valid and invalid UTF-8, and the
// base64 decoder.
#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include <hwy/targets.h>

#include "stream/utf8_simd.h"

namespace utf8_simd_test {

namespace {

struct Decoded {
    uint64_t consumed;
    uint64_t count;
    bool ascii_only;
    std::vector<uint32_t> cps;
    bool operator==(const Decoded &) const = default;
};

Decoded decodeWith(int64_t targets, const std::string &in) {
    std::vector<uint32_t> out(in.size() + 1, 0xDEADBEEF);
    Decoded d{};
    d.consumed = rezeded::utf8::decodeUntilControlSeqFor(
        targets, reinterpret_cast<const uint8_t *>(in.data()), in.size(), out.data(), &d.count,
        &d.ascii_only);
    if (!d.ascii_only) d.cps.assign(out.begin(), out.begin() + d.count);
    return d;
}

Decoded decode(const std::string &in) {
    std::vector<uint32_t> out(in.size() + 1);
    Decoded d{};
    d.consumed =
        rezeded_simd_decode_utf8_until_control_seq(reinterpret_cast<const uint8_t *>(in.data()),
                                                   in.size(), out.data(), &d.count, &d.ascii_only);
    if (!d.ascii_only) d.cps.assign(out.begin(), out.begin() + d.count);
    return d;
}

// A deliberately plain decoder: one U+FFFD per maximal ill-formed subpart,
// written from the definition of well-formed sequences.
std::vector<uint32_t> plainDecode(const uint8_t *s, size_t n) {
    std::vector<uint32_t> out;
    size_t i = 0;
    while (i < n) {
        uint8_t b = s[i];
        if (b < 0x80) {
            out.push_back(b);
            ++i;
            continue;
        }
        size_t need = 0;
        uint8_t lo = 0x80, hi = 0xBF;
        uint32_t cp = 0;
        if (b >= 0xC2 && b <= 0xDF) {
            need = 2;
            cp = b & 0x1F;
        } else if (b >= 0xE0 && b <= 0xEF) {
            need = 3;
            cp = b & 0x0F;
            if (b == 0xE0) lo = 0xA0;
            if (b == 0xED) hi = 0x9F;
        } else if (b >= 0xF0 && b <= 0xF4) {
            need = 4;
            cp = b & 0x07;
            if (b == 0xF0) lo = 0x90;
            if (b == 0xF4) hi = 0x8F;
        }
        if (need == 0) {
            out.push_back(0xFFFD);
            ++i;
            continue;
        }
        size_t j = 1;
        for (; j < need && i + j < n; ++j) {
            uint8_t c = s[i + j];
            uint8_t l = j == 1 ? lo : 0x80, h = j == 1 ? hi : 0xBF;
            if (c < l || c > h) break;
            cp = (cp << 6) | (c & 0x3F);
        }
        if (j == need) {
            out.push_back(cp);
        } else {
            out.push_back(0xFFFD);
        }
        i += j;
    }
    return out;
}

// Indexes of the C0 and C1 controls among decoded code points, by a plain
// scan: what the decoder's marks must be.
std::vector<uint16_t> plainControlMarks(const std::vector<uint32_t> &cps) {
    std::vector<uint16_t> marks;
    for (size_t k = 0; k < cps.size(); ++k)
        if (cps[k] < 0x20 || (cps[k] >= 0x80 && cps[k] < 0xA0)) marks.push_back(uint16_t(k));
    return marks;
}

// The stream's form of the decoder on one target: the result and the
// control marks it reported.
struct MarkedDecoded {
    Decoded d;
    std::vector<uint16_t> marks;
};

MarkedDecoded decodeMarkedWith(int64_t targets, const uint8_t *bytes, size_t n) {
    std::vector<uint32_t> cps(n + 1);
    MarkedDecoded r{};
    r.marks.resize(n + 1);
    uint64_t mark_count = 0;
    r.d.consumed = rezeded::utf8::decodeUntilControlSeqMarkedFor(
        targets, bytes, n, cps.data(), &r.d.count, &r.d.ascii_only, r.marks.data(), &mark_count);
    if (!r.d.ascii_only) r.d.cps.assign(cps.begin(), cps.begin() + r.d.count);
    r.marks.resize(r.d.ascii_only ? 0 : mark_count);
    return r;
}

std::vector<int64_t> compiledTargets() {
    std::vector<int64_t> all;
    for (int64_t t = rezeded::utf8::compiledTargets(); t != 0; t &= t - 1)
        all.push_back(t & -t);
    return all;
}

// Targets this processor can run (forcing one it lacks would fault).
std::vector<int64_t> runnableTargets() {
    std::vector<int64_t> out;
    int64_t supported = rezeded_hwy_detect_targets();
    for (int64_t t : compiledTargets()) {
        if (t == HWY_SCALAR || t == HWY_EMU128 || (supported & t)) out.push_back(t);
    }
    return out;
}

TEST(Utf8Decoder, ContractEdgeCases) {
    struct Case {
        std::string in;
        uint64_t consumed;
        bool ascii;
        std::vector<uint32_t> cps;
    };
    const Case cases[] = {
        {"abc\x1b[m", 3, true, {}},
        {"\x1b[m", 0, true, {}},
        {"", 0, true, {}},
        {"h\xc3\xa9llo\x1bx", 6, false, {'h', 0xE9, 'l', 'l', 'o'}},
        {"a\xe2\x82", 1, false, {'a'}},
        {"a\xe2\x82\x1b", 3, false, {'a', 0xFFFD}},
        {"\xe0\x80\x80", 3, false, {0xFFFD, 0xFFFD, 0xFFFD}},
        {"\xf0\x9f\x98"
         "A",
         4,
         false,
         {0xFFFD, 'A'}},
        {"x\xc0", 2, false, {'x', 0xFFFD}},
        {"\x80\x80\x80\x80", 4, false, {0xFFFD, 0xFFFD, 0xFFFD, 0xFFFD}},
        {"\xf0\x9f\x98\x80", 4, false, {0x1F600}},
        {"\xf4\x90\x80\x80", 4, false, {0xFFFD, 0xFFFD, 0xFFFD, 0xFFFD}},
    };
    for (int64_t target : runnableTargets()) {
        for (const auto &c : cases) {
            Decoded d = decodeWith(target, c.in);
            EXPECT_EQ(d.consumed, c.consumed) << hwy::TargetName(target) << " " << c.in;
            EXPECT_EQ(d.ascii_only, c.ascii) << hwy::TargetName(target) << " " << c.in;
            if (!c.ascii) {
                EXPECT_EQ(d.cps, c.cps) << hwy::TargetName(target) << " " << c.in;
            } else {
                EXPECT_EQ(d.count, c.consumed);
            }
        }
    }
}

std::string randomUtf8(std::mt19937 &rng, size_t len, bool corrupt) {
    // C0 and C1 controls too: the stream splits its runs at them.
    static const uint32_t kRanges[][2] = {{0x20, 0x7E},     {0x80, 0x7FF},       {0x800, 0xD7FF},
                                          {0xE000, 0xFFFF}, {0x10000, 0x10FFFF}, {0x4E00, 0x9FFF},
                                          {0x00, 0x1F},     {0x80, 0x9F}};
    std::string s;
    std::string one;
    while (s.size() < len) {
        const auto &r = kRanges[rng() % std::size(kRanges)];
        // Runs of one width exercise the block paths.
        unsigned run = 1 + rng() % 24;
        for (unsigned k = 0; k < run && s.size() < len; ++k) {
            uint32_t cp = r[0] + rng() % (r[1] - r[0] + 1);
            if (cp == 0x1B) cp = 0x1C;
            one.clear();
            if (cp < 0x80) {
                one.push_back(char(cp));
            } else if (cp < 0x800) {
                one += char(0xC0 | (cp >> 6));
                one += char(0x80 | (cp & 0x3F));
            } else if (cp < 0x10000) {
                one += char(0xE0 | (cp >> 12));
                one += char(0x80 | ((cp >> 6) & 0x3F));
                one += char(0x80 | (cp & 0x3F));
            } else {
                one += char(0xF0 | (cp >> 18));
                one += char(0x80 | ((cp >> 12) & 0x3F));
                one += char(0x80 | ((cp >> 6) & 0x3F));
                one += char(0x80 | (cp & 0x3F));
            }
            s += one;
        }
    }
    if (corrupt) {
        unsigned hits = 1 + rng() % 6;
        for (unsigned h = 0; h < hits; ++h) {
            size_t at = rng() % s.size();
            switch (rng() % 4) {
            case 0:
                s[at] = char(rng() % 256);
                break;
            case 1:
                s.erase(at, 1);
                break;
            case 2:
                s.insert(at, 1, char(0x80 + rng() % 0x80));
                break;
            default:
                s.insert(at, "\xed\xa0\x80");
                break;
            }
            if (s.empty()) s = "x";
        }
        // ESC is the decoder's stop byte; keep it out of the whole-buffer
        // comparison.
        for (auto &c : s)
            if (c == 0x1B) c = 'E';
    }
    return s;
}

TEST(Utf8Decoder, EveryTargetMatchesPlainDecoder) {
    std::mt19937 rng(424242);
    auto targets = runnableTargets();
    // The portable fallback and at least one vector variant on x86-64.
    ASSERT_GE(targets.size(), 2u);
    for (int64_t t : targets)
        RecordProperty(hwy::TargetName(t), "compared");
    for (int round = 0; round < 3000; ++round) {
        size_t len = 1 + rng() % (round % 10 == 0 ? 4096 : 200);
        std::string s = randomUtf8(rng, len, round % 2 == 1);
        const auto *bytes = reinterpret_cast<const uint8_t *>(s.data());
        auto want = plainDecode(bytes, s.size());
        for (int64_t t : targets) {
            std::vector<uint32_t> out(s.size() + 1);
            size_t n = rezeded::utf8::decodeUtf8For(t, bytes, s.size(), out.data());
            out.resize(n);
            ASSERT_EQ(out, want) << hwy::TargetName(t) << " round " << round;
        }
        // The stream entry: same result for every target, and the consumed
        // part decodes to what the plain decoder makes of it.
        Decoded first = decodeWith(targets[0], s);
        for (int64_t t : targets) {
            ASSERT_EQ(decodeWith(t, s), first) << hwy::TargetName(t) << " round " << round;
        }
        if (!first.ascii_only) {
            ASSERT_EQ(first.cps, plainDecode(bytes, first.consumed)) << "round " << round;
        }
        ASSERT_EQ(decode(s), first);
        // The stream's form: the same decoding, and the control marks are
        // exactly the C0 and C1 code points.
        for (int64_t t : targets) {
            std::vector<uint32_t> out(s.size() + 1);
            std::vector<uint16_t> marks(s.size() + 1);
            Decoded d{};
            uint64_t mark_count = 0;
            d.consumed = rezeded::utf8::decodeUntilControlSeqMarkedFor(
                t, bytes, s.size(), out.data(), &d.count, &d.ascii_only, marks.data(), &mark_count);
            if (!d.ascii_only) d.cps.assign(out.begin(), out.begin() + d.count);
            ASSERT_EQ(d, first) << hwy::TargetName(t) << " round " << round;
            const auto want_marks = plainControlMarks(d.cps);
            marks.resize(mark_count);
            ASSERT_EQ(marks, want_marks) << hwy::TargetName(t) << " round " << round;
        }
    }
}

// A binary file's bytes: once no vector path applies the decoder goes a
// stretch character by character, so ill-formed bytes are checked at every
// offset a stretch can begin or end at, alone and next to text the vector
// paths do take. Every target decodes like the plain decoder and marks
// exactly its controls; with an ESC, the stream form stops there.
TEST(Utf8Decoder, BinaryBytesDecodeAsThePlainDecoder) {
    std::mt19937 rng(20240601);
    const auto targets = runnableTargets();
    auto uniform = [&](size_t n) {
        std::string s(n, '\0');
        for (auto &c : s)
            c = char(rng() % 256);
        return s;
    };
    struct Case {
        const char *name;
        std::string (*make)(std::mt19937 &, const std::function<std::string(size_t)> &);
    };
    const Case cases[] = {
        {"uniform bytes", [](std::mt19937 &r, const auto &u) { return u(1 + r() % 600); }},
        {"stretches between text",
         [](std::mt19937 &r, const auto &u) {
             std::string s;
             while (s.size() < 400) {
                 s += randomUtf8(r, 1 + r() % 80, false);
                 s += u(1 + r() % 40);
             }
             return s;
         }},
        {"a lead cut by the end",
         [](std::mt19937 &r, const auto &u) {
             static const char *const kCut[] = {"\xe4", "\xe4\xb8", "\xf0\x9f\x98", "\xc3"};
             return u(r() % 64) + kCut[r() % 4];
         }},
    };
    const std::function<std::string(size_t)> make_uniform = uniform;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        for (int round = 0; round < 400; ++round) {
            const std::string s = c.make(rng, make_uniform);
            const auto *bytes = reinterpret_cast<const uint8_t *>(s.data());
            const auto want = plainDecode(bytes, s.size());
            const auto esc = s.find('\x1b');
            for (int64_t t : targets) {
                std::vector<uint32_t> out(s.size() + 1);
                out.resize(rezeded::utf8::decodeUtf8For(t, bytes, s.size(), out.data()));
                ASSERT_EQ(out, want) << hwy::TargetName(t) << " round " << round;
                const MarkedDecoded m = decodeMarkedWith(t, bytes, s.size());
                if (esc != std::string::npos) {
                    ASSERT_EQ(m.d.consumed, esc) << hwy::TargetName(t) << " round " << round;
                } else {
                    ASSERT_LE(s.size() - m.d.consumed, 3u);
                }
                if (m.d.ascii_only) continue;
                ASSERT_EQ(m.d.cps, plainDecode(bytes, m.d.consumed))
                    << hwy::TargetName(t) << " round " << round;
                ASSERT_EQ(m.marks, plainControlMarks(m.d.cps))
                    << hwy::TargetName(t) << " round " << round;
            }
        }
    }
}

// CJK-like text: long runs of 3-byte characters broken by one short
// interruption at every offset the 3-byte blocks can see, so each block
// ends early at each of its characters and bytes. Interruptions are the
// neighbours a 3-byte run meets: ASCII words and line ends, other widths,
// and the ill-formed forms that look 3-byte (overlong, surrogate, a cut
// character, a stray continuation byte).
TEST(Utf8Decoder, ThreeByteRunsBrokenAtEveryOffset) {
    static const char *const kBreaks[] = {
        " ",
        "\r\n",
        " word ",
        "0123456789abcdefghijklmnopq",
        "\xc3\xa9",
        "\xc2\x85",
        "\xf0\x9f\x98\x80",
        "\xe0\x9f\xbf",
        "\xe0\xa0\x80",
        "\xed\x9f\xbf",
        "\xed\xa0\x80",
        "\xee\x80\x80",
        "\xe4\xb8",
        "\xe4",
        "\x80",
        "\xbf\xbf",
        "\xef\xbf\xbf\xf4\x90\x80\x80",
        "\xc0\xaf",
        "\x7f\x00\x1f",
    };
    std::mt19937 rng(777);
    auto targets = runnableTargets();
    for (const char *brk : kBreaks) {
        for (size_t before = 0; before < 30; ++before) {
            std::string s;
            auto cjk = [&](size_t chars) {
                for (size_t k = 0; k < chars; ++k) {
                    uint32_t cp = 0x800 + rng() % (0xFFFF - 0x800);
                    if (cp >= 0xD800 && cp <= 0xDFFF) cp = 0x4E00;
                    s += char(0xE0 | (cp >> 12));
                    s += char(0x80 | ((cp >> 6) & 0x3F));
                    s += char(0x80 | (cp & 0x3F));
                }
            };
            // A misaligned start puts the run at every phase of a block.
            s.append(before % 3, 'a');
            cjk(before);
            s += brk;
            cjk(40 - before);
            s += brk;
            cjk(rng() % 12);
            const auto *bytes = reinterpret_cast<const uint8_t *>(s.data());
            const auto want = plainDecode(bytes, s.size());
            for (int64_t t : targets) {
                std::vector<uint32_t> out(s.size() + 1);
                out.resize(rezeded::utf8::decodeUtf8For(t, bytes, s.size(), out.data()));
                ASSERT_EQ(out, want) << hwy::TargetName(t) << " before " << before;
            }
        }
    }
}

// Text of ASCII and 3-byte characters with C0 controls among them, the
// shape whole windows of which are decoded without per-character checks,
// with one intruder of another kind at every position: wider or narrower
// characters, C1 controls, the 3-byte look-alikes that are ill-formed
// (overlong, surrogate, cut, stray or missing continuation) and a cut
// character at the very end. Every target must decode and mark controls
// exactly as the plain decoder, from every starting offset.
TEST(Utf8Decoder, AsciiAndThreeByteMixesWithIntrudersAtEveryOffset) {
    static const char *const kIntruders[] = {
        "",
        "\xc3\xa9",
        "\xc2\x85",
        "\xc2\x9f",
        "\xf0\x9f\x98\x80",
        "\xe0\x9f\xbf",
        "\xe0\xa0\x80",
        "\xed\x9f\xbf",
        "\xed\xa0\x80",
        "\xef\xbf\xbf",
        "\xe4\xb8",
        "\xe4",
        "\x80",
        "\xbf\xbf\xbf",
        "\xff",
        "\xe4\x41\x80",
    };
    std::mt19937 rng(9090);
    auto targets = runnableTargets();
    auto mixed = [&](std::string &s, size_t chars) {
        for (size_t k = 0; k < chars; ++k) {
            const unsigned pick = rng() % 8;
            if (pick == 0) {
                static const char kControls[] = {'\r', '\n', '\t', '\0', 0x07, 0x1F};
                s += kControls[rng() % sizeof kControls];
            } else if (pick < 3) {
                s += char(0x20 + rng() % 0x60);
            } else {
                uint32_t cp = 0x800 + rng() % (0x10000 - 0x800);
                if (cp >= 0xD800 && cp <= 0xDFFF) cp -= 0x800;
                s += char(0xE0 | (cp >> 12));
                s += char(0x80 | ((cp >> 6) & 0x3F));
                s += char(0x80 | (cp & 0x3F));
            }
        }
    };
    for (const char *intruder : kIntruders) {
        for (size_t at = 0; at < 70; ++at) {
            std::string s;
            // The character count before the intruder moves it over every
            // byte of the windows; the tail cut leaves a character begun in
            // a window's last bytes unfinished now and then.
            mixed(s, at);
            s += intruder;
            mixed(s, 20 + rng() % 60);
            s.resize(s.size() - rng() % 3);
            for (size_t offset = 0; offset < 4 && offset < s.size(); ++offset) {
                const std::string part = s.substr(offset);
                const auto *bytes = reinterpret_cast<const uint8_t *>(part.data());
                const auto want = plainDecode(bytes, part.size());
                for (int64_t t : targets) {
                    std::vector<uint32_t> out(part.size() + 1);
                    out.resize(rezeded::utf8::decodeUtf8For(t, bytes, part.size(), out.data()));
                    ASSERT_EQ(out, want) << hwy::TargetName(t) << " at " << at;

                    const auto [d, marks] = decodeMarkedWith(t, bytes, part.size());
                    if (d.ascii_only) continue;
                    // Only a valid unfinished character may stay behind.
                    ASSERT_GE(d.consumed + 3, part.size()) << hwy::TargetName(t) << " at " << at;
                    ASSERT_EQ(d.cps, plainDecode(bytes, d.consumed))
                        << hwy::TargetName(t) << " at " << at;
                    ASSERT_EQ(marks, plainControlMarks(d.cps))
                        << hwy::TargetName(t) << " at " << at;
                }
            }
        }
    }
}

// Long prose of 3-byte characters with ASCII words, spaces and line ends
// between them (the text the run and piece paths are for), now and then an
// ESC or a character of another kind: every target stops at the first ESC
// and agrees with the plain decoder and a plain control scan before it.
TEST(Utf8Decoder, LongProseStopsAtTheFirstEscOnEveryTarget) {
    struct Case {
        const char *name;
        unsigned esc_per_mille;      // chance of an ESC at each piece
        unsigned intruder_per_mille; // chance of a 2- or 4-byte character or a bad byte
        size_t bytes;
    };
    static const Case kCases[] = {
        {"clean", 0, 0, 4096},      {"one_esc_far_in", 2, 0, 6000}, {"escapes", 60, 0, 4096},
        {"intruders", 0, 40, 4096}, {"both", 30, 30, 9000},         {"long_call", 1, 5, 65536},
    };
    static const char *const kWords[] = {" ",  " ok ", " 42 ", "\r\n", " abcdefghijklmnopqrstu ",
                                         "\t", "  "};
    static const char *const kIntruders[] = {
        "\xc3\xa9", "\xc2\x85", "\xf0\x9f\x98\x80", "\xe0\x9f\xbf", "\xed\xa0\x80", "\xff", "\x80"};
    auto targets = runnableTargets();
    for (const Case &c : kCases) {
        std::mt19937 rng(unsigned(c.bytes + c.esc_per_mille * 7 + c.intruder_per_mille));
        for (int round = 0; round < 6; ++round) {
            std::string s;
            while (s.size() < c.bytes) {
                const unsigned run = 1 + rng() % 40;
                for (unsigned k = 0; k < run; ++k) {
                    uint32_t cp = 0x3000 + rng() % 0x6000;
                    s += char(0xE0 | (cp >> 12));
                    s += char(0x80 | ((cp >> 6) & 0x3F));
                    s += char(0x80 | (cp & 0x3F));
                }
                if (rng() % 1000 < c.esc_per_mille) s += "\x1b[1m";
                if (rng() % 1000 < c.intruder_per_mille) s += kIntruders[rng() % 7];
                s += kWords[rng() % 7];
            }
            s.resize(c.bytes);
            const auto *bytes = reinterpret_cast<const uint8_t *>(s.data());
            const size_t esc = s.find('\x1b');
            for (int64_t t : targets) {
                const auto [d, marks] = decodeMarkedWith(t, bytes, s.size());
                ASSERT_FALSE(d.ascii_only) << c.name;
                if (esc != std::string::npos)
                    ASSERT_EQ(d.consumed, esc) << c.name << " " << hwy::TargetName(t);
                else
                    ASSERT_GE(d.consumed + 3, s.size()) << c.name << " " << hwy::TargetName(t);
                ASSERT_EQ(d.cps, plainDecode(bytes, d.consumed))
                    << c.name << " " << hwy::TargetName(t);
                ASSERT_EQ(marks, plainControlMarks(d.cps)) << c.name << " " << hwy::TargetName(t);
            }
        }
    }
}

TEST(Utf8Decoder, FindControlCodepointMatchesPlainScan) {
    // The edges of C0 and C1 and the values that share their low bits.
    static const uint32_t kValues[] = {0x00,  0x1F,   0x20,   0x7E,    0x7F,    0x80,
                                       0x9F,  0xA0,   0xFF,   0x100,   0x11F,   0x180,
                                       0x19F, 0x4E00, 0xFFFD, 0x1001F, 0x10080, 0x10FFFF};
    std::mt19937 rng(99);
    for (int round = 0; round < 2000; ++round) {
        std::vector<uint32_t> cps(rng() % 70);
        for (auto &c : cps) {
            const uint32_t v = kValues[rng() % std::size(kValues)];
            c = (v < 0x20 || (v >= 0x80 && v < 0xA0)) && rng() % 4 != 0 ? 0x4E00 : v;
        }
        size_t want = cps.size();
        for (size_t i = 0; i < cps.size(); ++i) {
            if (cps[i] < 0x20 || (cps[i] >= 0x80 && cps[i] < 0xA0)) {
                want = i;
                break;
            }
        }
        ASSERT_EQ(rezeded::utf8::findControlCodepoint(cps.data(), cps.size()), want)
            << "round " << round;
    }
}

TEST(Utf8Decoder, ProcessorWithoutVectorTargetsRunsPortablePath) {
    // A processor that reports only SSE2 must not be given the SSSE3
    // variant: the portable fallback is chosen and still decodes.
    const std::string s = "abc\xe4\xb8\xad\xe6\x96\x87\xe5\xad\x97\xe7\xac\xa6\xe4\xb8\xb2xyz";
    Decoded d = decodeWith(0x4000, s);
    EXPECT_EQ(d.consumed, s.size());
    EXPECT_EQ(d.cps, plainDecode(reinterpret_cast<const uint8_t *>(s.data()), s.size()));
    Decoded none = decodeWith(0, s);
    EXPECT_EQ(none, d);
}

TEST(Utf8Decoder, ProbeReportsBaseline) {
    int64_t t = rezeded_hwy_detect_targets();
    EXPECT_TRUE(t & 0x4000);
    // SSE4 without SSSE3 does not exist on real processors; keep the probe
    // honest about the order of the bits it sets.
    if (t & HWY_AVX2) {
        EXPECT_TRUE(t & HWY_SSE4);
    }
}

TEST(Base64, ForgivingDecode) {
    struct Case {
        std::string in;
        int64_t result;
        std::string out;
    };
    const Case cases[] = {
        {"aGk=", 2, "hi"},
        {"aGk", 2, "hi"},
        {"a$==", -1, ""},
        {"", 0, ""},
        {"aGVsbG8gd29ybGQ=", 11, "hello world"},
        {"aGVs\nbG8g d29y\tbGQ", 11, "hello world"},
        {"aG==", 1, "h"},
        {"aG=", -1, ""},
        {"a", -1, ""},
        {"aGk==", -1, ""},
        {"aG=k", -1, ""},
        {"aGk= ", 2, "hi"},
        {"////", 3, "\xff\xff\xff"},
        {"+/+/", 3, "\xfb\xff\xbf"},
    };
    for (const auto &c : cases) {
        const auto *in = reinterpret_cast<const uint8_t *>(c.in.data());
        uint64_t max = rezeded_simd_base64_max_length(in, c.in.size());
        std::vector<uint8_t> out(max + 1);
        int64_t r = rezeded_simd_base64_decode(in, c.in.size(), out.data());
        EXPECT_EQ(r, c.result) << c.in;
        if (r >= 0) {
            EXPECT_LE(uint64_t(r), max) << c.in;
            EXPECT_EQ(std::string(reinterpret_cast<char *>(out.data()), size_t(r)), c.out) << c.in;
        }
    }
    const uint8_t pad[] = {'a', 'G', 'k', '='};
    EXPECT_EQ(rezeded_simd_base64_max_length(pad, 4), 2u);
    const uint8_t raw[] = {'a', 'G', 'k'};
    EXPECT_EQ(rezeded_simd_base64_max_length(raw, 3), 2u);
}

TEST(Base64, RandomRoundTripStaysWithinEstimate) {
    std::mt19937 rng(7);
    static const char *kAlphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (int round = 0; round < 500; ++round) {
        std::string raw(rng() % 100, '\0');
        for (auto &c : raw)
            c = char(rng() % 256);
        std::string enc;
        for (size_t i = 0; i < raw.size(); i += 3) {
            uint32_t v = uint8_t(raw[i]) << 16;
            size_t left = raw.size() - i;
            if (left > 1) v |= uint8_t(raw[i + 1]) << 8;
            if (left > 2) v |= uint8_t(raw[i + 2]);
            enc += kAlphabet[(v >> 18) & 63];
            enc += kAlphabet[(v >> 12) & 63];
            enc += left > 1 ? kAlphabet[(v >> 6) & 63] : '=';
            enc += left > 2 ? kAlphabet[v & 63] : '=';
        }
        if (round % 2)
            while (!enc.empty() && enc.back() == '=')
                enc.pop_back();
        const auto *in = reinterpret_cast<const uint8_t *>(enc.data());
        std::vector<uint8_t> out(rezeded_simd_base64_max_length(in, enc.size()) + 1);
        int64_t r = rezeded_simd_base64_decode(in, enc.size(), out.data());
        ASSERT_EQ(r, int64_t(raw.size())) << enc;
        ASSERT_EQ(std::string(reinterpret_cast<char *>(out.data()), raw.size()), raw);
    }
}

} // namespace

} // namespace utf8_simd_test
