/*
 * Checks an append-only frame log against its exact bytes on disk. Most tests make a TempDir, open
 * a FrameLog in it, drive appends, acknowledgements and compactions, and then compare read_file
 * with text built by header and record. Inode numbers show whether the log file was replaced or
 * left in place. Reopening the same directory shows what survives on disk, as opposed to what was
 * held in memory. The Faults guard makes chosen file operations fail; its state is shared by the
 * whole process, including the background sync thread, so only one guard may be armed at a time.
 */
#include "protocol/json_write.h"
#include "server/framelog.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

namespace framelog_test {

namespace {

using framelog::Dir;
using framelog::FrameLog;
using namespace std::chrono_literals;
namespace stdfs = std::filesystem;

// 1 MiB. Acknowledgements compact the log once a quarter of the quota is reclaimable, here 262144
// bytes, so the tests that use this quota with a few short frames compact only when they call
// reclaim.
constexpr uint64_t kQuota = 1 << 20;

// Owns a fresh directory for one test and deletes it with everything inside when the test leaves
// its scope. Declare it before the FrameLog that uses it, so that the log is destroyed first.
class TempDir {
  public:
    TempDir() {
        // The six X characters are required by mkdtemp, which overwrites them in place with a
        // unique suffix. That is why the path is first built in a mutable string.
        std::string tmpl = (stdfs::temp_directory_path() / "framelog-XXXXXX").string();
        // A constructor cannot use the fatal gtest assertions, which return from the enclosing
        // function, so a missing directory ends the whole run.
        if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
        path_ = tmpl;
    }
    ~TempDir() {
        std::error_code ec;
        // Removing entries needs write and search permission on the directory, so the owner's
        // rights are restored first. Both calls take an error code because a destructor must not
        // throw.
        stdfs::permissions(path_, stdfs::perms::owner_all, ec);
        stdfs::remove_all(path_, ec);
    }
    const stdfs::path &path() const { return path_; }
    stdfs::path log() const { return path_ / "frames.jsonl"; }

  private:
    stdfs::path path_;
};

// Returns the raw bytes; binary mode keeps newlines and control characters as they are. A file
// that cannot be opened yields an empty string, so a missing file and an empty one look alike
// here.
std::string read_file(const stdfs::path &p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Replaces the whole content and bypasses the log's own code, which lets a test plant torn or
// damaged files. The length comes from the view, so embedded NUL bytes are written too.
void write_file(const stdfs::path &p, std::string_view content) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

// Permission bits including setuid, setgid and sticky. A failed stat gives 0, which cannot pass
// for the expected 0600.
unsigned mode_of(const stdfs::path &p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

// Identifies the file behind a path. A rewrite builds its temporary file while the old log still
// exists, so the renamed result has a different inode, while an append in place keeps the inode.
ino_t inode_of(const stdfs::path &p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return 0;
    return st.st_ino;
}

// Opens a log that the test expects to open. A refusal is reported and then aborts the process,
// since there is no log to return; tests that expect a refusal call FrameLog::open themselves.
FrameLog open_log(const TempDir &dir, uint64_t quota = kQuota,
                  std::chrono::nanoseconds idle = 100ms, std::chrono::nanoseconds longest = 1s) {
    auto log = FrameLog::open(dir.path(), quota, idle, longest);
    if (!log) {
        ADD_FAILURE() << "open failed: " << log.error().text();
        std::abort();
    }
    // The log sits inside the result object, so it has to be moved out explicitly; returning *log
    // alone would ask for a copy.
    return std::move(*log);
}

// Builds the canonical spelling of one record, newline included. The line must already be
// JSON-escaped by the caller, which lets a test spell out the expected escapes by hand. For
// example, record(1, Dir::Rx, "a") gives {"s":1,"d":"rx","l":"a"} and a newline, 25 bytes.
std::string record(uint64_t seq, Dir d, std::string_view escaped_line) {
    return "{\"s\":" + std::to_string(seq) + ",\"d\":\"" + std::string(framelog::dir_word(d)) +
           "\",\"l\":\"" + std::string(escaped_line) + "\"}\n";
}

// Builds the canonical first line, which holds the highest sequence number given out in each
// direction. With two one-digit marks it is 24 bytes long; every further digit adds one byte.
std::string header(uint64_t rx, uint64_t tx) {
    return "{\"hwm\":{\"rx\":" + std::to_string(rx) + ",\"tx\":" + std::to_string(tx) + "}}\n";
}

// The part of a logged frame that a reopened log must reproduce. It leaves out the derived fields
// encoded_len and opposite_hwm, which the tests check on their own.
struct Seen {
    uint64_t seq;
    Dir dir;
    std::string line;
    bool operator==(const Seen &) const = default;
};

// Copies the frames out, so the result stays valid after the log is reassigned or destroyed.
// Frames that are acknowledged but not yet compacted away are included.
std::vector<Seen> seen(const FrameLog &log) {
    std::vector<Seen> out;
    for (const auto &f : log.frames())
        out.push_back({f.seq, f.dir, f.line});
    return out;
}

// Fault injection on the real file operations: the next `remaining`
// operations at the armed points (whose path contains `needle`, when set)
// fail with `err`.
struct Faults {
    // The hook is a plain function pointer and can carry no state of its own, so the settings are
    // static. They are atomic because the sync thread runs the hook as well as the test thread.
    static inline std::atomic<unsigned> points{0};
    static inline std::atomic<int> err{EIO};
    static inline std::atomic<int> remaining{0};
    static inline std::string needle;

    // Returns 0 to let the operation go ahead, or the errno it should fail with. The point and
    // path filters come before the count, so an operation that does not match uses up none of it.
    static int hook(platform::fs::FaultPoint point, std::string_view path) {
        if (!(points.load() & (1u << static_cast<unsigned>(point)))) return 0;
        if (!needle.empty() && path.find(needle) == std::string_view::npos) return 0;
        int left = remaining.load();
        if (left == 0) return 0;
        // Only a positive count is used up. With a count of 1 the first match fails and later ones
        // pass; with -1 the value never changes and every match fails until disarm.
        if (left > 0) remaining.fetch_sub(1);
        return err.load();
    }

    // Arms the hook; a negative count fails every matching operation.
    Faults(std::initializer_list<platform::fs::FaultPoint> at, int count, int e = EIO,
           std::string path_part = {}) {
        unsigned mask = 0;
        for (auto p : at)
            mask |= 1u << static_cast<unsigned>(p);
        needle = std::move(path_part);
        err = e;
        remaining = count;
        // The mask is stored last because the hook tests it first: a thread that sees a point
        // armed also sees the path part, error and count that belong to it.
        points = mask;
        platform::fs::set_fault_hook(&Faults::hook);
    }
    ~Faults() { disarm(); }
    // Unhooks before clearing the settings. The destructor calls this, so a closing brace in a
    // test is where the real file operations come back.
    static void disarm() {
        platform::fs::set_fault_hook(nullptr);
        points = 0;
        remaining = 0;
    }
};

// Polls every 2 ms until the predicate holds, for work done on the sync thread. The limit is
// generous for slow machines and costs nothing when the condition comes early.
template <class Pred> bool eventually(Pred pred, std::chrono::milliseconds limit = 20s) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        if (pred()) return true;
        std::this_thread::sleep_for(2ms);
    }
    // One last check after the deadline, so a condition that became true during the final sleep or
    // a long scheduling pause still counts.
    return pred();
}

// ---- File format ------------------------------------------------------------

TEST(FrameLogFormat, MissingFileBecomesTheFreshHeader) {
    TempDir dir;
    FrameLog log = open_log(dir);
    EXPECT_EQ(read_file(dir.log()), "{\"hwm\":{\"rx\":0,\"tx\":0}}\n");
    EXPECT_EQ(log.used(), framelog::kFreshHeaderBytes);
    EXPECT_EQ(mode_of(dir.log()), 0600u);
    EXPECT_TRUE(log.frames().empty());
    EXPECT_EQ(log.hwm(Dir::Rx), 0u);
    EXPECT_EQ(log.hwm(Dir::Tx), 0u);
    // The fresh log is written through the temporary name, so none may be left once open returns.
    EXPECT_FALSE(stdfs::exists(dir.path() / "frames.jsonl.tmp"));
}

// Covers the whole round trip: exact bytes after appending, the length each frame reports, and the
// same frames, marks and inode after reopening.
TEST(FrameLogFormat, AppendsWriteExactRecordsAndNumberPerDirection) {
    TempDir dir;
    FrameLog log = open_log(dir);
    const std::string rpc = R"({"jsonrpc":"2.0","id":1})";
    // Every escape class: quote, backslash, the five short escapes, other
    // controls, and what stays literal (solidus, DEL, non-ASCII).
    const std::string odd = std::string("q\"b\\\b\t\n\f\r") + '\x01' + '\x1f' + "/\x7f" + "é€😀";
    const std::string odd_escaped = "q\\\"b\\\\\\b\\t\\n\\f\\r\\u0001\\u001f/\x7f"
                                    "é€😀";

    ASSERT_EQ(*log.append(Dir::Tx, rpc), 1u);
    ASSERT_EQ(*log.append(Dir::Rx, odd), 1u);
    // An empty line is a valid frame and takes a number like any other. Directions count
    // separately, so Tx goes 1, 2, 3 while Rx stands at 1.
    ASSERT_EQ(*log.append(Dir::Tx, ""), 2u);
    ASSERT_EQ(*log.append(Dir::Tx, rpc), 3u);

    const std::string want = header(0, 0) +
                             record(1, Dir::Tx, R"({\"jsonrpc\":\"2.0\",\"id\":1})") +
                             record(1, Dir::Rx, odd_escaped) + record(2, Dir::Tx, "") +
                             record(3, Dir::Tx, R"({\"jsonrpc\":\"2.0\",\"id\":1})");
    EXPECT_EQ(read_file(dir.log()), want);
    EXPECT_EQ(log.used(), want.size());
    // The fixed part of a record is 23 bytes including the newline. Here one digit and 24
    // characters are added, and the 6 quotes each need a backslash: 23 + 1 + 24 + 6 = 54.
    EXPECT_EQ(framelog::encoded_len(3, Dir::Tx, rpc), 54u);
    EXPECT_EQ(log.frames().back().encoded_len, 54u);
    for (const auto &f : log.frames())
        EXPECT_EQ(f.encoded_len, framelog::encoded_len(f.seq, f.dir, f.line));

    // opposite_hwm is the other direction's mark when the frame was logged.
    std::vector<uint64_t> opposite;
    for (const auto &f : log.frames())
        opposite.push_back(f.opposite_hwm);
    // In append order: Tx 1 saw no Rx frame, so 0; Rx 1 saw Tx at 1; Tx 2 and Tx 3 both saw Rx at
    // 1.
    EXPECT_EQ(opposite, (std::vector<uint64_t>{0, 1, 1, 1}));

    // Reading back gives the same frames, marks and opposite marks, and an
    // intact file is not rewritten.
    auto before = seen(log);
    auto frames_before = log.frames();
    const ino_t ino = inode_of(dir.log());
    // The second log is opened before the assignment releases the first, so for a moment both have
    // the file open. The opposite marks compared below are not part of a record, so the reader has
    // to rebuild them from the order of the lines.
    log = open_log(dir);
    EXPECT_EQ(seen(log), before);
    for (size_t i = 0; i < frames_before.size(); ++i)
        EXPECT_EQ(log.frames()[i].opposite_hwm, frames_before[i].opposite_hwm);
    EXPECT_EQ(log.hwm(Dir::Rx), 1u);
    EXPECT_EQ(log.hwm(Dir::Tx), 3u);
    EXPECT_EQ(inode_of(dir.log()), ino);
    EXPECT_EQ(log.used(), want.size());
}

TEST(FrameLogFormat, EncodedLenCountsSequenceDigits) {
    // Goes through the places where the digit count matters: 9 to 10 adds a byte, and the largest
    // 64-bit value has 20 digits.
    for (uint64_t seq : {1ull, 9ull, 10ull, 99999ull, 18446744073709551615ull}) {
        std::string line = "x\"y";
        uint64_t digits = std::to_string(seq).size();
        // The last 4 are the escaped line: x, a backslash, the quote and y. For sequence 10 that
        // makes 23 + 2 + 4 = 29.
        EXPECT_EQ(framelog::encoded_len(seq, Dir::Rx, line), 23 + digits + 4) << seq;
    }
}

// ---- Open and recovery ------------------------------------------------------

struct OpenCase {
    const char *name;
    std::string content;
    // Either the error text's start...
    std::string error_prefix = {};
    // ...or what open must yield.
    std::vector<Seen> frames = {};
    uint64_t hwm_rx = 0, hwm_tx = 0;
    // True when open must replace the file, seen as a changed inode. Intact files have to be left
    // in place.
    bool rewritten = false;
};

std::vector<OpenCase> open_cases() {
    const std::string h = header(0, 0);
    const std::string r1 = record(1, Dir::Rx, "a");
    const std::string r2 = record(2, Dir::Rx, "b");
    const std::string t1 = record(1, Dir::Tx, "c");
    return {
        {"intact",
         h + r1 + t1 + r2,
         "",
         {{1, Dir::Rx, "a"}, {1, Dir::Tx, "c"}, {2, Dir::Rx, "b"}},
         2,
         1,
         false},
        {"torn last line holding a whole record",
         h + r1 + r2.substr(0, r2.size() - 1),
         "",
         {{1, Dir::Rx, "a"}, {2, Dir::Rx, "b"}},
         2,
         0,
         true},
        {"torn fragment",
         h + r1 + "{\"s\":2,\"d\":\"rx\",\"l\":\"b",
         "",
         {{1, Dir::Rx, "a"}},
         1,
         0,
         true},
        {"torn fragment cut inside a character",
         h + r1 + "{\"s\":2,\"d\":\"rx\",\"l\":\"\xc3",
         "",
         {{1, Dir::Rx, "a"}},
         1,
         0,
         true},
        {"header missing", r1 + t1, "", {{1, Dir::Rx, "a"}, {1, Dir::Tx, "c"}}, 1, 1, true},
        {"header marks above every record",
         header(7, 5) + r1,
         "",
         {{1, Dir::Rx, "a"}},
         7,
         5,
         false},
        {"empty file", "", "", {}, 0, 0, true},
        {"lenient reading",
         h + " { \"l\" : \"a\" , \"x\":{\"s\":[1,{\"d\":2}]}, \"d\":\"rx\",\"s\":1 } \n" +
             "{\"s\":18446744073709551615,\"d\":\"tx\",\"l\":\"\\u00e9\\/\"}\n",
         "",
         {{1, Dir::Rx, "a"}, {18446744073709551615ull, Dir::Tx, "é/"}},
         1,
         18446744073709551615ull,
         false},
        {"corrupt fourth line", h + r1 + t1 + "{\"s\":3}\n" + r2, "frame log: corrupt line 3: "},
        {"empty lines still count", h + "\n\n" + "nonsense\n" + r1, "frame log: corrupt line 3: "},
        {"invalid utf-8 inside", h + r1 + "{\"s\":2,\"d\":\"rx\",\"l\":\"\xff\"}\n" + t1,
         "frame log: invalid utf-8 in line 2: "},
        {"invalid utf-8 in a terminated last line",
         h + r1 + "{\"s\":2,\"d\":\"rx\",\"l\":\"\xed\xa0\x80\"}\n",
         "frame log: invalid utf-8 in line 2: "},
        {"corrupt terminated last line", h + r1 + "{\"s\":2,\"d\":\"rx\"\n",
         "frame log: corrupt line 2: "},
        {"header below line 0", h + r1 + h, "frame log: corrupt line 2: "},
        {"key given twice", h + "{\"s\":1,\"s\":2,\"d\":\"rx\",\"l\":\"a\"}\n" + r2,
         "frame log: corrupt line 1: "},
        {"unknown key given twice", h + "{\"s\":1,\"z\":1,\"z\":2,\"d\":\"rx\",\"l\":\"a\"}\n" + r2,
         "frame log: corrupt line 1: "},
        {"missing key", h + "{\"s\":1,\"d\":\"rx\"}\n" + r2, "frame log: corrupt line 1: "},
        {"direction word", h + "{\"s\":1,\"d\":\"up\",\"l\":\"a\"}\n" + r2,
         "frame log: corrupt line 1: "},
        {"negative sequence", h + "{\"s\":-1,\"d\":\"rx\",\"l\":\"a\"}\n" + r2,
         "frame log: corrupt line 1: "},
        {"fractional sequence", h + "{\"s\":1.0,\"d\":\"rx\",\"l\":\"a\"}\n" + r2,
         "frame log: corrupt line 1: "},
        {"sequence beyond 64 bits",
         h + "{\"s\":18446744073709551616,\"d\":\"rx\",\"l\":\"a\"}\n" + r2,
         "frame log: corrupt line 1: "},
        {"text after the object", h + r1.substr(0, r1.size() - 1) + " x\n" + r2,
         "frame log: corrupt line 1: "},
        {"line that is not an object", h + "[1,2]\n" + r2, "frame log: corrupt line 1: "},
        {"line is a string", h + "\"s\"\n" + r2, "frame log: corrupt line 1: "},
        {"header with a missing mark", "{\"hwm\":{\"rx\":1}}\n" + r1,
         "frame log: corrupt line 0: "},
    };
}

TEST(FrameLogOpen, RecoversOrRefusesAsTheContentRequires) {
    for (const OpenCase &c : open_cases()) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        write_file(dir.log(), c.content);
        // Taken after the content is planted, so that any later difference comes from open itself.
        const ino_t ino = inode_of(dir.log());
        // Calls open directly because a refusal is a valid outcome here, and open_log would abort
        // on it.
        auto opened = FrameLog::open(dir.path(), kQuota, 100ms, 1s);
        if (!c.error_prefix.empty()) {
            ASSERT_FALSE(opened);
            EXPECT_EQ(opened.error().kind(), error::Kind::InvalidData);
            EXPECT_EQ(opened.error().text().substr(0, c.error_prefix.size()), c.error_prefix)
                << opened.error().text();
            // The message must go on after the prefix, so that it also says what was wrong with
            // the line.
            EXPECT_GT(opened.error().text().size(), c.error_prefix.size());
            EXPECT_EQ(read_file(dir.log()), c.content) << "a refused log is left alone";
            continue;
        }
        ASSERT_TRUE(opened) << opened.error().text();
        FrameLog &log = *opened;
        EXPECT_EQ(seen(log), c.frames);
        EXPECT_EQ(log.hwm(Dir::Rx), c.hwm_rx);
        EXPECT_EQ(log.hwm(Dir::Tx), c.hwm_tx);
        // Fails in both directions: when a damaged tail was not repaired and when an intact log
        // was replaced without need.
        EXPECT_EQ(inode_of(dir.log()) != ino, c.rewritten);
        const std::string now = read_file(dir.log());
        EXPECT_EQ(log.used(), now.size());
        if (c.rewritten) {
            std::string want = header(c.hwm_rx, c.hwm_tx);
            for (const Seen &s : c.frames) {
                std::string esc;
                json_write::escape_into(esc, s.line);
                want += record(s.seq, s.dir, esc);
            }
            // A repaired file must be fully canonical, with the recovered marks in the header, not
            // just the old bytes with the tail cut off.
            EXPECT_EQ(now, want);
        }
        // Holds for the cases without a rewrite too, although write_file created the file with
        // default permissions, so open must tighten the mode of an existing file.
        EXPECT_EQ(mode_of(dir.log()), 0600u);
    }
}

// Records as this system writes them and the same records written
// differently (keys reordered, blanks, other escapes) read back alike.
TEST(FrameLogOpen, CanonicalAndOtherSpellingsReadAlike) {
    // Each piece is there to upset a parser: characters that need escaping, a NUL, multi-byte
    // characters, a literal backslash followed by u, and text that looks like the end of a record.
    const std::vector<std::string> pieces = {
        "a",    "\"",   "\\", "\b",   "\t", "\n", "\f", "\r", std::string(1, '\0'),
        "\x01", "\x1f", "/",  "\x7f", "é",  "€",  "😀",  " ",  "\\u",
        "}",    "\"}"};
    // A fixed seed with plain unsigned arithmetic, which wraps by definition, gives the same lines
    // on every run and platform. The values are taken from the higher bits because the low bits of
    // such a generator repeat quickly.
    unsigned state = 7;
    std::string content = header(0, 0);
    std::vector<Seen> want;
    for (uint64_t seq = 1; seq <= 400; ++seq) {
        std::string line;
        state = state * 1103515245 + 12345;
        const unsigned len = (state >> 16) % 12;
        for (unsigned k = 0; k < len; ++k) {
            state = state * 1103515245 + 12345;
            line += pieces[(state >> 16) % pieces.size()];
        }
        std::string esc;
        json_write::escape_into(esc, line);
        // Every third frame is Tx, so each direction's numbers have gaps, such as Rx 1, 2, 4, 5.
        // The reader must accept them. Since 3 and 4 share no factor, both directions meet all
        // four spellings below.
        const Dir d = seq % 3 == 0 ? Dir::Tx : Dir::Rx;
        const std::string word(framelog::dir_word(d));
        switch (seq % 4) {
        case 0:
            content += record(seq, d, esc);
            break;
        case 1:
            content += "{\"l\":\"" + esc + "\",\"s\":" + std::to_string(seq) + ",\"d\":\"" + word +
                       "\"}\n";
            break;
        case 2:
            // Offset 5 is just after the colon of the first key, so the record begins {"s": 2 with
            // a blank before the number.
            content += record(seq, d, esc).insert(5, " ");
            break;
        case 3: {
            // Every character of the line as \uXXXX (or a surrogate pair).
            std::string u;
            char buf[16];
            for (size_t k = 0; k < line.size();) {
                auto c = static_cast<unsigned char>(line[k]);
                unsigned cp;
                // The lead byte gives the length of the UTF-8 sequence. This holds only because
                // the pieces are whole, valid characters.
                size_t n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
                // Strips the length bits from the lead byte. For é, bytes C3 A9, n is 2 and the
                // mask is 0x1F, leaving 3; the next step gives (3 << 6) | 0x29 = 0xE9.
                cp = n == 1 ? c : c & (0xFF >> (n + 1));
                for (size_t m = 1; m < n; ++m)
                    cp = (cp << 6) | (line[k + m] & 0x3F);
                k += n;
                if (cp >= 0x10000) {
                    // Code points above 0xFFFF need two escapes. U+1F600 becomes 0xF600 after the
                    // subtraction, whose upper bits 0x3D give D83D and whose lower ten bits 0x200
                    // give DE00. One half is printed in upper-case hex and the other in lower
                    // case, so both are read.
                    cp -= 0x10000;
                    std::snprintf(buf, sizeof buf, "\\u%04X\\u%04x", 0xD800 + (cp >> 10),
                                  0xDC00 + (cp & 0x3FF));
                } else {
                    std::snprintf(buf, sizeof buf, "\\u%04x", cp);
                }
                u += buf;
            }
            content += record(seq, d, u);
            break;
        }
        }
        want.push_back({seq, d, line});
    }
    TempDir dir;
    write_file(dir.log(), content);
    FrameLog log = open_log(dir);
    ASSERT_EQ(seen(log), want);
    for (const auto &f : log.frames())
        ASSERT_EQ(f.encoded_len, framelog::encoded_len(f.seq, f.dir, f.line)) << f.seq;
    // A compaction writes them all canonically; reading that back agrees.
    ASSERT_TRUE(log.reclaim());
    // Covers the canonical writer too: the reclaim just before this rewrote every record, so
    // equality here shows that nothing changed on the way out.
    log = open_log(dir);
    EXPECT_EQ(seen(log), want);
}

// Damaged logs never crash the reader: open either refuses with an
// invalid-data error or yields frames that read back the same after its
// rewrite.
TEST(FrameLogOpen, DamagedContentIsRefusedOrReadConsistently) {
    std::string good = header(3, 2);
    for (uint64_t s = 1; s <= 12; ++s) {
        std::string esc;
        json_write::escape_into(esc, "{\"id\":" + std::to_string(s) + ",\"x\":\"é\\\t\"}");
        good += record(s, s % 3 ? Dir::Rx : Dir::Tx, esc);
    }
    // Mostly characters with a meaning in the format, so the edits tend to hit structure. The last
    // four bytes break or complete UTF-8 sequences.
    const std::string alphabet = "{}[]\":,\\ \n\t0123456789-.eEsdlrxtuhwm\x80\xc3\xa9\xff";
    // A fixed seed makes a failing round repeatable, and SCOPED_TRACE prints the damaged content
    // itself.
    unsigned state = 99;
    auto next = [&state] {
        state = state * 1103515245 + 12345;
        return (state >> 8) & 0xFFFFFF;
    };
    TempDir dir;
    for (int round = 0; round < 400; ++round) {
        std::string bad = good;
        const unsigned edits = 1 + next() % 4;
        for (unsigned e = 0; e < edits; ++e) {
            // The position may equal the size. An insertion there appends after the last newline
            // and so makes a torn tail; the other two edits skip that position because no byte is
            // there.
            const size_t at = next() % (bad.size() + 1);
            const char c = alphabet[next() % alphabet.size()];
            switch (next() % 3) {
            case 0:
                if (at < bad.size()) bad[at] = c;
                break;
            case 1:
                bad.insert(at, 1, c);
                break;
            case 2:
                // erase cuts the count down to what is left, so a run of up to 8 bytes near the
                // end is fine.
                if (at < bad.size()) bad.erase(at, 1 + next() % 8);
                break;
            }
        }
        SCOPED_TRACE(bad);
        write_file(dir.log(), bad);
        std::vector<Seen> first;
        {
            auto opened = FrameLog::open(dir.path(), kQuota, 100ms, 1s);
            if (!opened) {
                ASSERT_EQ(opened.error().kind(), error::Kind::InvalidData);
                continue;
            }
            // Copied out because the first log is closed at the end of this block, before the
            // directory is opened again.
            first = seen(*opened);
            ASSERT_EQ(opened->used(), read_file(dir.log()).size());
            for (const auto &f : opened->frames())
                ASSERT_EQ(f.encoded_len, framelog::encoded_len(f.seq, f.dir, f.line));
        }
        // The first open may have repaired the file, so the second must succeed; open_log aborts
        // if it does not.
        FrameLog again = open_log(dir);
        ASSERT_EQ(seen(again), first);
    }
}

// With no record left, the header is the only place on disk that still knows how far the numbering
// went. Without its marks the next frames would be numbered 1 again.
TEST(FrameLogOpen, HeaderMarksSurviveACompactionThatDroppedEverything) {
    TempDir dir;
    {
        FrameLog log = open_log(dir);
        for (int i = 0; i < 3; ++i)
            ASSERT_TRUE(log.append(Dir::Rx, "r"));
        ASSERT_TRUE(log.append(Dir::Tx, "t"));
        // The arguments are the highest acknowledged Rx and Tx numbers, so this covers all four
        // frames.
        ASSERT_TRUE(log.truncate_upto(3, 1));
        ASSERT_TRUE(log.reclaim());
        EXPECT_EQ(read_file(dir.log()), header(3, 1));
    }
    FrameLog log = open_log(dir);
    EXPECT_TRUE(log.frames().empty());
    EXPECT_EQ(*log.append(Dir::Rx, "next"), 4u);
    EXPECT_EQ(*log.append(Dir::Tx, "next"), 2u);
}

// Only a log that does not exist may start empty: any other failure to
// reach it must fail the open and leave the retained frames on disk.
TEST(FrameLogOpen, OnlyAMissingLogStartsEmpty) {
    {
        // A symbolic link loop: the path exists but cannot be opened.
        TempDir dir;
        // The link points to its own name, so resolving it never ends and opening reports ELOOP
        // instead of a missing file.
        stdfs::create_symlink("frames.jsonl", dir.log());
        auto opened = FrameLog::open(dir.path(), kQuota, 100ms, 1s);
        ASSERT_FALSE(opened);
        EXPECT_EQ(opened.error().os_errno(), ELOOP);
        // The link must still be there: starting empty would have renamed a fresh log over it.
        EXPECT_TRUE(stdfs::is_symlink(dir.log()));
    }
    {
        // An I/O error reaching a log that holds frames.
        TempDir dir;
        const std::string content = header(0, 0) + record(1, Dir::Rx, "keep me");
        write_file(dir.log(), content);
        {
            // The path part also matches frames.jsonl.tmp, but the count of 1 is spent on the
            // first matching open, so the log itself is what cannot be reached.
            Faults f({platform::fs::FaultPoint::Open}, 1, EIO, "frames.jsonl");
            auto opened = FrameLog::open(dir.path(), kQuota, 100ms, 1s);
            ASSERT_FALSE(opened);
            EXPECT_EQ(opened.error().os_errno(), EIO);
        }
        EXPECT_EQ(read_file(dir.log()), content);
        // With the fault gone the same file opens normally, which shows that the error cost no
        // frames.
        FrameLog log = open_log(dir);
        EXPECT_EQ(seen(log), (std::vector<Seen>{{1, Dir::Rx, "keep me"}}));
    }
    {
        // A read failure likewise.
        TempDir dir;
        const std::string content = header(0, 0) + record(1, Dir::Rx, "keep me");
        write_file(dir.log(), content);
        Faults f({platform::fs::FaultPoint::Read}, 1, EIO);
        ASSERT_FALSE(FrameLog::open(dir.path(), kQuota, 100ms, 1s));
        // Although the guard is still in scope, read_file goes through the standard streams and
        // not through the hooked operations.
        EXPECT_EQ(read_file(dir.log()), content);
    }
}

// A symbolic link planted where the rewrite's temporary file goes must not
// redirect the rewrite.
TEST(FrameLogOpen, RewriteIgnoresAPlantedTemporarySymlink) {
    TempDir dir;
    TempDir elsewhere;
    const stdfs::path victim = elsewhere.path() / "victim";
    write_file(victim, "untouched");
    stdfs::create_symlink(victim, dir.path() / "frames.jsonl.tmp");
    // A log without a header is rewritten at open.
    write_file(dir.log(), record(1, Dir::Rx, "a"));
    // Writing through the planted link would overwrite the victim, and renaming the link into
    // place would turn the log into a link. The checks below rule out both.
    FrameLog log = open_log(dir);
    EXPECT_EQ(read_file(victim), "untouched");
    EXPECT_EQ(read_file(dir.log()), header(1, 0) + record(1, Dir::Rx, "a"));
    EXPECT_FALSE(stdfs::is_symlink(dir.log()));

    // And again for a compaction.
    stdfs::create_symlink(victim, dir.path() / "frames.jsonl.tmp");
    // Acknowledging one small frame stays far below a quarter of the quota, so the rewrite happens
    // in the explicit reclaim.
    ASSERT_TRUE(log.truncate_upto(1, 0));
    ASSERT_TRUE(log.reclaim());
    EXPECT_EQ(read_file(victim), "untouched");
    EXPECT_EQ(read_file(dir.log()), header(1, 0));
}

TEST(FrameLogOpen, StaleTemporaryFileIsReplacedWithMode0600) {
    TempDir dir;
    // At 36 bytes this is longer than the 24-byte fresh header, so reusing the file without
    // truncating it would leave a visible rest.
    write_file(dir.path() / "frames.jsonl.tmp", "left over from a crash, long content");
    ::chmod((dir.path() / "frames.jsonl.tmp").c_str(), 0644);
    // With the umask cleared, the process no longer removes group and other bits, so 0600 has to
    // come from the log's own code. The old value is put back before any check can leave the test.
    const mode_t old = ::umask(0);
    FrameLog log = open_log(dir);
    ::umask(old);
    EXPECT_EQ(read_file(dir.log()), header(0, 0));
    EXPECT_EQ(mode_of(dir.log()), 0600u);
    EXPECT_FALSE(stdfs::exists(dir.path() / "frames.jsonl.tmp"));
}

// ---- Quota and compaction ---------------------------------------------------

TEST(FrameLogQuota, FullLogWithNothingAcknowledgedReportsNoRoom) {
    TempDir dir;
    const std::string line(40, 'x');
    const uint64_t rec = framelog::encoded_len(1, Dir::Rx, line); // one digit seqs
    // With 64-byte records this is 24 + 192 + 32 = 248. Three records bring the file to 216, and a
    // fourth would need 280.
    const uint64_t quota = framelog::kFreshHeaderBytes + 3 * rec + rec / 2;
    FrameLog log = open_log(dir, quota);
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(log.append(Dir::Rx, line));
    const std::string content = read_file(dir.log());
    const uint64_t used = log.used();
    const ino_t ino = inode_of(dir.log());

    // append_bounded treats a full log as an ordinary answer that carries the sizes, while append
    // turns the same situation into a StorageFull error.
    auto out = log.append_bounded(Dir::Rx, line);
    ASSERT_TRUE(out);
    EXPECT_FALSE(out->appended);
    EXPECT_EQ(out->used, used);
    EXPECT_EQ(out->quota, quota);
    // The file was rewritten once, with the current marks in its header
    // (here the same length).
    EXPECT_NE(inode_of(dir.log()), ino);
    // The records must be byte for byte the same; only the header differs, as its marks move from
    // 0 to 3.
    EXPECT_EQ(read_file(dir.log()), header(3, 0) + content.substr(header(0, 0).size()));
    EXPECT_EQ(log.used(), used);
    EXPECT_EQ(log.hwm(Dir::Rx), 3u);

    auto err = log.append(Dir::Rx, line);
    ASSERT_FALSE(err);
    EXPECT_EQ(err.error().kind(), error::Kind::StorageFull);
    EXPECT_EQ(err.error().text(), "frame log quota exceeded (" + std::to_string(used) + "/" +
                                      std::to_string(quota) + " bytes)");

    // Once acknowledged, room is made and numbering goes on.
    EXPECT_FALSE(log.can_fit_with_reserved(Dir::Rx, line, 0));
    // Two frames make 128 reclaimable bytes, above the quarter of 62, so the acknowledgement
    // itself compacts the file to 88 bytes and the next record fits.
    ASSERT_TRUE(log.truncate_upto(2, 0));
    EXPECT_EQ(*log.append(Dir::Rx, line), 4u);
    EXPECT_EQ(read_file(dir.log()),
              header(3, 0) + record(3, Dir::Rx, line) + record(4, Dir::Rx, line));
    EXPECT_EQ(log.used(), read_file(dir.log()).size());
}

TEST(FrameLogQuota, RefusalReportsTheSizeAfterTheCompactionItTried) {
    TempDir dir;
    const std::string line(40, 'x');
    const uint64_t rec = framelog::encoded_len(1, Dir::Rx, line);
    // 24 + 4 * 64 = 280, so the compaction threshold is 70 and one acknowledged record of 64 stays
    // just below it.
    const uint64_t quota = framelog::kFreshHeaderBytes + 4 * rec;
    FrameLog log = open_log(dir, quota);
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(log.append(Dir::Rx, line));
    // One frame acknowledged: below the compaction threshold, so it stays
    // in the file until room is needed.
    ASSERT_TRUE(log.truncate_upto(1, 0));
    ASSERT_EQ(log.used(), framelog::kFreshHeaderBytes + 3 * rec);

    // Too long even once the acknowledged frame is gone: the append
    // compacts, then refuses with the size the file has now.
    const std::string huge(3 * rec, 'y');
    auto err = log.append(Dir::Rx, huge);
    ASSERT_FALSE(err);
    EXPECT_EQ(err.error().kind(), error::Kind::StorageFull);
    // The attempt removes one record, from 216 to 152 bytes. The long line needs 23 + 1 + 192 =
    // 216 more, and 368 is still over 280.
    EXPECT_EQ(log.used(), header(3, 0).size() + 2 * rec);
    EXPECT_EQ(log.used(), read_file(dir.log()).size());
    EXPECT_EQ(err.error().text(), "frame log quota exceeded (" + std::to_string(log.used()) + "/" +
                                      std::to_string(quota) + " bytes)");
}

TEST(FrameLogQuota, CanFitWithReservedCompactsOnlyWhenThatHelps) {
    TempDir dir;
    const std::string line(40, 'y');
    const uint64_t rec = framelog::encoded_len(1, Dir::Tx, line);
    const uint64_t quota = framelog::kFreshHeaderBytes + 4 * rec;
    FrameLog log = open_log(dir, quota);
    // The limit is inclusive: 24 used, 64 for the record and 192 reserved make exactly 280. One
    // more reserved byte is refused.
    EXPECT_TRUE(log.can_fit_with_reserved(Dir::Tx, line, 3 * rec));
    EXPECT_FALSE(log.can_fit_with_reserved(Dir::Tx, line, 3 * rec + 1));
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(log.append(Dir::Tx, line));
    EXPECT_TRUE(log.can_fit_with_reserved(Dir::Tx, line, 0));
    EXPECT_FALSE(log.can_fit_with_reserved(Dir::Tx, line, 1));
    // Adding this to the used size would wrap around to a small number, so the check must not
    // compare a plain sum.
    EXPECT_FALSE(log.can_fit_with_reserved(Dir::Tx, line, UINT64_MAX));

    // One frame acknowledged (below the compaction threshold): the fit
    // test compacts and then answers with the new size.
    ASSERT_TRUE(log.truncate_upto(0, 1));
    EXPECT_EQ(log.reclaimable(), rec);
    EXPECT_EQ(log.used(), framelog::kFreshHeaderBytes + 3 * rec);
    // Before compaction the sum is 216 + 64 + 64 = 344, over the quota. Dropping the acknowledged
    // record gives 152 + 128 = 280, which just fits.
    EXPECT_TRUE(log.can_fit_with_reserved(Dir::Tx, line, rec));
    EXPECT_EQ(log.used(), header(0, 3).size() + 2 * rec);
    EXPECT_EQ(log.reclaimable(), 0u);
}

TEST(FrameLogAck, CompactsExactlyAtAQuarterOfTheQuota) {
    TempDir dir;
    const std::string line(30, 'z');
    const uint64_t rec = framelog::encoded_len(1, Dir::Rx, line);
    // Reclaimable reaches quota / 4 with the fourth acknowledged frame.
    const uint64_t quota = 4 * (4 * rec);
    FrameLog log = open_log(dir, quota);
    for (int i = 0; i < 6; ++i) {
        ASSERT_TRUE(log.append(Dir::Rx, line));
        ASSERT_TRUE(log.append(Dir::Tx, line));
    }
    const std::string full = read_file(dir.log());

    ASSERT_TRUE(log.truncate_upto(2, 1));
    EXPECT_EQ(log.acked(Dir::Rx), 2u);
    EXPECT_EQ(log.acked(Dir::Tx), 1u);
    EXPECT_EQ(log.reclaimable(), 3 * rec);
    // Acknowledgements that do not advance change nothing, even if they
    // would cross the threshold.
    ASSERT_TRUE(log.truncate_upto(2, 1));
    ASSERT_TRUE(log.truncate_upto(1, 0));
    EXPECT_EQ(log.reclaimable(), 3 * rec);
    EXPECT_EQ(read_file(dir.log()), full);

    // Adds the single frame Rx 3, moving the reclaimable size from 162 to 216.
    ASSERT_TRUE(log.truncate_upto(3, 1));
    EXPECT_EQ(log.reclaimable(), 0u) << "reaching quota/4 exactly compacts";
    std::string want = header(6, 6);
    for (uint64_t s = 2; s <= 6; ++s) {
        // Rx and Tx were appended in turn, and compaction must keep that order. Rx 4 to 6 and Tx 2
        // to 6 remain, eight frames starting with Tx 2 and Tx 3.
        if (s >= 4) want += record(s, Dir::Rx, line);
        want += record(s, Dir::Tx, line);
    }
    EXPECT_EQ(read_file(dir.log()), want);
    EXPECT_EQ(log.used(), want.size());
    EXPECT_EQ(log.frames().size(), 8u);
    EXPECT_EQ(log.hwm(Dir::Rx), 6u);
    EXPECT_EQ(log.acked(Dir::Rx), 3u);
    // The cursors restart at 0 over the kept frames.
    ASSERT_TRUE(log.truncate_upto(4, 2));
    // Counts only Rx 4 and Tx 2. Had the cursors kept their positions from before the compaction,
    // they would have skipped kept frames.
    EXPECT_EQ(log.reclaimable(), 2 * rec);
    EXPECT_EQ(mode_of(dir.log()), 0600u);
}

// ---- Catch-up ---------------------------------------------------------------

TEST(FrameLogReplay, BatchesRespectBoundsAndAcknowledgements) {
    TempDir dir;
    FrameLog log = open_log(dir);
    // rx 1..6 with tx lines in between; rx 3 is long.
    ASSERT_TRUE(log.append(Dir::Rx, "r1"));
    ASSERT_TRUE(log.append(Dir::Tx, "t1"));
    ASSERT_TRUE(log.append(Dir::Rx, "r2"));
    ASSERT_TRUE(log.append(Dir::Rx, std::string(100, 'L')));
    ASSERT_TRUE(log.append(Dir::Tx, "t2"));
    ASSERT_TRUE(log.append(Dir::Tx, "t3"));
    ASSERT_TRUE(log.append(Dir::Rx, "r4"));
    ASSERT_TRUE(log.append(Dir::Rx, "r5"));
    ASSERT_TRUE(log.append(Dir::Rx, "r6"));

    using F = framelog::ReplayedFrame;
    // One call of replay_batch: frames of one direction numbered above "after", limited by a frame
    // count and by the total bytes of their lines. The first frame is handed out whatever the
    // limits say, so a long line cannot block the catch-up.
    struct Case {
        const char *name;
        Dir dir;
        uint64_t after;
        size_t max_frames;
        uint64_t max_bytes;
        std::vector<F> want;
    };
    const std::string L(100, 'L');
    // For the bound of 50, r1 and r2 use 4 bytes and the 100-byte line would pass it, so the batch
    // ends there; the shorter r4 is not pulled forward. The bound of 4 is met exactly by r4 and
    // r5, which shows that it is inclusive and leaves out the record framing.
    const std::vector<Case> cases = {
        {"everything",
         Dir::Rx,
         0,
         256,
         262144,
         {{1, "r1"}, {2, "r2"}, {3, L}, {4, "r4"}, {5, "r5"}, {6, "r6"}}},
        {"after a middle frame", Dir::Rx, 3, 256, 262144, {{4, "r4"}, {5, "r5"}, {6, "r6"}}},
        {"frame count", Dir::Rx, 0, 2, 262144, {{1, "r1"}, {2, "r2"}}},
        {"byte bound stops before the long line", Dir::Rx, 0, 256, 50, {{1, "r1"}, {2, "r2"}}},
        {"first frame is taken however long", Dir::Rx, 2, 256, 10, {{3, L}}},
        {"byte bound counts line bytes only", Dir::Rx, 3, 256, 4, {{4, "r4"}, {5, "r5"}}},
        {"zero frames still yields one", Dir::Rx, 0, 0, 0, {{1, "r1"}}},
        {"nothing after the mark", Dir::Rx, 6, 256, 262144, {}},
        {"beyond the mark", Dir::Rx, 60, 256, 262144, {}},
        {"tx", Dir::Tx, 1, 256, 262144, {{2, "t2"}, {3, "t3"}}},
        {"tx nothing left", Dir::Tx, 3, 256, 262144, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(log.replay_batch(c.dir, c.after, c.max_frames, c.max_bytes), c.want);
    }

    // Acknowledged frames are never handed out again, whatever "after" is.
    ASSERT_TRUE(log.truncate_upto(4, 2));
    EXPECT_EQ(log.replay_batch(Dir::Rx, 0, 256, 262144), (std::vector<F>{{5, "r5"}, {6, "r6"}}));
    EXPECT_EQ(log.replay_batch(Dir::Tx, 0, 256, 262144), (std::vector<F>{{3, "t3"}}));
    ASSERT_TRUE(log.truncate_upto(6, 3));
    EXPECT_TRUE(log.replay_batch(Dir::Rx, 0, 256, 262144).empty());
}

// The binary search and a plain scan agree on every starting point of an
// interleaved log.
TEST(FrameLogReplay, StartingPointMatchesALinearScan) {
    TempDir dir;
    FrameLog log = open_log(dir);
    unsigned state = 12345;
    for (int i = 0; i < 300; ++i) {
        state = state * 1103515245 + 12345;
        ASSERT_TRUE(log.append((state >> 16) % 3 == 0 ? Dir::Tx : Dir::Rx, std::to_string(i)));
    }
    for (Dir d : {Dir::Rx, Dir::Tx}) {
        // Runs from before the first frame to one past the mark, so the empty results at the end
        // are compared as well.
        for (uint64_t after = 0; after <= log.hwm(d) + 1; ++after) {
            std::vector<framelog::ReplayedFrame> want;
            // The limit of 5 frames keeps each batch short, and the byte bound of 1 MiB is too
            // large to matter, so a mismatch points to the starting position.
            for (const auto &f : log.frames())
                if (f.dir == d && f.seq > after && want.size() < 5) want.push_back({f.seq, f.line});
            ASSERT_EQ(log.replay_batch(d, after, 5, 1 << 20), want) << after;
        }
    }
}

// ---- Sync coalescer ---------------------------------------------------------

TEST(FrameLogCoalescer, LoneAppendIsSyncedOnceAfterTheIdleDelay) {
    TempDir dir;
    // The longest delay of 10 s is out of reach here, so the one sync has to come from the 30 ms
    // idle delay.
    FrameLog log = open_log(dir, kQuota, 30ms, 10s);
    const auto &c = *log.coalescer();
    EXPECT_FALSE(c.has_unsynced());
    ASSERT_TRUE(log.append(Dir::Rx, "one"));
    EXPECT_TRUE(c.has_unsynced());
    ASSERT_TRUE(eventually([&] { return c.passes() == 1; }));
    // Five idle delays without another append, long enough for an unwanted second sync to show up.
    std::this_thread::sleep_for(150ms);
    EXPECT_EQ(c.passes(), 1u);
    EXPECT_FALSE(c.has_unsynced());
    EXPECT_EQ(c.synced_count(), 1u);
}

TEST(FrameLogCoalescer, SteadyAppendsAreSyncedInBatches) {
    TempDir dir;
    // Appends every 2 ms never leave the idle delay, so syncs come from
    // the longest delay: about one per 200 ms.
    FrameLog log = open_log(dir, 64 << 20, 100ms, 200ms);
    const auto &c = *log.coalescer();
    int appends = 0;
    const auto until = std::chrono::steady_clock::now() + 1500ms;
    while (std::chrono::steady_clock::now() < until) {
        ASSERT_TRUE(log.append(Dir::Rx, "steady"));
        ++appends;
        std::this_thread::sleep_for(2ms);
    }
    ASSERT_TRUE(eventually([&] { return !c.has_unsynced(); }));
    const uint64_t passes = c.passes();
    EXPECT_GE(passes, 2u);
    // Many appends per sync even on a loaded machine.
    EXPECT_LT(passes * 10, static_cast<uint64_t>(appends)) << passes << " syncs for " << appends;
    // Counts the requests that were covered, not the syncs, so it reaches the number of appends
    // however they were grouped.
    EXPECT_EQ(c.synced_count(), static_cast<uint64_t>(appends));
}

TEST(FrameLogCoalescer, StopWhileWaitingEndsTheThreadWithoutSyncing) {
    TempDir dir;
    auto fd = platform::fs::open_append((dir.path() / "f").string());
    ASSERT_TRUE(fd);
    // Runs a coalescer on a plain file without a FrameLog. Both delays are 10 s, so the thread is
    // still waiting when it is told to stop.
    auto c = framelog::Coalescer::start(std::move(*fd), 10s, 10s);
    ASSERT_TRUE(c);
    // Moves the pointer out of the result; a copy left behind there would raise the use count that
    // the test relies on.
    std::shared_ptr<framelog::Coalescer> co = std::move(*c);
    co->request_sync();
    EXPECT_TRUE(co->has_unsynced());
    // The thread holds the second reference until it returns.
    EXPECT_EQ(co.use_count(), 2);
    co->stop();
    // The count falling to 1 is how the test learns that the thread has returned. Until then it
    // might still sync.
    ASSERT_TRUE(eventually([&] { return co.use_count() == 1; }));
    EXPECT_EQ(co->passes(), 0u);
    EXPECT_TRUE(co->has_unsynced());
}

TEST(FrameLogCoalescer, FailureBookkeeping) {
    // Constructed directly on the stack instead of through start, so the test makes the calls
    // itself in a fixed order, and an empty Fd is enough because nothing is synced.
    framelog::Coalescer c(platform::fs::Fd{}, 100ms, 1s);
    const error::Error first(error::Kind::Other, "first");
    const error::Error second(error::Kind::StorageFull, "second");

    // Only the first failure of a generation is kept until handed out.
    c.fail(0, first);
    c.fail(0, second);
    EXPECT_EQ(c.current_failure(), first);
    EXPECT_EQ(c.current_failure(), first) << "current_failure leaves it recorded";
    EXPECT_EQ(c.take_failure(), first);
    EXPECT_EQ(c.take_failure(), std::nullopt);

    // A failure of a replaced generation is dropped; replacing forgets one.
    c.fail(0, second);
    // Starts generation 1. A sync that was still running on the old file may report late, so fail
    // takes the generation it belongs to and the call with 0 below has no effect.
    c.replace_file(platform::fs::Fd{});
    EXPECT_EQ(c.generation(), 1u);
    EXPECT_EQ(c.current_failure(), std::nullopt);
    c.fail(0, first);
    EXPECT_EQ(c.current_failure(), std::nullopt);
    c.fail(1, second);
    EXPECT_EQ(c.take_failure(), second);

    // settle never moves synced backwards; uncovered requests stay pending.
    c.request_sync();
    c.request_sync();
    c.request_sync();
    // Three requests were made and a sync covered the first two, so one stays pending. The later
    // settle(1) stands for an older result arriving late.
    c.settle(2);
    EXPECT_EQ(c.synced_count(), 2u);
    EXPECT_TRUE(c.has_unsynced());
    c.settle(1);
    EXPECT_EQ(c.synced_count(), 2u);
    c.settle(3);
    EXPECT_FALSE(c.has_unsynced());
    c.request_sync();
    // Replacing the file counts every request so far as covered, so synced and requested both
    // stand at 4.
    c.replace_file(platform::fs::Fd{});
    EXPECT_FALSE(c.has_unsynced());
    EXPECT_EQ(c.synced_count(), c.requested_count());
}

// ---- Storage failures -------------------------------------------------------

TEST(FrameLogStorage, BackgroundSyncFailureSurfacesOnAppendAndFlush) {
    TempDir dir;
    FrameLog log = open_log(dir, kQuota, 10ms, 1s);
    const auto &c = *log.coalescer();
    {
        // Every sync fails while the guard lives. The wait below shows that a failed attempt
        // counts as a pass too.
        Faults f({platform::fs::FaultPoint::Sync}, -1, EIO);
        ASSERT_TRUE(log.append(Dir::Rx, "a"));
        ASSERT_TRUE(eventually([&] { return c.passes() >= 1; }));
    }
    // flush reports the recorded failure and leaves it recorded.
    for (int i = 0; i < 2; ++i) {
        auto st = log.flush();
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error().text(), "Input/output error (os error 5)");
    }
    const std::string before = read_file(dir.log());
    // The next append hands it out (and clears it) without writing.
    auto out = log.append_bounded(Dir::Rx, "b");
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().text(), "Input/output error (os error 5)");
    EXPECT_EQ(read_file(dir.log()), before);
    EXPECT_EQ(log.hwm(Dir::Rx), 1u);
    EXPECT_EQ(*log.append(Dir::Rx, "b"), 2u);
    EXPECT_TRUE(log.flush());
}

TEST(FrameLogStorage, CompactionForgetsAnEarlierSyncFailure) {
    TempDir dir;
    FrameLog log = open_log(dir, kQuota, 10ms, 1s);
    const auto &c = *log.coalescer();
    {
        Faults f({platform::fs::FaultPoint::Sync}, 1, EIO);
        ASSERT_TRUE(log.append(Dir::Rx, "a"));
        ASSERT_TRUE(eventually([&] { return c.passes() >= 1; }));
    }
    ASSERT_TRUE(c.current_failure());
    // The rewrite puts all frames into a new file, so the failure recorded for the old one no
    // longer counts and the next append must not report it.
    ASSERT_TRUE(log.reclaim());
    EXPECT_FALSE(c.current_failure());
    EXPECT_EQ(*log.append(Dir::Rx, "b"), 2u);
}

TEST(FrameLogStorage, FailedWriteLeavesTheLogUnchanged) {
    TempDir dir;
    FrameLog log = open_log(dir);
    ASSERT_TRUE(log.append(Dir::Tx, "a"));
    const auto frames = seen(log);
    const uint64_t used = log.used();
    {
        // ENOSPC is reported with the same kind as a quota refusal, so callers can handle both as
        // a full store.
        Faults f({platform::fs::FaultPoint::Write}, 1, ENOSPC);
        auto out = log.append(Dir::Tx, "b");
        ASSERT_FALSE(out);
        EXPECT_EQ(out.error().kind(), error::Kind::StorageFull);
    }
    EXPECT_EQ(seen(log), frames);
    EXPECT_EQ(log.used(), used);
    EXPECT_EQ(log.hwm(Dir::Tx), 1u);
    // The failed attempt must not use up a number: the frame gets 2 on the second try, leaving no
    // gap.
    EXPECT_EQ(*log.append(Dir::Tx, "b"), 2u);
}

// A failed append may leave part of a line behind; re-deriving the log
// drops it as a torn tail and carries the acknowledgements over.
TEST(FrameLogStorage, RecoverDropsAPartialLineAndKeepsAcknowledgements) {
    TempDir dir;
    FrameLog log = open_log(dir);
    for (int i = 0; i < 4; ++i)
        ASSERT_TRUE(log.append(Dir::Rx, "line"));
    // Acknowledgements are kept in memory only, since neither the header nor a record has a place
    // for them. Recovery therefore has to carry them over while it rebuilds everything else from
    // the file.
    ASSERT_TRUE(log.truncate_upto(2, 0));
    {
        // Writes half a record behind the log's back, as an interrupted append would leave it: no
        // closing quote, brace or newline.
        std::ofstream out(dir.log(), std::ios::binary | std::ios::app);
        out << "{\"s\":5,\"d\":\"rx\",\"l\":\"li";
    }
    ASSERT_TRUE(log.recover_after_storage_error());
    EXPECT_FALSE(log.poisoned());
    EXPECT_EQ(log.frames().size(), 4u);
    EXPECT_EQ(log.acked(Dir::Rx), 2u);
    EXPECT_EQ(log.reclaimable(), 2 * framelog::encoded_len(1, Dir::Rx, "line"));
    // The acknowledged frames 1 and 2 are still in the file, yet replay must start at 3, so the
    // carried-over marks have to be in effect.
    EXPECT_EQ(log.replay_batch(Dir::Rx, 0, 10, 1000).front().seq, 3u);
    EXPECT_EQ(*log.append(Dir::Rx, "line"), 5u);
    EXPECT_EQ(log.used(), read_file(dir.log()).size());
    // The reopened log is whole again.
    FrameLog again = open_log(dir);
    EXPECT_EQ(again.hwm(Dir::Rx), 5u);
}

TEST(FrameLogStorage, FailedCompactionRecoversFromTheDisk) {
    TempDir dir;
    FrameLog log = open_log(dir);
    for (int i = 0; i < 4; ++i)
        ASSERT_TRUE(log.append(Dir::Rx, "line"));
    ASSERT_TRUE(log.truncate_upto(3, 0));
    // Nothing pending, so the sync thread cannot take the injected fault.
    ASSERT_TRUE(log.flush());
    // Breaks the rewrite at each of its steps in turn. The old file stays in place until the
    // rename, so each failure must leave all four frames readable.
    for (auto point : {platform::fs::FaultPoint::Open, platform::fs::FaultPoint::Write,
                       platform::fs::FaultPoint::Sync, platform::fs::FaultPoint::Rename}) {
        SCOPED_TRACE(static_cast<int>(point));
        {
            // A count of 1 is used up by the rewrite, so the recovery that follows can read the
            // old file.
            Faults f({point}, 1, EIO);
            auto st = log.reclaim();
            ASSERT_FALSE(st);
            EXPECT_EQ(st.error().os_errno(), EIO);
        }
        EXPECT_FALSE(log.poisoned());
        // Rebuilt from the old file: all frames, acknowledgements carried.
        EXPECT_EQ(log.frames().size(), 4u);
        EXPECT_EQ(log.acked(Dir::Rx), 3u);
        EXPECT_EQ(log.reclaimable(), 3 * framelog::encoded_len(1, Dir::Rx, "line"));
    }
    ASSERT_TRUE(log.reclaim());
    // Shows that the four failed attempts did no lasting harm: one rewrite without faults still
    // drops the three acknowledged frames and keeps frame 4.
    EXPECT_EQ(read_file(dir.log()), header(4, 0) + record(4, Dir::Rx, "line"));
}

TEST(FrameLogStorage, PoisonedLogFailsUntilRecovered) {
    TempDir dir;
    // Small enough that acknowledging all four frames compacts.
    const uint64_t quota = 16 * framelog::encoded_len(1, Dir::Rx, "line");
    FrameLog log = open_log(dir, quota);
    for (int i = 0; i < 4; ++i)
        ASSERT_TRUE(log.append(Dir::Rx, "line"));
    ASSERT_TRUE(log.truncate_upto(1, 0));
    {
        // Neither the rewrite nor re-deriving the log can reach the disk.
        Faults f({platform::fs::FaultPoint::Open}, -1, EIO);
        ASSERT_FALSE(log.reclaim());
    }
    ASSERT_TRUE(log.poisoned());
    const std::string poisoned = "frame log lost its file and could not be re-derived";
    // Collects the error text of every call that must refuse. The order matters, because
    // truncate_upto comes last and still changes the state.
    auto texts = [&] {
        std::vector<std::string> out;
        out.push_back(log.append_bounded(Dir::Rx, "x").error().text());
        out.push_back(log.append(Dir::Tx, "x").error().text());
        out.push_back(log.reclaim().error().text());
        out.push_back(log.flush().error().text());
        // Acknowledging all four frames reaches the compaction threshold, and the compaction is
        // what fails. The acknowledgement itself is kept, so the replay below is empty and acked
        // is 4 after recovery.
        out.push_back(log.truncate_upto(4, 0).error().text());
        return out;
    };
    EXPECT_EQ(texts(), std::vector<std::string>(5, poisoned));
    EXPECT_EQ(framelog::poisoned_error().kind(), error::Kind::Other);
    // Fits that need no compaction are still answered; others are refused.
    EXPECT_TRUE(log.can_fit_with_reserved(Dir::Rx, "x", 0));
    EXPECT_FALSE(log.can_fit_with_reserved(Dir::Rx, "x", quota));
    // Reads still work.
    EXPECT_EQ(log.replay_batch(Dir::Rx, 0, 10, 1000).size(), 0u);

    ASSERT_TRUE(log.recover_after_storage_error());
    EXPECT_FALSE(log.poisoned());
    EXPECT_EQ(log.acked(Dir::Rx), 4u);
    EXPECT_EQ(*log.append(Dir::Rx, "again"), 5u);
    ASSERT_TRUE(log.flush());
}

// The same with a real loss: the log directory disappears.
TEST(FrameLogStorage, LostDirectoryPoisonsTheLog) {
    TempDir dir;
    // A subdirectory is used so that the test can delete the log's directory and create it again
    // while the TempDir stays.
    const stdfs::path sub = dir.path() / "logs";
    stdfs::create_directory(sub);
    auto opened = FrameLog::open(sub, kQuota, 100ms, 1s);
    ASSERT_TRUE(opened);
    FrameLog log = std::move(*opened);
    ASSERT_TRUE(log.append(Dir::Rx, "a"));
    stdfs::remove_all(sub);
    ASSERT_FALSE(log.reclaim());
    EXPECT_TRUE(log.poisoned());
    // A missing directory is not the same as a missing log: nothing can be created there, so
    // recovery fails and the log stays poisoned.
    auto st = log.recover_after_storage_error();
    EXPECT_FALSE(st);
    EXPECT_TRUE(log.poisoned());
    stdfs::create_directory(sub);
    ASSERT_TRUE(log.recover_after_storage_error());
    EXPECT_FALSE(log.poisoned());
    EXPECT_TRUE(log.frames().empty());
    // The directory is back but the file is gone, so this counts as a fresh start. The marks come
    // from the disk, not from memory, and numbering begins again at 1.
    EXPECT_EQ(read_file(sub / "frames.jsonl"), header(0, 0));
}

TEST(FrameLogPersist, WritesTheWholeFileAndReturnsItsAppendHandle) {
    TempDir dir;
    std::vector<framelog::LoggedFrame> frames = {{"a", 5, 0, 0, Dir::Rx}, {"b", 2, 0, 5, Dir::Tx}};
    // The marks 9 and 4 are higher than the frames' own numbers 5 and 2 and must reach the header
    // as given.
    auto p = framelog::persist(dir.log(), frames, 9, 4, true);
    ASSERT_TRUE(p);
    const std::string want = header(9, 4) + record(5, Dir::Rx, "a") + record(2, Dir::Tx, "b");
    EXPECT_EQ(p->bytes, want.size());
    // Writing through the returned handle must land at the end of the file now found under the
    // log's name, not in some other file left by the rewrite.
    ASSERT_TRUE(platform::fs::write_all(p->file.get(), "tail\n"));
    EXPECT_EQ(read_file(dir.log()), want + "tail\n");
    EXPECT_EQ(mode_of(dir.log()), 0600u);
}

TEST(FrameLogLifetime, DestructionSyncsAndStopsTheThread) {
    TempDir dir;
    std::shared_ptr<framelog::Coalescer> c;
    {
        FrameLog log = open_log(dir, kQuota, 10s, 10s);
        // A second owner that outlives the log, so the test can watch the coalescer after the log
        // is destroyed.
        c = log.coalescer();
        ASSERT_TRUE(log.append(Dir::Rx, "a"));
        EXPECT_TRUE(c->has_unsynced());
    }
    // The log and the sync thread each give up their reference; a count of 1 means both are gone,
    // well before the 10 s delays run out.
    ASSERT_TRUE(eventually([&] { return c.use_count() == 1; }));
    EXPECT_EQ(c->passes(), 0u);
    FrameLog log = open_log(dir);
    EXPECT_EQ(log.hwm(Dir::Rx), 1u);
}

} // namespace

} // namespace framelog_test
