// The page list of one screen: a doubly linked list of nodes, oldest first,
// each owning one page block. This header holds the node and its cold-page
// compression; the list itself builds on it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "lib/allocator.h"
#include "lib/error.h"
#include "page/page.h"

namespace terminal {

class PageList {
  public:
    struct Node {
        Node *prev = nullptr;
        Node *next = nullptr;
        page::Page page;
        // While compressed, the block's bytes are undefined (the kernel may
        // have dropped them) and live here instead; the block keeps its
        // address and the descriptor still describes it.
        struct CompressedCopy {
            uint8_t *bytes = nullptr;
            size_t len = 0;
            lib::allocator::Allocator alloc;
        } compressed_copy;
        bool compressed = false;
        uint64_t serial = 0;
        bool non_standard = false;

        // The only way to reach the page: decompresses it first when needed.
        page::Page &restore() {
            if (compressed) restoreSlow();
            return page;
        }
        // For nodes about to be freed or reused: drops the compressed copy
        // without decompressing.
        void dropCompressed();

        // A readable page without changing the node: the node's own page, or a
        // decompressed copy in a buffer from `alloc` the caller frees.
        struct PreservedPage {
            page::Page page;
            uint8_t *buffer = nullptr; // null when the node's own page is returned
            size_t len = 0;
            lib::allocator::Allocator alloc;
            void deinit();
        };
        [[nodiscard]] lib::Result<PreservedPage>
        pagePreservingState(const lib::allocator::Allocator &alloc) const;

      private:
        void restoreSlow();
    };

    // Bytes a page must save for its compressed copy to be kept.
    static constexpr size_t kCompressMinGain = 33;

    // Compresses a node's page into `scratch` (at least page length - 33
    // bytes), keeps an exact-size copy from `alloc` and decommits the block.
    // Returns whether the node is now compressed; every failure leaves it plain.
    static bool compressNodeWith(Node &node, const lib::allocator::Allocator &alloc,
                                 std::span<uint8_t> scratch);
};

} // namespace terminal
