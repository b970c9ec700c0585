#include "core/fsutil.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace zl {

std::string errnoText(int err) {
    return std::strerror(err);
}

bool pathExists(const std::string& path) {
    // stat follows symbolic links, so a link whose target is gone counts as absent.
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

bool isDirectory(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

Status mkdirAll(const std::string& dir, mode_t mode) {
    // Normalising is purely textual: "a/b/../c" becomes "a/c", and b is not created.
    std::filesystem::path p = std::filesystem::path(dir).lexically_normal();
    std::filesystem::path cur;
    for (const auto& part : p) {
        cur /= part;
        // The root needs no mkdir, and a trailing slash yields an empty last part.
        if (part.empty() || part == "/") continue;
        struct stat st {};
        if (::stat(cur.c_str(), &st) == 0) {
            if (!S_ISDIR(st.st_mode)) return Error("mkdir " + cur.string() + ": not a directory");
            continue;
        }
        // EEXIST is accepted because another process may create the folder between stat and mkdir.
        if (::mkdir(cur.c_str(), mode) != 0 && errno != EEXIST)
            return Error("mkdir " + cur.string() + ": " + errnoText(errno));
    }
    return std::nullopt;
}

int writeAllFd(int fd, std::string_view data) {
    size_t off = 0;
    while (off < data.size()) {
        ssize_t n = ::write(fd, data.data() + off, data.size() - off);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno;
        // A write that makes no progress would otherwise loop forever.
        if (n == 0) return EIO;
        off += size_t(n);
    }
    return 0;
}

Status writeWholeFile(const std::string& path, std::string_view data, mode_t mode) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) return Error("open " + path + ": " + errnoText(errno));
    // The error code is carried in e because the close that follows may overwrite errno.
    if (int e = writeAllFd(fd, data)) {
        ::close(fd);
        return Error("write " + path + ": " + errnoText(e));
    }
    if (::close(fd) != 0) return Error("close " + path + ": " + errnoText(errno));
    return std::nullopt;
}

Status atomicWriteFile(const std::string& path, const std::string& data, mode_t mode,
                       const RenameFn& renameFn) {
    std::string tmp = path + ".tmp";
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) return Error("open " + tmp + ": " + errnoText(errno));
    // A ".tmp" left by an earlier run keeps its own mode through O_TRUNC: set ours.
    if (::fchmod(fd, mode) != 0) {
        int e = errno;
        ::close(fd);
        ::unlink(tmp.c_str());
        return Error("write " + tmp + ": " + errnoText(e));
    }
    if (int e = writeAllFd(fd, data)) {
        ::close(fd);
        ::unlink(tmp.c_str());
        return Error("write " + tmp + ": " + errnoText(e));
    }
    if (::fsync(fd) != 0 || ::close(fd) != 0) {
        int e = errno;
        ::unlink(tmp.c_str());
        return Error("write " + tmp + ": " + errnoText(e));
    }
    int rc =
        renameFn ? renameFn(tmp.c_str(), path.c_str()) : std::rename(tmp.c_str(), path.c_str());
    if (rc != 0) {
        int e = errno;
        ::unlink(tmp.c_str());
        return Error("rename " + tmp + " " + path + ": " + errnoText(e));
    }
    return std::nullopt;
}

int openRegularFile(const std::string& path, std::string& err) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        err = "open " + path + ": " + errnoText(errno);
        return -1;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        err = "open " + path + ": 不是普通文件";
        return -1;
    }
    int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    return fd;
}

Result<std::string> readFileLimited(const std::string& path, size_t maxBytes) {
    std::string err;
    int fd = openRegularFile(path, err);
    if (fd < 0) return Error(err);
    std::string out;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            int e = errno;
            ::close(fd);
            return Error("read " + path + ": " + errnoText(e));
        }
        if (n == 0) break;
        if (out.size() + size_t(n) > maxBytes) {
            ::close(fd);
            return Error("read " + path + ": file too large");
        }
        out.append(buf, size_t(n));
    }
    ::close(fd);
    return out;
}

std::string tempDir() {
    const char* t = std::getenv("TMPDIR");
    if (!t || !*t) return "/tmp";
    return t;
}

}  // namespace zl
