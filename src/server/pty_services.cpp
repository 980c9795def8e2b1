// The ordered producer check. A connection's live reads, waits and process
// lists have files of their own (live_reads, waits, process_lists).
#include "server/pty_services.h"

#include "server/output.h"

namespace server {

bool ordered_producer_is_valid(std::string_view text) {
    if (text.empty() || text.size() > 128) return false;
    for (size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == 0x7f) return false;
        // C1 controls U+0080..U+009F are encoded C2 80..C2 9F.
        if (c == 0xc2 && i + 1 < text.size()) {
            const auto d = static_cast<unsigned char>(text[i + 1]);
            if (d >= 0x80 && d <= 0x9f) return false;
        }
    }
    return true;
}

} // namespace server
