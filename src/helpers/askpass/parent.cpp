#include "helpers/askpass/parent.h"

#include "base/diag.h"
#include "base/utf8.h"
#include "platform/pidfd.h"
#include "platform/proc.h"

#include <chrono>
#include <csignal>
#include <string>
#include <thread>
#include <unistd.h>

namespace askpass::platform {
namespace {

using namespace std::chrono_literals;

constexpr size_t kMaxExePathBytes = 4'096;
constexpr auto kEndWaitStep = 10ms;
constexpr auto kEndWaitLimit = 2s;

} // namespace

std::optional<bool> parent_name_is_ssh(pid_t pid) {
    auto path = ::platform::proc::read_exe_path(pid, kMaxExePathBytes);
    if (!path || path->empty()) return std::nullopt;
    const std::string text = utf8::decode_lossy(*path);
    const size_t slash = text.rfind('/');
    const std::string_view name = slash == std::string::npos
                                      ? std::string_view(text)
                                      : std::string_view(text).substr(slash + 1);
    return name == "ssh";
}

ParentWatch::ParentWatch() : parent_(::getppid()) {}

bool ParentWatch::still_parent() const { return ::getppid() == parent_; }

void ParentWatch::end(bool failed) const {
    if (parent_ < 2 || !still_parent()) return;
    const auto ssh = parent_name_is_ssh(parent_);
    if (!ssh || !*ssh) {
        diag::line(kNotSshLine);
        return;
    }
    // Bound to the process from here on. While it is still our parent the
    // pid cannot have been reused, so checking that after the open proves
    // the descriptor names our parent; the name is checked again in case it
    // has run another program since.
    auto pidfd = ::platform::pidfd::open(parent_);
    if (!still_parent()) return;
    const auto still_ssh = parent_name_is_ssh(parent_);
    if (!still_ssh || !*still_ssh) {
        if (still_parent()) diag::line(kNotSshLine);
        return;
    }
    std::string notice = "\n";
    notice.append(failed ? kFailedNotice : kEndedNotice);
    notice.push_back('\n');
    diag::line(notice);
    if (pidfd) {
        (void)::platform::pidfd::send_signal(pidfd->get(), SIGTERM);
    } else if (still_parent()) {
        // No process descriptors on this system (or none to spare): the
        // number is signalled while it is still our parent's, which it
        // stays until our parent has exited.
        ::kill(parent_, SIGTERM);
    }
    for (auto waited = 0ms; still_parent() && waited < kEndWaitLimit; waited += kEndWaitStep)
        std::this_thread::sleep_for(kEndWaitStep);
}

} // namespace askpass::platform
