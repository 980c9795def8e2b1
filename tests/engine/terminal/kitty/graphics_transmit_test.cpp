// Kitty image transmission, placement and animation frames end to end: the
// bytes a program writes go through the real stream, its handler and the
// terminal, and each case compares the exact replies, what the active
// screen's image store holds afterwards and where the cursor stands. Every
// case is also fed one byte per write, which must end the same.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "support/kitty_payload.h"
#include "support/kitty_store.h"
#include "support/vt_terminal.h"

namespace graphics_transmit_test {

namespace {

namespace kgs = terminal::kitty::graphics_storage;
namespace gc = terminal::kitty::graphics_command;
using terminal::kitty::graphics_image::Image;
using test_support::VtTerminal;
using Tag = kgs::Placement::Location::Tag;

using test_support::b64;

// One graphics command with a raw payload (base64-encoded here).
std::string G(std::string_view keys, std::string_view payload = {}) {
    std::string s = "\x1b_G" + std::string(keys);
    if (!payload.empty()) s += ";" + b64(payload);
    return s + "\x1b\\";
}

// `n` bytes of value `v`.
std::string px(size_t n, char v = 'a') { return std::string(n, v); }

// A reply as the effect log records it.
std::string R(std::string_view ids_and_message) {
    return "write_pty \x1b_G" + std::string(ids_and_message) + "\x1b\\";
}
std::string join(std::initializer_list<std::string> replies) {
    std::string out;
    for (const auto &r : replies)
        out += (out.empty() ? "" : " | ") + r;
    return out;
}

std::string formatName(gc::Format f) {
    switch (f) {
    case gc::Format::rgb:
        return "rgb";
    case gc::Format::rgba:
        return "rgba";
    default:
        return "other";
    }
}

// External ids, written /p, are the ones a program names with p=; internal ones, /i, are given by
// the store when it names none. Image 2's placement p=1 reads 2/p1.
std::string keyName(const kgs::PlacementKey &k) {
    const bool ext = k.placement.tag == kgs::PlacementKey::PlacementId::Tag::external;
    return std::to_string(k.image_id) + (ext ? "/p" : "/i") + std::to_string(k.placement.id);
}

// The store in one line: images by id ("id[#number][*implicit] WxH format
// [+frames]"), then placements by key with their anchor.
std::string storeSummary(VtTerminal &vt) {
    // The text is compared whole, so its format is part of each expected result: a 2 × 2 image
    // placed at the origin gives "1 2x2 rgba | 1/i0 at 0,0;".
    const auto &s = vt.screen().kitty_images;
    std::vector<std::string> images, placements;
    for (size_t slot : s.images.occupiedSlots()) {
        const Image &img = s.images.at(slot).value;
        std::string line = std::to_string(img.id);
        if (img.number) line += "#" + std::to_string(img.number);
        if (img.flags & Image::kFlagImplicitId) line += "*";
        line += " " + std::to_string(img.width) + "x" + std::to_string(img.height) + " " +
                formatName(img.format);
        // The count leaves out the root frame: an image with one added frame shows +1, and one
        // whose root was edited in place shows nothing.
        if (img.animation && img.animation->frame_count)
            line += " +" + std::to_string(img.animation->frame_count);
        images.push_back(line);
    }
    for (size_t slot : s.placements.occupiedSlots()) {
        const auto &e = s.placements.at(slot);
        std::string line = keyName(e.key) + " ";
        const auto &loc = e.value.location;
        if (loc.tag == Tag::virtual_) {
            line += "virtual";
        } else if (loc.tag == Tag::parent) {
            line += "parent " + keyName(loc.parent) + " " + std::to_string(loc.parent_x) + "," +
                    std::to_string(loc.parent_y);
        } else {
            auto pt = vt.screen().pages.pointFromPin(terminal::point::Tag::active, *loc.pin);
            line += pt ? "at " + std::to_string(pt->coord.x) + "," + std::to_string(pt->coord.y)
                       : "in history";
        }
        placements.push_back(line);
    }
    // Slot order depends on the table, not on the ids. The sort is by text, so id 10 would come
    // before id 2 in an expected string.
    std::sort(images.begin(), images.end());
    std::sort(placements.begin(), placements.end());
    std::string out;
    for (const auto &l : images)
        out += (out.empty() ? "" : "; ") + l;
    // Added even with no images, so an empty store reads " |".
    out += " |";
    for (const auto &l : placements)
        out += " " + l + ";";
    return out;
}

std::string cursorAt(VtTerminal &vt) {
    return std::to_string(vt.screen().cursor.x) + "," + std::to_string(vt.screen().cursor.y);
}

struct Case {
    const char *name;
    std::string input;
    std::string replies;
    std::string store;
    // Empty means that the cursor is not compared.
    std::string cursor = "";
};

// Runs each case whole and byte by byte on a fresh 20 × 5 terminal.
void runCases(const std::vector<Case> &cases, uint64_t limit = 10'000'000) {
    for (const auto &c : cases) {
        for (bool per_byte : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (per_byte ? " (per byte)" : ""));
            VtTerminal vt(20, 5);
            // 200 pixels over 20 columns and 100 over 5 rows make cells of 10 × 20, which the
            // placement sizes below are worked out from.
            vt.terminal().width_px = 200;
            vt.terminal().height_px = 100;
            vt.screen().kitty_images.total_limit = limit;
            if (per_byte) {
                // The view covers the loop's own copy of the byte and ends with the call. Escape
                // sequences, keys and base64 groups are thus split across writes.
                for (char b : c.input)
                    vt.write(std::string_view(&b, 1));
            } else {
                vt.write(c.input);
            }
            EXPECT_EQ(vt.effectLog(), c.replies);
            EXPECT_EQ(storeSummary(vt), c.store);
            if (!c.cursor.empty()) {
                EXPECT_EQ(cursorAt(vt), c.cursor);
            }
            EXPECT_EQ(vt.integrity(), std::vector<std::string>{});
            EXPECT_EQ(test_support::storeIntegrity(vt.screen()), std::vector<std::string>{});
        }
    }
}

// Four RGBA pixels of 4 bytes: exactly the data that s=2,v=2 calls for, as RGBA is the format when
// f= is absent.
const std::string k2x2 = px(16);

// An explicit id is reused, a number alone gets a new image. With ids 1 and 3 taken, number 7
// lands on id 2 and the reply reports both. Images sent with neither count up from 2147483647 and
// get no reply, even on failure. The second case transmits over a displayed image, so the missing
// placement in its summary shows that replacement drops it.
TEST(KittyTransmit, IdsAndReplacement) {
    runCases({
        {"explicit id", G("a=t,i=5,s=2,v=2", k2x2), R("i=5;OK"), "5 2x2 rgba |"},
        {"sent again: replaced, its placements dropped",
         G("a=T,i=5,s=2,v=2,C=1", k2x2) + G("a=t,i=5,s=1,v=1", px(4)),
         join({R("i=5;OK"), R("i=5;OK")}), "5 1x1 rgba |"},
        {"number only: the lowest free id",
         G("a=t,i=1,s=1,v=1", px(4)) + G("a=t,i=3,s=1,v=1", px(4)) + G("a=t,I=7,s=1,v=1", px(4)),
         join({R("i=1;OK"), R("i=3;OK"), R("i=2,I=7;OK")}),
         "1 1x1 rgba; 2#7 1x1 rgba; 3 1x1 rgba |"},
        {"number only twice: two images", G("a=t,I=7,s=1,v=1", px(4)) + G("a=t,I=7,s=1,v=1", px(4)),
         join({R("i=1,I=7;OK"), R("i=2,I=7;OK")}), "1#7 1x1 rgba; 2#7 1x1 rgba |"},
        {"no ids: stored silently under the terminal's ids",
         G("a=t,s=1,v=1", px(4)) + G("a=t,s=1,v=1", px(4)), "",
         "2147483647* 1x1 rgba; 2147483648* 1x1 rgba |"},
        {"no ids, failing: silent", G("a=t,s=2,v=2", px(15)), "", " |"},
        {"rgb kept as sent", G("a=t,i=2,f=24,s=2,v=1", px(6)), R("i=2;OK"), "2 2x1 rgb |"},
        {"quiet 1 hides success", G("a=t,i=5,s=2,v=2,q=1", k2x2), "", "5 2x2 rgba |"},
        {"N bit", G("a=t,i=5,s=1,v=1,N=3", px(4)), R("i=5;OK"), "5 1x1 rgba |"},
    });
}

// The length must match exactly: 2 × 2 RGBA takes 16 bytes, so 15 and 17 are both refused. A width
// of 10001 with 4 bytes is answered for its dimensions, which shows that they are judged before
// the data.
TEST(KittyTransmit, LoadingFailuresAndWhatTheyLeave) {
    // Displayed as well as stored, so an empty summary after a failed replacement proves that the
    // placement went with the image. A load sent with a number has no id yet when it fails, so
    // there the reply names just I=7 and the earlier image stays.
    const std::string stored5 = G("a=T,i=5,s=2,v=2,C=1", k2x2);
    runCases({
        {"15 bytes", G("a=t,i=1,s=2,v=2", px(15)), R("i=1;EINVAL: invalid data"), " |"},
        {"17 bytes", G("a=t,i=1,s=2,v=2", px(17)), R("i=1;EINVAL: invalid data"), " |"},
        {"width 10001", G("a=t,i=1,s=10001,v=1", px(4)), R("i=1;EINVAL: dimensions too large"),
         " |"},
        {"width 0", G("a=t,i=1,v=1", px(4)), R("i=1;EINVAL: dimensions required"), " |"},
        {"unknown format", G("a=t,i=1,f=8,s=1,v=1", px(4)), R("i=1;EINVAL: unsupported format"),
         " |"},
        {"png by the direct medium", G("a=t,i=31,f=100", px(8)),
         R("i=31;EINVAL: unsupported format"), " |"},
        {"png by a file", G("a=T,i=31,f=100,t=f", "/tmp/x.png"),
         R("i=31;EINVAL: unsupported medium"), " |"},
        {"not zlib data", G("a=t,i=1,s=1,v=1,o=z", px(4)), R("i=1;EINVAL: decompression failed"),
         " |"},
        // An explicit id names the image the program meant to replace:
        // a failed replacement leaves no stale picture under it.
        {"replacement fails to complete", stored5 + G("a=t,i=5,s=2,v=2", px(15)),
         join({R("i=5;OK"), R("i=5;EINVAL: invalid data")}), " |"},
        {"replacement fails to start", stored5 + G("a=t,i=5,f=8,s=2,v=2", k2x2),
         join({R("i=5;OK"), R("i=5;EINVAL: unsupported format")}), " |"},
        {"a number keeps the stored image",
         G("a=t,I=7,s=1,v=1", px(4)) + G("a=t,I=7,s=2,v=2", px(15)),
         join({R("i=1,I=7;OK"), R("I=7;EINVAL: invalid data")}), "1#7 1x1 rgba |"},
        {"a failing T places nothing", G("a=T,i=3,s=2,v=2", px(3)), R("i=3;EINVAL: invalid data"),
         " |", "0,0"},
    });
}

// The limit is 32 bytes: 4 × 4 pixels need 64 and are refused even by an empty store, 2 × 2 need
// 16.
TEST(KittyTransmit, LargerThanTheQuota) {
    runCases({{"bigger than the limit", G("a=t,i=1,s=4,v=4", px(64)),
               R("i=1;ENOMEM: out of memory"), " |"},
              {"fits", G("a=t,i=1,s=2,v=2", k2x2), R("i=1;OK"), "1 2x2 rgba |"}},
             32);
}

TEST(KittyTransmit, ZlibPayloads) {
    // 16384 bytes. Each differs from its neighbour by 7, and the pattern repeats every 256, so the
    // data packs well while a shifted byte would still show in the comparison.
    std::string pixels;
    for (int i = 0; i < 64 * 64 * 4; ++i)
        pixels.push_back(char(i * 7));
    const std::string z = test_support::zlib(pixels);
    ASSERT_FALSE(z.empty());

    VtTerminal vt(20, 5);
    vt.write(G("a=t,i=4,s=64,v=64,o=z", z));
    // The stream is whole, but 63 rows want 16128 bytes and it unpacks to 256 more, so the refusal
    // is about the data and not the decompression.
    vt.write(G("a=t,i=5,s=64,v=63,o=z", z));
    // Cut short: the stream ends early.
    vt.write(G("a=t,i=6,s=64,v=64,o=z", z.substr(0, z.size() / 2)));
    EXPECT_EQ(vt.effectLog(), join({R("i=4;OK"), R("i=5;EINVAL: invalid data"),
                                    R("i=6;EINVAL: decompression failed")}));
    const Image *img = vt.screen().kitty_images.images.get(4);
    ASSERT_NE(img, nullptr);
    // The store keeps the unpacked pixels, so the image no longer counts as compressed. The length
    // is asserted before memcmp, which would otherwise read past a shorter buffer.
    EXPECT_EQ(img->compression, gc::Compression::none);
    ASSERT_EQ(img->data.len, pixels.size());
    EXPECT_EQ(std::memcmp(img->data.ptr, pixels.data(), pixels.size()), 0);
}

TEST(KittyTransmit, Chunks) {
    // The three parts add up to 6 + 6 + 4 = 16 bytes, one 2 × 2 image. The later two name no id
    // and belong to the load just because it is pending.
    const std::string first = G("a=t,i=9,s=2,v=2,m=1", px(6, 'x'));
    const std::string second = G("m=1", px(6, 'y'));
    const std::string last = G("m=0", px(4, 'z'));
    // Ids and action come from the first chunk, and the one reply follows the last. A transmission
    // by another medium or a delete ends a pending load; a query leaves it alone. Once a delete
    // has done so, the final chunk finds no load, names no id and so goes unanswered. In the quiet
    // cases 6 + 10 bytes complete the image and 6 + 9 fall one short, which separates silent
    // success from silent failure.
    runCases({
        {"answered by the last chunk with the first chunk's ids", first + second + last,
         R("i=9;OK"), "9 2x2 rgba |"},
        {"later chunks' ids and actions do not matter",
         first + G("a=T,i=4,m=1", px(6)) + G("a=f,i=2", px(4)), R("i=9;OK"), "9 2x2 rgba |"},
        {"a number-only chunked load", G("a=t,I=3,s=1,v=1,m=1", px(2)) + G("m=0", px(2)),
         R("i=1,I=3;OK"), "1#3 1x1 rgba |"},
        {"no ids: silent throughout", G("a=t,s=1,v=1,m=1", px(2)) + G("m=0", px(2)), "",
         "2147483647* 1x1 rgba |"},
        {"T displays once complete", G("a=T,i=2,s=2,v=2,c=3,r=2,m=1", px(8)) + G("m=0", px(8)),
         R("i=2;OK"), "2 2x2 rgba | 2/i0 at 0,0;", "3,1"},
        {"too short when complete", first + G("m=0", px(2)), R("i=9;EINVAL: invalid data"), " |"},
        {"another medium abandons the load first", first + G("a=t,i=3,t=f", "/tmp/x"),
         R("i=3;EINVAL: unsupported medium"), " |"},
        // The pending load was sent under id 9: abandoning it takes the
        // stored image 9 with it.
        {"abandoning an explicit id deletes its image",
         G("a=t,i=9,s=1,v=1", px(4)) + first + G("a=q,i=1,t=s", "x") + G("a=t,i=3,t=s", "x"),
         join({R("i=9;OK"), R("i=1;EINVAL: unsupported medium"),
               R("i=3;EINVAL: unsupported medium")}),
         " |"},
        {"a delete abandons the load", first + G("a=d,d=a") + last, "", " |"},
        {"a query does not touch the load", first + G("a=q,i=1,s=1,v=1", px(4)) + second + last,
         join({R("i=1;OK"), R("i=9;OK")}), "9 2x2 rgba |"},
        {"quiet 2 first, quiet 0 later: silent",
         G("a=t,i=9,s=2,v=2,m=1,q=2", px(6)) + G("m=0", px(10)), "", "9 2x2 rgba |"},
        {"quiet 2 first, quiet 0 later: failures silent too",
         G("a=t,i=9,s=2,v=2,m=1,q=2", px(6)) + G("m=0", px(9)), "", " |"},
        {"quiet 1 on the last chunk: failures only",
         G("a=t,i=9,s=2,v=2,m=1", px(6)) + G("m=0,q=1", px(9)), R("i=9;EINVAL: invalid data"),
         " |"},
        {"quiet 1 on the last chunk: success silent",
         G("a=t,i=9,s=2,v=2,m=1", px(6)) + G("m=0,q=1", px(10)), "", "9 2x2 rgba |"},
    });
}

TEST(KittyTransmit, ChunkDataIsKeptInOrder) {
    VtTerminal vt(20, 5);
    // Nine bytes for 3 × 1 RGB. Distinct letters show a lost or swapped chunk, which the store
    // summaries above would hide.
    vt.write(G("a=t,i=1,s=3,v=1,f=24,m=1", "abc") + G("m=1", "def") + G("m=0", "ghi"));
    EXPECT_EQ(vt.effectLog(), R("i=1;OK"));
    const Image *img = vt.screen().kitty_images.images.get(1);
    ASSERT_NE(img, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(img->data.ptr), img->data.len),
              "abcdefghi");
    EXPECT_EQ(vt.screen().kitty_images.loading, nullptr);
}

TEST(KittyTransmit, PendingLoadSurvivesResetAndLimitZero) {
    // Freed with the store; the leak checker of the sanitizer build shows a
    // load that was not.
    VtTerminal vt(20, 5);
    vt.write(G("a=t,i=1,s=2,v=2,m=1", px(6)));
    ASSERT_NE(vt.screen().kitty_images.loading, nullptr);
    // RIS. The literal is split because c is a hex digit and would be read as part of the \x1b
    // escape.
    vt.write("\x1b"
             "c");
    EXPECT_EQ(vt.screen().kitty_images.loading, nullptr);
    vt.effects.clear();
    vt.write(G("a=t,i=1,s=2,v=2,m=1", px(6)));
    vt.screen().kitty_images.setLimit(vt.screen().alloc, vt.screen(), 0);
    EXPECT_EQ(vt.screen().kitty_images.loading, nullptr);
    // These 10 bytes would have completed the 16 of the dropped load. Now they belong to nothing,
    // and no reply comes of them.
    vt.write(G("m=0", px(10)));
    EXPECT_EQ(vt.effectLog(), "");
}

// --- Display --------------------------------------------------------------

TEST(KittyDisplay, CursorMovesAndLocations) {
    // q=2 silences the setup, so the expected replies hold the tested command alone.
    const std::string img1 = G("a=t,i=1,s=2,v=2,q=2", k2x2);
    // After a placement the cursor stands on the image's last row, in the column after it: 3
    // columns and 3 rows from 0,0 give 3,2. Where that column would be past the screen, as with 17
    // + 3 = 20, it goes to column 0 of the next row. From the bottom row, 3 rows scroll the screen
    // by 2, so the image ends at row 2; with 4000 rows it ends in the history. An image of 2 × 2
    // pixels without c and r covers one 10 × 20 cell.
    runCases({
        {"C=1 keeps the cursor", img1 + "\x1b[2;4H" + G("a=p,i=1,c=3,r=3,C=1"), R("i=1;OK"),
         "1 2x2 rgba | 1/i0 at 3,1;", "3,1"},
        {"3 rows ending before the last column", img1 + G("a=p,i=1,c=3,r=3"), R("i=1;OK"),
         "1 2x2 rgba | 1/i0 at 0,0;", "3,2"},
        {"3 rows reaching the last column", img1 + G("a=p,i=1,c=20,r=3"), R("i=1;OK"),
         "1 2x2 rgba | 1/i0 at 0,0;", "0,3"},
        {"from a later column", img1 + "\x1b[1;18H" + G("a=p,i=1,c=3,r=1"), R("i=1;OK"),
         "1 2x2 rgba | 1/i0 at 17,0;", "0,1"},
        {"size from the image's pixels: one cell", img1 + G("a=p,i=1,p=4"), R("i=1,p=4;OK"),
         "1 2x2 rgba | 1/p4 at 0,0;", "1,0"},
        // Bottom row: the moves scroll the image up with the text.
        {"at the bottom the screen scrolls", img1 + "\x1b[5;1H" + G("a=p,i=1,c=2,r=3"), R("i=1;OK"),
         "1 2x2 rgba | 1/i0 at 0,2;", "2,4"},
        {"moves bounded by the screen", img1 + "\x1b[5;1H" + G("a=p,i=1,c=2,r=4000"), R("i=1;OK"),
         "1 2x2 rgba | 1/i0 in history;", "2,4"},
        {"virtual: no position, no move", img1 + G("a=p,i=1,U=1,c=3,r=3"), R("i=1;OK"),
         "1 2x2 rgba | 1/i0 virtual;", "0,0"},
        {"by number: the newest",
         G("a=t,I=7,s=1,v=1,q=2", px(4)) + G("a=t,I=7,s=1,v=1,q=2", px(4)) + G("a=p,I=7,C=1"),
         R("i=2,I=7;OK"), "1#7 1x1 rgba; 2#7 1x1 rgba | 2/i0 at 0,0;"},
        {"overwriting a key moves it",
         img1 + G("a=p,i=1,p=2,C=1") + "\x1b[3;5H" + G("a=p,i=1,p=2,C=1"),
         join({R("i=1,p=2;OK"), R("i=1,p=2;OK")}), "1 2x2 rgba | 1/p2 at 4,2;"},
        {"internal ids count up", img1 + G("a=p,i=1,C=1") + G("a=p,i=1,C=1"),
         join({R("i=1;OK"), R("i=1;OK")}), "1 2x2 rgba | 1/i0 at 0,0; 1/i1 at 0,0;"},
        {"T with no ids places silently", G("a=T,s=2,v=2,C=1", k2x2), "",
         "2147483647* 2x2 rgba | 2147483647/i0 at 0,0;"},
    });
}

TEST(KittyDisplay, Refusals) {
    const std::string img1 = G("a=t,i=1,s=2,v=2,q=2", k2x2);
    // A refused placement leaves the store as it was: in the last two cases the key being placed
    // already exists and keeps its old position. In the cycle, 2/p1 hangs from 1/p1, so hanging
    // 1/p1 from 2/p1 would close the ring.
    runCases({
        {"no ids: silent", img1 + G("a=p,p=3"), "", "1 2x2 rgba |"},
        {"unknown image", G("a=p,i=9,p=3"), R("i=9,p=3;ENOENT: image not found"), " |"},
        {"virtual with a parent", img1 + G("a=p,i=1,U=1,P=2"),
         R("i=1;EINVAL: virtual placement cannot refer to a parent"), "1 2x2 rgba |"},
        {"parent image missing", img1 + G("a=p,i=1,P=2"),
         R("i=1;ENOPARENT: parent image not found"), "1 2x2 rgba |"},
        {"parent without placements", img1 + G("a=t,i=2,s=1,v=1,q=2", px(4)) + G("a=p,i=1,P=2"),
         R("i=1;ENOPARENT: parent placement not found"), "1 2x2 rgba; 2 1x1 rgba |"},
        {"named parent placement missing",
         img1 + G("a=p,i=1,p=1,C=1,q=2") + G("a=p,i=1,p=2,P=1,Q=9"),
         R("i=1,p=2;ENOPARENT: parent placement not found"), "1 2x2 rgba | 1/p1 at 0,0;"},
        {"its own parent", img1 + G("a=p,i=1,p=1,C=1,q=2") + G("a=p,i=1,p=1,P=1,Q=1"),
         R("i=1,p=1;EINVAL: placement cannot be its own parent"), "1 2x2 rgba | 1/p1 at 0,0;"},
        {"a cycle",
         img1 + G("a=t,i=2,s=1,v=1,q=2", px(4)) + G("a=p,i=1,p=1,C=1,q=2") +
             G("a=p,i=2,p=1,P=1,Q=1,q=2") + G("a=p,i=1,p=1,P=2,Q=1"),
         R("i=1,p=1;ECYCLE: parent chain creates a cycle"),
         "1 2x2 rgba; 2 1x1 rgba | 1/p1 at 0,0; 2/p1 parent 1/p1 0,0;"},
    });
}

TEST(KittyDisplay, ParentChoiceAndOffsets) {
    VtTerminal vt(20, 5);
    vt.terminal().width_px = 200; // cells of 10 × 20 pixels
    vt.terminal().height_px = 100;
    vt.write(G("a=t,i=1,s=2,v=2,q=2", k2x2) + G("a=t,i=2,s=2,v=2,q=2", k2x2));
    // Gives image 1 the keys i0, p5 and p3. The expected winner p3 comes last, after a larger
    // external id, so taking the first one found in this order would fail.
    vt.write(G("a=p,i=1,C=1,q=2") + G("a=p,i=1,p=5,C=1,q=2") + G("a=p,i=1,p=3,C=1,q=2"));
    // P without Q leaves the choice of the parent placement to the store. X=50 lies outside a cell
    // 10 pixels wide and is brought down to 9; Y=7 fits and is kept.
    vt.write(G("a=p,i=2,p=1,P=1,H=-2,V=3,X=50,Y=7"));
    // Q=5 names the parent, so the smaller id 3 must not win here. Y=50 comes down to 19 in a cell
    // 20 pixels high.
    vt.write(G("a=p,i=2,p=2,P=1,Q=5,X=50,Y=50"));
    EXPECT_EQ(vt.effectLog(), join({R("i=2,p=1;OK"), R("i=2,p=2;OK")}));
    const auto &s = vt.screen().kitty_images;
    const kgs::Placement *p1 = s.placements.get(kgs::PlacementKey::external(2, 1));
    ASSERT_NE(p1, nullptr);
    // The smallest external id wins over internal ones.
    EXPECT_EQ(p1->location.parent, kgs::PlacementKey::external(1, 3));
    EXPECT_EQ(p1->location.parent_x, -2);
    EXPECT_EQ(p1->location.parent_y, 3);
    EXPECT_EQ(p1->x_offset, 9u); // clamped inside a 10-pixel cell
    EXPECT_EQ(p1->y_offset, 7u);
    const kgs::Placement *p2 = s.placements.get(kgs::PlacementKey::external(2, 2));
    ASSERT_NE(p2, nullptr);
    EXPECT_EQ(p2->location.parent, kgs::PlacementKey::external(1, 5));
    EXPECT_EQ(p2->y_offset, 19u);
    EXPECT_EQ(cursorAt(vt), "0,0"); // parent-relative placements do not move it

    // Only internal placements: the smallest internal id.
    vt.write(G("a=t,i=3,s=2,v=2,q=2", k2x2) + G("a=p,i=3,C=1,q=2") + G("a=p,i=3,C=1,q=2"));
    vt.write(G("a=p,i=2,p=3,P=3,q=2"));
    const kgs::Placement *p3 = s.placements.get(kgs::PlacementKey::external(2, 3));
    ASSERT_NE(p3, nullptr);
    // Internal ids 0 went to image 1; image 3 has 1 and 2.
    EXPECT_EQ(p3->location.parent, kgs::PlacementKey::internal(3, 1));
}

TEST(KittyDisplay, ParentChainDepth) {
    // Image k (1..9) has placement p=1; image 1's is on a cell, each other
    // one hangs from image k - 1's.
    std::string chain = G("a=t,i=1,s=1,v=1,q=2", px(4)) + G("a=p,i=1,p=1,C=1,q=2");
    for (int k = 2; k <= 9; ++k)
        chain += G("a=t,i=" + std::to_string(k) + ",s=1,v=1,q=2", px(4)) +
                 G("a=p,i=" + std::to_string(k) + ",p=1,P=" + std::to_string(k - 1) + ",q=2");
    // At most eight ancestors are allowed. Under image 9 the new placement has nine, 9 down to 1;
    // under image 8 it has eight. Making image 2's placement virtual cuts its link to image 1,
    // which leaves 9 down to 2, again eight. The new key 1/p7 is not part of the chain, so no case
    // can end as a cycle.
    for (const auto &[anchor, parent, want] :
         std::vector<std::tuple<std::string, int, std::string>>{
             {"", 9, R("i=1,p=7;ETOODEEP: parent chain too deep")},
             {"", 8, R("i=1,p=7;OK")},
             // The eighth of the chain anchored virtually is an anchor too.
             {G("a=p,i=2,p=1,U=1,q=2"), 9, R("i=1,p=7;OK")},
         }) {
        VtTerminal vt(20, 5);
        vt.write(chain + anchor);
        vt.write(G("a=p,i=1,p=7,P=" + std::to_string(parent)));
        EXPECT_EQ(vt.effectLog(), want) << parent << " " << anchor.size();
        EXPECT_EQ(test_support::storeIntegrity(vt.screen()), std::vector<std::string>{});
    }
}

TEST(KittyDisplay, PlacementsOnRemovedRowsGoBeforeAParentIsFound) {
    // The scrollback is small: enough line feeds drop the oldest page, and
    // the pin of a placement on it is left on a surviving row, invalidated.
    VtTerminal vt(20, 5);
    vt.write(G("a=t,i=1,s=1,v=1,q=2", px(4)) + G("a=t,i=2,s=1,v=1,q=2", px(4)));
    vt.write(G("a=t,i=3,s=1,v=1,q=2", px(4)));
    vt.write(G("a=p,i=1,p=1,C=1,q=2") + G("a=p,i=3,p=1,P=1,q=2"));
    const auto &s = vt.screen().kitty_images;
    const std::string lines(1000, '\n');
    // The bound ends the test if the page is never dropped: after at most a million line feeds the
    // assertion below the loop fails instead of the loop running on.
    for (int i = 0; i < 1000; ++i) {
        const kgs::Placement *parent = s.placements.get(kgs::PlacementKey::external(1, 1));
        ASSERT_NE(parent, nullptr);
        if (parent->location.pin->garbage) break;
        vt.write(lines);
    }
    ASSERT_TRUE(s.placements.get(kgs::PlacementKey::external(1, 1))->location.pin->garbage);
    // Up to here the garbage placement is still in the store. This command names image 1 as
    // parent, and must clear it out before the search.
    vt.write(G("a=p,i=2,p=1,P=1"));
    EXPECT_EQ(vt.effectLog(), R("i=2,p=1;ENOPARENT: parent placement not found"));
    // The child went with its parent, and image 3 with its last placement;
    // image 1 stays.
    EXPECT_EQ(storeSummary(vt), "1 1x1 rgba; 2 1x1 rgba |");
    EXPECT_EQ(test_support::storeIntegrity(vt.screen()), std::vector<std::string>{});
}

// --- Animation frames -----------------------------------------------------

// RGBA of one pixel.
std::string rgba(uint8_t r, uint8_t g, uint8_t b, uint8_t a) {
    // The braces build the string from four chars, so zero bytes are kept and the length is always
    // 4.
    return std::string{char(r), char(g), char(b), char(a)};
}

// The gaps start at the first added frame, so gaps[0] belongs to frame 2 in the protocol's count,
// where frame 1 is the root with a gap of its own.
struct FrameInfo {
    uint32_t frames = 0;
    std::vector<uint32_t> gaps;
    uint32_t root_gap = 0;
};

FrameInfo frameInfo(VtTerminal &vt, uint32_t id) {
    FrameInfo f;
    const Image *img = vt.screen().kitty_images.images.get(id);
    if (!img || !img->animation) return f;
    f.frames = img->animation->frame_count;
    f.root_gap = img->animation->root_gap_ms;
    for (uint32_t i = 0; i < f.frames; ++i)
        f.gaps.push_back(img->animation->frames[i].gap_ms);
    return f;
}

std::string frameBytes(VtTerminal &vt, uint32_t id, uint32_t frame) {
    Image *img = vt.screen().kitty_images.images.get(id);
    if (!img) return "(no image)";
    auto d = img->frameData(frame);
    return std::string(reinterpret_cast<const char *>(d.data()), d.size());
}

TEST(KittyFrames, RepliesAndRefusals) {
    const std::string img1 = G("a=t,i=1,s=2,v=2,q=2", k2x2);
    // A frame needs an image that is already stored. Surplus data is cut, unlike in a=t, where 17
    // bytes for 2 × 2 are refused; 15 fail in both. r=1 edits the root, so no +1 appears. The
    // delete in the last case names image 99, which does not exist, and still ends the pending
    // frame load.
    runCases({
        {"a new frame", img1 + G("a=f,i=1,s=2,v=2", k2x2), R("i=1;OK"), "1 2x2 rgba +1 |"},
        {"with r the reply names the frame", img1 + G("a=f,i=1,r=1,s=1,v=1", px(4)),
         R("i=1,r=1;OK"), "1 2x2 rgba |"},
        {"by number", G("a=t,I=4,s=2,v=2,q=2", k2x2) + G("a=f,I=4,s=2,v=2", k2x2), R("i=1,I=4;OK"),
         "1#4 2x2 rgba +1 |"},
        {"no ids: silent", img1 + G("a=f,s=2,v=2", k2x2), "", "1 2x2 rgba |"},
        {"unknown image", G("a=f,i=3,s=2,v=2", k2x2), R("i=3;ENOENT: image not found"), " |"},
        {"17 bytes are cut to 16", img1 + G("a=f,i=1,s=2,v=2", px(17)), R("i=1;OK"),
         "1 2x2 rgba +1 |"},
        {"15 bytes", img1 + G("a=f,i=1,s=2,v=2", px(15)), R("i=1;ENODATA: insufficient data"),
         "1 2x2 rgba |"},
        {"no dimensions", img1 + G("a=f,i=1", k2x2), R("i=1;EINVAL: dimensions required"),
         "1 2x2 rgba |"},
        {"larger than the image", img1 + G("a=f,i=1,s=3,v=1", px(12)),
         R("i=1;EINVAL: frame dimensions exceed image"), "1 2x2 rgba |"},
        {"missing base frame", img1 + G("a=f,i=1,c=3,s=1,v=1", px(4)),
         R("i=1;EINVAL: base frame not found"), "1 2x2 rgba |"},
        {"an rgb frame onto an rgb image",
         G("a=t,i=1,f=24,s=2,v=2,q=2", px(12)) + G("a=f,i=1,f=24,s=1,v=1", px(3)), R("i=1;OK"),
         "1 2x2 rgba +1 |"},
        {"chunked", img1 + G("a=f,i=1,s=2,v=2,m=1", px(10)) + G("m=0", px(6)), R("i=1;OK"),
         "1 2x2 rgba +1 |"},
        {"a frame load continues with any action",
         img1 + G("a=f,i=1,s=2,v=2,m=1", px(10)) + G("a=t,i=7,m=0", px(6)), R("i=1;OK"),
         "1 2x2 rgba +1 |"},
        {"a delete drops a frame load, not its image",
         img1 + G("a=f,i=1,s=2,v=2,m=1", px(10)) + G("a=d,d=i,i=99") + G("m=0", px(6)), "",
         "1 2x2 rgba |"},
    });
}

TEST(KittyFrames, NoRoomForAFrame) {
    // The limit holds the image but not one more frame of it; the image is
    // never evicted for its own frame.
    runCases({{"storage full", G("a=t,i=1,s=2,v=2,q=2", k2x2) + G("a=f,i=1,s=2,v=2", k2x2),
               R("i=1;ENOSPC: animation frame storage full"), "1 2x2 rgba |"}},
             16);
    // Two images of 16 bytes fill the 32. The frame needs 16 more, so image 2 goes, and image 1
    // with its frame fills the store again.
    runCases({{"another image is evicted",
               G("a=t,i=2,s=2,v=2,q=2", k2x2) + G("a=t,i=1,s=2,v=2,q=2", k2x2) +
                   G("a=f,i=1,s=2,v=2", k2x2),
               R("i=1;OK"), "1 2x2 rgba +1 |"}},
             32);
}

TEST(KittyFrames, GapsCanvasAndEdits) {
    VtTerminal vt(20, 5);
    const std::string red = rgba(255, 0, 0, 255);
    const std::string clear = rgba(0, 0, 0, 0);
    // A 2 × 1 image: red, transparent.
    vt.write(G("a=t,i=1,s=2,v=1,q=2", red + clear));
    vt.write(G("a=f,i=1,s=1,v=1,q=2", rgba(0, 0, 255, 255)));      // gap 40
    vt.write(G("a=f,i=1,s=1,v=1,z=-1,q=2", rgba(0, 0, 255, 255))); // gap 0
    // 287454020 is 0x11223344, read as red, green, blue and alpha from the highest byte. The frame
    // has no base, so this colour fills the canvas beside the green pixel.
    vt.write(G("a=f,i=1,s=1,v=1,z=7,x=1,q=2,Y=287454020", rgba(0, 255, 0, 255)));
    vt.write(G("a=f,i=1,s=1,v=1,c=1,x=1,q=2", rgba(0, 0, 255, 128)));
    vt.write(G("a=f,i=1,s=1,v=1,r=99,q=2", clear)); // beyond frames + 2: appended
    EXPECT_EQ(vt.effectLog(), "");
    FrameInfo f = frameInfo(vt, 1);
    EXPECT_EQ(f.frames, 5u);
    // No z gives 40, a negative one 0, and a positive one is kept.
    EXPECT_EQ(f.gaps, (std::vector<uint32_t>{40, 0, 7, 40, 40}));
    // Frame 2: blue over an all-zero canvas at (0, 0).
    EXPECT_EQ(frameBytes(vt, 1, 2), rgba(0, 0, 255, 255) + clear);
    // Frame 4: the background colour 0x11223344, green at (1, 0).
    EXPECT_EQ(frameBytes(vt, 1, 4), rgba(0x11, 0x22, 0x33, 0x44) + rgba(0, 255, 0, 255));
    // Frame 5: a copy of frame 1 with half-transparent blue blended over
    // the transparent pixel: it takes the source as it is.
    EXPECT_EQ(frameBytes(vt, 1, 5), red + rgba(0, 0, 255, 128));

    // r=1 edits the root frame in place; X=1 replaces instead of blending.
    vt.write(G("a=f,i=1,r=1,s=1,v=1,X=1,z=-5,q=2", clear));
    EXPECT_EQ(frameBytes(vt, 1, 1), clear + clear);
    EXPECT_EQ(frameInfo(vt, 1).root_gap, 0u);
    // Blending a transparent pixel changes nothing; z sets the gap.
    vt.write(G("a=f,i=1,r=3,s=1,v=1,z=9,q=2", clear));
    EXPECT_EQ(frameBytes(vt, 1, 3), rgba(0, 0, 255, 255) + clear);
    // r=3 is the second added frame, hence index 1.
    EXPECT_EQ(frameInfo(vt, 1).gaps[1], 9u);
    EXPECT_EQ(frameInfo(vt, 1).frames, 5u);
    EXPECT_EQ(vt.effectLog(), "");
    // The quota follows the frames.
    EXPECT_EQ(vt.screen().kitty_images.total_bytes, 8u * 6);
    EXPECT_EQ(test_support::storeIntegrity(vt.screen()), std::vector<std::string>{});
}

TEST(KittyFrames, ConvertingToRgbaStaysWithinTheQuota) {
    // An RGB image grows by a third when a frame or a composition converts
    // it: the growth is charged like new data, evicting others for room.
    const std::string two = G("a=t,i=2,s=2,v=2,q=2", k2x2);
    // 2 × 1 pixels take 6 bytes as RGB and 8 as RGBA, so converting costs 2 more.
    const std::string rgb = G("a=t,i=1,f=24,s=2,v=1,q=2", px(6));
    // 16 + 6 fills the limit of 22 to the last byte, so even the 2 bytes of growth force image 2
    // out.
    runCases({{"a frame evicts another image", two + rgb + G("a=f,i=1,r=1,s=1,v=1", px(4)),
               R("i=1,r=1;OK"), "1 2x1 rgba |"},
              {"a composition evicts another image", two + rgb + G("a=c,i=1,r=1,c=1,w=1,h=1,x=1"),
               R("i=1;OK"), "1 2x1 rgba |"}},
             22);
    // With a limit of 6 there is nothing else to evict, so the edit is refused and the image must
    // stay RGB.
    runCases({{"no room at all", rgb + G("a=f,i=1,r=1,s=1,v=1", px(4)),
               R("i=1,r=1;ENOMEM: out of memory"), "1 2x1 rgb |"}},
             6);
}

TEST(KittyFrames, EditingTheShownFrameRenewsTheImage) {
    VtTerminal vt(20, 5);
    vt.write(G("a=t,i=1,s=1,v=1,q=2", px(4)) + G("a=f,i=1,s=1,v=1,q=2", px(4)));
    auto &s = vt.screen().kitty_images;
    const uint64_t before = s.images.get(1)->generation;
    vt.write(G("a=f,i=1,r=2,s=1,v=1,q=2", px(4, 'b'))); // not shown
    EXPECT_EQ(s.images.get(1)->generation, before);
    vt.write(G("a=f,i=1,r=1,s=1,v=1,q=2", px(4, 'b'))); // the shown root
    EXPECT_NE(s.images.get(1)->generation, before);
    // The renewed image carries the store's latest generation, not just a different one.
    EXPECT_EQ(s.images.get(1)->generation, s.generation);
}

TEST(KittyFrames, AFrameWhoseImageChangedIsDropped) {
    VtTerminal vt(20, 5);
    vt.write(G("a=t,i=1,s=1,v=1,q=2", px(4)) + G("a=f,i=1,s=1,v=1,q=2", px(4)));
    // Half of the 4 bytes, so the frame load is pending while the next command changes the image.
    vt.write(G("a=f,i=1,s=1,v=1,m=1", px(2)));
    vt.write(G("a=a,i=1,c=2")); // the shown frame changes meanwhile
    vt.write(G("m=0", px(2)));
    // The image still exists, yet the reply is the one for a missing image: a load belongs to the
    // state it was begun against. The frame count below stays at the one made at the start.
    EXPECT_EQ(vt.effectLog(), R("i=1;ENOENT: image not found"));
    EXPECT_EQ(frameInfo(vt, 1).frames, 1u);
}

TEST(KittyFrames, RgbImageIsConvertedAndCharged) {
    VtTerminal vt(20, 5);
    vt.write(G("a=t,i=1,f=24,s=2,v=1,q=2", "\x01\x02\x03\x04\x05\x06"));
    EXPECT_EQ(vt.screen().kitty_images.total_bytes, 6u);
    vt.write(G("a=f,i=1,f=24,s=1,v=1,x=1,q=2", "\x07\x08\x09"));
    // Converting adds an opaque alpha byte after each three, to the root as well as to the frame's
    // data.
    EXPECT_EQ(frameBytes(vt, 1, 1), "\x01\x02\x03\xff\x04\x05\x06\xff");
    // The length is given because the literal begins with a zero byte, which would otherwise end
    // it at once. The untouched pixel keeps alpha 0.
    EXPECT_EQ(frameBytes(vt, 1, 2), std::string("\0\0\0\0", 4) + "\x07\x08\x09\xff");
    // Root and frame at 2 × 4 bytes each.
    EXPECT_EQ(vt.screen().kitty_images.total_bytes, 16u);
}

} // namespace

} // namespace graphics_transmit_test
