#pragma once
// Child processes (ffmpeg) without a shell: the program path and its arguments go to the kernel
// as they are, so outside text (a stream URL, a file name) can never change what runs.
//
// The child starts with the signal mask and the ignored signals the program itself was started
// with: what the program changed later (its threads block SIGINT/SIGTERM, it ignores SIGPIPE) is
// undone, while an "ignore" it inherited (SIGHUP under nohup) is kept. It runs in a process group
// of its own, so a terminal's Ctrl-C reaches only us, and gets SIGTERM when the thread that
// started it ends (the parent-death signal follows that thread, so the spawning thread must
// outlive the child: ours all wait for their children). It holds no descriptor of ours but 0, 1
// and 2, and standard input is the null device unless a pipe is asked for (a child must never
// read our console).
//
// Every child is reaped: by wait(), or, failing that, killed and reaped by the destructor.
// Thread-safety: writeInput/closeInput/kill may be called from any thread while one thread
// waits; wait() itself is for one thread at a time.
#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"

namespace zl {

enum class ChildOutput {
    Null,     // the null device
    Inherit,  // our own stdout / stderr
    Capture,  // read into ChildExit::out / err, up to captureLimit bytes
};

struct ChildSpec {
    std::string program;            // path of the executable; PATH is not searched
    std::vector<std::string> args;  // arguments after the program name
    std::string dir;                // working folder of the child; empty = ours
    ChildOutput out = ChildOutput::Null;
    ChildOutput err = ChildOutput::Null;
    bool stdinPipe = false;                 // a pipe we write through writeInput()
    size_t captureLimit = size_t(1) << 20;  // per captured stream; the rest is read and dropped
    int niceIncrement = 0;                  // added to the child's nice value before exec
};

struct ChildExit {
    int code = -1;          // exit status when the child exited, else -1
    int signal = 0;         // the signal that ended it, 0 when it exited
    bool termSent = false;  // SIGTERM was sent after the cancel (see setTermAfter)
    bool killedAfterGrace = false;
    std::string out, err;  // captured output
    bool ok() const { return signal == 0 && code == 0; }
    // "exit status 1", "signal: killed", ...; empty when ok().
    std::string text() const;
};

class ChildProcess {
  public:
    // Starts the child. The error names the program and the reason (no such file, ...).
    static Result<std::unique_ptr<ChildProcess>> spawn(const ChildSpec& spec);
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    // A child still running is killed and reaped here.
    ~ChildProcess();

    pid_t pid() const { return pid_; }

    // Writes all of data to the child's standard input. False when there is no pipe, it was
    // closed, or the child no longer reads (never raises SIGPIPE). Blocks while the pipe is full.
    bool writeInput(std::string_view data);
    void closeInput();
    // Sends SIGKILL unless the child has already been reaped.
    void kill();

    // Waits for the child to end and reaps it. When ctx is cancelled first, onCancel runs once on
    // this thread (for example to write "q"), and a child still running `grace` after the cancel
    // is killed. Captured output is collected meanwhile.
    ChildExit wait(const Context& ctx, std::chrono::milliseconds grace,
                   const std::function<void()>& onCancel = {});
    // Waits without any cancellation.
    ChildExit wait();
    // A child still running `after` past the cancel of wait() gets SIGTERM before the kill at the
    // grace (ffmpeg stuck in a read sees no "q", but finishes its file on SIGTERM). Negative:
    // never.
    void setTermAfter(std::chrono::milliseconds after) { termAfter_ = after; }

  private:
    ChildProcess() = default;
    void reapLocked(int status);

    pid_t pid_ = -1;
    // True until a child runs, so that a failed spawn never signals pid -1 (every process).
    bool reaped_ = true;  // guarded by the process-wide child list's lock
    int pidfd_ = -1;
    int outFd_ = -1, errFd_ = -1;
    size_t captureLimit_ = 0;
    std::chrono::milliseconds termAfter_{-1};
    std::mutex inMu_;
    int inFd_ = -1;
    ChildExit exit_;
    friend void killAllChildren(int sig);
};

// Spawns and waits: the one-call form for children that need no input while they run.
// onCancel gets the child (to write to it) when ctx is cancelled before it ends.
Result<ChildExit> runChild(const ChildSpec& spec, const Context& ctx,
                           std::chrono::milliseconds grace,
                           const std::function<void(ChildProcess&)>& onCancel = {});

// Sends sig (SIGKILL unless said) to every child started here that has not been reaped yet, so
// that no ffmpeg outlives the program. Their owners still reap them.
void killAllChildren(int sig = SIGKILL);
// How many children are running (started and not yet reaped).
size_t runningChildren();

// Notes the signal mask and the ignored signals as they are now, as those children get. Done
// once before main runs; tests call it again to stand for a program started that way.
void noteInheritedSignals();

}  // namespace zl
