#include "containment/process_list.h"

#include "base/panic.h"
#include "platform/proc.h"

#include <deque>
#include <unistd.h>
#include <unordered_map>
#include <unordered_set>

namespace process_list {

void throw_exception_from_error(const ListFailure &f, const boost::source_location &) {
    panic::panic(f.kind == ListFailure::Kind::Os
                     ? "unwrapped a failed process list: " + f.error.text()
                     : "unwrapped a process list over its limit: " + std::to_string(f.count));
}

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the valid UTF-8 sequence at the start of `s`, or 0 with
// `bad` set to the length of the maximal invalid prefix to replace.
size_t utf8_sequence(std::string_view s, size_t &bad) {
    auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
    unsigned char c = b(0);
    size_t need = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c < 0x80) return 1;
    if (c >= 0xC2 && c <= 0xDF)
        need = 1;
    else if (c == 0xE0)
        need = 2, lo = 0xA0;
    else if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF)
        need = 2;
    else if (c == 0xED)
        need = 2, hi = 0x9F;
    else if (c == 0xF0)
        need = 3, lo = 0x90;
    else if (c >= 0xF1 && c <= 0xF3)
        need = 3;
    else if (c == 0xF4)
        need = 3, hi = 0x8F;
    else {
        bad = 1;
        return 0;
    }
    for (size_t i = 1; i <= need; ++i) {
        unsigned char l = i == 1 ? lo : 0x80, h = i == 1 ? hi : 0xBF;
        if (i >= s.size() || b(i) < l || b(i) > h) {
            bad = i;
            return 0;
        }
    }
    return need + 1;
}

// Reads a command line, giving up (empty text) once the raw argument area
// is longer than `limit` text bytes could come from. The text is never
// shorter than the raw area less its final NUL, so a longer area can only
// give a text over the limit.
std::string command_line_bounded(uint32_t pid, size_t limit) {
    const size_t cap = limit + 2;
    auto raw = platform::proc::read_cmdline(static_cast<pid_t>(pid), cap);
    if (!raw || raw->size() >= cap) return {};
    return join_arguments(*raw);
}

} // namespace

void append_utf8_lossy(std::string &out, std::string_view bytes) {
    size_t i = 0;
    while (i < bytes.size()) {
        size_t start = i;
        while (i < bytes.size() && static_cast<unsigned char>(bytes[i]) < 0x80)
            ++i;
        out.append(bytes.substr(start, i - start));
        while (i < bytes.size() && static_cast<unsigned char>(bytes[i]) >= 0x80) {
            size_t bad = 0;
            size_t n = utf8_sequence(bytes.substr(i), bad);
            if (n > 0) {
                out.append(bytes.substr(i, n));
                i += n;
            } else {
                out.append(kReplacement);
                i += bad;
            }
        }
    }
}

std::string join_arguments(std::string_view raw) {
    // Every argument ends with a NUL. A process that rewrote its argument
    // area may leave a last piece without one; it is still an argument.
    if (!raw.empty() && raw.back() == '\0') raw.remove_suffix(1);
    if (raw.empty()) return {};
    std::string out;
    out.reserve(raw.size());
    size_t pos = 0;
    for (;;) {
        size_t end = raw.find('\0', pos);
        std::string_view arg =
            raw.substr(pos, end == std::string_view::npos ? raw.npos : end - pos);
        append_utf8_lossy(out, arg);
        if (end == std::string_view::npos) break;
        out.push_back(' ');
        pos = end + 1;
    }
    return out;
}

std::string command_line(uint32_t pid) {
    const size_t cap = platform::proc::max_cmdline_bytes();
    auto raw = platform::proc::read_cmdline(static_cast<pid_t>(pid), cap);
    // An area that fills the whole buffer may have been cut: no text beats
    // a wrong one.
    if (!raw || raw->size() >= cap) return {};
    return join_arguments(*raw);
}

std::vector<ProcessRow> reach(std::span<const ProcessRow> rows, std::span<const uint32_t> seeds) {
    std::unordered_map<uint32_t, std::vector<size_t>> children;
    std::unordered_map<uint32_t, size_t> by_pid;
    children.reserve(rows.size());
    by_pid.reserve(rows.size());
    for (size_t i = 0; i < rows.size(); ++i) {
        children[rows[i].ppid].push_back(i);
        by_pid[rows[i].pid] = i; // a later duplicate wins
    }
    std::vector<ProcessRow> out;
    std::unordered_set<uint32_t> visited;
    std::deque<uint32_t> queue;
    for (uint32_t seed : seeds) {
        if (!visited.insert(seed).second) continue;
        if (auto it = by_pid.find(seed); it != by_pid.end()) out.push_back(rows[it->second]);
        queue.push_back(seed);
    }
    while (!queue.empty()) {
        uint32_t pid = queue.front();
        queue.pop_front();
        auto it = children.find(pid);
        if (it == children.end()) continue;
        for (size_t idx : it->second) {
            const ProcessRow &row = rows[idx];
            if (!visited.insert(row.pid).second) continue;
            out.push_back(row);
            queue.push_back(row.pid);
        }
    }
    return out;
}

std::vector<ProcessRow> table_best_effort() {
    std::vector<ProcessRow> rows;
    auto table = platform::proc::read_table(true);
    if (!table) return rows;
    rows.reserve(table->size());
    for (const auto &p : *table)
        rows.push_back({static_cast<uint32_t>(p.stat.pid), static_cast<uint32_t>(p.stat.ppid),
                        static_cast<uint32_t>(p.stat.pgrp)});
    return rows;
}

ListResult list(uint32_t root) {
    // Numbered as this process's pid namespace numbers them, whichever
    // namespace /proc shows: the root is this namespace's number.
    auto table = platform::proc::read_table(false);
    if (!table) return ListFailure::os(table.error());
    std::vector<ProcessRow> rows;
    rows.reserve(table->size());
    // Where /proc shows an ancestor namespace, a process's files are found
    // under the number it lists it by.
    std::unordered_map<uint32_t, int32_t> listed_as;
    for (const auto &p : *table) {
        // A process whose first thread alone has ended runs on.
        if (!p.stat.running() || p.stat.pid <= 0) continue;
        rows.push_back({static_cast<uint32_t>(p.stat.pid), static_cast<uint32_t>(p.stat.ppid),
                        static_cast<uint32_t>(p.stat.pgrp)});
        if (p.listed != p.stat.pid) listed_as.emplace(static_cast<uint32_t>(p.stat.pid), p.listed);
    }

    std::vector<uint32_t> seeds{root};
    for (const ProcessRow &row : rows)
        if (row.pgid == root && row.pid != root) seeds.push_back(row.pid);
    std::vector<ProcessRow> reached = reach(rows, seeds);

    const uint32_t self = static_cast<uint32_t>(::getpid());
    std::erase_if(reached, [&](const ProcessRow &r) { return r.pid == self; });
    if (reached.size() > kMaxRows) return ListFailure::too_large(reached.size());

    std::vector<ListedProcess> out;
    out.reserve(reached.size());
    uint64_t total = 0;
    for (const ProcessRow &row : reached) {
        const auto listed = listed_as.find(row.pid);
        std::string args = command_line_bounded(
            listed == listed_as.end() ? row.pid : static_cast<uint32_t>(listed->second),
            kMaxArgBytes);
        if (args.size() > kMaxArgBytes) args.clear();
        total += args.size();
        out.push_back({row.pid, row.ppid, row.pgid, std::move(args)});
    }
    if (total > kMaxTotalArgBytes) return ListFailure::too_large(total);
    return out;
}

} // namespace process_list
