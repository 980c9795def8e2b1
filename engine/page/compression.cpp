// Cold-page compression of page list nodes.
#include <cstring>

#include "lib/page_allocator.h"
#include "lib/panic.h"
#include "page/lz4.h"
#include "page/page_list.h"

namespace terminal {

// Replaces a page's memory with an LZ4 copy of exact size from alloc and reports whether it did.
// The scratch space is free for reuse afterwards. A false return may still have settled stale
// rows.
bool PageList::compressNodeWith(Node &node, const lib::allocator::Allocator &alloc,
                                std::span<uint8_t> scratch) {
    if (node.compressed) return false;
    // Growth adds rows to a compressed page without restoring it, so it
    // must find them blank.
    if (node.page.stale_rows) settleStaleRows(node.page);
    const size_t len = node.page.memory_len;
    if (len <= kCompressMinGain || len > compress::lz4::kMaxInputBytes) return false;
    // The earlier length test keeps this from wrapping. Capping the output here means that a copy
    // is kept only if it saves at least kCompressMinGain bytes.
    const size_t limit = len - kCompressMinGain;
    if (scratch.size() < limit) return false;
    auto out = compress::lz4::compress({node.page.memory, len}, scratch.first(limit));
    if (!out) return false;
    auto *copy = static_cast<uint8_t *>(alloc.alloc(*out, 0));
    if (!copy && *out != 0) return false;
    std::memcpy(copy, scratch.data(), *out);
    // The copy must be complete before this, since the page's contents are given up here. The node
    // is marked compressed only once it succeeds.
    if (!lib::vm::decommit(node.page.memory, len).ok()) {
        alloc.free(copy, *out, 0);
        return false;
    }
    node.compressed = true;
    node.compressed_copy = {copy, *out, alloc};
    return true;
}

// Expects a compressed node and does not check. It refills the same address, so pointers into the
// page hold again.
void PageList::Node::restoreSlow() {
    (void)lib::vm::recommit(page.memory, page.memory_len);
    auto r = compress::lz4::decompress({compressed_copy.bytes, compressed_copy.len},
                                       {page.memory, page.memory_len});
    // The copy was the sole remaining source of the contents, so there is nothing to fall back on.
    if (!r.ok()) lib::panic("failed to restore compressed terminal page");
    if (compressed_copy.len != 0)
        compressed_copy.alloc.free(compressed_copy.bytes, compressed_copy.len, 0);
    compressed_copy = {};
    compressed = false;
}

// Makes the memory usable again without decompressing: the old contents are lost, and the caller
// must refill the page.
void PageList::Node::dropCompressed() {
    if (!compressed) return;
    (void)lib::vm::recommit(page.memory, page.memory_len);
    if (compressed_copy.len != 0)
        compressed_copy.alloc.free(compressed_copy.bytes, compressed_copy.len, 0);
    compressed_copy = {};
    compressed = false;
}

lib::Result<PageList::Node::PreservedPage>
PageList::Node::pagePreservingState(const lib::allocator::Allocator &alloc) const {
    PreservedPage out;
    // For an uncompressed node the result shares the node's memory and must not outlive it.
    out.page = page;
    if (!compressed) return out;
    auto *buf = static_cast<uint8_t *>(alloc.alloc(page.memory_len, 12));
    if (!buf) return lib::Error::OutOfMemory;
    auto r = compress::lz4::decompress({compressed_copy.bytes, compressed_copy.len},
                                       {buf, page.memory_len});
    if (!r.ok()) {
        alloc.free(buf, page.memory_len, 12);
        lib::panic("failed to clone compressed terminal page");
    }
    // Only the memory pointer is swapped; the node itself stays compressed.
    out.page.memory = buf;
    out.buffer = buf;
    out.len = page.memory_len;
    out.alloc = alloc;
    return out;
}

// Frees just the private buffer, with the length and alignment argument it was allocated with.
// Clearing the pointer makes a second call harmless.
void PageList::Node::PreservedPage::deinit() {
    if (buffer) alloc.free(buffer, len, 12);
    buffer = nullptr;
}

} // namespace terminal
