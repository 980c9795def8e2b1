// Generators of terminal output for the stream benchmarks. Each returns a
// deterministic byte string of about `bytes` bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace workload_vt {

// Lines of printable ASCII words ending in CR LF.
std::string plainAscii(size_t bytes);
// Lines of CJK prose (three-byte UTF-8, full-width punctuation, now and then
// a short ASCII word), CR LF.
std::string cjkText(size_t bytes);
// A 256-colour foreground change before every cell.
std::string sgr256(size_t bytes);
// A truecolour foreground (and every eighth cell a background) change before
// every cell.
std::string sgrTruecolor(size_t bytes);
// Absolute and relative cursor motion with short text and line erases.
std::string cursorMotion(size_t bytes);
// A full-screen editor session: alternate screen, cursor hidden, per-line
// repaints with line numbers and syntax colours, a reverse-video status
// line, scroll-region inserts, cursor shown again.
std::string editorSession(size_t bytes);
// The mixed output the peers are measured on: 80-column lines of words in
// CR LF, about one line in four with SGR colour changes around some words.
std::string mixedLines(size_t bytes);
// A shell session's OSC traffic around lines of words: a title every few
// lines, OSC 8 links around some words, OSC 133 prompt, input, command and
// end marks with command lines and exit statuses, and colour queries.
std::string oscMix(size_t bytes);
// Uniformly random bytes, as a `cat` of a binary file prints them: mostly
// invalid UTF-8 and C1 bytes, with a stray escape sequence now and then
// (full resets, DECALN, column mode, erases and scrolls of the history). The
// same seed gives the same bytes, so every benchmark that names it feeds
// the same stream.
inline constexpr uint64_t kRandomSeed = 0x5eed0fb1a5u;
std::string randomBytes(size_t bytes, uint64_t seed = kRandomSeed);

} // namespace workload_vt
