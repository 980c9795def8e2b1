// The kitty graphics command parser (states, numbers, keys, payload limit,
// a run fed at once against byte by byte), the records built from its key
// table, and the response encoding with the loading error texts.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "kitty/graphics_command.h"
#include "kitty/graphics_response.h"

namespace graphics_command_test {

namespace {

namespace gc = terminal::kitty::graphics_command;
using State = gc::Parser::State;
using lib::Error;

// The span borrows the characters of `s`, so the string behind the view must outlive the call it
// is passed to.
std::span<const uint8_t> bytesOf(std::string_view s) {
    return {reinterpret_cast<const uint8_t *>(s.data()), s.size()};
}

// Owns one parser together with the first error met while feeding it. The destructor calls
// `deinit`, so a copy of a `Fed` would run it a second time on the same payload buffer; the
// helpers therefore pass it by reference or by pointer.
struct Fed {
    gc::Parser p;
    std::optional<Error> error;
    ~Fed() { p.deinit(); }
};

// Feeds byte by byte, stopping at the first error as the demultiplexer does.
void feedBytes(Fed &f, std::string_view s) {
    // The loop variable is unsigned so that a byte such as 0xff reaches the parser as 255 and not
    // as a negative char; the `i=\xff` row of the Numbers test depends on it.
    for (unsigned char c : s) {
        // After an error the parser is left exactly as the failing byte left it, which lets the
        // tests look at the state, keys and payload it had by then.
        if (auto st = f.p.feed(c); !st) {
            f.error = st.error();
            return;
        }
    }
}

// Returning a pointer keeps the parser in one place, so its payload is released once. In calls
// such as `parseQuiet(feedAll(keys)->p)` the temporary lives until the end of the full expression,
// long enough for the parse but no longer.
std::unique_ptr<Fed> feedAll(std::string_view s, uint64_t limit = gc::kDefaultPayloadLimitBytes) {
    auto f = std::make_unique<Fed>();
    f->p = gc::Parser::init({}, limit);
    feedBytes(*f, s);
    return f;
}

// What the command completion does with the parser's state at the end of
// the string: a value being read is finished, a key being read is an error.
std::optional<Error> finish(gc::Parser &p) {
    // An empty string also ends here, because a new parser starts in the key state.
    if (p.state == State::key || p.state == State::skip_key) return Error::InvalidFormat;
    if (p.state == State::value) {
        // Finishing towards `payload` treats the end of the string as if a ";" had followed the
        // value. This stores the key and changes the state, so callers must check the state first.
        // For `a=` the value is empty and the result is `InvalidCharacter`.
        if (auto st = p.finishValue(State::payload); !st) return st.error();
    }
    // The payload and skip_value states have nothing pending. A skipped value is simply lost:
    // `a=q,i=123456789012` completes with `a` alone.
    return std::nullopt;
}

// Collects the keys that are present, using `has` rather than a non-zero value, so an explicit
// `i=0` gives an entry while a missing `i` gives none.
std::map<char, uint32_t> keysOf(const gc::Parser &p) {
    std::map<char, uint32_t> m;
    for (char c = 'a'; c <= 'z'; ++c)
        if (p.has(c)) m[c] = p.get(c);
    for (char c = 'A'; c <= 'Z'; ++c)
        if (p.has(c)) m[c] = p.get(c);
    return m;
}

// Copies the bytes out by length, so payloads holding zero bytes compare correctly and the result
// stays valid after the parser is gone.
std::string payloadOf(const gc::Parser &p) {
    return std::string(reinterpret_cast<const char *>(p.payload.ptr), p.payload.len);
}

// Each row checks the parser twice: the state right after the last byte, then the outcome of
// `finish`. In `a=t,i=1` the state is still `value` after the "1", and `i` is stored only by the
// completion.
TEST(KittyParser, StatesKeysAndSkipping) {
    struct Case {
        std::string_view in;
        State state;                     // before completion
        std::optional<Error> completion; // InvalidFormat for key states
        std::map<char, uint32_t> keys;   // after completion
        std::string_view payload;
    };
    const Case cases[] = {
        // The string ends inside a value: it is stored at completion.
        {"a=t,i=1", State::value, std::nullopt, {{'a', 't'}, {'i', 1}}, ""},
        {"", State::key, Error::InvalidFormat, {}, ""},
        {"a=t,", State::key, Error::InvalidFormat, {{'a', 't'}}, ""},
        {"a=T,f=100,i=31;AAAA",
         State::payload,
         std::nullopt,
         {{'a', 'T'}, {'f', 100}, {'i', 31}},
         "AAAA"},
        // A two-letter key is skipped, and every pair after it.
        {"ab=1,i=5;xyz", State::payload, std::nullopt, {}, "xyz"},
        {"i=5,ab=1,p=2;x", State::payload, std::nullopt, {{'i', 5}}, "x"},
        {"=5,i=1;x", State::payload, std::nullopt, {}, "x"},
        // A value of 12 characters is skipped with every pair after it.
        {"i=123456789012,a=t;p", State::payload, std::nullopt, {}, "p"},
        {"a=q,i=123456789012", State::skip_value, std::nullopt, {{'a', 'q'}}, ""},
        // A key of 12 characters: skip-key ignores ";" until an "=".
        {"abcdefghijkl;x", State::skip_key, Error::InvalidFormat, {}, ""},
        {"abcdefghijkl=5,i=1;x", State::payload, std::nullopt, {}, "x"},
        // 11 characters fit the scratch; "=" then skips the value.
        {"abcdefghijk=5;x", State::payload, std::nullopt, {}, "x"},
        // A key that is not a letter parses its value and drops it.
        {"1=5,i=2;", State::payload, std::nullopt, {{'i', 2}}, ""},
        {"a=t;", State::payload, std::nullopt, {{'a', 't'}}, ""},
        {"i=1,i=2", State::value, std::nullopt, {{'i', 2}}, ""},
        {";k=v,;=", State::payload, std::nullopt, {}, "k=v,;="},
        {"a", State::key, Error::InvalidFormat, {}, ""},
        {"a=", State::value, Error::InvalidCharacter, {}, ""},
    };
    // Feeding alone must succeed in every row, even the malformed ones; a broken or overlong key
    // is skipped instead of reported, and an unfinished one is found by `finish`.
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.in));
        auto f = feedAll(c.in);
        EXPECT_FALSE(f->error);
        EXPECT_EQ(f->p.state, c.state);
        EXPECT_EQ(finish(f->p), c.completion);
        // Keys and payload are compared just for the rows that complete; where completion fails,
        // the row's expectation is the error itself.
        if (!c.completion) {
            EXPECT_EQ(keysOf(f->p), c.keys);
            EXPECT_EQ(payloadOf(f->p), c.payload);
        }
    }
}

// The rows fix the 32-bit limits, the signs, the "_" separators and the one-character rule. An
// 11-character value such as `99999999999` still fits the scratch and is reported as `Overflow`,
// whereas the 12 characters of `123456789012` in the test above are skipped without an error.
TEST(KittyParser, Numbers) {
    // `error` is read just when `value` is empty, so rows that expect a number leave it at its
    // default.
    struct Case {
        std::string_view in;
        char key;
        std::optional<uint32_t> value; // none: the error below
        Error error = Error::Unexpected;
    };
    // Values are kept as uint32_t, so a negative number is expected as its two's complement bits:
    // -5 becomes 4294967291. In these rows `z`, `H` and `V` accept negative numbers, while `i` and
    // `x` give `Overflow` for them, with `-0` and `-00` accepted as 0.
    const auto neg = [](int32_t v) { return static_cast<uint32_t>(v); };
    const Case cases[] = {
        {"i=4294967295", 'i', 4294967295u},
        {"i=4294967296", 'i', std::nullopt, Error::Overflow},
        {"i=99999999999", 'i', std::nullopt, Error::Overflow},
        {"z=-5", 'z', neg(-5)},
        {"z=-2147483648", 'z', neg(INT32_MIN)},
        {"z=-2147483649", 'z', std::nullopt, Error::Overflow},
        {"z=2147483647", 'z', 2147483647u},
        {"z=2147483648", 'z', std::nullopt, Error::Overflow},
        {"H=-3", 'H', neg(-3)},
        {"V=-1_0", 'V', neg(-10)},
        {"i=-0", 'i', 0u},
        {"i=-00", 'i', 0u},
        {"i=-1", 'i', std::nullopt, Error::Overflow},
        {"x=-7", 'x', std::nullopt, Error::Overflow},
        {"i=1_000", 'i', 1000u},
        {"i=1_0_0", 'i', 100u},
        {"i=_1", 'i', std::nullopt, Error::InvalidCharacter},
        {"i=1_", 'i', std::nullopt, Error::InvalidCharacter},
        {"i=1__0", 'i', std::nullopt, Error::InvalidCharacter},
        {"i=+5", 'i', 5u},
        {"z=+5", 'z', 5u},
        {"i=+_5", 'i', std::nullopt, Error::InvalidCharacter},
        {"z=-_5", 'z', std::nullopt, Error::InvalidCharacter},
        {"z=--1", 'z', std::nullopt, Error::InvalidCharacter},
        {"i=5x", 'i', std::nullopt, Error::InvalidCharacter},
        {"i= 1", 'i', std::nullopt, Error::InvalidCharacter},
        {"i=", 'i', std::nullopt, Error::InvalidCharacter},
        {"i=007", 'i', 7u},
        {"i=0", 'i', 0u},
        // One character that is not a digit is its code.
        {"i=x", 'i', uint32_t{'x'}},
        {"i=+", 'i', uint32_t{'+'}},
        {"i=-", 'i', uint32_t{'-'}},
        {"i=_", 'i', uint32_t{'_'}},
        {"a=T", 'a', 84u},
        {"a=116", 'a', 116u},
        {"i=\xff", 'i', 255u},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.in));
        // Through "," (finishValue(key)) and through ";" (finishValue(payload)).
        for (std::string_view end : {",", ";"}) {
            // The terminator is what makes the parser convert the collected characters, so any
            // error appears while feeding and `finish` is not needed here.
            auto f = feedAll(std::string(c.in) + std::string(end));
            if (c.value) {
                EXPECT_FALSE(f->error);
                EXPECT_TRUE(f->p.has(c.key));
                EXPECT_EQ(f->p.get(c.key), *c.value);
            } else {
                EXPECT_EQ(f->error, c.error);
                // A value that fails to convert must leave its key absent, not present with a zero
                // or half-parsed number.
                EXPECT_FALSE(f->p.has(c.key));
            }
            // The state moves on even when the value was rejected, so this check is shared by the
            // good and the failing rows.
            EXPECT_EQ(f->p.state, end == "," ? State::key : State::payload);
        }
    }
}

// Each letter gets its own number, 1 to 26 for lower case and 101 to 126 for upper case, so two
// letters sharing a slot would show up as a wrong value.
TEST(KittyParser, EveryKeyLetterHasItsSlot) {
    std::string all;
    for (char c = 'a'; c <= 'z'; ++c)
        all += std::string(1, c) + "=" + std::to_string(c - 'a' + 1) + ",";
    for (char c = 'A'; c <= 'Z'; ++c)
        all += std::string(1, c) + "=" + std::to_string(c - 'A' + 101) + ",";
    // The string ends in a "," and so every value has been converted; no completion is needed
    // before reading the keys.
    auto f = feedAll(all);
    ASSERT_FALSE(f->error);
    // One presence bit per letter, 26 + 26 = 52, all set and none above them. The 64-bit operand
    // is needed because a shift by 52 is undefined for a 32-bit int.
    EXPECT_EQ(f->p.present, (uint64_t{1} << 52) - 1);
    for (char c = 'a'; c <= 'z'; ++c)
        EXPECT_EQ(f->p.get(c), uint32_t(c - 'a' + 1)) << c;
    for (char c = 'A'; c <= 'Z'; ++c)
        EXPECT_EQ(f->p.get(c), uint32_t(c - 'A' + 101)) << c;
    // Absent keys and bytes that are no key read 0.
    auto g = feedAll("i=3;");
    // `i` is present with 3 here, so a lookup that folded case would return 3 for `I` instead of
    // 0.
    EXPECT_EQ(g->p.get('I'), 0u);
    EXPECT_FALSE(g->p.has('I'));
    EXPECT_EQ(g->p.get('1'), 0u);
    EXPECT_FALSE(g->p.has('1'));
}

// The limit counts payload bytes alone: `i=1;abcd` is eight bytes long and passes with a limit of
// 4. The byte that would go past the limit is refused with `OutOfMemory` and not stored, and those
// before it stay, so `abcde` leaves `abcd`.
TEST(KittyParser, PayloadLimit) {
    struct Case {
        uint64_t limit;
        std::string_view in;
        std::optional<Error> error;
        std::string_view payload;
    };
    const Case cases[] = {
        {4, "i=1;abcd", std::nullopt, "abcd"}, {4, "i=1;abcde", Error::OutOfMemory, "abcd"},
        {0, "i=1;", std::nullopt, ""},         {0, "i=1;a", Error::OutOfMemory, ""},
        {1, ";ab", Error::OutOfMemory, "a"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.in));
        auto f = feedAll(c.in, c.limit);
        EXPECT_EQ(f->error, c.error);
        EXPECT_EQ(payloadOf(f->p), c.payload);
    }
}

TEST(KittyParser, PayloadGrowsByHalfItsLengthPlus128) {
    // A lone ";" moves the parser to the payload state with nothing stored, so the first "x" below
    // asks for a length of 1.
    auto f = feedAll(";");
    std::vector<size_t> caps;
    // 700 bytes are enough to pass the fourth growth, at length 615, and stay within the resulting
    // capacity of 1050, so exactly four capacities are seen.
    for (int i = 0; i < 700; ++i) {
        ASSERT_TRUE(f->p.feed('x'));
        // A capacity is recorded when it differs from the last one, which turns 700 feeds into the
        // list of growth steps. Length 130 is the first that 129 cannot hold, giving 130 + 65 +
        // 128 = 323.
        if (caps.empty() || caps.back() != f->p.payload.cap) caps.push_back(f->p.payload.cap);
    }
    // n = 1, 130, 324, 615: each n + n / 2 + 128.
    EXPECT_EQ(caps, (std::vector<size_t>{129, 323, 614, 1050}));
}

// Any run of bytes fed at once gives what feeding it byte by byte gives:
// the same keys, payload, state and error, whatever the split.
TEST(KittyParser, FeedSliceMatchesFeedingByteByByte) {
    // With a fixed seed the inputs are the same on each run. Taking remainders of `rng()` keeps
    // them the same across standard libraries too, which the standard distributions do not
    // promise.
    std::mt19937 rng(29);
    // Weighted towards separators, digits, signs and key letters, so that short random strings
    // reach the value, skip and payload states often; uniformly random bytes would seldom form a
    // pair.
    const std::string alphabet = "aiIpzHVqtmfsvSO=,;-+_0123456789xX\x1b\xff";
    for (int iter = 0; iter < 4000; ++iter) {
        std::string in;
        const size_t len = rng() % 48;
        for (size_t i = 0; i < len; ++i)
            in += (rng() % 8 == 0) ? char(rng() % 256) : alphabet[rng() % alphabet.size()];
        // About a third of the runs use a limit of 0 to 11 bytes, small enough for inputs of at
        // most 47 bytes to hit it, also in the middle of a slice.
        const uint64_t limit = rng() % 3 == 0 ? rng() % 12 : gc::kDefaultPayloadLimitBytes;

        auto one = feedAll(in, limit);

        Fed many;
        many.p = gc::Parser::init({}, limit);
        size_t at = 0;
        while (at < in.size() && !many.error) {
            // Slices are 1 to 16 bytes long, so a cut can fall inside a key, a value or the
            // payload, and one slice can also span several pairs.
            const size_t n = std::min<size_t>(in.size() - at, 1 + rng() % 16);
            // An error ends the feeding, as it does in `feedBytes`. `feedSlice` must stop at the
            // same byte, or the state and payload compared below would differ.
            if (auto st = many.p.feedSlice(bytesOf(std::string_view(in).substr(at, n))); !st)
                many.error = st.error();
            at += n;
        }
        SCOPED_TRACE(testing::PrintToString(in));
        ASSERT_EQ(many.error, one->error);
        ASSERT_EQ(many.p.state, one->p.state);
        ASSERT_EQ(many.p.present, one->p.present);
        // Compares the whole value table, so the slots of absent keys have to match as well.
        ASSERT_EQ(many.p.values, one->p.values);
        ASSERT_EQ(payloadOf(many.p), payloadOf(one->p));
        // Comes last because `finish` may store a value and change the state of both parsers.
        ASSERT_EQ(finish(many.p), finish(one->p));
    }
}

// An absent key and an explicit zero are not always the same: without `t` the medium is direct,
// but `t=0` is an error, and `o` behaves alike. An unknown `f` is no error either; `f=8` falls
// back to rgba and sets `unrecognised_format`. `m=1` counts for the direct medium, and the file
// and shared memory rows ignore it.
TEST(KittyTransmission, ParseTable) {
    using F = gc::Format;
    using M = gc::Medium;
    // The defaults describe a transmission without any of these keys, so each row spells out just
    // what its key changes.
    struct Case {
        std::string_view keys;
        std::optional<Error> error;
        F format = F::rgba;
        bool unrecognised = false;
        M medium = M::direct;
        gc::Compression compression = gc::Compression::none;
        bool more = false;
    };
    const Case cases[] = {
        {"a=t;", std::nullopt},
        {"f=0;", std::nullopt},
        {"f=32;", std::nullopt},
        {"f=24;", std::nullopt, F::rgb},
        {"f=100;", std::nullopt, F::png},
        {"f=8;", std::nullopt, F::rgba, true},
        {"t=d;", std::nullopt},
        {"t=100;", std::nullopt},
        {"t=f;", std::nullopt, F::rgba, false, M::file},
        {"t=t;", std::nullopt, F::rgba, false, M::temporary_file},
        {"t=s;", std::nullopt, F::rgba, false, M::shared_memory},
        {"t=x;", Error::InvalidFormat},
        {"t=0;", Error::InvalidFormat},
        {"o=z;", std::nullopt, F::rgba, false, M::direct, gc::Compression::zlib_deflate},
        {"o=122;", std::nullopt, F::rgba, false, M::direct, gc::Compression::zlib_deflate},
        {"o=y;", Error::InvalidFormat},
        {"o=0;", Error::InvalidFormat},
        {"m=1;", std::nullopt, F::rgba, false, M::direct, gc::Compression::none, true},
        {"m=0;", std::nullopt},
        {"m=1,t=f;", std::nullopt, F::rgba, false, M::file},
        {"m=1,t=s;", std::nullopt, F::rgba, false, M::shared_memory},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.keys));
        auto f = feedAll(c.keys);
        // Unknown letters and numbers are valid for the parser; it is `Transmission::parse` that
        // rejects them.
        ASSERT_FALSE(f->error);
        auto t = gc::Transmission::parse(f->p);
        if (c.error) {
            ASSERT_FALSE(t.ok());
            EXPECT_EQ(t.error(), *c.error);
            continue;
        }
        ASSERT_TRUE(t.ok());
        EXPECT_EQ(t->format, c.format);
        EXPECT_EQ(t->unrecognised_format, c.unrecognised);
        EXPECT_EQ(t->medium, c.medium);
        EXPECT_EQ(t->compression, c.compression);
        EXPECT_EQ(t->more_chunks, c.more);
    }

    // Upper and lower case of a letter carry different fields here: `s` is the width and `S` the
    // size, `i` the image id and `I` the image number.
    auto f = feedAll("s=10,v=20,S=30,O=40,i=50,I=60,p=70,N=3;");
    auto t = gc::Transmission::parse(f->p);
    ASSERT_TRUE(t.ok());
    EXPECT_EQ(t->width, 10u);
    EXPECT_EQ(t->height, 20u);
    EXPECT_EQ(t->size, 30u);
    EXPECT_EQ(t->offset, 40u);
    EXPECT_EQ(t->image_id, 50u);
    EXPECT_EQ(t->image_number, 60u);
    EXPECT_EQ(t->placement_id, 70u);
    EXPECT_EQ(t->n_value, 3u);
}

// Key values may be given as a letter or as its code, so `a=116` is the same as `a=t`. A missing
// `a` means transmit, but `a=0` is an error, and so is `a=P` because case matters.
TEST(KittyCommand, ActionAndQuiet) {
    using A = gc::Action;
    const std::pair<std::string_view, std::optional<A>> actions[] = {
        {"i=1;", A::transmit},
        {"a=t;", A::transmit},
        {"a=116;", A::transmit},
        {"a=T;", A::transmit_and_display},
        {"a=q;", A::query},
        {"a=p;", A::display},
        {"a=d;", A::delete_},
        {"a=f;", A::transmit_animation_frame},
        {"a=a;", A::control_animation},
        {"a=c;", A::compose_animation},
        {"a=x;", std::nullopt},
        {"a=0;", std::nullopt},
        {"a=P;", std::nullopt},
    };
    for (const auto &[keys, want] : actions) {
        SCOPED_TRACE(std::string(keys));
        auto f = feedAll(keys);
        auto a = gc::parseAction(f->p);
        if (want) {
            ASSERT_TRUE(a.ok());
            EXPECT_EQ(a.value(), *want);
        } else {
            ASSERT_FALSE(a.ok());
            EXPECT_EQ(a.error(), Error::InvalidFormat);
        }
    }
    // Quiet levels above 2 are lowered to 2, so `q=x`, which reads as 120, gives 2.
    const std::pair<std::string_view, uint8_t> quiets[] = {{"i=1;", 0}, {"q=0;", 0}, {"q=1;", 1},
                                                           {"q=2;", 2}, {"q=7;", 2}, {"q=x;", 2}};
    for (const auto &[keys, want] : quiets)
        EXPECT_EQ(gc::parseQuiet(feedAll(keys)->p), want) << keys;
}

// All four records are read from one parser because they give the same letters different meanings:
// `c=10` is the columns, the base frame, the current frame and the destination frame in turn. The
// test shows which key each field comes from.
TEST(KittyCommand, RequestRecords) {
    auto f = feedAll("i=1,I=2,p=3,x=4,y=5,w=6,h=7,X=8,Y=9,c=10,r=11,P=12,Q=13,H=-14,V=-15,z=-16,"
                     "C=1,U=1,s=3,v=17;");
    auto d = gc::DisplayRequest::parse(f->p);
    EXPECT_EQ(std::vector<uint32_t>({d.image_id, d.image_number, d.placement_id, d.x, d.y, d.width,
                                     d.height, d.x_offset, d.y_offset, d.columns, d.rows,
                                     d.parent_id, d.parent_placement_id}),
              std::vector<uint32_t>({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13}));
    // These three come back as signed numbers from the unsigned storage, so -14 must survive the
    // round trip.
    EXPECT_EQ(d.horizontal_offset, -14);
    EXPECT_EQ(d.vertical_offset, -15);
    EXPECT_EQ(d.z, -16);
    EXPECT_EQ(d.cursor_movement, gc::CursorMovement::none);
    EXPECT_TRUE(d.is_virtual);

    auto fl = gc::FrameLoadRequest::parse(f->p);
    EXPECT_EQ(fl.x, 4u);
    EXPECT_EQ(fl.y, 5u);
    EXPECT_EQ(fl.base_frame, 10u);
    EXPECT_EQ(fl.edit_frame, 11u);
    EXPECT_EQ(fl.gap_ms, -16);
    EXPECT_EQ(fl.background, 9u);
    EXPECT_FALSE(fl.replace); // X=8, not 1

    auto ac = gc::AnimationControlRequest::parse(f->p);
    EXPECT_EQ(ac.state, 3);
    EXPECT_EQ(ac.frame, 11u);
    EXPECT_EQ(ac.gap_ms, -16);
    EXPECT_EQ(ac.current_frame, 10u);
    EXPECT_EQ(ac.loops, 17u);

    // The source frame is `r` and the destination frame is `c`, which is why 11 comes before 10 in
    // the expected list.
    auto fc = gc::FrameComposeRequest::parse(f->p);
    EXPECT_EQ(std::vector<uint32_t>({fc.image_id, fc.image_number, fc.placement_id, fc.source_frame,
                                     fc.destination_frame, fc.x, fc.y, fc.width, fc.height,
                                     fc.source_x, fc.source_y}),
              std::vector<uint32_t>({1, 2, 3, 11, 10, 4, 5, 6, 7, 8, 9}));
    EXPECT_TRUE(fc.replace); // C non-zero

    // The flags' exact rules: C=1 only keeps the cursor, any non-zero U is
    // virtual, X=1 only replaces a frame, s outside 1..3 changes nothing.
    struct Flags {
        std::string_view keys;
        bool cursor_stays, is_virtual, frame_replace, compose_replace;
        uint8_t state;
    };
    // The second row separates the rules: `C=2` does not hold the cursor but does replace when
    // composing, `X=2` does not replace a frame, and `s=4` is out of range and reads as 0.
    const Flags flags[] = {
        {"a=p;", false, false, false, false, 0},
        {"C=2,U=0,X=2,s=4;", false, false, false, true, 0},
        {"C=1,U=7,X=1,s=1;", true, true, true, true, 1},
        {"C=0,s=2;", false, false, false, false, 2},
    };
    for (const auto &c : flags) {
        SCOPED_TRACE(std::string(c.keys));
        auto g = feedAll(c.keys);
        const auto dr = gc::DisplayRequest::parse(g->p);
        EXPECT_EQ(dr.cursor_movement == gc::CursorMovement::none, c.cursor_stays);
        EXPECT_EQ(dr.is_virtual, c.is_virtual);
        EXPECT_EQ(gc::FrameLoadRequest::parse(g->p).replace, c.frame_replace);
        EXPECT_EQ(gc::FrameComposeRequest::parse(g->p).replace, c.compose_replace);
        EXPECT_EQ(gc::AnimationControlRequest::parse(g->p).state, c.state);
    }
}

// All keys are sent with each selector, so a field that a selector does not use must read 0. For
// example `p` has the cell 5, 6 but no z, while `q` adds z = -7, and `r` takes the two ends of its
// id range from `x` and `y`.
TEST(KittyCommand, DeleteSelectors) {
    using S = gc::DeleteRequest::Selector;
    // Every key the selectors read, so each selector shows which it carries.
    const std::string keys = "i=1,I=2,p=3,r=4,x=5,y=6,z=-7";
    struct Case {
        char letter;
        S selector;
        std::vector<uint32_t> values; // image id, number, placement, frame, x, y
        int32_t z;
    };
    // The rows stand in the order of the `Selector` enumerators, since the loop compares each
    // enumerator's number with the row index. A new selector needs its row at the matching place.
    const Case cases[] = {
        {'a', S::all, {0, 0, 0, 0, 0, 0}, 0},
        {'i', S::id, {1, 0, 3, 0, 0, 0}, 0},
        {'n', S::number, {0, 2, 3, 0, 0, 0}, 0},
        {'c', S::cursor, {0, 0, 0, 0, 0, 0}, 0},
        {'f', S::animation_frames, {1, 2, 0, 4, 0, 0}, 0},
        {'p', S::cell, {0, 0, 0, 0, 5, 6}, 0},
        {'q', S::cell_with_z, {0, 0, 0, 0, 5, 6}, -7},
        {'r', S::id_range, {0, 0, 0, 0, 5, 6}, 0},
        {'x', S::column, {0, 0, 0, 0, 5, 0}, 0},
        {'y', S::row, {0, 0, 0, 0, 0, 6}, 0},
        {'z', S::z, {0, 0, 0, 0, 0, 0}, -7},
    };
    // The reference is required: `&c - cases` below gives the row index only while `c` is the
    // array element itself and not a copy.
    for (const auto &c : cases) {
        for (bool upper : {false, true}) {
            const char letter = upper ? char(c.letter - 'a' + 'A') : c.letter;
            SCOPED_TRACE(std::string(1, letter));
            auto f = feedAll("a=d,d=" + std::string(1, letter) + "," + keys + ";");
            auto d = gc::DeleteRequest::parse(f->p);
            ASSERT_TRUE(d.ok());
            EXPECT_EQ(d->selector, c.selector);
            EXPECT_EQ(static_cast<int>(d->selector), &c - cases);
            EXPECT_EQ(d->uppercase, upper);
            EXPECT_EQ(std::vector<uint32_t>(
                          {d->image_id, d->image_number, d->placement_id, d->frame, d->x, d->y}),
                      c.values);
            EXPECT_EQ(d->z, c.z);
        }
    }
    auto absent = gc::DeleteRequest::parse(feedAll("a=d;")->p);
    ASSERT_TRUE(absent.ok());
    EXPECT_EQ(absent->selector, S::all);
    EXPECT_FALSE(absent->uppercase);
    // 73 is the code of the upper-case letter, so both the selector and the uppercase flag follow
    // from a numeric value.
    auto by_code = gc::DeleteRequest::parse(feedAll("a=d,d=73;")->p); // "I"
    ASSERT_TRUE(by_code.ok());
    EXPECT_EQ(by_code->selector, S::id);
    EXPECT_TRUE(by_code->uppercase);
    // `d=0` is refused although a missing `d` means all, and `d=1` is the number 1, not the
    // character "1".
    for (std::string_view bad : {"d=k;", "d=b;", "d=0;", "d=1;", "d=K;", "d=356;"}) {
        auto d = gc::DeleteRequest::parse(feedAll(bad)->p);
        ASSERT_FALSE(d.ok()) << bad;
        EXPECT_EQ(d.error(), Error::InvalidFormat);
    }
}

// The rows give the fields in the order message, image id, image number, placement and frame.
// Those that are 0 are left out of the reply, so `{kOk, 0, 7, 3, 2}` starts with `I=7`.
TEST(KittyResponse, Encoding) {
    struct Case {
        gc::GraphicsResponse r;
        std::string_view bytes;
    };
    const Case cases[] = {
        {{gc::kOk, 5}, "\x1b_Gi=5;OK\x1b\\"},
        {{gc::kIdAndNumberExclusive, 1, 2},
         "\x1b_Gi=1,I=2;EINVAL: image ID and number are mutually exclusive\x1b\\"},
        {{gc::kOk, 0, 7, 3, 2}, "\x1b_GI=7,p=3,r=2;OK\x1b\\"},
        {{gc::kUnsupportedFormat, 31}, "\x1b_Gi=31;EINVAL: unsupported format\x1b\\"},
        {{gc::kOk, 4294967295u, 4294967295u, 4294967295u, 4294967295u},
         "\x1b_Gi=4294967295,I=4294967295,p=4294967295,r=4294967295;OK\x1b\\"},
        // No image named: nothing, whatever else it carries.
        {{gc::kOk, 0, 0, 3, 2}, ""},
        {{gc::kIdRequired}, ""},
    };
    for (const auto &c : cases) {
        char buf[gc::kReplyBufferBytes];
        const size_t n = c.r.encode(buf);
        // The length returned by `encode` bounds the comparison, so the buffer needs no
        // terminating zero, and a length of 0 compares as an empty reply.
        EXPECT_EQ(std::string_view(buf, n), c.bytes);
    }
    // A reply that does not fit is not sent at all.
    const gc::GraphicsResponse r{gc::kOk, 5};
    // The full reply is 11 bytes: three of introducer, `i=5`, the ";", `OK` and the two-byte
    // terminator. A buffer of 10 must give 0 and not a cut sequence, and one of 11 is enough
    // because no zero byte is added.
    char small[11];
    EXPECT_EQ(r.encode(std::span<char>(small, 10)), 0u);
    EXPECT_EQ(r.encode(std::span<char>(small, 11)), 11u);
}

// The three flags stand for quiet levels 0, 1 and 2. Level 1 drops successes, level 2 drops errors
// too, and a response without an image id or number is dropped even at level 0; a placement id
// alone does not count.
TEST(KittyResponse, QuietLevels) {
    struct Case {
        gc::GraphicsResponse r;
        bool kept[3];
    };
    const Case cases[] = {
        {{gc::kOk, 7}, {true, false, false}},         {{gc::kOk, 0, 7}, {true, false, false}},
        {{gc::kInvalidData, 7}, {true, true, false}}, {{gc::kOk}, {false, false, false}},
        {{gc::kIdRequired}, {false, false, false}},   {{gc::kOk, 0, 0, 9}, {false, false, false}},
    };
    for (const auto &c : cases)
        for (uint8_t q = 0; q < 3; ++q)
            EXPECT_EQ(c.r.keptAt(q), c.kept[q]) << c.r.message << " q=" << int(q);
}

TEST(KittyResponse, LoadingErrorTexts) {
    namespace ge = terminal::kitty::graphics_exec;
    // The last two rows show the fallback: `InvalidValue` and `Unexpected` share the out of memory
    // text. A new loading error that should have its own text needs a row here.
    const std::pair<Error, std::string_view> cases[] = {
        {Error::UnsupportedFormat, "EINVAL: unsupported format"},
        {Error::InvalidData, "EINVAL: invalid data"},
        {Error::UnsupportedMedium, "EINVAL: unsupported medium"},
        {Error::TemporaryFileNotInTempDir, "EINVAL: temporary file not in temp dir"},
        {Error::TemporaryFileNotNamedCorrectly, "EINVAL: temporary file not named correctly"},
        {Error::DimensionsTooLarge, "EINVAL: dimensions too large"},
        {Error::DecompressionFailed, "EINVAL: decompression failed"},
        {Error::DimensionsRequired, "EINVAL: dimensions required"},
        {Error::InsufficientData, "ENODATA: insufficient data"},
        {Error::FilePathTooLong, "EINVAL: file path too long"},
        {Error::UnsupportedDepth, "EINVAL: unsupported pixel depth"},
        {Error::OutOfMemory, "ENOMEM: out of memory"},
        {Error::InvalidValue, "ENOMEM: out of memory"},
        {Error::Unexpected, "ENOMEM: out of memory"},
    };
    for (const auto &[e, text] : cases)
        EXPECT_EQ(ge::encodeError(e), text) << lib::errorName(e);
}

} // namespace

} // namespace graphics_command_test
