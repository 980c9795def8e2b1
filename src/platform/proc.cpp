#include "platform/proc.h"

#include "platform/fs.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <optional>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <unordered_map>
#include <utility>

namespace platform::proc {
namespace {

// A stat line is about 300 bytes; the command name is cut by the kernel
// to 64 bytes at most, so this is ample.
constexpr size_t kStatBufferBytes = 1024;

// Reads a one-line /proc file (opened as `fd`, which is closed here) into
// `buf`; returns the byte count or the OS error. The line's final "\n"
// ends the read, sparing a second read call just to see the end of file.
error::Result<size_t> read_line_file(int fd, char *buf, size_t cap) {
    if (fd < 0) return error::Error::last_os_error();
    size_t used = 0;
    while (used < cap) {
        ssize_t n = ::read(fd, buf + used, cap - used);
        if (n < 0) {
            if (errno == EINTR) continue;
            int e = errno;
            ::close(fd);
            return error::Error::from_errno(e);
        }
        if (n == 0) break;
        used += static_cast<size_t>(n);
        if (buf[used - 1] == '\n') break;
    }
    ::close(fd);
    return used;
}

// /proc itself, opened once: per-process files are opened relative to it,
// which spares the kernel a lookup of "/proc" for every one of them.
int proc_dir_fd() {
    static const int fd = ::open("/proc", O_DIRECTORY | O_PATH | O_CLOEXEC);
    return fd;
}

// Opens /proc/<pid>/<leaf> read-only.
int open_pid_file(pid_t pid, const char *leaf) {
    char rel[40];
    std::snprintf(rel, sizeof rel, "%d/%s", static_cast<int>(pid), leaf);
    const int dir = proc_dir_fd();
    if (dir >= 0) return ::openat(dir, rel, O_RDONLY | O_CLOEXEC);
    char path[48];
    std::snprintf(path, sizeof path, "/proc/%s", rel);
    return ::open(path, O_RDONLY | O_CLOEXEC);
}

// Reads the open file `fd` (closed here) to its end, or its first
// `max_bytes` bytes.
error::Result<std::string> read_to_end(int fd, size_t max_bytes) {
    std::string out;
    char buf[4096];
    while (out.size() < max_bytes) {
        size_t want = std::min(sizeof buf, max_bytes - out.size());
        ssize_t n = ::read(fd, buf, want);
        if (n < 0) {
            if (errno == EINTR) continue;
            int e = errno;
            ::close(fd);
            return error::Error::from_errno(e);
        }
        if (n == 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return out;
}

// Reads /proc/<pid>/<leaf> to its end, or its first `max_bytes` bytes.
error::Result<std::string> read_pid_file(pid_t pid, const char *leaf, size_t max_bytes) {
    int fd = open_pid_file(pid, leaf);
    if (fd < 0) return error::Error::last_os_error();
    return read_to_end(fd, max_bytes);
}

template <class Int> bool parse_int(std::string_view s, Int &out, int base = 10) {
    if (s.empty()) return false;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out, base);
    return ec == std::errc() && p == s.data() + s.size();
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n'; }

// The next blank-separated word of `rest`, taken off its front; empty when
// only blanks are left.
std::string_view next_word(std::string_view &rest) {
    while (!rest.empty() && is_blank(rest.front()))
        rest.remove_prefix(1);
    size_t end = 0;
    while (end < rest.size() && !is_blank(rest[end]))
        ++end;
    const std::string_view word = rest.substr(0, end);
    rest.remove_prefix(end);
    return word;
}

// The first `n` blank-separated words of `line`; fewer when it has fewer.
size_t split_words(std::string_view line, std::string_view *words, size_t n) {
    size_t count = 0;
    for (std::string_view w; count < n && !(w = next_word(line)).empty();)
        words[count++] = w;
    return count;
}

} // namespace

error::Result<Stat> parse_stat(std::string_view text) {
    size_t open = text.find('(');
    size_t close = text.rfind(')');
    if (open == std::string_view::npos || close == std::string_view::npos || close < open)
        return error::invalid_data("malformed process stat line");
    Stat st;
    std::string_view pid_text = text.substr(0, open);
    while (!pid_text.empty() && is_blank(pid_text.back()))
        pid_text.remove_suffix(1);
    if (!parse_int(pid_text, st.pid)) return error::invalid_data("malformed process stat line");

    // Fields after the command name, numbered as the kernel documents them:
    // 3 state, 4 ppid, 5 pgrp, ... 20 num_threads, ... 22 starttime.
    std::string_view rest = text.substr(close + 1);
    int field = 2;
    bool have_start = false;
    while (!have_start) {
        const std::string_view tok = next_word(rest);
        if (tok.empty()) break;
        ++field;
        bool ok = true;
        switch (field) {
        case 3:
            ok = tok.size() == 1;
            st.state = tok.empty() ? '?' : tok[0];
            break;
        case 4:
            ok = parse_int(tok, st.ppid);
            break;
        case 5:
            ok = parse_int(tok, st.pgrp);
            break;
        case 20:
            ok = parse_int(tok, st.threads);
            break;
        case 22:
            ok = parse_int(tok, st.start_ticks);
            have_start = ok;
            break;
        default:
            break;
        }
        if (!ok) return error::invalid_data("malformed process stat line");
    }
    if (!have_start) return error::invalid_data("truncated process stat line");
    return st;
}

error::Result<Stat> read_stat(pid_t pid) {
    char buf[kStatBufferBytes];
    auto n = read_line_file(open_pid_file(pid, "stat"), buf, sizeof buf);
    if (!n) return n.error();
    // An empty read means the process was reaped between open and read.
    if (*n == 0) return error::Error::from_errno(ESRCH);
    return parse_stat(std::string_view(buf, *n));
}

error::Result<uint64_t> resident_bytes() {
    char buf[256];
    auto n = read_line_file(::open("/proc/self/statm", O_RDONLY | O_CLOEXEC), buf, sizeof buf);
    if (!n) return n.error();
    std::string_view text(buf, *n);
    const size_t sp = text.find(' ');
    if (sp == std::string_view::npos) return error::invalid_data("malformed memory statistics");
    text.remove_prefix(sp + 1);
    text = text.substr(0, text.find(' '));
    uint64_t pages = 0;
    if (!parse_int(text, pages)) return error::invalid_data("malformed memory statistics");
    return pages * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
}

bool is_vanished(const error::Error &e) { return e.os_errno() == ENOENT || e.os_errno() == ESRCH; }

error::Result<int64_t> parse_boot_time(std::string_view text) {
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(pos, end - pos);
        pos = end + 1;
        if (line.substr(0, 6) != "btime ") continue;
        line.remove_prefix(6);
        while (!line.empty() && is_blank(line.front()))
            line.remove_prefix(1);
        while (!line.empty() && is_blank(line.back()))
            line.remove_suffix(1);
        int64_t v = 0;
        if (!parse_int(line, v)) break;
        return v;
    }
    return error::invalid_data("no boot time in the system statistics");
}

error::Result<int64_t> boot_time_seconds() {
    // The boot time is fixed for the life of the system as far as start
    // identities are concerned: reading it once keeps every identity this
    // process computes consistent with the ones it computed before.
    static std::mutex mu;
    static bool known = false;
    static int64_t value = 0;
    std::scoped_lock lock(mu);
    if (known) return value;
    std::string text;
    char buf[4096];
    int fd = ::open("/proc/stat", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return error::Error::from_errno(errno, "cannot open /proc/stat");
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            int e = errno;
            ::close(fd);
            return error::Error::from_errno(e, "cannot read /proc/stat");
        }
        if (n == 0) break;
        text.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    auto v = parse_boot_time(text);
    if (!v) return v.error();
    value = *v;
    known = true;
    return value;
}

int64_t clock_ticks_per_second() {
    static const int64_t ticks = [] {
        long t = ::sysconf(_SC_CLK_TCK);
        return t > 0 ? static_cast<int64_t>(t) : int64_t{100};
    }();
    return ticks;
}

error::Result<int64_t> start_time_seconds(pid_t pid) {
    auto st = read_stat_in_own_namespace(pid);
    if (!st) return st.error();
    auto boot = boot_time_seconds();
    if (!boot) return boot.error();
    return *boot + static_cast<int64_t>(st->start_ticks / clock_ticks_per_second());
}

error::Result<std::vector<int32_t>> list_pids() {
    DIR *dir = ::opendir("/proc");
    if (!dir) return error::Error::from_errno(errno, "cannot list /proc");
    std::vector<int32_t> pids;
    pids.reserve(1024);
    for (;;) {
        errno = 0;
        struct dirent *ent = ::readdir(dir);
        if (!ent) {
            int e = errno;
            ::closedir(dir);
            if (e != 0) return error::Error::from_errno(e, "cannot list /proc");
            break;
        }
        const char *name = ent->d_name;
        if (name[0] < '1' || name[0] > '9') continue;
        int32_t pid = 0;
        if (parse_int(std::string_view(name), pid) && pid > 0) pids.push_back(pid);
    }
    return pids;
}

std::vector<int32_t> parse_namespace_ids(std::string_view status, std::string_view key) {
    std::vector<int32_t> ids;
    for (size_t at = 0; at < status.size();) {
        size_t end = status.find('\n', at);
        if (end == std::string_view::npos) end = status.size();
        std::string_view line = status.substr(at, end - at);
        at = end + 1;
        if (line.size() <= key.size() || !line.starts_with(key) || line[key.size()] != ':')
            continue;
        line.remove_prefix(key.size() + 1);
        for (std::string_view w; !(w = next_word(line)).empty();) {
            int32_t id = 0;
            if (!parse_int(w, id) || id < 0) return {};
            ids.push_back(id);
        }
        return ids;
    }
    return ids;
}

namespace {

// A status file is under 2 KiB; the namespace lines come before the
// memory and signal lines, but the whole file is read to be sure of them.
constexpr size_t kStatusBufferBytes = 8192;

// The target of ns/pid ("pid:[<inode>]") in the process directory `dir`,
// naming a pid namespace; empty when it cannot be read.
std::string pid_namespace_in(int dir) {
    char buf[64];
    if (dir < 0) return {};
    const ssize_t n = ::readlinkat(dir, "ns/pid", buf, sizeof buf);
    if (n <= 0 || static_cast<size_t>(n) >= sizeof buf) return {};
    return std::string(buf, static_cast<size_t>(n));
}

// The directory /proc/<leaf>, opened to look up its files: a process
// directory opened once stands for that one process, so that what is read
// through it can never be another's that took the number meanwhile (the
// files of a process that has gone are no longer found).
fs::Fd open_process_dir(const char *leaf) {
    const int dir = proc_dir_fd();
    if (dir < 0) return fs::Fd(-1);
    return fs::Fd(::openat(dir, leaf, O_PATH | O_DIRECTORY | O_CLOEXEC));
}

std::string pid_namespace_of(const char *leaf) {
    const fs::Fd dir = open_process_dir(leaf);
    return pid_namespace_in(dir.get());
}

error::Result<std::string> read_status_in(int dir) {
    const int fd = dir >= 0 ? ::openat(dir, "status", O_RDONLY | O_CLOEXEC) : -1;
    if (fd < 0) return error::Error::last_os_error();
    return read_to_end(fd, kStatusBufferBytes);
}

error::Result<std::string> read_status(const char *leaf) {
    char rel[40];
    std::snprintf(rel, sizeof rel, "%s/status", leaf);
    const int dir = proc_dir_fd();
    const int fd = dir >= 0 ? ::openat(dir, rel, O_RDONLY | O_CLOEXEC) : -1;
    if (fd < 0) return error::Error::last_os_error();
    return read_to_end(fd, kStatusBufferBytes);
}

error::Result<Stat> read_stat_in(int dir) {
    char buf[kStatBufferBytes];
    auto n = read_line_file(dir >= 0 ? ::openat(dir, "stat", O_RDONLY | O_CLOEXEC) : -1, buf,
                            sizeof buf);
    if (!n) return n.error();
    if (*n == 0) return error::Error::from_errno(ESRCH);
    return parse_stat(std::string_view(buf, *n));
}

// The magic number of the process file system (statfs).
constexpr uint32_t kProcSuperMagic = 0x9fa0;

bool proc_mounted() {
    struct statfs fs {};
    return ::statfs("/proc", &fs) == 0 && static_cast<uint32_t>(fs.f_type) == kProcSuperMagic;
}

// This process as /proc sees it.
struct SelfView {
    explicit SelfView(NamespaceView v, size_t d = 0, std::string n = {})
        : view(v), depth(d), ns(std::move(n)) {}
    NamespaceView view;
    // Ancestor only: how many ids a process of this namespace has there
    // (its "NSpid" line), and this namespace's name (ns/pid).
    size_t depth;
    std::string ns;
};

SelfView self_view() {
    // /proc/self resolves only where /proc's namespace sees this process:
    // its own or an ancestor.
    auto status = read_status("self");
    if (!status) return SelfView(proc_mounted() ? NamespaceView::Other : NamespaceView::Missing);
    // The ids run from /proc's namespace down to this process's own: one
    // id where /proc shows its own.
    const auto ids = parse_namespace_ids(*status, "NSpid");
    if (ids.size() == 1) return SelfView(NamespaceView::Own);
    if (ids.size() > 1)
        return SelfView(NamespaceView::Ancestor, ids.size(), pid_namespace_of("self"));
    // A kernel without the line: only the number can tell, and a number
    // that differs proves an ancestor, whose ids cannot be read.
    char buf[32];
    const ssize_t n = ::readlink("/proc/self", buf, sizeof buf);
    int32_t pid = 0;
    if (n > 0 && static_cast<size_t>(n) < sizeof buf &&
        parse_int(std::string_view(buf, static_cast<size_t>(n)), pid) && pid == ::getpid())
        return SelfView(NamespaceView::Own);
    return SelfView(NamespaceView::Ancestor);
}

// Whether the process of the open directory `dir` is process `pid` of the
// namespace `self` describes: as many ids as this process has, the last
// one `pid`, and the very namespace (a sibling's sits at the same depth).
bool is_own_namespace_process(int dir, pid_t pid, const SelfView &self) {
    auto status = read_status_in(dir);
    if (!status) return false;
    const auto ids = parse_namespace_ids(*status, "NSpid");
    return ids.size() == self.depth && ids.back() == pid && pid_namespace_in(dir) == self.ns;
}

// Set by tests only (see testing::hide_children_files).
std::atomic<bool> children_files_hidden{false};

// Set by tests only (see testing::set_round_hook).
std::atomic<void (*)()> round_hook{nullptr};

// Opens a children file of /proc (`rel` under the /proc directory `dir`).
int open_children_file(int dir, const char *rel) {
    if (children_files_hidden.load(std::memory_order_relaxed)) {
        errno = ENOENT;
        return -1;
    }
    return ::openat(dir, rel, O_RDONLY | O_CLOEXEC);
}

// The numbers /proc lists the children of the process /proc/<leaf> under:
// each thread's own, a child belonging to the thread that started it (or
// that was handed it as an orphan). `files` tells whether a children file
// was read at all: a kernel built without them lists no children for any
// process, which is not a process without children.
std::vector<int32_t> listed_children(const char *leaf, bool *files = nullptr) {
    std::vector<int32_t> out;
    if (files) *files = false;
    const int dir = proc_dir_fd();
    if (dir < 0) return out;
    char rel[48];
    std::snprintf(rel, sizeof rel, "%s/task", leaf);
    const int tasks_fd = ::openat(dir, rel, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (tasks_fd < 0) return out;
    DIR *tasks = ::fdopendir(tasks_fd);
    if (!tasks) {
        ::close(tasks_fd);
        return out;
    }
    while (struct dirent *ent = ::readdir(tasks)) {
        if (ent->d_name[0] < '1' || ent->d_name[0] > '9') continue;
        char child_rel[sizeof ent->d_name + 64];
        std::snprintf(child_rel, sizeof child_rel, "%s/task/%s/children", leaf, ent->d_name);
        const int fd = open_children_file(dir, child_rel);
        if (fd < 0) continue;
        auto text = read_to_end(fd, SIZE_MAX);
        if (!text) continue;
        if (files) *files = true;
        std::string_view rest = *text;
        for (std::string_view w; !(w = next_word(rest)).empty();) {
            int32_t child = 0;
            if (parse_int(w, child) && child > 0) out.push_back(child);
        }
    }
    ::closedir(tasks);
    return out;
}

std::vector<int32_t> listed_children_of_self() { return listed_children("self"); }

// The number /proc lists the init of this process's namespace under (its
// process 1), found by following parents up from this process; 0 when the
// way up leaves the namespace first (this process entered it from outside)
// or cannot be read. Kept once found: a namespace has one init for its
// whole life, and this process ends with it.
pid_t listed_namespace_init(const SelfView &self) {
    struct Found {
        pid_t for_process = 0;
        std::string ns;
        pid_t init = 0;
    };
    static std::mutex mu;
    static Found kept;
    {
        std::scoped_lock lock(mu);
        // A forked child has the same memory, and may be in another
        // namespace by now.
        if (kept.init > 0 && kept.for_process == ::getpid() && kept.ns == self.ns) return kept.init;
    }
    char buf[32];
    const int dir = proc_dir_fd();
    const ssize_t n = dir >= 0 ? ::readlinkat(dir, "self", buf, sizeof buf) : -1;
    int32_t at = 0;
    if (n <= 0 || static_cast<size_t>(n) >= sizeof buf ||
        !parse_int(std::string_view(buf, static_cast<size_t>(n)), at))
        return 0;
    // A namespace is at most 32 levels deep, but a chain of parents inside
    // one has no bound but the table's size.
    for (size_t steps = 0; at > 0 && steps < 1'000'000; ++steps) {
        char leaf[16];
        std::snprintf(leaf, sizeof leaf, "%d", static_cast<int>(at));
        const fs::Fd process = open_process_dir(leaf);
        auto status = read_status_in(process.get());
        if (!status) return 0;
        const auto ids = parse_namespace_ids(*status, "NSpid");
        if (ids.size() != self.depth || pid_namespace_in(process.get()) != self.ns) return 0;
        if (ids.back() == 1) {
            std::scoped_lock lock(mu);
            kept = Found{::getpid(), self.ns, at};
            return at;
        }
        auto st = read_stat_in(process.get());
        if (!st) return 0;
        at = st->ppid;
    }
    return 0;
}

// Calls `each` with every process number /proc lists, in directory order,
// until it returns true. Whether one did; an error when /proc could not be
// listed to its end.
template <class Each> error::Result<bool> for_each_listed(Each each) {
    DIR *dir = ::opendir("/proc");
    if (!dir) return error::Error::from_errno(errno, "cannot list /proc");
    bool found = false;
    int failed = 0;
    for (;;) {
        errno = 0;
        struct dirent *ent = ::readdir(dir);
        if (!ent) {
            failed = errno;
            break;
        }
        const char *name = ent->d_name;
        if (name[0] < '1' || name[0] > '9') continue;
        int32_t pid = 0;
        if (!parse_int(std::string_view(name), pid) || pid <= 0) continue;
        if (each(pid)) {
            found = true;
            break;
        }
    }
    ::closedir(dir);
    if (!found && failed != 0) return error::Error::from_errno(failed, "cannot list /proc");
    return found;
}

// Calls `each`, as for_each_listed, with the number /proc lists each
// process of this process's namespace under, where /proc shows an
// ancestor's: every process of a namespace descends from its init, whose
// tree is read instead of the whole table, which holds the processes of
// the whole machine. In ascending order, as /proc lists them. Where the
// init cannot be found, or its children cannot be read (a kernel without
// children files would make its tree the init alone, and every process of
// the namespace go unlisted), the whole table is read.
template <class Each>
error::Result<bool> for_each_of_own_namespace(const SelfView &self, Each each) {
    const pid_t init = self.view == NamespaceView::Ancestor ? listed_namespace_init(self) : 0;
    if (init <= 0) return for_each_listed(each);
    std::vector<int32_t> tree{init};
    for (size_t i = 0; i < tree.size(); ++i) {
        char leaf[16];
        std::snprintf(leaf, sizeof leaf, "%d", static_cast<int>(tree[i]));
        bool files = false;
        for (const int32_t child : listed_children(leaf, &files))
            tree.push_back(child);
        // The init outlives every process of its namespace: its children
        // files are missing only where the kernel has none.
        if (i == 0 && !files) return for_each_listed(each);
    }
    std::sort(tree.begin(), tree.end());
    tree.erase(std::unique(tree.begin(), tree.end()), tree.end());
    for (const int32_t pid : tree)
        if (each(pid)) return true;
    return false;
}

// Whether `st` is a process of group `pgrp` that still runs.
bool runs_in(const error::Result<Stat> &st, pid_t pgrp) {
    return st && st->pgrp == pgrp && st->running();
}

} // namespace

NamespaceView namespace_view() { return self_view().view; }

bool shows_own_pid_namespace() { return namespace_view() == NamespaceView::Own; }

error::Error unseen_namespace_error(NamespaceView view) {
    return error::make(error::Kind::Other, view == NamespaceView::Missing
                                               ? "no /proc is mounted"
                                               : "/proc shows another pid namespace");
}

error::Result<Stat> read_stat_in_own_namespace(pid_t pid) {
    const SelfView self = self_view();
    if (self.view == NamespaceView::Own) return read_stat(pid);
    if (self.view != NamespaceView::Ancestor) return unseen_namespace_error(self.view);
    if (pid == ::getpid()) return read_stat_in(open_process_dir("self").get());
    if (self.depth < 2 || self.ns.empty()) return unseen_namespace_error(NamespaceView::Other);
    // Found through the directory it was recognised by, so that the stat
    // read is that process's even if the number has passed on since.
    std::optional<error::Result<Stat>> found;
    const auto look_at = [&](int32_t listed) {
        char leaf[16];
        std::snprintf(leaf, sizeof leaf, "%d", static_cast<int>(listed));
        const fs::Fd dir = open_process_dir(leaf);
        if (!dir || !is_own_namespace_process(dir.get(), pid, self)) return false;
        found = read_stat_in(dir.get());
        return true;
    };
    // What the daemon asks about is its own child (its agent, its
    // launcher), and what a launcher asks about its parent: both are found
    // without reading the whole table.
    if (pid == ::getppid()) {
        auto own = read_stat_in(open_process_dir("self").get());
        if (own && own->ppid > 0 && look_at(own->ppid)) return std::move(*found);
    }
    for (int32_t child : listed_children_of_self())
        if (look_at(child)) return std::move(*found);
    auto scanned = for_each_of_own_namespace(self, look_at);
    if (!scanned) return scanned.error();
    if (!found) return error::Error::from_errno(ENOENT);
    return std::move(*found);
}

error::Result<std::vector<ListedProcess>> read_table(bool best_effort) {
    const SelfView self = self_view();
    if (self.view != NamespaceView::Own &&
        (self.view != NamespaceView::Ancestor || self.depth < 2 || self.ns.empty()))
        return unseen_namespace_error(self.view == NamespaceView::Ancestor ? NamespaceView::Other
                                                                           : self.view);
    std::vector<ListedProcess> table;
    table.reserve(1024);
    std::optional<error::Error> failed;
    auto listed = for_each_of_own_namespace(self, [&](int32_t pid) {
        char leaf[16];
        std::snprintf(leaf, sizeof leaf, "%d", static_cast<int>(pid));
        ListedProcess row{pid, {}};
        if (self.view == NamespaceView::Ancestor) {
            const fs::Fd dir = open_process_dir(leaf);
            if (!dir) return false;
            auto status = read_status_in(dir.get());
            if (!status) return false;
            const auto ids = parse_namespace_ids(*status, "NSpid");
            if (ids.size() != self.depth || pid_namespace_in(dir.get()) != self.ns) return false;
            const auto groups = parse_namespace_ids(*status, "NSpgid");
            auto st = read_stat_in(dir.get());
            if (!st) return false;
            row.stat = *st;
            row.stat.pid = ids.back();
            // A group led from outside this namespace has no number here.
            row.stat.pgrp = groups.size() == self.depth ? groups.back() : 0;
        } else {
            auto st = read_stat(pid);
            if (!st) {
                // A process that ended since the directory was read is
                // simply not in the table.
                if (is_vanished(st.error()) || best_effort) return false;
                failed = st.error();
                return true;
            }
            row.stat = *st;
        }
        table.push_back(row);
        return false;
    });
    if (failed) return *failed;
    if (!listed) return listed.error();
    if (self.view == NamespaceView::Ancestor) {
        // The parents as this namespace numbers them; one outside it has
        // no number here, as the kernel shows it to a process inside.
        std::unordered_map<int32_t, int32_t> own_number;
        own_number.reserve(table.size());
        for (const ListedProcess &row : table)
            own_number.emplace(row.listed, row.stat.pid);
        for (ListedProcess &row : table) {
            const auto it = own_number.find(row.stat.ppid);
            row.stat.ppid = it == own_number.end() ? 0 : it->second;
        }
    }
    return table;
}

error::Result<pid_t> listed_group(pid_t pgid) {
    // The status files list a process's ids from /proc's namespace down to
    // its own, so a process of this namespace has as many as this one, the
    // last one in this namespace.
    const SelfView self = self_view();
    if (self.view == NamespaceView::Own) return pgid;
    const size_t depth = self.depth;
    const std::string &own_namespace = self.ns;
    if (self.view != NamespaceView::Ancestor || depth < 2 || own_namespace.empty())
        return error::Error::from_errno(ENOENT, self.view == NamespaceView::Missing
                                                    ? "no /proc is mounted"
                                                    : "/proc shows another pid namespace");
    pid_t listed = 0;
    auto found = for_each_of_own_namespace(self, [&](int32_t pid) {
        char leaf[16];
        std::snprintf(leaf, sizeof leaf, "%d", static_cast<int>(pid));
        auto status = read_status(leaf);
        if (!status) return false;
        const auto pids = parse_namespace_ids(*status, "NSpid");
        const auto groups = parse_namespace_ids(*status, "NSpgid");
        if (pids.size() != depth || groups.size() != depth || groups[depth - 1] != pgid ||
            groups[0] == 0)
            return false;
        // The same depth may be another namespace's (a sibling container):
        // only a process of this very namespace names the group.
        if (pid_namespace_of(leaf) != own_namespace) return false;
        listed = groups[0];
        return true;
    });
    if (!found) return found.error();
    if (!*found)
        return error::Error::from_errno(ENOENT, "no process of group " + std::to_string(pgid) +
                                                    " is listed in /proc");
    return listed;
}

namespace {

// A hand-over reads at most so many of the followed member's children, and
// as many of its parent's latest children: a few dozen small reads where
// the table is thousands, and more than a member leaves behind unless it
// starts a crowd, which the table then finds.
constexpr size_t kHandOverReads = 32;

// The followed member's children are read from the start of their list,
// as much as holds kHandOverReads numbers of up to seven digits.
constexpr size_t kKeptChildrenBytes = 512;

// The parent's children are read whole, their latest being at the end;
// this is far more than pid_max allows.
constexpr size_t kParentChildrenBytes = size_t{1} << 20;

// Opens the children list of the first thread of `pid` (the processes it
// started that are left, or was handed as orphans). The kernel keeps them
// in the order it took them on, so the latest come last.
int open_children(pid_t pid) {
    char rel[48];
    std::snprintf(rel, sizeof rel, "%d/task/%d/children", static_cast<int>(pid),
                  static_cast<int>(pid));
    const int dir = proc_dir_fd();
    return dir >= 0 ? open_children_file(dir, rel) : -1;
}

// Reads the /proc file held open as `fd` again, from its start, into
// `buf`: the kernel writes it anew for each read from the start. The byte
// count, or the OS error (ESRCH once the process has ended).
error::Result<size_t> reread(int fd, char *buf, size_t cap) {
    size_t used = 0;
    while (used < cap) {
        const ssize_t n = ::pread(fd, buf + used, cap - used, static_cast<off_t>(used));
        if (n < 0) {
            if (errno == EINTR) continue;
            return error::Error::last_os_error();
        }
        if (n == 0) break;
        used += static_cast<size_t>(n);
    }
    return used;
}

error::Result<Stat> reread_stat(int fd) {
    char buf[kStatBufferBytes];
    auto n = reread(fd, buf, sizeof buf);
    if (!n) return n.error();
    if (*n == 0) return error::Error::from_errno(ESRCH);
    return parse_stat(std::string_view(buf, *n));
}

void close_if_open(int &fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// Whether `a` started before `b`. Start times count in clock ticks, so a
// process and the child it started at once may show the same: the parent
// is taken for the earlier.
bool started_before(const Stat &a, const Stat &b) {
    if (a.start_ticks != b.start_ticks) return a.start_ticks < b.start_ticks;
    return b.ppid == a.pid;
}

} // namespace

namespace {

// A number read from a file of /proc/sys; none where it cannot be read.
std::optional<int64_t> read_sys_number(const char *rel) {
    char buf[32];
    const int dir = proc_dir_fd();
    auto n =
        read_line_file(dir >= 0 ? ::openat(dir, rel, O_RDONLY | O_CLOEXEC) : -1, buf, sizeof buf);
    if (!n || *n == 0) return std::nullopt;
    std::string_view text(buf, *n);
    while (!text.empty() && is_blank(text.back()))
        text.remove_suffix(1);
    int64_t value = 0;
    if (!parse_int(text, value)) return std::nullopt;
    return value;
}

// The last number handed out in this process's pid namespace (to a process
// or a thread, here or in a namespace below), read anew at every call.
std::optional<int64_t> last_number_handed_out() {
    return read_sys_number("sys/kernel/ns_last_pid");
}

// A hand-over asks at most so many of the numbers handed out since the
// member was followed, newest first: a successor it started since the look
// before is among the last few on all but a machine that starts hundreds
// of processes between two looks, where the parent's children and the
// table find it.
constexpr int64_t kHandOverNumbers = 256;

// Numbers are handed out below this one, wrapping back to low ones. Read
// anew whenever numbers have wrapped: it may be raised or lowered while
// the system runs, and numbers above a limit read before would never be
// asked.
std::optional<int64_t> number_limit() { return read_sys_number("sys/kernel/pid_max"); }

// Once numbers have wrapped, the kernel hands them out again from this one
// on, in every pid namespace: those below are left to the processes a
// system starts first.
constexpr int64_t kFirstNumberAfterWrap = 300;

// The numbers handed out after `before` up to `now`, newest first: up to
// the limit, then again from kFirstNumberAfterWrap once they wrapped.
struct HandedOut {
    int64_t count = 0;
    int64_t wrap_to = 0; // the number before kFirstNumberAfterWrap; 0 unwrapped
    // The number handed out before `number`.
    int64_t before(int64_t number) const {
        if (wrap_to > 0 && number == kFirstNumberAfterWrap) return wrap_to;
        return number - 1;
    }
};

// None where the numbers cannot be counted: the limit unreadable, or
// numbers set back below where a wrap starts them.
std::optional<HandedOut> handed_out(int64_t before, int64_t now) {
    if (now >= before) return HandedOut{now - before, 0};
    if (now < kFirstNumberAfterWrap) return std::nullopt;
    const std::optional<int64_t> limit = number_limit();
    if (!limit || *limit <= kFirstNumberAfterWrap) return std::nullopt;
    // A limit lowered since `before` was handed out leaves nothing above it.
    const int64_t to_limit = std::max<int64_t>(*limit - 1 - before, 0);
    return HandedOut{to_limit + now - kFirstNumberAfterWrap + 1, *limit - 1};
}

// The numbers handed out since the last count, as a round after a listing
// asks them: a few where a round takes microseconds. More than this many,
// and more than the listing before held (numbers set back, or a machine
// starting processes faster than a listing is read), make the look list
// the table again instead. Fewer cost less to ask than a listing of the
// table, which asks every number it lists: on a loaded machine of many
// processes, whose listing takes long enough for other programs to start
// more than this many, asking them is what lets the rounds settle.
constexpr int64_t kRoundNumbers = 1024;

// Rounds after one listing; a round runs again only where a number of it
// went before it could be asked, or was the group's and has ended.
constexpr size_t kRoundsAfterListing = 64;

} // namespace

GroupLook::~GroupLook() { unfollow(); }

error::Result<bool> GroupLook::running() {
    if (listed_ == 0) {
        auto listed = listed_group(pgid_);
        if (!listed) return listed.error();
        listed_ = *listed;
        own_numbers_ = shows_own_pid_namespace();
    }
    if (followed_ != 0) {
        if (followed_runs()) return true;
        if (hand_over()) return true;
        unfollow();
    }
    return read_whole_table();
}

bool GroupLook::followed_runs() {
    ++process_files_read_;
    auto st = reread_stat(followed_stat_);
    if (!runs_in(st, listed_)) return false;
    followed_parent_ = st->ppid;
    read_followed_children();
    return true;
}

void GroupLook::read_followed_children() {
    // Read at every look, for the look after the member has ended, when its
    // children have been handed to another process.
    followed_children_.clear();
    if (followed_children_fd_ < 0) return;
    ++process_files_read_;
    char buf[kKeptChildrenBytes];
    auto n = reread(followed_children_fd_, buf, sizeof buf);
    if (!n) return;
    std::string_view text(buf, *n);
    // A list cut at the buffer's end may end in part of a number.
    if (*n == sizeof buf) text = text.substr(0, text.rfind(' ') + 1);
    for (std::string_view w;
         followed_children_.size() < kHandOverReads && !(w = next_word(text)).empty();) {
        int32_t pid = 0;
        if (parse_int(w, pid) && pid > 0) followed_children_.push_back(pid);
    }
}

bool GroupLook::follow_if_member(pid_t pid) {
    // The stat is read through the file kept for the following: what it
    // says is of the process the file names for good. Where the number has
    // been handed on since it was listed, that is the process that took
    // it, which counts (and is followed) only as what it is, a process of
    // the group that runs or not.
    ++process_files_read_;
    int fd = open_pid_file(pid, "stat");
    if (fd < 0) return false;
    auto st = reread_stat(fd);
    if (!runs_in(st, listed_)) {
        ::close(fd);
        return false;
    }
    unfollow();
    followed_ = pid;
    followed_parent_ = st->ppid;
    followed_stat_ = fd;
    followed_children_fd_ = open_children(pid);
    // Whatever the member starts from now on has a number handed out after
    // this one.
    if (own_numbers_) followed_mark_ = last_number_handed_out();
    read_followed_children();
    return true;
}

void GroupLook::unfollow() {
    followed_ = 0;
    followed_parent_ = 0;
    close_if_open(followed_stat_);
    close_if_open(followed_children_fd_);
    followed_children_.clear();
    followed_mark_.reset();
}

bool GroupLook::hand_over() {
    // A member that ends leaves its children to run on (a shell that
    // started a server); a child that ends leaves its parent.
    const pid_t gone = followed_;
    const pid_t parent = followed_parent_;
    std::vector<int32_t> children;
    children.swap(followed_children_);
    for (const int32_t child : children)
        if (follow_if_member(child)) return true;
    if (parent > 0 && follow_if_member(parent)) return true;
    // A successor the member started after the look before, and any child
    // it left since, have numbers handed out since it was followed, the
    // latest ones: cheaper to ask than the parent's children below, which
    // for the machine's init are all the orphans it runs (a read of 20,000
    // of them took tens of milliseconds).
    if (const std::optional<int64_t> mark = followed_mark_; own_numbers_ && mark) {
        const std::optional<int64_t> now = last_number_handed_out();
        const std::optional<HandedOut> since = now ? handed_out(*mark, *now) : std::nullopt;
        if (since) {
            int64_t number = *now;
            for (int64_t i = 0; i < std::min(since->count, kHandOverNumbers); ++i) {
                Stat st;
                if (number != gone && look_at(static_cast<pid_t>(number), st) == Listed::Running &&
                    follow_if_member(static_cast<pid_t>(number)))
                    return true;
                number = since->before(number);
            }
        }
    }
    if (parent <= 0) return false;
    // Where the parent collects orphans (the member had been left to it by
    // a member that ended before, as in a relay), the member's own orphans,
    // and a successor it started just before it ended, were handed to the
    // parent last.
    ++process_files_read_;
    const int fd = open_children(parent);
    if (fd < 0) return false;
    auto text = read_to_end(fd, kParentChildrenBytes);
    if (!text || text->size() >= kParentChildrenBytes) return false;
    std::string_view rest(*text);
    for (size_t reads = 0; reads < kHandOverReads;) {
        while (!rest.empty() && is_blank(rest.back()))
            rest.remove_suffix(1);
        if (rest.empty()) break;
        const std::string_view word = rest.substr(rest.find_last_of(' ') + 1);
        rest.remove_suffix(word.size());
        int32_t pid = 0;
        if (!parse_int(word, pid) || pid <= 0 || pid == gone ||
            std::find(children.begin(), children.end(), pid) != children.end())
            continue;
        ++reads;
        if (follow_if_member(pid)) return true;
    }
    return false;
}

GroupLook::Listed GroupLook::look_at(pid_t pid, Stat &stat) {
    ++numbers_asked_;
    // A process's group is one system call away where /proc numbers it as
    // this process does; only the group's own processes are read. Reading
    // every process's stat made every agent's exit (a look at a group of
    // which nothing runs) cost a whole table's worth of reads: seconds on
    // a machine running tens of thousands of processes.
    if (own_numbers_) {
        const pid_t pgrp = ::getpgid(pid);
        if (pgrp < 0 && errno == ESRCH) return Listed::Gone;
        if (pgrp >= 0 && pgrp != listed_) return Listed::Other;
    }
    ++process_files_read_;
    auto st = read_stat(pid);
    if (!st) return is_vanished(st.error()) ? Listed::Gone : Listed::Other;
    if (st->pgrp != listed_) return Listed::Other;
    if (!st->running()) return Listed::Ended;
    stat = *st;
    return Listed::Running;
}

GroupLook::AfterListing GroupLook::ask_numbers_handed_out_since(int64_t mark) {
    int64_t before = mark;
    gone_now_.clear();
    for (size_t round = 0; round < kRoundsAfterListing; ++round) {
        if (const auto hook = round_hook.load(std::memory_order_relaxed)) hook();
        const std::optional<int64_t> now = last_number_handed_out();
        if (!now) return AfterListing::Unsure;
        const std::optional<HandedOut> since = handed_out(before, *now);
        if (!since || since->count > std::max(kRoundNumbers, static_cast<int64_t>(listing_.size())))
            return AfterListing::Unsure;
        gone_before_.swap(gone_now_);
        gone_now_.clear();
        bool unsure = false;
        const auto ask = [&](int64_t number, bool again) {
            Stat st;
            switch (look_at(static_cast<pid_t>(number), st)) {
            case Listed::Running:
                (void)follow_if_member(static_cast<pid_t>(number));
                return true;
            case Listed::Gone:
                if (!again) gone_now_.push_back(static_cast<int32_t>(number));
                unsure = true;
                break;
            case Listed::Ended:
                unsure = true;
                break;
            case Listed::Other:
                break;
            }
            return false;
        };
        // Newest first: a member that starts its successor and ends is
        // likeliest to be met running under the latest number.
        int64_t number = *now;
        for (int64_t i = 0; i < since->count; ++i, number = since->before(number))
            if (ask(number, false)) return AfterListing::Runs;
        // A number handed out before the process that takes it can be
        // asked (it is between its parent's fork and its first moment) is
        // asked once more, after this round's newer ones. Its parent, were
        // it a member, was asked after it in the round before: running, it
        // had been followed; ended or gone, it had finished its fork, so
        // that its child can be asked now, and one gone again has ended.
        for (const int32_t again : gone_before_)
            if (ask(again, true)) return AfterListing::Runs;
        // Every member that ran at the end of the round before started
        // since it began: none was among these numbers.
        if (!unsure) return AfterListing::Ended;
        before = *now;
    }
    return AfterListing::Unsure;
}

error::Result<bool> GroupLook::read_whole_table() {
    ++tables_read_;
    bool unsure = false;
    for (size_t pass = 1;; ++pass) {
        // Where this process's numbers can be counted, every process that
        // starts after the listing begins has a number handed out after
        // `mark`: those are asked after it, and every listing asks all.
        // Elsewhere the listings after the first ask the numbers the one
        // before did not show.
        const std::optional<int64_t> mark =
            own_numbers_ ? last_number_handed_out() : std::optional<int64_t>();
        const bool ask_all = pass == 1 || mark;
        // The whole table is read even once a member is met: the member to
        // follow is the one that started first, which lasts the longest as
        // a rule; a member met first may be one of a loop's short-lived
        // children, listed before the loop once numbers have wrapped.
        std::optional<Stat> first;
        const auto ask = [&](int32_t pid) {
            Stat st;
            switch (look_at(pid, st)) {
            case Listed::Running:
                if (!first || started_before(st, *first)) first = st;
                break;
            case Listed::Ended:
            case Listed::Gone:
                unsure = true;
                break;
            case Listed::Other:
                break;
            }
        };
        unsure = false;
        listing_.clear();
        const auto take = [&](int32_t pid) {
            listing_.push_back(pid);
            if (ask_all) ask(pid);
            return false;
        };
        // Where /proc shows an ancestor's namespace, only this namespace's
        // tree is read: the table there holds every process of the machine.
        auto listed =
            own_numbers_ ? for_each_listed(take) : for_each_of_own_namespace(self_view(), take);
        if (!ask_all && listed) {
            // The numbers the listing before did not show, newest
            // (highest) first, each asked as soon as the listing ends.
            if (!std::is_sorted(listing_.begin(), listing_.end()))
                std::sort(listing_.begin(), listing_.end());
            for (auto it = listing_.rbegin(); it != listing_.rend() && !first; ++it)
                if (!std::binary_search(seen_.begin(), seen_.end(), *it)) ask(*it);
        }
        if (first) {
            // It ran when read, whether or not it has ended since; if it
            // has, the next look reads the table again.
            (void)follow_if_member(first->pid);
            return true;
        }
        if (!listed) return listed.error();
        if (mark) {
            switch (ask_numbers_handed_out_since(*mark)) {
            case AfterListing::Runs:
                return true;
            case AfterListing::Ended:
                return false;
            case AfterListing::Unsure:
                break;
            }
        } else if (!unsure) {
            // No member that ended or went since it was listed may have
            // started one the listing did not show.
            return false;
        }
        if (pass == kTablePasses) return true;
        if (!std::is_sorted(listing_.begin(), listing_.end()))
            std::sort(listing_.begin(), listing_.end());
        seen_.swap(listing_);
    }
}

error::Result<std::string> read_cmdline(pid_t pid, size_t max_bytes) {
    return read_pid_file(pid, "cmdline", max_bytes);
}

error::Result<std::string> self_exe() {
    std::string path(256, '\0');
    for (;;) {
        const ssize_t n = ::readlink("/proc/self/exe", path.data(), path.size());
        if (n < 0) {
            const error::Error e = error::Error::last_os_error();
            // Where /proc cannot show this process, say so rather than
            // that a file is missing.
            const NamespaceView view = namespace_view();
            if (view == NamespaceView::Missing || view == NamespaceView::Other)
                return unseen_namespace_error(view);
            return e;
        }
        // A result that fills the buffer may have been cut: grow and retry.
        if (static_cast<size_t>(n) < path.size()) {
            path.resize(static_cast<size_t>(n));
            return path;
        }
        path.resize(path.size() * 2);
    }
}

error::Result<Memory> parse_memory(std::string_view status) {
    // Lines look like "VmRSS:\t   1234 kB"; the kernel always counts in kB.
    auto field = [&](std::string_view key) -> std::optional<uint64_t> {
        for (size_t at = 0; at < status.size();) {
            size_t end = status.find('\n', at);
            if (end == std::string_view::npos) end = status.size();
            std::string_view line = status.substr(at, end - at);
            at = end + 1;
            if (line.size() <= key.size() || line.substr(0, key.size()) != key ||
                line[key.size()] != ':')
                continue;
            line.remove_prefix(key.size() + 1);
            while (!line.empty() && is_blank(line.front()))
                line.remove_prefix(1);
            if (line.size() < 3 || line.substr(line.size() - 3) != " kB") return std::nullopt;
            uint64_t kib = 0;
            if (!parse_int(line.substr(0, line.size() - 3), kib)) return std::nullopt;
            return kib * 1024;
        }
        return std::nullopt;
    };
    auto rss = field("VmRSS");
    auto peak = field("VmHWM");
    if (!rss || !peak) return error::invalid_data("process status has no resident memory lines");
    return Memory{*rss, *peak};
}

error::Result<Memory> read_memory(pid_t pid) {
    auto text = read_pid_file(pid, "status", SIZE_MAX);
    if (!text) return text.error();
    return parse_memory(*text);
}

size_t max_cmdline_bytes() {
    static const size_t bytes = [] {
        long v = ::sysconf(_SC_ARG_MAX);
        return v > 0 ? static_cast<size_t>(v) : size_t{2 * 1024 * 1024};
    }();
    return bytes;
}

error::Result<bool> runs_this_program(pid_t pid) {
    // Each stat follows the link to the program file itself, which stays
    // reachable through it even once removed from its directory.
    const auto program = [](const std::string &rel) -> error::Result<struct stat> {
        struct stat st {};
        const int dir = proc_dir_fd();
        const int rc =
            dir >= 0 ? ::fstatat(dir, rel.c_str(), &st, 0) : ::stat(("/proc/" + rel).c_str(), &st);
        if (rc != 0) return error::Error::from_errno(errno, "cannot stat /proc/" + rel);
        return st;
    };
    auto theirs = program(std::to_string(pid) + "/exe");
    if (!theirs) return theirs.error();
    auto ours = program("self/exe");
    if (!ours) return ours.error();
    return theirs->st_dev == ours->st_dev && theirs->st_ino == ours->st_ino;
}

error::Result<std::string> read_exe_path(pid_t pid, size_t max_bytes) {
    char link[64];
    std::snprintf(link, sizeof link, "/proc/%d/exe", static_cast<int>(pid));
    std::string buf(max_bytes + 1, '\0');
    const ssize_t n = ::readlink(link, buf.data(), buf.size());
    if (n < 0) return error::Error::last_os_error();
    // A target that fills the buffer may have been cut.
    if (static_cast<size_t>(n) > max_bytes) return error::Error::from_errno(ENAMETOOLONG);
    buf.resize(static_cast<size_t>(n));
    constexpr std::string_view kDeleted = " (deleted)";
    if (buf.size() >= kDeleted.size() &&
        std::string_view(buf).substr(buf.size() - kDeleted.size()) == kDeleted)
        buf.resize(buf.size() - kDeleted.size());
    return buf;
}

std::optional<pid_t> parse_flock_holder(std::string_view locks, unsigned major, unsigned minor,
                                        uint64_t ino) {
    std::optional<pid_t> holder;
    bool unknown = false; // an unseen holder, or more than one
    while (!locks.empty()) {
        const size_t end = std::min(locks.find('\n'), locks.size());
        const std::string_view line = locks.substr(0, end);
        locks.remove_prefix(std::min(end + 1, locks.size()));
        // "<n>:", the kind, two words, the pid, the file.
        std::string_view w[6];
        if (split_words(line, w, 6) < 6 || !w[0].ends_with(':') || w[1] != "FLOCK") continue;
        const std::string_view file = w[5];
        const size_t c1 = file.find(':');
        const size_t c2 = c1 == std::string_view::npos ? c1 : file.find(':', c1 + 1);
        if (c2 == std::string_view::npos) continue;
        unsigned maj = 0, min = 0;
        uint64_t inode = 0;
        if (!parse_int(file.substr(0, c1), maj, 16) ||
            !parse_int(file.substr(c1 + 1, c2 - c1 - 1), min, 16) ||
            !parse_int(file.substr(c2 + 1), inode) || maj != major || min != minor || inode != ino)
            continue;
        pid_t pid = 0;
        if (!parse_int(w[4], pid)) continue;
        if (pid <= 0 || (holder && *holder != pid)) unknown = true;
        holder = pid;
    }
    if (unknown) return std::nullopt;
    return holder;
}

error::Result<std::optional<pid_t>> flock_holder(dev_t dev, ino_t ino) {
    const int dir = proc_dir_fd();
    const int fd = dir >= 0 ? ::openat(dir, "locks", O_RDONLY | O_CLOEXEC)
                            : ::open("/proc/locks", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return error::Error::from_errno(errno, "cannot open /proc/locks");
    auto text = read_to_end(fd, SIZE_MAX);
    if (!text) return error::Error::from_errno(text.error().os_errno(), "cannot read /proc/locks");
    auto holder = parse_flock_holder(*text, ::major(dev), ::minor(dev), static_cast<uint64_t>(ino));
    // A holder that has ended since, its lock living on in a descriptor it
    // passed to a child, is not named.
    if (holder) {
        auto st = read_stat(*holder);
        if (!st && is_vanished(st.error())) return std::nullopt;
    }
    return holder;
}

namespace testing {
void set_round_hook(void (*hook)()) { round_hook.store(hook); }
void hide_children_files(bool hidden) { children_files_hidden.store(hidden); }
} // namespace testing

} // namespace platform::proc
