// The stream workloads shared by the parser benchmarks: a handler that does
// nothing and the named generators, each made once at 1 MiB and kept.
#pragma once

#include <cstddef>
#include <map>
#include <span>
#include <string>

#include "stream/stream.h"
#include "workload_vt.h"

namespace stream_workloads {

// The bytes a terminal parses come from a PTY read that just wrote them, so
// they are hot in cache; a workload that fits a core's L2 measures the
// parsers rather than the memory bus, for both peers alike.
inline constexpr size_t kWorkloadBytes = 1024 * 1024;

struct NullHandler {
    void vt(const terminal::stream::Action &) {}
    void vtPrintAscii(std::span<const uint8_t>) {}
};

struct Workload {
    const char *name;
    std::string (*make)(size_t);
};

inline const Workload kWorkloads[] = {
    {"plain_ascii", workload_vt::plainAscii},
    {"utf8_cjk", workload_vt::cjkText},
    {"sgr_256", workload_vt::sgr256},
    {"sgr_truecolor", workload_vt::sgrTruecolor},
    {"cursor_motion", workload_vt::cursorMotion},
    {"editor_session", workload_vt::editorSession},
};

inline const std::string &bytesOf(const Workload &w) {
    static std::map<std::string, std::string> cache;
    auto it = cache.find(w.name);
    if (it == cache.end()) it = cache.emplace(w.name, w.make(kWorkloadBytes)).first;
    return it->second;
}

} // namespace stream_workloads
