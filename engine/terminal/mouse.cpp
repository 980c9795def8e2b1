/*
 * Maps a cursor name to its pointer shape without allocating or hashing. The name table is sorted
 * by length at compile time, and a second table records where each length starts, so fromString
 * compares a name only with those as long as itself.
 */
#include "terminal/mouse.h"

#include <array>

namespace terminal::mouse {

namespace {

struct Entry {
    std::string_view name;
    Shape shape;
};

// Sorted by length, so a lookup compares only the names of its own length.
constexpr std::array<Entry, 56> kNames = [] {
    // The entries can be listed in any order, since the sort below arranges them. The array size
    // has to follow the number of entries: a slot left over would hold an empty name, sort to the
    // front and fail the assertion on the shortest length.
    std::array<Entry, 56> t = {{
        {"default", Shape::default_},
        {"left_ptr", Shape::default_},
        {"context-menu", Shape::context_menu},
        {"help", Shape::help},
        {"question_arrow", Shape::help},
        {"pointer", Shape::pointer},
        {"hand", Shape::pointer},
        {"progress", Shape::progress},
        {"left_ptr_watch", Shape::progress},
        {"wait", Shape::wait},
        {"watch", Shape::wait},
        {"cell", Shape::cell},
        {"crosshair", Shape::crosshair},
        {"cross", Shape::crosshair},
        {"text", Shape::text},
        {"xterm", Shape::text},
        {"vertical-text", Shape::vertical_text},
        {"alias", Shape::alias},
        {"dnd-link", Shape::alias},
        {"copy", Shape::copy},
        {"dnd-copy", Shape::copy},
        {"move", Shape::move},
        {"dnd-move", Shape::move},
        {"no-drop", Shape::no_drop},
        {"dnd-no-drop", Shape::no_drop},
        {"not-allowed", Shape::not_allowed},
        {"crossed_circle", Shape::not_allowed},
        {"grab", Shape::grab},
        {"hand1", Shape::grab},
        {"grabbing", Shape::grabbing},
        {"all-scroll", Shape::all_scroll},
        {"fleur", Shape::all_scroll},
        {"col-resize", Shape::col_resize},
        {"row-resize", Shape::row_resize},
        {"n-resize", Shape::n_resize},
        {"top_side", Shape::n_resize},
        {"e-resize", Shape::e_resize},
        {"right_side", Shape::e_resize},
        {"s-resize", Shape::s_resize},
        {"bottom_side", Shape::s_resize},
        {"w-resize", Shape::w_resize},
        {"left_side", Shape::w_resize},
        {"ne-resize", Shape::ne_resize},
        {"top_right_corner", Shape::ne_resize},
        {"nw-resize", Shape::nw_resize},
        {"top_left_corner", Shape::nw_resize},
        {"se-resize", Shape::se_resize},
        {"bottom_right_corner", Shape::se_resize},
        {"sw-resize", Shape::sw_resize},
        {"bottom_left_corner", Shape::sw_resize},
        {"ew-resize", Shape::ew_resize},
        {"ns-resize", Shape::ns_resize},
        {"nesw-resize", Shape::nesw_resize},
        {"nwse-resize", Shape::nwse_resize},
        {"zoom-in", Shape::zoom_in},
        {"zoom-out", Shape::zoom_out},
    }};
    // Insertion sort by length; stable, so each CSS name keeps its place
    // before its aliases of the same length.
    for (size_t i = 1; i < t.size(); ++i)
        for (size_t j = i; j > 0 && t[j - 1].name.size() > t[j].name.size(); --j) {
            const Entry e = t[j];
            t[j] = t[j - 1];
            t[j - 1] = e;
        }
    return t;
}();

constexpr size_t kMinName = 4;
constexpr size_t kMaxName = 19;

// First index of each name length.
constexpr std::array<uint8_t, kMaxName + 2> kByLength = [] {
    // Has one entry beyond the longest name, so that the end of a length's range can be read as
    // the start of the next. The eight names of length 4 take indexes 0 to 7, so entry 4 is 0 and
    // entry 5 is 8; entry 20 is 56, the end of the table.
    std::array<uint8_t, kMaxName + 2> t{};
    for (size_t len = 0; len < t.size(); ++len) {
        size_t i = 0;
        while (i < kNames.size() && kNames[i].name.size() < len)
            ++i;
        t[len] = uint8_t(i);
    }
    return t;
}();

static_assert(kNames.front().name.size() == kMinName && kNames.back().name.size() == kMaxName);

} // namespace

std::optional<Shape> fromString(std::string_view name) {
    // Keeps both index reads below within kByLength; the longest accepted name, 19, reads entries
    // 19 and 20.
    if (name.size() < kMinName || name.size() > kMaxName) return std::nullopt;
    // A length that no name has, such as 17, has equal start and end, so nothing is compared.
    for (size_t i = kByLength[name.size()]; i < kByLength[name.size() + 1]; ++i)
        if (kNames[i].name == name) return kNames[i].shape;
    return std::nullopt;
}

} // namespace terminal::mouse
