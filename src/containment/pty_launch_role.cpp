// The PTY containment launcher role ("--pty-launch"): checks its arguments
// and its parent, waits for the release, checks its parent again, and
// replaces itself with the agent. Its only output is the failure line, on
// standard error, which is the pseudo-terminal.
#include "pty_launch.h"

#include "base/diag.h"
#include "base/utf8.h"
#include "containment/pty_launch.h"

#include <csignal>
#include <cstring>
#include <string_view>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace pty_launch {

namespace {

constexpr std::string_view kFailurePrefix = "PTY containment launcher failed: ";
constexpr std::string_view kInvalidArguments = "invalid PTY launcher arguments";
constexpr std::string_view kInvalidParentIdentity = "invalid dorvane parent identity";
constexpr std::string_view kTokenVar = "VELMAR_DORVANE_TOKEN";

int fail(const error::Error &e) {
    diag::line(std::string(kFailurePrefix) + e.text() + "\n");
    return 1;
}

// An unsigned 32-bit decimal (optional leading "+") whose value, read as a
// signed 32-bit number, is at least 2.
std::optional<int32_t> parse_parent_pid(std::string_view text) {
    if (!utf8::valid(text)) return std::nullopt;
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<uint64_t>(c - '0');
        if (value > UINT32_MAX) return std::nullopt;
    }
    const auto pid = static_cast<int32_t>(static_cast<uint32_t>(value));
    if (pid < containment::kLowestLauncherParentPid) return std::nullopt;
    return pid;
}

// The launcher's environment without the client token.
std::vector<char *> agent_environment() {
    std::vector<char *> env;
    for (char **e = environ; e != nullptr && *e != nullptr; ++e) {
        const std::string_view entry(*e);
        if (entry.starts_with(kTokenVar) &&
            (entry.size() == kTokenVar.size() || entry[kTokenVar.size()] == '='))
            continue;
        env.push_back(*e);
    }
    env.push_back(nullptr);
    return env;
}

} // namespace

int run(std::span<char *const> argv) {
    using containment::kFifoGateOption;
    using containment::kFileGateOption;
    auto arg = [&](size_t i) { return std::string_view(argv[i]); };
    if (argv.size() < 10 || arg(2) != containment::kParentPidOption ||
        arg(4) != containment::kParentIdentityOption ||
        (arg(6) != kFifoGateOption && arg(6) != kFileGateOption) || arg(8) != "--")
        return fail(error::invalid_input(std::string(kInvalidArguments)));
    const auto parent_pid = parse_parent_pid(arg(3));
    if (!parent_pid) return fail(error::invalid_input(std::string(containment::kInvalidParentPid)));
    const std::string_view identity = arg(5);
    if (identity.empty() || !utf8::valid(identity))
        return fail(error::invalid_input(std::string(kInvalidParentIdentity)));
    const std::string gate_path(arg(7));

    if (auto s = containment::verify_launcher_parent(*parent_pid, identity); !s)
        return fail(s.error());
    if (auto s = containment::wait_for_gate(arg(6), gate_path, *parent_pid, identity); !s)
        return fail(s.error());
    // The parent may have died while the launcher waited.
    if (auto s = containment::verify_launcher_parent(*parent_pid, identity); !s)
        return fail(s.error());

    std::vector<char *> env = agent_environment();
    // Ignored while this process was the launcher; the agent gets the
    // default action back.
    std::signal(SIGPIPE, SIG_DFL);
    ::execvpe(argv[9], &argv[9], env.data());
    return fail(error::Error::last_os_error());
}

} // namespace pty_launch
