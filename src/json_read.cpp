#include "json_read.h"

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
    if (n.text == Node::kNone) return {};
    return doc_->strings_[n.text];
}

std::string_view View::key() const {
    const Node &n = doc_->nodes_[index_];
    if (n.key == Node::kNone) return {};
    return doc_->strings_[n.key];
}

bool View::has_key() const { return doc_->nodes_[index_].key != Node::kNone; }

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

uint32_t View::size() const { return doc_->nodes_[index_].count; }

View::Iterator &View::Iterator::operator++() {
    index_ = doc_->nodes_[index_].next;
    return *this;
}

View::Iterator View::begin() const {
    const Node &n = doc_->nodes_[index_];
    if (n.count == 0) return end();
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
    if (n.text == Node::kNone) return {};
    return std::move(strings_[n.text]);
}

// ---------------------------------------------------------------------------
// The push-parser handler that builds a Document.

class Builder {
  public:
    static constexpr std::size_t max_object_size = std::numeric_limits<uint32_t>::max() - 1;
    static constexpr std::size_t max_array_size = std::numeric_limits<uint32_t>::max() - 1;
    static constexpr std::size_t max_key_size = std::numeric_limits<uint32_t>::max() - 1;
    static constexpr std::size_t max_string_size = std::numeric_limits<uint32_t>::max() - 1;

    Builder(Document &doc, uint32_t max_depth) : doc_(doc), max_depth_(max_depth) {
        doc_.nodes_.clear();
        doc_.strings_.clear();
        stack_.clear();
    }

    // Set when the handler itself stopped the parse.
    const char *reason = nullptr;

    bool on_document_begin(bj::error_code &) { return true; }
    bool on_document_end(bj::error_code &) { return true; }

    bool on_object_begin(bj::error_code &ec) { return open(Type::Object, ec); }
    bool on_object_end(std::size_t n, bj::error_code &) { return close(n); }
    bool on_array_begin(bj::error_code &ec) { return open(Type::Array, ec); }
    bool on_array_end(std::size_t n, bj::error_code &) { return close(n); }

    bool on_key_part(bj::string_view s, std::size_t, bj::error_code &) {
        part_.append(s.data(), s.size());
        return true;
    }
    bool on_key(bj::string_view s, std::size_t, bj::error_code &ec) {
        uint32_t idx;
        if (!finish_string(s, idx, ec)) return false;
        pending_key_ = idx;
        return true;
    }

    bool on_string_part(bj::string_view s, std::size_t, bj::error_code &) {
        part_.append(s.data(), s.size());
        return true;
    }
    bool on_string(bj::string_view s, std::size_t, bj::error_code &ec) {
        uint32_t idx;
        if (!finish_string(s, idx, ec)) return false;
        return leaf(Type::String, idx, false, ec);
    }

    bool on_number_part(bj::string_view s, bj::error_code &) {
        part_.append(s.data(), s.size());
        return true;
    }
    bool on_int64(int64_t, bj::string_view s, bj::error_code &ec) { return number(s, ec); }
    bool on_uint64(uint64_t, bj::string_view s, bj::error_code &ec) { return number(s, ec); }
    bool on_double(double, bj::string_view s, bj::error_code &ec) { return number(s, ec); }

    bool on_bool(bool b, bj::error_code &ec) { return leaf(Type::Bool, Node::kNone, b, ec); }
    bool on_null(bj::error_code &ec) { return leaf(Type::Null, Node::kNone, false, ec); }

    // Comments are disabled in the options; these are never called.
    bool on_comment_part(bj::string_view, bj::error_code &) { return true; }
    bool on_comment(bj::string_view, bj::error_code &) { return true; }

  private:
    static constexpr uint32_t kMaxNodes = std::numeric_limits<uint32_t>::max() - 1;

    bool too_large(bj::error_code &ec) {
        reason = "document too large";
        ec = bj::error::object_too_large;
        return false;
    }

    bool push_node(Type t, uint32_t text, bool b, bj::error_code &ec) {
        if (doc_.nodes_.size() >= kMaxNodes) return too_large(ec);
        Node n;
        n.type = t;
        n.boolean = b;
        n.key = pending_key_;
        n.text = text;
        pending_key_ = Node::kNone;
        n.next = static_cast<uint32_t>(doc_.nodes_.size() + 1);
        doc_.nodes_.push_back(n);
        return true;
    }

    bool leaf(Type t, uint32_t text, bool b, bj::error_code &ec) {
        return push_node(t, text, b, ec);
    }

    bool open(Type t, bj::error_code &ec) {
        if (stack_.size() >= max_depth_) {
            reason = "nesting too deep";
            ec = bj::error::too_deep;
            return false;
        }
        uint32_t idx = static_cast<uint32_t>(doc_.nodes_.size());
        if (!push_node(t, Node::kNone, false, ec)) return false;
        stack_.push_back(idx);
        return true;
    }

    bool close(std::size_t n) {
        uint32_t idx = stack_.back();
        stack_.pop_back();
        Node &node = doc_.nodes_[idx];
        node.count = static_cast<uint32_t>(n);
        node.next = static_cast<uint32_t>(doc_.nodes_.size());
        return true;
    }

    // Completes a string from its accumulated parts plus the last part. A
    // string delivered whole is copied once at its exact size; one delivered
    // in parts grows geometrically and is then moved, never re-copied.
    bool finish_string(bj::string_view last, uint32_t &idx, bj::error_code &ec) {
        if (doc_.strings_.size() >= kMaxNodes) return too_large(ec);
        idx = static_cast<uint32_t>(doc_.strings_.size());
        if (part_.empty()) {
            doc_.strings_.emplace_back(last.data(), last.size());
        } else {
            part_.append(last.data(), last.size());
            doc_.strings_.push_back(std::move(part_));
            part_ = std::string();
        }
        return true;
    }

    bool number(bj::string_view last, bj::error_code &ec) {
        uint32_t idx;
        if (!finish_string(last, idx, ec)) return false;
        return leaf(Type::Number, idx, false, ec);
    }

    Document &doc_;
    uint32_t max_depth_;
    uint32_t pending_key_ = Node::kNone;
    std::string part_;
    std::vector<uint32_t> stack_;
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

error::Status parse_into(Document &doc, std::string_view text, const Options &options) {
    try {
        bj::parse_options opt;
        // Our handler enforces the depth itself with its own message; keep
        // the parser's own limit out of the way.
        opt.max_depth = static_cast<std::size_t>(options.max_depth) + 1;
        opt.allow_comments = false;
        opt.allow_trailing_commas = false;
        opt.allow_invalid_utf8 = false;
        bj::basic_parser<Builder> p(opt, doc, options.max_depth);
        bj::error_code ec;
        std::size_t used = p.write_some(false, text.data(), text.size(), ec);
        if (ec) {
            const char *why = p.handler().reason;
            std::string m = why ? std::string(why) : ec.message();
            return syntax_error(m.c_str(), used);
        }
        for (std::size_t i = used; i < text.size(); ++i) {
            if (!is_ws(text[i])) return syntax_error("text after the value", i);
        }
        if (doc.nodes().empty()) return syntax_error("no value", 0);
        return {};
    } catch (const std::bad_alloc &) {
        doc = Document();
        return error::invalid_data("invalid JSON: out of memory while parsing");
    }
}

error::Result<Document> parse(std::string_view text, const Options &options) {
    Document doc;
    auto st = parse_into(doc, text, options);
    if (!st) return st.error();
    return doc;
}

} // namespace json_read
