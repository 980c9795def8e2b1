// File, temporary-file and shared-memory media.
//
// A program names what the terminal reads, so nothing here may hang, read a
// device or a kernel interface, or delete anything but a temporary file
// whose own real path passed the checks, and only while that path still
// names it. Paths are resolved before anything is opened; the opened
// file must be a regular file whose own real path is still the resolved
// one; shared-memory objects are opened without waiting and copied with
// positional reads, so a writer that shrinks its object cannot fault us.
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string.h>
#include <sys/mman.h>

#include "kitty/graphics_load.h"
#include "kitty/graphics_response.h"
#include "lib/log.h"
#include "lib/tinyio.h"

namespace terminal::kitty::graphics_image {

namespace {

namespace posix = lib::tinyio::posix;
using graphics_command::Format;
using graphics_command::Medium;
using graphics_command::Transmission;

namespace warning = graphics_command::warning;
constexpr std::string_view kMediaScope = graphics_command::kLogScope;

std::string_view asText(std::span<const uint8_t> b) {
    return {reinterpret_cast<const char *>(b.data()), b.size()};
}

void warn(std::string_view text) {
    terminal::log::emit(terminal::log::Level::warn, kMediaScope,
                        [&](terminal::log::Message &m) { m.text(text); });
}

void warnError(std::string_view text, lib::Error e) {
    terminal::log::emit(terminal::log::Level::warn, kMediaScope, [&](terminal::log::Message &m) {
        m.text(text).text("error.").text(lib::errorName(e));
    });
}

// "unable to ... shared memory " name ": " and the errno's symbolic name.
void warnShm(std::string_view what, std::string_view name, int err) {
    terminal::log::emit(terminal::log::Level::warn, kMediaScope, [&](terminal::log::Message &m) {
        const char *sym = strerrorname_np(err);
        m.text(what).text(name).text(": ").text(sym ? sym : "unknown");
    });
}

void warnShmError(std::string_view what, std::string_view name, lib::Error e) {
    terminal::log::emit(terminal::log::Level::warn, kMediaScope, [&](terminal::log::Message &m) {
        m.text(what).text(name).text(": error.").text(lib::errorName(e));
    });
}

std::string_view kindName(posix::Stat::Kind k) {
    using K = posix::Stat::Kind;
    switch (k) {
    case K::BlockDevice:
        return "block_device";
    case K::CharacterDevice:
        return "character_device";
    case K::Directory:
        return "directory";
    case K::NamedPipe:
        return "named_pipe";
    case K::SymLink:
        return "sym_link";
    case K::File:
        return "file";
    case K::UnixDomainSocket:
        return "unix_domain_socket";
    case K::Unknown:
        return "unknown";
    }
    return "unknown";
}

bool startsWith(std::string_view s, std::string_view prefix) {
    return s.size() >= prefix.size() && s.compare(0, prefix.size(), prefix) == 0;
}

// `path` equals `dir` or lies below it: the prefix is followed by "/" or
// itself ends in "/". An empty directory contains nothing.
bool isWithin(std::string_view path, std::string_view dir) {
    if (dir.empty() || !startsWith(path, dir)) return false;
    return path.size() == dir.size() || dir.back() == '/' || path[dir.size()] == '/';
}

// Kernel interfaces and devices are never image files; shared memory is.
bool isRefusedRealPath(std::string_view real) {
    if (startsWith(real, "/proc/") || startsWith(real, "/sys/")) return true;
    return startsWith(real, "/dev/") && !startsWith(real, "/dev/shm/");
}

bool inTemporaryDirectory(std::string_view real, const MediaOptions &o) {
    for (std::string_view dir : {"/tmp", "/dev/shm", "/private/tmp"})
        if (isWithin(real, dir)) return true;
    if (!o.has_temp_dir || o.temp_dir_len == 0) return false;
    const std::string_view dir(reinterpret_cast<const char *>(o.temp_dir), o.temp_dir_len);
    if (isWithin(real, dir)) return true;
    char resolved[kMaxPathBytes];
    auto n = posix::dirRealPathFile(posix::cwd(), dir, resolved);
    return n.ok() && isWithin(real, std::string_view(resolved, n.value()));
}

// Reads exactly `length` bytes at `offset` onto the end of `data`; a file
// that ends sooner fails EndOfStream. Nothing is kept on failure.
lib::Status readExactly(const lib::allocator::Allocator &alloc, lib::Fd fd, uint64_t offset,
                        uint64_t length, ByteList &data) {
    if (length > kMaxDataBytes || data.len + length > kMaxDataBytes) return lib::Error::InvalidData;
    if (auto st = data.ensureUnused(alloc, static_cast<size_t>(length)); !st) return st;
    uint64_t done = 0;
    while (done < length) {
        std::span<uint8_t> buf(data.ptr + data.len + done, static_cast<size_t>(length - done));
        auto r =
            posix::fileReadPositional(fd, std::span<std::span<uint8_t>>(&buf, 1), offset + done);
        if (!r) return r.error();
        if (r.value() == 0) return lib::Error::EndOfStream;
        done += r.value();
    }
    data.len += static_cast<size_t>(length);
    return {};
}

// A temporary file's real path lies in a temporary directory and carries the
// marker; the error names the first rule broken.
lib::Status checkTemporaryPath(std::string_view real, const MediaOptions &o) {
    if (!inTemporaryDirectory(real, o)) return lib::Error::TemporaryFileNotInTempDir;
    if (real.find(kTemporaryFileMarker) == std::string_view::npos)
        return lib::Error::TemporaryFileNotNamedCorrectly;
    return {};
}

// Deletes the temporary file at its verified real path, only while that
// path still names the file whose identity was taken.
void deleteTemporaryFile(std::string_view real, const lib::Result<posix::Stat> &identity) {
    if (!identity) {
        warnError(warning::kDeleteTemporary, identity.error());
        return;
    }
    auto now = posix::dirStatFileNoFollow(posix::cwd(), real);
    if (!now) {
        warnError(warning::kDeleteTemporary, now.error());
        return;
    }
    const posix::Stat &was = identity.value();
    if (now->device != was.device || now->inode != was.inode) {
        warnError(warning::kDeleteTemporary, lib::Error::FileNotFound);
        return;
    }
    if (auto st = posix::dirDeleteFile(posix::cwd(), real); !st)
        warnError(warning::kDeleteTemporary, st.error());
}

// Steps after the file was verified: only a regular file is read, and never
// more than it holds past the offset is allocated.
lib::Status readOpenedFile(const lib::allocator::Allocator &alloc, lib::Fd file,
                           const posix::Stat &st, uint32_t size, uint32_t offset, ByteList &data) {
    if (st.kind != posix::Stat::Kind::File) {
        terminal::log::emit(terminal::log::Level::warn, kMediaScope,
                            [&](terminal::log::Message &m) {
                                m.text(warning::kNotRegular).text(kindName(st.kind));
                            });
        return lib::Error::InvalidData;
    }
    const uint64_t available = st.size > offset ? st.size - offset : 0;
    uint64_t length;
    if (size != 0) {
        if (size > kMaxDataBytes) return lib::Error::InvalidData;
        if (size > available) {
            warnError(warning::kReadFile, lib::Error::EndOfStream);
            return lib::Error::InvalidData;
        }
        length = size;
    } else {
        if (available > kMaxDataBytes) return lib::Error::InvalidData;
        length = available;
    }
    if (auto r = readExactly(alloc, file, offset, length, data); !r) {
        warnError(warning::kReadFile, r.error());
        return r.error() == lib::Error::OutOfMemory ? lib::Error::OutOfMemory
                                                    : lib::Error::InvalidData;
    }
    return {};
}

} // namespace

lib::Status readFile(const lib::allocator::Allocator &alloc, std::span<const uint8_t> path,
                     bool temporary, const MediaOptions &options, uint32_t size, uint32_t offset,
                     ByteList &data) {
    // Resolve first: what is opened is the resolved path, never a name a
    // link could redirect after the checks.
    char real_buf[kMaxPathBytes];
    auto real_len = posix::dirRealPathFile(posix::cwd(), asText(path), real_buf);
    if (!real_len) {
        warnError(warning::kValidatePath, real_len.error());
        return lib::Error::InvalidData;
    }
    const std::string_view real(real_buf, real_len.value());
    if (isRefusedRealPath(real)) {
        warnError(warning::kValidatePath, lib::Error::AccessDenied);
        return lib::Error::InvalidData;
    }
    if (temporary) {
        if (auto st = checkTemporaryPath(real, options); !st) return st;
    }
    // The file the checks were made on: it stands in for the opened file's
    // identity when that cannot be asked, so a failed stat still lets the
    // file be removed, and only while the verified path still names it.
    lib::Result<posix::Stat> checked = lib::Error::FileNotFound;
    if (temporary) checked = posix::dirStatFileNoFollow(posix::cwd(), real);

    posix::OpenOptions open_options;
    open_options.follow_symlinks = false;
    open_options.nonblocking = true;
    open_options.allow_directory = true;
    auto fd = posix::dirOpenFile(posix::cwd(), real, open_options);
    if (!fd) {
        warnError(warning::kOpenFile, fd.error());
        return lib::Error::InvalidData;
    }
    const lib::Fd file = fd.value();
    // Once the opened file's own real path passed the checks, a temporary
    // file is removed from there whatever fails later.
    char opened_buf[kMaxPathBytes];
    std::string_view opened_path;
    bool remove = false;
    lib::Result<posix::Stat> identity = lib::Error::FileNotFound;
    lib::Status result = [&]() -> lib::Status {
        auto opened_len = posix::realPathFd(file, opened_buf);
        if (!opened_len) {
            warnError(warning::kValidatePath, opened_len.error());
            return lib::Error::InvalidData;
        }
        opened_path = std::string_view(opened_buf, opened_len.value());
        remove = temporary && (opened_path == real || (!isRefusedRealPath(opened_path) &&
                                                       checkTemporaryPath(opened_path, options)));
        auto st = posix::fileStat(file);
        identity = st ? st : checked;
        // The file opened must be the one resolved: a component swapped for
        // a link in between, or a rename, shows as another real path. That
        // file is not read.
        if (opened_path != real) {
            warnError(warning::kValidatePath, lib::Error::AccessDenied);
            return lib::Error::InvalidData;
        }
        if (!st) {
            warnError(warning::kStatFile, st.error());
            return lib::Error::InvalidData;
        }
        return readOpenedFile(alloc, file, st.value(), size, offset, data);
    }();
    posix::fileClose(std::span<const lib::Fd>(&file, 1));
    if (remove) deleteTemporaryFile(opened_path, identity);
    return result;
}

lib::Result<ByteRange> sharedMemoryRange(const Transmission &t, uint64_t object_size) {
    uint64_t expected = 0;
    if (t.format != Format::png) {
        if (t.width > kMaxDimension || t.height > kMaxDimension)
            return lib::Error::DimensionsTooLarge;
        expected = uint64_t{t.width} * t.height * graphics_command::bytesPerPixel(t.format);
    }
    if (t.offset > object_size) return lib::Error::InvalidData;
    const uint64_t available = object_size - t.offset;
    uint64_t length;
    if (t.size != 0)
        length = t.size;
    else if (t.compression != graphics_command::Compression::none || t.format == Format::png)
        length = available;
    else
        length = expected;
    if (length > kMaxDataBytes || length > available) return lib::Error::InvalidData;
    return ByteRange{t.offset, length};
}

lib::Status readSharedMemory(const lib::allocator::Allocator &alloc, std::span<const uint8_t> name,
                             const Transmission &t, ByteList &data) {
    const std::string_view text = asText(name);
    if (name.empty() || name.size() > kMaxSharedMemoryNameBytes || text == "/" ||
        text.find('\0') != std::string_view::npos) {
        warn(warning::kInvalidShmName);
        return lib::Error::InvalidData;
    }
    char cname[kMaxSharedMemoryNameBytes + 1];
    std::memcpy(cname, name.data(), name.size());
    cname[name.size()] = '\0';

    // Non-blocking: a FIFO placed under the name must not stall the terminal.
    const int fd = ::shm_open(cname, O_RDONLY | O_NONBLOCK, 0);
    if (fd < 0) {
        warnShm(warning::kOpenShm, text, errno);
        return lib::Error::InvalidData;
    }
    lib::Status result = [&]() -> lib::Status {
        auto st = posix::fileStat(fd);
        if (!st) {
            warnShmError(warning::kStatShm, text, st.error());
            return lib::Error::InvalidData;
        }
        if (st->kind != posix::Stat::Kind::File) {
            terminal::log::emit(terminal::log::Level::warn, kMediaScope,
                                [&](terminal::log::Message &m) {
                                    m.text(warning::kNotRegular).text(kindName(st->kind));
                                });
            return lib::Error::InvalidData;
        }
        if (st->size == 0) return lib::Error::InvalidData;
        auto range = sharedMemoryRange(t, st->size);
        if (!range) return range.error();
        // Positional reads, not a mapping: an object its writer shrinks
        // after the size was taken ends the read early instead of faulting.
        if (auto r = readExactly(alloc, fd, range->offset, range->length, data); !r) {
            warnShmError(warning::kMmapShm, text, r.error());
            return r.error() == lib::Error::OutOfMemory ? lib::Error::OutOfMemory
                                                        : lib::Error::InvalidData;
        }
        return {};
    }();
    posix::fileClose(std::span<const lib::Fd>(&fd, 1));
    ::shm_unlink(cname);
    return result;
}

lib::Status readMedium(const lib::allocator::Allocator &alloc, const Transmission &t,
                       std::span<const uint8_t> name, const MediaOptions &options, ByteList &data) {
    if (t.unrecognised_format) return lib::Error::UnsupportedFormat;
    if (t.medium == Medium::direct) return addData(alloc, data, name);
    // No png decoder is built in: png by any medium but the direct one is an
    // unsupported medium (the direct medium refuses it as a format).
    if (t.format == Format::png) return lib::Error::UnsupportedMedium;
    if ((t.medium == Medium::file && !options.file) ||
        (t.medium == Medium::temporary_file && !options.has_temp_dir) ||
        (t.medium == Medium::shared_memory && !options.shared_memory))
        return lib::Error::UnsupportedMedium;
    if (asText(name).find('\0') != std::string_view::npos) {
        warn(warning::kInvalidPath);
        return lib::Error::InvalidData;
    }
    if (t.medium == Medium::shared_memory) return readSharedMemory(alloc, name, t, data);
    return readFile(alloc, name, t.medium == Medium::temporary_file, options, t.size, t.offset,
                    data);
}

} // namespace terminal::kitty::graphics_image
