// Hyperlinks: the cursor's owned hyperlink, and the per-page entry whose
// strings live in the page's string allocator.
#pragma once

#include <cstdint>
#include <string_view>

#include "lib/allocator.h"
#include "page/size.h"

namespace terminal::hyperlink {

using Id = uint16_t;

struct StringSlice {
    uint64_t len = 0;
    size::Offset offset = 0;
    uint32_t reserved_ = 0;
};
static_assert(sizeof(StringSlice) == 16);

// The value of a hyperlink set item; 40 bytes, strings by block offset.
struct PageEntry {
    enum class Kind : uint8_t { explicit_ = 0, implicit = 1 };
    // explicit: id bytes at id_offset, id_len long; implicit: the number in
    // id_offset and id_len 0.
    uint64_t id_len = 0;
    uint32_t id_offset = 0;
    uint32_t reserved0_ = 0;
    Kind kind = Kind::explicit_;
    uint8_t reserved1_[7] = {};
    StringSlice uri;

    uint32_t implicitId() const { return id_offset; }
};
static_assert(sizeof(PageEntry) == 40);

// The hyperlink the cursor carries, outside any page. Owns its strings.
struct Hyperlink {
    PageEntry::Kind kind = PageEntry::Kind::implicit;
    uint8_t *id = nullptr; // explicit id bytes
    size_t id_len = 0;
    uint32_t implicit_id = 0;
    uint8_t *uri = nullptr;
    size_t uri_len = 0;

    void deinit(const lib::allocator::Allocator &alloc) {
        if (uri_len != 0) alloc.free(uri, uri_len, 0);
        if (kind == PageEntry::Kind::explicit_ && id_len != 0) alloc.free(id, id_len, 0);
        *this = Hyperlink{};
    }
};

} // namespace terminal::hyperlink
