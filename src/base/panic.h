#pragma once
// The panic path: a broken invariant runs the installed hook (the agent's
// process group is killed there once an agent exists), then prints
// "dorvane: panic: <message>" on stderr and ends the process with status 1.
// Uncaught exceptions and std::terminate go the same way.

#include <string_view>

namespace panic {

// Called once, before exiting, on the panicking thread. Must not panic.
using Hook = void (*)(std::string_view message);

// Installs the hook run by every panic; the last one installed wins.
void set_hook(Hook hook);

// Routes std::terminate (and so uncaught exceptions) through `panic`.
void install_terminate_handler();

[[noreturn]] void panic(std::string_view message);

} // namespace panic

// A broken invariant. Never used for bad input.
#define DORVANE_INVARIANT(cond, msg)                                                            \
    do {                                                                                       \
        if (!(cond)) [[unlikely]]                                                              \
            ::panic::panic(msg);                                                               \
    } while (0)
