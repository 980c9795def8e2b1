// One snapshot decode over allocators that count what they hold: whatever
// the outcome, nothing may be left once the decoded terminal is freed (the
// destructor checks).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "lib/error.h"
#include "snapshot/decoder.h"
#include "snapshot/io.h"
#include "support/chunked_reader.h"
#include "support/failing_alloc.h"
#include "support/model_scanner.h"

namespace test_support {

struct Decoding {
    FailingAllocator alloc{FailingAllocator::Kind::general};
    FailingAllocator pages{FailingAllocator::Kind::pages};
    ModelScanner scanner;
    terminal::snapshot::snapshot::DecodeOptions options;
    std::optional<terminal::snapshot::snapshot::Decoded> out;
    std::optional<lib::Error> error;

    Decoding() {
        options.page_alloc = pages.handle();
        options.scanner = &scanner;
    }
    ~Decoding() {
        free();
        EXPECT_EQ(alloc.liveBlocks(), 0) << "general blocks left";
        EXPECT_EQ(pages.liveBlocks(), 0) << "page blocks left";
    }
    void free() {
        if (out) out->deinit(alloc.handle());
        out.reset();
    }
    // Both phases; true when the snapshot decoded. A piece size reads the
    // snapshot through an input that hands out that many bytes at a time
    // and cannot tell how many are left.
    bool decode(const std::vector<uint8_t> &snapshot, size_t piece = 0) {
        namespace io = terminal::snapshot::io;
        free();
        error.reset();
        io::FixedReader whole(snapshot);
        ChunkedReader pieces(snapshot, piece);
        io::Reader &in = piece ? static_cast<io::Reader &>(pieces) : whole;
        auto r = terminal::snapshot::snapshot::decode(in, alloc.handle(), nullptr, options);
        if (r)
            out = r.value();
        else
            error = r.error();
        return r.ok();
    }
    terminal::Terminal &t() { return *out->terminal; }
    std::string errorName() const { return error ? lib::errorName(*error) : "none"; }
};

} // namespace test_support
