// Classifies arbitrary lines and checks the streaming classifier against
// the same rules applied to a fully parsed document: the line must be one
// JSON value nested below 128 levels; for an object the last "method",
// "id" and any "result"/"error" member decide.

#include "protocol/envelope.h"
#include "protocol/json_read.h"

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace {

envelope::Envelope reference(std::string_view line) {
    auto doc = json_read::parse(line, json_read::Options{127});
    if (!doc) return envelope::Other{};
    json_read::View root = doc->root();
    if (!root.is_object()) return envelope::Other{};
    std::optional<std::string> method;
    std::optional<envelope::Id> id;
    bool answer = false;
    for (json_read::View m : root) {
        const std::string_view k = m.key();
        if (k == "method") {
            method.reset();
            if (m.is_string()) method.emplace(m.text());
        } else if (k == "id") {
            id.reset();
            if (m.is_string()) {
                id.emplace(std::string(m.text()));
            } else if (m.is_number()) {
                const std::string_view t = m.text();
                if (t.find_first_of(".eE") == std::string_view::npos) {
                    int64_t v = 0;
                    auto r = std::from_chars(t.data(), t.data() + t.size(), v);
                    if (r.ec == std::errc() && r.ptr == t.data() + t.size()) id.emplace(v);
                }
            }
        } else if (k == "result" || k == "error") {
            answer = true;
        }
    }
    if (method && id) return envelope::Request{*method, *id};
    if (method) return envelope::Notification{*method};
    if (id && answer) return envelope::Response{*id};
    return envelope::Other{};
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string_view line(reinterpret_cast<const char *>(data), size);
    const envelope::Envelope got = envelope::classify(line);
    if (!(got == reference(line))) __builtin_trap();

    envelope::IdHwm mark;
    mark.observe(got);
    if (mark.value < 0) __builtin_trap();
    // Classifying twice gives the same answer (the parser is reused).
    if (!(envelope::classify(line) == got)) __builtin_trap();
    return 0;
}
