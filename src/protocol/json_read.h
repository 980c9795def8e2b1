#pragma once
// The daemon's strict JSON reader.
//
// Boost.JSON's DOM merges duplicate keys and forgets how a number was
// written; the control protocol needs both (a second "t" is an error, an
// integer must be written as plain digits). This reader runs Boost.JSON's
// push parser with a handler of our own and keeps an ordered document:
//
// - object members in their order, duplicates kept;
// - strings with their escapes resolved;
// - numbers as their exact source text;
// - at most `max_depth` nested arrays/objects (the outermost counts as 1).
//
// The text must be exactly one value, optionally followed by spaces, tabs,
// carriage returns and line feeds. Raw control characters in strings,
// escapes leaving an unpaired surrogate, leading zeros, invalid UTF-8,
// comments and trailing commas are errors.
//
// Layout: nodes are stored flat in pre-order. A container's children follow
// it directly; each node records the index just past its subtree, so walking
// siblings is index arithmetic and a document of any shape costs two vectors
// plus one text arena. Long strings can be moved out of a document, which
// lets a decoder take an 8 MiB string without copying it again.

#include "base/error.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace json_read {

enum class Type : uint8_t { Null, Bool, Number, String, Array, Object };

// The nesting limit of control lines: the frame's own object is level 1.
inline constexpr uint32_t kDefaultMaxDepth = 127;

struct Options {
    uint32_t max_depth = kDefaultMaxDepth;
};

// One value of a document (24 bytes). Short texts and every key live in
// one shared arena; a long string value gets a string of its own so that a
// decoder can move it out instead of copying it.
struct Node {
    Type type = Type::Null;
    bool boolean = false;
    bool own_text = false; // the text is strings_[a], not arena [a, a + b)
    bool has_key = false;
    uint32_t key_off = 0; // member key in the arena
    uint32_t key_len = 0;
    uint32_t a = 0;    // text: arena offset or own-string index; container: count
    uint32_t b = 0;    // text: arena length
    uint32_t next = 0; // index of the first node after this subtree
};

class Document;

// A read-only handle on one node of a document. Cheap to copy; valid while
// the document lives and is not moved from.
class View {
  public:
    View(const Document *doc, uint32_t index) : doc_(doc), index_(index) {}

    Type type() const;
    bool is_null() const { return type() == Type::Null; }
    bool is_bool() const { return type() == Type::Bool; }
    bool is_number() const { return type() == Type::Number; }
    bool is_string() const { return type() == Type::String; }
    bool is_array() const { return type() == Type::Array; }
    bool is_object() const { return type() == Type::Object; }

    bool boolean() const;
    // Decoded text of a string; exact source text of a number.
    std::string_view text() const;
    // The member key when this node is an object member, else empty.
    std::string_view key() const;
    bool has_key() const;

    // A number written as plain digits (no sign, fraction or exponent)
    // whose value fits 64 bits; none otherwise (also for non-numbers).
    std::optional<uint64_t> digits_u64() const;

    // Children of an array or object (members carry their key).
    uint32_t size() const;
    class Iterator {
      public:
        Iterator(const Document *doc, uint32_t index) : doc_(doc), index_(index) {}
        View operator*() const { return View(doc_, index_); }
        Iterator &operator++();
        bool operator==(const Iterator &o) const { return index_ == o.index_; }
        bool operator!=(const Iterator &o) const { return index_ != o.index_; }

      private:
        const Document *doc_;
        uint32_t index_;
    };
    Iterator begin() const;
    Iterator end() const;
    // The i-th child, walking siblings (linear in i); i must be below size().
    View child(uint32_t i) const;

    uint32_t index() const { return index_; }
    const Document &document() const { return *doc_; }

  private:
    const Document *doc_;
    uint32_t index_;
};

class Document {
  public:
    Document() = default;

    // The top value; only valid after a successful parse.
    View root() const { return View(this, 0); }

    // Empties the document, keeping its buffers for the next parse.
    void clear();

    // The decoded text of a string (or a number's source text) as an owned
    // string: long strings are moved out (the node's text becomes empty),
    // short ones copied.
    std::string take_text(View v);

    const std::vector<Node> &nodes() const { return nodes_; }

    // Bytes held by the document's buffers (for callers that keep one
    // document per thread and want to drop an unusually large one).
    size_t capacity_bytes() const;

  private:
    friend class Builder;
    friend class View;
    std::vector<Node> nodes_;
    std::string arena_;
    std::vector<std::string> strings_;
    std::string scratch_;         // joins texts the parser delivers in parts
    std::vector<uint32_t> stack_; // open containers while parsing
};

// Boost.JSON refuses a number whose exponent, together with the places its
// digits shift the point, does not fit 32 bits ("1e2147483648",
// "0e99999999999999999999"), although such a number is well-formed JSON.
// Returns a copy of `text` with the digits of every exponent of a number
// turned into zeros: the same length, the same tokens at the same offsets,
// and well-formed exactly when `text` is, but readable by the parser.
// Strings are left alone. Meant for the rare text the parser refused with
// an exponent overflow; a number's own text is then taken from `text`.
std::string zero_exponents(std::string_view text);

// Parses `text` as exactly one JSON value under the rules above. The error
// is of kind invalid data and its message names the reason and byte offset.
[[nodiscard]] error::Result<Document> parse(std::string_view text, const Options &options = {});

// As parse, reusing the capacity of `doc`. Its previous content is lost; on
// failure it is left empty.
[[nodiscard]] error::Status parse_into(Document &doc, std::string_view text,
                                       const Options &options = {});

} // namespace json_read
