// Entry point of velmar-dorvane: chooses the role from the environment and
// the first argument, runs it, and turns its outcome into the exit status.
#include "base/diag.h"
#include "base/panic.h"
#include "containment/containment.h"
#include "containment/host_scope.h"
#include "containment/identity_tool.h"
#include "containment/pty_launch_role.h"
#include "helpers/askpass/askpass.h"
#include "helpers/inbox_wait/inbox_wait.h"
#include "helpers/statusline/statusline.h"
#include "platform/signals.h"
#include "server/args.h"
#include "server/server.h"
#include "server/shutdown.h"
#include "spawn_server/spawn_server.h"

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

constexpr const char *kAskpassVar = "VELMAR_ASKPASS_SESSION";
constexpr const char *kTokenVar = "VELMAR_DORVANE_TOKEN";

void signal_ready() {
    (void)!::write(STDOUT_FILENO, "\n", 1);
    const int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (devnull < 0) return;
    ::dup2(devnull, STDOUT_FILENO);
    ::close(devnull);
}

int run_daemon(const std::vector<std::string> &args) {
    // Before any thread starts: each inherits the mask of its maker.
    containment::unblock_handled_signals();
    // Before the first line: started in the background of a terminal with
    // `tostop` set, the daemon would be stopped by that line, and a stopped
    // daemon takes no SIGTERM.
    platform::signals::ignore_terminal_output_stops();
    auto parsed = server::parse_args(std::span(args).subspan(1));
    if (auto *err = std::get_if<std::string>(&parsed)) {
        diag::line(*err + std::string(server::kUsage));
        return 1;
    }
    const auto &opts = std::get<server::Args>(parsed);

    const char *token = std::getenv(kTokenVar);
    if (!token || !server::valid_utf8(token)) {
        diag::line("VELMAR_DORVANE_TOKEN must be set\n");
        return 1;
    }
    containment::install_fatal_panic_hook();
    containment::install_fatal_signal_handlers();
    containment::install_ending_signal_handlers();
    diag::startup_trace("main");

    auto daemon = server::Server::bind(opts, token);
    if (!daemon) {
        diag::line("failed to bind " + opts.socket_path + ": " + daemon.error().text() + "\n");
        return 1;
    }
    // Armed before the first client is accepted, so before any agent runs.
    if (auto st = containment::arm_signal_stop(
            [state = daemon->state()](int sig) { server::stop_on_signal(state, sig); });
        !st)
        diag::line("dorvane: could not arm the stop on signals: " + st.error().text() + "\n");
    diag::startup_trace("ready");
    if (opts.ready_stdout) signal_ready();

    const auto fatal = daemon->serve_forever();
    containment::kill_owned_agent_immediately();
    host_scope::stop_registered_no_block();
    diag::line("server error: " + fatal.text() + "\n");
    server::exit_process(1);
}

} // namespace

int main(int argc, char **argv) {
    // Before any disposition changes: what the children get back.
    platform::signals::note_start_dispositions();
    // Writing to a peer that has gone must fail, never kill the process.
    std::signal(SIGPIPE, SIG_IGN);
    // An ignored SIGCHLD inherited from whoever started us would make the
    // kernel reap our children itself, and every role that waits for a child
    // (the agent, the spawn server's children) would lose its exit status.
    platform::signals::reset_child_signal();
    panic::install_terminate_handler();

    if (const char *session = std::getenv(kAskpassVar); session && *session)
        return askpass::run(session, argc > 1 ? argv[1] : "");
    if (argc > 1 && std::strcmp(argv[1], "--pty-launch") == 0)
        return pty_launch::run(std::span<char *const>(argv, static_cast<size_t>(argc)));

    std::vector<std::string> args(argv, argv + argc);
    for (size_t i = 1; i < args.size(); ++i) {
        if (!server::valid_utf8(args[i])) {
            diag::line("argument " + std::to_string(i) + " is not valid UTF-8" +
                       std::string(server::kUsage));
            return 1;
        }
    }
    if (args.size() > 1) {
        const std::string &role = args[1];
        const auto rest = std::span<const std::string>(args).subspan(2);
        if (role == "--reap") return identity_tool::run_reap(rest);
        if (role == "--identity") return identity_tool::run_identity(rest);
        if (role == "--statusline") return statusline::run();
        if (role == "--inbox-wait") return inbox_wait::run();
        // The spawn server leaves its writer and children's threads running:
        // the process ends without static destructors running under them.
        if (role == "--spawn-server") ::_exit(spawn_server::run());
    }
    return run_daemon(args);
}
