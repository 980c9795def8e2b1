/*
 * Turns payloads into checksummed records and back. Writing gathers a whole payload in memory
 * first, because its length and checksum go out ahead of it. Reading parses a header, then hands
 * out the payload by one of two paths chosen at construction: straight from the input's buffer, or
 * through a small copy that is hashed at each refill. Either way, the checksum is compared only
 * after the payload has been consumed.
 */
#include "snapshot/record.h"

#include <algorithm>

namespace terminal::snapshot::record {

namespace {

void putPrefix(uint8_t *out, uint16_t tag, uint32_t length) {
    std::memcpy(out, &tag, 2);
    std::memcpy(out + 2, &length, 4);
}

} // namespace

void encodeChecksumPrefix(uint16_t tag, uint32_t length, crc32c::Hasher &hasher) {
    uint8_t prefix[6];
    putPrefix(prefix, tag, length);
    hasher.update(prefix, sizeof(prefix));
}

uint32_t checksumOf(uint16_t tag, std::span<const uint8_t> payload) {
    crc32c::Hasher h;
    encodeChecksumPrefix(tag, static_cast<uint32_t>(payload.size()), h);
    h.update(payload.data(), payload.size());
    return h.final();
}

lib::Status writeFileHeader(lib::Writer &out) {
    uint8_t header[kFileHeaderBytes];
    std::memcpy(header, kMagic, sizeof(kMagic));
    std::memcpy(header + sizeof(kMagic), &kVersion, 2);
    return out.write({reinterpret_cast<const char *>(header), sizeof(header)});
}

lib::Status readFileHeader(io::Reader &in) {
    uint8_t magic[sizeof(kMagic)];
    if (auto s = in.readExact(magic, sizeof(magic)); !s) return s;
    if (std::memcmp(magic, kMagic, sizeof(kMagic)) != 0) return lib::Error::InvalidMagic;
    auto version = io::readU16(in);
    if (!version) return version.error();
    if (version.value() != kVersion) return lib::Error::UnsupportedVersion;
    return {};
}

lib::Result<Header> nextHeader(io::Reader &input) {
    for (;;) {
        Header h;
        auto tag = io::readU16(input);
        if (!tag) return tag.error();
        auto length = io::readInt(input);
        if (!length) return length.error();
        auto checksum = io::readInt(input);
        if (!checksum) return checksum.error();
        h.tag = tag.value();
        h.length = length.value();
        h.checksum = checksum.value();
        if (isKnownTag(h.tag)) return h;

        // Skipping through a Reader keeps the checksum check. In slice mode discard moves only the
        // slice and finish advances the input; without finish the next pass would parse this
        // payload as a header.
        Reader skipped(input, h);
        if (auto s = skipped.payload().discard(h.length); !s) return s.error();
        if (auto s = skipped.finish(); !s) return s.error();
    }
}

// ---------------------------------------------------------------------------
// Payload and Writer

Payload::~Payload() {
    if (data_ != inline_) alloc_.free(data_, cap_, 4);
}

lib::Result<uint8_t *> Payload::grow(size_t n) {
    if (n > SIZE_MAX / 2 - len_) return lib::Error::OutOfMemory;
    const size_t need = len_ + n;
    // With cap_ 512, len_ 500 and n 100, need is 600 and the new capacity is 512 + 256 + 4096 =
    // 4864.
    const size_t cap = std::max(need, cap_ + cap_ / 2 + 4096);
    auto *fresh = static_cast<uint8_t *>(alloc_.alloc(cap, 4));
    if (!fresh) return lib::Error::OutOfMemory;
    if (len_) std::memcpy(fresh, data_, len_);
    // The allocator is given the block's size, so cap_ must still hold the old capacity here.
    if (data_ != inline_) alloc_.free(data_, cap_, 4);
    data_ = fresh;
    cap_ = cap;
    return data_ + len_;
}

lib::Status Writer::finish() {
    lib::Status result;
    const size_t len = payload_.size();
    // Checked before the length is narrowed to 32 bits, where a larger value would wrap and
    // announce a shorter payload.
    if (len > kMaxPayloadBytes) {
        result = lib::Error::PayloadTooLarge;
    } else {
        uint8_t header[kHeaderBytes];
        putPrefix(header, tag_, static_cast<uint32_t>(len));
        const uint32_t crc = checksumOf(tag_, payload_.bytes());
        std::memcpy(header + 6, &crc, 4);
        result = out_->write({reinterpret_cast<const char *>(header), sizeof(header)});
        if (result && len != 0)
            result = out_->write({reinterpret_cast<const char *>(payload_.data()), len});
    }
    reset();
    return result;
}

// ---------------------------------------------------------------------------
// Reader

Reader::Reader(io::Reader &input, const Header &header)
    : header_(header), input_(&input), slice_mode_(input.bufferedLen() >= header.length) {
    if (slice_mode_) {
        slice_.reset({input.bufferedData(), header.length});
    } else {
        stream_.input = &input;
        stream_.left = header.length;
        // The hash depends on byte order, so the prefix goes in before the first refill adds
        // payload bytes.
        encodeChecksumPrefix(header.tag, header.length, stream_.hasher);
    }
}

lib::Status Reader::Streamed::refill() {
    if (left == 0) return lib::Error::EndOfStream;
    if (auto s = input->fill(); !s) return s;
    // The limit of left keeps the next record's bytes in the input. With 300 bytes left and plenty
    // buffered, two refills take 256 and then 44.
    const size_t n =
        static_cast<size_t>(std::min<uint64_t>({left, sizeof(buf_), input->bufferedLen()}));
    std::memcpy(buf_, input->bufferedData(), n);
    input->toss(n);
    hasher.update(buf_, n);
    left -= n;
    setBuffer(buf_, n);
    return {};
}

lib::Status Reader::finish() {
    if (slice_mode_) {
        if (slice_.bufferedLen() != 0) return lib::Error::PayloadNotExhausted;
        // The input has not been advanced yet, so its buffer still starts at the payload although
        // slice_ is used up.
        if (checksumOf(header_.tag, {input_->bufferedData(), header_.length}) != header_.checksum)
            return lib::Error::InvalidChecksum;
        input_->toss(header_.length);
        return {};
    }
    // Testing left alone is not enough: it reaches zero once the last bytes are copied into buf_,
    // before the consumer has taken them.
    if (stream_.left != 0 || stream_.bufferedLen() != 0) return lib::Error::PayloadNotExhausted;
    if (stream_.hasher.final() != header_.checksum) return lib::Error::InvalidChecksum;
    return {};
}

} // namespace terminal::snapshot::record
