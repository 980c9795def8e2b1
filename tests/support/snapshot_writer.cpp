/*
 * Splits a snapshot into its file header and tagged records and joins them again, or walks the
 * same layout in place to rewrite checksums. Both walks step by the length field, which follows
 * the two-byte tag in a record header and comes before the checksum at offset 6.
 */
#include "support/snapshot_writer.h"

#include "snapshot/record.h"

namespace test_support {

namespace record = terminal::snapshot::record;

namespace {

constexpr size_t kFileHeader = record::kFileHeaderBytes;
constexpr size_t kRecordHeader = record::kHeaderBytes;

} // namespace

std::optional<SnapshotWriter> SnapshotWriter::parse(std::span<const uint8_t> snapshot) {
    if (snapshot.size() < kFileHeader) return std::nullopt;
    SnapshotWriter w;
    w.file_header.assign(snapshot.begin(), snapshot.begin() + kFileHeader);
    size_t at = kFileHeader;
    while (at + kRecordHeader <= snapshot.size()) {
        uint16_t tag;
        uint32_t len;
        std::memcpy(&tag, snapshot.data() + at, 2);
        std::memcpy(&len, snapshot.data() + at + 2, 4);
        // The loop condition keeps this subtraction from wrapping, whereas adding a huge len to
        // the offset could overflow a 32-bit size_t.
        if (len > snapshot.size() - at - kRecordHeader) break;
        const auto *p = snapshot.data() + at + kRecordHeader;
        // The stored checksum is dropped, so bytes() computes a fresh one even if the one read was
        // wrong.
        w.records.push_back({tag, SnapshotBytes(p, p + len), std::nullopt});
        at += kRecordHeader + len;
        if (tag == record::kEnd) break;
    }
    return w;
}

SnapshotBytes SnapshotWriter::bytes() const {
    SnapshotBytes out = file_header;
    for (const auto &r : records) {
        const auto len = static_cast<uint32_t>(r.payload.size());
        const uint32_t crc = r.checksum.value_or(record::checksumOf(r.tag, r.payload));
        appendLe(out, r.tag);
        appendLe(out, len);
        appendLe(out, crc);
        out.insert(out.end(), r.payload.begin(), r.payload.end());
    }
    return out;
}

size_t SnapshotWriter::find(uint16_t tag, size_t nth) const {
    // nth drops only on a tag match: with nth 1 the first match is passed over and the second
    // returned.
    for (size_t i = 0; i < records.size(); ++i)
        if (records[i].tag == tag && nth-- == 0) return i;
    return npos;
}

void fixSnapshotChecksums(std::span<uint8_t> snapshot) {
    size_t at = kFileHeader;
    while (at + kRecordHeader <= snapshot.size()) {
        uint16_t tag;
        uint32_t len;
        std::memcpy(&tag, snapshot.data() + at, 2);
        std::memcpy(&len, snapshot.data() + at + 2, 4);
        if (len > snapshot.size() - at - kRecordHeader) return;
        const uint32_t crc = record::checksumOf(tag, snapshot.subspan(at + kRecordHeader, len));
        std::memcpy(snapshot.data() + at + 6, &crc, 4);
        at += kRecordHeader + len;
    }
}

} // namespace test_support
