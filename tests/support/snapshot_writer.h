// Snapshots by hand, for decoder tests and fuzz targets: a list of records
// that can be read from real snapshots, changed at will and written back
// with correct checksums, so a change reaches the payload readers instead of
// stopping at the checksum; and the checksums of a damaged byte string put
// right in place. No gtest here, so fuzz targets can link it.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace test_support {

using SnapshotBytes = std::vector<uint8_t>;

struct SnapshotRecord {
    uint16_t tag = 0;
    SnapshotBytes payload;
    // Written instead of the right checksum when set.
    std::optional<uint32_t> checksum;
};

class SnapshotWriter {
  public:
    std::vector<SnapshotRecord> records;
    // The 10-byte file header; tests of the header change it.
    SnapshotBytes file_header{'V', 'I', 'D', 'E', 'D', 'A', 'V', 'I', 1, 0};

    // The records of a snapshot, up to and including the end record (or
    // the last whole record); nullopt when the bytes do not start with a
    // file header.
    static std::optional<SnapshotWriter> parse(std::span<const uint8_t> snapshot);

    SnapshotBytes bytes() const;

    // Index of the n-th record of a tag, or npos.
    static constexpr size_t npos = SIZE_MAX;
    size_t find(uint16_t tag, size_t nth = 0) const;
    SnapshotRecord &at(uint16_t tag, size_t nth = 0) { return records.at(find(tag, nth)); }
    void insert(size_t index, uint16_t tag, SnapshotBytes payload) {
        records.insert(records.begin() + static_cast<ptrdiff_t>(index),
                       SnapshotRecord{tag, std::move(payload), std::nullopt});
    }
    void erase(size_t index) { records.erase(records.begin() + static_cast<ptrdiff_t>(index)); }
};

// Little-endian fields inside a payload.
template <typename T> void putLe(SnapshotBytes &b, size_t at, T v) {
    if (b.size() < at + sizeof(T)) b.resize(at + sizeof(T));
    std::memcpy(b.data() + at, &v, sizeof(T));
}
template <typename T> T getLe(const SnapshotBytes &b, size_t at) {
    T v{};
    if (at + sizeof(T) <= b.size()) std::memcpy(&v, b.data() + at, sizeof(T));
    return v;
}
template <typename T> void appendLe(SnapshotBytes &b, T v) { putLe(b, b.size(), v); }
inline void appendBytes(SnapshotBytes &b, std::string_view s) {
    b.insert(b.end(), s.begin(), s.end());
}

// Rewrites, in place, the checksum of every record whose header and payload
// lie wholly inside the bytes, walking them by their length fields after
// the 10-byte file header.
void fixSnapshotChecksums(std::span<uint8_t> snapshot);

} // namespace test_support
