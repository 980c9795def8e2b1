// The stream's boundary scanner behind the snapshot's scanner interface, so
// that the encoder and the decoder check a continuation with the very parser
// copy that wrote it.
#pragma once

#include <optional>

#include "snapshot/continuation.h"
#include "stream/continuation.h"

namespace terminal::snapshot::continuation {

class BoundaryScannerAdapter final : public Scanner {
  public:
    BoundaryScannerAdapter() { scanner_.emplace(); }
    void reset() override {
        scanner_.reset();
        scanner_.emplace();
    }
    Step next(uint8_t byte) override {
        using terminal::stream_continuation::ByteClass;
        const ByteClass cls = scanner_->next(byte);
        // An ignorable byte commits too: replaying it would run it again.
        return Step{cls != ByteClass::pending, scanner_->introducerValid()};
    }
    bool inSequence() const override { return !scanner_->inGround(); }
    bool inCharacter() const override { return scanner_->inGround() && scanner_->midCharacter(); }

  private:
    std::optional<terminal::stream_continuation::BoundaryScanner> scanner_;
};

} // namespace terminal::snapshot::continuation
