#include "core/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <set>

#include "core/fsutil.h"

extern char** environ;

namespace zl {

namespace {

// The one way we signal a child: never a pid that could mean a group or every process.
void killPid(pid_t pid) {
    if (pid > 0) ::kill(pid, SIGKILL);
}

// Every child not yet reaped. Its lock also orders kill() against the reap, so a signal never
// reaches a recycled pid.
std::mutex& childMu() {
    static std::mutex mu;
    return mu;
}
std::set<ChildProcess*>& children() {
    static std::set<ChildProcess*> s;
    return s;
}

void closeFd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// A close-on-exec pipe whose ends are all above 2, so that dup2 onto 0..2 in the child always
// makes a fresh descriptor even when ours were closed at start-up.
bool makePipe(int fds[2]) {
    int raw[2];
    if (::pipe2(raw, O_CLOEXEC) != 0) return false;
    for (int i = 0; i < 2; ++i) {
        if (raw[i] > 2) {
            fds[i] = raw[i];
            continue;
        }
        fds[i] = ::fcntl(raw[i], F_DUPFD_CLOEXEC, 3);
        ::close(raw[i]);
    }
    if (fds[0] < 0 || fds[1] < 0) {
        closeFd(fds[0]);
        closeFd(fds[1]);
        return false;
    }
    return true;
}

const char* signalWord(int sig) {
    switch (sig) {
        case SIGKILL:
            return "killed";
        case SIGTERM:
            return "terminated";
        case SIGINT:
            return "interrupt";
        case SIGQUIT:
            return "quit";
        case SIGHUP:
            return "hangup";
        case SIGABRT:
            return "aborted";
        case SIGSEGV:
            return "segmentation fault";
        case SIGBUS:
            return "bus error";
        case SIGFPE:
            return "floating point exception";
        case SIGILL:
            return "illegal instruction";
        case SIGPIPE:
            return "broken pipe";
        default:
            return nullptr;
    }
}

// Reads what is there without blocking; false once the writer side is gone.
bool drain(int fd, std::string& into, size_t limit) {
    char buf[16384];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) {
            size_t keep = into.size() < limit ? std::min(limit - into.size(), size_t(n)) : 0;
            into.append(buf, keep);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
}

int pidfdOpen(pid_t pid) {
#ifdef SYS_pidfd_open
    return int(::syscall(SYS_pidfd_open, pid, 0));
#else
    (void)pid;
    return -1;
#endif
}

struct SpawnGuard {
    posix_spawn_file_actions_t fa;
    posix_spawnattr_t attr;
    SpawnGuard() {
        posix_spawn_file_actions_init(&fa);
        posix_spawnattr_init(&attr);
    }
    ~SpawnGuard() {
        posix_spawn_file_actions_destroy(&fa);
        posix_spawnattr_destroy(&attr);
    }
};

}  // namespace

std::string ChildExit::text() const {
    if (ok()) return "";
    if (signal != 0) {
        const char* w = signalWord(signal);
        return w ? std::string("signal: ") + w : "signal: " + std::to_string(signal);
    }
    return "exit status " + std::to_string(code);
}

Result<std::unique_ptr<ChildProcess>> ChildProcess::spawn(const ChildSpec& spec) {
    if (spec.program.empty()) return Error("没有指定要运行的程序");
    std::unique_ptr<ChildProcess> p(new ChildProcess);
    p->captureLimit_ = spec.captureLimit;
    int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
    auto fail = [&](const std::string& what, int e) -> Error {
        for (int* fds : {in, out, err}) {
            closeFd(fds[0]);
            closeFd(fds[1]);
        }
        return Error(what + ": " + errnoText(e));
    };
    if (spec.stdinPipe && !makePipe(in)) return fail("pipe", errno);
    if (spec.out == ChildOutput::Capture && !makePipe(out)) return fail("pipe", errno);
    if (spec.err == ChildOutput::Capture && !makePipe(err)) return fail("pipe", errno);

    SpawnGuard g;
    int rc = 0;
    if (spec.stdinPipe)
        rc |= posix_spawn_file_actions_adddup2(&g.fa, in[0], 0);
    else
        rc |= posix_spawn_file_actions_addopen(&g.fa, 0, "/dev/null", O_RDONLY, 0);
    const std::pair<ChildOutput, int*> outs[] = {{spec.out, out}, {spec.err, err}};
    for (int target = 1; target <= 2; ++target) {
        auto [mode, fds] = outs[target - 1];
        if (mode == ChildOutput::Null)
            rc |= posix_spawn_file_actions_addopen(&g.fa, target, "/dev/null", O_WRONLY, 0);
        else if (mode == ChildOutput::Capture)
            rc |= posix_spawn_file_actions_adddup2(&g.fa, fds[1], target);
    }
    if (!spec.dir.empty()) rc |= posix_spawn_file_actions_addchdir_np(&g.fa, spec.dir.c_str());
    // Whatever escaped O_CLOEXEC elsewhere in the program stays ours.
    rc |= posix_spawn_file_actions_addclosefrom_np(&g.fa, 3);

    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    sigdelset(&all, SIGKILL);
    sigdelset(&all, SIGSTOP);
    rc |= posix_spawnattr_setsigmask(&g.attr, &none);
    rc |= posix_spawnattr_setsigdefault(&g.attr, &all);
    rc |= posix_spawnattr_setflags(&g.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    if (rc != 0) return fail("posix_spawn", ENOMEM);

    std::vector<std::string> argStore;
    argStore.reserve(spec.args.size() + 1);
    argStore.push_back(spec.program);
    argStore.insert(argStore.end(), spec.args.begin(), spec.args.end());
    std::vector<char*> argv;
    for (auto& a : argStore) argv.push_back(a.data());
    argv.push_back(nullptr);

    {
        std::lock_guard lk(childMu());
        int e = ::posix_spawn(&p->pid_, spec.program.c_str(), &g.fa, &g.attr, argv.data(), environ);
        if (e != 0) return fail(spec.program, e);
        p->reaped_ = false;
        children().insert(p.get());
    }
    closeFd(in[0]);
    closeFd(out[1]);
    closeFd(err[1]);
    p->inFd_ = in[1];
    p->outFd_ = out[0];
    p->errFd_ = err[0];
    for (int fd : {p->outFd_, p->errFd_})
        if (fd >= 0) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    p->pidfd_ = pidfdOpen(p->pid_);
    if (p->pidfd_ >= 0) ::fcntl(p->pidfd_, F_SETFD, FD_CLOEXEC);
    return p;
}

ChildProcess::~ChildProcess() {
    closeInput();
    {
        std::lock_guard lk(childMu());
        if (!reaped_) {
            killPid(pid_);
            int st = 0;
            pid_t r;
            do r = ::waitpid(pid_, &st, 0);
            while (r < 0 && errno == EINTR);
            reapLocked(r == pid_ ? st : -1);
        }
    }
    closeFd(pidfd_);
    closeFd(outFd_);
    closeFd(errFd_);
}

void ChildProcess::reapLocked(int status) {
    reaped_ = true;
    children().erase(this);
    if (status < 0) return;  // reaped elsewhere (SIGCHLD ignored): status unknown
    if (WIFEXITED(status)) exit_.code = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) exit_.signal = WTERMSIG(status);
}

bool ChildProcess::writeInput(std::string_view data) {
    std::lock_guard lk(inMu_);
    if (inFd_ < 0) return false;
    // A child that stopped reading must not raise SIGPIPE in us: block it on this thread for the
    // write and swallow the one the write caused.
    sigset_t pipeSet, old, pending;
    sigemptyset(&pipeSet);
    sigaddset(&pipeSet, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSet, &old);
    sigpending(&pending);
    bool wasPending = sigismember(&pending, SIGPIPE);
    bool ok = true;
    while (!data.empty()) {
        ssize_t n = ::write(inFd_, data.data(), data.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            if (errno == EPIPE && !wasPending) {
                timespec zero{};
                while (sigtimedwait(&pipeSet, nullptr, &zero) < 0 && errno == EINTR) {
                }
            }
            ok = false;
            break;
        }
        data.remove_prefix(size_t(n));
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return ok;
}

void ChildProcess::closeInput() {
    std::lock_guard lk(inMu_);
    closeFd(inFd_);
}

void ChildProcess::kill() {
    std::lock_guard lk(childMu());
    if (!reaped_) killPid(pid_);
}

ChildExit ChildProcess::wait() {
    return wait(Context(), std::chrono::milliseconds(0));
}

ChildExit ChildProcess::wait(const Context& ctx, std::chrono::milliseconds grace,
                             const std::function<void()>& onCancel) {
    using Clock = std::chrono::steady_clock;
    int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    std::optional<std::stop_callback<std::function<void()>>> onStop;
    if (wake >= 0)
        onStop.emplace(ctx.token(), std::function<void()>([wake] {
                           uint64_t one = 1;
                           (void)!::write(wake, &one, sizeof one);
                       }));
    bool cancelSeen = false, killSent = false;
    Clock::time_point deadline{};
    for (;;) {
        if (!cancelSeen && ctx.cancelled()) {
            cancelSeen = true;
            deadline = Clock::now() + grace;
            if (onCancel) onCancel();
        }
        {
            std::lock_guard lk(childMu());
            if (!reaped_) {
                if (cancelSeen && !killSent && Clock::now() >= deadline) {
                    killPid(pid_);
                    killSent = true;
                    exit_.killedAfterGrace = true;
                }
                int st = 0;
                pid_t r = ::waitpid(pid_, &st, WNOHANG);
                if (r == pid_) reapLocked(st);
                if (r < 0 && errno == ECHILD) reapLocked(-1);
            }
            if (reaped_) break;
        }
        pollfd fds[4];
        int nfds = 0;
        if (pidfd_ >= 0) fds[nfds++] = {pidfd_, POLLIN, 0};
        if (wake >= 0 && !cancelSeen) fds[nfds++] = {wake, POLLIN, 0};
        for (int fd : {outFd_, errFd_})
            if (fd >= 0) fds[nfds++] = {fd, POLLIN, 0};
        int timeout = -1;
        if (pidfd_ < 0) timeout = 50;  // no pidfd: look again soon
        if (wake < 0 && !cancelSeen) timeout = 50;
        if (cancelSeen && !killSent) {
            auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
            int ms = int(std::max<int64_t>(0, left.count()));
            timeout = timeout < 0 ? ms : std::min(timeout, ms);
        }
        int n = ::poll(fds, nfds_t(nfds), timeout);
        if (n < 0 && errno != EINTR) timeout = 50;  // should not happen; do not spin
        if (wake >= 0) {
            uint64_t v;
            while (::read(wake, &v, sizeof v) > 0) {
            }
        }
        if (outFd_ >= 0 && !drain(outFd_, exit_.out, captureLimit_)) closeFd(outFd_);
        if (errFd_ >= 0 && !drain(errFd_, exit_.err, captureLimit_)) closeFd(errFd_);
    }
    // What the child wrote before it ended is still in the pipes.
    if (outFd_ >= 0) drain(outFd_, exit_.out, captureLimit_);
    if (errFd_ >= 0) drain(errFd_, exit_.err, captureLimit_);
    closeFd(outFd_);
    closeFd(errFd_);
    onStop.reset();
    if (wake >= 0) ::close(wake);
    return exit_;
}

Result<ChildExit> runChild(const ChildSpec& spec, const Context& ctx,
                           std::chrono::milliseconds grace,
                           const std::function<void(ChildProcess&)>& onCancel) {
    auto p = ChildProcess::spawn(spec);
    if (!p) return p.error();
    ChildProcess& c = **p;
    auto exit = c.wait(ctx, grace, [&] {
        if (onCancel) onCancel(c);
    });
    return exit;
}

void killAllChildren() {
    std::lock_guard lk(childMu());
    for (ChildProcess* c : children())
        if (!c->reaped_) killPid(c->pid_);
}

size_t runningChildren() {
    std::lock_guard lk(childMu());
    return children().size();
}

}  // namespace zl
