/*
 * Checks live page lists, screens and terminals and returns each broken rule as a line of text, so
 * an empty result means nothing was found. terminalIntegrity runs screenIntegrity on each screen
 * present; that counts what the cursor holds in its page and passes the counts to
 * pageListIntegrity, which hands every page to pageIntegrity. Each level puts its own prefix
 * before the findings of the level below, so a line reads from the outside in: "primary: node 3:
 * back link". Findings for compressed pages can be kept in a memo the caller owns and passes to
 * pageListIntegrity.
 */
#include "support/list_integrity.h"

#include <algorithm>
#include <cstring>
#include <set>
#include <sstream>
#include <type_traits>

#include "terminal/terminal.h"

namespace test_support {

using terminal::PageList;
using Node = PageList::Node;
using Pin = PageList::Pin;

namespace {

// Streams the arguments from left to right, so each needs an output operator. A uint8_t would
// print as a character, not as a number; widen it first.
template <typename... A> std::string cat(A &&...a) {
    std::ostringstream s;
    (s << ... << a);
    return s.str();
}

void prefixed(std::vector<std::string> &out, const std::string &prefix,
              const std::vector<std::string> &more) {
    for (const auto &m : more)
        out.push_back(prefix + m);
}

// Compares the counts as well as the ids, so one more reference to the same style is enough to
// have a page checked again.
bool sameHeld(const HeldReferences &a, const HeldReferences &b) {
    return a.styles == b.styles && a.hyperlinks == b.hyperlinks;
}

// The findings for the compressed page of `n`: read from the memo when the
// page is exactly as it was last checked, else from its decompressed copy.
std::vector<std::string> compressedPageIntegrity(const Node &n, const HeldReferences &h,
                                                 CompressedPageMemo *memo) {
    // The descriptor is saved and compared as raw bytes below, which needs a trivially copyable
    // type. Differing padding can at worst cause a needless recheck, never a false match.
    static_assert(std::is_trivially_copyable_v<terminal::page::Page>);
    const auto &copy = n.compressed_copy;
    CompressedPageMemo::Entry *entry = nullptr;
    std::vector<std::string> problems;
    if (memo) {
        // The first sight of a node creates an empty entry here. Its `plain` is null, so the page
        // takes the full read below.
        entry = &memo->entries[&n];
        // `plain` is also null after a failed read, so an unreadable page is tried again each
        // time. The sizes are compared before the bytes, which keeps memcmp inside both buffers.
        const bool same_bytes = entry->plain && entry->plain->len == n.page.memory_len &&
                                entry->compressed.size() == copy.len &&
                                std::memcmp(entry->compressed.data(), copy.bytes, copy.len) == 0;
        if (same_bytes && std::memcmp(entry->descriptor.data(), &n.page, sizeof n.page) == 0 &&
            sameHeld(entry->held, h))
            return entry->problems;
        if (same_bytes) {
            // What reading it again would give: the descriptor over the
            // bytes the same compressed copy decompressed to.
            terminal::page::Page page = n.page;
            // Only the local descriptor is pointed at the kept copy; the node's own page is
            // untouched, and the buffer still belongs to the entry.
            page.memory = entry->plain->buffer;
            problems = pageIntegrity(page, h);
            // Saves the node's descriptor, not the redirected local one: the next check compares
            // against n.page, and another memory pointer would never match. `compressed` and
            // `plain` still hold, as the bytes are the same.
            std::memcpy(entry->descriptor.data(), &n.page, sizeof n.page);
            entry->held = h;
            entry->problems = problems;
            return problems;
        }
    }
    // Read it as the snapshot encoder does, leaving it compressed.
    auto pp = n.pagePreservingState(lib::allocator::Allocator());
    if (!pp.ok()) {
        problems.push_back("compressed page cannot be read");
    } else {
        problems = pageIntegrity(pp->page, h);
    }
    if (entry) {
        // From here the whole entry is replaced, so its bytes, descriptor, references and findings
        // all come from this one read.
        entry->compressed.assign(copy.bytes, copy.bytes + copy.len);
        std::memcpy(entry->descriptor.data(), &n.page, sizeof n.page);
        entry->held = h;
        entry->problems = problems;
        entry->plain.reset();
        // The entry takes over the decompressed page. The deleter runs deinit before delete, so
        // the buffer lives until the entry is refilled or erased, or the memo goes.
        if (pp.ok())
            entry->plain = std::shared_ptr<Node::PreservedPage>(new Node::PreservedPage(pp.value()),
                                                                [](Node::PreservedPage *p) {
                                                                    p->deinit();
                                                                    delete p;
                                                                });
    } else if (pp.ok()) {
        // Without a memo nobody keeps the decompressed page, so it is released here, after its
        // last use.
        pp->deinit();
    }
    return problems;
}

} // namespace

std::vector<std::string> pageListIntegrity(const PageList &l, const HeldByNode &held,
                                           CompressedPageMemo *memo) {
    std::vector<std::string> out;
    uint64_t rows = 0, bytes = 0;
    std::set<const Node *> nodes;
    const Node *prev = nullptr;
    size_t index = 0;
    for (const Node *n = l.first; n; n = n->next, ++index) {
        // `prev` starts as null, so this also requires the first node to have no back link.
        if (n->prev != prev) out.push_back(cat("node ", index, ": back link"));
        if (n->page.size.rows > n->page.capacity.rows)
            out.push_back(cat("node ", index, ": rows above capacity"));
        if (n->page.size.cols != l.cols)
            out.push_back(
                cat("node ", index, ": width ", n->page.size.cols, " in a list of ", l.cols));
        rows += n->page.size.rows;
        // A standard page counts at the fixed size whatever its memory_len says; only a
        // non-standard one counts at its real length.
        bytes += n->non_standard ? n->page.memory_len : terminal::page::kStandardPageBytes;
        nodes.insert(n);
        prev = n;
        auto it = held.find(n);
        // Stands in for a node nothing outside the cells refers to. It must outlive `h`, which may
        // be bound to it until the end of this round.
        const HeldReferences none;
        const HeldReferences &h = it == held.end() ? none : it->second;
        if (n->compressed) {
            prefixed(out, cat("node ", index, ": "), compressedPageIntegrity(*n, h, memo));
        } else {
            prefixed(out, cat("node ", index, ": "), pageIntegrity(n->page, h));
        }
    }
    // Nodes gone from the list (or no longer compressed) leave the memo: a
    // node reused later starts from a fresh check.
    if (memo)
        std::erase_if(memo->entries,
                      [&](const auto &e) { return !nodes.count(e.first) || !e.first->compressed; });
    // For an empty list `prev` is still null, so `last` must be null too.
    if (prev != l.last) out.push_back("last link");
    if (rows != l.total_rows) out.push_back(cat("total rows ", l.total_rows, " but ", rows));
    if (bytes != l.page_bytes) out.push_back(cat("page bytes ", l.page_bytes, " but ", bytes));
    if (l.total_rows < l.rows) out.push_back("fewer rows than the active area");
    // The walk looks up only nodes it meets, so references held in any other node would go
    // unnoticed without this pass.
    for (const auto &[node, refs] : held)
        if (!nodes.count(node)) out.push_back("references held in a node outside the list");
    for (const Pin *p : l.trackedPins()) {
        // The node is looked up by address before anything is read through it, because a pin left
        // on a removed node may point at freed memory.
        if (!nodes.count(p->node)) {
            out.push_back("tracked pin on a node outside the list");
            continue;
        }
        // Row 0 is accepted even on a page without rows: with 0 rows, y 0 passes and y 1 is
        // reported. With 24 rows, 0 to 23 pass.
        if (p->y >= std::max<uint16_t>(p->node->page.size.rows, 1))
            out.push_back(cat("tracked pin row ", p->y, " of ", p->node->page.size.rows));
        if (p->x >= p->node->page.size.cols) out.push_back(cat("tracked pin column ", p->x));
    }
    if (!l.viewport_pin)
        out.push_back("no viewport pin");
    else if (l.viewport_pin->garbage)
        out.push_back("viewport pin keeps its garbage mark");
    return out;
}

std::vector<std::string> screenIntegrity(const terminal::Screen &s) {
    std::vector<std::string> out;
    const PageList &l = s.pages;
    const auto &c = s.cursor;
    const auto tracked = l.trackedPins();
    // Looks for the pin object itself, not for one at an equal position.
    auto isTracked = [&](const Pin *p) {
        return std::find(tracked.begin(), tracked.end(), p) != tracked.end();
    };
    // Everything after this reads through the cursor pin, so an untracked one ends the check, and
    // the page list is not checked either.
    if (!c.page_pin || !isTracked(c.page_pin)) {
        out.push_back("cursor pin is not tracked");
        return out;
    }
    const Pin &pin = *c.page_pin;
    if (c.x >= l.cols || c.y >= l.rows)
        out.push_back(cat("cursor (", c.x, ", ", c.y, ") outside ", l.cols, "x", l.rows));
    if (pin.x != c.x) out.push_back(cat("cursor pin column ", pin.x, " but x ", c.x));
    auto pt = l.pointFromPin(terminal::point::Tag::active, pin);
    if (!pt)
        out.push_back("cursor pin outside the active area");
    else if (pt->coord.y != c.y)
        out.push_back(cat("cursor pin on active row ", pt->coord.y, " but y ", c.y));

    HeldByNode held;
    // Finds out by address alone whether the pin's node is in the list, so that the node is read
    // only when it is.
    bool node_live = false;
    for (const Node *n = l.first; n; n = n->next)
        node_live |= n == pin.node;
    if (node_live && !pin.node->compressed && pin.y < pin.node->page.size.rows) {
        const auto &p = pin.node->page;
        if (c.page_row != p.getRow(pin.y))
            out.push_back("cursor row pointer does not follow its pin");
        else if (c.page_cell != p.getCells(c.page_row) + pin.x)
            out.push_back("cursor cell pointer does not follow its pin");
        if (c.style_id != 0) {
            // The range is tested before the style is looked up. With next_id 5, an id of 5 or
            // more is reported and never passed to style().
            if (c.style_id >= p.styles.next_id)
                out.push_back(cat("cursor style id ", c.style_id, " was never issued"));
            else if (!(p.style(c.style_id) == c.style))
                out.push_back("cursor style id names another style");
            // The cursor's reference has no cell behind it. If three cells use the style, the
            // page's count should be four, and the recount needs this one to agree.
            held[pin.node].styles[c.style_id] += 1;
        }
        if (c.hyperlink_id != 0) {
            if (!c.hyperlink)
                out.push_back("cursor holds a hyperlink id without a hyperlink");
            else if (c.hyperlink_id < p.hyperlink_set.next_id &&
                     p.hyperlinkUri(c.hyperlink_id) !=
                         std::string_view(reinterpret_cast<const char *>(c.hyperlink->uri),
                                          c.hyperlink->uri_len))
                out.push_back("cursor hyperlink id names another link");
            held[pin.node].hyperlinks[c.hyperlink_id] += 1;
        }
    } else if (!node_live) {
        out.push_back("cursor pin on a node outside the list");
    }
    if (s.selection && s.selection->isTracked()) {
        // Both ends are looked up by pointer, as the cursor pin was; an untracked selection owns
        // no tracked pins and is passed over.
        if (!isTracked(s.selection->bounds.tracked_start) ||
            !isTracked(s.selection->bounds.tracked_end))
            out.push_back("selection pin is not tracked");
    }
    // No memo is passed, so compressed pages are decompressed again on every call.
    prefixed(out, "", pageListIntegrity(l, held));
    return out;
}

std::vector<std::string> terminalIntegrity(const terminal::Terminal &t) {
    std::vector<std::string> out;
    const auto &set = t.screens;
    const auto key = static_cast<size_t>(set.active_key);
    // `present` is tested first, so the slot of an absent screen is not compared.
    if (!set.present[key] || set.slots[key] != set.active)
        out.push_back("active screen is not the screen of the active key");
    if (!set.present[0]) out.push_back("no primary screen");
    static const char *kNames[2] = {"primary: ", "alternate: "};
    for (size_t i = 0; i < 2; ++i) {
        if (!set.present[i]) continue;
        const terminal::Screen &s = *set.slots[i];
        if (s.pages.cols != t.cols || s.pages.rows != t.rows)
            out.push_back(cat(kNames[i], "screen is ", s.pages.cols, "x", s.pages.rows,
                              " in a terminal of ", t.cols, "x", t.rows));
        prefixed(out, kNames[i], screenIntegrity(s));
    }
    const auto &r = t.scrolling_region;
    // Both edges are inclusive: in an 80x24 terminal the full region is 0 to 23 and 0 to 79, and a
    // region of one row or column is valid.
    if (r.top > r.bottom || r.bottom >= t.rows || r.left > r.right || r.right >= t.cols)
        out.push_back("scrolling region outside the screen");
    if (t.tabstops.cols != t.cols) out.push_back("tab stops of another width");
    // Joining the three words lets one shift test them all: the valid bits drop out, and whatever
    // is left lies beyond the table.
    if ((t.modes.current | t.modes.saved | t.modes.defaults) >> terminal::modes::kModeCount)
        out.push_back("mode word with bits beyond the mode table");
    return out;
}

std::string describe(const std::vector<std::string> &problems) {
    std::string s;
    for (const auto &p : problems)
        s += p + "\n";
    return s;
}

} // namespace test_support
