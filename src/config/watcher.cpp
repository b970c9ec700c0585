/*
 * Waits on inotify for changes in a folder and turns bursts of events into single reload calls.
 * cycleConfig blocks in waitReadable, drains the kernel's queue into its own deque, and works
 * through that with a pause per event until nothing more arrives. Cancellation comes in through a
 * stop callback that writes to an eventfd, because a thread blocked in poll would not notice the
 * context by itself. reload runs on the watcher's own thread, so events that arrive meanwhile wait
 * in the kernel.
 */
#include "config/watcher.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <filesystem>
#include <thread>

#include "core/fsutil.h"
#include "core/gotext.h"
#include "core/log.h"

namespace zl {
namespace {

std::string cleanPath(const std::string& p) {
    return std::filesystem::path(p).lexically_normal().string();
}

class Inotify {
  public:
    ~Inotify() {
        if (fd_ >= 0) ::close(fd_);
        if (wake_ >= 0) ::close(wake_);
    }
    Status open(const std::string& dir) {
        fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (fd_ < 0) return Error("inotify_init1: " + errnoText(errno));
        wake_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        if (wake_ < 0) return Error("eventfd: " + errnoText(errno));
        uint32_t mask = IN_CREATE | IN_MODIFY | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE |
                        IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF;
        // The folder is watched rather than the file: an atomic save renames a new file into
        // place, and a watch on the old inode would miss later edits.
        if (::inotify_add_watch(fd_, dir.c_str(), mask) < 0)
            return Error(dir + ": " + errnoText(errno));
        dir_ = dir;
        return std::nullopt;
    }
    void wake() {
        uint64_t one = 1;
        // The counter is never read back, so the eventfd stays readable and every later
        // waitReadable returns false too.
        [[maybe_unused]] auto n = ::write(wake_, &one, sizeof one);
    }
    // Moves every event the kernel has queued into q. Returns an error text on failure.
    Status drain(std::deque<fileEvent>& q) {
        alignas(inotify_event) char buf[16384];
        for (;;) {
            ssize_t n = ::read(fd_, buf, sizeof buf);
            if (n < 0) {
                // EAGAIN on the non-blocking descriptor means the queue is empty, which is the
                // normal way out.
                if (errno == EAGAIN) return std::nullopt;
                if (errno == EINTR) continue;
                return Error("read inotify: " + errnoText(errno));
            }
            for (ssize_t off = 0; off + ssize_t(sizeof(inotify_event)) <= n;) {
                auto* e = reinterpret_cast<inotify_event*>(buf + off);
                // Records have variable length: the header plus e->len bytes of padded name.
                off += ssize_t(sizeof(inotify_event) + e->len);
                if (off > n) break;
                if (e->mask & IN_Q_OVERFLOW) return Error("inotify queue overflow");
                fileEvent ev;
                std::string name = e->len ? std::string(e->name) : "";
                // Events about the folder itself carry no name.
                ev.path = name.empty() ? dir_ : (std::filesystem::path(dir_) / name).string();
                ev.create = e->mask & (IN_CREATE | IN_MOVED_TO);
                ev.write = e->mask & IN_MODIFY;
                ev.rename = e->mask & (IN_MOVED_FROM | IN_MOVE_SELF);
                ev.remove = e->mask & (IN_DELETE | IN_DELETE_SELF);
                ev.chmod = e->mask & IN_ATTRIB;
                q.push_back(std::move(ev));
            }
        }
    }
    // Waits for kernel events or a wake-up. False when woken (cancelled).
    bool waitReadable() {
        pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
        for (;;) {
            int r = ::poll(fds, 2, -1);
            if (r < 0 && errno == EINTR) continue;
            if (r < 0) return false;
            // Checked before the inotify descriptor, so cancellation wins when both are ready.
            if (fds[1].revents) return false;
            return true;
        }
    }

  private:
    int fd_ = -1, wake_ = -1;
    std::string dir_;
};

}  // namespace

bool isConfigFileEvent(const fileEvent& ev, const std::string& configFileLocation) {
    if (toLower(cleanPath(ev.path)) != toLower(cleanPath(configFileLocation))) return false;
    // Remove and chmod alone do not count; moving the file away does, as drain maps IN_MOVED_FROM
    // to rename.
    return ev.create || ev.write || ev.rename;
}

void cycleConfig(const Context& ctx, const std::string& configDir,
                 const std::string& configFileLocation, const std::function<void()>& reload) {
    lPrintln("开始监控设置文件config.json");
    Inotify w;
    if (auto err = w.open(configDir)) {
        lPrintErr("Recovering from panic in cycleConfig(), the error is:", *err);
        lPrintErr("监控设置文件config.json时出错，请重启本程序");
        return;
    }
    // Declared after w, so it is destroyed first: its destructor waits for a callback running on
    // another thread, and wake never writes to a closed descriptor.
    std::stop_callback onCancel(ctx.token(), [&] { w.wake(); });
    std::deque<fileEvent> queued;
    auto pause = [&] { return ctx.sleepFor(std::chrono::milliseconds(100)); };
    while (!ctx.cancelled()) {
        if (queued.empty()) {
            if (!w.waitReadable()) break;
            if (auto err = w.drain(queued)) {
                lPrintErr("监控设置文件config.json时出现错误：", *err);
                continue;
            }
            if (queued.empty()) continue;
        }
        fileEvent first = std::move(queued.front());
        queued.pop_front();
        if (!pause()) break;
        bool touched = isConfigFileEvent(first, configFileLocation);
        for (;;) {
            // The burst ends when a drain after a pause leaves nothing queued. Three events take
            // about 300 ms, 100 for the first and 100 for each later one, and cause at most one
            // reload.
            if (auto err = w.drain(queued)) lPrintErr("监控设置文件config.json时出现错误：", *err);
            if (queued.empty()) break;
            fileEvent ev = std::move(queued.front());
            queued.pop_front();
            if (!pause()) break;
            touched = touched || isConfigFileEvent(ev, configFileLocation);
        }
        if (ctx.cancelled()) break;
        if (touched) {
            lPrintln("设置文件config.json被修改，重新读取设置");
            reload();
        }
    }
    lPrintln("停止监控设置文件config.json");
}

}  // namespace zl
