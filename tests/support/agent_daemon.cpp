/*
 * Takes a test from a running daemon to a client that can give it orders. The daemon supplies the
 * directory for scripts and the socket path and token for connecting, so it must be started first.
 * The spawn line is only built here; sending it is left to the caller.
 */
#include "support/agent_daemon.h"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

namespace test_support {

std::unique_ptr<Daemon> start_agent_daemon(std::map<std::string, std::string> env) {
    DaemonOptions o;
    o.extra_args = {"--no-mcp"};
    o.env = std::move(env);
    std::string why;
    auto d = Daemon::start(std::move(o), &why);
    EXPECT_TRUE(d) << why;
    return d;
}

std::string write_script(const Daemon &d, const std::string &name, const std::string &body) {
    std::string p = d.dir() + "/" + name;
    // The temporary stream closes at the end of this statement, so the script is fully written
    // before its mode changes and before anything runs it.
    std::ofstream(p) << body;
    std::filesystem::permissions(p, std::filesystem::perms::owner_all);
    return p;
}

std::string json_quoted(std::string_view s) {
    return boost::json::serialize(boost::json::value(s));
}

// `env` is spliced in unescaped, so it must already be a valid JSON object; `argv` {"sh","-c"}
// becomes ["sh","-c"].
std::string spawn_line(const std::vector<std::string> &argv, const std::string &env) {
    std::string a = "[";
    for (size_t i = 0; i < argv.size(); ++i)
        a += (i ? "," : "") + json_quoted(argv[i]);
    a += "]";
    std::string e = env.empty() ? R"({"PATH":"/usr/bin:/bin"})" : env;
    return R"({"t":"spawn","spec":{"argv":)" + a + R"(,"env":)" + e + R"(,"cwd":"/"}})";
}

std::unique_ptr<ControlClient> become_owner(const Daemon &d, boost::json::object *welcome) {
    // Each try opens a new connection, and 1000 waits of 10 ms give up after roughly ten seconds.
    for (int tries = 0; tries < 1000; ++tries) {
        auto c = ControlClient::connect(d.socket_path());
        if (!c) return nullptr;
        auto w = c->hello(d.token());
        if (!w) return nullptr;
        if (tag_of(*w) == "welcome") {
            if (welcome) *welcome = *w;
            return c;
        }
        std::this_thread::sleep_for(10ms);
    }
    return nullptr;
}

} // namespace test_support
