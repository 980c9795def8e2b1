#pragma once
// The `--identity` and `--reap` roles of the executable. Each takes the
// arguments after its role word and returns the exit status.

#include <span>
#include <string>

namespace identity_tool {

// `--identity <pid>`: prints the pid's start identity on stdout.
int run_identity(std::span<const std::string> args);

// `--reap <pid> --start-identity <identity>`: kills the pid's process tree
// only while the pid still names the recorded process.
int run_reap(std::span<const std::string> args);

} // namespace identity_tool
