/*
 * Opens a file for reading, or removes one, without relying on the path text alone. Both
 * operations split the path, open its folder, ask the kernel for that folder's real path, and then
 * reach the entry relative to the folder descriptor, so renaming the folder midway does not
 * redirect them. What an opened file or a symlink leads to is compared with the folder's real
 * path. The refusal in the result stays none on success.
 */
#include "files/checked_open.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "core/fsutil.h"

namespace zl::files {

namespace {

// The path the kernel holds for an open descriptor.
std::string fdPath(int fd) {
    std::error_code ec;
    auto p = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
    return ec ? std::string() : p.string();
}

struct Parts {
    std::string dir, name;
};
// "/a/b.mp4" gives "/a" and "b.mp4", "/b.mp4" gives "/" and "b.mp4", and a bare name belongs to
// ".". A trailing slash leaves an empty name, which openat answers with ENOENT, so it ends as
// missing.
Parts split(const std::string& full) {
    size_t slash = full.rfind('/');
    if (slash == std::string::npos) return {".", full};
    return {slash == 0 ? "/" : full.substr(0, slash), full.substr(slash + 1)};
}

bool isMissingErr(int err) {
    return err == ENOENT || err == ENOTDIR || err == ELOOP;
}

void refuse(Outcome& out, Refusal r, std::string error = {}) {
    out.refusal = r;
    out.error = std::move(error);
}

// A failed call: absent things are missing, a name the file system cannot hold is a bad
// name, the rest failures with their reason.
void refuseErrno(Outcome& out, int err, const std::string& prefix = {}) {
    if (err == ENAMETOOLONG) return refuse(out, Refusal::outside);
    refuse(out, isMissingErr(err) ? Refusal::missing : Refusal::failed, prefix + errnoText(err));
}

// Opens the folder of `full`; on failure fills refusal and error.
UniqueFd openFolder(const Parts& p, Outcome& out, std::string& realDir) {
    UniqueFd dfd(::open(p.dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dfd) {
        refuseErrno(out, errno);
        return dfd;
    }
    realDir = fdPath(dfd.get());
    // An empty folder path must not get through: insideFolder would then accept any longer
    // absolute path.
    if (realDir.empty()) {
        refuse(out, Refusal::failed, "cannot resolve " + p.dir);
        dfd.reset();
    }
    return dfd;
}

}  // namespace

std::string realFolder(const std::string& dir) {
    std::error_code ec;
    auto p = std::filesystem::canonical(dir, ec);
    return ec ? std::string() : p.string();
}

// The separator check keeps siblings out: for "/rec", the path "/records/a" shares the first four
// characters but has 'o' where '/' must stand. The folder itself is not inside itself. Root needs
// its own case because its path already ends in the slash. An empty realPath, as fdPath gives on
// failure, is outside.
bool insideFolder(const std::string& realDir, const std::string& realPath) {
    if (realDir == "/") return realPath.size() > 1 && realPath[0] == '/';
    return realPath.size() > realDir.size() + 1 &&
           realPath.compare(0, realDir.size(), realDir) == 0 && realPath[realDir.size()] == '/';
}

OpenedFile openInFolder(const std::string& full) {
    OpenedFile out;
    Parts p = split(full);
    std::string realDir;
    UniqueFd dfd = openFolder(p, out, realDir);
    if (!dfd) return out;
    // Non-blocking so that a FIFO planted in the folder cannot hold the request.
    UniqueFd fd(::openat(dfd.get(), p.name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!fd) {
        refuseErrno(out, errno);
        return out;
    }
    // The location is judged before the type, so a folder or FIFO outside is reported as outside,
    // not missing.
    if (::fstat(fd.get(), &out.st) != 0)
        refuse(out, Refusal::failed, errnoText(errno));
    else if (!insideFolder(realDir, fdPath(fd.get())))
        refuse(out, Refusal::outside);
    else if (!S_ISREG(out.st.st_mode))
        refuse(out, Refusal::missing);
    if (out.refusal != Refusal::none) return out;
    // The file is known to be regular now, so the caller gets a descriptor in ordinary blocking
    // mode.
    int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags >= 0) ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
    out.fd = std::move(fd);
    return out;
}

Removal removeInFolder(const std::string& full) {
    Removal out;
    Parts p = split(full);
    std::string realDir;
    UniqueFd dfd = openFolder(p, out, realDir);
    if (!dfd) return out;
    struct stat lst {};
    if (::fstatat(dfd.get(), p.name.c_str(), &lst, AT_SYMLINK_NOFOLLOW) != 0) {
        refuseErrno(out, errno);
        return out;
    }
    if (S_ISDIR(lst.st_mode)) {
        refuse(out, Refusal::missing);
        return out;
    }
    out.size = lst.st_size;
    if (S_ISLNK(lst.st_mode)) {
        // O_PATH follows the link without opening the target for reading, so a FIFO cannot block
        // here and no read permission is needed.
        UniqueFd target(::openat(dfd.get(), p.name.c_str(), O_PATH | O_CLOEXEC));
        struct stat st {};
        if (!target || ::fstat(target.get(), &st) != 0)
            refuse(out, Refusal::missing);
        else if (!insideFolder(realDir, fdPath(target.get())))
            refuse(out, Refusal::outside);
        else if (S_ISDIR(st.st_mode))
            refuse(out, Refusal::missing);
        if (out.refusal != Refusal::none) return out;
        // The link's own st_size is only the length of its target text; report the target's size
        // instead.
        out.size = st.st_size;
    }
    // The entry removed is the one of the folder opened and checked above.
    if (::unlinkat(dfd.get(), p.name.c_str(), 0) != 0)
        refuseErrno(out, errno, "remove " + full + ": ");
    return out;
}

}  // namespace zl::files
