// The mixed output stream the PTY benchmarks have `cat` play as the agent:
// written once into a scratch directory of the process, which also holds
// what else a benchmark needs on disk, and removed at exit.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "workload_daemon.h"
#include "workload_vt.h"

namespace pty_stream {

inline constexpr size_t kStreamBytes = 100'000'000;

inline const std::filesystem::path &scratch() {
    static const std::filesystem::path dir = [] {
        std::filesystem::path d = workload_daemon::make_temp_dir();
        std::atexit([] { std::filesystem::remove_all(scratch()); });
        return d;
    }();
    return dir;
}

inline const std::string &stream_file() {
    static const std::string path = [] {
        const std::string p = (scratch() / "mixed.txt").string();
        std::ofstream(p, std::ios::binary) << workload_vt::mixedLines(kStreamBytes);
        return p;
    }();
    return path;
}

} // namespace pty_stream
