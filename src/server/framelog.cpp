/*
 * Keeps an append-only log of rx and tx frames, one JSON record per line, mirrored in memory and
 * bounded by a byte quota. Opening reads the file back, rebuilds the sequence high-water marks and
 * rewrites a file that is new, headerless or torn. An append writes to the file at once but only
 * requests the disk sync; a background thread, sharing mutex-guarded state with the log, merges
 * such requests, so its errors surface on a later append or flush. Acknowledged frames become
 * reclaimable, and compaction drops them by renaming a rewritten file over the log.
 */
#include "server/framelog.h"

#include "base/thread.h"
#include "protocol/json_write.h"

#include <boost/json/basic_parser_impl.hpp>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

namespace framelog {
namespace {

namespace fs = platform::fs;
using Clock = Coalescer::Clock;

constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();
// Whole-file rewrites are written in pieces of this size, so a compaction
// of a full log never holds a second copy of it in memory.
constexpr size_t kRewriteChunkBytes = 1 << 20;

// A wrapped sum would look small and pass the test against the quota. The check compares with the
// room left above `a`, so it cannot overflow itself: with a two below the maximum and b = 5, 5 > 2
// and the result is the maximum.
inline uint64_t sat_add(uint64_t a, uint64_t b) { return b > kU64Max - a ? kU64Max : a + b; }

inline size_t idx(Dir d) { return static_cast<size_t>(d); }

// ---- Writing ----------------------------------------------------------------

void append_header(std::string &out, uint64_t rx, uint64_t tx) {
    out.append("{\"hwm\":{\"rx\":");
    json_write::append_u64(out, rx);
    out.append(",\"tx\":");
    json_write::append_u64(out, tx);
    out.append("}}\n");
}

// Three places share this exact layout: this writer, read_canonical_record, which accepts nothing
// else, and encoded_len, which counts its fixed bytes. Sequence 7, rx and the text hi give
// {"s":7,"d":"rx","l":"hi"} and a newline, 26 bytes. A change made here alone would push new
// records off the fast path and could falsify the counted lengths.
void append_record(std::string &out, uint64_t seq, Dir dir, std::string_view line) {
    out.append("{\"s\":");
    json_write::append_u64(out, seq);
    out.append(dir == Dir::Rx ? ",\"d\":\"rx\",\"l\":\"" : ",\"d\":\"tx\",\"l\":\"");
    json_write::escape_into(out, line);
    out.append("\"}\n");
}

uint64_t decimal_digits(uint64_t v) {
    uint64_t n = 1;
    while (v >= 10) {
        v /= 10;
        ++n;
    }
    return n;
}

std::string temp_path_for(const std::filesystem::path &log_path) {
    std::filesystem::path tmp = log_path;
    tmp.replace_extension(".jsonl.tmp");
    return tmp.string();
}

// Writes header and the frames `keep` accepts to the temporary file, then
// moves it over the log. Shared by persist and compaction (which filters
// out acknowledged frames without copying the retained ones first).
template <class Keep>
error::Result<Persisted> rewrite(const std::filesystem::path &log_path,
                                 const std::vector<LoggedFrame> &frames, uint64_t rx, uint64_t tx,
                                 bool sync, Keep keep) {
    const std::string tmp = temp_path_for(log_path);
    auto file = fs::create_temp(tmp);
    if (!file) return file.error();

    std::string buf;
    buf.reserve(kRewriteChunkBytes + 4096);
    append_header(buf, rx, tx);
    uint64_t total = 0;
    for (const LoggedFrame &f : frames) {
        if (!keep(f)) continue;
        append_record(buf, f.seq, f.dir, f.line);
        if (buf.size() >= kRewriteChunkBytes) {
            if (auto st = fs::write_all(file->get(), buf); !st) return st.error();
            total += buf.size();
            buf.clear();
        }
    }
    if (!buf.empty()) {
        if (auto st = fs::write_all(file->get(), buf); !st) return st.error();
        total += buf.size();
    }
    if (sync) {
        // The content must reach the disk before the rename, or a crash could leave the log's name
        // on a file whose data was never stored. The directory sync further down then makes the
        // rename itself durable. Until the rename the old log stays at its path as it was.
        if (auto st = fs::sync_fd(file->get()); !st) return st.error();
    }
    // The descriptor was opened for appending and keeps referring to the
    // file after the rename, so it becomes the log's append handle.
    if (auto st = fs::rename_over(tmp, log_path.string()); !st) return st.error();
    if (sync) {
        if (auto st = fs::sync_parent_dir(log_path); !st) return st.error();
    }
    return Persisted{std::move(*file), total};
}

// ---- Reading ----------------------------------------------------------------

// Checks that `s` is well-formed UTF-8 (no overlong forms, no surrogates,
// nothing above U+10FFFF). On failure describes the first fault.
bool valid_utf8(std::string_view s, std::string &why) {
    const auto *p = reinterpret_cast<const unsigned char *>(s.data());
    const size_t n = s.size();
    size_t i = 0;
    while (i < n) {
        // ASCII runs, eight bytes at a time.
        while (i + 8 <= n) {
            uint64_t w;
            std::memcpy(&w, p + i, 8);
            if (w & 0x8080808080808080ull) break;
            i += 8;
        }
        if (i >= n) break;
        unsigned char c = p[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        size_t len;
        // Only the second byte of a character needs bounds tighter than 80 to BF, and they depend
        // on the lead byte. They stop overlong forms (E0 80 80 fails since 80 < A0), surrogates
        // (ED A0 80 fails since A0 > 9F) and values above U+10FFFF (F4 90 80 80 fails since 90 >
        // 8F), so the code point itself is never computed.
        unsigned char lo = 0x80, hi = 0xBF;
        if (c >= 0xC2 && c <= 0xDF) {
            len = 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
            if (c == 0xE0) lo = 0xA0;
            if (c == 0xED) hi = 0x9F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            if (c == 0xF0) lo = 0x90;
            if (c == 0xF4) hi = 0x8F;
        } else {
            why = "byte 0x" + std::string(1, "0123456789abcdef"[c >> 4]) +
                  "0123456789abcdef"[c & 15] + " cannot start a character (at byte " +
                  std::to_string(i) + ")";
            return false;
        }
        if (i + len > n) {
            why = "character cut short at the end of the line (at byte " + std::to_string(i) + ")";
            return false;
        }
        for (size_t k = 1; k < len; ++k) {
            unsigned char b = p[i + k];
            unsigned char min = k == 1 ? lo : 0x80, max = k == 1 ? hi : 0xBF;
            if (b < min || b > max) {
                why = "malformed " + std::to_string(len) + "-byte character (at byte " +
                      std::to_string(i) + ")";
                return false;
            }
        }
        i += len;
    }
    return true;
}

// Index of the first byte at or after `from` that a JSON string cannot
// hold literally (a control character, a quote or a backslash), or `n`.
// Eight bytes at a time: the tests below are exact about whether a word
// holds such a byte, and only such words are looked at byte by byte.
inline size_t next_special(const char *p, size_t from, size_t n) {
    constexpr uint64_t kOnes = 0x0101010101010101ull;
    constexpr uint64_t kHigh = 0x8080808080808080ull;
    size_t i = from;
    for (; i + 8 <= n; i += 8) {
        uint64_t w;
        std::memcpy(&w, p + i, 8);
        // XOR turns a byte equal to the quote or the backslash into zero, and subtracting one from
        // a zero byte sets its top bit; the first term of `hits` does the same for bytes below
        // 0x20. The `& ~` parts drop bytes whose top bit was set already, so UTF-8 text does not
        // stop the run. A borrow can also mark the neighbour of a real hit, which is why the
        // position comes from the byte loop.
        const uint64_t quote = w ^ (kOnes * '"');
        const uint64_t slash = w ^ (kOnes * '\\');
        const uint64_t hits =
            ((w - kOnes * 0x20) & ~w) | ((quote - kOnes) & ~quote) | ((slash - kOnes) & ~slash);
        if (hits & kHigh) break;
    }
    for (; i < n; ++i) {
        const auto c = static_cast<unsigned char>(p[i]);
        if (c < 0x20 || c == '"' || c == '\\') return i;
    }
    return n;
}

// The record exactly as this system writes it, decoded without the general
// reader: {"s":S,"d":"rx","l":"..."} with the writer's own escapes and
// nothing after the closing brace. For such a line the encoded length is
// the line itself plus its "\n". Anything else (other escapes, blanks,
// other key orders, faults) is left to the general reader, so this path
// never decides that a line is unreadable.
bool read_canonical_record(std::string_view line, LoggedFrame &f) {
    constexpr std::string_view kSeq = "{\"s\":";
    constexpr std::string_view kDir = ",\"d\":\"";
    constexpr std::string_view kLine = "\",\"l\":\"";
    if (line.size() < 22 || line.substr(0, kSeq.size()) != kSeq) return false;
    size_t i = kSeq.size();
    const size_t digits_at = i;
    uint64_t seq = 0;
    while (i < line.size() && line[i] >= '0' && line[i] <= '9') {
        const uint64_t digit = static_cast<uint64_t>(line[i] - '0');
        // Tests for overflow before multiplying. With 1844674407370955161 read so far, a digit 5
        // gives exactly the 64-bit maximum and passes, while a digit 6 lowers the bound to
        // 1844674407370955160 and the line goes to the general reader.
        if (seq > (kU64Max - digit) / 10) return false;
        seq = seq * 10 + digit;
        ++i;
    }
    const size_t ndigits = i - digits_at;
    if (ndigits == 0 || (ndigits > 1 && line[digits_at] == '0')) return false;
    if (line.substr(i, kDir.size()) != kDir) return false;
    i += kDir.size();
    const std::string_view word = line.substr(i, 2);
    Dir dir;
    if (word == "rx") {
        dir = Dir::Rx;
    } else if (word == "tx") {
        dir = Dir::Tx;
    } else {
        return false;
    }
    i += 2;
    if (line.substr(i, kLine.size()) != kLine) return false;
    i += kLine.size();

    // The string ends at the first unescaped quote; it must be followed by
    // exactly "}" and the end of the line.
    if (line.size() < i + 2 || line.substr(line.size() - 2) != "\"}") return false;
    // The size test above keeps the opening quote from also serving as the closing one, so this
    // length cannot wrap below zero. The closing quote may still turn out to be an escaped one;
    // then the body ends in a lone backslash, which the loop refuses.
    const std::string_view body = line.substr(i, line.size() - 2 - i);
    std::string &out = f.line;
    out.clear();
    out.reserve(body.size());
    const char *b = body.data();
    const size_t n = body.size();
    size_t run = 0;
    // Plain stretches are copied whole: `run` marks where the uncopied text begins and k the next
    // byte that needs care. After an escape both move past it, and the append after the loop takes
    // the tail, or the whole body when there was no escape.
    for (size_t k = next_special(b, 0, n); k < n; k = next_special(b, k, n)) {
        if (b[k] != '\\') return false; // a bare quote or control character
        out.append(b + run, k - run);
        if (k + 1 >= n) return false;
        char decoded;
        size_t width = 2;
        switch (b[k + 1]) {
        case '"':
            decoded = '"';
            break;
        case '\\':
            decoded = '\\';
            break;
        case 'b':
            decoded = '\b';
            break;
        case 't':
            decoded = '\t';
            break;
        case 'n':
            decoded = '\n';
            break;
        case 'f':
            decoded = '\f';
            break;
        case 'r':
            decoded = '\r';
            break;
        case 'u': {
            // Only the writer's form: \u00 and two lower-case hex digits of
            // a control character that has no short escape.
            if (k + 5 >= n || b[k + 2] != '0' || b[k + 3] != '0') return false;
            const char h1 = b[k + 4], h2 = b[k + 5];
            if (h1 != '0' && h1 != '1') return false;
            int lo;
            if (h2 >= '0' && h2 <= '9') {
                lo = h2 - '0';
            } else if (h2 >= 'a' && h2 <= 'f') {
                lo = h2 - 'a' + 10;
            } else {
                return false;
            }
            const int v = (h1 - '0') * 16 + lo;
            if (v == 0x08 || v == 0x09 || v == 0x0A || v == 0x0C || v == 0x0D) return false;
            decoded = static_cast<char>(v);
            width = 6;
            break;
        }
        default:
            return false;
        }
        out.push_back(decoded);
        k += width;
        run = k;
    }
    out.append(b + run, n - run);
    f.seq = seq;
    f.dir = dir;
    f.encoded_len = line.size() + 1;
    return true;
}

// Streaming handler reading one line as a header or as a record. Only the
// members of the top-level object (and of the header's "hwm" object) are
// looked at; any other value is walked over.
class LineHandler {
  public:
    static constexpr std::size_t max_object_size = std::size_t(-1);
    static constexpr std::size_t max_array_size = std::size_t(-1);
    static constexpr std::size_t max_key_size = std::size_t(-1);
    static constexpr std::size_t max_string_size = std::size_t(-1);

    enum class Want { Header, Record };

    // Must run before each parse, because one handler serves all lines of the file. The number and
    // direction fields keep their old values here, as a parse only succeeds when the wanted keys
    // were seen and their values stored.
    void begin(Want want) {
        want_ = want;
        depth_ = 0;
        pending_ = Slot::Ignore;
        in_hwm_ = false;
        seen_ = 0;
        top_unknown_.clear();
        hwm_unknown_.clear();
        key_.clear();
        text_.clear();
        problem_.clear();
        line_.clear();
    }

    // Filled in after a successful parse.
    uint64_t seq_ = 0, rx_ = 0, tx_ = 0;
    Dir dir_ = Dir::Rx;
    std::string line_;
    std::string problem_;

    bool on_document_begin(boost::system::error_code &) { return true; }
    bool on_document_end(boost::system::error_code &ec) {
        if (want_ == Want::Header) {
            if (!(seen_ & bit(Slot::Hwm))) return bad(ec, "missing key \"hwm\"");
        } else {
            if (!(seen_ & bit(Slot::S))) return bad(ec, "missing key \"s\"");
            if (!(seen_ & bit(Slot::D))) return bad(ec, "missing key \"d\"");
            if (!(seen_ & bit(Slot::L))) return bad(ec, "missing key \"l\"");
        }
        return true;
    }
    bool on_object_begin(boost::system::error_code &ec) {
        if (depth_ == 0) {
            depth_ = 1;
            return true;
        }
        // An object is accepted as the value of "hwm" in a header, whose members are then read, or
        // where no field is waiting, and there it is walked over. For {"hwm":{"rx":3,"tx":5}}
        // depth_ goes 1, 2 and back to 1, which is where on_object_end checks that both marks
        // came.
        Slot slot = take();
        if (slot == Slot::Hwm) {
            in_hwm_ = true;
        } else if (slot != Slot::Ignore) {
            return wrong_type(ec, slot);
        }
        ++depth_;
        return true;
    }
    bool on_object_end(std::size_t, boost::system::error_code &ec) {
        --depth_;
        if (in_hwm_ && depth_ == 1) {
            in_hwm_ = false;
            if (!(seen_ & bit(Slot::Rx))) return bad(ec, "missing key \"rx\" in \"hwm\"");
            if (!(seen_ & bit(Slot::Tx))) return bad(ec, "missing key \"tx\" in \"hwm\"");
        }
        return true;
    }
    bool on_array_begin(boost::system::error_code &ec) {
        if (depth_ == 0) return bad(ec, "the line is not a JSON object");
        Slot slot = take();
        if (slot != Slot::Ignore) return wrong_type(ec, slot);
        ++depth_;
        return true;
    }
    bool on_array_end(std::size_t, boost::system::error_code &) {
        --depth_;
        return true;
    }
    bool on_string_part(boost::json::string_view s, std::size_t, boost::system::error_code &) {
        // The parser may hand over a string in pieces. pending_ is only looked at here, not taken,
        // since the last piece still arrives through on_string; pieces of strings that no field
        // wants are dropped.
        if (pending_ == Slot::D || pending_ == Slot::L) text_.append(s.data(), s.size());
        return true;
    }
    bool on_string(boost::json::string_view s, std::size_t, boost::system::error_code &ec) {
        if (depth_ == 0) return bad(ec, "the line is not a JSON object");
        Slot slot = take();
        switch (slot) {
        case Slot::Ignore:
            return true;
        case Slot::L:
            if (text_.empty()) {
                line_.assign(s.data(), s.size());
            } else {
                text_.append(s.data(), s.size());
                line_.swap(text_);
            }
            text_.clear();
            return true;
        case Slot::D: {
            std::string_view word;
            if (text_.empty()) {
                word = std::string_view(s.data(), s.size());
            } else {
                text_.append(s.data(), s.size());
                word = text_;
            }
            bool ok = true;
            if (word == "rx") {
                dir_ = Dir::Rx;
            } else if (word == "tx") {
                dir_ = Dir::Tx;
            } else {
                ok = false;
            }
            text_.clear();
            if (!ok) return bad(ec, "\"d\" is neither \"rx\" nor \"tx\"");
            return true;
        }
        default:
            return wrong_type(ec, slot);
        }
    }
    bool on_key_part(boost::json::string_view s, std::size_t, boost::system::error_code &) {
        key_.append(s.data(), s.size());
        return true;
    }
    bool on_key(boost::json::string_view s, std::size_t, boost::system::error_code &ec) {
        std::string_view k(s.data(), s.size());
        if (!key_.empty()) {
            key_.append(s.data(), s.size());
            k = key_;
        }
        bool ok = note_key(k, ec);
        key_.clear();
        return ok;
    }
    bool on_number_part(boost::json::string_view, boost::system::error_code &) { return true; }
    // The parser reports an integer through this call when it fits a signed 64-bit value and
    // through on_uint64 when it is larger, so both feed number(). A negative value is refused only
    // where a field waits for it.
    bool on_int64(int64_t i, boost::json::string_view, boost::system::error_code &ec) {
        if (depth_ == 0) return bad(ec, "the line is not a JSON object");
        Slot slot = take();
        if (slot == Slot::Ignore) return true;
        if (i < 0) return wrong_type(ec, slot);
        return number(static_cast<uint64_t>(i), slot, ec);
    }
    bool on_uint64(uint64_t u, boost::json::string_view, boost::system::error_code &ec) {
        if (depth_ == 0) return bad(ec, "the line is not a JSON object");
        return number(u, take(), ec);
    }
    bool on_double(double, boost::json::string_view, boost::system::error_code &ec) {
        return scalar(ec);
    }
    bool on_bool(bool, boost::system::error_code &ec) { return scalar(ec); }
    bool on_null(boost::system::error_code &ec) { return scalar(ec); }
    bool on_comment_part(boost::json::string_view, boost::system::error_code &) { return true; }
    bool on_comment(boost::json::string_view, boost::system::error_code &) { return true; }

  private:
    enum class Slot : uint8_t { Ignore, S, D, L, Hwm, Rx, Tx };
    static uint32_t bit(Slot s) { return 1u << static_cast<unsigned>(s); }

    static const char *slot_name(Slot s) {
        switch (s) {
        case Slot::S:
            return "\"s\"";
        case Slot::D:
            return "\"d\"";
        case Slot::L:
            return "\"l\"";
        case Slot::Hwm:
            return "\"hwm\"";
        case Slot::Rx:
            return "\"rx\"";
        case Slot::Tx:
            return "\"tx\"";
        default:
            return "value";
        }
    }

    Slot take() {
        Slot s = pending_;
        pending_ = Slot::Ignore;
        return s;
    }

    bool bad(boost::system::error_code &ec, std::string why) {
        problem_ = std::move(why);
        ec = boost::json::make_error_code(boost::json::error::syntax);
        return false;
    }

    bool wrong_type(boost::system::error_code &ec, Slot slot) {
        switch (slot) {
        case Slot::S:
        case Slot::Rx:
        case Slot::Tx:
            return bad(ec, std::string(slot_name(slot)) + " is not an unsigned 64-bit integer");
        case Slot::Hwm:
            return bad(ec, "\"hwm\" is not an object");
        default:
            return bad(ec, std::string(slot_name(slot)) + " is not a string");
        }
    }

    bool scalar(boost::system::error_code &ec) {
        if (depth_ == 0) return bad(ec, "the line is not a JSON object");
        Slot slot = take();
        if (slot == Slot::Ignore) return true;
        return wrong_type(ec, slot);
    }

    bool number(uint64_t v, Slot slot, boost::system::error_code &ec) {
        switch (slot) {
        case Slot::Ignore:
            return true;
        case Slot::S:
            seq_ = v;
            return true;
        case Slot::Rx:
            rx_ = v;
            return true;
        case Slot::Tx:
            tx_ = v;
            return true;
        default:
            return wrong_type(ec, slot);
        }
    }

    // Decides which field the next value fills, refusing repeated keys of
    // the objects that are read.
    bool note_key(std::string_view k, boost::system::error_code &ec) {
        // Repeated keys are refused in the top-level object and in "hwm" alone. Elsewhere
        // `unknown` stays null, so {"x":{"a":1,"a":2}} passes this check while {"s":1,"s":2} does
        // not. Which names count depends on want_: in a header, "s" is an unknown key like any
        // other.
        Slot slot = Slot::Ignore;
        std::vector<std::string> *unknown = nullptr;
        if (depth_ == 1) {
            if (want_ == Want::Record) {
                if (k == "s")
                    slot = Slot::S;
                else if (k == "d")
                    slot = Slot::D;
                else if (k == "l")
                    slot = Slot::L;
            } else if (k == "hwm") {
                slot = Slot::Hwm;
            }
            unknown = &top_unknown_;
        } else if (depth_ == 2 && in_hwm_) {
            if (k == "rx")
                slot = Slot::Rx;
            else if (k == "tx")
                slot = Slot::Tx;
            unknown = &hwm_unknown_;
        }
        if (slot != Slot::Ignore) {
            if (seen_ & bit(slot))
                return bad(ec, "key " + std::string(slot_name(slot)) + " given twice");
            seen_ |= bit(slot);
        } else if (unknown != nullptr) {
            if (std::find(unknown->begin(), unknown->end(), k) != unknown->end())
                return bad(ec, "key \"" + std::string(k) + "\" given twice");
            unknown->emplace_back(k);
        }
        pending_ = slot;
        return true;
    }

    Want want_ = Want::Record;
    size_t depth_ = 0;
    Slot pending_ = Slot::Ignore;
    bool in_hwm_ = false;
    uint32_t seen_ = 0;
    std::vector<std::string> top_unknown_;
    std::vector<std::string> hwm_unknown_;
    std::string key_;
    std::string text_;
};

// Reads lines of the log; one instance serves a whole open.
class LineReader {
  public:
    LineReader() : parser_(boost::json::parse_options{}) {}

    // Parses `line` as `want`; on failure `why` describes the fault.
    bool read(std::string_view line, LineHandler::Want want, std::string &why) {
        parser_.reset();
        LineHandler &h = parser_.handler();
        h.begin(want);
        boost::system::error_code ec;
        // The false tells the parser that no more input follows, so a line cut off inside the
        // object is an error and not a pause. Text after the object is not part of the parse,
        // hence the loop below that lets only blanks follow it.
        size_t used = parser_.write_some(false, line.data(), line.size(), ec);
        if (ec) {
            why = h.problem_.empty() ? ec.message() + " (at byte " + std::to_string(used) + ")"
                                     : h.problem_;
            return false;
        }
        for (size_t i = used; i < line.size(); ++i) {
            char c = line[i];
            if (c != ' ' && c != '\t' && c != '\r' && c != '\n') {
                why = "unexpected text after the closing brace (at byte " + std::to_string(i) + ")";
                return false;
            }
        }
        return true;
    }

    LineHandler &handler() { return parser_.handler(); }

  private:
    boost::json::basic_parser<LineHandler> parser_;
};

} // namespace

// ---- Free functions ---------------------------------------------------------

std::string_view dir_word(Dir dir) { return dir == Dir::Rx ? "rx" : "tx"; }

// The direction is not needed, since both words have two letters. Sequence 120 with a text of 10
// bytes after escaping gives 23 + 3 + 10 = 36.
uint64_t encoded_len(uint64_t seq, Dir, std::string_view line) {
    // {"s":  +  ,"d":"rx","l":"  +  "}  +  "\n"
    constexpr uint64_t kFixed = 5 + 15 + 2 + 1;
    return kFixed + decimal_digits(seq) + json_write::escaped_len(line);
}

error::Error poisoned_error() {
    return error::other("frame log lost its file and could not be re-derived");
}

error::Result<Persisted> persist(const std::filesystem::path &log_path,
                                 const std::vector<LoggedFrame> &frames, uint64_t rx, uint64_t tx,
                                 bool sync) {
    return rewrite(log_path, frames, rx, tx, sync, [](const LoggedFrame &) { return true; });
}

// ---- Coalescer --------------------------------------------------------------

Coalescer::Coalescer(fs::Fd sync_file, Clock::duration idle_delay, Clock::duration longest_delay)
    : idle_delay_(idle_delay), longest_delay_(longest_delay) {
    state_.last_request = Clock::now();
    state_.sync_file = std::move(sync_file);
}

error::Result<std::shared_ptr<Coalescer>>
Coalescer::start(fs::Fd sync_file, Clock::duration idle_delay, Clock::duration longest_delay) {
    auto c = std::make_shared<Coalescer>(std::move(sync_file), idle_delay, longest_delay);
    auto t = thread::spawn(std::string(kSyncThreadName), [c] { c->run(); });
    if (!t) return t.error();
    // The thread keeps its own reference and ends after stop(); nobody
    // needs to wait for it.
    t->detach();
    return c;
}

void Coalescer::request_sync() {
    std::scoped_lock lock(mu_);
    ++state_.requested;
    const auto now = Clock::now();
    state_.last_request = now;
    // Only the first request after a synced state wakes the thread and starts the longest-delay
    // clock. Later ones move last_request alone: the thread is then waiting for a deadline and
    // rereads that time when it wakes, so most appends in a burst need no wake-up.
    if (!state_.first_unsynced) {
        state_.first_unsynced = now;
        wake_.notify_all();
    }
}

std::optional<error::Error> Coalescer::take_failure() {
    std::scoped_lock lock(mu_);
    if (!state_.failure) return std::nullopt;
    // Moves the text out and clears the failure, so it is reported once: append_bounded fails with
    // it and the next append goes on. flush uses current_failure, which leaves it in place.
    error::Error e(state_.failure->first, std::move(state_.failure->second));
    state_.failure.reset();
    return e;
}

std::optional<error::Error> Coalescer::current_failure() const {
    std::scoped_lock lock(mu_);
    if (!state_.failure) return std::nullopt;
    return error::Error(state_.failure->first, state_.failure->second);
}

uint64_t Coalescer::requested_count() const {
    std::scoped_lock lock(mu_);
    return state_.requested;
}

bool Coalescer::has_unsynced() const {
    std::scoped_lock lock(mu_);
    return state_.first_unsynced.has_value();
}

// Needs mu_ held. n is the number of requests counted before the sync began: with 7 requested and
// n = 5, two appends are still unsynced and the longest delay starts anew for them. The maximum
// keeps a slow pass from lowering the count after flush or replace_file has already settled more.
void Coalescer::settle_locked(uint64_t n) {
    state_.synced = std::max(state_.synced, n);
    if (state_.synced < state_.requested) {
        state_.first_unsynced = Clock::now();
    } else {
        state_.first_unsynced.reset();
    }
}

void Coalescer::settle(uint64_t n) {
    std::scoped_lock lock(mu_);
    settle_locked(n);
}

void Coalescer::fail(uint64_t g, const error::Error &err) {
    std::scoped_lock lock(mu_);
    if (g != state_.generation || state_.failure) return;
    state_.failure.emplace(err.kind(), err.text());
}

void Coalescer::replace_file(fs::Fd sync_file) {
    std::scoped_lock lock(mu_);
    state_.sync_file = std::move(sync_file);
    ++state_.generation;
    // Counts the requests so far as synced without syncing anything, so the caller must hand over
    // a file whose content is already on disk; reclaim does, by rewriting with sync on.
    state_.synced = state_.requested;
    state_.first_unsynced.reset();
    state_.failure.reset();
}

void Coalescer::stop() {
    std::scoped_lock lock(mu_);
    state_.shutdown = true;
    wake_.notify_all();
}

uint64_t Coalescer::generation() const {
    std::scoped_lock lock(mu_);
    return state_.generation;
}

uint64_t Coalescer::synced_count() const {
    std::scoped_lock lock(mu_);
    return state_.synced;
}

uint64_t Coalescer::passes() const {
    std::scoped_lock lock(mu_);
    return state_.passes;
}

void Coalescer::run() {
    std::unique_lock lock(mu_);
    for (;;) {
        if (state_.shutdown) return;
        if (!state_.first_unsynced) {
            // Idle: request_sync and stop both notify.
            wake_.wait(lock);
            continue;
        }
        // Syncs wait for a quiet spell, but not without limit. With delays of 50 and 1000 ms and
        // an append every 20 ms from time 0, the idle term keeps moving ahead (at 960 it is 1010)
        // until the fixed term, 1000, is the smaller and ends the wait.
        const auto deadline =
            std::min(state_.last_request + idle_delay_, *state_.first_unsynced + longest_delay_);
        if (Clock::now() < deadline) {
            // Appends meanwhile move last_request, so the deadline is
            // recomputed after every wake-up.
            wake_.wait_until(lock, deadline);
            continue;
        }

        // Both are taken before the mutex is released. append_bounded writes first and requests
        // afterwards, so the first n records are in the file by now and the coming sync covers
        // them; appends made during the sync may be missed and stay counted as unsynced.
        const uint64_t g = state_.generation;
        const uint64_t n = state_.requested;
        fs::Fd dup;
        std::optional<error::Error> err;
        if (!state_.sync_file) {
            err = error::other("frame log has no handle to sync");
        } else if (auto d = fs::dup_cloexec(state_.sync_file.get())) {
            dup = std::move(*d);
        } else {
            err = d.error();
        }

        // The sync runs on our own duplicate with the mutex released, so
        // appends go on and a compaction may swap the file meanwhile (its
        // generation bump then discards this pass's failure).
        lock.unlock();
        if (dup) {
            if (auto st = fs::sync_fd(dup.get()); !st) fail(g, st.error());
            dup.reset();
        }
        if (err) fail(g, *err);
        lock.lock();
        // Reached after a failed pass too: its requests are settled, so the loop does not retry at
        // once, and the error waits in state_.failure for the next append.
        settle_locked(n);
        ++state_.passes;
    }
}

// ---- FrameLog ---------------------------------------------------------------

error::Result<FrameLog> FrameLog::open(const std::filesystem::path &dir, uint64_t quota,
                                       Clock::duration idle_delay, Clock::duration longest_delay) {
    FrameLog log;
    log.path_ = dir / kFileName;
    log.quota_ = quota;
    const std::string path = log.path_.string();

    PerDir header;
    bool header_seen = false;
    bool torn = false;
    bool dropped_tail = false;
    PerDir running;
    bool fresh = false;

    auto rd = fs::open_read(path);
    if (!rd) {
        // Only a log that does not exist starts empty. Any other failure
        // (permissions, I/O, a symlink loop) must not lead to a rewrite
        // that would throw away retained, unacknowledged frames.
        if (rd.error().os_errno() != ENOENT) return rd.error();
        fresh = true;
    } else {
        std::string content;
        if (auto st = fs::read_all(rd->get(), content); !st) return st.error();
        rd->reset();

        torn = !content.empty() && content.back() != '\n';
        // One frame per line at most; memchr finds line ends far faster
        // than a byte loop.
        size_t lines = torn ? 1 : 0;
        for (const char *q = content.data(), *e = q + content.size();
             (q = static_cast<const char *>(std::memchr(q, '\n', static_cast<size_t>(e - q)))); ++q)
            ++lines;
        log.frames_.reserve(lines);

        LineReader reader;
        std::string why;
        const char *p = content.data();
        const char *end = p + content.size();
        for (size_t index = 0; p < end; ++index) {
            const char *nl = static_cast<const char *>(std::memchr(p, '\n', end - p));
            const char *line_end = nl ? nl : end;
            std::string_view line(p, static_cast<size_t>(line_end - p));
            p = nl ? nl + 1 : end;
            const bool last = p >= end;
            if (line.empty()) continue;

            // This check has to come first: read_canonical_record copies bytes from 0x80 up
            // without looking at them, so broken UTF-8 would otherwise enter the frames.
            if (!valid_utf8(line, why)) {
                // Only an unreadable last line without its newline is forgiven, as what an
                // interrupted append leaves. Damage elsewhere fails the open, because skipping it
                // would silently lose a frame.
                if (torn && last) {
                    dropped_tail = true;
                    break;
                }
                return error::invalid_data("frame log: invalid utf-8 in line " +
                                           std::to_string(index) + ": " + why);
            }
            LineHandler &h = reader.handler();
            // Only the first line may be a header. When it does not parse as one it is tried as a
            // record, header_seen stays false and the file is rewritten with a header further
            // down.
            if (index == 0 && reader.read(line, LineHandler::Want::Header, why)) {
                header.rx = h.rx_;
                header.tx = h.tx_;
                header_seen = true;
                continue;
            }
            LoggedFrame f;
            if (!read_canonical_record(line, f)) {
                if (!reader.read(line, LineHandler::Want::Record, why)) {
                    if (torn && last) {
                        dropped_tail = true;
                        break;
                    }
                    return error::invalid_data("frame log: corrupt line " + std::to_string(index) +
                                               ": " + why);
                }
                f.seq = h.seq_;
                f.dir = h.dir_;
                f.encoded_len = encoded_len(h.seq_, h.dir_, h.line_);
                f.line = std::move(h.line_);
            }
            const Dir d = f.dir;
            const uint64_t s = f.seq;
            running[d] = std::max(running[d], s);
            // Each frame remembers the highest number seen so far in the other direction. For rx
            // 1, tx 1, rx 2 the values are 0, 1, 1. append_bounded stores the same value, and
            // replay_batch needs it to search the mixed list by one direction.
            f.opposite_hwm = running[opposite(d)];
            log.frames_.push_back(std::move(f));
        }
    }

    // Neither source is enough alone. After a compaction that dropped all frames only the header
    // still knows the last numbers, and after later appends the frames are ahead of it: header rx
    // 40 and a record 41 give 41. A lower mark would hand out used numbers again.
    log.hwm_.rx = std::max(header.rx, running.rx);
    log.hwm_.tx = std::max(header.tx, running.tx);

    // A torn file is rewritten even when its last line could be read, since the next append would
    // otherwise continue that line. The sync is skipped for an empty log with zero marks, which
    // holds nothing that a crash could lose.
    if (fresh || !header_seen || torn || dropped_tail) {
        const bool sync = log.hwm_.rx != 0 || log.hwm_.tx != 0 || !log.frames_.empty();
        auto written = persist(log.path_, log.frames_, log.hwm_.rx, log.hwm_.tx, sync);
        if (!written) return written.error();
        log.file_ = std::move(written->file);
        log.used_ = written->bytes;
    } else {
        auto file = fs::open_append(path);
        if (!file) return file.error();
        auto size = fs::file_size(file->get());
        if (!size) return size.error();
        log.file_ = std::move(*file);
        log.used_ = *size;
    }

    // The sync thread gets its own descriptor, so file_ can be closed or replaced here without
    // pulling it away from a running sync.
    auto dup = fs::dup_cloexec(log.file_.get());
    if (!dup) return dup.error();
    auto coalescer = Coalescer::start(std::move(*dup), idle_delay, longest_delay);
    if (!coalescer) return coalescer.error();
    log.coalescer_ = std::move(*coalescer);
    return log;
}

// The moved-from log keeps no coalescer, so close() in its destructor has no thread to stop and
// syncs nothing. It is fit only for destruction or assignment, as append and flush would follow a
// null pointer.
FrameLog::FrameLog(FrameLog &&other) noexcept
    : path_(std::move(other.path_)), frames_(std::move(other.frames_)),
      coalescer_(std::move(other.coalescer_)), hwm_(other.hwm_), used_(other.used_),
      quota_(other.quota_), acked_(other.acked_), cursor_(other.cursor_),
      reclaimable_(other.reclaimable_), file_(std::move(other.file_)), poisoned_(other.poisoned_),
      scratch_(std::move(other.scratch_)) {}

FrameLog &FrameLog::operator=(FrameLog &&other) noexcept {
    if (this == &other) return *this;
    close();
    path_ = std::move(other.path_);
    frames_ = std::move(other.frames_);
    coalescer_ = std::move(other.coalescer_);
    hwm_ = other.hwm_;
    used_ = other.used_;
    quota_ = other.quota_;
    acked_ = other.acked_;
    cursor_ = other.cursor_;
    reclaimable_ = other.reclaimable_;
    file_ = std::move(other.file_);
    poisoned_ = other.poisoned_;
    scratch_ = std::move(other.scratch_);
    return *this;
}

FrameLog::~FrameLog() { close(); }

void FrameLog::close() {
    if (coalescer_) {
        // This sync has to precede stop(), because the thread leaves its loop without a last pass
        // over what is still unsynced.
        if (!poisoned_ && file_ && coalescer_->has_unsynced()) {
            // Best effort on the way out; nobody is left to hear an error.
            (void)fs::sync_fd(file_.get());
        }
        coalescer_->stop();
        coalescer_.reset();
    }
    file_.reset();
}

error::Result<AppendOutcome> FrameLog::append_bounded(Dir dir, std::string_view line) {
    if (poisoned_) return poisoned_error();
    if (auto failure = coalescer_->take_failure()) return *failure;

    // Numbers run separately for rx and tx, starting at 1 after a mark of 0. The record is built
    // before anything is decided, because its size is what the quota test needs.
    const uint64_t seq = hwm_[dir] + 1;
    scratch_.clear();
    append_record(scratch_, seq, dir, line);
    const uint64_t n = scratch_.size();

    // With used_ 900, a quota of 1000 and a record of 150 bytes, 1050 is too much and a compaction
    // is tried; if it brings used_ down to 300 the record fits. If not, the refusal is an ordinary
    // outcome, not an error, and leaves the marks as they were.
    if (sat_add(used_, n) > quota_) {
        // A successful compaction leaves scratch_ alone; a failed one may
        // have replaced this log, and returns here at once.
        if (auto st = reclaim(); !st) return st.error();
        if (sat_add(used_, n) > quota_) return AppendOutcome{false, 0, used_, quota_};
    }

    if (auto st = fs::write_all(file_.get(), scratch_); !st) return st.error();

    hwm_[dir] = seq;
    frames_.push_back(LoggedFrame{std::string(line), seq, n, hwm_[opposite(dir)], dir});
    used_ = sat_add(used_, n);
    coalescer_->request_sync();
    return AppendOutcome{true, seq, 0, 0};
}

error::Result<uint64_t> FrameLog::append(Dir dir, std::string_view line) {
    auto out = append_bounded(dir, line);
    if (!out) return out.error();
    if (!out->appended) {
        // The size the refusal saw, after the compaction it tried: the file
        // may have shrunk (or its header grown) since this call began.
        return error::make(error::Kind::StorageFull, "frame log quota exceeded (" +
                                                         std::to_string(out->used) + "/" +
                                                         std::to_string(out->quota) + " bytes)");
    }
    return out->seq;
}

bool FrameLog::can_fit_with_reserved(Dir dir, std::string_view line, uint64_t reserved) {
    // The size is computed once, since a successful compaction leaves hwm_ and with it the next
    // number unchanged. With a quota of 1000, used_ 700, reserved 200 and rec 150 the sum is 1050,
    // so a compaction has to free 50 bytes. It is tried only when something is reclaimable, and
    // its failure counts as no room.
    const uint64_t rec = encoded_len(hwm_[dir] + 1, dir, line);
    if (sat_add(sat_add(used_, reserved), rec) <= quota_) return true;
    if (reclaimable_ == 0) return false;
    if (auto st = reclaim(); !st) return false;
    return sat_add(sat_add(used_, reserved), rec) <= quota_;
}

void FrameLog::advance_ack(Dir dir, uint64_t ack) {
    // Everything of this direction before the cursor is acknowledged and already counted, so each
    // frame adds to reclaimable_ once. For rx 1, tx 1, rx 2, rx 3 and an rx ack of 2, the walk
    // counts rx 1 and rx 2, passes over tx 1 and stops at index 3, where the next ack resumes.
    size_t i = cursor_[idx(dir)];
    for (; i < frames_.size(); ++i) {
        const LoggedFrame &f = frames_[i];
        if (f.dir != dir) continue;
        if (f.seq > ack) break;
        reclaimable_ = sat_add(reclaimable_, f.encoded_len);
    }
    cursor_[idx(dir)] = i;
}

error::Status FrameLog::truncate_upto(uint64_t rx_ack, uint64_t tx_ack) {
    bool advanced = false;
    for (auto [dir, ack] : {std::pair{Dir::Rx, rx_ack}, std::pair{Dir::Tx, tx_ack}}) {
        // Acknowledgements never go back; a repeated or older one changes nothing.
        if (ack <= acked_[dir]) continue;
        acked_[dir] = ack;
        advance_ack(dir, ack);
        advanced = true;
    }
    // Each compaction rewrites the whole file, so it waits until a quarter of the quota can be
    // freed, 250 bytes of 1000. The test against zero matters for quotas below 4, where the
    // quarter is 0.
    if (advanced && reclaimable_ != 0 && reclaimable_ >= quota_ / 4) return reclaim();
    return {};
}

error::Status FrameLog::reclaim() {
    if (poisoned_) return poisoned_error();
    const PerDir acked = acked_;
    auto keep = [&acked](const LoggedFrame &f) { return f.seq > acked[f.dir]; };
    // The header keeps the marks even when no frame is left, so numbering goes on. The sync is
    // required here, because replace_file will count the earlier requests as done.
    auto written = rewrite(path_, frames_, hwm_.rx, hwm_.tx, true, keep);
    if (!written) {
        error::Error err = written.error();
        // Whatever stands at the path is whole: the old file, or the new one
        // when only the directory sync failed. Build a fresh log from it,
        // and poison this one only when even that is impossible.
        if (auto st = recover_after_storage_error(); !st) poisoned_ = true;
        // A successful recovery has replaced this whole object, yet the storage error is still
        // returned, so callers must not go on with values computed before the call. Once poisoned_
        // is set, appends, compactions and flushes are refused.
        return err;
    }

    std::erase_if(frames_, [&keep](const LoggedFrame &f) { return !keep(f); });
    fs::Fd dup;
    if (auto d = fs::dup_cloexec(written->file.get())) dup = std::move(*d);
    // Without a duplicate the coalescer's next pass records a failure,
    // which the next append reports.
    coalescer_->replace_file(std::move(dup));
    file_ = std::move(written->file);
    used_ = written->bytes;
    // The cursors index frames_, which has just shrunk. What is left is unacknowledged in both
    // directions, so both start at 0 again and nothing is reclaimable.
    cursor_ = {0, 0};
    reclaimable_ = 0;
    return {};
}

std::vector<ReplayedFrame> FrameLog::replay_batch(Dir dir, uint64_t after, size_t max_frames,
                                                  uint64_t max_bytes) const {
    std::vector<ReplayedFrame> out;
    const auto first = frames_.begin() + static_cast<std::ptrdiff_t>(cursor_[idx(dir)]);
    // Keys never decrease along frames, so the start is a partition point.
    auto it = std::partition_point(first, frames_.end(), [dir, after](const LoggedFrame &f) {
        // The key of a frame from the other direction is the highest `dir` number before it. For
        // rx 1, tx 1, rx 2 and a search in rx after 1 the keys are 1, 1, 2, so the scan starts at
        // rx 2.
        return (f.dir == dir ? f.seq : f.opposite_hwm) <= after;
    });
    uint64_t bytes = 0;
    for (; it != frames_.end(); ++it) {
        if (it->dir != dir || it->seq <= acked_[dir]) continue;
        const uint64_t next = sat_add(bytes, it->line.size());
        // The first frame is taken whatever its size, so a frame longer than max_bytes cannot
        // block the replay. With max_bytes 100 and lines of 60 and 50 bytes, the second would make
        // 110 and ends the batch. Sizes are those of the plain text, without record framing or
        // escapes.
        if (!out.empty() && (out.size() >= max_frames || next > max_bytes)) break;
        bytes = next;
        out.push_back(ReplayedFrame{it->seq, it->line});
    }
    return out;
}

error::Status FrameLog::flush() {
    if (poisoned_) return poisoned_error();
    if (auto failure = coalescer_->current_failure()) return *failure;
    // Read before the sync, so that settle only covers requests whose records were already
    // written. The sync runs on the calling thread and does not wait for the coalescer's deadline.
    const uint64_t n = coalescer_->requested_count();
    if (auto st = fs::sync_fd(file_.get()); !st) return st.error();
    coalescer_->settle(n);
    return {};
}

error::Status FrameLog::recover_after_storage_error() {
    const std::filesystem::path dir = path_.parent_path();
    if (dir.empty()) return error::invalid_input("frame log has no parent");
    auto fresh = FrameLog::open(dir, quota_, coalescer_->idle_delay(), coalescer_->longest_delay());
    if (!fresh) return fresh.error();
    FrameLog next = std::move(*fresh);
    for (Dir d : {Dir::Rx, Dir::Tx}) {
        // Acknowledgements are not stored in the file, so the reopened log knows none of them.
        // Carrying them over and walking the frames again restores the cursors and reclaimable_,
        // and keeps acknowledged frames out of replays.
        next.acked_[d] = acked_[d];
        next.advance_ack(d, acked_[d]);
    }
    // Move-assignment closes this log first (final sync unless poisoned,
    // sync thread told to stop).
    *this = std::move(next);
    return {};
}

} // namespace framelog
