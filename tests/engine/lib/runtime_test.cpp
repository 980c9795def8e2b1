// The engine runtime: tagged page mappings, the allocator bridge, the minimal
// I/O table and the panic path, against the real kernel.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "lib/allocator.h"
#include "lib/page_allocator.h"
#include "lib/panic.h"
#include "lib/tinyio.h"

namespace runtime_test {

using os::mach::TaggedPageAllocator;

namespace {

// Checks the runtime layer by its effects on the running process and file system. Page allocations
// are confirmed by reading the kernel's map of the process after a call, and allocator handles are
// tried with a table that lacks entries and with no table. The file tests share a fixture that
// makes a temporary directory with one five-byte file and removes it afterwards. Timeouts, waiting
// and waking, random bytes and the panic message complete the set.
constexpr uint32_t kTag = TaggedPageAllocator::kTerminalTag;

// Whether [addr, addr+len) is mapped, page by page, via mincore-free probing
// of /proc/self/maps.
bool isMapped(uintptr_t addr, size_t len) {
    std::ifstream maps("/proc/self/maps");
    std::string line;
    // Adds up the overlap with each mapping, so a range that spans several adjacent mappings still
    // counts as mapped.
    size_t covered = 0;
    while (std::getline(maps, line)) {
        uintptr_t lo, hi;
        if (std::sscanf(line.c_str(), "%lx-%lx", &lo, &hi) != 2) continue;
        // The overlap of two ranges: a mapping 0x1000-0x3000 and a query for 0x2000 bytes at
        // 0x2000 share 0x1000 bytes, so another mapping must supply the rest.
        const uintptr_t a = std::max(lo, addr), b = std::min(hi, addr + len);
        if (a < b) covered += b - a;
    }
    return covered == len;
}
// Not the opposite of isMapped(): a half-mapped range fails that test yet still holds pages.
// Checks that memory was given back need this one.
bool anyMapped(uintptr_t addr, size_t len) {
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line)) {
        uintptr_t lo, hi;
        if (std::sscanf(line.c_str(), "%lx-%lx", &lo, &hi) != 2) continue;
        if (std::max(lo, addr) < std::min(hi, addr + len)) return true;
    }
    return false;
}

TEST(TaggedPageAllocator, SizesRoundToPages) {
    // The last argument is the alignment as a power of two: 0 means 1, 12 means 4096 and 21 means
    // 2 MiB.
    auto *one = static_cast<uint8_t *>(TaggedPageAllocator::alloc(kTag, 1, 0));
    ASSERT_NE(one, nullptr);
    EXPECT_TRUE(isMapped(reinterpret_cast<uintptr_t>(one), 4096));
    one[4095] = 1;
    // Freed with the requested length of 1, which must be rounded up just as alloc() did for the
    // whole page to go.
    TaggedPageAllocator::free(kTag, one, 1);
    EXPECT_FALSE(anyMapped(reinterpret_cast<uintptr_t>(one), 4096));

    // 397312 is exactly 97 pages; the loop below reads the first byte of each.
    auto *page = static_cast<uint8_t *>(TaggedPageAllocator::alloc(kTag, 397312, 12));
    ASSERT_NE(page, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(page) % 4096, 0u);
    for (size_t i = 0; i < 397312; i += 4096)
        ASSERT_EQ(page[i], 0);
    TaggedPageAllocator::free(kTag, page, 397312);

    // Rounding this length up to a page would wrap past SIZE_MAX to 0, so it has to be refused
    // rather than turned into a tiny mapping.
    EXPECT_EQ(TaggedPageAllocator::alloc(kTag, SIZE_MAX - 100, 0), nullptr);
}

TEST(TaggedPageAllocator, LargeAlignmentTrimsBothEnds) {
    const size_t align = 2 << 20;
    auto *p = static_cast<uint8_t *>(TaggedPageAllocator::alloc(kTag, 8192, 21));
    ASSERT_NE(p, nullptr);
    const uintptr_t a = reinterpret_cast<uintptr_t>(p);
    EXPECT_EQ(a % align, 0u);
    EXPECT_TRUE(isMapped(a, 8192));
    // The over-mapping past the block's length is given back.
    EXPECT_FALSE(anyMapped(a + 8192, 4096));
    TaggedPageAllocator::free(kTag, p, 8192);
}

TEST(TaggedPageAllocator, ShrinkInPlaceOnly) {
    void *p = TaggedPageAllocator::alloc(kTag, 8192, 12);
    ASSERT_NE(p, nullptr);
    const uintptr_t a = reinterpret_cast<uintptr_t>(p);
    // Arguments are the old length, the alignment and then the new length. The second page is
    // unmapped and p stays valid.
    EXPECT_TRUE(TaggedPageAllocator::resize(kTag, p, 8192, 12, 4096));
    EXPECT_FALSE(anyMapped(a + 4096, 4096));
    // Growing is refused even though the page behind the block was given up a moment ago.
    EXPECT_FALSE(TaggedPageAllocator::resize(kTag, p, 4096, 12, 8192));
    // 4000 and 4096 both round to one page, so there is nothing to change and the call succeeds.
    EXPECT_TRUE(TaggedPageAllocator::resize(kTag, p, 4000, 12, 4096));
    EXPECT_EQ(TaggedPageAllocator::remap(kTag, p, 4096, 12, 100), p);
    // 5000 bytes need a second page; null means refusal, and the block at p remains the caller's
    // to free.
    EXPECT_EQ(TaggedPageAllocator::remap(kTag, p, 4096, 12, 5000), nullptr);
    TaggedPageAllocator::free(kTag, p, 4096);
}

TEST(AllocatorBridge, MissingEntriesRefuse) {
    struct Counts {
        int alloc = 0, free = 0;
    } counts;
    // Lambdas without captures convert to plain function pointers, so the counters can only be
    // reached through ctx. The two middle entries are null.
    static constexpr lib::allocator::VTable table{
        [](void *ctx, size_t len, uint8_t, uintptr_t) -> void * {
            ++static_cast<Counts *>(ctx)->alloc;
            return std::malloc(len);
        },
        nullptr, nullptr,
        [](void *ctx, void *mem, size_t, uint8_t, uintptr_t) {
            ++static_cast<Counts *>(ctx)->free;
            std::free(mem);
        }};
    lib::allocator::Allocator a(&counts, &table);
    void *p = a.alloc(32, 3);
    ASSERT_NE(p, nullptr);
    EXPECT_FALSE(a.resize(p, 32, 3, 16));
    EXPECT_EQ(a.remap(p, 32, 3, 64), nullptr);
    a.free(p, 32, 3);
    // One call each shows that the refused remap() did not fall back on allocating a new block and
    // freeing the old one.
    EXPECT_EQ(counts.alloc, 1);
    EXPECT_EQ(counts.free, 1);

    // The null handle is the C heap and honours large alignments.
    lib::allocator::Allocator heap;
    void *q = heap.alloc(100, 12);
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(q) % 4096, 0u);
    heap.free(q, 100, 12);
}

class TinyIoFiles : public ::testing::Test {
  protected:
    void SetUp() override {
        // A writable array, because mkdtemp() replaces the X characters in place.
        char tmpl[] = "/tmp/vd-tinyio-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        // The temporary stream closes at the end of the statement, so the five bytes are in the
        // file before a test opens it.
        std::ofstream(dir_ + "/f") << "hello";
        dfd_ = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY);
        ASSERT_GE(dfd_, 0);
    }
    // The directory goes last because rmdir() only removes an empty one. Calls for entries a test
    // never made, or has already deleted, fail harmlessly.
    void TearDown() override {
        ::close(dfd_);
        ::unlink((dir_ + "/f").c_str());
        ::rmdir((dir_ + "/sub").c_str());
        ::rmdir(dir_.c_str());
    }
    std::string dir_;
    int dfd_ = -1;
};

TEST_F(TinyIoFiles, OpenPathRules) {
    using namespace lib::tinyio::posix;
    const std::string long_name(1023, 'a'), too_long(1024, 'a');
    auto r = dirOpenFile(dfd_, long_name, {});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), lib::Error::NameTooLong); // tried: the kernel refuses the name
    EXPECT_EQ(dirOpenFile(dfd_, too_long, {}).error(), lib::Error::NameTooLong);
    // A C string would end at the NUL and open the existing "f", so the name must be refused
    // before it reaches the kernel.
    EXPECT_EQ(dirOpenFile(dfd_, std::string("f\0x", 3), {}).error(), lib::Error::BadPathName);
    EXPECT_EQ(dirOpenFile(dfd_, "missing", {}).error(), lib::Error::FileNotFound);
    OpenOptions locked;
    locked.lock = OpenOptions::Lock::Exclusive;
    EXPECT_EQ(dirOpenFile(dfd_, "f", locked).error(), lib::Error::FileLocksUnsupported);

    ASSERT_EQ(::mkdir((dir_ + "/sub").c_str(), 0700), 0);
    // open() returns the lowest free descriptor, so this number shows whether the refused open of
    // a directory below leaves one behind.
    const int before = ::open("/dev/null", O_RDONLY);
    ::close(before);
    EXPECT_EQ(dirOpenFile(dfd_, "sub", {}).error(), lib::Error::IsDir);
    const int after = ::open("/dev/null", O_RDONLY);
    ::close(after);
    EXPECT_EQ(before, after); // no descriptor left open
}

TEST_F(TinyIoFiles, ReadsStatAndRealPath) {
    using namespace lib::tinyio::posix;
    auto fd = dirOpenFile(dfd_, "f", {});
    ASSERT_TRUE(fd.ok());
    auto len = fileLength(fd.value());
    ASSERT_TRUE(len.ok());
    EXPECT_EQ(len.value(), 5u);
    EXPECT_EQ(fileStat(fd.value())->kind, Stat::Kind::File);

    uint8_t a[3], b[10];
    // The empty buffer in the middle must be stepped over: three bytes land in a and the remaining
    // two in b.
    std::span<uint8_t> bufs[] = {{a, 3}, {}, {b, 10}};
    auto n =
        lib::TinyIo::operate({lib::TinyIo::Operation::Kind::FileReadStreaming, fd.value(), bufs});
    ASSERT_TRUE(n.ok());
    EXPECT_EQ(n.value(), 5u);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(a), 3), "hel");
    // The streaming read reports the end as an error, whereas the positional read below returns a
    // count of 0.
    auto eof =
        lib::TinyIo::operate({lib::TinyIo::Operation::Kind::FileReadStreaming, fd.value(), bufs});
    EXPECT_EQ(eof.error(), lib::Error::EndOfStream);
    auto past = fileReadPositional(fd.value(), bufs, 100);
    ASSERT_TRUE(past.ok());
    EXPECT_EQ(past.value(), 0u);
    ASSERT_TRUE(fileSeekTo(fd.value(), 1).ok());
    ASSERT_TRUE(fileSeekBy(fd.value(), 1).ok());

    char path[1024];
    auto rp = fileRealPath(fd.value(), path);
    ASSERT_TRUE(rp.ok());
    // Resolved by the C library as well, since the temporary directory's own path may contain
    // symbolic links.
    char want[PATH_MAX];
    ASSERT_NE(::realpath((dir_ + "/f").c_str(), want), nullptr);
    EXPECT_EQ(std::string(path, rp.value()), want);
    char small[4];
    EXPECT_EQ(fileRealPath(fd.value(), small).error(), lib::Error::NameTooLong);
    auto rp2 = dirRealPathFile(dfd_, "f", path);
    ASSERT_TRUE(rp2.ok());
    EXPECT_EQ(std::string(path, rp2.value()), want);
    fileClose(std::span<const int>(&fd.value(), 1));

    ASSERT_TRUE(dirDeleteFile(dfd_, "f").ok());
    EXPECT_EQ(dirDeleteFile(dfd_, "f").error(), lib::Error::FileNotFound);
}

TEST(TinyIo, FutexTimeoutsAndWake) {
    using lib::Timeout;
    // Nanoseconds become microseconds; 500 would truncate to 0 and is raised to 1, as is a
    // negative duration.
    EXPECT_EQ(lib::TinyIo::timeoutMicros(Timeout::duration(500)), 1u);
    EXPECT_EQ(lib::TinyIo::timeoutMicros(Timeout::duration(-5)), 1u);
    EXPECT_EQ(lib::TinyIo::timeoutMicros(Timeout::duration(2'500'000)), 2500u);
    // The largest result that still fits in 32 bits.
    EXPECT_EQ(lib::TinyIo::timeoutMicros(Timeout::duration(4'294'967'295'000)), 4'294'967'295u);
    EXPECT_EQ(lib::TinyIo::timeoutMicros(Timeout::deadline(1)), 10'000u);

    std::atomic<uint32_t> word{0};
    // A value mismatch returns at once; a short timeout returns by itself.
    lib::TinyIo::futexWait(&word, 1, Timeout::none());
    lib::TinyIo::futexWait(&word, 0, Timeout::duration(1000));

    std::thread waker([&] {
        // Stored before the wake, or a woken waiter could read 0 again and go back to sleep.
        word.store(1);
        lib::TinyIo::futexWake(&word, 2);
    });
    // Loops because a wait may also end by timeout or without cause. If the store falls between
    // load() and the wait, the value no longer matches and the wait returns at once.
    while (word.load() == 0)
        lib::TinyIo::futexWait(&word, 0, Timeout::duration(10'000'000));
    waker.join();
    EXPECT_EQ(word.load(), 1u);

    uint8_t bytes[64] = {};
    lib::TinyIo::randomSecure(bytes);
    // 64 random bytes that are all zero are practically impossible, so that outcome means the
    // buffer was not filled.
    EXPECT_NE(std::count(std::begin(bytes), std::end(bytes), 0), 64);
    lib::TinyIo::randomSecure({});
}

TEST(EnginePanic, PrintsWholeMessageThenTraps) {
    const std::string msg(300, 'm');
    // The death test runs the call in a child process and matches its standard error against this
    // pattern.
    EXPECT_DEATH(lib::panic(msg), "panic: " + msg + "\n");
}

} // namespace

} // namespace runtime_test
