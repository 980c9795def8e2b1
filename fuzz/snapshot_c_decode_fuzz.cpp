// The exported snapshot decoder on arbitrary bytes: new_buf, the options,
// decode, and the handle freed again. The first input byte picks how the
// rest is used: bit 0 set puts every record's checksum right first (so a
// mutated real snapshot reaches the payload readers), bit 1 keeps history
// compressed, bit 2 keeps continuation tracking on, bit 3 sets an image
// limit of 0, bit 4 a continuation maximum of 16 bytes.
//
// Damage must fail with a result code and hand out no terminal; a snapshot
// that decodes must give a handle that takes further output and encodes
// again. libFuzzer's malloc limit sees every heap allocation the input
// cannot back, the sanitizers every leak and bad access.
//
// Seeds are in seeds/snapshot_c_decode_fuzz/ (fresh, alternate, history,
// hyperlink, grapheme, image and continuation snapshots, each after a 0x01
// byte):
//   build-fuzz/fuzz/snapshot_c_decode_fuzz -malloc_limit_mb=256 -rss_limit_mb=2048 \
//       CORPUS fuzz/seeds/snapshot_c_decode_fuzz

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "rezeded.h"
#include "support/snapshot_writer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    const uint8_t mode = data[0];
    std::vector<uint8_t> input(data + 1, data + size);
    if (mode & 1) test_support::fixSnapshotChecksums(input);

    RezededSnapshotDecoder *d = nullptr;
    if (rezeded_snapshot_decoder_new_buf(nullptr, &d, input.data(), input.size()) != 0)
        __builtin_trap();
    const uint8_t compress = (mode >> 1) & 1, track = (mode >> 2) & 1;
    const uint64_t zero = 0, small = 16;
    if (rezeded_snapshot_decoder_set(d, REZEDED_SNAPSHOT_DECODER_COMPRESS_HISTORY, &compress) !=
            0 ||
        rezeded_snapshot_decoder_set(d, REZEDED_SNAPSHOT_DECODER_TRACK_CONTINUATION, &track) != 0)
        __builtin_trap();
    if ((mode & 8) &&
        rezeded_snapshot_decoder_set(d, REZEDED_SNAPSHOT_DECODER_IMAGE_LIMIT, &zero) != 0)
        __builtin_trap();
    if ((mode & 16) &&
        rezeded_snapshot_decoder_set(d, REZEDED_SNAPSHOT_DECODER_MAX_CONTINUATION, &small) != 0)
        __builtin_trap();

    RezededTerminal *t = nullptr;
    const int rc = rezeded_snapshot_decoder_decode(d, &t);
    rezeded_snapshot_decoder_free(d);
    if (rc != 0) {
        if (t != nullptr) __builtin_trap();
        if (rc != REZEDED_RESULT_INVALID_VALUE && rc != REZEDED_RESULT_OUT_OF_MEMORY &&
            rc != REZEDED_RESULT_OUT_OF_SPACE)
            __builtin_trap();
        return 0;
    }
    if (t == nullptr) __builtin_trap();

    // The decoded terminal is a live one: it takes output and encodes.
    static const char kMore[] = "m\x1b[31mmore\r\n\xe2\x82\xac\x1b]2;t\x07";
    rezeded_terminal_vt_write(t, reinterpret_cast<const uint8_t *>(kMore), sizeof kMore - 1);
    uint8_t *out = nullptr;
    size_t len = 0;
    const int enc = rezeded_snapshot_encode_alloc(t, nullptr, &out, &len);
    if (enc != 0 && enc != REZEDED_RESULT_INVALID_VALUE && enc != REZEDED_RESULT_OUT_OF_SPACE)
        __builtin_trap();
    rezeded_free(nullptr, out, len);
    rezeded_terminal_free(t);
    return 0;
}
