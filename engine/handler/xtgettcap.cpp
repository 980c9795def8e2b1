/*
 * Answers lookups of hex-encoded capability names with finished XTGETTCAP replies, all of them
 * built at compile time. The source lists and the generated key names go through `Table::add`,
 * which encodes each name and its reply into one character pool and records their offsets in a
 * slot. `build` runs twice, first to measure the pool and then to fill one of exactly that size,
 * and sorts the slots by key length and then key. `kEntries` turns the slots into views of the
 * pool, and `lookup` searches them by halving, so its comparison must keep the order `build`
 * sorted by.
 */
#include "handler/xtgettcap.h"

#include <algorithm>
#include <array>
#include <cstdint>

namespace terminal::stream_terminal::xtgettcap {

namespace {

// A capability before encoding: both texts are plain here, and `Table::add` turns them into hex.
struct Source {
    std::string_view name;
    std::string_view value;
};

// Names answered without a value: their replies carry no `=` part.
constexpr std::string_view kBooleans[] = {"am",  "hs",   "km",   "AX",   "Tc",
                                          "Su",  "XT",   "npc",  "mir",  "ccc",
                                          "bce", "mc5i", "msgr", "xenl", "fullkbd"};

// Numbers are kept as decimal text because replies encode them character by character: "8" is sent
// as 38.
constexpr Source kNumbers[] = {{"it", "8"},      {"Co", "256"},      {"RGB", "8"},
                               {"cols", "80"},   {"pairs", "32767"}, {"lines", "24"},
                               {"colors", "256"}};

// Several values keep terminfo's own backslash notation as text.
constexpr Source kStrings[] = {
    {"cr", "\\r"},
    {"rc", "\x1b"
           "8"},
    {"op", "\x1b[39;49m"},
    {"oc", "\x1b]104\\007"},
    {"il", "\\E[%p1%dL"},
    {"ht", "\x09"},
    {"sc", "\x1b"
           "7"},
    {"el", "\x1b[K"},
    {"ed", "\x1b[J"},
    {"dl", "\\E[%p1%dM"},
    {"ri", "\x1bM"},
    {"u6", "\\E[%i%d;%dR"},
    {"u7", "\x1b[6n"},
    {"xr", "\x1bP>\\\\|[ -~]+a\x1b\\\\"},
    {"u8", "\\E[?%[;0123456789]c"},
    {"u9", "\x1b[c"},
    {"fd", "\x1b[?1004l"},
    {"fe", "\x1b[?1004h"},
    {"Ss", "\\E[%p1%d q"},
    {"Se", "\x1b[0 q"},
    {"Ms", "\\E]52;%p1%s;%p2%s\\007"},
    {"E3", "\x1b[3J"},
    {"BD", "\x1b[?2004l"},
    {"BE", "\x1b[?2004h"},
    {"PS", "\x1b[200~"},
    {"PE", "\x1b[201~"},
    {"XM", "\\E[?1006;1000%?%p1%{1}%=%th%el%;"},
    {"xm", "\\E[<%i%p3%d;%p1%d;%p2%d;%?%p4%tM%em%;"},
    {"RV", "\x1b[>c"},
    {"rv", "\x1b\\\\[[0-9]+;[0-9]+;[0-9]+c"},
    {"XR", "\x1b[>0q"},
    {"Cmg", "\\E[%i%p1%d;%p2%ds"},
    {"cup", "\\E[%i%p1%d;%p2%dH"},
    {"kbs", "\x7f"},
    {"rev", "\x1b[7m"},
    {"bel", "\x07"},
    {"vpa", "\\E[%i%p1%dd"},
    {"cbt", "\x1b[Z"},
    {"csr", "\\E[%i%p1%d;%p2%dr"},
    {"cub", "\\E[%p1%dD"},
    {"cud", "\\E[%p1%dB"},
    {"tsl", "\x1b]2;"},
    {"cuf", "\\E[%p1%dC"},
    {"tbc", "\x1b[3g"},
    {"cuu", "\\E[%p1%dA"},
    {"sgr", "%?%p9%t\\E(0%e\\E(B%;\\E[0%?%p6%t;1%;%?%p5%t;2%;%?%p2%t;4%;%?%p1%p3%|%t;7%;%?%p4%t;5%;"
            "%?%p7%t;8%;m"},
    {"rin", "\\E[%p1%dT"},
    {"dch", "\\E[%p1%dP"},
    {"knp", "\x1b[6~"},
    {"dim", "\x1b[2m"},
    {"kpp", "\x1b[5~"},
    {"dl1", "\x1b[M"},
    {"dsl", "\x1b]2;\\007"},
    {"ech", "\\E[%p1%dX"},
    {"kri", "\x1b[1;2A"},
    {"rs1", "\x1b]\x1b\\\\\x1b"
            "c"},
    {"el1", "\x1b[1K"},
    {"fsl", "\x07"},
    {"hpa", "\\E[%i%p1%dG"},
    {"hts", "\x1bH"},
    {"ich", "\\E[%p1%d@"},
    {"il1", "\x1b[L"},
    {"ind", "\\n"},
    {"rep", "%p1%c\\E[%p2%{1}%-%db"},
    {"home", "\x1b[H"},
    {"ich1", "\x1b[@"},
    {"indn", "\\E[%p1%dS"},
    {"dch1", "\x1b[P"},
    {"ritm", "\x1b[23m"},
    {"kind", "\x1b[1;2B"},
    {"rmam", "\x1b[?7l"},
    {"rmir", "\x1b[4l"},
    {"rmkx", "\x1b[?1l\x1b>"},
    {"rmso", "\x1b[27m"},
    {"rmul", "\x1b[24m"},
    {"rmxx", "\x1b[29m"},
    {"cuu1", "\x1b[A"},
    {"sgr0", "\x1b(B\x1b[m"},
    {"sitm", "\x1b[3m"},
    {"acsc", "++\\,\\,--..00``aaffgghhiijjkkllmmnnooppqqrrssttuuvvwwxxyyzz{{||}}~~"},
    {"smam", "\x1b[?7h"},
    {"smir", "\x1b[4h"},
    {"smkx", "\x1b[?1h\x1b="},
    {"smso", "\x1b[7m"},
    {"smul", "\x1b[4m"},
    {"smxx", "\x1b[9m"},
    {"cuf1", "\x1b[C"},
    {"cud1", "\x0a"},
    {"cub1", "\x08"},
    {"bold", "\x1b[1m"},
    {"kxIN", "\x1b[I"},
    {"Clmg", "\x1b[s"},
    {"Smol", "\x1b[53m"},
    {"Rmol", "\x1b[55m"},
    {"Dsmg", "\x1b[?69l"},
    {"Enmg", "\x1b[?69h"},
    {"kcbt", "\x1b[Z"},
    {"kend", "\x1bOF"},
    {"kent", "\x1bOM"},
    {"Sync", "\\E[?2026%?%p1%{1}%-%tl%eh%;"},
    {"kcuu1", "\x1bOA"},
    {"kcuf1", "\x1bOC"},
    {"kcud1", "\x1bOB"},
    {"kcub1", "\x1bOD"},
    {"invis", "\x1b[8m"},
    {"kdch1", "\x1b[3~"},
    {"flash", "\x1b[?5h$<100/>\x1b[?5l"},
    {"Smulx", "\\E[4:%p1%dm"},
    {"clear", "\x1b[H\x1b[2J"},
    {"kxOUT", "\x1b[O"},
    {"blink", "\x1b[5m"},
    {"civis", "\x1b[?25l"},
    {"cnorm", "\x1b[?12l\x1b[?25h"},
    {"smcup", "\x1b[?1049h"},
    {"smacs", "\x1b(0"},
    {"setaf", "\\E[%?%p1%{8}%<%t3%p1%d%e%p1%{16}%<%t9%p1%{8}%-%d%e38;5;%p1%d%;m"},
    {"initc", "\\E]4;%p1%d;rgb\\:%p2%{255}%*%{1000}%/%2.2X/%p3%{255}%*%{1000}%/%2.2X/"
              "%p4%{255}%*%{1000}%/%2.2X\\E\\\\"},
    {"cvvis", "\x1b[?12;25h"},
    {"setab", "\\E[%?%p1%{8}%<%t4%p1%d%e%p1%{16}%<%t10%p1%{8}%-%d%e48;5;%p1%d%;m"},
    {"rmcup", "\x1b[?1049l"},
    {"khome", "\x1bOH"},
    {"kich1", "\x1b[2~"},
    {"rmacs", "\x1b(B"},
    {"kmous", "\x1b[<"},
    {"Setulc", "\\E[58:2::%p1%{65536}%/%d:%p1%{256}%/%{255}%&%d:%p1%{255}%&%d%;m"},
    {"setrgbb", "\\E[48:2:%p1%d:%p2%d:%p3%dm"},
    {"setrgbf", "\\E[38:2:%p1%d:%p2%d:%p3%dm"},
};

// Function keys 1-12 and the modifier of each block of twelve.
constexpr char kFunctionLetters[] = {'P', 'Q', 'R', 'S'};
// Indexed by position minus 5: positions 5 to 12 of a block use these numbers, positions 1 to 4
// the letters above.
constexpr uint8_t kFunctionNumbers[] = {15, 17, 18, 19, 20, 21, 23, 24};
// One entry per block of twelve; 0 leaves the modifier out of the sequence. Key 63 falls in block
// index 5, so raising `kFunctionKeys` past 72 needs another entry.
constexpr uint8_t kFunctionModifiers[] = {0, 2, 5, 6, 3, 4};
constexpr size_t kFunctionKeys = 63;

// The editing keys with their final letter or number; bare names carry
// modifier 2, names with a digit 3-7 that modifier.
struct EditKey {
    std::string_view name;
    // Zero selects the form built from `number`; otherwise the letter ends the sequence and
    // `number` is not read.
    char letter;
    uint8_t number;
};
constexpr EditKey kEditKeys[] = {
    {"kUP", 'A', 0},  {"kDN", 'B', 0}, {"kRIT", 'C', 0}, {"kLFT", 'D', 0}, {"kHOM", 'H', 0},
    {"kEND", 'F', 0}, {"kIC", 0, 2},   {"kDC", 0, 3},    {"kPRV", 0, 5},   {"kNXT", 0, 6}};

constexpr char kHex[] = "0123456789ABCDEF";

// Holds offsets instead of views because `build` returns its table by value, and views into a
// local pool would not survive that.
struct Slot {
    uint32_t key_off = 0;
    uint32_t reply_off = 0;
    uint16_t key_len = 0;
    uint16_t reply_len = 0;
};

// A small fixed text for building generated names and values.
struct Text {
    // The appending methods do not check this bound. They run only during constant evaluation,
    // where a write past the array stops the build.
    char bytes[24] = {};
    size_t len = 0;
    constexpr Text &add(std::string_view s) {
        for (char c : s)
            bytes[len++] = c;
        return *this;
    }
    constexpr Text &add(char c) {
        bytes[len++] = c;
        return *this;
    }
    // Digits come out lowest first and are copied back in reverse: 63 is collected as '3', '6' and
    // appended as "63". The loop runs at least once, so 0 gives "0".
    constexpr Text &number(unsigned v) {
        char digits[8] = {};
        size_t n = 0;
        do {
            digits[n++] = char('0' + v % 10);
            v /= 10;
        } while (v);
        while (n)
            bytes[len++] = digits[--n];
        return *this;
    }
    // The view points into this object, which must outlive it; `Table::add` copies the characters
    // before the text goes away.
    constexpr std::string_view view() const { return {bytes, len}; }
};

// `used` and `count` are what was asked for, not what was stored: both may pass their array's
// capacity, and the assertions after the build compare them.
template <size_t Pool> struct Table {
    std::array<char, Pool> pool{};
    size_t used = 0;
    std::array<Slot, kEntryCount> slots{};
    size_t count = 0;

    constexpr void put(char c) {
        // Bytes past the end are dropped but still counted, which lets a pool of one byte measure
        // the size needed.
        if (used < Pool) pool[used] = c;
        ++used;
    }
    constexpr void putHex(std::string_view s) {
        for (char c : s) {
            // The cast keeps a byte above 0x7F from becoming a negative index where char is
            // signed. Digits are upper case, so keys match only in that form.
            put(kHex[uint8_t(c) >> 4]);
            put(kHex[uint8_t(c) & 0xF]);
        }
    }
    // The key, then the reply (which repeats the key).
    constexpr void add(std::string_view name, std::string_view value, bool boolean) {
        Slot s;
        // Example: "Co" with "256" stores the key 436F, then the reply ESC P1+r436F=323536 ESC \,
        // giving `key_len` 4 and `reply_len` 18.
        s.key_off = uint32_t(used);
        putHex(name);
        s.key_len = uint16_t(used - s.key_off);
        s.reply_off = uint32_t(used);
        for (char c : std::string_view("\x1bP1+r"))
            put(c);
        putHex(name);
        if (!boolean) {
            put('=');
            putHex(value);
        }
        put('\x1b');
        put('\\');
        // Taken before the zero byte is added, so the byte follows the reply in the pool without
        // being part of its length.
        s.reply_len = uint16_t(used - s.reply_off);
        // The zero byte the write-pty contract wants after a reply.
        put('\0');
        if (count < kEntryCount) slots[count] = s;
        ++count;
    }
    // Meaningful only once the pool holds every byte; in the measuring pass the offsets lie beyond
    // it.
    constexpr std::string_view keyOf(const Slot &s) const {
        return {pool.data() + s.key_off, s.key_len};
    }
};

template <size_t Pool> constexpr Table<Pool> build() {
    Table<Pool> t;
    for (std::string_view name : kBooleans)
        t.add(name, {}, true);
    for (const Source &s : kNumbers)
        t.add(s.name, s.value, false);
    for (const Source &s : kStrings)
        t.add(s.name, s.value, false);
    for (size_t k = 1; k <= kFunctionKeys; ++k) {
        // Key 5 is block 0, position 5, and gives ESC [15~; key 13 is block 1, position 1, with
        // modifier 2, and gives ESC [1;2P.
        const size_t b = (k - 1) / 12, f = (k - 1) % 12 + 1;
        const unsigned m = kFunctionModifiers[b];
        Text name, value;
        name.add("kf").number(unsigned(k));
        if (f <= 4) {
            if (m == 0)
                value.add("\x1bO").add(kFunctionLetters[f - 1]);
            else
                value.add("\x1b[1;").number(m).add(kFunctionLetters[f - 1]);
        } else {
            value.add("\x1b[").number(kFunctionNumbers[f - 5]);
            if (m != 0) value.add(';').number(m);
            value.add('~');
        }
        t.add(name.view(), value.view(), false);
    }
    for (const EditKey &key : kEditKeys) {
        for (unsigned digit = 2; digit <= 7; ++digit) {
            Text name, value;
            name.add(key.name);
            // Modifier 2 belongs to the bare name: kUP gives ESC [1;2A, kUP3 gives ESC [1;3A, and
            // kDC5 gives ESC [3;5~.
            if (digit != 2) name.number(digit);
            if (key.letter)
                value.add("\x1b[1;").number(digit).add(key.letter);
            else
                value.add("\x1b[").number(key.number).add(';').number(digit).add('~');
            t.add(name.view(), value.view(), false);
        }
    }
    // Only counting the pool's size: nothing to sort.
    if (t.used > Pool) return t;
    // By key length, then key: the lookup goes to its length's range first.
    for (size_t i = 1; i < t.count && i < kEntryCount; ++i) {
        // Copied because the shifting below overwrites slot `i`. Only slots move; the pool stays
        // as written, so their offsets remain valid.
        const Slot s = t.slots[i];
        size_t j = i;
        while (j > 0) {
            const Slot &p = t.slots[j - 1];
            const bool after =
                p.key_len > s.key_len || (p.key_len == s.key_len && t.keyOf(p) > t.keyOf(s));
            if (!after) break;
            t.slots[j] = p;
            --j;
        }
        t.slots[j] = s;
    }
    return t;
}

// The measuring pass: nearly every byte is dropped, and only the final `used` matters.
constexpr size_t kPoolBytes = build<1>().used;
constexpr Table<kPoolBytes> kTable = build<kPoolBytes>();
// Adding or removing a capability must be matched by `kEntryCount`, or the build stops here.
static_assert(kTable.count == kEntryCount);
static_assert(kTable.used == kPoolBytes);

// Comparing neighbours is enough, since sorting places equal keys side by side. A duplicate would
// leave one of its replies unreachable.
constexpr bool keysUnique() {
    for (size_t i = 1; i < kEntryCount; ++i)
        if (kTable.keyOf(kTable.slots[i - 1]) == kTable.keyOf(kTable.slots[i])) return false;
    return true;
}
static_assert(keysUnique());

// The views point into `kTable`, which has static storage, so entries and the replies handed out
// stay valid for the whole run.
constexpr std::array<Entry, kEntryCount> kEntries = [] {
    std::array<Entry, kEntryCount> out{};
    for (size_t i = 0; i < kEntryCount; ++i) {
        const Slot &s = kTable.slots[i];
        out[i] = {kTable.keyOf(s), {kTable.pool.data() + s.reply_off, s.reply_len}};
    }
    return out;
}();

} // namespace

std::span<const Entry> entries() { return kEntries; }

// Expects the name still in upper-case hex: 436F finds "Co", 436f finds nothing. An empty or
// unknown key gives nullopt.
std::optional<std::string_view> lookup(std::string_view key) {
    const auto it = std::lower_bound(kEntries.begin(), kEntries.end(), key,
                                     [](const Entry &e, std::string_view k) {
                                         // Length decides first, as in `build`: the four-digit
                                         // 6373 sorts before the six-digit 616363, although plain
                                         // text order would reverse them.
                                         if (e.key.size() != k.size())
                                             return e.key.size() < k.size();
                                         return e.key < k;
                                     });
    // The search yields the first entry not below the key, which may be a different one, so
    // equality is checked before its reply is used.
    if (it == kEntries.end() || it->key != key) return std::nullopt;
    return it->reply;
}

} // namespace terminal::stream_terminal::xtgettcap
