#pragma once
// The scanner for agent records too long to hold in memory.
//
// The stdout relay streams the bytes of such a record through a RecordScan
// and asks it at the end of the line what may be done instead of relaying
// it. The scanner checks, in bounded memory, that the line is one
// well-formed JSON object and keeps only the members that decide its fate:
// the top-level "method" and "id", and for a "session/update" notification
// "params"."sessionId" and "params"."update"."sessionUpdate", "toolCallId",
// "status", "title" and "kind". Everything else streams past: strings are
// skipped in bulk, and only string tokens of at most 1,024 bytes at depth 3
// or less are ever decoded.
//
// Memory: a fixed 128-entry container stack, two 1,024-byte token buffers
// and the few recorded texts (each decoded from at most 1,024 bytes).

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace child {

// Where a JSON scalar (a number or one of the literals true, false, null)
// stands after the bytes seen so far. Accepts exactly JSON's number grammar
// and the three literals. A state is one byte; stepping is one table
// lookup, with every position inside a literal a state of its own.
class ScalarState {
  public:
    enum class Kind : std::uint8_t {
        Start,
        Literal, // inside "true", "false" or "null"
        Minus,
        Zero,
        Integer,
        Dot,
        Fraction,
        Exponent,
        ExponentSign,
        ExponentDigits,
        Invalid,
    };

    ScalarState() = default;

    static ScalarState advance(ScalarState state, std::uint8_t byte) {
        return ScalarState(kTable.next[state.id_][byte]);
    }
    Kind kind() const { return kTable.kind[id_]; }
    // True when the scalar may end here.
    bool accepting() const { return kTable.accepting[id_]; }
    bool is_number() const { return accepting() && kind() != Kind::Literal; }
    bool operator==(const ScalarState &) const = default;

  private:
    // States: the ten plain kinds in order (literal left out), then one per
    // literal prefix: t tr tru true f fa fal fals false n nu nul null.
    static constexpr std::uint8_t kStates = 23;
    static constexpr std::uint8_t kFirstLiteral = 10;

    struct Table {
        std::uint8_t next[kStates][256];
        Kind kind[kStates];
        bool accepting[kStates];
        constexpr Table();
    };
    static const Table kTable;

    explicit ScalarState(std::uint8_t id) : id_(id) {}
    std::uint8_t id_ = 0;
};

class RecordScan {
  public:
    enum class OutcomeKind : std::uint8_t {
        SubstituteNotification = 0, // relay the substitute text instead
        SubstituteResponse = 1,     // answer with the substitute error response
        DropNotification = 2,       // drop the record
        Unrelayable = 3,            // cannot be replaced or dropped
    };
    struct Outcome {
        OutcomeKind kind = OutcomeKind::Unrelayable;
        std::string text;        // the substitute for kinds 0 and 1, else empty
        std::uint64_t bytes = 0; // the byte count the record is reported with
    };

    // Most containers open at once; one more makes the record invalid.
    static constexpr std::size_t kMaxDepth = 128;
    // Size of the token buffers (a string token with its quotes, a scalar).
    static constexpr std::size_t kTokenBytes = 1'024;
    // Strings are decoded (and may be recorded) only this deep or less.
    static constexpr std::size_t kDecodeDepth = 3;

    // Consumes the next bytes of the record. Never fails: a problem marks
    // the record invalid.
    void feed(std::span<const std::uint8_t> bytes);
    void feed(std::string_view bytes) {
        feed(std::span(reinterpret_cast<const std::uint8_t *>(bytes.data()), bytes.size()));
    }

    // Ends the scalar being read; only meaningful while one is (outcome
    // calls it when needed).
    void finish_scalar();

    // What to do with the record; call once, after the last byte.
    Outcome outcome() &&;

    // Bytes fed so far: the size the substitutes and messages report.
    std::uint64_t total() const { return total_; }
    // Replaces the reported size, for a record that was fed in another form
    // than it arrived in (decoded text standing for the raw bytes).
    void set_total(std::uint64_t bytes) { total_ = bytes; }
    bool invalid() const { return invalid_; }

  private:
    enum Kind : std::uint8_t { kObject = 0, kArray = 1 };
    enum Role : std::uint8_t { kTopLevel = 0, kParams = 1, kUpdate = 2, kOtherRole = 3 };
    enum Position : std::uint8_t {
        kObjectOpened = 0,
        kAfterComma = 1,
        kAfterKey = 2,
        kArrayOpened = 3,
        kExpectValue = 4,
        kAfterValue = 5,
    };
    enum KeyRole : std::uint8_t {
        kMethodKey = 0,
        kIdKey = 1,
        kParamsKey = 2,
        kSessionIdKey = 3,
        kUpdateKey = 4,
        kSessionUpdateKey = 5,
        kToolCallIdKey = 6,
        kStatusKey = 7,
        kTitleKey = 8,
        kKindKey = 9,
        kNoKey = 10,
    };
    struct Entry {
        std::uint8_t kind;
        std::uint8_t role;
        std::uint8_t position;
        std::uint8_t key_role;
    };
    // A recorded id: a decoded string, or the JSON text of a number.
    struct RecordedId {
        bool is_string = false;
        std::string text;
    };

    const std::uint8_t *scan_string(const std::uint8_t *p, const std::uint8_t *end);
    void string_byte(std::uint8_t b);
    void end_string();
    const std::uint8_t *scan_scalar(const std::uint8_t *p, const std::uint8_t *end);
    void structural(std::uint8_t b);
    void start_string();
    bool scalar_reading() const { return scalar_len_ != 0 || scalar_too_long_; }
    Entry &top() { return stack_[depth_ - 1]; }
    std::string error_response() const;
    std::string substitute_notification() const;

    ScalarState scalar_;
    std::array<Entry, kMaxDepth> stack_{};
    std::array<std::uint8_t, kTokenBytes> string_buf_{};
    std::size_t string_len_ = 0;
    std::array<std::uint8_t, kTokenBytes> scalar_buf_{};
    std::size_t scalar_len_ = 0;
    std::optional<std::string> method_;
    std::optional<std::string> session_id_;
    std::optional<std::string> session_update_;
    std::optional<std::string> tool_call_id_;
    std::optional<std::string> status_;
    std::optional<std::string> title_;
    std::optional<std::string> kind_;
    std::optional<RecordedId> id_;
    std::uint64_t total_ = 0;
    std::uint64_t depth_ = 0;
    bool closed_ = false;
    bool invalid_ = false;
    bool in_string_ = false;
    bool escape_ = false;
    bool string_too_long_ = false;
    bool scalar_too_long_ = false;
    bool has_method_ = false;
    bool has_id_ = false;
    std::uint8_t hex_left_ = 0;
};

} // namespace child
