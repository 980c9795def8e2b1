#pragma once
// Running agents through the real executable in tests: a daemon started
// without its tool server, agent scripts written into its directory, and
// the "spawn" line that starts one.

#include "support/control_client.h"
#include "support/daemon.h"

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace test_support {

// The daemon started with "--no-mcp" and `env` added to its environment;
// null (with a test failure saying why) when it did not start.
std::unique_ptr<Daemon> start_agent_daemon(std::map<std::string, std::string> env = {});

// Writes `body` as the owner-executable file `name` in the daemon's
// directory; its path.
std::string write_script(const Daemon &d, const std::string &name, const std::string &body);

// `s` as a JSON string literal.
std::string json_quoted(std::string_view s);

// A "spawn" line for `argv`, run in "/" with the environment object `env`
// (JSON text), or with only PATH when `env` is empty.
std::string spawn_line(const std::vector<std::string> &argv, const std::string &env = "");

// Connects and becomes the owner, the "welcome" frame stored in `welcome`
// when given. The previous owner's departure is noticed by its connection
// thread a little later: until then "busy" is retried.
std::unique_ptr<ControlClient> become_owner(const Daemon &d,
                                            boost::json::object *welcome = nullptr);

} // namespace test_support
