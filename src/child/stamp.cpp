#include "child/stamp.h"

#include "child/utf8.h"
#include "json_write.h"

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

std::string join(std::string_view dir, std::string_view name) {
    std::string path(dir);
    if (path.empty() || path.back() != '/') path.push_back('/');
    path.append(name);
    return path;
}

error::Status write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return error::Error::last_os_error();
        }
        if (n == 0) return error::make(error::Kind::WriteZero, "failed to write whole buffer");
        text.remove_prefix(static_cast<size_t>(n));
    }
    return {};
}

// O_NOFOLLOW: a symbolic link planted at the temporary name is refused
// rather than followed. O_EXCL: the file is always one this write created;
// a leftover of an earlier daemon life with the same name is removed first
// (unlink never follows a link).
error::Result<int> open_temporary(const std::string &path) {
    int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    int fd = ::open(path.c_str(), flags, 0600);
    if (fd < 0 && errno == EEXIST) {
        if (::unlink(path.c_str()) != 0 && errno != ENOENT) return error::Error::last_os_error();
        fd = ::open(path.c_str(), flags, 0600);
    }
    if (fd < 0) return error::Error::last_os_error();
    // The mode is set explicitly: the process umask must not widen or
    // narrow it.
    if (::fchmod(fd, 0600) != 0) {
        int e = errno;
        ::close(fd);
        return error::Error::from_errno(e);
    }
    return fd;
}

error::Status fsync_retrying(int fd) {
    while (::fsync(fd) != 0) {
        if (errno == EINTR) continue;
        return error::Error::last_os_error();
    }
    return {};
}

error::Status sync_dir(std::string_view dir) {
    std::string d(dir.empty() ? std::string_view(".") : dir);
    int fd = ::open(d.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return error::Error::last_os_error();
    auto s = fsync_retrying(fd);
    ::close(fd);
    return s;
}

error::Status write_replace(std::string_view dir, const std::string &temp,
                            const std::string &text) {
    auto fd = open_temporary(temp);
    if (!fd) return fd.error();
    auto written = write_all(*fd, text);
    if (written) written = fsync_retrying(*fd);
    if (::close(*fd) != 0 && written) written = error::Error::last_os_error();
    if (!written) return written;
    std::string final_path = join(dir, kStampFileName);
    if (::rename(temp.c_str(), final_path.c_str()) != 0) return error::Error::last_os_error();
    return sync_dir(dir);
}

} // namespace

std::string stamp_text(const StampContents &c) {
    std::string out;
    out.reserve(160 + c.start_identity.size() + c.socket_path.size());
    out.append("{\n");
    member_key(out, "agentPid", true);
    json_write::append_u64(out, c.pid);
    member_key(out, "agentStartIdentity", false);
    string_value(out, c.start_identity);
    member_key(out, "socketPath", false);
    if (utf8::valid(c.socket_path)) {
        string_value(out, c.socket_path);
    } else {
        string_value(out, utf8::decode_lossy(c.socket_path));
    }
    member_key(out, "dorvaneVersion", false);
    string_value(out, kDorvaneVersion);
    if (c.exit && c.exit->code) {
        member_key(out, "exitCode", false);
        json_write::append_i64(out, *c.exit->code);
    }
    if (c.exit && c.exit->signal) {
        member_key(out, "exitSignal", false);
        json_write::append_i64(out, *c.exit->signal);
    }
    member_key(out, "paused", false);
    out.append(c.paused ? "true" : "false");
    out.append("\n}");
    return out;
}

error::Status write_stamp(std::string_view dir, const StampContents &contents) {
    std::string text = stamp_text(contents);
    std::scoped_lock lock(STAMP_WRITES);
    uint64_t n = STAMP_WRITE_COUNTER++;
    std::string name(kStampFileName);
    name.push_back('.');
    json_write::append_u64(name, contents.pid);
    name.push_back('.');
    json_write::append_u64(name, n);
    name.append(".tmp");
    std::string temp = join(dir, name);
    auto status = write_replace(dir, temp, text);
    if (!status) ::unlink(temp.c_str());
    return status;
}

} // namespace child
