/*
 * Walks a file's top-level boxes to tell how much of it is usable. Each step reads a box header,
 * notes the type and jumps by the size without reading the content, until a box runs past the end
 * of the file. What lies inside a box is not checked.
 */
#include "record/mp4_layout.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

namespace zl {
namespace {

uint32_t be32(const unsigned char* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

}  // namespace

mp4Layout readMp4Layout(const std::string& path) {
    mp4Layout l;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0) {
        if (fd >= 0) ::close(fd);
        l.size = -1;
        return l;
    }
    l.size = st.st_size;
    unsigned char head[16];
    l.mp4 = ::pread(fd, head, 8, 0) == 8 && std::memcmp(head + 4, "ftyp", 4) == 0;
    bool ftyp = false, moov = false, sawMedia = false;
    int64_t pos = 0;
    // Top-level boxes only: a bounded walk that stops at the first box the file cannot hold.
    for (int i = 0; l.mp4 && i < 1000000 && pos + 8 <= l.size; ++i) {
        if (::pread(fd, head, 16, pos) < 8) break;
        uint64_t size = be32(head);
        // A size of 1 means the real one is in the 64 bits after the type.
        if (size == 1) size = uint64_t(be32(head + 8)) << 32 | be32(head + 12);
        if (size == 0) size = uint64_t(l.size - pos);  // to the end of the file
        const char* type = reinterpret_cast<const char*>(head + 4);
        // Media cut short still holds frames up to the cut.
        if (std::memcmp(type, "mdat", 4) == 0 && size > 16 && l.size - pos > 16) l.media = true;
        if (size < 8 || size > uint64_t(l.size - pos)) break;
        bool isMedia = std::memcmp(type, "mdat", 4) == 0 || std::memcmp(type, "moof", 4) == 0;
        if (std::memcmp(type, "ftyp", 4) == 0) ftyp = true;
        if (std::memcmp(type, "moov", 4) == 0) moov = true;
        // headerWhole is settled at the first moof or mdat, so a moov after the media does not
        // count.
        if (isMedia && !sawMedia) {
            sawMedia = true;
            l.headerWhole = ftyp && moov;
        }
        pos += int64_t(size);
        // With ftyp up to 32, moov to 1000, moof to 1200 and then an mdat cut short, wholeEnd
        // stays 1000, as a moof is no use without its mdat.
        if (std::memcmp(type, "moof", 4) != 0) l.wholeEnd = pos;
    }
    if (!sawMedia) l.headerWhole = ftyp && moov;
    ::close(fd);
    return l;
}

}  // namespace zl
