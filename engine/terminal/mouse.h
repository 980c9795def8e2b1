// Pointer shapes a program can ask for with OSC 22: the CSS cursor names,
// with the X11 cursor names accepted as aliases.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace terminal::mouse {

enum class Shape : uint32_t {
    default_ = 0,
    context_menu = 1,
    help = 2,
    pointer = 3,
    progress = 4,
    wait = 5,
    cell = 6,
    crosshair = 7,
    text = 8,
    vertical_text = 9,
    alias = 10,
    copy = 11,
    move = 12,
    no_drop = 13,
    not_allowed = 14,
    grab = 15,
    grabbing = 16,
    all_scroll = 17,
    col_resize = 18,
    row_resize = 19,
    n_resize = 20,
    e_resize = 21,
    s_resize = 22,
    w_resize = 23,
    ne_resize = 24,
    nw_resize = 25,
    se_resize = 26,
    sw_resize = 27,
    ew_resize = 28,
    ns_resize = 29,
    nesw_resize = 30,
    nwse_resize = 31,
    zoom_in = 32,
    zoom_out = 33,
};

inline constexpr uint32_t kShapeCount = 34;

// The shape a name or alias stands for: an exact, case-sensitive match of
// the 56 names, so "Pointer" is no shape. (An enum cannot carry the
// function, so it sits beside it.)
std::optional<Shape> fromString(std::string_view name);

} // namespace terminal::mouse
