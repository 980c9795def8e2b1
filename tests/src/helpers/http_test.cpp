// URL parsing, request bytes and host resolution of the helper commands'
// HTTP client.
#include "helpers/http.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>

namespace http_test {

using statusline::ForwardUrl;
using statusline::parse_forward_url;

// Checks the pieces a helper command needs to send one POST: splitting a forward URL into host,
// port and path, writing the request bytes, and turning a host and port into a socket address. URL
// cases run from a table that pairs each input with the parsed value or with nothing for a
// refusal. The request is compared byte for byte, and the address is read back out of the raw
// socket storage. The tests share no state and can run in any order.
TEST(ParseForwardUrl, AcceptedAndRefused) {
    struct Case {
        const char *url;
        std::optional<ForwardUrl> want;
    };
    // The host runs up to the first slash and the port follows the last colon in it, so "a:b:90"
    // gives host "a:b" and port 90, while "h?x" stays whole as a host. The path is cut at the
    // first '?' or '#'. A port may have one plus sign and leading zeros but must fit 16 bits:
    // 65535 passes, 65536 is refused.
    const Case cases[] = {
        {"http://127.0.0.1:8080/hook?x=1#top", ForwardUrl{"127.0.0.1", 8080, "/hook"}},
        {"http://127.0.0.1", ForwardUrl{"127.0.0.1", 80, "/"}},
        {"http://h/a#f?q", ForwardUrl{"h", 80, "/a"}},
        {"http://h/?q", ForwardUrl{"h", 80, "/"}},
        {"http://a:b:90/x", ForwardUrl{"a:b", 90, "/x"}},
        {"http://h?x", ForwardUrl{"h?x", 80, "/"}},
        {"http://h:+81", ForwardUrl{"h", 81, "/"}},
        {"http://h:65535", ForwardUrl{"h", 65535, "/"}},
        {"http://h:0", ForwardUrl{"h", 0, "/"}},
        {"http://h:00080", ForwardUrl{"h", 80, "/"}},
        // The host is taken as written: case, brackets, user information.
        {"http://User@Host:1/", ForwardUrl{"User@Host", 1, "/"}},
        {"http://[::1]:9/p", ForwardUrl{"[::1]", 9, "/p"}},
        {"http://h//x", ForwardUrl{"h", 80, "//x"}},
        {"http://h:", std::nullopt},
        {"http://:80/x", std::nullopt},
        {"http://", std::nullopt},
        {"http:///x", std::nullopt},
        {"https://h/", std::nullopt},
        {"HTTP://h/", std::nullopt},
        {"http:/", std::nullopt},
        {"", std::nullopt},
        {"http://h:65536", std::nullopt},
        {"http://h:-1", std::nullopt},
        {"http://h:+", std::nullopt},
        {"http://h:++1", std::nullopt},
        {"http://h:8o", std::nullopt},
        {"http://h: 80", std::nullopt},
        {"http://h:99999999999999999999", std::nullopt},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(parse_forward_url(c.url), c.want);
    }
}

TEST(BuildPostRequest, SixHeaderLinesThenTheBody) {
    // The length counts the bytes of the body alone, 7 for {"a":1}. The blank inside the token
    // must come through unchanged.
    EXPECT_EQ(statusline::build_post_request("127.0.0.1", "/hook", "tok en", "{\"a\":1}"),
              "POST /hook HTTP/1.1\r\n"
              "Host: 127.0.0.1\r\n"
              "Content-Type: application/json\r\n"
              "Content-Length: 7\r\n"
              "Authorization: Bearer tok en\r\n"
              "Connection: close\r\n"
              "\r\n"
              "{\"a\":1}");
    // With an empty token the header line stays, ending in the blank after "Bearer".
    const std::string empty = statusline::build_post_request("h", "/", "", "");
    EXPECT_TRUE(empty.ends_with("Content-Length: 0\r\nAuthorization: Bearer \r\n"
                                "Connection: close\r\n\r\n"))
        << empty;
}

TEST(ResolveSocketAddr, LiteralsWithoutTheResolver) {
    auto v4 = statusline::resolve_socket_addr("127.0.0.1", 8080);
    ASSERT_TRUE(v4);
    ASSERT_EQ(v4->family(), AF_INET);
    // The family was asserted first because it decides which address structure the storage may be
    // read as.
    const auto *sa = reinterpret_cast<const sockaddr_in *>(&v4->storage);
    EXPECT_EQ(ntohs(sa->sin_port), 8080);
    EXPECT_EQ(ntohl(sa->sin_addr.s_addr), 0x7f000001u);

    auto v6 = statusline::resolve_socket_addr("::1", 9);
    ASSERT_TRUE(v6);
    ASSERT_EQ(v6->family(), AF_INET6);
    const auto *sa6 = reinterpret_cast<const sockaddr_in6 *>(&v6->storage);
    EXPECT_EQ(ntohs(sa6->sin6_port), 9);
    EXPECT_EQ(sa6->sin6_flowinfo, 0u);
    EXPECT_EQ(sa6->sin6_scope_id, 0u);
    EXPECT_TRUE(IN6_IS_ADDR_LOOPBACK(&sa6->sin6_addr));

    // Brackets reach the resolver and fail there.
    EXPECT_FALSE(statusline::resolve_socket_addr("[::1]", 9));
    // A name goes to the resolver (answered from the hosts file; tests ask
    // no name server).
    auto local = statusline::resolve_socket_addr("localhost", 7);
    // Which family comes first for this name depends on the machine, so either is accepted.
    ASSERT_TRUE(local);
    EXPECT_TRUE(local->family() == AF_INET || local->family() == AF_INET6);
}

} // namespace http_test
