#pragma once
// Reading the inbox endpoint's answers: the head of a response, a chunked
// body, and what a whole response means for the long-poll.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace inbox_wait {

// The parsed head of a response. `body` points into the bytes handed to
// parse_head: everything after the first CR LF CR LF.
struct ResponseHead {
    uint16_t status = 0;
    bool chunked = false; // some Transfer-Encoding header mentions "chunked"
    std::optional<uint64_t> content_length;
    std::string_view body;
};

// None while the bytes received so far hold no complete, readable head: no
// CR LF CR LF yet, a head that is not UTF-8, or a status line that is not
// "HTTP/..." followed by a decimal status of at most 65535.
std::optional<ResponseHead> parse_head(std::string_view bytes);

// The data of a chunked body, complete once the zero-size chunk has
// arrived (nothing after its size line is looked at). None while the body
// is incomplete and when it is malformed: the poll reads on either way.
std::optional<std::string> decode_chunked(std::string_view body);

// True once the chunked body is complete; decode_chunked without copying.
bool chunked_complete(std::string_view body);

// True once `bytes` hold a whole response under `head` (a 204, a complete
// chunked body, or at least content-length body bytes). Without chunking
// and without a length only the end of the connection completes it.
bool response_complete(const ResponseHead &head);

struct Verdict {
    enum class Kind {
        Wake,      // the server delivers `text`: print it, exit 2
        Stop,      // the server ends the wait: exit 0
        PollAgain, // nothing yet: poll again at once, back-off reset
        Retry,     // unusable answer: back off, then poll again
    };
    Kind kind = Kind::Retry;
    std::string text;
    bool operator==(const Verdict &) const = default;
};

// The meaning of one complete response (the whole buffer received).
Verdict classify_response(std::string_view bytes);

} // namespace inbox_wait
