#include "support/frames.h"

namespace test_support {

std::vector<boost::json::object> frames_until(ControlClient &c, std::string_view until,
                                              std::chrono::milliseconds timeout) {
    std::vector<boost::json::object> out;
    // A stream that goes on without `until` ends the wait too, at a bound
    // far past what a slow machine takes to carry frames that do come.
    const auto deadline = std::chrono::steady_clock::now() + kFramesUntilBound * timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        auto f = c.recv_json(timeout);
        if (!f) break;
        out.push_back(*f);
        if (tag_of(*f) == until) break;
    }
    return out;
}

std::vector<boost::json::object> only(const std::vector<boost::json::object> &frames,
                                      std::string_view tag) {
    std::vector<boost::json::object> out;
    for (const auto &f : frames)
        if (tag_of(f) == tag) out.push_back(f);
    return out;
}

} // namespace test_support
