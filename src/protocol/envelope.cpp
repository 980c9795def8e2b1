#include "protocol/envelope.h"

#include "protocol/json_read.h"

#include <boost/json/basic_parser_impl.hpp>

#include <algorithm>
#include <cstring>

namespace envelope {

namespace {

// Nesting of this many levels of arrays and objects makes a line Other.
constexpr std::size_t kMaxDepth = 127;

using boost::json::error_code;
using boost::json::string_view;

// Walks the parse events and keeps only what the envelope needs: the
// top-level members "method", "id", "result" and "error". Nothing below the
// top level is stored, so a large line costs one pass and no document.
// A member that occurs twice counts with its last value, as it would in a
// parsed document.
class Handler {
  public:
    static constexpr std::size_t max_object_size = std::size_t(-1);
    static constexpr std::size_t max_array_size = std::size_t(-1);
    static constexpr std::size_t max_key_size = std::size_t(-1);
    static constexpr std::size_t max_string_size = std::size_t(-1);

    void reset() {
        depth_ = 0;
        top_is_object_ = false;
        key_ = Key::None;
        key_len_ = 0;
        has_method_ = false;
        method_.clear();
        id_kind_ = IdKind::None;
        id_num_ = 0;
        id_str_.clear();
        answer_ = false;
        text_.clear();
    }

    Envelope result() {
        if (!top_is_object_) return Other{};
        std::optional<Id> id;
        if (id_kind_ == IdKind::Number) id.emplace(id_num_);
        if (id_kind_ == IdKind::String) id.emplace(std::move(id_str_));
        if (has_method_ && id) return Request{std::move(method_), std::move(*id)};
        if (has_method_) return Notification{std::move(method_)};
        if (id && answer_) return Response{std::move(*id)};
        return Other{};
    }

    bool on_document_begin(error_code &) { return true; }
    bool on_document_end(error_code &) { return true; }

    bool on_object_begin(error_code &) {
        if (depth_ == 0) top_is_object_ = true;
        if (depth_ == 1) value_not_string();
        ++depth_;
        return true;
    }
    bool on_object_end(std::size_t, error_code &) {
        --depth_;
        return true;
    }
    bool on_array_begin(error_code &) {
        if (depth_ == 1) value_not_string();
        ++depth_;
        return true;
    }
    bool on_array_end(std::size_t, error_code &) {
        --depth_;
        return true;
    }

    bool on_key_part(string_view s, std::size_t, error_code &) {
        if (depth_ == 1) key_append(s);
        return true;
    }
    bool on_key(string_view s, std::size_t, error_code &) {
        if (depth_ != 1) return true;
        key_append(s);
        key_ = Key::None;
        std::string_view k(key_buf_, std::min(key_len_, sizeof key_buf_));
        if (key_len_ <= sizeof key_buf_) {
            if (k == "method")
                key_ = Key::Method;
            else if (k == "id")
                key_ = Key::Id;
            else if (k == "result" || k == "error")
                answer_ = true;
        }
        key_len_ = 0;
        return true;
    }

    bool on_string_part(string_view s, std::size_t, error_code &) {
        if (depth_ == 1 && key_ != Key::None) text_.append(s.data(), s.size());
        return true;
    }
    bool on_string(string_view s, std::size_t, error_code &) {
        if (depth_ != 1 || key_ == Key::None) return true;
        text_.append(s.data(), s.size());
        if (key_ == Key::Method) {
            has_method_ = true;
            method_.swap(text_);
        } else {
            id_kind_ = IdKind::String;
            id_str_.swap(text_);
        }
        text_.clear();
        return true;
    }

    bool on_number_part(string_view, error_code &) { return true; }
    bool on_int64(std::int64_t i, string_view, error_code &) {
        if (depth_ == 1 && key_ == Key::Id) {
            id_kind_ = IdKind::Number;
            id_num_ = i;
        } else if (depth_ == 1) {
            value_not_string();
        }
        return true;
    }
    bool on_uint64(std::uint64_t, string_view, error_code &) { return scalar(); }
    bool on_double(double, string_view, error_code &) { return scalar(); }
    bool on_bool(bool, error_code &) { return scalar(); }
    bool on_null(error_code &) { return scalar(); }
    bool on_comment_part(string_view, error_code &) { return true; }
    bool on_comment(string_view, error_code &) { return true; }

  private:
    enum class Key : std::uint8_t { None, Method, Id };
    enum class IdKind : std::uint8_t { None, Number, String };

    bool scalar() {
        if (depth_ == 1) value_not_string();
        return true;
    }

    // A value of the current top-level key that can be neither a method nor
    // an id (an id that does not fit a signed 64-bit integer included).
    void value_not_string() {
        if (key_ == Key::Method) {
            has_method_ = false;
            method_.clear();
        } else if (key_ == Key::Id) {
            id_kind_ = IdKind::None;
        }
    }

    void key_append(string_view s) {
        // Only keys of up to six bytes matter; longer ones just count.
        if (key_len_ < sizeof key_buf_) {
            std::size_t n = std::min(s.size(), sizeof key_buf_ - key_len_);
            std::memcpy(key_buf_ + key_len_, s.data(), n);
        }
        key_len_ += s.size();
    }

    std::size_t depth_ = 0;
    bool top_is_object_ = false;
    Key key_ = Key::None;
    char key_buf_[6] = {};
    std::size_t key_len_ = 0;
    bool has_method_ = false;
    std::string method_;
    IdKind id_kind_ = IdKind::None;
    std::int64_t id_num_ = 0;
    std::string id_str_;
    bool answer_ = false;
    std::string text_; // the string value being collected
};

boost::json::parse_options options() {
    boost::json::parse_options opt;
    opt.max_depth = kMaxDepth;
    return opt;
}

bool is_white(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

} // namespace

Envelope classify(std::string_view line) {
    // One parser per thread, reused so that classifying allocates nothing
    // but the copies of the method and a string id once warmed up.
    thread_local boost::json::basic_parser<Handler> parser(options());
    auto run = [&](std::string_view text) -> std::optional<error_code> {
        parser.reset();
        parser.handler().reset();
        error_code ec;
        std::size_t used = parser.write_some(false, text.data(), text.size(), ec);
        if (ec) return ec;
        if (!parser.done() || !std::all_of(text.begin() + used, text.end(), is_white))
            return boost::json::error::syntax;
        return std::nullopt;
    };
    auto failed = run(line);
    if (failed && *failed == boost::json::error::exponent_overflow) {
        // Well-formed JSON the parser cannot hold a number of: with every
        // exponent zeroed the envelope reads the same (a number with an
        // exponent is never an id), so the line's id still counts.
        failed = run(json_read::zero_exponents(line));
    }
    if (failed) return Other{};
    return parser.handler().result();
}

std::optional<std::int64_t> numeric_id(const Envelope &envelope) {
    const Id *id = nullptr;
    if (auto *r = std::get_if<Request>(&envelope)) id = &r->id;
    if (auto *r = std::get_if<Response>(&envelope)) id = &r->id;
    if (id == nullptr) return std::nullopt;
    if (auto *n = std::get_if<std::int64_t>(id)) return *n;
    return std::nullopt;
}

void IdHwm::observe(const Envelope &envelope) {
    if (auto n = numeric_id(envelope); n && *n > value) value = *n;
}

} // namespace envelope
