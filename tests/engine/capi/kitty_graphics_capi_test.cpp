// Kitty graphics through the exported interface only: the bytes a program
// writes go to rezeded_terminal_vt_write, the replies come back through a
// recording write-pty callback, and what the store holds is read back through
// the get keys (cursor, storage limit, image bytes of the memory statistics).
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <string_view>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "rezeded.h"
#include "support/kitty_payload.h"

namespace kitty_graphics_capi_test {

namespace {

using test_support::b64;
using test_support::zlib;

namespace fs = std::filesystem;

// One graphics string; a payload is base64-encoded unless `raw`.
std::string G(std::string_view keys, std::string_view payload = {}, bool raw = false) {
    // An empty payload adds no ';' at all, so G("a=p,i=9") ends right after its keys. The payload
    // is base64-encoded by default; `raw` is there for payloads that must reach the decoder as
    // they stand, such as the "!!!!" of the bad base64 case.
    std::string s = "\x1b_G" + std::string(keys);
    if (!payload.empty()) s += ";" + (raw ? std::string(payload) : b64(payload));
    return s + "\x1b\\";
}

// Counts bytes, not pixels. The images in these tests take 4 bytes per pixel, so px(4) fills a 1 ×
// 1 image and px(16) a 2 × 2 one, while px(3), px(5) and px(15) are wrong lengths on purpose.
std::string px(size_t n, char v = 'a') { return std::string(n, v); }

// A reply, as the program reads it.
std::string R(std::string_view ids_and_message) {
    // The framing is the one G() writes, but the text after the keys is plain, so expected
    // messages are compared without any base64 step.
    return "\x1b_G" + std::string(ids_and_message) + "\x1b\\";
}

// A terminal of 20 × 5 cells of 10 × 20 pixels that records every write-pty
// call as one reply.
class Host {
  public:
    // The userdata is this object's address, which onWritePty casts back to a Host, so the object
    // must stay where it was built. The resize repeats the same cell counts in order to give the
    // cells their pixel size.
    explicit Host(uint16_t cols = 20, uint16_t rows = 5) {
        EXPECT_EQ(rezeded_terminal_new(nullptr, &t_, cols, rows), REZEDED_RESULT_SUCCESS);
        EXPECT_EQ(rezeded_terminal_resize(t_, cols, rows, 10, 20), REZEDED_RESULT_SUCCESS);
        EXPECT_EQ(rezeded_terminal_set(t_, REZEDED_TERMINAL_SET_USERDATA, this), 0);
        EXPECT_EQ(rezeded_terminal_set(t_, REZEDED_TERMINAL_SET_WRITE_PTY,
                                       REZEDED_CALLBACK(&Host::onWritePty)),
                  0);
    }
    ~Host() { rezeded_terminal_free(t_); }
    // A copy would free the same terminal twice, and the terminal's userdata would still point at
    // the original object.
    Host(const Host &) = delete;
    Host &operator=(const Host &) = delete;

    void write(std::string_view s) {
        rezeded_terminal_vt_write(t_, reinterpret_cast<const uint8_t *>(s.data()), s.size());
    }
    // Cuts the input at every possible place, including between ESC and the byte after it and
    // inside numbers and base64 groups, so the parser has to carry its whole state from one write
    // to the next.
    void writeBytewise(std::string_view s) {
        for (size_t i = 0; i < s.size(); ++i)
            write(s.substr(i, 1));
    }
    // Joins the recorded replies in order with " | ", so that the number, order and text of the
    // replies are compared in one step. No reply at all gives an empty string, which is what a
    // silent command is expected to produce.
    std::string replies() const {
        std::string out;
        for (const auto &r : replies_)
            out += (out.empty() ? "" : " | ") + r;
        return out;
    }
    std::vector<std::string> &replyList() { return replies_; }
    // Column first, then row, both counted from 0: after "\x1b[2;4H", which names row 2 and column
    // 4 counted from 1, the result is "3,1".
    std::string cursor() {
        uint16_t x = 0, y = 0;
        EXPECT_EQ(rezeded_terminal_get(t_, REZEDED_TERMINAL_GET_CURSOR_X, &x), 0);
        EXPECT_EQ(rezeded_terminal_get(t_, REZEDED_TERMINAL_GET_CURSOR_Y, &y), 0);
        return std::to_string(x) + "," + std::to_string(y);
    }
    // The struct carries its own size, which is filled in before the call, as with the other sized
    // structs of this C interface.
    RezededMemoryStats stats() {
        RezededMemoryStats m{};
        m.size = sizeof m;
        EXPECT_EQ(rezeded_terminal_get(t_, REZEDED_TERMINAL_GET_MEMORY_STATS, &m), 0);
        return m;
    }
    // Covers the primary screen alone. A test that draws on the alternate screen has to read
    // alternate_image_bytes from stats() instead.
    uint64_t imageBytes() { return stats().primary_image_bytes; }
    // The value crosses the interface as an untyped pointer, so T must be exactly the type the key
    // expects. That is why callers write uint64_t{18} and not 18, whose int would be too narrow
    // for a 64-bit read. The result is returned, not checked here, so that a test can also expect
    // a refusal.
    template <typename T> int set(uint32_t key, const T &v) {
        return rezeded_terminal_set(t_, key, &v);
    }
    // The RezededBytes only borrows `dir` for the length of the call. An empty string still passes
    // a non-null value of length 0, which is a different setting from the null value that
    // KeysGateTheMedia passes to switch the medium off.
    int setTempDir(std::string_view dir) {
        const RezededBytes b{reinterpret_cast<const uint8_t *>(dir.data()), dir.size()};
        return set(REZEDED_TERMINAL_SET_KITTY_IMAGE_MEDIUM_TEMP_DIR, b);
    }
    RezededTerminal *get() { return t_; }

  private:
    // Each call becomes one entry, and the bytes are copied because the entry is read long after
    // the callback has returned. A reply split over two calls would therefore show up as two
    // entries and fail the comparison.
    static void onWritePty(RezededTerminal *, void *ud, const uint8_t *b, size_t n) {
        static_cast<Host *>(ud)->replies_.emplace_back(reinterpret_cast<const char *>(b), n);
    }
    RezededTerminal *t_ = nullptr;
    std::vector<std::string> replies_;
};

// An empty `cursor` means that the cursor is not checked, but an empty `replies` is a real
// expectation: the input must stay silent. `image_bytes` is signed so that -1 can stand for
// unchecked while 0 still means that nothing may be stored.
struct Case {
    const char *name;
    std::string input;
    std::string replies;
    std::string cursor = "";
    int64_t image_bytes = -1; // -1: not checked
};

// A display of a missing image, sent after every case: its answer shows the
// parser is back on the ground and the store still answers.
const std::string kProbe = G("a=p,i=77");
// The probe relies on no case storing an image with id 77; a new case must keep clear of that id.
const std::string kProbeReply = R("i=77;ENOENT: image not found");

// Each case on a fresh terminal, in one write and one byte per write.
void runCases(const std::vector<Case> &cases) {
    // Every run gets its own Host, so ids, stored images and pending chunks cannot leak from one
    // case into the next, nor from the whole write into the bytewise one. Replies, cursor and
    // bytes are checked before the probe, and the list is cleared so that the probe's answer is
    // compared alone. The probe carries no quiet key, and in some cases it follows a chunked load
    // that is still open.
    for (const auto &c : cases) {
        for (bool bytewise : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (bytewise ? " (byte per write)" : ""));
            Host h;
            bytewise ? h.writeBytewise(c.input) : h.write(c.input);
            EXPECT_EQ(h.replies(), c.replies);
            if (!c.cursor.empty()) {
                EXPECT_EQ(h.cursor(), c.cursor);
            }
            if (c.image_bytes >= 0) {
                EXPECT_EQ(h.imageBytes(), uint64_t(c.image_bytes));
            }
            h.replyList().clear();
            h.write(kProbe);
            EXPECT_EQ(h.replies(), kProbeReply);
        }
    }
}

// 2 × 2 pixels of 4 bytes, the full data for s=2,v=2.
const std::string k2x2 = px(16);
// Stores image 1 at a cost of 16 bytes. With q=2 it gives no answer, so a case that starts with it
// lists only the replies to what follows.
const std::string img1 = G("a=t,i=1,s=2,v=2,q=2", k2x2);

// Silence alone does not tell whether a command was dropped or ran without an id, so some cases
// add a second id. In "i=000000000005,I=3", skipping just the first pair would leave I=3 and an
// ENOENT naming it; the empty reply shows that the later pair went too. The limit lies between 11
// characters, which still parse to 5, and 12. The case starting with "i=3" has no action key and
// is stored like a transmission.
TEST(KittyGraphicsCapi, ParserStatesAndSkipping) {
    runCases({
        {"no ';': the last value is stored and the command runs", G("a=t,i=1"),
         R("i=1;EINVAL: dimensions required")},
        {"a lone G", G(""), ""},
        {"ending in a comma", G("a=p,i=9,"), ""},
        {"ending inside a key", G("a=p,i=9,xy"), ""},
        {"a two-letter key skips every later pair", G("a=p,ab=1,i=5"), ""},
        {"pairs before it are kept", G("a=p,i=5,ab=1"), R("i=5;ENOENT: image not found")},
        {"the payload starts after the ';' of a skipped pair", G("i=3,s=1,v=1,ab=1", px(4)),
         R("i=3;OK"), "", 4},
        {"a value of 11 characters", G("a=p,i=00000000005"), R("i=5;ENOENT: image not found")},
        {"a value of 12 characters is skipped with what follows", G("a=p,i=000000000005,I=3"), ""},
        {"a key of 12 characters", G("a=p,abcdefghijkl=1,i=5"), ""},
        {"an unknown key letter is ignored", G("a=p,i=5,%=3"), R("i=5;ENOENT: image not found")},
    });
}

// Pins the number syntax at its edges. Unsigned values reach 4294967295, and signed ones run from
// -2147483648 to 2147483647. An id of 0 counts as no id, so "i=-0,I=3" is answered with I=3 only.
// A '_' is accepted between digits but not first, last, doubled or straight after a sign. A single
// letter stands for its character code, so "i=x" is image 120.
TEST(KittyGraphicsCapi, Numbers) {
    runCases({
        {"largest id", G("a=p,i=4294967295"), R("i=4294967295;ENOENT: image not found")},
        {"id overflow", G("a=p,i=4294967296"), ""},
        {"-0 is 0", G("a=p,i=-0,I=3"), R("I=3;ENOENT: image not found")},
        {"negative unsigned", G("a=p,i=-1"), ""},
        {"separators", G("a=p,i=1_000"), R("i=1000;ENOENT: image not found")},
        {"leading separator", G("a=p,i=_1"), ""},
        {"trailing separator", G("a=p,i=1_"), ""},
        {"double separator", G("a=p,i=1__0"), ""},
        {"separator after a sign", G("a=p,i=+_1"), ""},
        {"plus", G("a=p,i=+7"), R("i=7;ENOENT: image not found")},
        {"empty value", G("a=p,i=,I=3"), ""},
        {"one letter is its code", G("a=p,i=x"), R("i=120;ENOENT: image not found")},
        {"signed z", G("a=p,i=9,z=-5"), R("i=9;ENOENT: image not found")},
        {"z below i32", G("a=p,i=9,z=-2147483649"), ""},
        {"z above i32", G("a=p,i=9,z=2147483648"), ""},
        {"signed H and V", G("a=p,i=9,H=-2147483648,V=-1"), R("i=9;ENOENT: image not found")},
        {"a sign on an unsigned key", G("a=p,i=9,c=-3"), ""},
    });
}

// An action or medium may be given as its character code: 116 is 't' and 100 is 'd'. Unknown
// actions, media, compressions and delete selectors are silent even with an id present, whereas an
// unknown format is answered. The zlib cases separate two failures: a damaged or cut stream fails
// to decompress, while one that inflates cleanly to 15 bytes instead of 16 is reported as invalid
// data.
TEST(KittyGraphicsCapi, ActionsMediaAndQuiet) {
    runCases({
        {"action and medium by their codes", G("a=116,t=100,i=3,s=1,v=1", px(4)), R("i=3;OK"), "",
         4},
        {"unknown action", G("a=x,i=3"), ""},
        {"unknown medium", G("a=t,t=x,i=3,s=1,v=1", px(4)), "", "", 0},
        {"compression other than z", G("a=t,o=y,i=3,s=1,v=1", px(4)), "", "", 0},
        {"unknown delete selector", img1 + G("a=d,d=k,i=1"), "", "", 16},
        {"unknown format", G("a=t,f=8,i=3,s=1,v=1", px(4)), R("i=3;EINVAL: unsupported format"), "",
         0},
        {"png, direct", G("a=T,i=31,f=100", px(8)), R("i=31;EINVAL: unsupported format")},
        {"bad base64", G("a=t,i=3,s=1,v=1", "!!!!", true), "", "", 0},
        {"id and number", G("i=1,I=2"),
         R("i=1,I=2;EINVAL: image ID and number are mutually exclusive")},
        {"id and number, delete", G("a=d,i=1,I=2"),
         R("i=1,I=2;EINVAL: image ID and number are mutually exclusive")},
        {"q=7 is quiet 2", G("a=p,i=5,q=7"), ""},
        {"q=1 answers failures", G("a=p,i=5,q=1"), R("i=5;ENOENT: image not found")},
        {"q=1 hides success", G("a=t,i=5,s=1,v=1,q=1", px(4)), "", "", 4},
        {"q=2 hides failures", G("a=t,i=5,s=1,v=1,q=2", px(3)), "", "", 0},
        {"a delete never answers", img1 + G("a=d,d=I,i=1"), "", "", 0},
        {"a delete of nothing never answers", G("a=d,d=i,i=4"), ""},
        {"a query without an id never answers", G("a=q,I=3,s=1,v=1", px(4)), ""},
        {"a query stores nothing", G("a=q,i=4,s=1,v=1", px(4)), R("i=4;OK"), "", 0},
        {"a failing query", G("a=q,i=4,s=1,v=1", px(5)), R("i=4;EINVAL: invalid data"), "", 0},
        {"zlib", G("a=t,i=6,s=2,v=2,o=z", zlib(k2x2)), R("i=6;OK"), "", 16},
        {"zlib corrupt", G("a=t,i=6,s=2,v=2,o=z", "\x78\x9c\xff\xff\xff"),
         R("i=6;EINVAL: decompression failed"), "", 0},
        {"zlib truncated", G("a=t,i=6,s=2,v=2,o=z", zlib(px(16, 'q')).substr(0, 6)),
         R("i=6;EINVAL: decompression failed"), "", 0},
        {"zlib of the wrong length", G("a=t,i=6,s=2,v=2,o=z", zlib(px(15))),
         R("i=6;EINVAL: invalid data"), "", 0},
    });
}

// Nothing is charged to the store until the last chunk arrives. A continuing chunk carries only m
// and perhaps q, so it belongs to whichever load is pending; once a file transmission has
// abandoned that load, the same "m=0" chunk has nothing to finish and stays silent. In the lowest
// free id case, 1 and 2 are taken, so I=7 gets id 3 and the store holds 16 + 4 + 4 = 24 bytes.
TEST(KittyGraphicsCapi, ChunksAndIds) {
    // The first half of a 16-byte image; a chunk of px(8) with m=0 completes it.
    const std::string first = G("a=t,i=9,s=2,v=2,m=1", px(8));
    runCases({
        {"answered by the last chunk", first + G("m=0", px(8)), R("i=9;OK"), "", 16},
        {"the first chunk answers nothing", first, "", "", 0},
        {"sent again: replaced", first + G("m=0", px(8)) + G("a=t,i=9,s=1,v=1", px(4)),
         R("i=9;OK") + " | " + R("i=9;OK"), "", 4},
        {"number only: lowest free id",
         img1 + G("a=t,i=2,s=1,v=1,q=2", px(4)) + G("a=t,I=7,s=1,v=1", px(4)), R("i=3,I=7;OK"), "",
         24},
        {"no ids: silent", G("a=t,s=1,v=1", px(4)), "", "", 4},
        {"a chunked load by number", G("a=t,I=3,s=1,v=1,m=1", px(2)) + G("m=0", px(2)),
         R("i=1,I=3;OK"), "", 4},
        {"quiet 1 on the last chunk hides success", first + G("m=0,q=1", px(8)), "", "", 16},
        {"a file transmission abandons the pending load",
         first + G("a=t,i=3,t=f", "/nonexistent") + G("m=0", px(8)),
         R("i=3;EINVAL: unsupported medium"), "", 0},
        // One string of 21,848 bytes: the write is cut into slices inside it.
        {"a string across write slices", G("a=t,i=4,s=64,v=64", px(64 * 64 * 4)), R("i=4;OK"), "",
         64 * 64 * 4},
    });
}

// The cursor starts at 0,0. A display of 3 columns and 3 rows leaves it just right of the image on
// the image's last row, at "3,2". With 20 columns there is no cell to the right, so it goes to
// column 0 of the row below, "0,3". C=1, a virtual placement and a placement relative to a parent
// leave the cursor alone.
TEST(KittyGraphicsCapi, PlacementsAndCursor) {
    runCases({
        {"C=1 keeps the cursor", img1 + "\x1b[2;4H" + G("a=p,i=1,c=3,r=3,C=1"), R("i=1;OK"), "3,1"},
        {"3 rows before the last column", img1 + G("a=p,i=1,c=3,r=3"), R("i=1;OK"), "3,2"},
        {"3 rows reaching the last column", img1 + G("a=p,i=1,c=20,r=3"), R("i=1;OK"), "0,3"},
        {"transmit and display", G("a=T,i=2,s=2,v=2,c=2,r=2", k2x2), R("i=2;OK"), "2,1", 16},
        {"virtual with a parent", img1 + G("a=p,i=1,U=1,P=2"),
         R("i=1;EINVAL: virtual placement cannot refer to a parent"), "0,0"},
        {"parent image missing", img1 + G("a=p,i=1,p=2,P=5"),
         R("i=1,p=2;ENOPARENT: parent image not found")},
        {"relative to a parent: no cursor move",
         img1 + G("a=p,i=1,p=1,C=1,q=2") + G("a=p,i=1,p=2,P=1,Q=1,H=-1,V=2"), R("i=1,p=2;OK"),
         "0,0"},
        {"no ids: silent", img1 + G("a=p,p=3"), "", "0,0"},
    });
}

TEST(KittyGraphicsCapi, ParentChainDepth) {
    // Image 1's placement is on a cell; image k's hangs from image k - 1's.
    std::string chain = G("a=t,i=1,s=1,v=1,q=2", px(4)) + G("a=p,i=1,p=1,C=1,q=2");
    // Builds images 2 to 9, each with a placement 1 hanging from the image before it. Only image 1
    // sits on a cell, so the placement of image k has k - 1 parent-relative placements in its
    // chain, itself included.
    for (int k = 2; k <= 9; ++k)
        chain += G("a=t,i=" + std::to_string(k) + ",s=1,v=1,q=2", px(4)) +
                 G("a=p,i=" + std::to_string(k) + ",p=1,P=" + std::to_string(k - 1) + ",q=2");
    // A child of image 9 has the placements of images 2 to 9 above it, which is eight and too
    // deep; a child of image 8 has seven and is accepted. Placing image 2 again with U=1 and no
    // parent takes it out of the count, so image 9 then leads through only seven, images 3 to 9.
    // The cycle comes from hanging image 1 under image 3, whose chain already runs through 2 to 1.
    runCases({
        {"eight parent-relative above", chain + G("a=p,i=1,p=7,P=9"),
         R("i=1,p=7;ETOODEEP: parent chain too deep")},
        {"seven parent-relative above", chain + G("a=p,i=1,p=7,P=8"), R("i=1,p=7;OK")},
        {"one of the eight anchored", chain + G("a=p,i=2,p=1,U=1,q=2") + G("a=p,i=1,p=7,P=9"),
         R("i=1,p=7;OK")},
        {"a cycle", chain + G("a=p,i=1,p=1,P=3,Q=1"),
         R("i=1,p=1;ECYCLE: parent chain creates a cycle")},
    });
}

// A new frame costs the whole 2 × 2 canvas, 16 bytes, even when only one pixel is sent, so one
// added frame gives 32 and two give 48; editing the root frame adds nothing. In a composition r is
// the source frame and c the destination, X,Y the source corner and x,y the destination corner.
// Thus x=1,w=2 ends at column 3 of a 2-pixel canvas, and 4294967295 + 1 would be 0 in 32 bits but
// must still be refused.
TEST(KittyGraphicsCapi, FramesControlAndComposition) {
    // Gives image 1 a second frame without an answer, for the cases that need a frame 2 to control
    // or compose from.
    const std::string frame = G("a=f,i=1,s=2,v=2,q=2", k2x2);
    runCases({
        // Frames are charged to the store: a new one adds its canvas.
        {"a new frame", img1 + G("a=f,i=1,s=2,v=2", k2x2), R("i=1;OK"), "", 32},
        {"r=1 edits the root frame", img1 + G("a=f,i=1,r=1,s=1,v=1", px(4)), R("i=1,r=1;OK"), "",
         16},
        {"r past frames + 2 appends", img1 + G("a=f,i=1,r=5,s=1,v=1", px(4)), R("i=1,r=5;OK"), "",
         32},
        {"z=0 and z=-1", img1 + G("a=f,i=1,z=0,s=1,v=1", px(4)) + G("a=f,i=1,z=-1,s=1,v=1", px(4)),
         R("i=1;OK") + " | " + R("i=1;OK"), "", 48},
        {"no ids", img1 + G("a=f,s=2,v=2", k2x2), "", "", 16},
        {"unknown image", G("a=f,i=3,s=2,v=2", k2x2), R("i=3;ENOENT: image not found")},
        {"short frame", img1 + G("a=f,i=1,s=2,v=2", px(15)), R("i=1;ENODATA: insufficient data"),
         "", 16},
        {"larger than the image", img1 + G("a=f,i=1,s=3,v=1", px(12)),
         R("i=1;EINVAL: frame dimensions exceed image")},
        {"missing base frame", img1 + G("a=f,i=1,c=3,s=1,v=1", px(4)),
         R("i=1;EINVAL: base frame not found")},
        {"control is never answered", img1 + frame + G("a=a,i=1,s=3,c=2,r=1,z=90,v=3"), "", "", 32},
        {"control without ids", G("a=a,s=3"), ""},
        {"control of a missing image", G("a=a,i=5,s=3"), R("i=5;ENOENT: image not found")},
        {"compose", img1 + frame + G("a=c,i=1,r=2,c=1,w=1,h=1"), R("i=1;OK"), "", 32},
        {"compose onto itself, overlapping", img1 + G("a=c,i=1,r=1,c=1,w=1,h=1"),
         R("i=1;EINVAL: source and destination rectangles overlap")},
        {"compose onto itself, apart", img1 + G("a=c,i=1,r=1,c=1,x=1,w=1,h=2"), R("i=1;OK")},
        {"compose from a missing frame", img1 + G("a=c,i=1,r=2,c=1"),
         R("i=1;ENOENT: source frame not found")},
        {"compose onto a missing frame", img1 + G("a=c,i=1,r=1,c=0"),
         R("i=1;ENOENT: destination frame not found")},
        {"destination out of bounds", img1 + frame + G("a=c,i=1,r=2,c=1,x=1,w=2"),
         R("i=1;EINVAL: destination rectangle out of bounds")},
        {"source out of bounds", img1 + frame + G("a=c,i=1,r=2,c=1,Y=2,h=1"),
         R("i=1;EINVAL: source rectangle out of bounds")},
        // Sums that wrap in 32 bits are still out of bounds.
        {"destination wrapping", img1 + frame + G("a=c,i=1,r=2,c=1,x=4294967295,w=1"),
         R("i=1;EINVAL: destination rectangle out of bounds")},
        {"source wrapping", img1 + frame + G("a=c,i=1,r=2,c=1,X=4294967295,w=1"),
         R("i=1;EINVAL: source rectangle out of bounds")},
        {"frame position wrapping", img1 + G("a=f,i=1,x=4294967295,y=4294967295,s=1,v=1", px(4)),
         R("i=1;OK"), "", 32},
        {"compose without ids", img1 + G("a=c,r=1,c=1"), ""},
    });
}

// --- Set keys 16 to 19 and the memory statistics ---------------------------

TEST(KittyGraphicsCapi, StorageLimitAndImageBytes) {
    // Walks one terminal through successive limits, so each step depends on what the step before
    // left in the store. The two images cost 16 + 4 = 20 bytes.
    Host h;
    uint64_t limit = 0;
    ASSERT_EQ(rezeded_terminal_get(h.get(), REZEDED_TERMINAL_GET_KITTY_IMAGE_STORAGE_LIMIT, &limit),
              0);
    EXPECT_EQ(limit, 10'000'000u);
    h.write(img1 + G("a=t,i=2,s=1,v=1,q=2", px(4)));
    EXPECT_EQ(h.imageBytes(), 20u);
    auto m = h.stats();
    EXPECT_EQ(m.valid, true);
    EXPECT_EQ(m.alternate_image_bytes, 0u);

    // A smaller limit evicts the older image.
    EXPECT_EQ(h.set(REZEDED_TERMINAL_SET_KITTY_IMAGE_STORAGE_LIMIT, uint64_t{18}), 0);
    // 20 bytes exceed the limit of 18; dropping image 1, the older, leaves the 4 bytes of image 2.
    EXPECT_EQ(h.imageBytes(), 4u);
    h.write(G("a=p,i=1") + G("a=p,i=2,C=1"));
    EXPECT_EQ(h.replies(), R("i=1;ENOENT: image not found") + " | " + R("i=2;OK"));
    h.replyList().clear();
    // An image above the limit cannot be stored.
    h.write(G("a=t,i=3,s=3,v=2", px(24)));
    // 3 × 2 pixels take 24 bytes, more than the whole limit of 18, so no eviction could make room.
    EXPECT_EQ(h.replies(), R("i=3;ENOMEM: out of memory"));
    h.replyList().clear();

    // Limit 0 drops every command and every image.
    EXPECT_EQ(h.set(REZEDED_TERMINAL_SET_KITTY_IMAGE_STORAGE_LIMIT, uint64_t{0}), 0);
    EXPECT_EQ(h.imageBytes(), 0u);
    // With a limit above 0 each of these three would be answered: a missing image, two exclusive
    // ids and a valid query. The empty reply therefore shows that the commands are dropped, not
    // merely that nothing is stored.
    h.write(G("a=p,i=9") + G("i=1,I=2") + G("a=q,i=1,s=1,v=1", px(4)));
    EXPECT_EQ(h.replies(), "");

    // Null: the default again.
    EXPECT_EQ(
        rezeded_terminal_set(h.get(), REZEDED_TERMINAL_SET_KITTY_IMAGE_STORAGE_LIMIT, nullptr), 0);
    ASSERT_EQ(rezeded_terminal_get(h.get(), REZEDED_TERMINAL_GET_KITTY_IMAGE_STORAGE_LIMIT, &limit),
              0);
    EXPECT_EQ(limit, 10'000'000u);
    // Storing again after the reset shows that a limit of 0 is not permanent: commands run once
    // more and the image is charged its 16 bytes.
    h.write(img1);
    EXPECT_EQ(h.imageBytes(), 16u);
}

// The settings are changed before the first switch to the alternate screen, so what is read there
// has to come from the primary one. The limit of 20 is high enough to keep the 16 bytes of image
// 1.
TEST(KittyGraphicsCapi, AlternateScreenImagesAndSettings) {
    Host h;
    h.write(img1);
    // The alternate screen, created now, takes the active screen's settings.
    EXPECT_EQ(h.set(REZEDED_TERMINAL_SET_KITTY_IMAGE_STORAGE_LIMIT, uint64_t{20}), 0);
    EXPECT_EQ(h.set(REZEDED_TERMINAL_SET_KITTY_IMAGE_MEDIUM_FILE, true), 0);
    h.write("\x1b[?1049h");
    uint64_t limit = 0;
    bool file = false;
    ASSERT_EQ(rezeded_terminal_get(h.get(), REZEDED_TERMINAL_GET_KITTY_IMAGE_STORAGE_LIMIT, &limit),
              0);
    ASSERT_EQ(rezeded_terminal_get(h.get(), REZEDED_TERMINAL_GET_KITTY_IMAGE_MEDIUM_FILE, &file),
              0);
    EXPECT_EQ(limit, 20u);
    EXPECT_TRUE(file);

    // Both screens now hold an image 1, of 16 and 4 bytes, which shows that each screen has its
    // own store and its own ids.
    h.write(G("a=t,i=1,s=1,v=1", px(4)));
    EXPECT_EQ(h.replies(), R("i=1;OK"));
    auto m = h.stats();
    EXPECT_EQ(m.primary_image_bytes, 16u);
    EXPECT_EQ(m.alternate_image_bytes, 4u);

    // Set keys now reach both screens.
    EXPECT_EQ(h.set(REZEDED_TERMINAL_SET_KITTY_IMAGE_STORAGE_LIMIT, uint64_t{10}), 0);
    m = h.stats();
    EXPECT_EQ(m.primary_image_bytes, 0u);
    EXPECT_EQ(m.alternate_image_bytes, 4u);
    // Changed on the alternate screen and read after leaving it, so the value comes from the
    // primary screen.
    EXPECT_EQ(h.set(REZEDED_TERMINAL_SET_KITTY_IMAGE_MEDIUM_FILE, false), 0);
    h.write("\x1b[?1049l");
    ASSERT_EQ(rezeded_terminal_get(h.get(), REZEDED_TERMINAL_GET_KITTY_IMAGE_MEDIUM_FILE, &file),
              0);
    EXPECT_FALSE(file);
}

// --- Media ----------------------------------------------------------------

class KittyGraphicsCapiMedia : public testing::Test {
  protected:
    // Makes one directory under /tmp, which the terminal accepts for temporary files by default,
    // and one under /var/tmp, which it accepts only once it is set. mkdtemp writes the final name
    // into its argument, hence the local arrays. The process id in the shared memory prefix keeps
    // test processes running at the same time apart.
    void SetUp() override {
        char tmpl[] = "/tmp/vd-capi-kitty-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        tmp_ = tmpl;
        char other[] = "/var/tmp/vd-capi-kitty-XXXXXX";
        ASSERT_NE(::mkdtemp(other), nullptr);
        other_ = other;
        shm_prefix_ = "/vd-capi-kitty-" + std::to_string(::getpid()) + "-";
    }
    // Many of the files and objects are already gone because the terminal removes what it reads.
    // The error_code overloads and the unchecked shm_unlink let the cleanup pass over them.
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(tmp_, ec);
        fs::remove_all(other_, ec);
        for (const auto &n : shm_names_)
            ::shm_unlink(n.c_str());
    }
    static void writeFile(const fs::path &p, std::string_view bytes) {
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement, before the terminal can be told to read it.
        std::ofstream(p, std::ios::binary).write(bytes.data(), std::streamsize(bytes.size()));
    }
    // The name is recorded before the object is created, so TearDown removes it even when a later
    // check fails. Empty `bytes` skip the write and leave an object of size 0, which the "size 0"
    // case needs. The returned name starts with '/', so "/dev/shm" + name is its path.
    std::string makeShm(const std::string &suffix, std::string_view bytes) {
        const std::string name = shm_prefix_ + suffix;
        shm_names_.push_back(name);
        int fd = ::shm_open(name.c_str(), O_CREAT | O_RDWR | O_TRUNC, 0600);
        EXPECT_GE(fd, 0);
        if (!bytes.empty()) {
            EXPECT_EQ(::write(fd, bytes.data(), bytes.size()), ssize_t(bytes.size()));
        }
        ::close(fd);
        return name;
    }
    // Writes on another thread; a write still running after 20 s fails the
    // test, and opening `fifo` for writing then lets a blocked open return.
    static void writePromptly(Host &h, const std::string &s, const fs::path &fifo) {
        // The lambda uses `h` by reference on the other thread, so the caller must not touch the
        // Host until fut.get() has returned.
        const auto start = std::chrono::steady_clock::now();
        auto fut = std::async(std::launch::async, [&] { h.write(s); });
        if (fut.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
            ADD_FAILURE() << "the write blocked";
            // A reader blocked in open() waits for a writer, and this open provides one.
            // O_NONBLOCK makes it fail at once, instead of hanging the test as well, when nobody
            // is reading.
            int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
            if (fd >= 0) ::close(fd);
        }
        fut.get();
        // A stricter bound than the wait above: a write that finishes after 5 s but within 20 s
        // did not hang, yet still fails here.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    }
    // The empty directory enables the temporary file medium with just the standard directories, so
    // files in `other_` are still refused.
    static void allMedia(Host &h) {
        EXPECT_EQ(h.set(REZEDED_TERMINAL_SET_KITTY_IMAGE_MEDIUM_FILE, true), 0);
        EXPECT_EQ(h.set(REZEDED_TERMINAL_SET_KITTY_IMAGE_MEDIUM_SHM, true), 0);
        EXPECT_EQ(h.setTempDir(""), 0);
    }

    fs::path tmp_;
    fs::path other_;
    std::string shm_prefix_;
    std::vector<std::string> shm_names_;
};

// Sends the same three commands first with the media off, then on, then with two of them off
// again. Besides the replies it checks the sources themselves, since a refused command must leave
// them in place while an accepted one removes the temporary file and the shared memory object.
TEST_F(KittyGraphicsCapiMedia, KeysGateTheMedia) {
    const fs::path file = tmp_ / "img.rgba";
    writeFile(file, k2x2);
    const fs::path temp = tmp_ / "tty-graphics-protocol-gate";
    const std::string shm = makeShm("gate", k2x2);
    const std::string by_file = G("a=t,i=1,s=2,v=2,t=f", file.string());
    const std::string by_temp = G("a=t,i=2,s=2,v=2,t=t", temp.string());
    const std::string by_shm = G("a=t,i=3,s=2,v=2,t=s", shm);
    Host h;
    // Starts as 1 so that the 0 read back has to come from the call.
    uint8_t on = 1;
    RezededBytes dir{};
    ASSERT_EQ(rezeded_terminal_get(h.get(), REZEDED_TERMINAL_GET_KITTY_IMAGE_MEDIUM_SHM, &on), 0);
    EXPECT_EQ(on, 0);
    ASSERT_EQ(rezeded_terminal_get(h.get(), REZEDED_TERMINAL_GET_KITTY_IMAGE_MEDIUM_TEMP_DIR, &dir),
              0);
    EXPECT_NE(dir.ptr, nullptr);
    EXPECT_EQ(dir.len, 0u);

    // Off by default: refused, nothing read or removed.
    writeFile(temp, k2x2);
    h.write(by_file + by_temp + by_shm);
    EXPECT_EQ(h.replies(), R("i=1;EINVAL: unsupported medium") + " | " +
                               R("i=2;EINVAL: unsupported medium") + " | " +
                               R("i=3;EINVAL: unsupported medium"));
    EXPECT_TRUE(fs::exists(temp));
    EXPECT_TRUE(fs::exists("/dev/shm" + shm));
    h.replyList().clear();

    allMedia(h);
    h.write(by_file + by_temp + by_shm);
    EXPECT_EQ(h.replies(), R("i=1;OK") + " | " + R("i=2;OK") + " | " + R("i=3;OK"));
    // Three images of 16 bytes each.
    EXPECT_EQ(h.imageBytes(), 48u);
    EXPECT_TRUE(fs::exists(file)); // the file medium never deletes
    EXPECT_FALSE(fs::exists(temp));
    EXPECT_FALSE(fs::exists("/dev/shm" + shm));
    h.replyList().clear();

    // Off again; a null temporary directory refuses the medium again.
    EXPECT_EQ(rezeded_terminal_set(h.get(), REZEDED_TERMINAL_SET_KITTY_IMAGE_MEDIUM_FILE, nullptr),
              0);
    EXPECT_EQ(
        rezeded_terminal_set(h.get(), REZEDED_TERMINAL_SET_KITTY_IMAGE_MEDIUM_TEMP_DIR, nullptr),
        0);
    // The accepted transmission deleted this file, so it is written again; otherwise the check
    // that it survives the refusal would have nothing to look at.
    writeFile(temp, k2x2);
    h.write(by_file + by_temp);
    EXPECT_EQ(h.replies(),
              R("i=1;EINVAL: unsupported medium") + " | " + R("i=2;EINVAL: unsupported medium"));
    EXPECT_TRUE(fs::exists(temp));
}

TEST_F(KittyGraphicsCapiMedia, TemporaryDirectorySetting) {
    // The directory is copied: the caller's buffer is gone before it is used.
    Host h;
    {
        std::string dir = other_.string();
        EXPECT_EQ(h.setTempDir(dir), 0);
        // Overwrites the caller's buffer before freeing it, so a terminal that had kept the
        // pointer would read a path of 'x' characters.
        dir.assign(dir.size(), 'x');
    }
    RezededBytes got{};
    ASSERT_EQ(rezeded_terminal_get(h.get(), REZEDED_TERMINAL_GET_KITTY_IMAGE_MEDIUM_TEMP_DIR, &got),
              0);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(got.ptr), got.len), other_.string());

    const fs::path in_other = other_ / "tty-graphics-protocol-1";
    writeFile(in_other, k2x2);
    h.write(G("a=t,i=1,s=2,v=2,t=t", in_other.string()));
    EXPECT_EQ(h.replies(), R("i=1;OK"));
    EXPECT_FALSE(fs::exists(in_other));
    h.replyList().clear();

    // An empty directory adds none: only the standard ones remain.
    EXPECT_EQ(h.setTempDir(""), 0);
    // The earlier transmission removed the file. The same path that was accepted a moment ago is
    // now refused, so the directory setting alone made the difference.
    writeFile(in_other, k2x2);
    h.write(G("a=t,i=2,s=2,v=2,t=t", in_other.string()));
    EXPECT_EQ(h.replies(), R("i=2;EINVAL: temporary file not in temp dir"));
    EXPECT_TRUE(fs::exists(in_other));

    // 1,025 bytes are refused with -1 and keep the setting.
    EXPECT_EQ(h.setTempDir(std::string(1025, 'd')), REZEDED_RESULT_OUT_OF_MEMORY);
    // 1,024 bytes is the longest directory accepted, and the length read back shows that it was
    // not cut short.
    EXPECT_EQ(h.setTempDir(std::string(1024, 'd')), 0);
    ASSERT_EQ(rezeded_terminal_get(h.get(), REZEDED_TERMINAL_GET_KITTY_IMAGE_MEDIUM_TEMP_DIR, &got),
              0);
    EXPECT_EQ(got.len, 1024u);
}

// Runs each path on a fresh terminal with all media on, checking the reply, the bytes stored and
// which files remain. A temporary file with the right name and place is deleted even when its
// content is then rejected, as with the short file and the FIFO; one refused for its name or
// directory is kept. The cases share the files made here, so each file that is deleted may serve
// only one case.
TEST_F(KittyGraphicsCapiMedia, FilesAndTemporaryFiles) {
    const fs::path fifo = tmp_ / "pipe";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const fs::path temp_fifo = tmp_ / "tty-graphics-protocol-fifo";
    ASSERT_EQ(::mkfifo(temp_fifo.c_str(), 0600), 0);
    writeFile(tmp_ / "x.rgba", k2x2);
    writeFile(tmp_ / "tty-graphics-protocol-short", k2x2);
    writeFile(tmp_ / "tty-graphics-protocol-ok", k2x2);
    writeFile(tmp_ / "tty-graphics-protocol-target", k2x2);
    writeFile(other_ / "tty-graphics-protocol-out", k2x2);
    // The link's own path lies outside the temporary directories and lacks the required name. The
    // case is accepted because of the file it leads to.
    fs::create_symlink(tmp_ / "tty-graphics-protocol-target", other_ / "link");
    fs::create_symlink("/dev/zero", tmp_ / "tty-graphics-protocol-zero");
    struct MediaCase {
        const char *name;
        std::string keys;
        fs::path path;
        std::string reply;
        // Paths that must be absent and paths that must still be there after the write.
        std::vector<fs::path> gone, kept;
    };
    const std::vector<MediaCase> cases = {
        {"named right",
         "t=t",
         tmp_ / "tty-graphics-protocol-ok",
         "OK",
         {tmp_ / "tty-graphics-protocol-ok"},
         {}},
        {"named wrong",
         "t=t",
         tmp_ / "x.rgba",
         "EINVAL: temporary file not named correctly",
         {},
         {tmp_ / "x.rgba"}},
        {"outside the temporary directories",
         "t=t",
         other_ / "tty-graphics-protocol-out",
         "EINVAL: temporary file not in temp dir",
         {},
         {other_ / "tty-graphics-protocol-out"}},
        // Only the file the link leads to is deleted, never the link.
        {"a link outside /tmp to a file in /tmp",
         "t=t",
         other_ / "link",
         "OK",
         {tmp_ / "tty-graphics-protocol-target"},
         {other_ / "link"}},
        {"shorter than S",
         "t=t,S=32",
         tmp_ / "tty-graphics-protocol-short",
         "EINVAL: invalid data",
         {tmp_ / "tty-graphics-protocol-short"},
         {}},
        {"a FIFO", "t=f", fifo, "EINVAL: invalid data", {}, {fifo}},
        {"a FIFO named as a temporary file",
         "t=t",
         temp_fifo,
         "EINVAL: invalid data",
         {temp_fifo},
         {}},
        {"/dev/zero", "t=f", "/dev/zero", "EINVAL: invalid data", {}, {}},
        {"a temporary name for /dev/zero",
         "t=t",
         tmp_ / "tty-graphics-protocol-zero",
         "EINVAL: invalid data",
         {},
         {tmp_ / "tty-graphics-protocol-zero"}},
        {"/proc", "t=f", "/proc/self/status", "EINVAL: invalid data", {}, {}},
        {"missing", "t=f", tmp_ / "missing", "EINVAL: invalid data", {}, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Host h;
        allMedia(h);
        writePromptly(h, G("a=t,i=1,s=2,v=2," + c.keys, c.path.string()), fifo);
        EXPECT_EQ(h.replies(), R("i=1;" + c.reply));
        EXPECT_EQ(h.imageBytes(), c.reply == "OK" ? 16u : 0u);
        for (const auto &p : c.gone) {
            // symlink_status looks at the link itself. In the link case the target has been
            // deleted, so a plain fs::exists would follow the dangling link and report the kept
            // link as missing.
            EXPECT_FALSE(fs::exists(fs::symlink_status(p))) << p;
        }
        for (const auto &p : c.kept) {
            EXPECT_TRUE(fs::exists(fs::symlink_status(p))) << p;
        }
    }

    // A query reads a temporary file like a transmission: deleted, not stored.
    Host h;
    allMedia(h);
    const fs::path q = tmp_ / "tty-graphics-protocol-query";
    writeFile(q, k2x2);
    h.write(G("a=q,i=5,s=2,v=2,t=t", q.string()));
    EXPECT_EQ(h.replies(), R("i=5;OK"));
    EXPECT_EQ(h.imageBytes(), 0u);
    EXPECT_FALSE(fs::exists(q));
}

// Covers objects that open but hold no usable data, and names that cannot denote an object. An
// empty name adds no payload, so that case sends a command without any ';'.
TEST_F(KittyGraphicsCapiMedia, SharedMemory) {
    const std::string fifo_name = shm_prefix_ + "fifo";
    const fs::path fifo = "/dev/shm" + fifo_name;
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Lets TearDown remove the FIFO through shm_unlink should the terminal leave it behind.
    shm_names_.push_back(fifo_name);
    struct ShmCase {
        const char *name;
        std::string object;
        std::string reply;
    };
    // The objects are created while this list is built, before the first case runs. Each serves a
    // single case, because the terminal unlinks an object it has been given even when the data
    // turns out to be invalid.
    const std::vector<ShmCase> cases = {
        {"16 bytes", makeShm("16", k2x2), "OK"},
        {"size 0", makeShm("empty", ""), "EINVAL: invalid data"},
        {"shorter than the image", makeShm("8", px(8)), "EINVAL: invalid data"},
        {"a FIFO", fifo_name, "EINVAL: invalid data"},
        {"the directory", ".", "EINVAL: invalid data"},
        {"empty name", "", "EINVAL: invalid data"},
        {"slash", "/", "EINVAL: invalid data"},
        {"256 bytes", std::string(256, 'n'), "EINVAL: invalid data"},
        {"an inner slash", "a/b", "EINVAL: invalid data"},
        {"missing", shm_prefix_ + "missing", "EINVAL: invalid data"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Host h;
        allMedia(h);
        writePromptly(h, G("a=t,i=1,s=2,v=2,t=s", c.object), fifo);
        EXPECT_EQ(h.replies(), R("i=1;" + c.reply));
        EXPECT_EQ(h.imageBytes(), c.reply == "OK" ? 16u : 0u);
        // Picks the names that denote a plain entry of /dev/shm. It leaves out "", "." and "/" by
        // length, the 256-character name by the upper bound and "a/b" by its inner slash; the
        // search starts at 1 because a normal name begins with '/'.
        if (c.object.size() > 1 && c.object.size() < 256 &&
            c.object.find('/', 1) == std::string::npos) {
            EXPECT_FALSE(fs::exists("/dev/shm" + c.object)) << "not unlinked";
        }
    }
    // The "." and "/" cases point at the directory itself, which must survive the unlinking.
    EXPECT_TRUE(fs::is_directory("/dev/shm"));
}

} // namespace

} // namespace kitty_graphics_capi_test
