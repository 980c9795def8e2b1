// Kitty images made the way a program makes them, by graphics commands
// written to a terminal through the C interface, survive a snapshot: the
// decoded terminal holds equal image stores on both screens (images, frames,
// placements on screen, in the history, virtual and as children, the open
// chunked load with the reply and requests it still owes), it encodes to the
// same snapshot, and the commands written after the snapshot (the rest of a
// chunked load, new placements, frames, deletes) answer and act alike on
// both.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "capi/handle.h"
#include "formatter/terminal_formatter.h"
#include "lib/writer.h"
#include "rezeded.h"
#include "snapshot/record.h"
#include "support/capi_snapshot.h"
#include "support/kitty_payload.h"
#include "support/kitty_store.h"
#include "support/snapshot_writer.h"

namespace kitty_snapshot_test {

namespace {

using test_support::b64;
using test_support::zlib;

using Bytes = std::vector<uint8_t>;

// One graphics command; the payload is given raw and encoded here.
std::string G(std::string_view keys, std::string_view payload = {}) {
    // With no payload the semicolon is left out too, so G("a=p,i=1") is just the keys between the
    // opening ESC _G and the closing ESC backslash. Each call encodes its payload separately, so
    // every chunk of a chunked load is a complete base64 text with its own padding.
    std::string s = "\x1b_G" + std::string(keys);
    if (!payload.empty()) s += ";" + b64(payload);
    return s + "\x1b\\";
}

// The reply a graphics command sends back.
std::string R(std::string_view ids_and_message) {
    // Unlike a payload, the message after the semicolon is plain text, so it is compared as
    // written, as in R("i=1,p=5;OK").
    return "\x1b_G" + std::string(ids_and_message) + "\x1b\\";
}

// The count is in bytes, not pixels: 16 makes a 2x2 image at f=32 with four bytes a pixel, and 6
// makes a 2x1 image at f=24 with three.
std::string px(size_t n, char v) { return std::string(n, v); }

// Each line ends in a carriage return and line feed, so the cursor is left at the start of a fresh
// row. On the 8-row test terminal, larger counts push earlier rows, with the placements anchored
// there, into the history.
std::string lines(int n) {
    std::string out;
    for (int i = 0; i < n; ++i)
        out += "line " + std::to_string(i) + "\r\n";
    return out;
}

// Checks use EXPECT rather than ASSERT because ASSERT returns without a value and cannot be used
// in a function that returns a string.
std::string render(RezededTerminal *h) {
    terminal::formatter::TerminalFormatter tf;
    tf.terminal = h->term;
    tf.options.output_format = terminal::formatter::OutputFormat::plain;
    lib::StringWriter w;
    EXPECT_TRUE(tf.format(w).ok());
    EXPECT_TRUE(w.flush().ok());
    return w.out;
}

// The image ids of each screen from the oldest transmission to the newest:
// that order picks the image a number names and the next to be evicted.
std::string transmissionOrder(const terminal::Terminal &t) {
    std::string out;
    for (size_t k = 0; k < 2; ++k) {
        const terminal::Screen *s = t.screens.get(static_cast<terminal::ScreenKey>(k));
        // A screen that does not exist writes nothing, while one with an empty store still writes
        // its "order" label, so the two states compare as different.
        if (!s) continue;
        const auto &images = s->kitty_images.images;
        // The time comes first in the pair, so sorting goes by time and falls back to the id on a
        // tie. Only the ids are written out: the order must match here, not the clock values.
        std::vector<std::pair<uint64_t, uint32_t>> order;
        for (size_t slot : images.occupiedSlots())
            order.emplace_back(images.at(slot).value.transmit_time, images.at(slot).value.id);
        std::sort(order.begin(), order.end());
        out += "order " + std::to_string(k) + ":";
        for (const auto &[_, id] : order)
            out += " " + std::to_string(id);
        out += "\n";
    }
    return out;
}

// Folds the whole visible state into one text, so a single string comparison covers both screens
// and a failure shows which part differs. Integrity problems are written into the same text with
// the number of their screen.
std::string describe(RezededTerminal *h) {
    const terminal::Terminal &t = *h->term;
    std::string d = test_support::describeStores(t) + transmissionOrder(t);
    for (size_t k = 0; k < 2; ++k)
        if (const terminal::Screen *s = t.screens.get(static_cast<terminal::ScreenKey>(k)))
            for (const std::string &problem : test_support::storeIntegrity(*s))
                d += "unsound screen " + std::to_string(k) + ": " + problem + "\n";
    // The cursor is part of the comparison because displaying an image can move it, and text
    // written afterwards lands where it was left.
    uint16_t x = 0, y = 0;
    EXPECT_EQ(rezeded_terminal_get(h, REZEDED_TERMINAL_GET_CURSOR_X, &x), 0);
    EXPECT_EQ(rezeded_terminal_get(h, REZEDED_TERMINAL_GET_CURSOR_Y, &y), 0);
    return d + "cursor " + std::to_string(x) + "," + std::to_string(y) + "\n" + render(h);
}

// A terminal handle and the replies it sent since the last look.
struct Term {
    // Owned: the destructor frees it. It may be null when making or decoding the terminal failed,
    // which the test checks after construction.
    RezededTerminal *h = nullptr;
    std::string replies;

    explicit Term(RezededTerminal *handle) : h(handle) { listen(); }
    // A copy would free the handle a second time, and the terminal keeps the address of this
    // object as its userdata.
    Term(const Term &) = delete;
    ~Term() {
        if (h) rezeded_terminal_free(h);
    }

    static void onWrite(RezededTerminal *, void *self, const uint8_t *bytes, size_t len) {
        static_cast<Term *>(self)->replies.append(reinterpret_cast<const char *>(bytes), len);
    }
    // Kept apart from the constructor because ASSERT_EQ needs a function returning void. The
    // userdata is what onWrite receives as self, so the two settings belong together.
    void listen() {
        if (!h) return;
        ASSERT_EQ(rezeded_terminal_set(h, REZEDED_TERMINAL_SET_USERDATA, this), 0);
        ASSERT_EQ(
            rezeded_terminal_set(h, REZEDED_TERMINAL_SET_WRITE_PTY, REZEDED_CALLBACK(onWrite)), 0);
    }
    void write(std::string_view s) {
        rezeded_terminal_vt_write(h, reinterpret_cast<const uint8_t *>(s.data()), s.size());
    }
    // Empties the buffer as it returns it, so the next call sees only later replies.
    std::string takeReplies() { return std::exchange(replies, {}); }
};

RezededTerminal *newTerminal() {
    RezededTerminal *t = nullptr;
    EXPECT_EQ(rezeded_terminal_new(nullptr, &t, 20, 8), 0);
    // 10x20 pixel cells: a 2x2 image fills one cell.
    EXPECT_EQ(rezeded_terminal_resize(t, 20, 8, 10, 20), 0);
    // Room for history pages before the oldest is dropped.
    const uint64_t scrollback = 4'000'000;
    EXPECT_EQ(rezeded_terminal_set(t, REZEDED_TERMINAL_SET_SCROLLBACK_MAX_BYTES, &scrollback), 0);
    return t;
}

struct Case {
    const char *name;
    // Written before the snapshot.
    std::string before;
    // Written to the original and the decoded terminal afterwards.
    std::string after;
    // What `after` must answer (on both).
    std::string want_replies;
    // Records of placements anchored on history pages the snapshot holds.
    size_t history_placement_records = 0;
};

// Several cases cut a load at the snapshot, so its remaining state must come back with it. In the
// failing one, 8 bytes are sent before and 4 after, 12 of the 16 needed: the last chunk carries
// neither id nor quiet level, yet must answer EINVAL for i=12, since q=1 silences only successes.
// With loads open on both screens, each m=0 continues the load of the active screen, so 17 answers
// first and 18 after the switch back.
std::vector<Case> cases() {
    // The child case builds a chain: placement 8/2 hangs on 7/1, 7/3 on 8/2, and 8/5 on 7/3.
    // Deleting 7/1 takes the chain with it, which leaves image 7 without placements and so frees
    // it. The next command naming it as parent then answers ENOPARENT.
    const std::string rgba = px(16, 'a');
    // The compressed case cuts this stream after 5 bytes, so neither piece can be inflated alone
    // and the compressed bytes received so far must outlast the snapshot.
    const std::string z = zlib(px(16, 'z'));
    // Image numbers resolve to the newest holder: the two I=7 transmissions get ids 1 and 2, so
    // placing I=7 answers i=2 and the next numbered image gets 3. That needs both the transmission
    // order and the id counter restored. In the sharing case, image 1 gains a frame later, yet I=7
    // must still pick 2.
    return {
        {"direct transmissions and displays",
         "ab" + G("a=t,f=32,s=2,v=2,i=1", rgba) +
             G("a=p,i=1,p=4,c=3,r=2,z=-5,X=3,Y=4,x=1,w=1,h=2") + "\r\n" +
             G("a=T,f=24,s=2,v=1,i=2,q=2", px(6, 'b')),
         G("a=p,i=1,p=5,C=1") + G("a=p,i=2") + "cd", R("i=1,p=5;OK") + R("i=2;OK")},
        {"chunked transmission",
         G("a=t,f=32,s=2,v=2,i=3,m=1", px(8, 'c')) + G("m=1", px(4, 'd')) + G("m=0", px(4, 'e')) +
             G("a=p,i=3,p=1"),
         G("a=p,i=3,p=2,C=1"), R("i=3,p=2;OK")},
        {"placements on history pages",
         G("a=T,f=32,s=2,v=2,i=4,p=1,q=2", rgba) + G("a=p,i=4,p=2,U=1,q=2") +
             G("a=T,f=32,s=2,v=2,i=5,p=6,P=4,Q=1,H=2,V=-1,q=2", px(16, 'f')) + lines(3000) +
             G("a=T,f=32,s=2,v=2,i=6,p=1,q=2", px(16, 'g')) + lines(5),
         lines(3) + G("a=p,i=4,p=3") + G("a=p,i=5,p=7,P=4,Q=1"), R("i=4,p=3;OK") + R("i=5,p=7;OK"),
         1},
        {"child placements",
         G("a=T,f=32,s=2,v=2,i=7,p=1,q=2", rgba) + G("a=T,f=32,s=2,v=2,i=8,q=2", px(16, 'h')) +
             G("a=p,i=8,p=2,P=7,Q=1,H=1,V=1,q=2") + G("a=p,i=7,p=3,P=8,Q=2,H=-2,z=4,q=2"),
         G("a=p,i=8,p=5,P=7,Q=3,V=2") + G("a=d,d=I,i=7,p=1") + G("a=p,i=8,p=6,P=7,Q=3"),
         R("i=8,p=5;OK") + R("i=8,p=6;ENOPARENT: parent image not found")},
        {"virtual placements", G("a=t,f=32,s=2,v=2,i=9", rgba) + G("a=p,U=1,i=9,p=1,c=4,r=2"),
         G("a=p,U=1,i=9,p=2,c=1,r=1") + G("a=p,i=9"), R("i=9,p=2;OK") + R("i=9;OK")},
        {"animation frames",
         G("a=T,f=32,s=2,v=2,i=10,p=1,q=2", px(16, 'i')) +
             G("a=f,i=10,s=2,v=2,z=100,q=2", px(16, 'j')) +
             G("a=f,i=10,c=1,x=1,y=1,s=1,v=1,z=70,Y=4278190335,q=2", px(4, 'k')) +
             G("a=f,i=10,r=2,s=1,v=1,X=1,q=2", px(4, 'l')) + G("a=a,i=10,s=3,v=4,c=3,r=1,z=250"),
         G("a=f,i=10,r=3,s=1,v=1", px(4, 'm')) + G("a=a,i=10,c=2") + G("a=c,i=10,r=2,c=3,w=1,h=1") +
             G("a=f,i=10,s=2,v=2,c=3", px(16, 'n')),
         R("i=10,r=3;OK") + R("i=10;OK") + R("i=10;OK")},
        {"ids the terminal chose and image numbers",
         G("a=t,f=32,s=2,v=2", rgba) + G("a=t,f=32,s=2,v=2,I=7,q=2", px(16, 'o')) +
             G("a=t,f=32,s=2,v=2,I=7,q=2", px(16, 'p')) + G("a=p,I=7,p=3,q=2"),
         G("a=t,f=32,s=2,v=2", px(16, 'q')) + G("a=p,I=7,p=4") +
             G("a=t,f=32,s=2,v=2,I=8", px(16, 'r')),
         R("i=2,I=7,p=4;OK") + R("i=3,I=8;OK")},
        {"images sharing a number, the older one changed since",
         G("a=t,f=32,s=2,v=2,I=7,q=2", px(16, 's')) + G("a=t,f=32,s=2,v=2,I=7,q=2", px(16, 't')) +
             G("a=f,i=1,s=2,v=2,q=2", px(16, 'u')) + G("a=a,i=1,c=2,q=2"),
         G("a=p,I=7,p=1"), R("i=2,I=7,p=1;OK")},
        {"open transmit-and-display",
         "x" + G("a=T,f=32,s=2,v=2,i=11,p=3,c=2,r=1,C=1,z=-2,X=1,Y=2,m=1", px(8, 'v')),
         G("m=1", px(4, 'w')) + G("m=0", px(4, 'x')) + "y", R("i=11,p=3;OK")},
        {"open transmission that then fails, quiet 1",
         G("a=T,f=32,s=2,v=2,i=12,q=2", rgba) + G("a=t,f=32,s=2,v=2,i=12,q=1,m=1", px(8, 'y')),
         G("m=0", px(4, 'z')), R("i=12;EINVAL: invalid data")},
        {"open transmission with an id the terminal chooses",
         G("a=t,i=30,f=24,s=1,v=1,q=2", "ABC") + G("a=t,f=24,s=1,v=1,m=1", "A"),
         G("m=0", "BC") + G("a=t,f=24,s=1,v=1", "DEF") + G("a=p,i=30"), R("i=30;OK")},
        {"open compressed transmission", G("a=t,f=32,s=2,v=2,i=13,o=z,m=1", z.substr(0, 5)),
         G("m=0", z.substr(5)) + G("a=p,i=13,p=1"), R("i=13;OK") + R("i=13,p=1;OK")},
        {"open frame",
         G("a=T,f=32,s=2,v=2,i=14,p=1,q=2", rgba) +
             G("a=f,i=14,x=1,s=1,v=2,c=1,z=90,X=1,Y=255,m=1", px(4, 'A')),
         G("m=0", px(4, 'B')) + G("a=a,i=14,c=2"), R("i=14;OK")},
        {"open frame of an animation showing a frame",
         G("a=T,f=32,s=2,v=2,i=15,p=1,q=2", rgba) + G("a=f,i=15,s=2,v=2,q=2", px(16, 'C')) +
             G("a=a,i=15,c=2,q=2") + G("a=f,i=15,r=2,s=2,v=1,m=1", px(4, 'D')),
         G("m=0", px(4, 'E')), R("i=15,r=2;OK")},
        {"images on the alternate screen",
         G("a=T,f=32,s=2,v=2,i=16,p=1,q=2", rgba) + "\x1b[?1049h" + "\x1b[3;4H" +
             G("a=T,f=32,s=2,v=2,i=16,p=2,q=2", px(16, 'F')) + G("a=p,U=1,i=16,p=3,q=2"),
         G("a=p,i=16,p=4") + "\x1b[?1049l" + G("a=p,i=16,p=5") + "\x1b[?1049h",
         R("i=16,p=4;OK") + R("i=16,p=5;OK")},
        {"open loads on both screens",
         G("a=T,f=32,s=2,v=2,i=17,p=1,q=2", rgba) + G("a=T,f=32,s=2,v=2,i=18,m=1", px(8, 'G')) +
             "\x1b[?1049h" + G("a=t,f=32,s=2,v=2,i=17,q=2", px(16, 'H')) +
             G("a=f,i=17,s=2,v=2,z=30,m=1", px(8, 'I')),
         G("m=0", px(8, 'J')) + "\x1b[?1049l" + G("m=0", px(8, 'K')), R("i=17;OK") + R("i=18;OK")},
    };
}

TEST(KittySnapshot, ImagesMadeByCommandsComeBackAndGoOnAlike) {
    for (const Case &c : cases()) {
        SCOPED_TRACE(c.name);
        // The constructor accepts a null handle, so the check on the next line is reached before
        // any use. A failed ASSERT here ends the whole test, including the cases that follow.
        Term t(newTerminal());
        ASSERT_NE(t.h, nullptr);
        t.write(c.before);
        // Drops the answers to the setup commands, since want_replies lists only those to the
        // later ones.
        t.takeReplies();

        const Bytes s1 = test_support::encodeSnapshot(t.h);
        size_t history_records = 0;
        const auto parsed = test_support::SnapshotWriter::parse(s1);
        ASSERT_TRUE(parsed.has_value());
        for (const auto &r : parsed->records)
            history_records += r.tag == terminal::snapshot::record::kKittyPlacements;
        // The exact count shows that the history case really stored a placement on a history page,
        // and that the others, which expect 0, stored none there.
        EXPECT_EQ(history_records, c.history_placement_records);
        // The decoded terminal gets its own Term and thus its own reply buffer, so answers from
        // the two are never mixed.
        Term d(test_support::decodeSnapshot(s1));
        ASSERT_NE(d.h, nullptr);
        EXPECT_EQ(describe(d.h), describe(t.h));
        // Encoding again must give identical bytes, which also covers state that the description
        // does not print. It has to happen before the later commands change either terminal.
        EXPECT_EQ(test_support::encodeSnapshot(d.h), s1);

        t.write(c.after);
        d.write(c.after);
        EXPECT_EQ(describe(d.h), describe(t.h));
        // Both sides are held to the fixed text rather than to each other, so a reply that is
        // wrong in the same way on both still fails.
        EXPECT_EQ(t.takeReplies(), c.want_replies);
        EXPECT_EQ(d.takeReplies(), c.want_replies);
    }
}

} // namespace

} // namespace kitty_snapshot_test
