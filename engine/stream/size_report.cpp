/*
 * Builds a terminal size reply in a stack buffer and hands it to the writer in one call. A switch
 * picks the code and two figures for the kind, and a shared tail prints them, rows or height
 * first.
 */
#include "stream/size_report.h"

#include <string_view>

#include "lib/panic.h"

namespace terminal::size_report {

namespace {

// Appends v in decimal without leading zeros; returns the new end.
char *decimal(char *out, uint64_t v) {
    // Twenty digits hold the largest 64-bit value; filling runs backwards because division yields
    // the lowest digit first.
    char tmp[20];
    size_t i = sizeof tmp;
    // Testing after the body makes 0 print as one digit.
    do {
        tmp[--i] = char('0' + v % 10);
        v /= 10;
    } while (v != 0);
    while (i < sizeof tmp)
        *out++ = tmp[i++];
    return out;
}

} // namespace

lib::Status encode(lib::Writer &writer, Kind kind, const Size &size) {
    // A 16-bit count times a 32-bit pixel size fits 48 bits.
    const uint64_t height_px = uint64_t(size.rows) * size.cell_height;
    const uint64_t width_px = uint64_t(size.columns) * size.cell_width;
    uint64_t first, second;
    char lead;
    switch (kind) {
    case Kind::mode_2048:
        first = size.rows;
        second = size.columns;
        // Zero marks the two-digit code 48, which one char cannot hold.
        lead = 0;
        break;
    case Kind::text_area_pixels:
        first = height_px;
        second = width_px;
        lead = '4';
        break;
    case Kind::cell_pixels:
        first = size.cell_height;
        second = size.cell_width;
        lead = '6';
        break;
    case Kind::text_area_cells:
        first = size.rows;
        second = size.columns;
        lead = '8';
        break;
    case Kind::screen_cells:
        first = size.rows;
        second = size.columns;
        lead = '9';
        break;
    default:
        lib::panic("size report of an unknown kind");
    }
    // Appends are unchecked, so a longer form must raise kMaxReportBytes.
    char buf[kMaxReportBytes];
    char *p = buf;
    *p++ = '\x1b';
    *p++ = '[';
    if (lead == 0) {
        *p++ = '4';
        *p++ = '8';
    } else {
        *p++ = lead;
    }
    *p++ = ';';
    p = decimal(p, first);
    *p++ = ';';
    p = decimal(p, second);
    // For 24 rows, 80 columns and cells 10 wide, 20 high: 48;24;80;480;800.
    if (kind == Kind::mode_2048) {
        *p++ = ';';
        p = decimal(p, height_px);
        *p++ = ';';
        p = decimal(p, width_px);
    }
    *p++ = 't';
    return writer.write(std::string_view(buf, size_t(p - buf)));
}

} // namespace terminal::size_report
