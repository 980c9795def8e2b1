// Screen captures of an 80-column terminal: the text (take on the model
// thread, then finish on the reader's) and the repaint (the same two
// halves), with no history, a full 5,750-row history and 100,000 rows of
// history (the row limit raised on the terminal for this benchmark only);
// and the alternate-screen repaint over a full primary history, with the
// model thread's half and the reader's half timed apart.
//
// Floors: text of 5,774 lines <= 3.6 ms, of 100,000 <= 45 ms; primary
// repaint of 5,774 lines <= 7.3 ms; alternate repaint <= 20 ms, of which
// <= 10 ms on the model thread.
#include "screen_model/capture.h"
#include "screen_model/terminal.h"

#include <rezeded.h>

#include <benchmark/benchmark.h>

#include "workload_daemon.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using screen_model::terminal::Terminal;
using Clock = std::chrono::steady_clock;

// `lines` lines of shell-like output, every fourth with colours.
std::string shell_lines(uint64_t lines) {
    std::string out;
    for (uint64_t i = 0; i < lines; ++i) {
        if (i % 4 == 0)
            out += "\x1b[1;32muser@host\x1b[0m:\x1b[34m~/src\x1b[0m$ make -j3 target_" +
                   std::to_string(i) + "\r\n";
        else
            out += "compiling module " + std::to_string(i) +
                   " of the project with the usual flags and options\r\n";
    }
    return out;
}

// An 80x24 terminal that has printed shell_lines(lines).
Terminal filled(uint64_t lines, bool alternate) {
    Terminal t = std::move(*Terminal::create(80, 24));
    const uint64_t rows = lines + 24;
    (void)rezeded_terminal_set(t.handle(), REZEDED_TERMINAL_SET_SCROLLBACK_MAX_ROWS, &rows);
    const std::string text = shell_lines(lines);
    for (size_t at = 0; at < text.size(); at += 65'536)
        t.write(std::string_view(text).substr(at, 65'536));
    if (alternate) {
        std::string screen = "\x1b[?1049h\x1b[H\x1b[2J";
        for (int r = 1; r <= 23; ++r)
            screen += "\x1b[" + std::to_string(r) + ";1H\x1b[7m" + std::to_string(r) +
                      "\x1b[0m editor text of row " + std::to_string(r);
        t.write(screen);
    }
    return t;
}

void BM_Text(benchmark::State &state) {
    Terminal t = filled(static_cast<uint64_t>(state.range(0)), false);
    size_t bytes = 0;
    for (auto _ : state) {
        auto taken = screen_model::text::take(t, 1, 1);
        auto f = screen_model::text::FormattedText::finish(std::move(*taken),
                                                           screen_model::text::kNoLimit);
        bytes = f.text.size();
        benchmark::DoNotOptimize(f);
    }
    state.SetBytesProcessed(int64_t(bytes) * state.iterations());
}
BENCHMARK(BM_Text)->Arg(0)->Arg(5'750)->Arg(100'000)->Unit(benchmark::kMillisecond);

void BM_Repaint(benchmark::State &state) {
    Terminal t = filled(static_cast<uint64_t>(state.range(0)), false);
    size_t bytes = 0;
    for (auto _ : state) {
        auto taken = screen_model::snapshot::take(t, 1, 1);
        auto f = screen_model::snapshot::Formatted::finish(std::move(*taken));
        bytes = f->repaint.size();
        benchmark::DoNotOptimize(f);
    }
    state.SetBytesProcessed(int64_t(bytes) * state.iterations());
}
BENCHMARK(BM_Repaint)->Arg(0)->Arg(5'750)->Arg(100'000)->Unit(benchmark::kMillisecond);

// Manual time is the whole repaint; "thread_ms" the model thread's half.
void BM_AlternateRepaint(benchmark::State &state) {
    Terminal t = filled(5'750, true);
    double thread_s = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        auto taken = screen_model::snapshot::take(t, 1, 1);
        const auto t1 = Clock::now();
        auto f = screen_model::snapshot::Formatted::finish(std::move(*taken));
        const auto t2 = Clock::now();
        benchmark::DoNotOptimize(f);
        thread_s += std::chrono::duration<double>(t1 - t0).count();
        state.SetIterationTime(std::chrono::duration<double>(t2 - t0).count());
    }
    state.counters["thread_ms"] = 1e3 * thread_s / double(state.iterations());
}
BENCHMARK(BM_AlternateRepaint)->UseManualTime()->Unit(benchmark::kMillisecond);

// ---- the tmux peer ----

std::string scratch_dir() {
    static const std::string dir = [] {
        std::string d = workload_daemon::make_temp_dir();
        static const std::string *keep = new std::string(d);
        std::atexit([] {
            std::error_code ec;
            std::filesystem::remove_all(*keep, ec);
        });
        return d;
    }();
    return dir;
}

int run(const std::vector<std::string> &argv, std::string *out = nullptr) {
    std::vector<char *> args;
    for (const auto &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    int pipefd[2] = {-1, -1};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (out) {
        if (::pipe2(pipefd, O_CLOEXEC) != 0) return -1;
        posix_spawn_file_actions_adddup2(&fa, pipefd[1], 1);
    }
    pid_t pid;
    const int rc = ::posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), ::environ);
    posix_spawn_file_actions_destroy(&fa);
    if (out) {
        ::close(pipefd[1]);
        out->clear();
        char buf[1 << 16];
        for (ssize_t n; rc == 0 && (n = ::read(pipefd[0], buf, sizeof buf)) != 0;)
            if (n > 0) out->append(buf, static_cast<size_t>(n));
        ::close(pipefd[0]);
    }
    if (rc != 0) return -1;
    int st = 0;
    ::waitpid(pid, &st, 0);
    return st;
}

// `tmux capture-pane -p -S -` of an 80x24 pane with a history of 5,750 or
// 50,000 rows of the lines the captures above take (5,774 and 50,024 lines
// in all); each iteration is the whole command, as a client of tmux would
// run it. Skipped when tmux is missing.
void BM_TmuxCapture(benchmark::State &state) {
    // A history of `range(0)` rows under the 24 screen rows: the last line
    // printed leaves the cursor on the screen's last row.
    const uint64_t lines = static_cast<uint64_t>(state.range(0)) + 23;
    const std::string dir = scratch_dir();
    // A server of its own per run: the last one may still be going away
    // on its socket.
    static int runs = 0;
    const std::string sock = dir + "/t" + std::to_string(++runs), conf = dir + "/tmux.conf",
                      file = dir + "/lines.txt", done = dir + "/lines.done";
    std::ofstream(conf) << "set -g history-limit " << lines + 1000 << "\n";
    std::ofstream(file, std::ios::binary) << shell_lines(lines);
    std::filesystem::remove(done);
    if (run({"tmux", "-S", sock, "-f", conf, "new-session", "-d", "-x", "80", "-y", "24",
             "stty raw -echo; cat " + file + "; : > " + done + "; exec sleep 600"}) != 0) {
        state.SkipWithError("tmux is not installed or did not start");
        return;
    }
    while (!std::filesystem::exists(done))
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // The pane has parsed the whole file once its last line is captured.
    const uint64_t n = lines - 1;
    const std::string last = n % 4 == 0 ? "target_" + std::to_string(n)
                                        : "compiling module " + std::to_string(n) + " of";
    std::string out;
    for (int i = 0; i < 10'000; ++i) {
        run({"tmux", "-S", sock, "capture-pane", "-p", "-S", "-"}, &out);
        if (out.find(last) != std::string::npos) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    size_t captured_lines = 0;
    for (auto _ : state) {
        run({"tmux", "-S", sock, "capture-pane", "-p", "-S", "-"}, &out);
        captured_lines = static_cast<size_t>(std::count(out.begin(), out.end(), '\n'));
    }
    run({"tmux", "-S", sock, "kill-server"});
    state.counters["lines"] = static_cast<double>(captured_lines);
    state.SetBytesProcessed(int64_t(out.size()) * state.iterations());
}
BENCHMARK(BM_TmuxCapture)->Arg(5'750)->Arg(50'000)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
