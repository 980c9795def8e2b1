// Whether text taken from a program may be shown or passed on inside a
// control string: well-formed UTF-8 holding no C0 control, DEL or C1
// control. Such a byte could end the string early in a reader's terminal and
// run what follows as commands.
#pragma once

#include <string_view>

namespace lib {

// True for well-formed UTF-8 (no stray continuation byte, overlong form,
// surrogate, value above U+10FFFF or truncated sequence) without U+0000 to
// U+001F, U+007F or U+0080 to U+009F. An empty input is safe.
bool isSafeUtf8(std::string_view bytes);

} // namespace lib
