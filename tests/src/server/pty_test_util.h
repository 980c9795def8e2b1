#pragma once
// Fixtures of the PTY session tests: "spawn" lines of mode "pty", owners
// that attach, and readers of "pty_snapshot" and "pty_output" frames.

#include "replay_test_util.h"
#include "support/helper_process.h"
#include "support/process_group.h"

#include <fstream>
#include <sstream>

namespace pty_test {

using namespace replay_test;

// A "spawn" line of mode "pty"; `env` and `extra` are JSON text (`extra`
// is spliced into the spawn request object, e.g. R"("cols":100)").
inline std::string pty_spawn_line(const std::vector<std::string> &argv,
                                  const std::string &env = R"({"PATH":"/usr/bin:/bin"})",
                                  const std::string &extra = "") {
    std::string a = "[";
    for (size_t i = 0; i < argv.size(); ++i)
        a += (i ? "," : "") + json_quoted(argv[i]);
    a += "]";
    std::string spec = R"({"argv":)" + a + R"(,"env":)" + env + R"(,"cwd":"/","mode":"pty")";
    if (!extra.empty()) spec += "," + extra;
    return R"({"t":"spawn","spec":)" + spec + "}}";
}

// Spawns a PTY agent as the owner `c`; the "spawned" frame or nothing.
inline std::optional<json::object> spawn_pty(ControlClient &c, const std::vector<std::string> &argv,
                                             const std::string &extra = "") {
    if (!c.send_line(pty_spawn_line(argv, R"({"PATH":"/usr/bin:/bin"})", extra)))
        return std::nullopt;
    auto r = c.recv_json();
    EXPECT_TRUE(r && tag_of(*r) == "spawned") << (r ? json::serialize(*r) : "nothing");
    if (!r || tag_of(*r) != "spawned") return std::nullopt;
    return r;
}

inline uint32_t agent_pid(const json::object &spawned) {
    return static_cast<uint32_t>(u64(spawned.at("processIdentity").at("pid")));
}

// Attach options beyond "fromOutput", as JSON members.
inline std::string pty_attach_line(std::optional<uint64_t> from, const std::string &extra = "") {
    std::string s = R"({"t":"pty_attach")";
    if (from) s += R"(,"fromOutput":)" + std::to_string(*from);
    if (!extra.empty()) s += "," + extra;
    return s + "}";
}

inline std::string b64_bytes(const json::value &b64) { return payload_bytes(b64); }

// The bytes of a "pty_snapshot"'s "output" list, concatenated.
inline std::string output_bytes(const json::object &snapshot) {
    std::string out;
    for (const auto &o : snapshot.at("output").as_array())
        out += b64_bytes(o.as_object().at("b64"));
    return out;
}

// The welcome a probe gets (it never takes ownership).
inline std::optional<json::object> probe(const Daemon &d) {
    auto c = ControlClient::connect(d.socket_path());
    if (!c) return std::nullopt;
    return c->hello(d.token(), true);
}

// Polls the welcome until `pred` holds, for about 20 s.
template <class Pred> bool probe_until(const Daemon &d, Pred pred) {
    for (int i = 0; i < 2000; ++i) {
        auto w = probe(d);
        if (w && pred(*w)) return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

// The output high-water mark of the PTY agent as a probe sees it.
inline uint64_t probed_output_hwm(const Daemon &d) {
    auto w = probe(d);
    if (!w || !w->contains("pty")) return 0;
    return u64(w->at("pty").at("outputHwm"));
}

inline std::string slurp(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Waits until `path` holds `needle`.
inline bool file_holds(const std::string &path, std::string_view needle,
                       std::chrono::milliseconds timeout = 30s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (slurp(path).find(needle) != std::string::npos) return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

} // namespace pty_test
