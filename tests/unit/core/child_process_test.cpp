#include "core/child_process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "tmpdir.h"

using namespace zl;
using namespace std::chrono_literals;

namespace {

ChildSpec sh(const std::string& script) {
    ChildSpec s;
    s.program = "/bin/sh";
    s.args = {"-c", script};
    s.out = ChildOutput::Capture;
    s.err = ChildOutput::Capture;
    return s;
}

ChildExit runOrDie(const ChildSpec& spec) {
    auto r = runChild(spec, Context(), 0ms);
    if (!r) ADD_FAILURE() << r.error().message();
    return r ? *r : ChildExit{};
}

// The hex mask of one "SigXxx:" line of /proc/<pid>/status text.
std::string statusField(const std::string& status, const std::string& key) {
    auto at = status.find(key + ":\t");
    if (at == std::string::npos) return "missing";
    auto end = status.find('\n', at);
    return status.substr(at + key.size() + 2, end - at - key.size() - 2);
}

}  // namespace

TEST(ChildProcess, ExitStatusAndCapturedOutput) {
    struct Case {
        std::string script;
        int code, signal;
        std::string out, err, text;
    } cases[] = {
        {"echo out; echo err >&2", 0, 0, "out\n", "err\n", ""},
        {"echo partial; exit 3", 3, 0, "partial\n", "", "exit status 3"},
        {"kill -TERM $$", -1, SIGTERM, "", "", "signal: terminated"},
    };
    for (const auto& c : cases) {
        auto e = runOrDie(sh(c.script));
        EXPECT_EQ(e.code, c.code) << c.script;
        EXPECT_EQ(e.signal, c.signal) << c.script;
        EXPECT_EQ(e.out, c.out) << c.script;
        EXPECT_EQ(e.err, c.err) << c.script;
        EXPECT_EQ(e.text(), c.text) << c.script;
        EXPECT_EQ(e.ok(), c.text.empty());
    }
}

TEST(ChildProcess, ArgumentsReachTheProgramVerbatim) {
    TmpDir d;
    ChildSpec s;
    s.program = "/usr/bin/printf";
    std::string marker = d.str("pwned");
    s.args = {"[%s]\n", "a b", "$(touch " + marker + ")", "; rm -rf /", "*", "", "\"q\""};
    s.out = ChildOutput::Capture;
    auto e = runOrDie(s);
    EXPECT_EQ(e.out, "[a b]\n[$(touch " + marker + ")]\n[; rm -rf /]\n[*]\n[]\n[\"q\"]\n");
    EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST(ChildProcess, ChildStartsWithDefaultSignalsAndOnlyItsOwnDescriptors) {
    // What the program does to itself at start-up: block the quit signals, ignore SIGPIPE,
    // and hold a descriptor without close-on-exec.
    sigset_t quitSet, old;
    sigemptyset(&quitSet);
    sigaddset(&quitSet, SIGINT);
    sigaddset(&quitSet, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &quitSet, &old);
    struct sigaction ign {
    }, oldPipe{}, oldInt{};
    ign.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ign, &oldPipe);
    sigaction(SIGINT, &ign, &oldInt);
    int leaked = ::dup2(::open("/dev/null", O_RDONLY), 100);

    // Each program reads its own /proc entry: a shell's status would show the mask it blocks
    // for a moment around its own forks.
    auto run = [](std::vector<std::string> argv) {
        ChildSpec s;
        s.program = argv.front();
        s.args.assign(argv.begin() + 1, argv.end());
        s.out = ChildOutput::Capture;
        return runOrDie(s).out;
    };
    std::string status = run({"/bin/cat", "/proc/self/status"});
    std::string fds = run({"/bin/ls", "/proc/self/fd"});
    std::string input = run({"/bin/readlink", "/proc/self/fd/0"});

    ::close(leaked);
    sigaction(SIGPIPE, &oldPipe, nullptr);
    sigaction(SIGINT, &oldInt, nullptr);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);

    EXPECT_EQ(statusField(status, "SigBlk"), "0000000000000000");
    // Signals 1..31 (bits 0..30); glibc keeps its internal real-time signals to itself above.
    uint64_t ignored = std::stoull(statusField(status, "SigIgn"), nullptr, 16);
    EXPECT_EQ(ignored & 0x7fffffffu, 0u) << std::hex << ignored;
    EXPECT_EQ(("\n" + fds).find("\n100\n"), std::string::npos) << fds;
    EXPECT_EQ(input, "/dev/null\n");  // never our console
}

TEST(ChildProcess, NullOutputAndWorkingFolder) {
    TmpDir d;
    auto s = sh("x=$(readlink /proc/$$/fd/1); echo \"$x\" >&2; pwd >&2");
    s.out = ChildOutput::Null;
    s.dir = d.path.string();
    auto e = runOrDie(s);
    EXPECT_EQ(e.err, "/dev/null\n" + d.path.string() + "\n");
}

TEST(ChildProcess, CaptureKeepsTheLimitAndDrainsTheRest) {
    auto s = sh("head -c 300000 /dev/zero");
    s.captureLimit = 1000;
    auto e = runOrDie(s);
    EXPECT_TRUE(e.ok()) << e.text();
    EXPECT_EQ(e.out.size(), 1000u);
}

TEST(ChildProcess, CancelWritesQuitOnInputAndTheChildFinishes) {
    // A cancel before the wait and one that lands while it waits take the same path.
    for (bool cancelFirst : {true, false}) {
        auto s = sh("head -c 1");
        s.stdinPipe = true;
        auto p = ChildProcess::spawn(s);
        ASSERT_TRUE(p) << p.error().message();
        Context ctx;
        std::thread canceller;
        if (cancelFirst)
            ctx.cancel();
        else
            canceller = std::thread([ctx] { ctx.cancel(); });
        int calls = 0;
        auto e = (*p)->wait(ctx, 60s, [&] {
            ++calls;
            EXPECT_TRUE((*p)->writeInput("q"));
        });
        if (canceller.joinable()) canceller.join();
        EXPECT_EQ(calls, 1);
        EXPECT_TRUE(e.ok()) << e.text();
        EXPECT_EQ(e.out, "q");
        EXPECT_FALSE(e.killedAfterGrace);
    }
}

TEST(ChildProcess, KilledWhenStillRunningAfterTheGrace) {
    auto s = sh("exec sleep 1000");
    s.stdinPipe = true;  // it never reads: the "q" goes nowhere
    Context ctx;
    ctx.cancel();
    auto r = runChild(s, ctx, 50ms, [](ChildProcess& c) { c.writeInput("q"); });
    ASSERT_TRUE(r);
    EXPECT_EQ(r->signal, SIGKILL);
    EXPECT_TRUE(r->killedAfterGrace);
    EXPECT_EQ(r->text(), "signal: killed");
}

TEST(ChildProcess, WritingToAnEndedChildFailsWithoutSigpipe) {
    auto s = sh("exit 0");
    s.stdinPipe = true;
    auto p = ChildProcess::spawn(s);
    ASSERT_TRUE(p);
    EXPECT_TRUE((*p)->wait().ok());
    // SIGPIPE is at its default here: raising it would end the test binary.
    EXPECT_FALSE((*p)->writeInput("q"));
    (*p)->closeInput();
    EXPECT_FALSE((*p)->writeInput("q"));
}

TEST(ChildProcess, SpawnFailureNamesTheProgram) {
    ChildSpec s;
    s.program = "/nonexistent/ffmpeg";
    auto r = runChild(s, Context(), 0ms);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "/nonexistent/ffmpeg: No such file or directory");
    EXPECT_EQ(runningChildren(), 0u);
}

TEST(ChildProcess, NoChildOutlivesItsOwnerOrAForcedExit) {
    pid_t pid;
    {
        auto p = ChildProcess::spawn(sh("exec sleep 1000"));
        ASSERT_TRUE(p);
        pid = (*p)->pid();
        EXPECT_EQ(runningChildren(), 1u);
    }
    // Reaped by the destructor: no longer our child.
    EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
    EXPECT_EQ(runningChildren(), 0u);

    auto a = ChildProcess::spawn(sh("exec sleep 1000"));
    auto b = ChildProcess::spawn(sh("exec sleep 1000"));
    ASSERT_TRUE(a && b);
    EXPECT_EQ(runningChildren(), 2u);
    killAllChildren();
    EXPECT_EQ((*a)->wait().signal, SIGKILL);
    EXPECT_EQ((*b)->wait().signal, SIGKILL);
    EXPECT_EQ(runningChildren(), 0u);
}

TEST(ChildProcess, InheritedIgnoreIsKeptAndTheChildHasItsOwnGroup) {
    // A program started under nohup: SIGHUP ignored from the start.
    struct sigaction ign {
    }, oldHup{};
    ign.sa_handler = SIG_IGN;
    sigaction(SIGHUP, &ign, &oldHup);
    noteInheritedSignals();
    ChildSpec s;
    s.program = "/bin/cat";
    s.args = {"/proc/self/stat", "/proc/self/status"};
    s.out = ChildOutput::Capture;
    s.niceIncrement = 3;
    std::string out = runOrDie(s).out;
    sigaction(SIGHUP, &oldHup, nullptr);
    noteInheritedSignals();

    uint64_t ignored = std::stoull(statusField(out, "SigIgn"), nullptr, 16);
    EXPECT_EQ(ignored & 0x7fffffffu, 1u << (SIGHUP - 1)) << std::hex << ignored;
    // /proc/self/stat: pid (comm) state ppid pgrp ... nice is field 19.
    std::string stat = out.substr(0, out.find('\n'));
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::vector<std::string> f((std::istream_iterator<std::string>(fields)), {});
    ASSERT_GT(f.size(), 16u);
    EXPECT_EQ(f[2], stat.substr(0, stat.find(' ')));  // pgrp == its own pid
    EXPECT_NE(std::stol(f[2]), long(::getpgrp()));
    EXPECT_EQ(std::stol(f[16]), long(::getpriority(PRIO_PROCESS, 0)) + 3);
}

TEST(ChildProcess, ChildGetsSigtermWhenItsStarterEnds) {
    // The parent-death signal: a child whose owner died (the thread that started it stands for a
    // crashed program here) is told to finish, not left writing on its own.
    std::unique_ptr<ChildProcess> child;
    std::thread([&] {
        auto p = ChildProcess::spawn(sh("exec sleep 1000"));
        ASSERT_TRUE(p);
        child = std::move(*p);
    }).join();
    ASSERT_TRUE(child);
    EXPECT_EQ(child->wait().signal, SIGTERM);
}

TEST(ChildProcess, SigtermBeforeTheKillForAChildThatIgnoresItsInput) {
    struct Case {
        std::string script;
        std::chrono::milliseconds termAfter;
        int code, signal;
        bool termSent, killed;
    } cases[] = {
        // finishes on SIGTERM (as ffmpeg does when stuck in a read)
        {"trap 'exit 7' TERM; while :; do sleep 0.02; done", 10ms, 7, 0, true, false},
        // ignores SIGTERM too: killed at the grace
        {"trap '' TERM; while :; do sleep 0.02; done", 10ms, -1, SIGKILL, true, true},
        // no SIGTERM step
        {"trap 'exit 7' TERM; while :; do sleep 0.02; done", -1ms, -1, SIGKILL, false, true},
    };
    for (const auto& c : cases) {
        auto p = ChildProcess::spawn(sh(c.script));
        ASSERT_TRUE(p);
        (*p)->setTermAfter(c.termAfter);
        Context ctx;
        ctx.cancel();
        ChildExit e = (*p)->wait(ctx, 300ms);
        EXPECT_EQ(e.code, c.code) << c.script;
        EXPECT_EQ(e.signal, c.signal) << c.script;
        EXPECT_EQ(e.termSent, c.termSent) << c.script;
        EXPECT_EQ(e.killedAfterGrace, c.killed) << c.script;
    }
}
