// Opens a frame log over arbitrary file content. Opening may refuse the
// content, but must never crash, and whatever it accepts must be a log that
// reads back the same: the file it leaves (rewritten or not) opens again
// without a rewrite, to the same frames and marks, and every retained
// frame's length is the length of its record as this system writes it.

#include "server/framelog.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

namespace {

namespace stdfs = std::filesystem;
using framelog::FrameLog;

constexpr uint64_t kQuota = 1 << 20;

// One directory for the whole run, on a memory file system when there is
// one so that the syncs of a rewrite cost nothing.
const stdfs::path &log_dir() {
    static const stdfs::path dir = [] {
        std::error_code ec;
        stdfs::path base = stdfs::is_directory("/dev/shm", ec) ? stdfs::path("/dev/shm")
                                                               : stdfs::temp_directory_path();
        std::string tmpl = (base / "framelog-fuzz-XXXXXX").string();
        if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
        std::atexit([] {
            std::error_code e;
            stdfs::remove_all(log_dir(), e);
        });
        return stdfs::path(tmpl);
    }();
    return dir;
}

std::string read_file(const stdfs::path &p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_file(const stdfs::path &p, std::string_view content) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

error::Result<FrameLog> open_log() {
    using namespace std::chrono_literals;
    // Long delays: the sync thread never wakes during one input.
    return FrameLog::open(log_dir(), kQuota, 1h, 1h);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const stdfs::path file = log_dir() / framelog::kFileName;
    write_file(file, std::string_view(reinterpret_cast<const char *>(data), size));

    auto first = open_log();
    if (!first) return 0;

    const std::string after = read_file(file);
    if (first->used() != after.size()) __builtin_trap();
    if (after.empty() || after.back() != '\n') __builtin_trap();
    for (const auto &f : first->frames()) {
        if (f.encoded_len != framelog::encoded_len(f.seq, f.dir, f.line)) __builtin_trap();
        if (f.seq > first->hwm(f.dir)) __builtin_trap();
    }
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0 || (st.st_mode & 0777) != 0600) __builtin_trap();

    // A second open of what the first left behind must accept it as is.
    auto second = open_log();
    if (!second) __builtin_trap();
    if (read_file(file) != after) __builtin_trap();
    if (second->hwm(framelog::Dir::Rx) != first->hwm(framelog::Dir::Rx) ||
        second->hwm(framelog::Dir::Tx) != first->hwm(framelog::Dir::Tx))
        __builtin_trap();
    const auto &a = first->frames();
    const auto &b = second->frames();
    if (a.size() != b.size()) __builtin_trap();
    for (size_t i = 0; i < a.size(); ++i) {
        if (a[i].line != b[i].line || a[i].seq != b[i].seq || a[i].dir != b[i].dir ||
            a[i].encoded_len != b[i].encoded_len || a[i].opposite_hwm != b[i].opposite_hwm)
            __builtin_trap();
    }
    return 0;
}
