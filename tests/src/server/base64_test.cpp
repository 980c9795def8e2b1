#include "server/base64.h"

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>
#include <vector>

namespace base64_test {

namespace {

struct EncodeCase {
    std::string bytes;
    std::string text;
};

TEST(Base64Encode, StandardVectorsWithPadding) {
    const std::vector<EncodeCase> cases = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
        {std::string("\xfb\xff\xbf", 3), "+/+/"},
        {std::string("\0\0\0\0", 4), "AAAAAA=="},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(server::base64_encode(c.bytes), c.text) << c.text;
    }
}

TEST(Base64Encode, AppendsToExistingText) {
    std::string out = "b64:";
    const std::uint8_t bytes[] = {'h', 'i'};
    server::base64_encode_into(out, bytes);
    EXPECT_EQ(out, "b64:aGk=");
}

struct DecodeCase {
    std::string text;
    std::string bytes;        // when ok
    std::string_view message; // empty when ok
};

TEST(Base64Decode, AcceptsOnlyCanonicalText) {
    const std::string max_ok(server::kMaxPtyInputBytes, 'x');
    const std::string one_over(server::kMaxPtyInputBytes + 1, 'x');
    const std::vector<DecodeCase> cases = {
        {"", "", {}},
        {"QQ==", "A", {}},
        {"QUI=", "AB", {}},
        {"QUJD", "ABC", {}},
        {"+/+/", std::string("\xfb\xff\xbf", 3), {}},
        {server::base64_encode(max_ok), max_ok, {}},
        // Bad lengths.
        {"Q", "", server::kPtyInputNotCanonical},
        {"QQ=", "", server::kPtyInputNotCanonical},
        {"QUJDR", "", server::kPtyInputNotCanonical},
        // Non-zero bits under the padding.
        {"QR==", "", server::kPtyInputNotCanonical},
        {"QUJ=", "", server::kPtyInputNotCanonical},
        {"QUJDQR==", "", server::kPtyInputNotCanonical},
        // Characters outside the alphabet; '=' in the first or second place.
        {"Q===", "", server::kPtyInputNonBase64Byte},
        {"====", "", server::kPtyInputNonBase64Byte},
        {"QQ!=", "", server::kPtyInputNonBase64Byte},
        {"QQ=!", "", server::kPtyInputNonBase64Byte},
        {"QUJD QQ=", "", server::kPtyInputNonBase64Byte},
        {"QUJ\n", "", server::kPtyInputNonBase64Byte},
        {"QUJ-", "", server::kPtyInputNonBase64Byte},
        {"QUJ_", "", server::kPtyInputNonBase64Byte},
        {std::string("QU\0D", 4), "", server::kPtyInputNonBase64Byte},
        {"QUJ\xc3", "", server::kPtyInputNonBase64Byte},
        // Padding in the wrong place.
        {"QQ=A", "", server::kPtyInputBadPadding},
        {"QQ==QQ==", "", server::kPtyInputBadPadding},
        {"QUI=QUJD", "", server::kPtyInputBadPadding},
        // Over the limit, checked before the padding bits.
        {server::base64_encode(one_over), "", server::kPtyInputTooLong},
        {server::base64_encode(max_ok + "xyz"), "", server::kPtyInputTooLong},
    };
    for (const auto &c : cases) {
        auto got = server::base64_decode(c.text);
        std::string label = c.text.substr(0, 16);
        if (c.message.empty()) {
            ASSERT_TRUE(got.has_value()) << label << ": " << got.error().text();
            EXPECT_EQ(*got, c.bytes) << label;
        } else {
            ASSERT_FALSE(got.has_value()) << label;
            EXPECT_EQ(got.error().kind(), error::Kind::InvalidData) << label;
            EXPECT_EQ(got.error().text(), c.message) << label;
        }
    }
}

TEST(Base64Decode, LimitCountsDecodedBytesQuadByQuad) {
    // 65,536 decoded bytes in 21,846 quads, the last one padded to one byte:
    // accepted. Two bytes in the last quad: over.
    std::string exact = server::base64_encode(std::string(server::kMaxPtyInputBytes, '\x01'));
    ASSERT_TRUE(exact.ends_with("=="));
    EXPECT_TRUE(server::base64_decode(exact).has_value());
    std::string over = server::base64_encode(std::string(server::kMaxPtyInputBytes + 1, '\x01'));
    ASSERT_TRUE(over.ends_with("="));
    EXPECT_EQ(server::base64_decode(over).error().text(), server::kPtyInputTooLong);
    // A bad byte beyond the limit is never reached.
    std::string late_bad = server::base64_encode(std::string(server::kMaxPtyInputBytes + 3, 'a'));
    late_bad += "!!!!";
    EXPECT_EQ(server::base64_decode(late_bad).error().text(), server::kPtyInputTooLong);
    // A bad byte before the limit wins.
    std::string early_bad = "!!!!" + late_bad;
    EXPECT_EQ(server::base64_decode(early_bad).error().text(), server::kPtyInputNonBase64Byte);
}

// Encoding then decoding gives the bytes back, for every remainder length.
TEST(Base64Decode, RoundTripsEveryLength) {
    std::mt19937 rng(7);
    for (std::size_t n = 0; n < 200; ++n) {
        std::string bytes(n, '\0');
        for (auto &b : bytes)
            b = char(rng());
        auto text = server::base64_encode(bytes);
        EXPECT_EQ(text.size(), server::base64_encoded_len(n));
        auto back = server::base64_decode(text);
        ASSERT_TRUE(back.has_value()) << n;
        EXPECT_EQ(*back, bytes);
    }
}

// Any short text over a small alphabet that includes '=' and a stray byte
// decodes exactly when some byte string encodes to it. The reference: full
// quads free of '=' and of stray bytes always encode three bytes, and the
// only other quads that can close a text are the encodings of one or two
// bytes, all of which are listed here.
TEST(Base64Decode, AcceptsExactlyTheEncodingsOfSomething) {
    std::set<std::string> short_tails;
    for (int a = 0; a < 256; ++a) {
        short_tails.insert(server::base64_encode(std::string(1, char(a))));
        for (int b = 0; b < 256; ++b) {
            short_tails.insert(server::base64_encode(std::string{char(a), char(b)}));
        }
    }
    auto plain_quad = [](std::string_view q) {
        return q.find_first_of("=!") == std::string_view::npos;
    };
    const char pool[] = {'A', 'Q', 'B', 'w', '/', '=', '!'};
    std::mt19937 rng(11);
    for (int i = 0; i < 50000; ++i) {
        std::string text(4 * (1 + rng() % 2), 'A');
        for (auto &ch : text)
            ch = pool[rng() % sizeof pool];
        bool expected = true;
        for (std::size_t q = 0; q < text.size(); q += 4) {
            std::string_view quad = std::string_view(text).substr(q, 4);
            bool last = q + 4 == text.size();
            expected =
                expected && (plain_quad(quad) || (last && short_tails.count(std::string(quad))));
        }
        auto got = server::base64_decode(text);
        ASSERT_EQ(got.has_value(), expected) << text;
        if (got.has_value()) {
            EXPECT_EQ(server::base64_encode(*got), text);
        }
    }
}

} // namespace

} // namespace base64_test
