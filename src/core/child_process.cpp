/*
 * Starts programs with fork and exec, feeds and drains their pipes, and reaps them. spawn() learns
 * over a close-on-exec pipe whether the exec worked and then enters the child in a process-wide
 * set; wait() or the destructor takes it out when it is reaped. The lock of that set covers fork,
 * signals and reaping, and reaped_ tells whether the pid is still ours. wait() is one loop around
 * poll() that reacts to the child's end, its output, a cancel and the deadlines that follow a
 * cancel.
 */
#include "core/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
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
        // Had we been started with 0 and 1 closed, pipe2 could return just those; the copies are 3
        // or above. dup2 of a descriptor onto itself would change nothing and leave close-on-exec
        // set, so the child would lose it at the exec.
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
            // Bytes over the limit are read and dropped, so the child does not block on a full
            // pipe: with a limit of 10 and 8 bytes held, a read of 5 keeps 2.
            size_t keep = into.size() < limit ? std::min(limit - into.size(), size_t(n)) : 0;
            into.append(buf, keep);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        // An empty pipe with a live writer gives true; end of file or a real error gives false,
        // and the caller closes the descriptor.
        return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
}

int pidfdOpen(pid_t pid) {
#ifdef SYS_pidfd_open
    // On failure the result is -1, and wait() then looks for the child's end every 50 ms.
    return int(::syscall(SYS_pidfd_open, pid, 0));
#else
    (void)pid;
    return -1;
#endif
}

// What children get of our signal state: the mask and the ignored signals we were started with.
struct Inherited {
    sigset_t mask;
    bool ignored[NSIG] = {};
};
Inherited& inherited() {
    // Created on first use, because kNoted fills it while static objects are still being
    // initialised.
    static Inherited i;
    return i;
}
// Taken before main changes anything.
[[maybe_unused]] const bool kNoted = (noteInheritedSignals(), true);

void closeFrom(int lowest) {
#ifdef SYS_close_range
    if (::syscall(SYS_close_range, unsigned(lowest), ~0u, 0u) == 0) return;
#endif
    long max = ::sysconf(_SC_OPEN_MAX);
    if (max < 0 || max > 65536) max = 65536;
    for (int fd = lowest; fd < max; ++fd) ::close(fd);
}

// In the child between fork and exec: async-signal-safe calls only. Reports a failure's errno
// on report (close-on-exec, so a successful exec closes it with nothing written).
[[noreturn]] void childSide(const ChildSpec& spec, char* const* argv, pid_t parent, int report,
                            int in, int out, int err) {
    // _exit skips the exit handlers and stream buffers copied from the parent, which would
    // otherwise run or be flushed a second time.
    auto die = [report](int e) {
        (void)!::write(report, &e, sizeof e);
        ::_exit(127);
    };
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    // A death signal requested after the parent ended would not come, so the parent's pid, taken
    // before the fork, is compared here.
    if (::getppid() != parent) ::_exit(127);  // the parent is already gone
    struct sigaction sa {};
    // Dispositions are reset before the mask is restored, so a signal let through by the new mask
    // cannot run one of the program's own handlers in the child. SIGKILL and SIGSTOP cannot be
    // changed.
    for (int sig = 1; sig < NSIG; ++sig) {
        if (sig == SIGKILL || sig == SIGSTOP) continue;
        sa.sa_handler = inherited().ignored[sig] ? SIG_IGN : SIG_DFL;
        ::sigaction(sig, &sa, nullptr);
    }
    ::sigprocmask(SIG_SETMASK, &inherited().mask, nullptr);
    if (spec.niceIncrement != 0) {
        // nice() returns the new value, and -1 is a valid one: from 0 with an increment of -1 it
        // succeeds with -1. Only errno tells that from a failure.
        errno = 0;
        if (::nice(spec.niceIncrement) == -1 && errno != 0) die(errno);
    }
    auto toFd = [&](int fd, int target, int flags) {
        if (fd < 0) {
            fd = ::open("/dev/null", flags | O_CLOEXEC);
            if (fd < 0) die(errno);
        }
        // The copy made by dup2 does not carry close-on-exec, so it survives the exec while the
        // original is closed.
        if (::dup2(fd, target) < 0) die(errno);
    };
    toFd(in, 0, O_RDONLY);
    toFd(out, 1, O_WRONLY);
    toFd(err, 2, O_WRONLY);
    // This comes before the exec, so a relative program path is looked up from the new folder.
    if (!spec.dir.empty() && ::chdir(spec.dir.c_str()) != 0) die(errno);
    // Whatever escaped O_CLOEXEC elsewhere in the program stays ours; the report pipe closes on
    // exec by itself.
    for (int fd = 3; fd < report; ++fd) ::close(fd);
    closeFrom(report + 1);
    ::execve(spec.program.c_str(), argv, environ);
    int e = errno;
    (void)!::write(report, &e, sizeof e);
    ::_exit(127);
}

}  // namespace

std::string ChildExit::text() const {
    // An unknown status leaves code at -1 and signal at 0, which is not ok() and reads "exit
    // status -1".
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
    // The error number comes in as an argument because closing the pipe ends may change errno. The
    // unfinished object still has reaped_ set, so its destructor signals nothing.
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

    // argv points into these strings, so they must stay unchanged until the exec. Both are built
    // before the fork, since the child of a threaded program must not allocate memory.
    std::vector<std::string> argStore;
    argStore.reserve(spec.args.size() + 1);
    argStore.push_back(spec.program);
    argStore.insert(argStore.end(), spec.args.begin(), spec.args.end());
    std::vector<char*> argv;
    for (auto& a : argStore) argv.push_back(a.data());
    argv.push_back(nullptr);

    int report[2] = {-1, -1};
    if (!makePipe(report)) return fail("pipe", errno);
    // Our stdout/stderr for Inherit, the pipe's end for Capture, -1 for the null device.
    int childOut = spec.out == ChildOutput::Inherit ? 1 : out[1];
    int childErr = spec.err == ChildOutput::Inherit ? 2 : err[1];
    {
        // Held from the fork until the child is in the set, so killAllChildren() cannot run in
        // between and miss it.
        std::lock_guard lk(childMu());
        pid_t parent = ::getpid();
        pid_t pid = ::fork();
        if (pid < 0) {
            int e = errno;
            closeFd(report[0]);
            closeFd(report[1]);
            return fail(spec.program, e);
        }
        if (pid == 0) childSide(spec, argv.data(), parent, report[1], in[0], childOut, childErr);
        // Our copy of the write end has to go first, or the read below would never see the end of
        // the pipe after a successful exec.
        closeFd(report[1]);
        int childErrno = 0;
        ssize_t n;
        do n = ::read(report[0], &childErrno, sizeof childErrno);
        while (n < 0 && errno == EINTR);
        closeFd(report[0]);
        // A full int is the errno of a step that failed in the child, such as ENOENT for a missing
        // program. A successful exec closes the pipe, and the read returns 0.
        if (n == ssize_t(sizeof childErrno)) {
            int st;
            // This child never entered the set and reaped_ is still true, so neither wait() nor
            // the destructor would collect it.
            while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
            }
            return fail(spec.program, childErrno);
        }
        // Also set from our side, so that a signal to the group right after spawn finds it.
        ::setpgid(pid, pid);
        p->pid_ = pid;
        p->reaped_ = false;
        children().insert(p.get());
    }
    // The child's ends are closed on our side: while we held a write end, drain() could not see
    // the end of the output.
    closeFd(in[0]);
    closeFd(out[1]);
    closeFd(err[1]);
    p->inFd_ = in[1];
    p->outFd_ = out[0];
    p->errFd_ = err[0];
    // drain() reads until nothing is left, which needs non-blocking descriptors. The input pipe
    // stays blocking, so writeInput() waits for room.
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
            // Even when the status could not be had, the entry must leave the set before this
            // object is gone.
            reapLocked(r == pid_ ? st : -1);
        }
    }
    closeFd(pidfd_);
    closeFd(outFd_);
    closeFd(errFd_);
}

// The caller holds childMu() and has just reaped the child. From then on the pid may belong to
// another process, and reaped_ keeps further signals from being sent to it.
void ChildProcess::reapLocked(int status) {
    reaped_ = true;
    children().erase(this);
    if (status < 0) return;  // reaped elsewhere (SIGCHLD ignored): status unknown
    if (WIFEXITED(status)) exit_.code = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) exit_.signal = WTERMSIG(status);
}

bool ChildProcess::writeInput(std::string_view data) {
    // Held for the whole write, so a closeInput() on another thread waits and the descriptor
    // cannot be closed and reused halfway.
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
            // A SIGPIPE that was pending before the write is left alone. Otherwise the zero
            // timeout takes the new one without waiting, and this must happen before the old mask
            // is restored, which would deliver it.
            if (errno == EPIPE && !wasPending) {
                timespec zero{};
                while (sigtimedwait(&pipeSet, nullptr, &zero) < 0 && errno == EINTR) {
                }
            }
            ok = false;
            break;
        }
        // A write may take only a part: 100 of 250 bytes leaves 150 for the next round. After a
        // failure, earlier parts may already have reached the child.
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

// Each round notes a cancel, sends the signals that are due, tries to reap, and then sleeps in
// poll() until something happens. A later call finds reaped_ set and returns the stored result.
ChildExit ChildProcess::wait(const Context& ctx, std::chrono::milliseconds grace,
                             const std::function<void()>& onCancel) {
    using Clock = std::chrono::steady_clock;
    // Makes a cancel visible to poll(): the stop callback writes to this descriptor. If the token
    // has already stopped, the callback runs as soon as it is registered, so an early cancel is
    // not lost.
    int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    std::optional<std::stop_callback<std::function<void()>>> onStop;
    if (wake >= 0)
        onStop.emplace(ctx.token(), std::function<void()>([wake] {
                           uint64_t one = 1;
                           (void)!::write(wake, &one, sizeof one);
                       }));
    bool cancelSeen = false, killSent = false, termDue = false;
    int termsSent = 0;
    Clock::time_point deadline{}, termAt{};
    for (;;) {
        if (!cancelSeen && ctx.cancelled()) {
            cancelSeen = true;
            deadline = Clock::now() + grace;
            // With termAfter_ 2000 ms and a grace of 5000 ms, SIGTERM goes out about 2000 and 2500
            // ms after the cancel and SIGKILL at 5000. With a grace of 2300 ms the second SIGTERM
            // would fall past the deadline and is dropped.
            termDue = termAfter_.count() >= 0 && termAfter_ < grace;
            termAt = Clock::now() + termAfter_;
            // Called without childMu() held, so the callback may itself call kill(), which takes
            // that lock.
            if (onCancel) onCancel();
        }
        {
            std::lock_guard lk(childMu());
            if (!reaped_) {
                if (termDue && Clock::now() >= termAt) {
                    ::kill(pid_, SIGTERM);
                    exit_.termSent = true;
                    // A second one half a second later (never a third: ffmpeg exits at once
                    // on its fourth signal, without finishing the file).
                    termDue = ++termsSent < 2;
                    termAt += std::chrono::milliseconds(500);
                    if (termAt >= deadline) termDue = false;
                }
                if (cancelSeen && !killSent && Clock::now() >= deadline) {
                    killPid(pid_);
                    killSent = true;
                    exit_.killedAfterGrace = true;
                }
                int st = 0;
                // Reaping without blocking keeps the hold of the lock short, and doing it under
                // the same lock as the signals above keeps the pid valid for them.
                pid_t r = ::waitpid(pid_, &st, WNOHANG);
                if (r == pid_) reapLocked(st);
                // ECHILD means the child was already collected elsewhere; without this the loop
                // would never end.
                if (r < 0 && errno == ECHILD) reapLocked(-1);
            }
            if (reaped_) break;
        }
        pollfd fds[4];
        int nfds = 0;
        if (pidfd_ >= 0) fds[nfds++] = {pidfd_, POLLIN, 0};
        // Watched only until the cancel is seen; after that the deadlines set the timeout.
        if (wake >= 0 && !cancelSeen) fds[nfds++] = {wake, POLLIN, 0};
        for (int fd : {outFd_, errFd_})
            if (fd >= 0) fds[nfds++] = {fd, POLLIN, 0};
        int timeout = -1;
        if (pidfd_ < 0) timeout = 50;  // no pidfd: look again soon
        if (wake < 0 && !cancelSeen) timeout = 50;
        if (cancelSeen && !killSent) {
            // Rounded up, so 0.4 ms left sleeps for 1 ms instead of spinning with a timeout of 0.
            // A SIGTERM still due always lies before the deadline, so it is waited for first.
            auto left = std::chrono::ceil<std::chrono::milliseconds>((termDue ? termAt : deadline) -
                                                                     Clock::now());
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
        // A stream that has ended is closed and so leaves the poll set; its hang-up would
        // otherwise wake every round at once.
        if (outFd_ >= 0 && !drain(outFd_, exit_.out, captureLimit_)) closeFd(outFd_);
        if (errFd_ >= 0 && !drain(errFd_, exit_.err, captureLimit_)) closeFd(errFd_);
    }
    // What the child wrote before it ended is still in the pipes.
    if (outFd_ >= 0) drain(outFd_, exit_.out, captureLimit_);
    if (errFd_ >= 0) drain(errFd_, exit_.err, captureLimit_);
    closeFd(outFd_);
    closeFd(errFd_);
    // Removing the callback waits for one running on another thread, so it must come before the
    // close, or the callback could write to a reused descriptor number.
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
    // p owns the child until the return, so the reference given to onCancel stays valid throughout
    // the wait.
    auto exit = c.wait(ctx, grace, [&] {
        if (onCancel) onCancel(c);
    });
    return exit;
}

void killAllChildren(int sig) {
    std::lock_guard lk(childMu());
    // Entries stay in the set after the signal, because a signalled child remains to be reaped by
    // its owner.
    for (ChildProcess* c : children())
        if (!c->reaped_ && c->pid_ > 0) ::kill(c->pid_, sig);
}

void noteInheritedSignals() {
    Inherited& i = inherited();
    // A null new mask, like the null action below, only reads the current state. A signal number
    // that sigaction refuses is noted as not ignored.
    pthread_sigmask(SIG_SETMASK, nullptr, &i.mask);
    for (int sig = 1; sig < NSIG; ++sig) {
        struct sigaction sa {};
        i.ignored[sig] = ::sigaction(sig, nullptr, &sa) == 0 && sa.sa_handler == SIG_IGN;
    }
}

size_t runningChildren() {
    std::lock_guard lk(childMu());
    // A child that has already ended still counts until wait() or the destructor reaps it.
    return children().size();
}

}  // namespace zl
