#pragma once
// The daemon's command-line options.

#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace server {

inline constexpr std::string_view kUsage =
    "\nusage: velmar-dorvane --socket <path> --log-dir <dir> [--max-detached-ms <milliseconds>] "
    "[--no-mcp] [--detached-clock] [--hangup-on-stop] [--ready-stdout] [--pool]\n";

// The longest detached lifetime: 30 days.
inline constexpr uint64_t kMaxDetachedMs = 2'592'000'000;

struct Args {
    std::string socket_path;
    std::string log_dir;
    std::optional<std::chrono::milliseconds> max_detached;
    bool mcp = true;
    bool detached_clock = false;
    bool hangup_on_stop = false;
    bool ready_stdout = false;
    bool pool = false;
};

// Parses the arguments after the program name. An error is the text to
// print before kUsage.
[[nodiscard]] std::variant<Args, std::string> parse_args(std::span<const std::string> args);

// One optional "+" then decimal digits fitting 64 bits; nothing else.
[[nodiscard]] std::optional<uint64_t> parse_decimal_u64(std::string_view text);

} // namespace server
