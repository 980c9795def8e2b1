// Reading a snapshot back into a terminal, in two phases.
//
// Phase one (`Decoder::ready`) reads everything up to the ready record and
// builds a terminal that can be shown at once: its state, both screens with
// their active areas and cursors, and the continuation bytes the caller
// replays into it. Phase two (`Decoder::next`) then adds one deferred item
// per call (a history page in front of its screen's pages, newest first, or
// an image payload) until the end record.
//
// Structure is checked strictly (record order, counts, keys, dimensions,
// checksums fail the decode); values leniently (what a terminal cannot hold
// takes its default). History that no longer fits the page list's limits,
// or that would land on a screen replaced or resized since phase one, is
// dropped with the rest of that screen's history, without error.
//
// Every allocation sized by the snapshot is checked against the bytes its
// record still holds, and every record's length against the input left,
// before it is made: a forged count or length costs nothing.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "lib/allocator.h"
#include "lib/error.h"
#include "lib/tinyio.h"
#include "page/page_list.h"
#include "snapshot/continuation.h"
#include "snapshot/io.h"
#include "snapshot/record.h"
#include "terminal/terminal.h"

namespace terminal::snapshot::snapshot {

struct DecodeOptions {
    // Continuations longer than this fail with "ContinuationLimitExceeded".
    uint64_t max_continuation_bytes = 68'157'440;
    // The image storage limit of every decoded screen; absent: 10,000,000.
    std::optional<uint64_t> image_limit;
    // Phase two keeps history pages compressed, but for the viewport's.
    bool compress_history = false;
    // Vouches for a non-empty continuation; without one it is refused as
    // "NonCanonicalContinuation" and never handed out unchecked.
    continuation::Scanner *scanner = nullptr;
    // Page memory of the screens; tagged terminal memory when unset.
    std::optional<lib::allocator::Allocator> page_alloc;
};

inline constexpr uint64_t kDefaultImageLimitBytes = 10'000'000;

// What phase one hands out: the terminal, the continuation, and per screen
// key what its records announced.
struct Decoded {
    struct Screen {
        // The screen record's total row count; kept, consulted by nothing:
        // the page list counts the rows it was given.
        uint64_t total_rows = 0;
        // Image payloads the screen's image store still waits for.
        uint32_t payloads_expected = 0;
        uint64_t payload_bytes_expected = 0;
    };

    // Owned until moved out (reset it then).
    std::optional<::terminal::Terminal> terminal;
    // From the decoder's allocator; null when the snapshot had none.
    uint8_t *continuation = nullptr;
    size_t continuation_len = 0;
    std::array<Screen, 2> screens{};

    std::span<const uint8_t> continuationBytes() const { return {continuation, continuation_len}; }
    // Frees the terminal (unless moved out) and the continuation.
    void deinit(const lib::allocator::Allocator &alloc);
};

class Decoder {
  public:
    enum class Phase : uint8_t { not_ready = 0, streaming = 1, done = 2, failed = 3 };

    // A history page: the node now holding it, or none when it was dropped.
    struct PageItem {
        PageList::Node *node = nullptr;
        ScreenKey key = ScreenKey::primary;
        // Pages of this screen's history still to come.
        uint32_t remaining = 0;
    };
    // An image payload: the bytes installed (0 when it was dropped).
    struct PayloadItem {
        uint64_t bytes = 0;
        ScreenKey key = ScreenKey::primary;
        uint32_t image_id = 0;
        uint32_t slot = 0;
    };
    struct Step {
        enum class Kind : uint8_t { none, page, payload };
        Kind kind = Kind::none;
        PageItem page;
        PayloadItem payload;
        // False once the end record was read.
        bool more = false;
    };

    // The input must outlive the decoder and is read no further than the
    // end record.
    explicit Decoder(io::Reader &input) : input_(&input) {}
    Decoder(const Decoder &) = delete;
    Decoder &operator=(const Decoder &) = delete;

    Phase phase() const { return phase_; }

    // Phase one. `alloc` serves the terminal, its screens and pages, the
    // continuation and every temporary; `io` goes to the terminal. On any
    // error everything built is freed and the decoder is failed.
    [[nodiscard]] lib::Result<Decoded> ready(const lib::allocator::Allocator &alloc,
                                             const lib::TinyIo *io, const DecodeOptions &options);

    // Phase two, on the terminal phase one returned: one item per call.
    // "DecoderNotReady" before phase one, "DecoderFailed" after any error;
    // once done, no item and more = false. A read error met while reading
    // ahead after a page is returned by the next call; the page stays.
    [[nodiscard]] lib::Result<Step> next(const lib::allocator::Allocator &alloc,
                                         ::terminal::Terminal &t);

  private:
    struct History {
        ScreenKey key = ScreenKey::primary;
        uint32_t remaining = 0;
        bool attaching = false;
        bool active = false;
    };

    lib::Result<Decoded> readyInner(const lib::allocator::Allocator &alloc, const lib::TinyIo *io,
                                    const DecodeOptions &options);
    lib::Result<Step> nextInner(const lib::allocator::Allocator &alloc, ::terminal::Terminal &t);
    lib::Result<Step> payloadStep(::terminal::Terminal &t, const record::Header &h);
    lib::Result<Step> pageStep(const lib::allocator::Allocator &alloc, ::terminal::Terminal &t,
                               const record::Header &h);
    lib::Result<PageList::Node *> attachPage(const lib::allocator::Allocator &alloc,
                                             ::terminal::Screen &screen, const record::Header &h);
    lib::Status readAhead(::terminal::Terminal &t, PageList::Node *attached);
    bool sameScreen(const ::terminal::Terminal &t, ScreenKey key) const;

    io::Reader *input_;
    Phase phase_ = Phase::not_ready;

    // The streaming state phase one leaves for phase two.
    std::array<bool, 2> declared_{};
    std::array<uint64_t, 2> identity_{};
    std::array<std::optional<uint64_t>, 2> image_generation_{};
    uint32_t histories_expected_ = 0;
    std::array<bool, 2> history_seen_{};
    History history_;
    uint16_t cols_ = 0;
    bool compress_ = false;
    std::optional<record::Header> saved_;
    std::optional<lib::Error> pending_;
};

// Both phases in one go: the terminal with its whole history, or an error
// with nothing left allocated.
[[nodiscard]] lib::Result<Decoded> decode(io::Reader &input, const lib::allocator::Allocator &alloc,
                                          const lib::TinyIo *io, const DecodeOptions &options);

} // namespace terminal::snapshot::snapshot
