// File, temporary-file and shared-memory media on real files, links, FIFOs,
// devices and shared-memory objects, each test in a private directory.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

#include "kitty/graphics_load.h"
#include "kitty/graphics_response.h"
#include "lib/log.h"
#include "support/failing_alloc.h"

namespace graphics_media_test {

// Two moments the kernel cannot be made to fail on cue: the stat of an open
// file, and the gap between opening a file and asking where it is (where a
// rename lands when another process races us). A test arms a fault for the
// real path of one open file; the call then first runs the fault's action
// and fails with its errno, if one is given. Every other call goes straight
// to the kernel.
namespace media_faults {

struct Fault {
    std::string path;
    std::function<void()> action;
    int error = 0;
};
std::optional<Fault> fstat_fault;
std::optional<Fault> fd_real_path_fault;

std::string realPathOf(int fd) {
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    char buf[4096];
    const long n = ::syscall(SYS_readlink, link, buf, sizeof buf);
    return n < 0 ? std::string() : std::string(buf, size_t(n));
}

// The errno a call on `fd` fails with, 0 to let it run; a fault trips once.
int trip(std::optional<Fault> &fault, int fd) {
    if (!fault || realPathOf(fd) != fault->path) return 0;
    Fault f = std::move(*fault);
    fault.reset();
    // The hooks stand in for system calls and must not throw: an action
    // that did would end the program before the test could clean up.
    if (f.action) {
        try {
            f.action();
        } catch (const std::exception &e) {
            ADD_FAILURE() << "the fault's action failed: " << e.what();
        }
    }
    return f.error;
}

} // namespace media_faults

extern "C" int fstat(int fd, struct stat *st) noexcept {
    if (const int e = media_faults::trip(media_faults::fstat_fault, fd)) {
        errno = e;
        return -1;
    }
    return int(::syscall(SYS_fstat, fd, st));
}

extern "C" ssize_t readlink(const char *path, char *buf, size_t len) noexcept {
    int fd = -1;
    char rest = 0;
    if (std::sscanf(path, "/proc/self/fd/%d%c", &fd, &rest) == 1) {
        if (const int e = media_faults::trip(media_faults::fd_real_path_fault, fd)) {
            errno = e;
            return -1;
        }
    }
    return ::syscall(SYS_readlink, path, buf, len);
}

namespace {

namespace fs = std::filesystem;
namespace gc = terminal::kitty::graphics_command;
namespace gi = terminal::kitty::graphics_image;
using lib::Error;
using terminal::kitty::ByteList;
using Bytes = std::vector<uint8_t>;

// The C heap, recording the largest single block asked for.
struct CountingHeap {
    static inline std::atomic<size_t> largest{0};
    static void *alloc(void *, size_t len, uint8_t, uintptr_t) {
        size_t cur = largest.load();
        while (len > cur && !largest.compare_exchange_weak(cur, len)) {
        }
        return std::malloc(len ? len : 1);
    }
    static void *remap(void *, void *mem, size_t, uint8_t, size_t new_len, uintptr_t) {
        size_t cur = largest.load();
        while (new_len > cur && !largest.compare_exchange_weak(cur, new_len)) {
        }
        return std::realloc(mem, new_len ? new_len : 1);
    }
    static void free(void *, void *mem, size_t, uint8_t, uintptr_t) { std::free(mem); }
    static constexpr lib::allocator::VTable vtable{alloc, nullptr, remap, free};
    static lib::allocator::Allocator handle() { return {nullptr, &vtable}; }
};

// Keeps every line the engine logs while it lives.
struct LogLines {
    std::vector<std::string> lines;
    LogLines() { terminal::log::installSinkForTest(&sink, this); }
    ~LogLines() { terminal::log::installSinkForTest(nullptr, nullptr); }
    static void sink(void *ctx, uint32_t, const char *, size_t, const char *m, size_t n) {
        static_cast<LogLines *>(ctx)->lines.emplace_back(m, n);
    }
    bool has(std::string_view s) const {
        for (const auto &l : lines)
            if (l.find(s) != std::string::npos) return true;
        return false;
    }
};

std::span<const uint8_t> bytesOf(std::string_view s) {
    return {reinterpret_cast<const uint8_t *>(s.data()), s.size()};
}

void writeFile(const fs::path &p, const Bytes &b) {
    std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char *>(b.data()), b.size());
}

Bytes sixteen() {
    Bytes b(16);
    for (size_t i = 0; i < b.size(); ++i)
        b[i] = uint8_t(i + 1);
    return b;
}

struct Read {
    std::optional<Error> error;
    Bytes data;
};

class KittyMedia : public testing::Test {
  protected:
    void SetUp() override {
        // Private directories: one under /tmp (a temporary directory) and one
        // outside every temporary directory.
        char tmpl[] = "/tmp/vd-kitty-media-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        tmp_ = tmpl;
        char other[] = "/var/tmp/vd-kitty-media-XXXXXX";
        ASSERT_NE(::mkdtemp(other), nullptr);
        other_ = other;
        shm_prefix_ = "vd-kitty-" + std::to_string(::getpid()) + "-";
    }
    void TearDown() override {
        media_faults::fstat_fault.reset();
        media_faults::fd_real_path_fault.reset();
        std::error_code ec;
        fs::remove_all(tmp_, ec);
        fs::remove_all(other_, ec);
        for (const auto &n : shm_names_)
            ::shm_unlink(n.c_str());
    }

    Read read(const gc::Transmission &t, std::string_view name, const gi::MediaOptions &o,
              lib::allocator::Allocator alloc = {}) {
        ByteList data;
        Read r;
        if (auto st = gi::readMedium(alloc, t, bytesOf(name), o, data); !st) r.error = st.error();
        r.data.assign(data.ptr, data.ptr + data.len);
        data.deinit(alloc);
        return r;
    }

    // Runs a read on another thread and fails the test if it has not ended
    // within 20 s; a FIFO that blocked it is then opened for writing, which
    // lets the blocked open return.
    Read readPromptly(const gc::Transmission &t, const std::string &name, const gi::MediaOptions &o,
                      const fs::path &fifo) {
        auto fut = std::async(std::launch::async, [&] { return read(t, name, o); });
        if (fut.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
            ADD_FAILURE() << "reading " << name << " blocked";
            int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
            if (fd >= 0) ::close(fd);
        }
        return fut.get();
    }

    static gc::Transmission file(uint32_t size = 0, uint32_t offset = 0) {
        gc::Transmission t;
        t.medium = gc::Medium::file;
        t.size = size;
        t.offset = offset;
        return t;
    }
    static gc::Transmission temporary(uint32_t size = 0) {
        gc::Transmission t = file(size);
        t.medium = gc::Medium::temporary_file;
        return t;
    }
    static gc::Transmission shm(uint32_t w, uint32_t h, uint32_t size = 0, uint32_t offset = 0) {
        gc::Transmission t;
        t.medium = gc::Medium::shared_memory;
        t.width = w;
        t.height = h;
        t.size = size;
        t.offset = offset;
        return t;
    }
    static gi::MediaOptions allMedia(const std::string *temp_dir = nullptr) {
        gi::MediaOptions o;
        o.file = true;
        o.shared_memory = true;
        o.has_temp_dir = true;
        if (temp_dir) {
            o.temp_dir = reinterpret_cast<const uint8_t *>(temp_dir->data());
            o.temp_dir_len = temp_dir->size();
        }
        return o;
    }

    // A shared-memory object holding `bytes`.
    std::string makeShm(const std::string &suffix, const Bytes &bytes) {
        const std::string name = "/" + shm_prefix_ + suffix;
        shm_names_.push_back(name);
        int fd = ::shm_open(name.c_str(), O_CREAT | O_RDWR | O_TRUNC, 0600);
        EXPECT_GE(fd, 0);
        if (!bytes.empty()) {
            EXPECT_EQ(::write(fd, bytes.data(), bytes.size()), ssize_t(bytes.size()));
        }
        ::close(fd);
        return name;
    }
    static bool shmExists(const std::string &name) { return fs::exists("/dev/shm" + name); }

    fs::path tmp_;
    fs::path other_;
    std::string shm_prefix_;
    std::vector<std::string> shm_names_;
};

TEST_F(KittyMedia, FileReadsSizeAndOffset) {
    const fs::path p = tmp_ / "img.rgba";
    writeFile(p, sixteen());
    struct Case {
        uint32_t size, offset;
        std::optional<Error> error;
        Bytes want;
    };
    const Case cases[] = {
        {0, 0, std::nullopt, sixteen()},
        {4, 2, std::nullopt, {3, 4, 5, 6}},
        {0, 12, std::nullopt, {13, 14, 15, 16}},
        {16, 0, std::nullopt, sixteen()},
        {0, 16, std::nullopt, {}},
        {17, 0, Error::InvalidData, {}},
        {4, 13, Error::InvalidData, {}},
        {0, 17, std::nullopt, {}},
        {419'430'401, 0, Error::InvalidData, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "S=" << c.size << " O=" << c.offset);
        auto r = read(file(c.size, c.offset), p.string(), allMedia());
        EXPECT_EQ(r.error, c.error);
        EXPECT_EQ(r.data, c.want);
    }
    EXPECT_TRUE(fs::exists(p)); // the file medium never deletes
}

TEST_F(KittyMedia, FileIsRelativeToTheCurrentDirectory) {
    writeFile(tmp_ / "rel.rgba", sixteen());
    const fs::path before = fs::current_path();
    fs::current_path(tmp_);
    auto r = read(file(), "rel.rgba", allMedia());
    fs::current_path(before);
    EXPECT_FALSE(r.error);
    EXPECT_EQ(r.data, sixteen());
}

// A size the file cannot supply, or a file larger than any image, is refused
// before anything near that size is allocated.
TEST_F(KittyMedia, FileAllocatesOnlyWhatItHolds) {
    const fs::path small = tmp_ / "small.rgba";
    writeFile(small, sixteen());
    const fs::path huge = tmp_ / "huge.rgba";
    writeFile(huge, {});
    fs::resize_file(huge, gi::kMaxDataBytes + 1); // sparse
    struct Case {
        fs::path path;
        uint32_t size, offset;
    };
    const Case cases[] = {{small, 400'000'000, 0}, {small, 17, 0}, {huge, 0, 0}};
    for (const auto &c : cases) {
        CountingHeap::largest = 0;
        auto r = read(file(c.size, c.offset), c.path.string(), allMedia(), CountingHeap::handle());
        EXPECT_EQ(r.error, Error::InvalidData) << c.path << " S=" << c.size;
        EXPECT_LT(CountingHeap::largest.load(), 4096u);
    }
    // The largest file that is allowed is read whole.
    fs::resize_file(huge, gi::kMaxDataBytes);
    auto r = read(file(0, gi::kMaxDataBytes - 4), huge.string(), allMedia());
    EXPECT_FALSE(r.error);
    EXPECT_EQ(r.data, Bytes(4, 0));
}

TEST_F(KittyMedia, FileRefusesWhatIsNoRegularFile) {
    const fs::path fifo = tmp_ / "pipe";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    fs::create_directory(tmp_ / "dir");
    fs::create_symlink("/dev/zero", tmp_ / "zero-link");
    fs::create_symlink("/proc/self/environ", tmp_ / "environ-link");
    fs::create_symlink(tmp_ / "missing", tmp_ / "dangling");
    struct Case {
        std::string path;
        std::string_view log;
    };
    const Case cases[] = {
        {fifo.string(), "file is not a regular file kind=named_pipe"},
        {(tmp_ / "dir").string(), "file is not a regular file kind=directory"},
        {"/dev/zero", "failed to validate image file path: "},
        {"/dev/null", "failed to validate image file path: "},
        {(tmp_ / "zero-link").string(), "failed to validate image file path: "},
        {"/proc/self/status", "failed to validate image file path: "},
        {(tmp_ / "environ-link").string(), "failed to validate image file path: "},
        {"/sys/kernel/mm/transparent_hugepage/enabled", "failed to validate image file path: "},
        {(tmp_ / "missing").string(), "failed to validate image file path: error.FileNotFound"},
        {(tmp_ / "dangling").string(), "failed to validate image file path: error.FileNotFound"},
        {std::string(2000, 'a'), "failed to validate image file path: error.NameTooLong"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path.substr(0, 80));
        LogLines log;
        const auto start = std::chrono::steady_clock::now();
        auto r = readPromptly(file(), c.path, allMedia(), fifo);
        EXPECT_EQ(r.error, Error::InvalidData);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
        EXPECT_TRUE(log.has(c.log)) << testing::PrintToString(log.lines);
    }
    EXPECT_TRUE(fs::exists(fifo));
}

// Shared memory is the one place under /dev/ that holds image files.
TEST_F(KittyMedia, FileUnderDevShmIsRead) {
    const std::string name = makeShm("as-file", sixteen());
    auto r = read(file(), "/dev/shm" + name, allMedia());
    EXPECT_FALSE(r.error);
    EXPECT_EQ(r.data, sixteen());
    EXPECT_TRUE(shmExists(name));
}

TEST_F(KittyMedia, TemporaryFileNamesAndDirectories) {
    const std::string other = other_.string();
    const fs::path other_link = tmp_ / "other-link";
    fs::create_directory_symlink(other_, other_link);
    const std::string other_via_link = other_link.string();
    const std::string empty;
    struct Case {
        std::string name;
        fs::path dir;
        std::string_view file;
        const std::string *temp_dir;
        std::optional<Error> error;
    };
    const std::vector<Case> cases = {
        {"named right in /tmp", tmp_, "tty-graphics-protocol-1.rgba", nullptr, std::nullopt},
        {"named wrong in /tmp", tmp_, "x.rgba", nullptr, Error::TemporaryFileNotNamedCorrectly},
        {"outside the temporary directories", other_, "tty-graphics-protocol-1", nullptr,
         Error::TemporaryFileNotInTempDir},
        {"in the configured directory", other_, "tty-graphics-protocol-2", &other, std::nullopt},
        {"configured through a link", other_, "tty-graphics-protocol-3", &other_via_link,
         std::nullopt},
        // An empty setting adds no directory: it is a prefix of every path.
        {"empty configured directory", other_, "tty-graphics-protocol-4", &empty,
         Error::TemporaryFileNotInTempDir},
        {"configured, named wrong", other_, "x.rgba", &other,
         Error::TemporaryFileNotNamedCorrectly},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path p = c.dir / c.file;
        writeFile(p, sixteen());
        auto r = read(temporary(), p.string(), allMedia(c.temp_dir));
        EXPECT_EQ(r.error, c.error);
        // Read files are deleted; refused ones are left in place.
        EXPECT_EQ(fs::exists(p), c.error.has_value());
        if (!c.error) {
            EXPECT_EQ(r.data, sixteen());
        }
        std::error_code ec;
        fs::remove(p, ec);
    }
}

// A link outside /tmp to a correctly named file in /tmp: the file is read
// and deleted, the link the program named stays.
TEST_F(KittyMedia, TemporaryFileThroughALinkDeletesOnlyTheFile) {
    const fs::path target = tmp_ / "tty-graphics-protocol-target";
    writeFile(target, sixteen());
    const fs::path link = other_ / "link";
    fs::create_symlink(target, link);
    auto r = read(temporary(), link.string(), allMedia());
    EXPECT_FALSE(r.error);
    EXPECT_EQ(r.data, sixteen());
    EXPECT_FALSE(fs::exists(target));
    EXPECT_TRUE(fs::is_symlink(link));

    // A correctly named link to a wrongly named file is judged by the file.
    const fs::path plain = tmp_ / "plain.rgba";
    writeFile(plain, sixteen());
    const fs::path named_link = tmp_ / "tty-graphics-protocol-link";
    fs::create_symlink(plain, named_link);
    r = read(temporary(), named_link.string(), allMedia());
    EXPECT_EQ(r.error, Error::TemporaryFileNotNamedCorrectly);
    EXPECT_TRUE(fs::exists(plain));
    EXPECT_TRUE(fs::is_symlink(named_link));
}

TEST_F(KittyMedia, TemporaryFileDeletedAfterAReadFailure) {
    const fs::path shorter = tmp_ / "tty-graphics-protocol-short";
    writeFile(shorter, sixteen());
    auto r = read(temporary(32), shorter.string(), allMedia());
    EXPECT_EQ(r.error, Error::InvalidData);
    EXPECT_FALSE(fs::exists(shorter));

    // A FIFO under a temporary file's name is refused at once, and removed as
    // any temporary file is once it was opened.
    const fs::path fifo = tmp_ / "tty-graphics-protocol-fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const auto start = std::chrono::steady_clock::now();
    r = readPromptly(temporary(), fifo.string(), allMedia(), fifo);
    EXPECT_EQ(r.error, Error::InvalidData);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_FALSE(fs::exists(fifo));
}

// A temporary file whose stat fails is removed as after any later failure,
// by its verified path and the identity it had when the checks were made:
// a file put in its place meanwhile stays.
TEST_F(KittyMedia, TemporaryFileDeletedWhenItsStatFails) {
    struct Case {
        std::string label;
        bool temporary;
        bool replaced;
        bool left;
        std::string_view log;
    };
    const Case cases[] = {
        {"temporary", true, false, false, ""},
        {"temporary, replaced meanwhile", true, true, true,
         "failed to delete temporary file: error.FileNotFound"},
        {"file medium", false, false, true, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        const fs::path p = tmp_ / "tty-graphics-protocol-stat";
        writeFile(p, sixteen());
        media_faults::fstat_fault = media_faults::Fault{p.string(), nullptr, EIO};
        if (c.replaced)
            media_faults::fstat_fault->action = [p] {
                fs::remove(p);
                writeFile(p, Bytes{1, 2});
            };
        LogLines log;
        auto r = read(c.temporary ? temporary() : file(), p.string(), allMedia());
        EXPECT_FALSE(media_faults::fstat_fault) << "the fault never tripped";
        EXPECT_EQ(r.error, Error::InvalidData);
        EXPECT_TRUE(log.has("failed to stat file: error.Unexpected"))
            << testing::PrintToString(log.lines);
        EXPECT_EQ(fs::exists(p), c.left);
        if (!c.log.empty()) {
            EXPECT_TRUE(log.has(c.log)) << testing::PrintToString(log.lines);
        }
        std::error_code ec;
        fs::remove(p, ec);
    }
}

// A temporary file renamed between its open and the check of where the
// opened file is: it is not read, and it is removed from where it went when
// that place passes the checks the named one passed; anywhere else it stays.
// A rename never leaves its filesystem, and /tmp is often one of its own,
// so the move out of the temporary directories starts in a directory the
// options name as one, made beside the place it goes.
TEST_F(KittyMedia, TemporaryFileMovedAfterItsOpen) {
    const fs::path configured = other_ / "configured";
    fs::create_directory(configured);
    const std::string configured_dir = configured.string();
    struct Case {
        std::string label;
        bool temporary;
        fs::path from;
        fs::path to;
        bool left;
    };
    const Case cases[] = {
        {"within /tmp", true, tmp_, tmp_ / "tty-graphics-protocol-moved", false},
        {"within the configured directory", true, configured,
         configured / "tty-graphics-protocol-moved", false},
        {"out of the temporary directories", true, configured,
         other_ / "tty-graphics-protocol-moved", true},
        {"to a wrong name", true, tmp_, tmp_ / "moved.rgba", true},
        {"file medium", false, tmp_, tmp_ / "tty-graphics-protocol-moved", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        const fs::path p = c.from / "tty-graphics-protocol-named";
        writeFile(p, sixteen());
        const fs::path to = c.to;
        media_faults::fd_real_path_fault =
            media_faults::Fault{p.string(), [p, to] { fs::rename(p, to); }, 0};
        LogLines log;
        auto r = read(c.temporary ? temporary() : file(), p.string(), allMedia(&configured_dir));
        EXPECT_FALSE(media_faults::fd_real_path_fault) << "the fault never tripped";
        EXPECT_EQ(r.error, Error::InvalidData);
        EXPECT_TRUE(r.data.empty());
        EXPECT_TRUE(log.has("failed to validate image file path: error.AccessDenied"))
            << testing::PrintToString(log.lines);
        EXPECT_FALSE(log.has("failed to delete temporary file"))
            << testing::PrintToString(log.lines);
        EXPECT_FALSE(fs::exists(p));
        EXPECT_EQ(fs::exists(to), c.left);
        std::error_code ec;
        fs::remove(to, ec);
    }
}

TEST_F(KittyMedia, MediaGates) {
    const fs::path p = tmp_ / "tty-graphics-protocol-gate";
    writeFile(p, sixteen());
    const std::string name = makeShm("gate", sixteen());
    gi::MediaOptions none;
    struct Case {
        gc::Transmission t;
        std::string name;
        gi::MediaOptions options;
        std::optional<Error> error;
    };
    gc::Transmission png_file = file();
    png_file.format = gc::Format::png;
    gc::Transmission png_shm = shm(2, 2);
    png_shm.format = gc::Format::png;
    gc::Transmission unknown_format = file();
    unknown_format.unrecognised_format = true;
    const Case cases[] = {
        {file(), p.string(), none, Error::UnsupportedMedium},
        {temporary(), p.string(), none, Error::UnsupportedMedium},
        {shm(2, 2), name, none, Error::UnsupportedMedium},
        // No png decoder: png by any medium but the direct one is refused.
        {png_file, p.string(), allMedia(), Error::UnsupportedMedium},
        {png_shm, name, allMedia(), Error::UnsupportedMedium},
        {file(), p.string() + std::string(1, '\0') + "x", allMedia(), Error::InvalidData},
        {unknown_format, p.string(), allMedia(), Error::UnsupportedFormat},
    };
    for (const auto &c : cases) {
        auto r = read(c.t, c.name, c.options);
        EXPECT_EQ(r.error, c.error) << int(c.t.medium);
    }
    // Nothing was read, so nothing was removed.
    EXPECT_TRUE(fs::exists(p));
    EXPECT_TRUE(shmExists(name));
    // The direct medium always takes the payload as it is.
    gc::Transmission direct;
    auto r = read(direct, "abc", none);
    EXPECT_FALSE(r.error);
    EXPECT_EQ(r.data, (Bytes{'a', 'b', 'c'}));
    direct.unrecognised_format = true;
    EXPECT_EQ(read(direct, "abc", none).error, Error::UnsupportedFormat);
}

TEST_F(KittyMedia, SharedMemoryObjects) {
    struct Case {
        std::string label;
        Bytes contents;
        gc::Transmission t;
        std::optional<Error> error;
        Bytes want;
    };
    Bytes twenty = sixteen();
    twenty.insert(twenty.end(), {17, 18, 19, 20});
    gc::Transmission compressed = shm(2, 2);
    compressed.compression = gc::Compression::zlib_deflate;
    const std::vector<Case> cases = {
        {"16 bytes, 2x2 RGBA", sixteen(), shm(2, 2), std::nullopt, sixteen()},
        {"expected size from the object", twenty, shm(2, 2), std::nullopt, sixteen()},
        {"size and offset", twenty, shm(2, 2, 4, 16), std::nullopt, {17, 18, 19, 20}},
        {"compressed takes the rest", twenty, compressed, std::nullopt, twenty},
        {"shorter than expected", Bytes(8, 1), shm(2, 2), Error::InvalidData, {}},
        {"size past the end", sixteen(), shm(2, 2, 17), Error::InvalidData, {}},
        {"offset past the end", sixteen(), shm(2, 2, 0, 17), Error::InvalidData, {}},
        {"size 0", {}, shm(2, 2), Error::InvalidData, {}},
        {"width too large", sixteen(), shm(10001, 1), Error::DimensionsTooLarge, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        const std::string name = makeShm(std::to_string(&c - cases.data()), c.contents);
        auto r = read(c.t, name, allMedia());
        EXPECT_EQ(r.error, c.error);
        EXPECT_EQ(r.data, c.want);
        // Unlinked once opened, whether or not the read succeeded.
        EXPECT_FALSE(shmExists(name));
    }
}

// The object's bytes are copied, not mapped, yet a failed copy is reported
// in the protocol's own words; the object is unlinked all the same.
TEST_F(KittyMedia, SharedMemoryCopyFailureKeepsTheMappingText) {
    const std::string name = makeShm("no-memory", sixteen());
    test_support::FailingAllocator failing;
    failing.failFrom(1);
    LogLines log;
    ByteList data;
    auto st = gi::readMedium(failing.handle(), shm(2, 2), bytesOf(name), allMedia(), data);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error(), Error::OutOfMemory);
    EXPECT_TRUE(log.has("unable to mmap shared memory " + name + ": error.OutOfMemory"))
        << testing::PrintToString(log.lines);
    EXPECT_FALSE(shmExists(name));
    data.deinit(failing.handle());
}

TEST_F(KittyMedia, SharedMemoryNames) {
    struct Case {
        std::string label;
        std::string name;
        std::string_view log;
    };
    const std::vector<Case> cases = {
        {"empty", "", "invalid shared memory name"},
        {"slash", "/", "invalid shared memory name"},
        {"256 bytes", std::string(256, 'a'), "invalid shared memory name"},
        {"inner slash", "a/b", "unable to open shared memory a/b: EINVAL"},
        {"missing", "/" + shm_prefix_ + "missing", ": ENOENT"},
        {"the directory itself", ".", "file is not a regular file kind=directory"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        LogLines log;
        auto r = read(shm(2, 2), c.name, allMedia());
        EXPECT_EQ(r.error, Error::InvalidData);
        EXPECT_TRUE(log.has(c.log)) << testing::PrintToString(log.lines);
        EXPECT_EQ(terminal::kitty::graphics_exec::encodeError(*r.error), "EINVAL: invalid data");
    }
    EXPECT_TRUE(fs::is_directory("/dev/shm"));
}

TEST_F(KittyMedia, SharedMemoryFifoIsRefusedAtOnce) {
    const std::string name = "/" + shm_prefix_ + "fifo";
    const fs::path fifo = "/dev/shm" + name;
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    shm_names_.push_back(name);
    LogLines log;
    const auto start = std::chrono::steady_clock::now();
    auto r = readPromptly(shm(2, 2), name, allMedia(), fifo);
    EXPECT_EQ(r.error, Error::InvalidData);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_TRUE(log.has("kind=named_pipe"));
    EXPECT_FALSE(fs::exists(fifo));
}

TEST(KittySharedMemoryRange, Table) {
    struct Case {
        gc::Format format;
        gc::Compression compression;
        uint32_t w, h, size, offset;
        uint64_t object;
        std::optional<Error> error;
        uint64_t at = 0, len = 0;
    };
    using F = gc::Format;
    const auto none = gc::Compression::none;
    const auto z = gc::Compression::zlib_deflate;
    const Case cases[] = {
        {F::rgba, none, 2, 2, 0, 0, 100, std::nullopt, 0, 16},
        {F::rgb, none, 2, 2, 0, 4, 100, std::nullopt, 4, 12},
        {F::rgba, z, 2, 2, 0, 4, 100, std::nullopt, 4, 96},
        {F::png, none, 20000, 20000, 0, 0, 100, std::nullopt, 0, 100},
        {F::rgba, none, 2, 2, 10, 90, 100, std::nullopt, 90, 10},
        {F::rgba, none, 2, 2, 11, 90, 100, Error::InvalidData},
        {F::rgba, none, 2, 2, 0, 101, 100, Error::InvalidData},
        {F::rgba, none, 2, 2, 0, 100, 100, Error::InvalidData},
        {F::rgba, none, 10001, 1, 0, 0, 100, Error::DimensionsTooLarge},
        {F::rgba, none, 10000, 10000, 0, 0, 500'000'000, std::nullopt, 0, 400'000'000},
        {F::rgba, none, 2, 2, 419'430'401, 0, 500'000'000, Error::InvalidData},
        {F::rgba, z, 0, 0, 0, 0, 500'000'000, Error::InvalidData},
        {F::rgba, none, 0, 0, 0, 0, 100, std::nullopt, 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(&c - cases);
        gc::Transmission t;
        t.format = c.format;
        t.compression = c.compression;
        t.width = c.w;
        t.height = c.h;
        t.size = c.size;
        t.offset = c.offset;
        auto r = gi::sharedMemoryRange(t, c.object);
        if (c.error) {
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.error(), *c.error);
        } else {
            ASSERT_TRUE(r.ok());
            EXPECT_EQ(r->offset, c.at);
            EXPECT_EQ(r->length, c.len);
        }
    }
}

} // namespace

} // namespace graphics_media_test
