#pragma once
// The JSON-RPC envelope of one agent or client line: whether it is a
// request, a notification or a response, with its method and id. The
// daemon relays lines unchanged and needs only this for its bookkeeping
// (the per-direction id high-water marks reported in the welcome).
//
// Classification never fails: a line that is not a JSON object, or whose
// members do not make a request, notification or response, is Other.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace envelope {

// A JSON-RPC id: a signed 64-bit integer or a string.
using Id = std::variant<std::int64_t, std::string>;

struct Request {
    std::string method;
    Id id;
    bool operator==(const Request &) const = default;
};

struct Notification {
    std::string method;
    bool operator==(const Notification &) const = default;
};

struct Response {
    Id id;
    bool operator==(const Response &) const = default;
};

struct Other {
    bool operator==(const Other &) const = default;
};

using Envelope = std::variant<Request, Notification, Response, Other>;

// Classifies one line (without its line end). The line must be exactly one
// JSON value (white space around it allowed, nesting below 128 levels).
Envelope classify(std::string_view line);

// The numeric id of a request or response, if it has one.
std::optional<std::int64_t> numeric_id(const Envelope &envelope);

// The highest numeric id seen in one direction. Starts at 0 and never goes
// down: string ids, notifications and other lines leave it alone.
struct IdHwm {
    std::int64_t value = 0;

    void observe(const Envelope &envelope);
    bool operator==(const IdHwm &) const = default;
};

} // namespace envelope
