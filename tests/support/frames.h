#pragma once
// Reading and sorting the frames a control-socket client receives.

#include "support/control_client.h"

#include <boost/json.hpp>

#include <chrono>
#include <string_view>
#include <vector>

namespace test_support {

// How many times its silence timeout frames_until waits at the most in
// all, for frames that keep coming.
inline constexpr int kFramesUntilBound = 3;

// Frames until (and including) the first with tag `until`; every frame
// before it is kept. Stops early when nothing arrives within `timeout`, or
// when kFramesUntilBound times `timeout` have passed in all.
std::vector<boost::json::object> frames_until(ControlClient &c, std::string_view until,
                                              std::chrono::milliseconds timeout = 60s);

// The frames of `frames` whose tag is `tag`, in order.
std::vector<boost::json::object> only(const std::vector<boost::json::object> &frames,
                                      std::string_view tag);

} // namespace test_support
