#include "protocol/json_read.h"

#include <boost/json/basic_parser_impl.hpp>

#include <charconv>
#include <limits>
#include <new>

namespace json_read {

namespace bj = boost::json;

// ---------------------------------------------------------------------------
// View

Type View::type() const { return doc_->nodes_[index_].type; }

bool View::boolean() const { return doc_->nodes_[index_].boolean; }

std::string_view View::text() const {
    const Node &n = doc_->nodes_[index_];
    if (n.type != Type::String && n.type != Type::Number) return {};
    if (n.own_text) return doc_->strings_[n.a];
    return std::string_view(doc_->arena_).substr(n.a, n.b);
}

std::string_view View::key() const {
    const Node &n = doc_->nodes_[index_];
    return std::string_view(doc_->arena_).substr(n.key_off, n.key_len);
}

bool View::has_key() const { return doc_->nodes_[index_].has_key; }

std::optional<uint64_t> View::digits_u64() const {
    if (type() != Type::Number) return std::nullopt;
    std::string_view t = text();
    if (t.empty()) return std::nullopt;
    for (char c : t)
        if (c < '0' || c > '9') return std::nullopt;
    uint64_t v = 0;
    auto r = std::from_chars(t.data(), t.data() + t.size(), v);
    if (r.ec != std::errc() || r.ptr != t.data() + t.size()) return std::nullopt;
    return v;
}

uint32_t View::size() const {
    const Node &n = doc_->nodes_[index_];
    return (n.type == Type::Array || n.type == Type::Object) ? n.a : 0;
}

View::Iterator &View::Iterator::operator++() {
    index_ = doc_->nodes_[index_].next;
    return *this;
}

View::Iterator View::begin() const {
    if (size() == 0) return end();
    return Iterator(doc_, index_ + 1);
}

View::Iterator View::end() const { return Iterator(doc_, doc_->nodes_[index_].next); }

View View::child(uint32_t i) const {
    auto it = begin();
    while (i-- > 0)
        ++it;
    return *it;
}

std::string Document::take_text(View v) {
    const Node &n = nodes_[v.index()];
    if (n.own_text) return std::move(strings_[n.a]);
    return std::string(v.text());
}

void Document::clear() {
    nodes_.clear();
    arena_.clear();
    strings_.clear();
    scratch_.clear();
    stack_.clear();
}

size_t Document::capacity_bytes() const {
    size_t n = nodes_.capacity() * sizeof(Node) + arena_.capacity() + scratch_.capacity() +
               strings_.capacity() * sizeof(std::string) + stack_.capacity() * sizeof(uint32_t);
    for (const auto &s : strings_)
        n += s.capacity();
    return n;
}

// ---------------------------------------------------------------------------
// The push-parser handler that builds a Document.

class Builder {
  public:
    static constexpr std::size_t max_object_size = std::numeric_limits<uint32_t>::max() - 1;
    static constexpr std::size_t max_array_size = std::numeric_limits<uint32_t>::max() - 1;
    static constexpr std::size_t max_key_size = std::numeric_limits<uint32_t>::max() - 1;
    static constexpr std::size_t max_string_size = std::numeric_limits<uint32_t>::max() - 1;

    Builder(Document &doc, uint32_t max_depth, size_t input_bytes)
        : doc_(doc), max_depth_(max_depth), input_bytes_(input_bytes) {
        doc_.clear();
    }

    // Set when the handler itself stopped the parse.
    const char *reason = nullptr;

    // The parser reads `copy` (of the same length as `original`) in place
    // of `original`: numbers keep the text they have in `original`.
    void read_from_copy(std::string_view copy, std::string_view original) {
        copy_ = copy;
        original_ = original;
    }

    bool on_document_begin(bj::error_code &) { return true; }
    bool on_document_end(bj::error_code &) { return true; }

    bool on_object_begin(bj::error_code &ec) { return open(Type::Object, ec); }
    bool on_object_end(std::size_t n, bj::error_code &) { return close(n); }
    bool on_array_begin(bj::error_code &ec) { return open(Type::Array, ec); }
    bool on_array_end(std::size_t n, bj::error_code &) { return close(n); }

    bool on_key_part(bj::string_view s, std::size_t, bj::error_code &) {
        doc_.scratch_.append(s.data(), s.size());
        return true;
    }
    bool on_key(bj::string_view s, std::size_t, bj::error_code &ec) {
        std::string_view k = joined(s);
        if (!fits(doc_.arena_.size() + k.size())) return too_large(ec);
        key_off_ = static_cast<uint32_t>(doc_.arena_.size());
        key_len_ = static_cast<uint32_t>(k.size());
        doc_.arena_.append(k);
        doc_.scratch_.clear();
        has_key_ = true;
        return true;
    }

    bool on_string_part(bj::string_view s, std::size_t, bj::error_code &) {
        std::string &sc = doc_.scratch_;
        // A long string arrives in many parts; its decoded length cannot
        // exceed the input's, so one reservation replaces the repeated
        // doubling (untouched pages of it cost nothing).
        if (sc.size() + s.size() > sc.capacity() && sc.size() >= kReserveAfterBytes)
            sc.reserve(input_bytes_);
        sc.append(s.data(), s.size());
        return true;
    }
    bool on_string(bj::string_view s, std::size_t, bj::error_code &ec) {
        return text(Type::String, s, ec);
    }

    bool on_number_part(bj::string_view s, bj::error_code &) {
        s = source(s);
        doc_.scratch_.append(s.data(), s.size());
        return true;
    }
    bool on_int64(int64_t, bj::string_view s, bj::error_code &ec) {
        return text(Type::Number, source(s), ec);
    }
    bool on_uint64(uint64_t, bj::string_view s, bj::error_code &ec) {
        return text(Type::Number, source(s), ec);
    }
    bool on_double(double, bj::string_view s, bj::error_code &ec) {
        return text(Type::Number, source(s), ec);
    }

    bool on_bool(bool b, bj::error_code &ec) {
        Node *n = push_node(Type::Bool, ec);
        if (!n) return false;
        n->boolean = b;
        return true;
    }
    bool on_null(bj::error_code &ec) { return push_node(Type::Null, ec) != nullptr; }

    // Comments are disabled in the options; these are never called.
    bool on_comment_part(bj::string_view, bj::error_code &) { return true; }
    bool on_comment(bj::string_view, bj::error_code &) { return true; }

  private:
    // Strings at least this long get their own allocation so they can be
    // moved out; shorter ones are packed into the arena.
    static constexpr size_t kOwnTextBytes = 256;
    static constexpr size_t kReserveAfterBytes = 64 * 1024;
    static constexpr size_t kMaxIndex = std::numeric_limits<uint32_t>::max() - 1;

    static bool fits(size_t n) { return n <= kMaxIndex; }

    // The text of `s` as `original` has it, when `s` lies in the copy.
    bj::string_view source(bj::string_view s) const {
        if (copy_.empty() || s.data() < copy_.data() || s.data() >= copy_.data() + copy_.size())
            return s;
        return bj::string_view(original_.data() + (s.data() - copy_.data()), s.size());
    }

    bool too_large(bj::error_code &ec) {
        reason = "document too large";
        ec = bj::error::object_too_large;
        return false;
    }

    // The whole text of a key, string or number: the last part alone when it
    // came in one piece, else the parts joined in the scratch buffer.
    std::string_view joined(bj::string_view last) {
        if (doc_.scratch_.empty()) return std::string_view(last.data(), last.size());
        doc_.scratch_.append(last.data(), last.size());
        return doc_.scratch_;
    }

    Node *push_node(Type t, bj::error_code &ec) {
        if (!fits(doc_.nodes_.size() + 1)) {
            too_large(ec);
            return nullptr;
        }
        Node &n = doc_.nodes_.emplace_back();
        n.type = t;
        n.has_key = has_key_;
        n.key_off = key_off_;
        n.key_len = key_len_;
        has_key_ = false;
        key_off_ = key_len_ = 0;
        n.next = static_cast<uint32_t>(doc_.nodes_.size());
        return &n;
    }

    bool text(Type t, bj::string_view last, bj::error_code &ec) {
        std::string_view s = joined(last);
        Node *n = push_node(t, ec);
        if (!n) return false;
        if (t == Type::String && s.size() >= kOwnTextBytes) {
            if (!fits(doc_.strings_.size() + 1)) return too_large(ec);
            n->own_text = true;
            n->a = static_cast<uint32_t>(doc_.strings_.size());
            if (doc_.scratch_.empty()) {
                doc_.strings_.emplace_back(s);
            } else {
                // Hand the joined buffer over instead of copying it again.
                doc_.strings_.push_back(std::move(doc_.scratch_));
                doc_.scratch_ = std::string();
            }
            return true;
        }
        if (!fits(doc_.arena_.size() + s.size())) return too_large(ec);
        n->a = static_cast<uint32_t>(doc_.arena_.size());
        n->b = static_cast<uint32_t>(s.size());
        doc_.arena_.append(s);
        doc_.scratch_.clear();
        return true;
    }

    bool open(Type t, bj::error_code &ec) {
        if (doc_.stack_.size() >= max_depth_) {
            reason = "nesting too deep";
            ec = bj::error::too_deep;
            return false;
        }
        uint32_t idx = static_cast<uint32_t>(doc_.nodes_.size());
        if (!push_node(t, ec)) return false;
        doc_.stack_.push_back(idx);
        return true;
    }

    bool close(std::size_t n) {
        uint32_t idx = doc_.stack_.back();
        doc_.stack_.pop_back();
        Node &node = doc_.nodes_[idx];
        node.a = static_cast<uint32_t>(n);
        node.next = static_cast<uint32_t>(doc_.nodes_.size());
        return true;
    }

    Document &doc_;
    uint32_t max_depth_;
    size_t input_bytes_;
    std::string_view copy_;
    std::string_view original_;
    bool has_key_ = false;
    uint32_t key_off_ = 0;
    uint32_t key_len_ = 0;
};

namespace {

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

error::Error syntax_error(const char *what, std::size_t offset) {
    std::string msg = "invalid JSON at byte ";
    msg += std::to_string(offset);
    msg += ": ";
    msg += what;
    return error::invalid_data(std::move(msg));
}

} // namespace

std::string zero_exponents(std::string_view text) {
    std::string out(text);
    const size_t n = out.size();
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    size_t i = 0;
    while (i < n) {
        const char c = out[i];
        if (c == '"') {
            // Skip the string: an escape takes the byte after its backslash.
            for (++i; i < n && out[i] != '"'; ++i)
                if (out[i] == '\\') ++i;
            ++i;
            continue;
        }
        // Outside strings a digit stands only in a number, so "e" after one
        // starts that number's exponent.
        if ((c == 'e' || c == 'E') && i > 0 && digit(out[i - 1])) {
            size_t j = i + 1;
            if (j < n && (out[j] == '+' || out[j] == '-')) ++j;
            for (; j < n && digit(out[j]); ++j)
                out[j] = '0';
            i = j;
            continue;
        }
        ++i;
    }
    return out;
}

namespace {

// One pass of the parser over `input`; the text of numbers is taken from
// `original` when the two differ.
error::Status parse_once(Document &doc, std::string_view input, std::string_view original,
                         const Options &options, bool &exponent_overflow) {
    exponent_overflow = false;
    bj::parse_options opt;
    // Our handler enforces the depth itself with its own message; keep the
    // parser's own limit out of the way.
    opt.max_depth = static_cast<std::size_t>(options.max_depth) + 1;
    opt.allow_comments = false;
    opt.allow_trailing_commas = false;
    opt.allow_invalid_utf8 = false;
    bj::basic_parser<Builder> p(opt, doc, options.max_depth, input.size());
    if (input.data() != original.data()) p.handler().read_from_copy(input, original);
    bj::error_code ec;
    std::size_t used = p.write_some(false, input.data(), input.size(), ec);
    if (ec) {
        exponent_overflow = ec == bj::error::exponent_overflow && !p.handler().reason;
        const char *why = p.handler().reason;
        std::string m = why ? std::string(why) : ec.message();
        doc.clear();
        return syntax_error(m.c_str(), used);
    }
    for (std::size_t i = used; i < input.size(); ++i) {
        if (!is_ws(input[i])) {
            doc.clear();
            return syntax_error("text after the value", i);
        }
    }
    if (doc.nodes().empty()) return syntax_error("no value", 0);
    return {};
}

} // namespace

error::Status parse_into(Document &doc, std::string_view text, const Options &options) {
    try {
        bool overflow = false;
        auto st = parse_once(doc, text, text, options, overflow);
        if (st || !overflow) return st;
        // Well-formed JSON all the same: read the number with its exponent
        // zeroed, keeping its text as written.
        const std::string tamed = zero_exponents(text);
        return parse_once(doc, tamed, text, options, overflow);
    } catch (const std::exception &e) {
        // Only allocation can fail inside the parser and our handler.
        doc = Document();
        return error::invalid_data(std::string("invalid JSON: ") + e.what());
    }
}

error::Result<Document> parse(std::string_view text, const Options &options) {
    Document doc;
    auto st = parse_into(doc, text, options);
    if (!st) return st.error();
    return doc;
}

} // namespace json_read
