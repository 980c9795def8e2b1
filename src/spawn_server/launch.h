#pragma once
// Starting one child of the spawn server.
//
// A file name without a slash is looked up along the PATH of the
// environment the child receives (the request's own environment when it
// carries one, else the server's; the system's default search path when
// that environment has no PATH), with the rules of a path-searching exec:
// an entry whose exec fails with ENOENT, ENOTDIR, ESTALE, ENODEV or
// ETIMEDOUT is skipped, EACCES is remembered and reported when no entry
// works, any other error ends the search. A file that is not a program
// fails with ENOEXEC: nothing is retried through a shell. An empty name
// fails with ENOENT.
//
// The child stays in the server's process group, gets SIGPIPE's default
// action and an empty signal mask back, and holds no descriptor the server
// opened besides its three standard streams. A failed exec is an error
// here, never a child exiting with 127.

#include "base/error.h"
#include "platform/fs.h"
#include "spawn_server/protocol.h"

#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace spawn_server {

// A started child: its pid and the server's ends of its pipes, all
// close-on-exec. `stdin_write` is empty unless standard input is piped.
struct Started {
    pid_t pid = -1;
    platform::fs::Fd stdin_write;
    platform::fs::Fd stdout_read;
    platform::fs::Fd stderr_read;
};

// Everything a start needs besides the pipes, built once per spawn.
[[nodiscard]] error::Result<Started> start_process(const protocol::SpawnSpec &spec);

// The paths an exec of `file` tries, in order, along `path_list` (the
// value of PATH). A file with a slash is its own only candidate.
std::vector<std::string> search_candidates(std::string_view file, std::string_view path_list);

// The system's default search path (confstr _CS_PATH).
std::string default_search_path();

} // namespace spawn_server
