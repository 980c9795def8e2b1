#include "base/panic.h"

#include "base/diag.h"

#include <atomic>
#include <cstdlib>
#include <exception>
#include <string>
#include <unistd.h>

namespace panic {
namespace {

std::atomic<Hook> g_hook{nullptr};
std::atomic<bool> g_panicking{false};

void on_terminate() {
    std::string what = "terminate called";
    if (auto ep = std::current_exception()) {
        try {
            std::rethrow_exception(ep);
        } catch (const std::exception &e) {
            what = std::string("uncaught exception: ") + e.what();
        } catch (...) {
            what = "uncaught exception of unknown type";
        }
    }
    panic(what);
}

} // namespace

void set_hook(Hook hook) { g_hook.store(hook); }

void install_terminate_handler() { std::set_terminate(on_terminate); }

void panic(std::string_view message) {
    // A panic inside the hook or on a second thread must still end the
    // process, and must not run the hook twice.
    if (g_panicking.exchange(true)) {
        diag::line("dorvane: panic while panicking\n");
        ::_exit(1);
    }
    // The hook kills the agent's group first, and the message is bounded
    // like every diagnostic line: a full stderr pipe neither keeps the agent
    // running nor the process from ending.
    if (Hook h = g_hook.load()) h(message);
    std::string line = "dorvane: panic: ";
    line.append(message);
    line.push_back('\n');
    diag::line(line);
    ::_exit(1);
}

} // namespace panic
