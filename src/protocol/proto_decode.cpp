// Strict decoding of client frames and the records nested in them.
//
// Every record (a frame's variant, a spawn spec, an action, ...) is a list
// of declared fields read either from an object (members in any order,
// unknown keys ignored, an own key twice is an error) or from an array (the
// fields' values in declared order, trailing optional ones may be left off).
// `read_record` implements both forms once; each record only says how to
// read one field's non-null value.

#include "protocol/json_read.h"
#include "protocol/proto.h"

#include <array>
#include <limits>
#include <span>

namespace proto {
namespace {

using json_read::Document;
using json_read::Type;
using json_read::View;

// How `read_record` treats a field that is null or not given. Null is settled there, before the
// field's own reader runs. In the object form only a missing Required key is an error; the array
// form also refuses a missing OptionalPositional element. No default is written here: a field left
// out keeps the value its struct was constructed with.
enum class Presence : uint8_t {
    // Must be given, never null.
    Required,
    // Absent or null gives none; may be left off the end of the array form.
    Optional,
    // Absent gives the default; null is refused.
    Default,
    // As Optional, but the array form must hold its element (null for none).
    OptionalPositional,
};

// One row of a record's table. The row's position is at once its place in the array form and the
// index `i` handed to the record's reader, so moving a row means changing the matching switch or
// comparison too.
struct Field {
    std::string_view key;
    Presence presence;
};

// A per-thread document larger than this is released after its line.
constexpr size_t kKeepDocumentBytes = 256 * 1024;

constexpr std::string_view kTagKey = "t";
constexpr std::string_view kKindKey = "kind";

// The position of a word is the frame's number in three places that must agree: this list, the
// case labels in `read_variant` and the order of alternatives in `ClientFrame::Value`, which
// `tag()` indexes by. For example "send" is entry 3 and is decoded by case 3.
constexpr std::array<std::string_view, 17> kClientTags = {
    "hello",           "spawn",        "attach",     "send",      "ack",
    "fence",           "mcp_upstream", "pty_attach", "pty_input", "pty_resize",
    "pty_action",      "pty_continue", "pty_screen", "pty_text",  "pty_wait",
    "pty_wait_cancel", "process_list",
};

// Decoding state of one line: the document (strings are moved out of it)
// and the first reason the line failed. Reasons name keys, never values:
// a malformed hello still carries a token, which must not reach a log.
struct Ctx {
    // Not const, because `take_text` takes strings out of the document.
    Document &doc;
    // Holds a pointer to a string literal, so nothing is copied or freed. Null means no reason has
    // been recorded yet.
    const char *why = nullptr;
    // Views one of the constant keys in this file, not text from the line, so it stays valid
    // whatever happens to the document.
    std::string_view where;

    // Returns false in every case so that a reader can write `return c.fail(...)`. A later call
    // does not replace the first reason, which comes from the innermost reader.
    bool fail(const char *reason) {
        if (!why) why = reason;
        return false;
    }
    // The key is stored only together with its reason, so an outer record cannot attach its own
    // key to an earlier, deeper failure.
    bool fail_at(const char *reason, std::string_view field) {
        if (!why) {
            why = reason;
            where = field;
        }
        return false;
    }
};

// ---------------------------------------------------------------------------
// Scalars

template <class T> bool read_uint(Ctx &c, View v, T &out) {
    if (!v.is_number()) return c.fail("expected an unsigned integer");
    auto d = v.digits_u64();
    if (!d) return c.fail("integer not written as plain digits or too large");
    // The check must come before the cast: with a 16-bit T, 65536 would otherwise narrow silently
    // to 0. For a 64-bit T it can't fail.
    if (*d > std::numeric_limits<T>::max()) return c.fail("integer out of range");
    out = static_cast<T>(*d);
    return true;
}

// Overload for optional targets. It decodes into a plain T first, so `out` is left untouched when
// the value is bad.
template <class T> bool read_uint(Ctx &c, View v, std::optional<T> &out) {
    T value{};
    if (!read_uint(c, v, value)) return false;
    out = value;
    return true;
}

bool read_bool(Ctx &c, View v, bool &out) {
    if (!v.is_bool()) return c.fail("expected true or false");
    out = v.boolean();
    return true;
}

bool read_string(Ctx &c, View v, std::string &out) {
    if (!v.is_string()) return c.fail("expected a string");
    // Takes the text out of the document, so the same view must not be read as text again
    // afterwards.
    out = c.doc.take_text(v);
    return true;
}

bool read_string(Ctx &c, View v, std::optional<std::string> &out) {
    if (!v.is_string()) return c.fail("expected a string");
    out = c.doc.take_text(v);
    return true;
}

// A null element is refused like any other non-string. On failure `out` may hold the elements read
// so far, which is harmless only because callers drop the whole record when a reader returns
// false.
bool read_strings(Ctx &c, View v, std::vector<std::string> &out) {
    if (!v.is_array()) return c.fail("expected an array of strings");
    out.clear();
    out.reserve(v.size());
    for (View e : v) {
        if (!e.is_string()) return c.fail("expected an array of strings");
        out.push_back(c.doc.take_text(e));
    }
    return true;
}

// ---------------------------------------------------------------------------
// Records: both forms, once.

// Reads the fields of one record from `v`. In the array form the first
// `skip` elements (a tag) are not fields. `read_field(i, value)` reads the
// non-null value of field i.
template <class ReadField>
bool read_record(Ctx &c, View v, std::span<const Field> fields, uint32_t skip,
                 ReadField &&read_field) {
    // Bit i is set once field i has been met in the object form. With 32 bits a table can have at
    // most 32 rows; the longest here, the spawn spec, has 8.
    uint32_t seen = 0;
    static_assert(sizeof(seen) * 8 >= 16);

    // Shared by both forms. An accepted null returns without calling the reader, so the target
    // keeps its initial value, just as if the field had been left out.
    auto take = [&](uint32_t i, View value) -> bool {
        if (value.is_null()) {
            Presence p = fields[i].presence;
            if (p == Presence::Optional || p == Presence::OptionalPositional) return true;
            return c.fail_at("null where a value is required", fields[i].key);
        }
        if (!read_field(i, value)) {
            // Each level fills in its key only when none is set, so the deepest one is reported: a
            // bad "cols" inside the "spec" of a spawn frame names "cols", not "spec".
            if (c.where.empty()) c.where = fields[i].key;
            return false;
        }
        return true;
    };

    if (v.is_object()) {
        for (View m : v) {
            std::string_view k = m.key();
            uint32_t i = 0;
            // A linear search is enough for tables this short. A tag such as "t" or "kind" is in
            // no table, so it falls through as an unknown key.
            while (i < fields.size() && fields[i].key != k)
                ++i;
            if (i == fields.size()) continue; // not ours: ignored, even when repeated
            // Tested before the value is read, so a key given first as null and then with a value
            // is still refused.
            if (seen & (1u << i)) return c.fail_at("key given twice", fields[i].key);
            seen |= 1u << i;
            if (!take(i, m)) return false;
        }
        // Only Required is checked here, because a missing key is unambiguous in an object;
        // OptionalPositional matters for the array form alone.
        for (uint32_t i = 0; i < fields.size(); ++i) {
            if (!(seen & (1u << i)) && fields[i].presence == Presence::Required)
                return c.fail_at("required key missing", fields[i].key);
        }
        return true;
    }

    if (v.is_array()) {
        uint32_t n = v.size();
        // Must precede the subtraction below, which is unsigned and would wrap to a huge count.
        if (n < skip) return c.fail("array too short");
        uint32_t given = n - skip;
        // Extra elements are refused, whereas unknown object keys are ignored. For
        // ["pty_resize",80,24], n is 3 and skip is 1, so 2 values are given for 2 fields.
        if (given > fields.size()) return c.fail("array has more elements than fields");
        uint32_t i = 0;
        auto it = v.begin();
        for (uint32_t s = 0; s < skip; ++s)
            ++it;
        for (; i < given; ++i, ++it) {
            if (!take(i, *it)) return false;
        }
        // Continues with the fields that got no element. So ["mcp_upstream"] fails because its
        // port is OptionalPositional, while ["mcp_upstream",null] is accepted and leaves the port
        // empty.
        for (; i < fields.size(); ++i) {
            Presence p = fields[i].presence;
            if (p == Presence::Required || p == Presence::OptionalPositional)
                return c.fail_at("required element missing", fields[i].key);
        }
        return true;
    }

    return c.fail("expected an object or an array");
}

// The value of the single member `tag_key` of an object, or the first
// element of an array. Fails on a missing or repeated tag member.
bool find_tag(Ctx &c, View v, std::string_view tag_key, View &out) {
    if (v.is_array()) {
        if (v.size() == 0) return c.fail("empty array");
        // The first element is handed over whatever its type; the callers check it.
        out = *v.begin();
        return true;
    }
    if (!v.is_object()) return c.fail("expected an object or an array");
    bool found = false;
    // Runs through all members instead of stopping at the first match, since a second tag further
    // on has to be noticed.
    for (View m : v) {
        if (m.key() != tag_key) continue;
        if (found) return c.fail_at("tag key given twice", tag_key);
        found = true;
        out = m;
    }
    if (!found) return c.fail_at("tag key missing", tag_key);
    return true;
}

// ---------------------------------------------------------------------------
// Records nested in frames

constexpr Field kLineCursorFields[] = {
    {"epoch", Presence::Required},
    {"line", Presence::Required},
};

// Accepts {"epoch":3,"line":120} or [3,120]. There is no tag in this record, so nothing is
// skipped.
bool read_line_cursor(Ctx &c, View v, LineCursorFrame &out) {
    return read_record(c, v, kLineCursorFields, 0, [&](uint32_t i, View f) {
        return i == 0 ? read_uint(c, f, out.epoch) : read_uint(c, f, out.line);
    });
}

bool read_line_cursor(Ctx &c, View v, std::optional<LineCursorFrame> &out) {
    LineCursorFrame lc;
    if (!read_line_cursor(c, v, lc)) return false;
    out = lc;
    return true;
}

constexpr Field kHostScopeFields[] = {
    {"base", Presence::Required},
    {"control", Presence::Required},
};

// Builds the value in a local and moves it out at the end, so a half-read scope never makes the
// optional look set.
bool read_host_scope(Ctx &c, View v, std::optional<HostScope> &out) {
    HostScope hs;
    bool ok = read_record(c, v, kHostScopeFields, 0, [&](uint32_t i, View f) {
        return i == 0 ? read_string(c, f, hs.base) : read_strings(c, f, hs.control);
    });
    if (!ok) return false;
    out = std::move(hs);
    return true;
}

// Takes the mode as a bare word or as an object whose single key is the word and whose value is
// null or {}. So "pty", {"pty":null} and {"pty":{}} all give Pty, and {"pty":1} is refused.
bool read_spawn_mode(Ctx &c, View v, SpawnMode &out) {
    std::string_view w;
    if (v.is_string()) {
        w = v.text();
    } else if (v.is_object() && v.size() == 1) {
        // Safe to dereference because the size was just checked to be 1. The member view carries
        // both the key and the value.
        View m = *v.begin();
        if (!(m.is_null() || (m.is_object() && m.size() == 0)))
            return c.fail("spawn mode object holds a value");
        w = m.key();
    } else {
        return c.fail("unknown spawn mode");
    }
    if (w == "acp") {
        out = SpawnMode::Acp;
    } else if (w == "pty") {
        out = SpawnMode::Pty;
    } else {
        return c.fail("unknown spawn mode");
    }
    return true;
}

// Environment names are data, not declared fields, so this does not go through `read_record` and
// has no array form. Names are copied out of the document, values are moved. A null value is
// refused.
bool read_env(Ctx &c, View v, std::map<std::string, std::string> &out) {
    if (!v.is_object()) return c.fail("environment is not an object");
    for (View m : v) {
        if (!m.is_string()) return c.fail("environment value is not a string");
        // A repeated name keeps its last value.
        out.insert_or_assign(std::string(m.key()), c.doc.take_text(m));
    }
    return true;
}

// Index order runs left to right, then down: argv 0, env 1, cwd 2, mode 3 and so on to hostScope
// 7. Since env refuses null but stands before the required cwd, the shortest array form must spell
// it out, as in [["sh"],{},"/tmp"].
constexpr Field kSpawnSpecFields[] = {
    {"argv", Presence::Required},         {"env", Presence::Default},
    {"cwd", Presence::Required},          {"mode", Presence::Default},
    {"cols", Presence::Optional},         {"rows", Presence::Optional},
    {"windowsShell", Presence::Optional}, {"hostScope", Presence::Optional},
};

bool read_spawn_spec(Ctx &c, View v, SpawnSpec &out) {
    return read_record(c, v, kSpawnSpecFields, 0, [&](uint32_t i, View f) {
        switch (i) {
        case 0:
            return read_strings(c, f, out.argv);
        case 1:
            return read_env(c, f, out.env);
        case 2:
            return read_string(c, f, out.cwd);
        case 3:
            return read_spawn_mode(c, f, out.mode);
        case 4:
            return read_uint(c, f, out.cols);
        case 5:
            return read_uint(c, f, out.rows);
        case 6:
            return read_string(c, f, out.windows_shell);
        default:
            return read_host_scope(c, f, out.host_scope);
        }
    });
}

constexpr Field kLaunchFields[] = {
    {"maxDetachedMs", Presence::Optional},
    {"detachedClock", Presence::Default},
    {"hangupOnStop", Presence::Default},
};

// The local starts with the defaults of `LaunchSettings`, and members not given keep them. In the
// array form null can stand in for the first field, as in [null,true], but not for the two
// booleans.
bool read_launch(Ctx &c, View v, std::optional<LaunchSettings> &out) {
    LaunchSettings ls;
    bool ok = read_record(c, v, kLaunchFields, 0, [&](uint32_t i, View f) {
        switch (i) {
        case 0:
            return read_uint(c, f, ls.max_detached_ms);
        case 1:
            return read_bool(c, f, ls.detached_clock);
        default:
            return read_bool(c, f, ls.hangup_on_stop);
        }
    });
    if (!ok) return false;
    out = ls;
    return true;
}

// The action tables leave out "kind": the object form ignores it as an unknown key and the array
// form skips it as element 0.
constexpr Field kActionInputFields[] = {{"b64", Presence::Required}};
constexpr Field kActionResizeFields[] = {
    {"cols", Presence::Required},
    {"rows", Presence::Required},
};

// Reads the kind first, then reads the same view again as the record for that kind. The kind may
// be a word or its number, so {"kind":"resize","cols":80,"rows":24} and [1,80,24] decode alike.
bool read_pty_action(Ctx &c, View v, PtyAction &out) {
    if (!v.is_object() && !v.is_array()) return c.fail("action is not an object or an array");
    // A placeholder, overwritten by `find_tag` before it is used.
    View tag(nullptr, 0);
    if (!find_tag(c, v, kKindKey, tag)) return false;
    // Stays -1 for an unknown word, a number above 1 or a tag that yields no integer, which the
    // one check below turns into a failure.
    int kind = -1;
    if (tag.is_string()) {
        if (tag.text() == "input")
            kind = 0;
        else if (tag.text() == "resize")
            kind = 1;
    } else if (auto d = tag.digits_u64(); d && *d <= 1) {
        kind = static_cast<int>(*d);
    }
    if (kind < 0) return c.fail("unknown action kind");
    // Only the array form has a tag element to step over.
    uint32_t skip = v.is_array() ? 1 : 0;
    if (kind == 0) {
        PtyAction::Input in;
        bool ok = read_record(c, v, kActionInputFields, skip,
                              [&](uint32_t, View f) { return read_string(c, f, in.b64); });
        if (!ok) return false;
        out.value = std::move(in);
    } else {
        PtyAction::Resize rs;
        bool ok = read_record(c, v, kActionResizeFields, skip, [&](uint32_t i, View f) {
            return i == 0 ? read_uint(c, f, rs.cols) : read_uint(c, f, rs.rows);
        });
        if (!ok) return false;
        out.value = rs;
    }
    return true;
}

// ---------------------------------------------------------------------------
// Frame variants

constexpr Field kHelloFields[] = {
    {"proto", Presence::Required},
    {"token", Presence::Required},
    {"probe", Presence::Default},
};
constexpr Field kSpawnFields[] = {
    {"spec", Presence::Required},
    {"launch", Presence::Optional},
};
constexpr Field kAttachFields[] = {
    {"fromRx", Presence::Required},
    {"fromTx", Presence::Required},
    {"fromStderr", Presence::Optional},
};
constexpr Field kSendFields[] = {{"line", Presence::Required}};
constexpr Field kAckFields[] = {
    {"rx", Presence::Required},
    {"tx", Presence::Required},
    {"stderr", Presence::Optional},
};
constexpr Field kMcpUpstreamFields[] = {{"port", Presence::OptionalPositional}};
// In the array form a null may hold the place of fromOutput or heldThrough, but the four flags
// need a real boolean: ["pty_attach",null,true] sets only `screen`.
constexpr Field kPtyAttachFields[] = {
    {"fromOutput", Presence::Optional},  {"screen", Presence::Default},
    {"heldThrough", Presence::Optional}, {"exitScreen", Presence::Default},
    {"resync", Presence::Default},       {"lean", Presence::Default},
};
constexpr Field kPtyInputFields[] = {{"b64", Presence::Required}};
constexpr Field kPtyResizeFields[] = {
    {"cols", Presence::Required},
    {"rows", Presence::Required},
};
constexpr Field kPtyActionFields[] = {
    {"producerId", Presence::Required},    {"seq", Presence::Required},
    {"digest", Presence::Required},        {"action", Presence::Required},
    {"seenOutputSeq", Presence::Optional},
};
constexpr Field kIdFields[] = {{"id", Presence::Required}};
constexpr Field kPtyTextFields[] = {
    {"id", Presence::Required},
    {"rows", Presence::Required},
    {"indexed", Presence::Default},
    {"after", Presence::Optional},
};
constexpr Field kPtyWaitFields[] = {
    {"id", Presence::Required},
    {"needle", Presence::Required},
    {"from", Presence::Optional},
};

// `tag` is an index into `kClientTags`. Each case fills a local frame and assigns it to `out` only
// after the whole record has been read, so a failure leaves `out` as it was. The last switch label
// or the else branch in each reader serves the last row of its table.
bool read_variant(Ctx &c, View v, size_t tag, uint32_t skip, ClientFrame::Value &out) {
    using CF = ClientFrame;
    switch (tag) {
    case 0: {
        CF::Hello f;
        if (!read_record(c, v, kHelloFields, skip, [&](uint32_t i, View x) {
                switch (i) {
                case 0:
                    return read_uint(c, x, f.proto);
                case 1:
                    return read_string(c, x, f.token);
                default:
                    return read_bool(c, x, f.probe);
                }
            }))
            return false;
        out = std::move(f);
        return true;
    }
    case 1: {
        CF::Spawn f;
        if (!read_record(c, v, kSpawnFields, skip, [&](uint32_t i, View x) {
                return i == 0 ? read_spawn_spec(c, x, f.spec) : read_launch(c, x, f.launch);
            }))
            return false;
        out = std::move(f);
        return true;
    }
    case 2: {
        CF::Attach f;
        if (!read_record(c, v, kAttachFields, skip, [&](uint32_t i, View x) {
                switch (i) {
                case 0:
                    return read_uint(c, x, f.from_rx);
                case 1:
                    return read_uint(c, x, f.from_tx);
                default:
                    return read_uint(c, x, f.from_stderr);
                }
            }))
            return false;
        out = f;
        return true;
    }
    case 3: {
        CF::Send f;
        if (!read_record(c, v, kSendFields, skip,
                         [&](uint32_t, View x) { return read_string(c, x, f.line); }))
            return false;
        out = std::move(f);
        return true;
    }
    case 4: {
        CF::Ack f;
        if (!read_record(c, v, kAckFields, skip, [&](uint32_t i, View x) {
                switch (i) {
                case 0:
                    return read_uint(c, x, f.rx);
                case 1:
                    return read_uint(c, x, f.tx);
                default:
                    return read_uint(c, x, f.stderr_seq);
                }
            }))
            return false;
        out = f;
        return true;
    }
    case 5:
    case 11: {
        // Unit variants: every member but the tag is ignored; the array
        // form takes nothing after the tag.
        if (!read_record(c, v, std::span<const Field>(), skip, [](uint32_t, View) { return true; }))
            return false;
        // Both tags are checked the same way; the index only decides which empty type is stored.
        if (tag == 5)
            out = CF::Fence{};
        else
            out = CF::PtyContinue{};
        return true;
    }
    case 6: {
        CF::McpUpstream f;
        if (!read_record(c, v, kMcpUpstreamFields, skip,
                         [&](uint32_t, View x) { return read_uint(c, x, f.port); }))
            return false;
        out = f;
        return true;
    }
    case 7: {
        CF::PtyAttach f;
        if (!read_record(c, v, kPtyAttachFields, skip, [&](uint32_t i, View x) {
                switch (i) {
                case 0:
                    return read_uint(c, x, f.from_output);
                case 1:
                    return read_bool(c, x, f.screen);
                case 2:
                    return read_uint(c, x, f.held_through);
                case 3:
                    return read_bool(c, x, f.exit_screen);
                case 4:
                    return read_bool(c, x, f.resync);
                default:
                    return read_bool(c, x, f.lean);
                }
            }))
            return false;
        out = f;
        return true;
    }
    case 8: {
        CF::PtyInput f;
        if (!read_record(c, v, kPtyInputFields, skip,
                         [&](uint32_t, View x) { return read_string(c, x, f.b64); }))
            return false;
        out = std::move(f);
        return true;
    }
    case 9: {
        CF::PtyResize f;
        if (!read_record(c, v, kPtyResizeFields, skip, [&](uint32_t i, View x) {
                return i == 0 ? read_uint(c, x, f.cols) : read_uint(c, x, f.rows);
            }))
            return false;
        out = f;
        return true;
    }
    case 10: {
        CF::PtyAction f;
        if (!read_record(c, v, kPtyActionFields, skip, [&](uint32_t i, View x) {
                switch (i) {
                case 0:
                    return read_string(c, x, f.producer_id);
                case 1:
                    return read_uint(c, x, f.seq);
                case 2:
                    return read_string(c, x, f.digest);
                case 3:
                    // The action is a tagged record of its own inside this one, so in the
                    // all-array form it appears as a nested array such as ["input","..."].
                    return read_pty_action(c, x, f.action);
                default:
                    return read_uint(c, x, f.seen_output_seq);
                }
            }))
            return false;
        out = std::move(f);
        return true;
    }
    case 12:
    case 15:
    case 16: {
        // The three frames carry nothing but an id, so one reader serves them and the tag picks
        // the type: "pty_wait_cancel" is index 15, and with id 9 it becomes PtyWaitCancel{9}.
        uint64_t id = 0;
        if (!read_record(c, v, kIdFields, skip,
                         [&](uint32_t, View x) { return read_uint(c, x, id); }))
            return false;
        if (tag == 12)
            out = CF::PtyScreen{id};
        else if (tag == 15)
            out = CF::PtyWaitCancel{id};
        else
            out = CF::ProcessList{id};
        return true;
    }
    case 13: {
        CF::PtyText f;
        if (!read_record(c, v, kPtyTextFields, skip, [&](uint32_t i, View x) {
                switch (i) {
                case 0:
                    return read_uint(c, x, f.id);
                case 1:
                    return read_uint(c, x, f.rows);
                case 2:
                    return read_bool(c, x, f.indexed);
                default:
                    return read_line_cursor(c, x, f.after);
                }
            }))
            return false;
        out = f;
        return true;
    }
    case 14: {
        CF::PtyWait f;
        if (!read_record(c, v, kPtyWaitFields, skip, [&](uint32_t i, View x) {
                switch (i) {
                case 0:
                    return read_uint(c, x, f.id);
                case 1:
                    return read_string(c, x, f.needle);
                default:
                    return read_line_cursor(c, x, f.from);
                }
            }))
            return false;
        out = std::move(f);
        return true;
    }
    default:
        // `deserialize` refuses unknown words before calling, so this is reached when a word is in
        // `kClientTags` without a case here.
        return c.fail("unknown frame tag");
    }
}

} // namespace

// An index past the end gives an empty view instead of failing: 16 gives "process_list" and 17
// gives nothing.
std::string_view client_tag_word(size_t index) {
    return index < kClientTags.size() ? kClientTags[index] : std::string_view();
}

// Indexes without a bounds check and so relies on the list having an entry for the alternative
// held.
std::string_view ClientFrame::tag() const { return kClientTags[value.index()]; }

// Parses the line, finds the tag, turns it into an index and lets `read_variant` fill the frame.
// The strings in the result are owned by it, so it stays valid when the document is reused for the
// next line. Failures come back as invalid-data errors.
error::Result<ClientFrame> ClientFrame::deserialize(std::string_view line) {
    // Each connection thread decodes line after line: keep its document's
    // buffers between lines, unless a line made them unusually large.
    thread_local Document doc;
    // Declared before the parse so that its destructor runs on each way out, including a failed
    // parse of a very large line.
    struct Trim {
        Document &d;
        ~Trim() {
            if (d.capacity_bytes() > kKeepDocumentBytes) d = Document();
        }
    } trim{doc};
    if (auto st = json_read::parse_into(doc, line); !st) {
        return error::invalid_data("malformed control frame: " + st.error().message());
    }
    Ctx c{doc, nullptr, {}};
    View root = doc.root();

    ClientFrame frame;
    // Wrapped in a lambda so that the early returns all end at the one place below that builds the
    // error message.
    bool ok = [&] {
        if (!root.is_object() && !root.is_array())
            return c.fail("frame is not an object or an array");
        View tag(nullptr, 0);
        if (!find_tag(c, root, kTagKey, tag)) return false;
        // Stricter than an action's kind: the number of a frame is not accepted in place of its
        // word.
        if (!tag.is_string()) return c.fail("frame tag is not a string");
        size_t index = 0;
        while (index < kClientTags.size() && kClientTags[index] != tag.text())
            ++index;
        if (index == kClientTags.size()) return c.fail("unknown frame tag");
        // Passes the whole root again, tag included. An array skips its first element; an object
        // ignores "t" as an unknown key.
        return read_variant(c, root, index, root.is_array() ? 1 : 0, frame.value);
    }();
    if (!ok) {
        std::string msg = "malformed control frame: ";
        msg += c.why ? c.why : "invalid";
        // The key is added only when one is known. A width too big for its field gives: malformed
        // control frame: integer out of range ("cols"). An unknown tag gives the reason alone.
        if (!c.where.empty()) {
            msg += " (\"";
            msg += c.where;
            msg += "\")";
        }
        return error::invalid_data(std::move(msg));
    }
    return frame;
}

} // namespace proto
