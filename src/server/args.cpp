/*
 * Turns the argument list into an Args value or the text of the first error met. One pass reads
 * the options, and the checks that span several of them wait until it ends, so they hold whatever
 * order the options came in.
 */
#include "server/args.h"

namespace server {

std::optional<uint64_t> parse_decimal_u64(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    uint64_t v = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const uint64_t d = static_cast<uint64_t>(c - '0');
        // Tested before multiplying, because unsigned arithmetic would wrap silently. With v at
        // 1844674407370955161 a digit 5 still fits and gives UINT64_MAX, while a 6 lowers the
        // limit to 1844674407370955160 and is refused.
        if (v > (UINT64_MAX - d) / 10) return std::nullopt;
        v = v * 10 + d;
    }
    return v;
}

std::variant<Args, std::string> parse_args(std::span<const std::string> args) {
    Args out;
    std::optional<std::string> socket_path;
    std::optional<std::string> log_dir;
    bool no_mcp = false;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string &a = args[i];
        // The next argument counts as a value whatever it looks like: "--socket --pool" makes
        // "--pool" the path and leaves pool mode off.
        const bool has_value = i + 1 < args.size();
        if (a == "--socket") {
            if (!has_value) return std::string("--socket needs a value");
            socket_path = args[++i];
        } else if (a == "--log-dir") {
            if (!has_value) return std::string("--log-dir needs a value");
            log_dir = args[++i];
        } else if (a == "--max-detached-ms") {
            // A repeat is an error here, whereas for the two paths the last one given wins.
            if (out.max_detached)
                return std::string("--max-detached-ms may only be specified once");
            if (!has_value) return std::string("--max-detached-ms needs a value");
            const auto ms = parse_decimal_u64(args[++i]);
            if (!ms)
                return std::string(
                    "--max-detached-ms must be a positive integer number of milliseconds");
            // Zero parses as a number, so it is this check that refuses it.
            if (*ms < 1 || *ms > kMaxDetachedMs)
                return std::string("--max-detached-ms must be between 1 and 2592000000");
            out.max_detached = std::chrono::milliseconds(*ms);
        } else if (a == "--no-mcp") {
            no_mcp = true;
        } else if (a == "--detached-clock") {
            out.detached_clock = true;
        } else if (a == "--hangup-on-stop") {
            out.hangup_on_stop = true;
        } else if (a == "--ready-stdout") {
            out.ready_stdout = true;
        } else if (a == "--pool") {
            out.pool = true;
        } else {
            return "unknown argument: " + a;
        }
    }
    out.mcp = !no_mcp;
    if (out.pool) {
        if (out.max_detached || out.detached_clock || out.hangup_on_stop)
            return std::string("--pool cannot be combined with --max-detached-ms, "
                               "--detached-clock or --hangup-on-stop");
        // A pooled daemon never runs an MCP forwarder.
        out.mcp = false;
    }
    // Tests presence only: an empty string given as the path passes.
    if (!socket_path) return std::string("--socket is required");
    if (!log_dir) return std::string("--log-dir is required");
    out.socket_path = std::move(*socket_path);
    out.log_dir = std::move(*log_dir);
    return out;
}

} // namespace server
