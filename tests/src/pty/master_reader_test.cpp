// The pump's reader of a real pseudo-terminal master: what it reads without
// waiting, what it gathers from a busy slave, and how it ends.
#include "pty/terminal.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <termios.h>
#include <thread>
#include <unistd.h>

using namespace std::chrono_literals;

namespace {

struct RawPty {
    RawPty() {
        auto opened = pty::open_pty(pty::PtySize{24, 80, 0, 0});
        EXPECT_TRUE(opened);
        pair = std::move(*opened);
        termios tio{};
        ::tcgetattr(pair.slave.get(), &tio);
        ::cfmakeraw(&tio);
        ::tcsetattr(pair.slave.get(), TCSANOW, &tio);
        auto r = pty::MasterReader::clone_of(pair.master.get());
        EXPECT_TRUE(r);
        reader = std::move(*r);
    }
    void write_slave(std::string_view s) {
        ASSERT_EQ(::write(pair.slave.get(), s.data(), s.size()), static_cast<ssize_t>(s.size()));
    }
    // Reads without waiting until `want` bytes came or the deadline passed.
    std::string ready_until(size_t want) {
        std::string got;
        char buf[16'384];
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (got.size() < want && std::chrono::steady_clock::now() < deadline) {
            auto r = reader->read_ready(std::span<char>(buf, sizeof buf));
            if (!r) {
                std::this_thread::sleep_for(1ms);
                continue;
            }
            if (!*r || **r == 0) break;
            got.append(buf, **r);
        }
        return got;
    }

    pty::OpenedPty pair;
    std::shared_ptr<pty::MasterReader> reader;
};

} // namespace

TEST(MasterReader, ReadsWithoutWaitingWhatTheSlaveWroteAndNothingElse) {
    RawPty p;
    char buf[64];
    EXPECT_FALSE(p.reader->read_ready(std::span<char>(buf, sizeof buf)));
    p.write_slave("hello");
    EXPECT_EQ(p.ready_until(5), "hello");
    EXPECT_FALSE(p.reader->read_ready(std::span<char>(buf, sizeof buf)));
    // More than the line discipline hands out per read arrives whole, in
    // reads of at most the buffer.
    std::string big;
    for (int i = 0; big.size() < 40'000; ++i)
        big += "line " + std::to_string(i) + "\r\n";
    std::thread writer([&] { p.write_slave(big); });
    EXPECT_EQ(p.ready_until(big.size()), big);
    writer.join();
}

TEST(MasterReader, TheSlaveClosingEndsBothReads) {
    for (const bool waiting : {false, true}) {
        SCOPED_TRACE(waiting ? "read" : "read_ready");
        RawPty p;
        p.write_slave("last");
        p.pair.slave.reset();
        char buf[64];
        std::string got;
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (std::chrono::steady_clock::now() < deadline) {
            size_t n;
            if (waiting) {
                auto r = p.reader->read(std::span<char>(buf, sizeof buf));
                ASSERT_TRUE(r);
                n = *r;
            } else {
                auto r = p.reader->read_ready(std::span<char>(buf, sizeof buf));
                if (!r) {
                    std::this_thread::sleep_for(1ms);
                    continue;
                }
                ASSERT_TRUE(*r);
                n = **r;
            }
            if (n == 0) break;
            got.append(buf, n);
        }
        EXPECT_EQ(got, "last");
    }
}

TEST(MasterReader, AnInterruptBreaksAWaitingRead) {
    RawPty p;
    std::thread stopper([&] {
        std::this_thread::sleep_for(20ms);
        p.reader->interrupt();
    });
    char buf[64];
    auto r = p.reader->read(std::span<char>(buf, sizeof buf));
    stopper.join();
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, 0u);
}
