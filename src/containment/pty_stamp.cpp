/*
 * Renders the stamp of a PTY agent as JSON and swaps it into place. `write_pty_stamp` has
 * `pty_stamp_text` build the whole text before it takes the shared lock, then writes a temporary
 * file and renames it. An exit, when given, adds members to the text and makes the write durable.
 */
#include "containment/pty_stamp.h"

#include "base/utf8.h"
#include "child/stamp.h"
#include "platform/fs.h"
#include "protocol/json_write.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace containment {

namespace {

// The separator goes before each member except the first, so optional members can be left out
// without a stray comma. The caller appends the value next.
void member(std::string &out, std::string_view key, bool first) {
    if (!first) out.append(",\n");
    out.append("  \"");
    json_write::escape_into(out, key);
    out.append("\": ");
}

void string_value(std::string &out, std::string_view s) {
    out.push_back('"');
    json_write::escape_into(out, s);
    out.push_back('"');
}

} // namespace

std::string pty_stamp_text(const proto::ProcessIdentity &agent, std::string_view socket_path,
                           const std::optional<pty::PtyExit> &exit) {
    std::string out;
    out.reserve(192 + agent.start_identity.size() + socket_path.size());
    out.append("{\n");
    member(out, "agentPid", true);
    json_write::append_u64(out, agent.pid);
    member(out, "agentStartIdentity", false);
    string_value(out, agent.start_identity);
    member(out, "socketPath", false);
    // A path may hold arbitrary bytes, but JSON text must be valid Unicode.
    if (utf8::valid(socket_path))
        string_value(out, socket_path);
    else
        string_value(out, utf8::decode_lossy(socket_path));
    member(out, "dorvaneVersion", false);
    string_value(out, child::kDorvaneVersion);
    // A code past the signed range is no exit code (a death by signal).
    if (exit && static_cast<int32_t>(exit->code) >= 0) {
        // Code 3 is written as 3; 4294967295 reads as -1 and leaves the member out.
        member(out, "exitCode", false);
        json_write::append_u64(out, exit->code);
    }
    if (exit && exit->signal) {
        member(out, "ptyExitSignal", false);
        string_value(out, *exit->signal);
    }
    member(out, "paused", false);
    out.append("false");
    member(out, "mode", false);
    string_value(out, "pty");
    out.append("\n}");
    return out;
}

error::Status write_pty_stamp(const std::string &log_dir, std::string_view socket_path,
                              const proto::ProcessIdentity &agent,
                              const std::optional<pty::PtyExit> &exit) {
    const std::string text = pty_stamp_text(agent, socket_path, exit);
    std::string name(child::kStampFileName);
    name.push_back('.');
    // Pid 4242 gives "stamp.json.4242.pty.tmp". It sits beside the stamp because a rename cannot
    // cross file systems.
    json_write::append_u64(name, agent.pid);
    name.append(kPtyStampTempSuffix);
    const std::string temp = platform::fs::join_path(log_dir, name);
    const std::string final_path = platform::fs::join_path(log_dir, child::kStampFileName);

    // Held until after the rename, since both writes for one pid use the same temporary name.
    std::scoped_lock lock(child::STAMP_WRITES);
    // O_NOFOLLOW: a link planted at the temporary name never redirects the
    // write.
    platform::fs::Fd fd(
        ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) return error::Error::last_os_error();
    // Also corrects a file left over with other bits.
    if (::fchmod(fd.get(), 0600) != 0) return error::Error::last_os_error();
    if (auto s = platform::fs::write_all(fd.get(), text); !s) return s;
    if (exit) {
        // Data is synced before the rename, so a crash cannot leave the final name on a file whose
        // contents never reached the disk.
        if (auto s = platform::fs::sync_fd(fd.get()); !s) return s;
    }
    if (::close(fd.release()) != 0) return error::Error::last_os_error();
    if (::rename(temp.c_str(), final_path.c_str()) != 0) return error::Error::last_os_error();
    // The rename is a change to the directory, so it needs a sync of its own.
    if (exit) return platform::fs::sync_parent_dir(final_path);
    return {};
}

} // namespace containment
