#include "support/terminal_room.h"

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

namespace test_support {

namespace {

// What the reader's side of a terminal holds at most: 4 KiB less one.
constexpr int kReaderSideBytes = 4095;

// How often the writer's side is counted out before its count must have
// settled: the first count starts from whatever the filling left, every
// later one from the state the refusal before it left.
constexpr int kCountRounds = 5;

} // namespace

std::string leave_room(int master, int slave, unsigned room) {
    // A description of our own that does not wait; the slave's keeps its
    // flags.
    const int fd = ::open(("/proc/self/fd/" + std::to_string(slave)).c_str(),
                          O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return std::string("cannot open the terminal again: ") + std::strerror(errno);
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};

    const std::string filler(4096, 'f');
    auto put_all = [&] {
        for (size_t piece = filler.size(); piece > 0;)
            if (::write(fd, filler.data(), piece) < 0) piece /= 2;
    };
    auto put_bytes = [&](size_t most) {
        size_t n = 0;
        while (n < most && ::write(fd, "f", 1) == 1)
            ++n;
        return n;
    };
    auto queued = [&] {
        int n = -1;
        return ::ioctl(master, FIONREAD, &n) == 0 ? n : -1;
    };

    // Until the reader's side holds all it takes, the terminal hands it
    // what was written in the background, and room comes back by itself.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (put_all(); queued() < kReaderSideBytes; put_all()) {
        if (std::chrono::steady_clock::now() >= give_up)
            return "the reader's side of the terminal never filled: " + std::to_string(queued()) +
                   " bytes";
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const int reader_side = queued();

    // Drops what the writer's side holds. The terminal keeps the block its
    // last bytes went to, and that block is full after a refusal: the next
    // byte takes another block, and the full one is freed in the
    // background, before or after a count has run out of blocks, which
    // makes the count one block more or less. A byte put and dropped at
    // once has it freed now, and leaves the block kept with room.
    auto drop = [&]() -> std::string {
        if (::tcflush(fd, TCOFLUSH) != 0) return std::string("tcflush: ") + std::strerror(errno);
        if (::write(fd, "f", 1) != 1)
            return std::string("a terminal just emptied refused a byte: ") + std::strerror(errno);
        if (::tcflush(fd, TCOFLUSH) != 0) return std::string("tcflush: ") + std::strerror(errno);
        return {};
    };

    // What the writer's side holds is dropped, and counted out again a
    // byte at a time until refused.
    size_t whole = SIZE_MAX;
    for (int round = 0;; ++round) {
        if (auto failed = drop(); !failed.empty()) return failed;
        const size_t n = put_bytes(SIZE_MAX);
        if (n == whole) break;
        if (round == kCountRounds) return "the room of the terminal never settled";
        whole = n;
    }
    if (whole <= room)
        return "the terminal takes only " + std::to_string(whole) + " bytes, not more than " +
               std::to_string(room);
    if (auto failed = drop(); !failed.empty()) return failed;
    if (const size_t put = put_bytes(whole - room); put != whole - room)
        return "the terminal took " + std::to_string(put) + " bytes of " +
               std::to_string(whole - room);
    if (queued() != reader_side) return "the reader's side of the terminal took more meanwhile";
    return {};
}

} // namespace test_support
