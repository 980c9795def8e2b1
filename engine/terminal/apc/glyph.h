// The terminal's glyph glossary: glyphs a program registered by code point.
// The registration protocol fills it; the terminal owns it and empties it on
// full reset and teardown.
#pragma once

#include <cstddef>
#include <cstdint>

#include "lib/allocator.h"

namespace terminal::apc::glyph {

// One outline record of a glyph.
struct Record {
    uint8_t bytes[12];
};

struct Entry {
    uint32_t codepoint = 0;
    uint16_t *values = nullptr;
    size_t values_len = 0;
    Record *records = nullptr;
    size_t records_len = 0;
};

// A hash map from code point to entry: entry storage and a hash index, both
// allocated separately and owned here. Empty at creation.
struct Glossary {
    Entry *entries = nullptr;
    size_t len = 0;
    size_t cap = 0;
    uint32_t *index = nullptr;
    size_t index_cap = 0;

    size_t count() const { return len; }

    // Frees every entry's two arrays, the entry storage and the hash index,
    // leaving an empty glossary.
    void clearAndFree(const lib::allocator::Allocator &alloc) {
        for (size_t i = 0; i < len; ++i) {
            alloc.freeArray(entries[i].values, entries[i].values_len);
            alloc.freeArray(entries[i].records, entries[i].records_len);
        }
        if (entries) alloc.freeArray(entries, cap);
        if (index) alloc.freeArray(index, index_cap);
        *this = Glossary{};
    }
};

} // namespace terminal::apc::glyph
