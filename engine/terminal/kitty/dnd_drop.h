// The OSC 72 drag-and-drop state a terminal owns once a program starts a
// drag. Created by the drag-and-drop handler, never at terminal creation.
#pragma once

#include <cstddef>
#include <cstdint>

#include "lib/allocator.h"

namespace terminal::kitty::dnd_drop {

struct Buffer {
    uint8_t *bytes = nullptr;
    size_t len = 0;
    size_t cap = 0;

    void deinit(const lib::allocator::Allocator &alloc) {
        if (bytes) alloc.free(bytes, cap, 0);
        *this = Buffer{};
    }
};

struct State {
    // The data offered for the current drag and the MIME types it offers.
    Buffer drag_data;
    Buffer mime_list;
    // The payload being received and the reply being built.
    Buffer receive;
    Buffer reply;
    // The chunk in progress; full reset forgets it and keeps the rest.
    uint64_t chunk_offset = 0;
    uint32_t chunk_mime = 0;
    uint32_t chunk_total = 0;
    bool chunk_in_progress = false;

    // Frees the offered drag data and the MIME list.
    void freeDragData(const lib::allocator::Allocator &alloc) {
        drag_data.deinit(alloc);
        mime_list.deinit(alloc);
    }
    // What a full reset clears.
    void forgetChunk() {
        chunk_offset = 0;
        chunk_mime = 0;
        chunk_total = 0;
        chunk_in_progress = false;
    }
};

} // namespace terminal::kitty::dnd_drop
