/*
 * Builds the byte streams that the benchmarks feed to a terminal. The text generators append whole
 * lines, words or escape sequences until the requested size is reached, so their result may run
 * past it; randomBytes alone returns exactly the size asked for. Each call starts a generator of
 * its own from a seed and shares no changing state with other calls. Every draw moves that
 * generator on, so adding, dropping or reordering one changes all the output after it and breaks
 * comparison with earlier figures.
 */
#include "workload_vt.h"

#include <cstdint>
#include <cstring>
#include <iterator>

namespace workload_vt {

namespace {

// Small deterministic generator; the workloads must be identical from run to
// run so that figures compare.
struct Rng {
    // Must never be zero: the shifts and xors in next() map zero to zero.
    uint64_t s;
    uint32_t next() {
        s ^= s << 13;
        s ^= s >> 7;
        s ^= s << 17;
        return uint32_t(s);
    }
    // Gives 0 to n - 1; n must not be 0. Even below(1) uses up a draw.
    uint32_t below(uint32_t n) { return next() % n; }
};

const char *const kWords[] = {"the",    "quick",  "brown", "fox",      "jumps",   "over",
                              "lazy",   "dog",    "agent", "session",  "stream",  "parser",
                              "return", "static", "const", "template", "include", "while",
                              "for",    "if",     "else",  "value",    "buffer",  "result"};
constexpr size_t kWordCount = sizeof(kWords) / sizeof(kWords[0]);

// There is no four-byte form, so c must be below 0x10000. For example 0x4E00 becomes E4 B8 80.
void appendUtf8(std::string &out, uint32_t c) {
    if (c < 0x80) {
        out.push_back(char(c));
    } else if (c < 0x800) {
        out.push_back(char(0xC0 | (c >> 6)));
        out.push_back(char(0x80 | (c & 0x3F)));
    } else {
        out.push_back(char(0xE0 | (c >> 12)));
        out.push_back(char(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(char(0x80 | (c & 0x3F)));
    }
}

// The width is a minimum, counted from where the line starts in `out`. The last word may pass it
// by up to 8 columns, the length of "template", so plainAscii's widths of 60 to 77 give lines of
// 60 to 85.
void appendWordLine(std::string &out, Rng &rng, size_t width) {
    size_t start = out.size();
    while (out.size() - start < width) {
        if (out.size() != start) out.push_back(' ');
        out += kWords[rng.below(kWordCount)];
    }
}

} // namespace

std::string plainAscii(size_t bytes) {
    Rng rng{0x1234567};
    std::string out;
    out.reserve(bytes + 128);
    while (out.size() < bytes) {
        appendWordLine(out, rng, 60 + rng.below(18));
        out += "\r\n";
    }
    return out;
}

std::string cjkText(size_t bytes) {
    // Prose as CJK programs print it: ideographs with full-width punctuation
    // and, now and then, a short ASCII word (a name, a number) set off by
    // spaces.
    Rng rng{0x2345678};
    static const uint32_t kPunct[] = {0x3001, 0x3002, 0xFF0C, 0xFF1A, 0x300C, 0x300D};
    std::string out;
    out.reserve(bytes + 128);
    while (out.size() < bytes) {
        // Counts screen columns, not bytes: an ideograph takes three bytes but two cells.
        unsigned cells = 0;
        while (cells < 76) {
            // Of 40 picks, one is an ASCII word, three are punctuation and 36 are ideographs.
            uint32_t pick = rng.below(40);
            if (pick == 0) {
                out.push_back(' ');
                const char *w = kWords[rng.below(kWordCount)];
                out += w;
                out.push_back(' ');
                cells += 2 + unsigned(std::char_traits<char>::length(w));
            } else if (pick < 4) {
                appendUtf8(out, kPunct[rng.below(6)]);
                cells += 2;
            } else {
                // The range ends at 0x9DFF, inside the unified ideographs block, so each one is
                // wide.
                appendUtf8(out, 0x4E00 + rng.below(0x5000));
                cells += 2;
            }
        }
        out += "\r\n";
    }
    return out;
}

std::string sgr256(size_t bytes) {
    Rng rng{0x3456789};
    std::string out;
    out.reserve(bytes + 128);
    unsigned col = 0;
    while (out.size() < bytes) {
        out += "\x1b[38;5;" + std::to_string(rng.below(256)) + "m";
        // Covers '!' to '~', so a visible character follows each colour change, never a space.
        out.push_back(char('!' + rng.below(94)));
        if (++col == 80) {
            out += "\x1b[0m\r\n";
            col = 0;
        }
    }
    return out;
}

std::string sgrTruecolor(size_t bytes) {
    Rng rng{0x456789A};
    std::string out;
    out.reserve(bytes + 128);
    unsigned col = 0;
    while (out.size() < bytes) {
        out += "\x1b[38;2;" + std::to_string(rng.below(256)) + ";" +
               std::to_string(rng.below(256)) + ";" + std::to_string(rng.below(256)) + "m";
        // The background changes at columns 0, 8 and so on to 72, while the foreground changes for
        // every character. Column 0 is included, so the reset at the end of a line is followed by
        // a new background.
        if (col % 8 == 0)
            out += "\x1b[48;2;" + std::to_string(rng.below(256)) + ";" +
                   std::to_string(rng.below(256)) + ";" + std::to_string(rng.below(256)) + "m";
        out.push_back(char('!' + rng.below(94)));
        if (++col == 80) {
            out += "\x1b[0m\r\n";
            col = 0;
        }
    }
    return out;
}

std::string cursorMotion(size_t bytes) {
    Rng rng{0x56789AB};
    std::string out;
    out.reserve(bytes + 128);
    while (out.size() < bytes) {
        // Absolute positioning has two of the six cases and so comes up twice as often as each
        // other motion. Its rows go to 50 and its columns to 200, so on smaller screens some
        // targets lie outside and are clamped.
        switch (rng.below(6)) {
        case 0:
        case 1:
            out += "\x1b[" + std::to_string(1 + rng.below(50)) + ";" +
                   std::to_string(1 + rng.below(200)) + "H";
            break;
        case 2:
            // Indexing the literal picks the final byte: up, down, forward or back.
            out += "\x1b[" + std::to_string(1 + rng.below(10)) + "ABCD"[rng.below(4)];
            break;
        case 3:
            out += "\x1b[K";
            break;
        case 4:
            out += "\x1b[" + std::to_string(1 + rng.below(200)) + "G";
            break;
        default:
            out += "\r\n";
            break;
        }
        out += kWords[rng.below(kWordCount)];
    }
    return out;
}

std::string editorSession(size_t bytes) {
    Rng rng{0x6789ABC};
    std::string out;
    out.reserve(bytes + 4096);
    const unsigned rows = 50, cols = 160;
    const unsigned colours[] = {33, 75, 114, 141, 173, 203, 245};
    while (out.size() < bytes) {
        out += "\x1b[?1049h\x1b[?25l\x1b[H\x1b[2J";
        // The size is checked only between frames, so the last frame is finished whole and the
        // alternate screen is left in every case.
        for (unsigned frame = 0; frame < 20 && out.size() < bytes; ++frame) {
            out += "\x1b[?25l";
            // Frames 3, 7, 11, 15 and 19 scroll. Limiting the region to rows 1 to 48 keeps the
            // status line on row 49 in place while the inserted line pushes the text down; the
            // region is then reset to the full screen.
            if (frame % 4 == 3) {
                // Scroll the text area and repaint the new line.
                out += "\x1b[1;" + std::to_string(rows - 2) + "r\x1b[1;1H\x1b[L\x1b[r";
            }
            for (unsigned row = 1; row <= rows - 2; ++row) {
                // Frame 0 paints all 48 text rows; later frames repaint each with a chance of one
                // in four, about 12 rows.
                if (frame > 0 && rng.below(4) != 0) continue;
                out += "\x1b[" + std::to_string(row) + ";1H";
                out += "\x1b[38;5;240m" + std::to_string(100 + row) + " \x1b[0m";
                unsigned used = 5;
                unsigned indent = rng.below(4) * 4;
                out.append(indent, ' ');
                used += indent;
                // `used` leaves out the colour sequences. The last word starts below 140 and adds
                // at most 9 with its separator, so a row stays within 160 columns and wraps only
                // on narrower screens.
                while (used < cols - 20) {
                    out += "\x1b[38;5;" + std::to_string(colours[rng.below(7)]) + "m";
                    const char *w = kWords[rng.below(kWordCount)];
                    out += w;
                    out += "\x1b[0m";
                    out += rng.below(5) == 0 ? "(" : " ";
                    used += unsigned(std::char_traits<char>::length(w)) + 1;
                }
                out += "\x1b[K";
            }
            out += "\x1b[" + std::to_string(rows - 1) + ";1H\x1b[7m NORMAL  src/stream.cpp";
            out += "  [+]  utf-8  " + std::to_string(rng.below(2000)) + ":" +
                   std::to_string(rng.below(120)) + " \x1b[K\x1b[0m";
            out += "\x1b[" + std::to_string(1 + rng.below(rows - 2)) + ";" +
                   std::to_string(1 + rng.below(cols)) + "H\x1b[?25h";
        }
        out += "\x1b[?1049l";
    }
    return out;
}

std::string mixedLines(size_t bytes) {
    static const char *const kMixedWords[] = {"the",   "quick", "brown",  "fox",    "jumps",
                                              "over",  "lazy",  "dog",    "agent",  "session",
                                              "value", "const", "buffer", "result", "stream"};
    uint64_t s = 0x9e3779b97f4a7c15ull;
    auto next = [&s] {
        s ^= s << 13;
        s ^= s >> 7;
        s ^= s << 17;
        return static_cast<uint32_t>(s);
    };
    std::string out;
    out.reserve(bytes + 256);
    while (out.size() < bytes) {
        // In a plain line the test below stops at this flag and takes no draw for the colour.
        const bool coloured = next() % 4 == 0;
        size_t col = 0;
        while (col < 80) {
            const char *w = kMixedWords[next() % std::size(kMixedWords)];
            const size_t len = std::strlen(w);
            // Keeps lines within 80 columns by counting the word and a space before it. At column
            // 76 "dog" just fits, ending at 80; at 77 it ends the line, and no shorter word is
            // tried.
            if (col + len + 1 > 80) break;
            if (col > 0) {
                out.push_back(' ');
                ++col;
            }
            if (coloured && next() % 3 == 0) {
                out += "\x1b[1;3" + std::to_string(next() % 8) + "m";
                out += w;
                out += "\x1b[0m";
            } else {
                out += w;
            }
            col += len;
        }
        out += "\r\n";
    }
    return out;
}

std::string oscMix(size_t bytes) {
    Rng rng{0x7501133};
    std::string out;
    out.reserve(bytes + 512);
    for (unsigned line = 0; out.size() < bytes; ++line) {
        if (line % 4 == 0) {
            out += "\x1b]2;";
            out += kWords[rng.below(kWordCount)];
            out += " - ~/src/project\x07";
        }
        if (line % 8 == 0) {
            out += "\x1b]133;A;k=i\x07$ \x1b]133;B\x07make\x1b]133;C;cmdline_url=make%20";
            out += kWords[rng.below(kWordCount)];
            out += "\x07\r\n";
        }
        if (line % 16 == 5)
            out += "\x1b]10;?\x07\x1b]4;" + std::to_string(rng.below(256)) + ";?\x1b\\";
        const size_t start = out.size();
        // This counts bytes, not columns. A link around "dog" adds 41 bytes but shows three
        // characters, so lines with links look much shorter than 70.
        while (out.size() - start < 70) {
            if (out.size() != start) out.push_back(' ');
            const char *w = kWords[rng.below(kWordCount)];
            if (rng.below(6) == 0) {
                out += "\x1b]8;;https://example.test/";
                out += w;
                out += "\x1b\\";
                out += w;
                // The empty target closes the link; without it the text that follows would stay
                // linked.
                out += "\x1b]8;;\x1b\\";
            } else {
                out += w;
            }
        }
        out += "\r\n";
        if (line % 8 == 7) out += "\x1b]133;D;" + std::to_string(rng.below(3)) + "\x07";
    }
    return out;
}

std::string randomBytes(size_t bytes, uint64_t seed) {
    // xorshift64 never leaves zero, so a zero seed is taken as another.
    Rng rng{seed != 0 ? seed : kRandomSeed};
    std::string out(bytes, '\0');
    size_t at = 0;
    // Four bytes come from each draw, and any remainder takes one draw per byte. For 10 bytes this
    // loop fills 0 to 7 and the next one 8 and 9.
    for (; at + 4 <= bytes; at += 4) {
        const uint32_t v = rng.next();
        std::memcpy(out.data() + at, &v, 4);
    }
    for (; at < bytes; ++at)
        out[at] = char(rng.next());
    return out;
}

} // namespace workload_vt
