/*
 * Measures the free space behind a folder and logs when its file system turns low or full, or
 * recovers. Each reading goes through the replaceable probe_, and its device id selects the (low,
 * full) pair in states_, guarded by mu_. full() builds on check() for the reading and on
 * noteFull() for the one-time warning.
 */
#include "core/disk_space.h"

#include <sys/stat.h>
#include <sys/statvfs.h>

#include "core/gotext.h"
#include "core/log.h"

namespace zl {
namespace {

std::string gib(int64_t bytes) {
    // 1536 MiB prints as "1.5 GiB", 512 MiB as "512 MiB".
    if (bytes < (int64_t(1) << 30)) return goSprintf("%d MiB", bytes >> 20);
    return goSprintf("%.1f GiB", double(bytes) / double(int64_t(1) << 30));
}

}  // namespace

DiskWatch::Space DiskWatch::statfsProbe(const std::string& dir) {
    Space s;
    struct statvfs v {};
    struct stat st {};
    // On failure the default Space goes back, whose free of -1 means unknown.
    if (::statvfs(dir.c_str(), &v) != 0 || ::stat(dir.c_str(), &st) != 0) return s;
    s.dev = uint64_t(st.st_dev);
    s.free = int64_t(v.f_bavail) * int64_t(v.f_frsize);
    return s;
}

DiskWatch::DiskWatch() : probe_(statfsProbe) {}

DiskWatch::Space DiskWatch::read(const std::string& dir) {
    return probe_(dir);
}

int64_t DiskWatch::check(const std::string& dir) {
    Space sp = read(dir);
    // Leaves before states_ is touched, so a failed reading changes no state.
    if (sp.free < 0) return -1;
    std::lock_guard lk(mu_);
    auto& [low, full] = states_[sp.dev];
    if (full && sp.free >= kFullSpace) {
        full = false;
        lPrintf("文件夹 %s 所在的磁盘又有可用空间了（%s）", dir, gib(sp.free));
    }
    if (!low && sp.free < kLowSpace) {
        low = true;
        lPrintWarnf("文件夹 %s 所在的磁盘只剩 %s 可用空间，不到 2 GiB，请尽快清理", dir,
                    gib(sp.free));
    } else if (low && sp.free >= kLowSpace) {
        low = false;
        lPrintf("文件夹 %s 所在的磁盘可用空间回到 2 GiB 以上（%s）", dir, gib(sp.free));
    }
    return sp.free;
}

bool DiskWatch::full(const std::string& dir) {
    int64_t free = check(dir);
    if (free < 0 || free >= kFullSpace) return false;
    // check() has released mu_ by now; noteFull() locks it again, and std::mutex is not recursive.
    noteFull(dir);
    return true;
}

void DiskWatch::noteFull(const std::string& dir) {
    Space sp = read(dir);
    std::lock_guard lk(mu_);
    auto& st = states_[sp.dev];
    if (st.second) return;
    st.second = true;
    lPrintWarnf("文件夹 %s 所在的磁盘已满，录制暂停，腾出空间后会自动继续", dir);
}

DiskWatch& diskWatch() {
    // Never deleted, so it stays usable while other static objects are destroyed at exit.
    static DiskWatch* w = new DiskWatch;
    return *w;
}

}  // namespace zl
