// The strict base64 decoder: padded exactly when the value ends in "=",
// nothing but the alphabet, no bits left over, and an output bound.
#include <gtest/gtest.h>

#include <array>
#include <string>

#include "lib/base64.h"

namespace {

std::span<const uint8_t> bytes(const std::string &s) {
    return {reinterpret_cast<const uint8_t *>(s.data()), s.size()};
}

TEST(StrictBase64, Table) {
    const struct {
        std::string in;
        std::optional<std::string> out;
    } cases[] = {
        {"", ""},
        {"aGk=", "hi"},
        {"aGk", "hi"},
        {"aA==", "h"},
        {"aA", "h"},
        {"aGVsbG8gd29ybGQ=", "hello world"},
        {"aGVsbG8gd29ybGQ", "hello world"},
        {"////", "\xff\xff\xff"},
        {"+/+/", "\xfb\xff\xbf"},
        // Length and padding form.
        {"a", std::nullopt},
        {"aGk=a", std::nullopt},
        {"aGk", "hi"},
        {"aG=", std::nullopt},
        {"a===", std::nullopt},
        {"====", std::nullopt},
        {"aGk==", std::nullopt},
        {"a=Gk", std::nullopt},
        {"aA=A", std::nullopt},
        // Leftover bits must be zero.
        {"aG", std::nullopt},
        {"aGl", std::nullopt},
        {"aB==", std::nullopt},
        {"aGm=", std::nullopt},
        // Outside the alphabet, white space included.
        {"aG k", std::nullopt},
        {"aGk\n", std::nullopt},
        {"a-_k", std::nullopt},
        {"aGk!", std::nullopt},
        {std::string("aG\0k", 4), std::nullopt},
    };
    for (const auto &c : cases) {
        std::array<uint8_t, 64> out{};
        auto r = lib::base64::decode(bytes(c.in), out);
        ASSERT_EQ(r.ok(), c.out.has_value()) << c.in;
        if (!r) {
            EXPECT_EQ(r.error(), lib::Error::InvalidFormat) << c.in;
            continue;
        }
        EXPECT_EQ(std::string(reinterpret_cast<const char *>(out.data()), *r), *c.out) << c.in;
        auto size = lib::base64::decodedSize(bytes(c.in));
        ASSERT_TRUE(size.ok());
        EXPECT_EQ(*size, *r) << c.in;
    }
}

TEST(StrictBase64, OutputBoundIsCheckedBeforeWriting) {
    std::array<uint8_t, 4> out{9, 9, 9, 9};
    auto r = lib::base64::decode(bytes("aGVsbG8="), std::span(out).first(4));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), lib::Error::OutputTooSmall);
    EXPECT_EQ(out, (std::array<uint8_t, 4>{9, 9, 9, 9}));
    std::array<uint8_t, 5> exact{};
    EXPECT_EQ(*lib::base64::decode(bytes("aGVsbG8="), exact), 5u);
}

TEST(StrictBase64, SizeFromLengthAlone) {
    EXPECT_EQ(*lib::base64::decodedSize(bytes(std::string(2732, 'A'))), 2049u);
    EXPECT_EQ(*lib::base64::decodedSize(bytes(std::string(2728, 'A') + "AAA=")), 2047u + 1);
    EXPECT_EQ(*lib::base64::decodedSize(bytes(std::string(2728, 'A') + "AA==")), 2047u);
    EXPECT_FALSE(lib::base64::decodedSize(bytes(std::string(2733, 'A'))).ok());
}

// Every byte value survives a round trip through a reference encoder, in
// both forms.
TEST(StrictBase64, RoundTripsEveryByte) {
    static const char *kAlphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (size_t len = 0; len < 300; ++len) {
        std::string plain;
        for (size_t i = 0; i < len; ++i)
            plain += char((i * 37 + len) & 0xFF);
        std::string padded;
        for (size_t i = 0; i < len; i += 3) {
            uint32_t v = uint32_t(uint8_t(plain[i])) << 16;
            if (i + 1 < len) v |= uint32_t(uint8_t(plain[i + 1])) << 8;
            if (i + 2 < len) v |= uint8_t(plain[i + 2]);
            padded += kAlphabet[(v >> 18) & 63];
            padded += kAlphabet[(v >> 12) & 63];
            padded += i + 1 < len ? kAlphabet[(v >> 6) & 63] : '=';
            padded += i + 2 < len ? kAlphabet[v & 63] : '=';
        }
        std::string unpadded = padded.substr(0, padded.find('='));
        std::vector<uint8_t> out(len + 1);
        for (const std::string *form : {&padded, &unpadded}) {
            auto r = lib::base64::decode(bytes(*form), out);
            ASSERT_TRUE(r.ok()) << *form;
            ASSERT_EQ(std::string(reinterpret_cast<const char *>(out.data()), *r), plain) << len;
        }
    }
}

} // namespace
