#pragma once
// The fuzz input as a file the readers can open by path, kept in memory.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

inline std::string fuzzFile(const uint8_t* data, size_t size) {
    static int fd = [] {
        std::freopen("/dev/null", "w", stdout);  // the readers log every success
        return ::memfd_create("fuzz", MFD_CLOEXEC);
    }();
    if (fd < 0 || ::ftruncate(fd, 0) != 0) __builtin_trap();
    for (size_t off = 0; off < size;) {
        ssize_t n = ::pwrite(fd, data + off, size - off, off_t(off));
        if (n <= 0) __builtin_trap();
        off += size_t(n);
    }
    return "/proc/self/fd/" + std::to_string(fd);
}
