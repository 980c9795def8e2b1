// The pump's reader of a real pseudo-terminal master: what it reads without
// waiting, what it gathers from a busy slave, and how it ends.
#include "pty/terminal.h"

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <memory>
#include <string>
#include <termios.h>
#include <thread>
#include <unistd.h>

namespace master_reader_test {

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

// The pump's cycle on a master it ran dry: a gather that ended on an empty
// master makes the next ready read answer none without reading, and the
// waiting read after it starts in poll. Bytes written in between, bytes
// written while it waits and an interrupt all still end that wait.
TEST(MasterReader, AWaitAfterTheMasterRanDryMissesNothing) {
    RawPty p;
    char buf[64];
    const std::span<char> into(buf, sizeof buf);
    auto dry_then_wait = [&](auto &&meanwhile) -> std::string {
        // Ends on an empty master: less than the buffer came.
        EXPECT_EQ(p.ready_until(3), "abc");
        meanwhile();
        EXPECT_FALSE(p.reader->read_ready(into));
        auto r = p.reader->read(into);
        EXPECT_TRUE(r);
        return r ? std::string(buf, *r) : std::string();
    };
    p.write_slave("abc");
    EXPECT_EQ(dry_then_wait([&] { p.write_slave("def"); }), "def");
    p.write_slave("abc");
    std::thread late;
    EXPECT_EQ(dry_then_wait([&] {
                  late = std::thread([&] {
                      std::this_thread::sleep_for(20ms);
                      p.write_slave("ghi");
                  });
              }),
              "ghi");
    late.join();
    p.write_slave("abc");
    EXPECT_EQ(dry_then_wait([&] { p.reader->interrupt(); }), "");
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

namespace {

double thread_cpu_ms() {
    timespec ts{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

} // namespace

// Once a program that wrote flat out goes quiet the reader must sleep, or
// an idle agent would keep a processor busy (a read retried or a look for
// input that never gives up would). The flat-out bytes all arrive, in
// order, in gathered reads.
TEST(MasterReader, AQuietProgramAfterAFlatOutBurstCostsTheReaderNoProcessorTime) {
    RawPty p;
    std::string burst;
    for (int i = 0; burst.size() < 4'000'000; ++i)
        burst += "flat out line " + std::to_string(i) + " of the burst, padded to be long\r\n";
    std::thread writer([&] { p.write_slave(burst); });

    std::string got;
    double quiet_cpu_ms = -1;
    std::string after;
    std::thread reader([&] {
        auto buf = std::make_unique<char[]>(pty::kReadBufferBytes);
        const std::span<char> into(buf.get(), pty::kReadBufferBytes);
        while (got.size() < burst.size()) {
            auto r = p.reader->read(into);
            if (!r || *r == 0) return;
            got.append(buf.get(), *r);
        }
        // The program is quiet now: this read waits until the main thread
        // writes again.
        const double before = thread_cpu_ms();
        auto r = p.reader->read(into);
        quiet_cpu_ms = thread_cpu_ms() - before;
        if (r && *r > 0) after.assign(buf.get(), *r);
    });
    writer.join();
    // Long enough for a reader that never stops looking to burn a processor
    // for all of it.
    std::this_thread::sleep_for(300ms);
    p.write_slave("x");
    reader.join();

    EXPECT_TRUE(got == burst) << "got " << got.size() << " of " << burst.size() << " bytes";
    EXPECT_EQ(after, "x");
    EXPECT_GE(quiet_cpu_ms, 0);
    EXPECT_LT(quiet_cpu_ms, 30) << "the quiet wait used " << quiet_cpu_ms
                                << " ms of processor time";
}

} // namespace master_reader_test
