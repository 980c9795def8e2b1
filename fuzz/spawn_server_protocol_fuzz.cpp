// The spawn server's frame reader and request decoders over memory: any
// input ends in frames, a clean end or one of the protocol's own messages;
// a decoded spawn never holds more bytes than its payload carried.
//
// The first input byte sets how many bytes each read returns, so frames are
// also cut at arbitrary places.
#include "spawn_server/protocol.h"

#include <cstdint>
#include <cstdlib>
#include <regex>
#include <string>

namespace wire = spawn_server::protocol;

namespace {

bool known_read_error(const std::string &m) {
    static const std::regex re("frame length [0-9]+ is shorter than its type and id|"
                               "frame length [0-9]+ exceeds the 16777216-byte limit|"
                               "unknown frame type 0x[0-9a-f]{2}");
    return std::regex_match(m, re);
}

bool known_detail(const std::string &d) {
    static const std::regex re(
        "spawn payload ends inside (the flags|the file|the cwd|the argument count|an argument|"
        "the environment count|an environment key|an environment value)|"
        "spawn flags 0x[0-9a-f]{2} set unknown bits|"
        "spawn payload has [1-9][0-9]* trailing bytes|"
        "bad stream selector \\[([0-9]+(, [0-9]+)*)?\\]");
    return std::regex_match(d, re);
}

void check(bool ok) {
    if (!ok) std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    const size_t chunk = data[0] % 17 + 1;
    wire::MemorySource source(std::string_view(reinterpret_cast<const char *>(data) + 1, size - 1),
                              chunk);
    wire::Input input(source);
    wire::Frame frame;
    for (;;) {
        const auto r = wire::read_frame(input, frame);
        if (r.status == wire::ReadStatus::End) return 0;
        check(r.status != wire::ReadStatus::Failed);
        if (r.status == wire::ReadStatus::ProtocolError) {
            check(known_read_error(r.message));
            return 0;
        }
        check(frame.type >= wire::kSpawn && frame.type <= wire::kPing);
        check(frame.payload.size() <= wire::kMaxFrameLength - wire::kMinFrameLength);
        switch (frame.type) {
        case wire::kSpawn: {
            const auto spec = wire::decode_spawn(frame.payload);
            if (!spec) {
                check(known_detail(spec.detail()));
                return 0;
            }
            // Every string came out of the payload with its 4-byte count.
            size_t carried = 1 + 4 + spec->file.size() + 4;
            if (spec->cwd) carried += 4 + spec->cwd->size();
            for (const auto &a : spec->args)
                carried += 4 + a.size();
            if (spec->env) {
                carried += 4;
                for (const auto &[k, v] : *spec->env)
                    carried += 8 + k.size() + v.size();
            }
            check(carried == frame.payload.size());
            break;
        }
        case wire::kPause:
        case wire::kResume:
        case wire::kStop: {
            const auto stream = wire::decode_selector(frame.payload);
            if (!stream) {
                check(known_detail(stream.detail()));
                return 0;
            }
            check(*stream == 0 || *stream == 1);
            break;
        }
        case wire::kSignal: {
            const std::string name = wire::decode_signal_name(frame.payload);
            if (!wire::signal_number(name)) {
                // One line: no raw line break or other C0 control inside.
                const std::string line = wire::unknown_signal_line(name);
                for (size_t i = 0; i + 1 < line.size(); ++i)
                    check(static_cast<unsigned char>(line[i]) >= 0x20 && line[i] != 0x7f);
                check(line.back() == '\n');
            }
            break;
        }
        default:
            break;
        }
    }
}
