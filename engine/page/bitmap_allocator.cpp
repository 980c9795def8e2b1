/*
 * Searches a bitmap first-fit for n clear bits in a row and sets them in the same call, so a
 * returned index is already reserved. Runs of up to 64 are matched inside one word; longer ones
 * join the free top of a word, whole empty words and the free bottom of a last word. A failed
 * search changes nothing.
 */
#include "page/bitmap_allocator.h"

namespace terminal::bitmap_allocator {

std::optional<uint32_t> findFreeChunks(uint64_t *words, uint32_t count, uint32_t n) {
    if (n == 0) return std::nullopt;
    if (n <= 64) {
        for (uint32_t w = 0; w < count; ++w) {
            const uint64_t free = ~words[w];
            if (free == 0) continue;
            // Positions p where bits p..p+n-1 are all free, by doubling shifts.
            uint64_t m = free;
            // Bit p of m means that have chunks from p on are free. For n = 5 the steps are 1, 2
            // and 1.
            uint32_t have = 1;
            while (have < n) {
                const uint32_t step = have <= n - have ? have : n - have;
                m &= m >> step;
                have += step;
            }
            if (m == 0) continue;
            const uint32_t p = static_cast<uint32_t>(std::countr_zero(m));
            const uint64_t mask = n == 64 ? ~uint64_t{0} : ((uint64_t{1} << n) - 1) << p;
            words[w] |= mask;
            return w * 64 + p;
        }
        return std::nullopt;
    }
    uint32_t w = 0;
    while (w < count) {
        const uint32_t c = static_cast<uint32_t>(std::countl_zero(words[w]));
        if (c == 0) {
            ++w;
            continue;
        }
        // With n = 100 and 10 free top bits, need goes from 90 to 26 after one empty word, and the
        // run starts at bit 54.
        uint32_t need = n - c;
        uint32_t j = w + 1;
        bool broken = false;
        while (need > 64) {
            if (j >= count || words[j] != 0) {
                broken = true;
                break;
            }
            need -= 64;
            ++j;
        }
        if (!broken) {
            if (j >= count) return std::nullopt;
            if (static_cast<uint32_t>(std::countr_zero(words[j])) >= need) {
                words[w] |= c == 64 ? ~uint64_t{0} : ~uint64_t{0} << (64 - c);
                for (uint32_t k = w + 1; k < j; ++k)
                    words[k] = ~uint64_t{0};
                words[j] |= need == 64 ? ~uint64_t{0} : (uint64_t{1} << need) - 1;
                return w * 64 + 64 - c;
            }
        }
        // The words ran out during this run, and a later start would need even more of them.
        if (j >= count) return std::nullopt;
        // Restart at the word that broke the run.
        w = j;
    }
    return std::nullopt;
}

} // namespace terminal::bitmap_allocator
