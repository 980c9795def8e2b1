#pragma once
// The forwarder re-serialises the status payload from its parsed form
// rather than copying the input: compact, the members of every object in
// byte order of their keys (a repeated key keeps its last value), integers
// that fit 64 bits written exactly, every other number as the shortest text
// that reads back to the same double, strings escaped by the one writer.

#include "protocol/json_read.h"

#include <string>
#include <string_view>

namespace statusline {

// Appends the canonical text of `value` to `out`. False (with `out` in an
// unspecified state) when a number has no finite double value ("1e400"):
// such a document counts as one that does not parse.
[[nodiscard]] bool write_canonical(json_read::View value, std::string &out);

// Appends the text of one JSON number given by its source text; false when
// it overflows a double.
[[nodiscard]] bool write_number(std::string_view source, std::string &out);

// The shortest text reading back to `d` (finite): plain decimal while the
// decimal point falls within the first 16 digits or up to five places
// after it ("100000.0", "0.0001"), otherwise one digit before the point and
// an exponent without "+" or leading zeros ("1e16", "1.5e-7").
void append_double(std::string &out, double d);

} // namespace statusline
