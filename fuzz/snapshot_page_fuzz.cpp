// Snapshot records and page records under arbitrary bytes. The input is read
// as a stream of records (after a file header when it starts with one), in
// place or in pieces of a size the first byte picks. Every page record is
// decoded into a page laid out from its own header; a page that decodes must
// pass the integrity check, encode again, and its re-encoding must be stable.
// Other records are read through and finished.
//
// Heap memory comes from the C heap, so the sanitizer sees every leak and
// libFuzzer's malloc limit sees every allocation the input cannot fill; page
// blocks come from the page allocator, unbacked until written.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>

#include "lib/page_allocator.h"
#include "lib/writer.h"
#include "snapshot/page.h"
#include "snapshot/record.h"
#include "support/chunked_reader.h"
#include "support/page_integrity.h"

namespace record = terminal::snapshot::record;
namespace io = terminal::snapshot::io;
namespace spage = terminal::snapshot::page;
using terminal::page::Page;

namespace {

const lib::allocator::Allocator kHeap = lib::allocator::Allocator::cHeap();

struct PageBlock {
    Page page;
    PageBlock(const terminal::page::Capacity &cap) {
        const uint64_t len = Page::layoutSize(cap);
        auto *mem = static_cast<uint8_t *>(os::mach::TaggedPageAllocator::alloc(
            os::mach::TaggedPageAllocator::kTerminalTag, len, 12));
        if (!mem) __builtin_trap();
        page = Page::initBuf(mem, cap);
    }
    ~PageBlock() { os::mach::TaggedPageAllocator::free(0, page.memory, page.memory_len); }
};

std::string encode(const Page &p) {
    lib::StringWriter out;
    record::Writer w(out, kHeap);
    if (!spage::encode(p, w)) __builtin_trap(); // a decoded page always encodes
    return std::move(out.out);
}

// Decodes one page record from `in`; returns the page's re-encoding, or an
// empty string when the record was refused.
std::string decodeOne(io::Reader &in, const record::Header &h) {
    spage::Decoder d;
    if (!d.init(in, h)) return {};
    PageBlock block(d.capacity());
    if (!d.decode(block.page, kHeap)) return {};
    if (!test_support::pageIntegrity(block.page).empty()) __builtin_trap();
    return encode(block.page);
}

void checkStable(const std::string &e2) {
    std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t *>(e2.data()), e2.size());
    io::FixedReader in(bytes);
    auto h = record::nextHeader(in);
    if (!h) __builtin_trap();
    const std::string e3 = decodeOne(in, h.value());
    if (e3 != e2) __builtin_trap();
}

void readStream(io::Reader &in) {
    for (int records = 0; records < 64; ++records) {
        auto h = record::nextHeader(in);
        if (!h) return;
        if (h->tag == record::kPage) {
            const std::string e2 = decodeOne(in, h.value());
            if (e2.empty()) return;
            checkStable(e2);
            continue;
        }
        record::Reader r(in, h.value());
        if (!r.payload().discard(h->length)) return;
        if (!r.finish()) return;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    const size_t piece = data[0] % 8 == 0 ? 0 : data[0] % 8 == 1 ? 1 : data[0];
    std::span<const uint8_t> body(data + 1, size - 1);

    io::FixedReader whole(body);
    test_support::ChunkedReader pieces(body, piece);
    io::Reader &in = piece ? static_cast<io::Reader &>(pieces) : whole;
    if (body.size() >= sizeof(record::kMagic) &&
        std::memcmp(body.data(), record::kMagic, sizeof(record::kMagic)) == 0)
        if (!record::readFileHeader(in)) return 0;
    readStream(in);
    return 0;
}
