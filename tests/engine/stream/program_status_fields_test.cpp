// What a host is told of a program-status report: the fields read again
// from its raw text, with the title and message decoded into buffers of
// their own size whatever the parser let through.
#include <gtest/gtest.h>

#include <array>
#include <string>

#include "lib/base64.h"
#include "stream/osc/parsers.h"

namespace program_status_fields_test {

namespace {

using namespace terminal::osc::parsers::program_status;

std::string b64(const std::string &s) {
    std::string out(lib::base64::encodedSize(s.size()), '\0');
    (void)lib::base64::encode(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t *>(s.data()), s.size()),
        std::span<char>(out));
    return out;
}

struct Read {
    std::array<uint8_t, kTitleBytes> title;
    std::array<uint8_t, kMessageBytes> message;
    Fields f;
    Read(const std::string &text, State state) : f(readFields(text, state, title, message)) {}
    std::string titleText() const {
        return std::string(reinterpret_cast<const char *>(f.title.data()), f.title.size());
    }
    std::string messageText() const {
        return std::string(reinterpret_cast<const char *>(f.message.data()), f.message.size());
    }
};

TEST(ProgramStatusFields, KindProgressIdAndApp) {
    const struct {
        std::string text;
        State state;
        ReportKind kind;
        uint8_t progress;
        std::string id, app;
    } cases[] = {
        {"progress=101", State::working, ReportKind::none, kNoProgress, "", ""},
        {"progress=40", State::working, ReportKind::none, 40, "", ""},
        {"progress=100", State::blocked, ReportKind::none, 100, "", ""},
        {"progress=40", State::done, ReportKind::none, kNoProgress, "", ""},
        {"progress=4x", State::working, ReportKind::none, kNoProgress, "", ""},
        {"progress=", State::working, ReportKind::none, kNoProgress, "", ""},
        {"progress=0000000000000000000040", State::working, ReportKind::none, 40, "", ""},
        {"progress=99999999999999999999", State::working, ReportKind::none, kNoProgress, "", ""},
        {"kind=question", State::blocked, ReportKind::question, kNoProgress, "", ""},
        {"kind=auth:kind=permission", State::blocked, ReportKind::permission, kNoProgress, "", ""},
        {"kind=question", State::working, ReportKind::none, kNoProgress, "", ""},
        {"kind=other", State::blocked, ReportKind::none, kNoProgress, "", ""},
        // Values are trimmed; one with a character outside the set does not
        // count and the earlier one stands.
        {"id=a/b:app= my-app.2 :id=c d", State::idle, ReportKind::none, kNoProgress, "a/b",
         "my-app.2"},
        {"app=my app", State::idle, ReportKind::none, kNoProgress, "", ""},
        {"app=a/b", State::idle, ReportKind::none, kNoProgress, "", ""},
        {"app=a,b", State::idle, ReportKind::none, kNoProgress, "", ""},
    };
    for (const auto &c : cases) {
        Read r(c.text, c.state);
        EXPECT_EQ(r.f.state, c.state) << c.text;
        EXPECT_EQ(r.f.kind, c.kind) << c.text;
        EXPECT_EQ(r.f.progress, c.progress) << c.text;
        EXPECT_EQ(r.f.id, c.id) << c.text;
        EXPECT_EQ(r.f.app, c.app) << c.text;
    }
}

// The title and message are decoded with their buffers as the bound: a
// value that would not fit, or does not decode, gives an empty field
// instead of writing past the buffer.
TEST(ProgramStatusFields, TitleAndMessageStayInsideTheirBuffers) {
    const std::string t192(192, 't'), t193(193, 't'), m2048(2048, 'm'), m2049(2049, 'm');
    const struct {
        std::string text;
        std::string title, message;
    } cases[] = {
        {"title=" + b64("hi") + ":msg=" + b64("there"), "hi", "there"},
        {"title=aGk", "hi", ""},
        {"title=" + b64("one") + ":title=" + b64("two"), "two", ""},
        {"title=" + b64(t192) + ":msg=" + b64(m2048), t192, m2048},
        {"title=" + b64(t193) + ":msg=" + b64(m2049), "", ""},
        {"title=" + b64(m2048), "", ""},
        {"title=a:msg=aG", "", ""},
        {"title=!!", "", ""},
    };
    for (const auto &c : cases) {
        Read r(c.text, State::working);
        EXPECT_EQ(r.titleText(), c.title) << c.text.substr(0, 60);
        EXPECT_EQ(r.messageText(), c.message) << c.text.substr(0, 60);
        if (!r.f.title.empty()) {
            EXPECT_EQ(r.f.title.data(), r.title.data());
        }
    }
}

} // namespace

} // namespace program_status_fields_test
