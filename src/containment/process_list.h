#pragma once
// Which processes belong to an agent: every live process in the agent's
// process group and every live descendant of those, with parent, group and
// command line, within fixed limits. `reach` is also the step the hang-up
// uses to find descendants that left the agent's group.

#include "base/error.h"
#include "protocol/proto.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/system/result.hpp>

namespace process_list {

inline constexpr size_t kMaxRows = 4096;
inline constexpr size_t kMaxArgBytes = 32'768;
inline constexpr size_t kMaxTotalArgBytes = 1'048'576;

// One process of the table.
struct ProcessRow {
    uint32_t pid = 0;
    uint32_t ppid = 0;
    uint32_t pgid = 0;
    bool operator==(const ProcessRow &) const = default;
};

// One process of an answer. `pgid` is always present in rows built here.
using ListedProcess = proto::ListedProcess;

// Why a listing produced no rows: the process table could not be read, or
// the answer broke a limit (`count` is the row count or the byte total
// that went over).
struct ListFailure {
    enum class Kind { Os, TooLarge };
    Kind kind = Kind::Os;
    error::Error error;
    uint64_t count = 0;

    static ListFailure os(error::Error e) { return {Kind::Os, std::move(e), 0}; }
    static ListFailure too_large(uint64_t n) { return {Kind::TooLarge, {}, n}; }
};

[[noreturn]] void throw_exception_from_error(const ListFailure &f, const boost::source_location &);

using ListResult = boost::system::result<std::vector<ListedProcess>, ListFailure>;

// The agent's tree for the root pid (the root may already have exited:
// the members of its group are still listed). Zombies and this process are
// left out; vanishing processes are skipped.
[[nodiscard]] ListResult list(uint32_t root);

// The rows reachable from the seeds through parent links, breadth first,
// seeds in their order; each pid at most once. A seed without a row adds
// no row but its children are still found.
std::vector<ProcessRow> reach(std::span<const ProcessRow> rows, std::span<const uint32_t> seeds);

// The command line as one text: the arguments joined by single blanks,
// invalid UTF-8 replaced by U+FFFD. Empty when unreadable.
std::string command_line(uint32_t pid);

// The text of a raw argument area (arguments each ended by a NUL).
std::string join_arguments(std::string_view raw);

// Every process whose stat is readable, zombies included, in table order;
// processes that cannot be read are skipped. Numbered as this process's
// pid namespace numbers them, whichever namespace /proc shows (see
// platform::proc::read_table). Never fails (an unreadable table, or a
// /proc that cannot show this namespace, is empty).
std::vector<ProcessRow> table_best_effort();

// Appends `bytes` to `out`, each maximal invalid UTF-8 subsequence replaced
// by U+FFFD.
void append_utf8_lossy(std::string &out, std::string_view bytes);

} // namespace process_list
