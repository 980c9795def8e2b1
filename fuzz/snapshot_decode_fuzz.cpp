// Whole snapshots under arbitrary bytes, through both decoding phases. The
// first input byte picks how the rest is read: bit 0 set puts every record's
// checksum right first (so a mutated real snapshot reaches the payload
// readers instead of stopping at its checksum), bits 1-3 pick an input that
// hands out a few bytes at a time (records then stream through their
// checksums) or the whole buffer at once, and bit 4 keeps the decoded
// history compressed.
//
// A snapshot that decodes must give a terminal whose pages pass the
// integrity check and that encodes again; from that encoding on, decoding
// and encoding again is a fixed point. Everything is freed whatever the
// outcome, so the sanitizer sees every leak, and libFuzzer's malloc limit
// sees every heap allocation the input cannot back. Page blocks come from
// the page allocator, unbacked until written. Continuations are checked by
// the stream's own boundary scanner, as in the daemon.
//
// Seeds are in seeds/snapshot_decode_fuzz/ (fresh, alternate, history,
// hyperlink, grapheme and open-OSC continuation snapshots, each after a
// 0x01 byte):
//   build-fuzz/fuzz/snapshot_decode_fuzz -malloc_limit_mb=256 -rss_limit_mb=2048 \
//       CORPUS fuzz/seeds/snapshot_decode_fuzz

#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "lib/writer.h"
#include "snapshot/continuation_scanner.h"
#include "snapshot/decoder.h"
#include "snapshot/snapshot.h"
#include "support/chunked_reader.h"
#include "support/page_integrity.h"
#include "support/snapshot_writer.h"

namespace io = terminal::snapshot::io;
namespace snap = terminal::snapshot::snapshot;
using terminal::PageList;
using terminal::Screen;
using terminal::ScreenKey;
using terminal::Terminal;

namespace {

const lib::allocator::Allocator kHeap = lib::allocator::Allocator::cHeap();

std::vector<uint8_t> encode(const Terminal &t, std::span<const uint8_t> continuation) {
    lib::StringWriter out;
    terminal::snapshot::continuation::BoundaryScannerAdapter scanner;
    std::optional<std::span<const uint8_t>> c;
    if (!continuation.empty()) c = continuation;
    // A decoded terminal is one the format can carry.
    if (!snap::encode(kHeap, out, t, c, &scanner)) __builtin_trap();
    if (!out.flush()) __builtin_trap();
    return std::vector<uint8_t>(out.out.begin(), out.out.end());
}

void checkPages(const Terminal &t) {
    for (size_t k = 0; k < 2; ++k) {
        const Screen *s = t.screens.get(static_cast<ScreenKey>(k));
        for (PageList::Node *n = s ? s->pages.first : nullptr; n; n = n->next) {
            if (n->page.size.cols != t.cols) __builtin_trap();
            if (n->compressed) continue;
            test_support::HeldReferences held;
            if (n == s->cursor.page_pin->node) {
                if (s->cursor.style_id) held.styles[s->cursor.style_id] = 1;
                if (s->cursor.hyperlink_id) held.hyperlinks[s->cursor.hyperlink_id] = 1;
            }
            if (!test_support::pageIntegrity(n->page, held).empty()) __builtin_trap();
        }
    }
}

std::optional<snap::Decoded> decode(io::Reader &in, bool compress) {
    terminal::snapshot::continuation::BoundaryScannerAdapter scanner;
    snap::DecodeOptions o;
    o.scanner = &scanner;
    o.compress_history = compress;
    auto d = snap::decode(in, kHeap, nullptr, o);
    if (!d) return std::nullopt;
    return d.value();
}

// encode(decode(s)) of a snapshot the encoder wrote, which always decodes.
std::vector<uint8_t> reencode(const std::vector<uint8_t> &s) {
    io::FixedReader in(s);
    auto d = decode(in, false);
    if (!d) __builtin_trap();
    auto out = encode(*d->terminal, d->continuationBytes());
    d->deinit(kHeap);
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    const uint8_t mode = data[0];
    std::vector<uint8_t> bytes(data + 1, data + size);
    if (mode & 1) test_support::fixSnapshotChecksums(bytes);
    static constexpr size_t kPieces[8] = {0, 1, 2, 3, 7, 64, 255, 4096};
    const size_t piece = kPieces[(mode >> 1) & 7];
    const bool compress = mode & 0x10;

    io::FixedReader whole(bytes);
    test_support::ChunkedReader pieces(bytes, piece);
    io::Reader &in = piece ? static_cast<io::Reader &>(pieces) : whole;
    auto d1 = decode(in, compress);
    if (!d1) return 0;
    checkPages(*d1->terminal);

    // The decoded terminal is T of the round trip: S1 = encode(T), S2 =
    // encode(decode(S1)), S3 = encode(decode(S2)), and S2 = S3. (The fuzzed
    // input itself is no S1: table entries no cell uses still take page ids
    // while it decodes, so its first encoding may carry ids a second decode
    // renumbers.)
    const auto s1 = encode(*d1->terminal, d1->continuationBytes());
    d1->deinit(kHeap);
    const auto s2 = reencode(s1);
    const auto s3 = reencode(s2);
    if (s3 != s2) __builtin_trap();
    return 0;
}
