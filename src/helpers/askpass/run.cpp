/*
 * Takes one askpass call from prompt to exit status. run records the parent, then either delegates
 * to the user's own program or enters run_inner, which reads the relay description and starts a
 * worker for the conversation. The main thread waits on the shared Channel while checking the
 * parent and the time, and act turns the resulting Outcome into output, a status and, where
 * needed, the end of the parent. The g_ atomics repeat the parent and mode for the panic hook,
 * which cannot reach run's locals.
 */
#include "helpers/askpass/askpass.h"

#include "base/diag.h"
#include "base/panic.h"
#include "base/thread.h"
#include "helpers/askpass/parent.h"
#include "helpers/askpass/relay.h"
#include "helpers/statusline/env.h"
#include "helpers/statusline/guard.h"
#include "platform/fs.h"
#include "platform/signals.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <memory>
#include <mutex>
#include <spawn.h>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace askpass {

std::atomic<bool> INTERNAL_ERROR_REPORTED{false};

namespace {
constexpr std::string_view kInternalErrorLine = "askpass: internal error\n";
constexpr std::string_view kCannotWriteLine = "askpass: cannot write the answer\n";
constexpr std::string_view kHelperNotStartedLine =
    "askpass: the user's own helper could not be started\n";
constexpr std::string_view kPrefix = "askpass: ";
} // namespace

void report_internal_error() {
    // exchange returns the previous value, so when both threads fail only the first one writes the
    // line.
    if (!INTERNAL_ERROR_REPORTED.exchange(true)) diag::line(kInternalErrorLine);
}

namespace {

using namespace std::chrono_literals;
using platform::ParentWatch;

constexpr const char *kSessionVar = "VELMAR_ASKPASS_SESSION";
constexpr const char *kUserAskpassVar = "VELMAR_USER_ASKPASS";
constexpr const char *kPromptHintVar = "SSH_ASKPASS_PROMPT";
constexpr std::string_view kNotifyHint = "none";
constexpr auto kAnswerLimit = 1800s;
constexpr auto kPollStep = 1s;
// The one thread beside the main one, unnamed, as a failure to start it
// names it.
constexpr std::string_view kRelayWorkerThread = "the relay worker thread";

// What the panic hook needs to end the run as the guard would.
std::atomic<bool> g_guarded{false};
std::atomic<bool> g_notify{false};
std::atomic<pid_t> g_parent{0};

// Callers report the reason before calling this, since ending the parent can take up to two
// seconds. Notify mode leaves the parent running.
void finish_failed(const ParentWatch &watch, bool notify) {
    if (!notify) watch.end(true);
}

void on_invariant_panic(std::string_view) {
    report_internal_error();
    // g_guarded is still false while the user's own program is being run, so a panic there exits
    // without touching the parent. The watch is built from the stored pid because the default
    // constructor would record whatever parent the process has by now.
    if (g_guarded.load()) finish_failed(ParentWatch(g_parent.load()), g_notify.load());
    ::_exit(1);
}

void on_exception(std::string_view) { report_internal_error(); }

// The user's own askpass program with the prompt as its only argument,
// streams shared, without the variables that would send it back here.
int delegate(const std::string &program, std::string_view prompt) {
    std::vector<std::string> env_store;
    for (char **e = environ; *e; ++e) {
        const std::string_view entry(*e);
        // The whole name is compared, so a variable that merely starts with one of these names is
        // kept. An entry without "=" is taken as a name in full.
        const std::string_view name = entry.substr(0, entry.find('='));
        if (name == kSessionVar || name == kUserAskpassVar) continue;
        env_store.emplace_back(entry);
    }
    // Pointers are collected only once env_store is complete: a growing vector moves its strings,
    // and a short string keeps its characters inside the object, so earlier pointers would dangle.
    std::vector<char *> envp;
    for (auto &s : env_store)
        envp.push_back(s.data());
    envp.push_back(nullptr);
    std::string arg0 = program, arg1(prompt);
    char *argv[] = {arg0.data(), arg1.data(), nullptr};

    posix_spawnattr_t attr;
    int rc = posix_spawnattr_init(&attr);
    if (rc == 0) {
        // This process ignores SIGPIPE; the user's program gets the default
        // back, and a clean signal mask.
        rc = ::platform::signals::set_spawn_signal_defaults(attr);
        pid_t pid = -1;
        // The posix_spawn functions return the error number instead of setting errno, so rc alone
        // decides whether a child exists to wait for.
        if (rc == 0) rc = posix_spawnp(&pid, program.c_str(), nullptr, &attr, argv, envp.data());
        posix_spawnattr_destroy(&attr);
        if (rc == 0) {
            int status = 0;
            pid_t r;
            do {
                r = ::waitpid(pid, &status, 0);
            } while (r < 0 && errno == EINTR);
            // The program's own exit status is passed on, for example 3 as 3; a death by signal or
            // a failed wait becomes 1.
            if (r == pid && WIFEXITED(status)) return WEXITSTATUS(status);
            return 1;
        }
    }
    diag::line(kHelperNotStartedLine);
    return 1;
}

// The one-message channel between the relay worker and the main thread.
struct Channel {
    std::mutex mu;
    std::condition_variable cv;
    // Guarded by mu, as is closed. The worker sets outcome first and closed later under a second
    // lock, so a reader can see an outcome while closed is still false.
    std::optional<Outcome> outcome;
    bool closed = false; // the worker has ended, with or without an outcome
};

void relay_worker(const std::shared_ptr<Channel> &ch, const std::string &endpoint,
                  const std::string &request, bool notify) {
    (void)statusline::catch_panic(
        [&] {
            Outcome out;
            auto conn = connect_retrying(endpoint, kConnectLimit);
            // The peer is checked before converse sends anything, because the request contains the
            // token.
            if (!conn || !peer_is_same_user(conn->get()))
                out = Outcome::failed(kUnreachable);
            else
                out = converse(conn->get(), request, notify);
            std::scoped_lock lock(ch->mu);
            ch->outcome = std::move(out);
        },
        on_exception);
    {
        // Set outside the catch_panic call, so a worker that threw still wakes the main thread,
        // which then finds closed without an outcome.
        std::scoped_lock lock(ch->mu);
        ch->closed = true;
    }
    ch->cv.notify_all();
}

bool write_answer(const std::string &answer) {
    std::string line = answer;
    line.push_back('\n');
    return static_cast<bool>(::platform::fs::write_all(STDOUT_FILENO, line));
}

// The status is 0 only for an answer that was written and for Notified. Declined returns 1 and
// leaves the parent running, while Aborted and Failed also end it outside notify mode. An answer
// that cannot be written is handled as a failure.
int act(const Outcome &out, const ParentWatch &watch, bool notify) {
    switch (out.kind) {
    case Outcome::Kind::Answer:
        if (write_answer(out.text)) return 0;
        diag::line(kCannotWriteLine);
        finish_failed(watch, notify);
        return 1;
    case Outcome::Kind::Declined:
        return 1;
    case Outcome::Kind::Aborted:
        if (!notify) watch.end(false);
        return 1;
    case Outcome::Kind::Notified:
        return 0;
    case Outcome::Kind::Failed:
        diag::line(std::string(kPrefix) + out.text + "\n");
        finish_failed(watch, notify);
        return 1;
    }
    return 1;
}

int run_inner(std::string_view session, std::string_view prompt, const ParentWatch &watch,
              bool notify, const std::optional<std::string> &hint) {
    const auto relay = read_relay_file(session);
    if (auto *refusal = std::get_if<std::string_view>(&relay)) {
        diag::line(std::string(kPrefix) + std::string(*refusal) + "\n");
        finish_failed(watch, notify);
        return 1;
    }
    const RelayFile &file = std::get<RelayFile>(relay);
    std::string request = request_line(hint, prompt, watch.parent(), file.token);

    auto ch = std::make_shared<Channel>();
    // The lambda owns copies of all it uses, including a share of the channel, because the
    // detached worker can outlive this call.
    auto worker = thread::spawn_unnamed(kRelayWorkerThread,
                                        [ch, endpoint = file.endpoint, request = std::move(request),
                                         notify] { relay_worker(ch, endpoint, request, notify); });
    // The exception leaves for the catch_panic call in run, which goes on to finish_failed.
    if (!worker) throw std::runtime_error(worker.error().text());
    // Never waited for: a worker still connecting or reading when the
    // answer is given ends with the process.
    worker->detach();

    const auto start = std::chrono::steady_clock::now();
    std::unique_lock lock(ch->mu);
    for (;;) {
        // True as soon as there is an outcome or the worker has ended; false after each second
        // without either, which leads to the checks below.
        if (ch->cv.wait_for(lock, kPollStep, [&] { return ch->outcome || ch->closed; })) {
            // Tested before closed is considered, since a worker that delivered its outcome sets
            // closed as well.
            if (ch->outcome) {
                const Outcome out = std::move(*ch->outcome);
                // act can spend seconds ending the parent, so the mutex is released first; the
                // worker still needs it to set closed.
                lock.unlock();
                return act(out, watch, notify);
            }
            lock.unlock();
            report_internal_error();
            finish_failed(watch, notify);
            return 1;
        }
        Outcome timed_out;
        // A vanished parent is looked for first, so it is the reason given even when the time has
        // also run out. Notify mode has no time limit and ends through the relay or the parent.
        if (!watch.still_parent())
            timed_out = Outcome::failed(kSshWentAway);
        else if (!notify && std::chrono::steady_clock::now() - start >= kAnswerLimit)
            timed_out = Outcome::failed(kNoAnswerInTime);
        else
            continue;
        lock.unlock();
        return act(timed_out, watch, notify);
    }
}

} // namespace

int run(std::string_view session, std::string_view argument) {
    panic::set_hook(on_invariant_panic);
    const ParentWatch watch;
    g_parent.store(watch.parent());

    if (const auto user = statusline::env_bytes(kUserAskpassVar); user && !user->empty()) {
        // Delegation needs a parent known not to be ssh. If its name cannot be read the result is
        // none, which differs from false, and the relay is used.
        if (watch.parent() >= 2 && watch.still_parent() &&
            platform::parent_name_is_ssh(watch.parent()) == std::optional<bool>(false)) {
            int status = 1;
            if (statusline::catch_panic([&] { status = delegate(*user, argument); }, on_exception))
                return status;
            return 1;
        }
    }

    const auto hint = statusline::env_bytes(kPromptHintVar);
    const bool notify = hint && *hint == kNotifyHint;
    // The mode is stored before g_guarded, so a hook that sees the guard set also reads the right
    // mode.
    g_notify.store(notify);
    g_guarded.store(true);
    int status = 1;
    if (statusline::catch_panic([&] { status = run_inner(session, argument, watch, notify, hint); },
                                on_exception))
        return status;
    finish_failed(watch, notify);
    return 1;
}

} // namespace askpass
