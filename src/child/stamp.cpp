#include "child/stamp.h"

#include "base/utf8.h"
#include "platform/fs.h"
#include "protocol/json_write.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace child {

std::mutex STAMP_WRITES;
uint64_t STAMP_WRITE_COUNTER = 0;

namespace {

void member_key(std::string &out, std::string_view key, bool first) {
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

// The temporary is created fresh: whatever stands at its name (a leftover
// of an earlier life, or a symbolic link planted there) is unlinked, which
// never follows a link, and the file is opened with O_EXCL|O_NOFOLLOW, so
// the text can only land in a new file in this directory. Errors keep the
// plain OS text, which is what a failed spawn reports.
error::Result<int> open_temporary(const std::string &path) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return error::Error::last_os_error();
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return error::Error::last_os_error();
    // The umask may have taken bits away; the mode is exactly 0600.
    if (::fchmod(fd, 0600) != 0) {
        int e = errno;
        ::close(fd);
        return error::Error::from_errno(e);
    }
    return fd;
}

error::Status write_replace(const std::string &temp, const std::string &final_path,
                            const std::string &text) {
    auto opened = open_temporary(temp);
    if (!opened) return opened.error();
    platform::fs::Fd fd(*opened);
    if (auto s = platform::fs::write_all(fd.get(), text); !s) return s;
    if (auto s = platform::fs::sync_fd(fd.get()); !s) return s;
    if (::close(fd.release()) != 0) return error::Error::last_os_error();
    if (::rename(temp.c_str(), final_path.c_str()) != 0) return error::Error::last_os_error();
    return platform::fs::sync_parent_dir(final_path);
}

} // namespace

std::string stamp_text(const proto::ProcessIdentity &identity, std::string_view socket_path,
                       const std::optional<proto::AgentExit> &exit, bool paused) {
    std::string out;
    out.reserve(160 + identity.start_identity.size() + socket_path.size());
    out.append("{\n");
    member_key(out, "agentPid", true);
    json_write::append_u64(out, identity.pid);
    member_key(out, "agentStartIdentity", false);
    string_value(out, identity.start_identity);
    member_key(out, "socketPath", false);
    if (utf8::valid(socket_path)) {
        string_value(out, socket_path);
    } else {
        string_value(out, utf8::decode_lossy(socket_path));
    }
    member_key(out, "dorvaneVersion", false);
    string_value(out, kDorvaneVersion);
    if (exit && exit->code) {
        member_key(out, "exitCode", false);
        json_write::append_i64(out, *exit->code);
    }
    if (exit && exit->signal) {
        member_key(out, "exitSignal", false);
        json_write::append_i64(out, *exit->signal);
    }
    member_key(out, "paused", false);
    out.append(paused ? "true" : "false");
    out.append("\n}");
    return out;
}

error::Status write_stamp(std::string_view dir, const proto::ProcessIdentity &identity,
                          std::string_view socket_path, const std::optional<proto::AgentExit> &exit,
                          bool paused) {
    std::string text = stamp_text(identity, socket_path, exit, paused);
    std::scoped_lock lock(STAMP_WRITES);
    uint64_t n = STAMP_WRITE_COUNTER++;
    std::string name(kStampFileName);
    name.push_back('.');
    json_write::append_u64(name, identity.pid);
    name.push_back('.');
    json_write::append_u64(name, n);
    name.append(".tmp");
    std::string temp = platform::fs::join_path(dir, name);
    auto status = write_replace(temp, platform::fs::join_path(dir, kStampFileName), text);
    if (!status) ::unlink(temp.c_str());
    return status;
}

} // namespace child
