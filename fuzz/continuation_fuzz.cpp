// The boundary scanner against the stream, and the continuation against a
// replay. Arbitrary bytes go to a stream one byte at a time and to a
// scanner: after every byte both are in the same parser and UTF-8 state, a
// byte the scanner calls pending made the stream commit nothing, and one it
// calls ignorable left the stream's state as it was. The same bytes in
// writes (sizes from the input) with tracking on give, after every write, a
// canonical continuation whose replay into a fresh stream reaches the same
// state and writes the same continuation again.
//
//   build-fuzz/fuzz/continuation_fuzz CORPUS
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "lib/writer.h"
#include "stream/continuation.h"
#include "stream/stream.h"

namespace {

using terminal::Parser;
using terminal::stream_continuation::BoundaryScanner;
using terminal::stream_continuation::ByteClass;

struct Commits {
    uint64_t n = 0;
    void vt(const terminal::stream::Action &a) {
        using terminal::stream::Tag;
        if (a.tag != Tag::apc_start && a.tag != Tag::apc_put && a.tag != Tag::apc_put_slice &&
            a.tag != Tag::dcs_hook && a.tag != Tag::dcs_put)
            ++n;
    }
    void vtPrintAscii(std::span<const uint8_t>) { ++n; }
};
using Stream = terminal::stream::Stream<Commits>;

void write(Stream &s, std::span<const uint8_t> bytes) {
    s.consumeInput(bytes);
    s.trackContinuation(bytes);
}

std::string continuation(const Stream &s) {
    lib::StringWriter w;
    if (!s.writeContinuation(w) || !w.flush()) std::abort();
    return w.out;
}

void checkCanonical(const std::string &c) {
    if (c.empty()) return;
    BoundaryScanner sc;
    for (unsigned char b : c) {
        if (sc.next(b) != ByteClass::pending) std::abort();
        if (sc.introducerValid()) std::abort();
    }
    if (!sc.inGround()) {
        if (c[0] != 0x1B || c.find('\x1b', 1) != std::string::npos) std::abort();
    } else if (!sc.midCharacter() || uint8_t(c[0]) < 0xC0 || c.size() > 3) {
        std::abort();
    }
}

void checkSame(const Stream &a, const Stream &b) {
    if (a.parser.state != b.parser.state || a.utf8_state != b.utf8_state ||
        a.utf8_codepoint != b.utf8_codepoint)
        std::abort();
    using S = Parser::State;
    const S s = a.parser.state;
    if (s == S::ground || s == S::osc_string || s == S::sos_pm_apc_string ||
        s == S::dcs_passthrough || s == S::dcs_ignore || s == S::csi_ignore)
        return;
    const Parser &p = a.parser, &q = b.parser;
    if (p.param_count != q.param_count || p.intermediate_count != q.intermediate_count ||
        p.accumulator != q.accumulator || p.digits != q.digits || p.colon_mask != q.colon_mask)
        std::abort();
    for (unsigned i = 0; i < p.param_count; ++i)
        if (p.params[i] != q.params[i]) std::abort();
    for (unsigned i = 0; i < p.intermediate_count; ++i)
        if (p.intermediates[i] != q.intermediates[i]) std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    const size_t step = 1 + data[0] % 29;
    const std::span<const uint8_t> bytes(data + 1, size - 1);

    Stream s;
    s.osc.alloc = std::nullopt;
    BoundaryScanner sc;
    for (uint8_t b : bytes) {
        const auto state = s.parser.state;
        const auto utf8 = s.utf8_state;
        const uint64_t commits = s.handler.n;
        s.consumeInput(std::span<const uint8_t>(&b, 1));
        const ByteClass cls = sc.next(b);
        if (sc.parser().state != s.parser.state || sc.utf8State() != s.utf8_state ||
            sc.utf8Codepoint() != s.utf8_codepoint)
            std::abort();
        if (cls == ByteClass::pending && s.handler.n != commits) std::abort();
        if (cls == ByteClass::ignorable && (s.parser.state != state || s.utf8_state != utf8))
            std::abort();
    }

    Stream a;
    a.setContinuationMaxBytes({}, 1 << 20);
    for (size_t at = 0; at < bytes.size(); at += step) {
        write(a, bytes.subspan(at, std::min(step, bytes.size() - at)));
        const std::string c = continuation(a);
        checkCanonical(c);
        Stream b;
        b.setContinuationMaxBytes({}, 1 << 20);
        write(b, std::span<const uint8_t>(reinterpret_cast<const uint8_t *>(c.data()), c.size()));
        checkSame(a, b);
        if (continuation(b) != c) std::abort();
    }
    return 0;
}
