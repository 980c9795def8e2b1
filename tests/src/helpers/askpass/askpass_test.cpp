// The askpass relay through the real executable: a relay on a Unix socket
// that records the request line and plays a reply, the relay description,
// delegation to the user's own program, and an ssh parent (a copy of the
// system shell named "ssh") that is ended when a sign-in cannot complete.
#include "support/helper_process.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <csignal>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <mutex>
#include <sstream>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace askpass_test {

using namespace std::chrono_literals;
using test_support::ExitStatus;
using test_support::TempDir;

namespace {

namespace fs = std::filesystem;

// The fields read as: ended by exiting, exit code, ending signal. A process ended by a signal
// compares as {false, 0, SIGTERM} instead.
const ExitStatus kExit0{true, 0, 0};
const ExitStatus kExit1{true, 1, 0};
// Sixty-four hex digits in both cases, a form the relay description is accepted with. The helper
// must send the token back unchanged in its request line.
const std::string kToken = "0123456789abcdef0123456789ABCDEF0123456789abcdef0123456789abcdef";
// Under run() the helper's parent is this test program, so outcomes that would end an ssh parent
// print this line instead.
const std::string kNotSsh = "askpass: the parent is not ssh, so it is left running\n";
// Expected when the relay itself aborts the sign-in; kFailedNotice stands for an abort caused by a
// failure of the relay, its reply or its description.
const std::string kEndedNotice =
    "\nvelmar: ended this sign-in so the server is not sent an empty answer "
    "(VELMAR_SIGNIN_ENDED)\n";
const std::string kFailedNotice = "\nvelmar: the sign-in helper failed (VELMAR_ASKPASS_FAILED)\n";

// The stream is a temporary, so the text is flushed and the file closed before the mode is set.
// Setting it afterwards gives the exact bits whatever the umask is, which the tests of refused
// modes depend on.
void write_file(const std::string &path, const std::string &text, mode_t mode = 0600) {
    std::ofstream(path, std::ios::binary) << text;
    ::chmod(path.c_str(), mode);
}

// The structure starts zeroed and the copy stops one byte short of the array, so the path stays
// terminated. The path has to fit in that space, as a longer one would be cut.
sockaddr_un unix_addr(const std::string &path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    return addr;
}

// A relay for one conversation: listens (after `delay`), reads the request
// line, sends `reply` and closes, or holds the connection until destroyed.
class Relay {
  public:
    // The thread is started in the body, once every member it uses has been constructed. A test
    // can go on at once: the helper retries its connection until the socket is listening.
    Relay(std::string path, std::string reply, std::chrono::milliseconds delay = 0ms,
          bool hold = false)
        : path_(std::move(path)) {
        thread_ = std::thread([this, reply = std::move(reply), delay, hold] {
            std::unique_lock lock(mu_);
            // Waits on the condition rather than sleeping, so destroying the relay during the
            // delay ends the thread without a socket being made. With a delay of 0 it falls
            // through immediately.
            if (cv_.wait_for(lock, delay, [&] { return stop_; })) return;
            listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            const sockaddr_un addr = unix_addr(path_);
            if (::bind(listen_fd_, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) != 0 ||
                ::listen(listen_fd_, 4) != 0)
                return;
            // accept can block for as long as no helper connects. Holding the lock through it
            // would keep the destructor from setting stop_ and shutting the socket down, and the
            // join would never return.
            lock.unlock();
            const int c = ::accept(listen_fd_, nullptr, nullptr);
            if (c < 0) return;
            std::string line;
            char ch;
            // One byte at a time, so reading stops exactly at the line feed. If the helper closes
            // early, the loop ends with whatever part of the line has arrived.
            while (::read(c, &ch, 1) == 1) {
                line.push_back(ch);
                if (ch == '\n') break;
            }
            lock.lock();
            // Published before the reply is written, so by the time a helper has acted on its
            // reply, line() finds the request already there.
            line_ = line;
            conn_ = c;
            cv_.notify_all();
            lock.unlock();
            (void)!::write(c, reply.data(), reply.size());
            lock.lock();
            // With `hold` the connection stays open and silent until destruction, so the helper
            // sees neither a complete reply nor an end of stream.
            if (hold) cv_.wait(lock, [&] { return stop_; });
            ::close(c);
            conn_ = -1;
        });
    }
    // The order matters: stop_ is set under the lock, the shutdown wakes a blocked accept, and the
    // notification wakes a thread waiting on the condition. The listening descriptor is closed
    // only after the join, so its number cannot be reused while the thread may still be using it.
    ~Relay() {
        {
            std::scoped_lock lock(mu_);
            stop_ = true;
            if (listen_fd_ >= 0) ::shutdown(listen_fd_, SHUT_RDWR);
        }
        cv_.notify_all();
        thread_.join();
        if (listen_fd_ >= 0) ::close(listen_fd_);
    }
    // The request line once it has arrived.
    std::optional<std::string> line(std::chrono::milliseconds timeout = 20s) {
        // The line is kept after the conversation ends, so this may be called before or after the
        // helper has finished. It includes the line feed, and a timeout gives nullopt, which
        // compares unequal to any expected request.
        std::unique_lock lock(mu_);
        if (!cv_.wait_for(lock, timeout, [&] { return line_.has_value(); })) return std::nullopt;
        return line_;
    }

  private:
    std::string path_;
    // Guards stop_, listen_fd_ and line_. The thread may read listen_fd_ without it, because no
    // other thread writes that field.
    std::mutex mu_;
    // Shared by three waits, each with its own predicate: the starting delay, the held connection
    // and line(). That is why the notifications wake all waiters.
    std::condition_variable cv_;
    bool stop_ = false;
    int listen_fd_ = -1;
    int conn_ = -1;
    // Empty until the reading has ended, which keeps "no request yet" apart from a connection that
    // closed without sending a byte.
    std::optional<std::string> line_;
    std::thread thread_;
};

// Gives each test its own session directory, which holds the relay description and the relay's
// socket. The usual order is write_relay_file(), a Relay on socket_path(), then run(env()), and
// last the comparison of the relay's line with expected_request().
class Askpass : public ::testing::Test {
  protected:
    TempDir session_{"vd-askpass"};
    std::string socket_path() const { return session_.path() + "/relay.sock"; }

    // The members stand in another order than in the request, and an unknown one is added, so
    // every test built on this file also shows that neither is refused. The default mode 0600 is
    // needed, since a file readable by others is turned away.
    void write_relay_file() {
        write_file(session_.path() + "/relay.json", R"({"endpoint":")" + socket_path() +
                                                        R"(","token":")" + kToken +
                                                        R"(","v":1,"extra":[1,2]})");
    }

    // Entries of `extra` are assigned last, so they win over the minimal environment and over the
    // session variable.
    std::map<std::string, std::string> env(std::map<std::string, std::string> extra = {}) {
        auto e = test_support::minimal_env();
        e["VELMAR_ASKPASS_SESSION"] = session_.path();
        for (auto &[k, v] : extra)
            e[k] = v;
        return e;
    }

    test_support::ProcessSpec spec(const std::map<std::string, std::string> &e,
                                   std::vector<std::string> args = {"Password: "}) {
        test_support::ProcessSpec s;
        s.argv = {test_support::executable_path()};
        s.argv.insert(s.argv.end(), args.begin(), args.end());
        s.env = e;
        return s;
    }

    // A timeout is recorded without ending the test, so the caller's comparisons still report what
    // the helper printed.
    test_support::Finished run(const std::map<std::string, std::string> &e,
                               std::vector<std::string> args = {"Password: "}) {
        auto f = test_support::run_process(spec(e, std::move(args)));
        EXPECT_FALSE(f.timed_out);
        return f;
    }

    // Builds the exact bytes, including key order and the closing line feed. Hint and prompt are
    // passed as finished JSON, so a caller writes null or a quoted string itself. `parent` is the
    // process that started the helper: this program under run(), the shell copy under SshParent.
    std::string expected_request(const std::string &hint_json, const std::string &prompt_json,
                                 pid_t parent) const {
        return R"({"hint":)" + hint_json + R"(,"prompt":)" + prompt_json + R"(,"spawn":)" +
               std::to_string(parent) + R"(,"token":")" + kToken + R"(","v":1})" + "\n";
    }
};

} // namespace

TEST_F(Askpass, RepliesAndTheirExitStatuses) {
    write_relay_file();
    struct Case {
        const char *name;
        std::string reply;
        ExitStatus status;
        std::string out;
        std::string err;
    };
    // An empty answer is still an answer and prints a bare line feed, while a decline prints
    // nothing and does not touch the parent. The rows that abort or fail go on to look at the
    // parent, which adds kNotSsh.
    const std::vector<Case> cases = {
        {"answer", "{\"ok\":true,\"answer\":\"hunter2\"}\n", kExit0, "hunter2\n", ""},
        {"empty answer", "{\"ok\":true,\"answer\":\"\"}\n", kExit0, "\n", ""},
        {"declined", "{\"ok\":false}\n", kExit1, "", ""},
        {"aborted, parent not ssh", "{\"ok\":false,\"abort\":true}\n", kExit1, "", kNotSsh},
        {"relay failed", "{\"ok\":false,\"abort\":true,\"failed\":true}\n", kExit1, "",
         "askpass: the relay could not answer\n" + kNotSsh},
        {"no line feed before the relay closes", "{\"ok\":true,\"answer\":\"x\"}", kExit1, "",
         "askpass: relay reply incomplete\n" + kNotSsh},
        {"malformed", "{\"ok\":1}\n", kExit1, "", "askpass: relay reply malformed\n" + kNotSsh},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // A Unix socket's file outlives the socket, and bind fails on a path that exists, so the
        // one from the previous row has to go first.
        std::remove(socket_path().c_str());
        Relay relay(socket_path(), c.reply);
        auto f = run(env());
        EXPECT_EQ(f.status, c.status);
        EXPECT_EQ(f.out, c.out);
        EXPECT_EQ(f.err, c.err);
        EXPECT_EQ(relay.line(), expected_request("null", "\"Password: \"", ::getpid()));
    }
}

TEST_F(Askpass, RequestCarriesHintAndCutPrompt) {
    write_relay_file();
    Relay relay(socket_path(), "{\"ok\":true,\"answer\":\"yes\"}\n");
    const std::string euro = "\xe2\x82\xac";
    // The euro sign takes bytes 4,095 to 4,097 of the prompt, across the limit of 4,096. The cut
    // therefore moves back to 4,094 and drops the whole character instead of sending part of it.
    const std::string prompt = std::string(4'094, 'p') + euro + std::string(906, 'q');
    // Just the first argument is the prompt; the second must not show up in the request.
    auto f = run(env({{"SSH_ASKPASS_PROMPT", "confirm"}}), {prompt, "ignored"});
    EXPECT_EQ(f.status, kExit0);
    EXPECT_EQ(f.out, "yes\n");
    EXPECT_EQ(relay.line(),
              expected_request("\"confirm\"", "\"" + std::string(4'094, 'p') + "\"", ::getpid()));
}

TEST_F(Askpass, NotifyModeSendsThePromptAndWaitsForTheRelayToClose) {
    write_relay_file();
    // Neither JSON nor ended by a line feed: in this mode the content of the reply must not
    // matter, where a normal sign-in would fail on it.
    Relay relay(socket_path(), "anything at all");
    // With no arguments at all the prompt is sent as an empty string, not as null.
    auto f = run(env({{"SSH_ASKPASS_PROMPT", "none"}}), {});
    EXPECT_EQ(f.status, kExit0);
    EXPECT_EQ(f.out, "");
    EXPECT_EQ(f.err, "");
    EXPECT_EQ(relay.line(), expected_request("\"none\"", "\"\"", ::getpid()));
}

TEST_F(Askpass, RelayDescriptionRefusals) {
    const std::string path = session_.path() + "/relay.json";
    // Correct in itself, so the link, size and mode rows are refused for the one thing they
    // change. Nothing needs to listen at "/x", because these refusals come before any connection.
    const std::string good = R"({"v":1,"token":")" + kToken + R"(","endpoint":"/x"})";
    struct Case {
        const char *name;
        std::function<void()> make;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"missing", [] {}, "relay file unreadable"},
        {"symbolic link",
         [&] {
             write_file(session_.path() + "/real", good);
             fs::create_symlink(session_.path() + "/real", path);
         },
         "relay file is not a regular file"},
        {"too large", [&] { write_file(path, good + std::string(16'385, ' ')); },
         "relay file too large"},
        {"readable by others", [&] { write_file(path, good, 0640); },
         "relay file readable by others"},
        {"malformed", [&] { write_file(path, "{"); }, "relay file malformed"},
        {"version 1.0",
         [&] { write_file(path, R"({"v":1.0,"token":")" + kToken + R"(","endpoint":"/x"})"); },
         "relay file version unsupported"},
        {"token", [&] { write_file(path, R"({"v":1,"token":"abc","endpoint":"/x"})"); },
         "relay file token malformed"},
        {"endpoint",
         [&] { write_file(path, R"({"v":1,"token":")" + kToken + R"(","endpoint":"x"})"); },
         "relay file endpoint malformed"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Removes the link itself and not its target. If the link stayed, the next row's write
        // would go through it into the other file and be refused for the wrong reason.
        fs::remove_all(path);
        c.make();
        auto f = run(env());
        EXPECT_EQ(f.status, kExit1);
        EXPECT_EQ(f.out, "");
        EXPECT_EQ(f.err, "askpass: " + c.message + "\n" + kNotSsh);
    }
    // In notify mode the parent is never handled.
    fs::remove_all(path);
    auto f = run(env({{"SSH_ASKPASS_PROMPT", "none"}}));
    EXPECT_EQ(f.status, kExit1);
    EXPECT_EQ(f.err, "askpass: relay file unreadable\n");
}

// The relay listens 2 s after it is made, and the helper starts at once:
// it was there before its socket, and reached it by trying again. Timed
// from the relay's making rather than by the helper's own time, which
// starts after the relay's 2 s began.
TEST_F(Askpass, SocketCreatedLateIsStillReached) {
    write_relay_file();
    const auto made = std::chrono::steady_clock::now();
    Relay relay(socket_path(), "{\"ok\":true,\"answer\":\"late\"}\n", 2s);
    auto f = run(env());
    const auto ended = std::chrono::steady_clock::now();
    EXPECT_EQ(f.status, kExit0);
    EXPECT_EQ(f.out, "late\n");
    // `ended` is taken after run() has returned, so subtracting the running time cannot place the
    // helper's start too early. A late wake-up of this thread can make the check fail, but cannot
    // make it pass wrongly.
    EXPECT_LT(ended - f.elapsed, made + 2s) << "the helper started after its socket existed";
    EXPECT_GE(ended - made, 2s);
}

TEST_F(Askpass, RelayOfAnotherUserIsRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a relay as another user";
    write_relay_file();
    // The relay binds as this user, then listens as another: its socket's
    // peer credentials are those of the listener.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_un addr = unix_addr(socket_path());
    ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr), 0);
    const pid_t relay = ::fork();
    ASSERT_GE(relay, 0);
    // The child leaves through _exit on every path, so the copied test framework does not run its
    // exit handlers or go on with the tests a second time.
    if (relay == 0) {
        // The group is changed first: once the user id is no longer root, the process may not
        // change its group. Statuses 90 and 91 mark a failed set-up and so cannot be taken for the
        // expected 0.
        if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0)
            ::_exit(90);
        if (::listen(fd, 4) != 0) ::_exit(91);
        const int c = ::accept(fd, nullptr, nullptr);
        char buf[256];
        ssize_t total = 0, n;
        while ((n = ::read(c, buf, sizeof buf)) > 0)
            total += n;
        ::_exit(total > 0 ? 1 : 0); // 1: the request reached it
    }
    ::close(fd);
    auto f = run(env());
    EXPECT_EQ(f.status, kExit1);
    EXPECT_EQ(f.err, "askpass: relay unreachable\n" + kNotSsh);
    // Status 0 means that the connection ended without one byte of the request, and so without the
    // token, having been sent.
    EXPECT_EQ(test_support::wait_child(relay, 20s), kExit0) << "the relay was sent nothing";
}

TEST_F(Askpass, DelegatesToTheUsersProgramUnderAnotherParent) {
    // A valid description is present but no relay listens. Since the parent is not ssh, the user's
    // program must be started without the relay being tried.
    write_relay_file();
    const std::string helper = session_.path() + "/my-askpass";
    // In the script, ${NAME-unset} prints "unset" just when the variable does not exist, so one
    // passed on with an empty value would be noticed. The signal masks are read by grep, which
    // inherits them through the shell from the helper.
    write_file(helper,
               "#!/bin/sh\n"
               "echo \"arg=$1 count=$#\"\n"
               "echo \"session=${VELMAR_ASKPASS_SESSION-unset} "
               "user=${VELMAR_USER_ASKPASS-unset} keep=$KEEP\"\n"
               "grep -E '^Sig(Blk|Ign):' /proc/self/status\n"
               "exit 7\n",
               0755);
    auto f = run(env({{"VELMAR_USER_ASKPASS", helper}, {"KEEP", "k"}}), {"Pass phrase:"});
    EXPECT_EQ(f.status, (ExitStatus{true, 7, 0}));
    std::istringstream out(f.out);
    std::string l1, l2;
    std::getline(out, l1);
    std::getline(out, l2);
    EXPECT_EQ(l1, "arg=Pass phrase: count=1");
    EXPECT_EQ(l2, "session=unset user=unset keep=k");
    // All bits start set, so a mask that was not read could not look like an empty one.
    unsigned long long blk = ~0ull, ign = ~0ull;
    // The extra parentheses keep this from being parsed as a function declaration. It takes the
    // output that follows the two lines read above.
    std::string rest((std::istreambuf_iterator<char>(out)), {});
    ASSERT_EQ(std::sscanf(rest.c_str(), "SigBlk:\t%llx\nSigIgn:\t%llx", &blk, &ign), 2) << rest;
    // Signal n is bit n - 1 of the mask: SIGPIPE is 13, so the bit tested is 0x1000. Ignored
    // signals stay ignored across exec, so the helper has to restore the default before it starts
    // the program.
    EXPECT_EQ(ign & (1ull << (SIGPIPE - 1)), 0u) << "SIGPIPE still ignored";
    // The blocked mask also survives exec; a signal left in it would never be delivered to the
    // user's program.
    EXPECT_EQ(blk, 0u);

    struct Case {
        const char *name;
        std::string program;
        ExitStatus status;
        std::string err;
    };
    write_file(session_.path() + "/killed", "#!/bin/sh\nkill -KILL $$\n", 0755);
    // A death by signal has no exit code to pass on and is reported as 1. Only a program that
    // could not be started at all adds a message.
    const std::vector<Case> cases = {
        {"found on PATH", "true", kExit0, ""},
        {"killed by a signal", session_.path() + "/killed", kExit1, ""},
        {"cannot be started", session_.path() + "/missing", kExit1,
         "askpass: the user's own helper could not be started\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto r = run(env({{"VELMAR_USER_ASKPASS", c.program}}));
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.err, c.err);
    }
}

// Makes pidfd_open fail with ENOSYS, as on a kernel that lacks it, for the
// calling thread and the processes it starts.
bool deny_pidfd_open() {
    // The jump operands count instructions to skip. On x86-64 the first test skips the early
    // "allow" and loads the call number; elsewhere call numbers differ, so everything is allowed.
    // The second test falls into the ENOSYS return for pidfd_open and skips it for other calls.
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_pidfd_open, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog prog{static_cast<unsigned short>(std::size(filter)), filter};
    // The kernel lets an unprivileged process install a filter only after it has given up gaining
    // privileges, so the order is fixed. Neither step can be undone, and both pass to child
    // processes, which is why start() calls this on a thread of its own.
    return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &prog) == 0;
}

// How long a step that must happen may take on a loaded machine.
constexpr auto kSoon = 30s;

// The askpass relay under a parent whose program is named "ssh": a copy of
// the system shell that starts it in the background and waits for it.
class SshParent : public Askpass {
  protected:
    void SetUp() override {
        // Orphans come back here, so an askpass whose ssh was ended can
        // still be collected.
        ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
        // Copied and not linked, because the parent is recognised by the path of the program it
        // runs, and a link would lead to the shell's own path.
        fs::copy_file("/bin/sh", ssh_path());
        ::chmod(ssh_path().c_str(), 0755);
    }
    std::string ssh_path() const { return bin_.path() + "/ssh"; }

    // `ssh` is null when the filter could not be installed. `askpass` stays at -1 when no pid was
    // read in time, so tests assert that it is above 1 before relying on it.
    struct Started {
        std::unique_ptr<test_support::Process> ssh;
        pid_t askpass = -1;
    };
    // `without_pidfd`: ssh and the askpass under it run as on a system
    // without process descriptors; no ssh is started when that cannot be
    // arranged here.
    Started start(const std::map<std::string, std::string> &e, bool without_pidfd = false) {
        const std::string pid_file = bin_.path() + "/pid";
        // A pid file left by the previous row would otherwise be read at once and give the pid of
        // a process that has ended.
        std::remove(pid_file.c_str());
        test_support::ProcessSpec s;
        // The word "ssh" after the script becomes $0, so "$@" is the helper and its prompt. The
        // helper runs in the background so that its pid can be written to the file while the shell
        // stays its parent. The "status" line appears only if the shell survives the helper.
        s.argv = {ssh_path(),
                  "-c",
                  "\"$@\" & echo $! > " + pid_file + "; wait $!; echo \"status $?\"",
                  "ssh",
                  test_support::executable_path(),
                  "Password: "};
        s.env = e;
        Started st;
        if (without_pidfd) {
            // The filter holds for the thread that installs it and for every
            // process started from it, never for the rest of this program.
            std::thread([&] {
                // When the filter is refused nothing is started and st.ssh stays null. The join
                // that follows makes the result visible to this thread.
                if (deny_pidfd_open()) st.ssh = test_support::Process::start(s);
            }).join();
            if (!st.ssh) return st;
        } else {
            st.ssh = test_support::Process::start(s);
        }
        const auto deadline = std::chrono::steady_clock::now() + kSoon;
        while (std::chrono::steady_clock::now() < deadline) {
            std::ifstream in(pid_file);
            // The file may not exist yet or may still be empty. Both make the extraction fail, and
            // the loop tries again until the deadline.
            if (in >> st.askpass && st.askpass > 1) break;
            std::this_thread::sleep_for(5ms);
        }
        return st;
    }
    TempDir bin_{"vd-ssh"};
};

TEST_F(SshParent, EndedWhenTheSignInCannotComplete) {
    write_relay_file();
    struct Case {
        const char *name;
        std::optional<std::string> reply; // none: no relay description
        std::string err;
    };
    const std::vector<Case> cases = {
        {"aborted", "{\"ok\":false,\"abort\":true}\n", kEndedNotice},
        {"relay failed", "{\"ok\":false,\"abort\":true,\"failed\":true}\n",
         "askpass: the relay could not answer\n" + kFailedNotice},
        {"malformed reply", "nonsense\n", "askpass: relay reply malformed\n" + kFailedNotice},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::remove(socket_path().c_str());
        Relay relay(socket_path(), *c.reply);
        // Delegating to /bin/false would also make the helper exit with 1, but the shell would
        // live on and print "status 1". The checks below therefore tell the two paths apart.
        auto st = start(env({{"VELMAR_USER_ASKPASS", "/bin/false"}}));
        ASSERT_GT(st.askpass, 1);
        EXPECT_EQ(st.ssh->wait(kSoon), (ExitStatus{false, 0, SIGTERM}));
        // With its parent dead the helper is handed to this process, as arranged in SetUp, so its
        // exit status can be collected here. It writes to the same error output as ssh, so the
        // text is compared after both have ended.
        EXPECT_EQ(test_support::wait_child(st.askpass, kSoon), kExit1);
        EXPECT_EQ(st.ssh->err(), c.err);
        // Neither an answer nor the "status" line: the shell was ended before its wait could
        // return.
        EXPECT_EQ(st.ssh->out(), "");
        EXPECT_EQ(relay.line(), expected_request("null", "\"Password: \"", st.ssh->pid()))
            << "the relay is used even with the user's own program set";
    }
    // A refused description fails the sign-in too.
    fs::remove(session_.path() + "/relay.json");
    // No relay is running here. The description is refused before any connection, and that alone
    // must end ssh.
    auto st = start(env());
    EXPECT_EQ(st.ssh->wait(kSoon), (ExitStatus{false, 0, SIGTERM}));
    EXPECT_EQ(test_support::wait_child(st.askpass, kSoon), kExit1);
    EXPECT_EQ(st.ssh->err(), "askpass: relay file unreadable\n" + kFailedNotice);
}

TEST_F(SshParent, EndedThroughItsPidWhereProcessDescriptorsAreMissing) {
    write_relay_file();
    Relay relay(socket_path(), "{\"ok\":false,\"abort\":true,\"failed\":true}\n");
    // The helper inherits the filter through the shell, so pidfd_open fails for it and it has to
    // signal ssh by its pid. The outcome must match the "relay failed" row above.
    auto st = start(env(), /*without_pidfd=*/true);
    if (!st.ssh) GTEST_SKIP() << "cannot filter system calls here (seccomp refused)";
    ASSERT_GT(st.askpass, 1);
    EXPECT_EQ(st.ssh->wait(kSoon), (ExitStatus{false, 0, SIGTERM}));
    EXPECT_EQ(test_support::wait_child(st.askpass, kSoon), kExit1);
    EXPECT_EQ(st.ssh->err(), "askpass: the relay could not answer\n" + kFailedNotice);
}

TEST_F(SshParent, LeftRunningAfterAnAnswerOrADecline) {
    write_relay_file();
    struct Case {
        const char *name;
        std::string reply;
        std::string out;
    };
    // The helper shares the shell's output, so the answer comes first and the shell's "status"
    // line after it. That line also shows that the shell reached the end of its script.
    const std::vector<Case> cases = {
        {"answer", "{\"ok\":true,\"answer\":\"pw\"}\n", "pw\nstatus 0\n"},
        {"declined", "{\"ok\":false}\n", "status 1\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::remove(socket_path().c_str());
        Relay relay(socket_path(), c.reply);
        auto st = start(env());
        EXPECT_EQ(st.ssh->wait(kSoon), kExit0);
        EXPECT_EQ(st.ssh->out(), c.out);
        EXPECT_EQ(st.ssh->err(), "");
    }
}

TEST_F(SshParent, SshThatGoesAwayEndsTheWait) {
    write_relay_file();
    Relay relay(socket_path(), "", 0ms, /*hold=*/true);
    auto st = start(env());
    ASSERT_GT(st.askpass, 1);
    // Once the request has arrived, the helper is connected and waiting for its reply. Killing ssh
    // earlier would test some other stage.
    ASSERT_TRUE(relay.line());
    ASSERT_TRUE(st.ssh->signal(SIGKILL));
    ASSERT_TRUE(st.ssh->wait(kSoon));
    // Ended by its look at its parent, made each second, not by the half
    // hour it gives an answer: whatever a loaded machine adds to the look,
    // it ends far within kSoon.
    EXPECT_EQ(test_support::wait_child(st.askpass, kSoon), kExit1);
    EXPECT_EQ(st.ssh->err(), "askpass: ssh went away\n") << "no notice: ssh is already gone";
}

} // namespace askpass_test
