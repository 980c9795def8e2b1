#pragma once
// The seam between the record reader and the oversized record scanner: a
// record too long to hold streams through the scanner, which then says what
// may stand in for it.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace child {

enum class ScanOutcome : uint8_t {
    SubstituteNotification = 0,
    SubstituteResponse = 1,
    DropNotification = 2,
    Unrelayable = 3,
};

struct ScanResult {
    ScanOutcome outcome = ScanOutcome::Unrelayable;
    std::string text;   // the substitute, for outcomes 0 and 1
    uint64_t bytes = 0; // bytes fed (the record's size)
};

class OversizedScan {
  public:
    OversizedScan();
    ~OversizedScan();
    OversizedScan(const OversizedScan &) = delete;
    OversizedScan &operator=(const OversizedScan &) = delete;

    void feed(std::string_view bytes);
    // The verdict. `reported_bytes`, when given, replaces the byte count
    // that the substitute texts and the result carry.
    ScanResult finish(const uint64_t *reported_bytes = nullptr);

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace child
