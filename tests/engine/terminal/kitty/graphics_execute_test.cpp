// Completion of kitty graphics strings from the real parser, and execution
// against a store double that scripts its operations' responses and records
// every call, so the order of the steps and checks shows.
#include "terminal/kitty/graphics_execute.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "support/log_capture.h"
#include "terminal/apc/apc.h"

namespace graphics_execute_test {

namespace {

namespace gc = terminal::kitty::graphics_command;
namespace gx = terminal::kitty::graphics_exec;
using terminal::apc::KittyCommand;

// Parser input and the completed command's payload both use this allocator. Completed frees the
// payload with it, so the parser has to be given the same one.
const lib::allocator::Allocator kHeap = lib::allocator::Allocator::cHeap();

// Feeds `body` (what follows "G") to a fresh parser.
struct ParsedString {
    // The parser needs an explicit deinit, which the destructor gives, so a body that fails part
    // way still releases what it gathered.
    gc::Parser parser;
    explicit ParsedString(std::string_view body, uint64_t limit = 1 << 20)
        : parser(gc::Parser::init(kHeap, limit)) {
        // Bytes go in as unsigned char so that values from 0x80 up don't turn negative. EXPECT is
        // used because the ASSERT macros return from the function, which a constructor doesn't
        // allow.
        for (unsigned char c : body)
            EXPECT_TRUE(parser.feed(c).ok()) << body;
    }
    ~ParsedString() { parser.deinit(); }
};

// Completes `body`, or the error's name.
struct Completed {
    // Holds the command and its payload buffer, so references taken through * and -> end with this
    // object.
    lib::Result<KittyCommand> result;
    explicit Completed(std::string_view body) : result(complete(body)) {}
    ~Completed() {
        // An error has no command to free. A command without payload does come through here with a
        // null buffer, so deinit has to accept one.
        if (result) result.value().data.deinit(kHeap);
    }
    // The parser is torn down when this returns, yet the tests read the payload later. Completion
    // therefore has to hand the buffer over to the command rather than point into the parser.
    static lib::Result<KittyCommand> complete(std::string_view body) {
        ParsedString p(body);
        return gx::complete(p.parser);
    }
    // Neither operator checks for an error, so a test asserts on result before it uses them.
    KittyCommand &operator*() { return result.value(); }
    KittyCommand *operator->() { return &result.value(); }
};

TEST(KittyCompletion, StatesActionsAndErrors) {
    const struct {
        std::string_view body;
        std::string_view error; // empty: completes
        // Compared only for bodies that complete; rows that expect an error leave the default.
        gc::Action action = gc::Action::transmit;
    } cases[] = {
        {"", "InvalidFormat"},        // ended while reading a key
        {"i=1,", "InvalidFormat"},    // the same
        {"abc=1,x", "InvalidFormat"}, // ended while skipping a key
        {"i=1", "", gc::Action::transmit},
        {"a=T", "", gc::Action::transmit_and_display},
        {"a=q", "", gc::Action::query},
        {"a=p", "", gc::Action::display},
        {"a=d", "", gc::Action::delete_},
        {"a=f", "", gc::Action::transmit_animation_frame},
        {"a=a", "", gc::Action::control_animation},
        {"a=c", "", gc::Action::compose_animation},
        {"a=116", "", gc::Action::transmit}, // the code of "t"
        {"a=99", "", gc::Action::compose_animation},
        {"a=x", "InvalidFormat"},
        {"a=0", "InvalidFormat"},
        {"a=d,d=k", "InvalidFormat"},
        {"a=d,d=5", "InvalidFormat"},
        {"a=t,t=x", "InvalidFormat"},         // bad medium
        {"a=t,o=y", "InvalidFormat"},         // bad compression
        {"a=p,t=x", "", gc::Action::display}, // a display has no transmission
        {"a=t,i=5;!!!!", "InvalidData"},
    };
    for (const auto &c : cases) {
        Completed r(c.body);
        if (c.error.empty()) {
            // ASSERT rather than EXPECT, since the next line reads the command and there is none
            // after an error.
            ASSERT_TRUE(r.result) << c.body << ": " << lib::errorName(r.result.error());
            EXPECT_EQ(r->action, c.action) << c.body;
        } else {
            ASSERT_FALSE(r.result) << c.body;
            EXPECT_EQ(lib::errorName(r.result.error()), c.error) << c.body;
        }
    }
}

TEST(KittyCompletion, BadBase64IsLoggedBeforeTheCompletionFails) {
    // The capture has to exist before Completed, because completion, and with it the log line,
    // happens in that constructor.
    test_support::LogCapture log;
    Completed r("a=t,i=5;!!!!");
    ASSERT_FALSE(r.result);
    EXPECT_EQ(log.count("kitty_gfx", "failed to decode base64 payload data: error.Base64Invalid"),
              1u);
}

TEST(KittyCompletion, RecordsQuietIdsAndPayload) {
    {
        // With a=T one string fills both halves: s and v give the transmission its size, while c,
        // z and C go to the display. The eight base64 characters decode to the four bytes "ABCD".
        Completed r("a=T,i=7,I=0,p=3,q=1,s=2,v=1,c=4,z=-2,C=1;QUJDRA==");
        ASSERT_TRUE(r.result);
        EXPECT_EQ(r->quiet, 1);
        EXPECT_EQ(r->image_id, 7u);
        EXPECT_EQ(r->placement_id, 3u);
        EXPECT_EQ(r->transmission.image_id, 7u);
        EXPECT_EQ(r->transmission.width, 2u);
        EXPECT_EQ(r->display.columns, 4u);
        EXPECT_EQ(r->display.z, -2);
        EXPECT_EQ(r->display.cursor_movement, gc::CursorMovement::none);
        // Decoded in place and shrunk to the decoded length.
        ASSERT_EQ(r->data.len, 4u);
        // A capacity still at the eight encoded bytes would show that the buffer was not shrunk.
        EXPECT_EQ(r->data.cap, 4u);
        EXPECT_EQ(std::string_view(reinterpret_cast<const char *>(r->data.ptr), 4), "ABCD");
    }
    // Quiet levels stop at 2, so q=9 is stored as 2, and a missing q counts as 0.
    for (const auto &[body, quiet] : std::vector<std::pair<std::string_view, uint8_t>>{
             {"i=1", 0}, {"q=0", 0}, {"q=1", 1}, {"q=2", 2}, {"q=9", 2}}) {
        Completed r(body);
        ASSERT_TRUE(r.result) << body;
        EXPECT_EQ(r->quiet, quiet) << body;
        EXPECT_EQ(r->data.ptr, nullptr) << body; // no payload, no buffer
    }
    {
        // The uppercase letter picks the same selector as the lowercase one and only sets the
        // flag: Q and q both mean cell_with_z.
        Completed r("a=d,d=Q,x=3,y=4,z=-5,i=9");
        ASSERT_TRUE(r.result);
        EXPECT_EQ(r->delete_.selector, gc::DeleteRequest::Selector::cell_with_z);
        EXPECT_TRUE(r->delete_.uppercase);
        EXPECT_EQ(r->delete_.z, -5);
        EXPECT_EQ(r->image_id, 9u); // kept for the id check, whatever the selector
    }
    {
        // Under a=a the keys change meaning: s is the new state and not a width, r with z sets a
        // frame's gap, and v is the loop value.
        Completed r("a=a,i=3,s=7,r=2,z=-40,c=1,v=4");
        ASSERT_TRUE(r.result);
        EXPECT_EQ(r->control.state, 0); // out of range: no change
        EXPECT_EQ(r->control.gap_ms, -40);
        EXPECT_EQ(r->control.loops, 4u);
    }
}

TEST(KittyCompletion, EveryDeleteSelectorLetter) {
    const std::string_view letters = "aicnfpqrxyz";
    for (char c = ' '; c < 0x7F; ++c) {
        // Setting bit 0x20 lowers an ASCII letter: 'Q' is 0x51 and becomes 'q', 0x71. Of the 95
        // characters tried, 22 are valid, the 11 letters in both cases.
        const char lower = char(c | 0x20);
        const bool valid = ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) &&
                           letters.find(lower) != std::string_view::npos;
        // Digits would be read as numbers; send the code of the letter.
        const std::string body = "a=d,d=" + std::to_string(int(c));
        Completed r(body);
        EXPECT_EQ(bool(r.result), valid) << c;
        if (r.result) {
            EXPECT_EQ(r->delete_.uppercase, c >= 'A' && c <= 'Z') << c;
        }
    }
}

// --- Execution ------------------------------------------------------------

struct FakeImage final : gx::Image {
    // The id has to be set before FakeStore::add, which uses it as the key. The size has to agree
    // with the frames, as the fake doesn't check it.
    uint32_t id_ = 0, width_ = 2, height_ = 2;
    bool incomplete_ = false;
    bool animated = false;
    bool fail_animation = false;
    // Protocol frame numbers start at 1, so frame n is frames[n - 1]. An empty vector stands for a
    // frame that exists but has no data.
    std::vector<std::vector<uint8_t>> frames; // [0] is the root image
    std::vector<uint32_t> gaps;
    // Zero-based, unlike the frame numbers in commands: 1 here means that frame 2 is shown.
    uint32_t current = 0;
    gx::AnimationState state_ = gx::AnimationState::stopped;
    uint32_t loop_count = 0;
    // Starts above zero so that a reset can be told from no call at all.
    uint32_t loops_done = 5;
    int timer_restarts = 0;

    uint32_t id() const override { return id_; }
    uint32_t width() const override { return width_; }
    uint32_t height() const override { return height_; }
    bool incomplete() const override { return incomplete_; }
    bool hasAnimation() const override { return animated; }
    lib::Status createAnimation() override {
        // Returns before animated is set, so a failed creation leaves the image as it was.
        if (fail_animation) return lib::Error::OutOfMemory;
        animated = true;
        return {};
    }
    // Leaves the root out, so three stored frames give 2. It needs the root to be present, since
    // the unsigned subtraction would wrap on an empty vector.
    uint32_t frameCount() const override { return uint32_t(frames.size()) - 1; }
    void setGap(uint32_t frame, uint32_t gap) override {
        gaps.resize(frames.size());
        // Frame is 1-based. at() throws for frame 0 or one past the end, so an unchecked number
        // from a command fails the test instead of writing elsewhere.
        gaps.at(frame - 1) = gap;
    }
    uint32_t currentIndex() const override { return current; }
    void setCurrentIndex(uint32_t i) override { current = i; }
    void restartTimers() override { ++timer_restarts; }
    gx::AnimationState state() const override { return state_; }
    void setState(gx::AnimationState s) override { state_ = s; }
    void resetLoopsDone() override { loops_done = 0; }
    void setLoopCount(uint32_t n) override { loop_count = n; }
    std::span<uint8_t> frameData(uint32_t frame) override {
        // Number 0, a number past the end and a stored frame without data all come out as an empty
        // span, so the caller can treat them alike as not found. The span points into frames,
        // which must not be resized while it is in use.
        if (frame == 0 || frame > frames.size()) return {};
        return frames[frame - 1];
    }
    // A w × h RGBA frame of one value per pixel (r channel), alpha 255.
    static std::vector<uint8_t> frame(uint32_t w, uint32_t h, uint8_t v) {
        // The value goes into green and blue as well as red, then every fourth byte becomes 255. A
        // 2 × 2 frame has 16 bytes, with alpha at 3, 7, 11 and 15. Widening w first keeps the
        // product out of 32-bit arithmetic.
        std::vector<uint8_t> f(size_t(w) * h * 4, v);
        for (size_t i = 3; i < f.size(); i += 4)
            f[i] = 255;
        return f;
    }
};

struct FakeStore final : gx::Store {
    uint64_t limit_ = 1000;
    bool pending = false;
    uint8_t pending_quiet = 0;
    // Queries don't use this: their answer is built from the status that loadOnly returns.
    gx::GraphicsResponse scripted; // what transmit, frames and display answer
    std::optional<lib::Error> load_error;
    std::optional<lib::Error> convert_error;
    // Borrowed pointers to images that are locals of the tests, so an image has to be alive
    // whenever a command runs.
    std::map<uint32_t, FakeImage *> by_id, by_number;
    // Holds the operations in the order they ran. Plain reads, image lookups and changed() leave
    // no entry, so an empty list doesn't rule those out.
    std::vector<std::string> calls;
    uint64_t change_counter = 0;

    uint64_t limit() const override { return limit_; }
    bool loadPending() const override { return pending; }
    uint8_t pendingQuiet() const override { return pending_quiet; }
    void setPendingQuiet(uint8_t q) override {
        calls.push_back("setPendingQuiet " + std::to_string(q));
        // Stored as well as recorded, so a later pendingQuiet() sees the new level.
        pending_quiet = q;
    }
    void abandonLoad() override {
        calls.push_back("abandonLoad");
        // The stored quiet level stays behind on purpose of the table below: a command that gives
        // up the load must not go on using it.
        pending = false;
    }
    gx::GraphicsResponse transmit(KittyCommand &c) override {
        // Records the level found in the command itself, which shows whether the pending load's
        // level was written into it before this call.
        calls.push_back("transmit quiet " + std::to_string(c.quiet));
        return scripted;
    }
    gx::GraphicsResponse transmitAnimationFrame(KittyCommand &) override {
        calls.push_back("transmitAnimationFrame");
        return scripted;
    }
    gx::GraphicsResponse display(const KittyCommand &) override {
        calls.push_back("display");
        return scripted;
    }
    void deleteImages(const gc::DeleteRequest &r) override {
        // The number is the selector's enumerator value, so reordering that enum changes the
        // expected strings: 0 comes from a delete without d, 1 from d=I.
        calls.push_back("delete " + std::to_string(int(r.selector)));
    }
    lib::Status loadOnly(const gc::Transmission &t, std::span<const uint8_t> data) override {
        // Recorded before the scripted error is returned, so a failed load still shows. The size
        // is that of the decoded payload: "AAAA" gives 3.
        calls.push_back("load " + std::to_string(t.image_id) + " " + std::to_string(data.size()));
        if (load_error) return *load_error;
        return {};
    }
    gx::Image *imageByIdOrNumber(uint32_t id, uint32_t number) override {
        // A nonzero id decides alone, and a miss doesn't fall back to the number. Zero means that
        // the command gave no id.
        auto &m = id != 0 ? by_id : by_number;
        auto it = m.find(id != 0 ? id : number);
        return it == m.end() ? nullptr : it->second;
    }
    lib::Status convertToRgba(gx::Image &) override {
        // The pixels are left alone, since the fake's frames are RGBA from the start; only the
        // call and its outcome matter.
        calls.push_back("convert");
        if (convert_error) return *convert_error;
        return {};
    }
    void changed() override { ++change_counter; }
    void imageChanged(gx::Image &) override { calls.push_back("imageChanged"); }

    void add(FakeImage &img, uint32_t number = 0) {
        by_id[img.id_] = &img;
        // Number 0 means that the image has none, so it can then be found by id only.
        if (number) by_number[number] = &img;
    }
};

// The reply bytes (ESC shown as "ESC"), or "" for none, and the calls.
struct Executed {
    std::string reply;
    // Empty when execution gave no response at all, which differs from a response that led to no
    // reply bytes.
    std::optional<gx::GraphicsResponse> response;
};

Executed execute(FakeStore &store, std::string_view body) {
    Completed c(body);
    EXPECT_TRUE(c.result) << body;
    // The failure is already reported above; going on would dereference a command that isn't
    // there.
    if (!c.result) return {};
    Executed r;
    r.response = gx::execute(store, *c);
    if (r.response) {
        char buf[gc::kReplyBufferBytes + 1];
        // The quiet level is read after execution, because executing a chunk of a pending load can
        // change it in the command. For "i=7,m=1" with a stored level of 2 the body says 0, yet
        // the reply has to stay silent.
        const size_t n = gx::reply(*r.response, c->quiet, buf);
        for (size_t i = 0; i < n; ++i)
            r.reply += buf[i] == '\x1b' ? std::string("ESC") : std::string(1, buf[i]);
        if (n) {
            // The length leaves out the closing zero, which is why the buffer has one byte more
            // than the reply limit.
            EXPECT_EQ(buf[n], 0);
        }
    }
    return r;
}

// No calls give an empty string, so tables can expect "" for them.
std::string joined(const std::vector<std::string> &v) {
    std::string out;
    for (const auto &s : v)
        out += (out.empty() ? "" : " | ") + s;
    return out;
}

TEST(KittyExecution, StorageLimitZeroDoesNothing) {
    test_support::LogCapture log;
    FakeStore store;
    // The bodies include one with both id and number, which is logged as an error at any other
    // limit. Silence here shows that the limit is tested before that check.
    store.limit_ = 0;
    for (std::string_view body : {"a=q,i=31;AAAA", "i=1,I=2", "a=d", "a=a,i=3,s=3"}) {
        const Executed r = execute(store, body);
        EXPECT_FALSE(r.response) << body;
    }
    EXPECT_TRUE(store.calls.empty()) << joined(store.calls);
    EXPECT_TRUE(log.lines().empty());
}

TEST(KittyExecution, QuietTimesIdsTimesMessage) {
    // The scripted values are message, id, number, placement and frame, with zeros left out of the
    // reply. Level 1 hides successes, level 2 failures too, and a response without id or number
    // sends nothing at any level.
    const struct {
        std::string_view body;
        gx::GraphicsResponse scripted;
        std::string_view reply;
    } cases[] = {
        {"i=7", {"OK", 7}, "ESC_Gi=7;OKESC\\"},
        {"i=7,q=1", {"OK", 7}, ""},
        {"i=7,q=2", {"OK", 7}, ""},
        {"q=0", {"OK"}, ""}, // nothing names the image
        {"i=7,q=1", {"EINVAL: bad", 7}, "ESC_Gi=7;EINVAL: badESC\\"},
        {"i=7,q=2", {"EINVAL: bad", 7}, ""},
        {"q=1", {"EINVAL: bad"}, ""},
        {"I=4", {"OK", 0, 4, 2, 3}, "ESC_GI=4,p=2,r=3;OKESC\\"},
        {"i=9,p=1", {"OK", 9, 0, 1}, "ESC_Gi=9,p=1;OKESC\\"},
        {"a=T,i=9", {"OK", 9, 0, 0, 2}, "ESC_Gi=9,r=2;OKESC\\"},
        {"a=p,i=9", {"ENOENT: x", 9}, "ESC_Gi=9;ENOENT: xESC\\"},
        {"a=f,i=9", {"OK", 9}, "ESC_Gi=9;OKESC\\"},
    };
    for (const auto &c : cases) {
        test_support::LogCapture log;
        FakeStore store;
        // The fields in the reply come from this response and not from the body: "I=4" names no
        // placement, yet p=2 is expected.
        store.scripted = c.scripted;
        const Executed r = execute(store, c.body);
        EXPECT_EQ(r.reply, c.reply) << c.body;
        // A failure is logged once, whether it replies or not.
        const size_t logged = log.count("kitty_gfx", "erroneous kitty graphics response: " +
                                                         std::string(c.scripted.message));
        EXPECT_EQ(logged, c.scripted.ok() ? 0u : 1u) << c.body;
        // The total is compared as well, so that a success logs nothing and a failure adds no
        // second line.
        EXPECT_EQ(log.lines().size(), logged) << c.body;
    }
}

TEST(KittyExecution, IdAndNumberTogetherComeBeforeTheAction) {
    for (const auto &[body, reply] : std::vector<std::pair<std::string_view, std::string_view>>{
             {"i=1,I=2,p=3", "ESC_Gi=1,I=2,p=3;EINVAL: image ID and number are mutually "
                             "exclusiveESC\\"},
             {"a=q,i=1,I=2,q=1", "ESC_Gi=1,I=2;EINVAL: image ID and number are mutually "
                                 "exclusiveESC\\"},
             {"a=d,d=a,i=1,I=2", "ESC_Gi=1,I=2;EINVAL: image ID and number are mutually "
                                 "exclusiveESC\\"},
             {"a=c,i=1,I=2,q=2", ""},
         }) {
        test_support::LogCapture log;
        FakeStore store;
        // With a load pending, a delete that ran would record abandonLoad and q=1 could record
        // setPendingQuiet. The empty call list shows that the check comes before both.
        store.pending = true;
        const Executed r = execute(store, body);
        EXPECT_EQ(r.reply, reply) << body;
        EXPECT_TRUE(store.calls.empty()) << body << ": " << joined(store.calls);
        EXPECT_EQ(log.count("kitty_gfx", "erroneous kitty graphics response: EINVAL: image ID "
                                         "and number are mutually exclusive"),
                  1u)
            << body;
        EXPECT_EQ(log.lines().size(), 1u) << body;
    }
}

TEST(KittyExecution, QueryLoadsWithoutStoring) {
    {
        test_support::LogCapture log;
        FakeStore store;
        // Without an id the query fails before it loads. The error is only logged, because a reply
        // would have nothing to name.
        const Executed r = execute(store, "a=q;AAAA");
        EXPECT_EQ(r.reply, "");
        EXPECT_TRUE(store.calls.empty());
        EXPECT_EQ(log.count("kitty_gfx", "erroneous kitty graphics response: EINVAL: image ID "
                                         "required"),
                  1u);
    }
    // Each error has its own expected wording. InvalidFormat is answered with the out-of-memory
    // text, so that reply alone doesn't prove an allocation failed.
    const struct {
        std::optional<lib::Error> error;
        std::string_view reply;
    } cases[] = {
        {std::nullopt, "ESC_Gi=31,p=4;OKESC\\"},
        {lib::Error::InsufficientData, "ESC_Gi=31,p=4;ENODATA: insufficient dataESC\\"},
        {lib::Error::UnsupportedMedium, "ESC_Gi=31,p=4;EINVAL: unsupported mediumESC\\"},
        {lib::Error::FilePathTooLong, "ESC_Gi=31,p=4;EINVAL: file path too longESC\\"},
        {lib::Error::InvalidFormat, "ESC_Gi=31,p=4;ENOMEM: out of memoryESC\\"},
    };
    for (const auto &c : cases) {
        FakeStore store;
        store.load_error = c.error;
        const Executed r = execute(store, "a=q,i=31,p=4,s=1,v=1;AAAA");
        EXPECT_EQ(r.reply, c.reply);
        // One load and nothing after it, on failure as on success: transmit is not called, so no
        // image is stored.
        EXPECT_EQ(joined(store.calls), "load 31 3");
    }
}

TEST(KittyExecution, PendingLoadQuietAndAbandon) {
    const struct {
        std::string_view body;
        // Level left by the command that began the load. A chunk with q=0 takes it over, and a
        // nonzero q replaces it. Animation frames follow it too, while a display answers at its
        // own level.
        uint8_t stored_quiet;
        std::string_view calls;
        std::string_view reply;
    } cases[] = {
        // A second chunk with q=0 of a load started with q=2 stays silent.
        {"i=7,m=1", 2, "transmit quiet 2", ""},
        // q=1 is stored and used: successes stay silent...
        {"i=7,q=1", 0, "setPendingQuiet 1 | transmit quiet 1", ""},
        {"i=7,q=0", 0, "transmit quiet 0", "ESC_Gi=7;OKESC\\"},
        // A medium other than direct gives the pending load up first.
        {"i=7,t=f", 2, "abandonLoad | transmit quiet 0", "ESC_Gi=7;OKESC\\"},
        {"a=f,i=7", 2, "transmitAnimationFrame", ""},
        // Display leaves a pending load alone; delete abandons it and is
        // silent.
        {"a=p,i=7", 2, "display", "ESC_Gi=7;OKESC\\"},
        {"a=d,d=I,i=7", 2, "abandonLoad | delete 1", ""},
    };
    for (const auto &c : cases) {
        FakeStore store;
        store.pending = true;
        store.pending_quiet = c.stored_quiet;
        store.scripted = {"OK", 7};
        const Executed r = execute(store, c.body);
        EXPECT_EQ(joined(store.calls), c.calls) << c.body;
        EXPECT_EQ(r.reply, c.reply) << c.body;
    }
    // ...failures are reported.
    FakeStore store;
    // The body has no q, so the stored level 1 applies, and that level hides only successes.
    store.pending = true;
    store.pending_quiet = 1;
    store.scripted = {"ENODATA: insufficient data", 7};
    EXPECT_EQ(execute(store, "i=7").reply, "ESC_Gi=7;ENODATA: insufficient dataESC\\");
}

TEST(KittyExecution, DeleteNeverReplies) {
    FakeStore store;
    const Executed r = execute(store, "a=d,i=4");
    // A response does exist, unlike with a zero storage limit; it is just not turned into bytes,
    // even though the command names an id.
    ASSERT_TRUE(r.response);
    EXPECT_TRUE(r.response->ok());
    EXPECT_EQ(r.reply, "");
    // No load is pending here, so abandonLoad is called without asking first and has to be
    // harmless in that case.
    EXPECT_EQ(joined(store.calls), "abandonLoad | delete 0");
}

TEST(KittyExecution, AnimationControlFailures) {
    {
        test_support::LogCapture log;
        FakeStore store;
        EXPECT_EQ(execute(store, "a=a,s=3").reply, "");
        EXPECT_EQ(log.count("kitty_gfx", "erroneous kitty graphics response: EINVAL: image ID or "
                                         "number required"),
                  1u);
        // Naming an id that the store doesn't know still gives a reply, since the id from the
        // command can be echoed.
        EXPECT_EQ(execute(store, "a=a,i=3,s=3").reply, "ESC_Gi=3;ENOENT: image not foundESC\\");
    }
    {
        FakeStore store;
        FakeImage img;
        img.id_ = 3;
        img.fail_animation = true;
        store.add(img);
        EXPECT_EQ(execute(store, "a=a,i=3,s=3").reply, "ESC_Gi=3;ENOMEM: out of memoryESC\\");
        // Creating the animation comes before the controls are applied, so its failure leaves
        // nothing changed.
        EXPECT_EQ(store.change_counter, 0u);
    }
}

// Each control runs on a fresh image of three frames (the root and two
// more) with gaps 10, 20 and 30 ms, frame 1 shown, loop count 9, 5 loops
// done. Success never replies; every change bumps the store once.
TEST(KittyExecution, AnimationControlTable) {
    using S = gx::AnimationState;
    // s=1, 2 and 3 mean stopped, loading and running, and any of them resets the loops done. The
    // stored loop count is one less than v, so v=5 gives 4. A negative z stores a gap of 0, and c
    // counts from 1, so c=3 gives index 2.
    struct Case {
        std::string_view body;
        S from;
        std::vector<uint32_t> gaps;
        S state;
        int timer_restarts;
        uint32_t current;
        uint32_t loop_count;
        uint32_t loops_done;
        uint64_t changes;
    };
    // The last row combines the controls. State, gap, shown frame and loop count make four
    // changes; the timers restart twice, once for leaving stopped and once for the new frame.
    const Case cases[] = {
        {"a=a,i=3,s=3", S::stopped, {10, 20, 30}, S::running, 1, 0, 9, 0, 1},
        {"a=a,I=8,s=2", S::running, {10, 20, 30}, S::loading, 0, 0, 9, 0, 1},
        {"a=a,i=3,s=1", S::running, {10, 20, 30}, S::stopped, 0, 0, 9, 0, 1},
        // A stopped animation starts its timing over whatever state it gets.
        {"a=a,i=3,s=1", S::stopped, {10, 20, 30}, S::stopped, 1, 0, 9, 0, 1},
        {"a=a,i=3,s=2", S::stopped, {10, 20, 30}, S::loading, 1, 0, 9, 0, 1},
        {"a=a,i=3,r=2,z=-40", S::stopped, {10, 0, 30}, S::stopped, 0, 0, 9, 5, 1},
        {"a=a,i=3,r=3,z=70", S::stopped, {10, 20, 70}, S::stopped, 0, 0, 9, 5, 1},
        {"a=a,i=3,r=1,z=5", S::stopped, {5, 20, 30}, S::stopped, 0, 0, 9, 5, 1},
        // Without z no gap is named: the frame keeps its own.
        {"a=a,i=3,r=2", S::running, {10, 20, 30}, S::running, 0, 0, 9, 5, 0},
        {"a=a,i=3,r=4,z=70", S::stopped, {10, 20, 30}, S::stopped, 0, 0, 9, 5, 0},
        {"a=a,i=3,c=3", S::running, {10, 20, 30}, S::running, 1, 2, 9, 5, 1},
        {"a=a,i=3,c=1", S::running, {10, 20, 30}, S::running, 0, 0, 9, 5, 0}, // already shown
        {"a=a,i=3,c=4", S::running, {10, 20, 30}, S::running, 0, 0, 9, 5, 0}, // no such frame
        {"a=a,i=3,v=1", S::running, {10, 20, 30}, S::running, 0, 0, 0, 5, 1},
        {"a=a,i=3,v=5", S::running, {10, 20, 30}, S::running, 0, 0, 4, 5, 1},
        {"a=a,i=3,s=3,r=2,z=90,c=2,v=3", S::stopped, {10, 90, 30}, S::running, 2, 1, 2, 0, 4},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.body) + " from state " + std::to_string(int(c.from)));
        FakeStore store;
        FakeImage img;
        img.id_ = 3;
        img.frames = {FakeImage::frame(2, 2, 1), FakeImage::frame(2, 2, 2),
                      FakeImage::frame(2, 2, 3)};
        img.gaps = {10, 20, 30};
        img.state_ = c.from;
        img.loop_count = 9;
        // Registered under number 8 as well, for the row that uses I=8.
        store.add(img, 8);
        EXPECT_EQ(execute(store, c.body).reply, "");
        // True even for rows with no change counted, so creating the animation doesn't itself bump
        // the counter.
        EXPECT_TRUE(img.animated);
        EXPECT_EQ(img.gaps, c.gaps);
        EXPECT_EQ(img.state_, c.state);
        EXPECT_EQ(img.timer_restarts, c.timer_restarts);
        EXPECT_EQ(img.current, c.current);
        EXPECT_EQ(img.loop_count, c.loop_count);
        EXPECT_EQ(img.loops_done, c.loops_done);
        EXPECT_EQ(store.change_counter, c.changes);
        // Only a new shown frame marks the image itself changed.
        EXPECT_EQ(joined(store.calls), c.current != 0 ? "imageChanged" : "");
    }
}

TEST(KittyExecution, CompositionChecksInOrder) {
    // x and y place the destination, X and Y the source. On the 4 × 4 image, y=3 with h=2 ends at
    // 5 and fails, while x=3 with w=1 ends at 4 and just fits. Two 2 × 2 areas at (0,0) and (1,1)
    // share pixel (1,1), which is refused only within one frame.
    const struct {
        std::string_view body;
        std::string_view message; // "" for a success that composes
    } cases[] = {
        {"a=c,r=1,c=2", "EINVAL: image ID or number required"},
        {"a=c,i=9,r=1,c=2", "ENOENT: image not found"},
        {"a=c,I=5,r=0,c=2,x=5,w=9", "ENOENT: source frame not found"}, // frames before bounds
        {"a=c,i=3,r=4,c=2", "ENOENT: source frame not found"},
        {"a=c,i=3,r=3,c=2", "ENOENT: source frame not found"}, // frame without data
        {"a=c,i=3,r=1,c=0,x=5", "ENOENT: destination frame not found"},
        {"a=c,i=3,r=1,c=2,x=3,X=9", "EINVAL: destination rectangle out of bounds"},
        {"a=c,i=3,r=1,c=2,w=2,h=2,y=3", "EINVAL: destination rectangle out of bounds"},
        {"a=c,i=3,r=1,c=2,w=1,X=4", "EINVAL: source rectangle out of bounds"},
        {"a=c,i=3,r=1,c=1,w=2,h=2,x=1,y=1", "EINVAL: source and destination rectangles overlap"},
        {"a=c,i=3,r=2,c=2,w=2,h=2,X=1,Y=1", "EINVAL: source and destination rectangles overlap"},
        {"a=c,i=3,r=1,c=1,w=1,h=1,x=1,Y=1", ""}, // same frame, apart
        {"a=c,i=3,r=2,c=1,w=1,h=1,x=3,y=3", ""},
    };
    for (const auto &c : cases) {
        FakeStore store;
        FakeImage img;
        img.id_ = 3;
        img.width_ = 4;
        img.height_ = 4;
        // Frame 3 is there but empty, so it has to be refused as a source just like frame 4, which
        // doesn't exist.
        img.frames = {FakeImage::frame(4, 4, 10), FakeImage::frame(4, 4, 20), {}};
        store.add(img, 5);
        const Executed r = execute(store, c.body);
        ASSERT_TRUE(r.response) << c.body;
        if (c.message.empty()) {
            EXPECT_EQ(r.reply, "ESC_Gi=3;OKESC\\") << c.body;
            EXPECT_EQ(store.change_counter, 1u) << c.body;
        } else {
            // Compares the message and not the reply, because the row without id or number sends
            // none.
            EXPECT_EQ(r.response->message, c.message) << c.body;
            EXPECT_EQ(store.change_counter, 0u) << c.body;
            // Conversion would be recorded, so an empty list shows that it waits until the checks
            // have passed.
            EXPECT_TRUE(store.calls.empty()) << c.body;
        }
    }
}

TEST(KittyExecution, CompositionComposesAndReportsTheFoundImage) {
    FakeStore store;
    FakeImage img;
    img.id_ = 3;
    img.width_ = 2;
    img.height_ = 2;
    img.frames = {FakeImage::frame(2, 2, 10), FakeImage::frame(2, 2, 20)};
    // Frame 2 is the one shown, so writing to frame 1 must not mark the image changed.
    img.current = 1;
    store.add(img, 5);
    // Found by number: the reply names the image's own id as well.
    const Executed r = execute(store, "a=c,I=5,r=2,c=1,w=1,h=1,X=1,Y=1,C=1");
    EXPECT_EQ(r.reply, "ESC_Gi=3,I=5;OKESC\\");
    EXPECT_EQ(joined(store.calls), "convert"); // frame 1 is not the one shown
    EXPECT_EQ(img.frames[0][0], 20);           // (1,1) of frame 2 onto (0,0) of frame 1
    // Byte 4 is the red of pixel (1,0), just outside the 1 × 1 rectangle, so it keeps its 10.
    EXPECT_EQ(img.frames[0][4], 10);

    store.calls.clear();
    // Now the destination is the shown frame, so imageChanged follows the conversion.
    execute(store, "a=c,i=3,r=1,c=2,w=1,h=1,C=1");
    EXPECT_EQ(joined(store.calls), "convert | imageChanged");

    // Stays set for the rest of the test, so the last case also shows that incomplete data is
    // refused before conversion.
    store.convert_error = lib::Error::OutOfMemory;
    EXPECT_EQ(execute(store, "a=c,i=3,r=1,c=2,w=1,h=1").reply,
              "ESC_Gi=3;ENOMEM: out of memoryESC\\");

    FakeImage loading;
    loading.id_ = 4;
    loading.incomplete_ = true;
    loading.frames = {FakeImage::frame(2, 2, 1)};
    store.add(loading);
    // Source and destination are the same whole frame, which would otherwise count as overlapping,
    // so incompleteness has to be tested before overlap.
    EXPECT_EQ(execute(store, "a=c,i=4,r=1,c=1").reply,
              "ESC_Gi=4;EINVAL: image data incompleteESC\\");
}

TEST(KittyExecution, ReplyThatDoesNotFitIsDropped) {
    static const std::string long_message(1000, 'x');
    char buf[gc::kReplyBufferBytes + 1];
    gx::GraphicsResponse r{long_message, 4294967295u, 0, 4294967295u, 4294967295u};
    // "ESC_G" + three fields + ";" + message + "ESC\": 1,044 bytes.
    EXPECT_EQ(gx::reply(r, 0, buf), 0u);
    // The longest message that still fits with one ten-digit id: 3 bytes open the string, 12 hold
    // "i=4294967295", 1 is the semicolon and 2 close it, leaving 1,006.
    const std::string fits(1024 - 3 - 12 - 1 - 2, 'y');
    r = {fits, 4294967295u};
    EXPECT_EQ(gx::reply(r, 0, buf), 1024u);
    // The zero comes after the 1,024 reply bytes, in the extra byte of the buffer.
    EXPECT_EQ(buf[1024], 0);
}

} // namespace

} // namespace graphics_execute_test
