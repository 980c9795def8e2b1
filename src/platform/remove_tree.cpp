/*
 * Deletes a directory tree depth first, carrying on past failures and reporting the first one.
 * remove_dir_tree vets the path, opens the directory and hands the descriptor to empty_dir, which
 * recurses into subdirectories and unlinks each one after its contents. The top directory goes
 * last, by path. Errors from each level pass through keep_first, so a root cause found deep down
 * outlives the "not empty" failures it brings about in the parents.
 */
#include "platform/remove_tree.h"

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

namespace {

// Deep enough for any log directory; bounds the descriptors held open.
constexpr int kMaxDepth = 64;

void keep_first(error::Status &first, error::Status s) {
    if (first && !s) first = std::move(s);
}

// Empties the directory open as `dir_fd` (which this function closes).
error::Status empty_dir(int dir_fd, int depth) {
    DIR *d = ::fdopendir(dir_fd);
    if (!d) {
        int e = errno;
        ::close(dir_fd);
        return error::Error::from_errno(e);
    }
    error::Status first;
    for (;;) {
        // readdir returns null both at the end and on failure; only errno, cleared beforehand,
        // tells them apart.
        errno = 0;
        dirent *ent = ::readdir(d);
        if (!ent) {
            if (errno != 0) keep_first(first, error::Error::last_os_error());
            break;
        }
        const char *name = ent->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
        struct stat st {};
        if (::fstatat(::dirfd(d), name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            // An entry that is already gone is the result wanted, so ENOENT is no error.
            if (errno != ENOENT) keep_first(first, error::Error::last_os_error());
            continue;
        }
        if (S_ISDIR(st.st_mode)) {
            // The top directory has depth 1 and each open level holds one descriptor, so at most
            // 64 are open; a subdirectory found at depth 64 stays, reported as ELOOP.
            if (depth >= kMaxDepth) {
                keep_first(first, error::Error::from_errno(ELOOP));
                continue;
            }
            int child = ::openat(::dirfd(d), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (child < 0) {
                keep_first(first, error::Error::last_os_error());
                continue;
            }
            keep_first(first, empty_dir(child, depth + 1));
            if (::unlinkat(::dirfd(d), name, AT_REMOVEDIR) != 0 && errno != ENOENT)
                keep_first(first, error::Error::last_os_error());
        } else if (::unlinkat(::dirfd(d), name, 0) != 0 && errno != ENOENT) {
            keep_first(first, error::Error::last_os_error());
        }
    }
    ::closedir(d);
    return first;
}

} // namespace

error::Status remove_dir_tree(const std::string &path) {
    if (path.empty()) return error::Error::from_errno(ENOENT);
    if (std::filesystem::path(path).lexically_normal() == "/")
        return error::invalid_input("refusing to remove the root directory");
    struct stat st {
    }, root{};
    if (::lstat(path.c_str(), &st) != 0) return error::Error::last_os_error();
    if (!S_ISDIR(st.st_mode)) return error::Error::from_errno(ENOTDIR);
    // Catches spellings the text comparison misses: "../.." from /usr/bin normalizes to itself,
    // yet has the device and inode of "/".
    if (::stat("/", &root) == 0 && root.st_dev == st.st_dev && root.st_ino == st.st_ino)
        return error::invalid_input("refusing to remove the root directory");
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return error::Error::last_os_error();
    // The directory opened must be the one examined.
    struct stat opened {};
    if (::fstat(fd, &opened) != 0 || opened.st_dev != st.st_dev || opened.st_ino != st.st_ino) {
        ::close(fd);
        return error::Error::from_errno(ESTALE);
    }
    error::Status first = empty_dir(fd, 1);
    if (::rmdir(path.c_str()) != 0) keep_first(first, error::Error::last_os_error());
    return first;
}

} // namespace platform
