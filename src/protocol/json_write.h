#pragma once
// The daemon's one JSON writer: a one-pass encoder into a growable buffer,
// shared by control frames, frame log records and stamp files.
//
// String escaping: '"' and '\\' get a backslash; U+0008, U+0009, U+000A,
// U+000C and U+000D are written \b, \t, \n, \f, \r; every other byte below
// 0x20 is \u00 followed by two lower-case hex digits; everything else
// (including '/', 0x7F and all non-ASCII bytes) is copied as is. Unescaped
// runs are copied in bulk, so the cost per byte is one table lookup.

#include <cstdint>
#include <string>
#include <string_view>

namespace json_write {

// Appends the escaped text of `s` (without quotes) to `out`.
void escape_into(std::string &out, std::string_view s);

// The length escape_into would append: per byte 2 for '"', '\\', 0x08,
// 0x09, 0x0A, 0x0C, 0x0D; 6 for every other byte below 0x20; 1 otherwise.
uint64_t escaped_len(std::string_view s);

// Appends the decimal text of an integer.
void append_u64(std::string &out, uint64_t v);
void append_i64(std::string &out, int64_t v);

// A compact writer: the caller writes tokens in order; commas between
// members and elements are inserted by the writer.
class Writer {
  public:
    explicit Writer(std::string &out) : out_(out) {}

    void begin_object() { sep(); out_.push_back('{'); first_ = true; }
    void end_object() { out_.push_back('}'); first_ = false; }
    void begin_array() { sep(); out_.push_back('['); first_ = true; }
    void end_array() { out_.push_back(']'); first_ = false; }

    // A key: written with escapes, followed by ':'; the next value follows
    // it without a comma.
    void key(std::string_view k);

    void string(std::string_view s);
    void u64(uint64_t v) { sep(); append_u64(out_, v); }
    void i64(int64_t v) { sep(); append_i64(out_, v); }
    void boolean(bool v) { sep(); out_.append(v ? "true" : "false"); }
    void null() { sep(); out_.append("null"); }
    // Already-encoded JSON text, written as one value.
    void raw(std::string_view json) { sep(); out_.append(json); }

    std::string &buffer() { return out_; }

  private:
    void sep() {
        if (after_key_) { after_key_ = false; return; }
        if (!first_) out_.push_back(',');
        first_ = false;
    }

    std::string &out_;
    bool first_ = true;
    bool after_key_ = false;
};

} // namespace json_write
