#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <pthread.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <thread>

#include "app/app.h"
#include "burn/burn.h"
#include "core/child_process.h"
#include "core/heap.h"
#include "core/log.h"
#include "core/work_files.h"

namespace {

// A standard descriptor closed by whoever started us would be taken by the next file or socket
// we open, and the console would read it (or logs would land in it): hold the null device there.
void holdStandardDescriptors() {
    for (int fd = 0; fd <= 2; ++fd)
        if (::fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
            int n = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
            if (n >= 0 && n != fd) {
                ::dup2(n, fd);
                ::close(n);
            }
        }
}

// Many files for recordings, captures and web connections: the soft limit goes up to the
// hard one (the web server caps its connections at a part of it).
void raiseOpenFileLimit() {
    rlimit rl{};
    if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur >= rl.rlim_max) return;
    rl.rlim_cur = rl.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &rl);
}

// -danmuburn: the first SIGINT/SIGTERM cancels the burn (its ffmpeg runs stop and its files
// go), a second one ends the program at once.
void listenBurnSignals(sigset_t set, zl::Context ctx) {
    int sig = 0;
    while (sigwait(&set, &sig) != 0) {
    }
    zl::lPrintln(std::string("收到 ") + (sig == SIGINT ? "interrupt" : "terminated") +
                 " 信号，正在退出（再按一次可强制退出）");
    ctx.cancel();
    while (sigwait(&set, &sig) != 0) {
    }
    zl::lPrintln("再次收到退出信号，强制退出");
    zl::killAllChildren();
    zl::removeOwnWorkFiles();
    zl::exitNow(1);
}

}  // namespace

int main(int argc, char** argv) {
    // Before any thread: tasks come and go on threads of their own, and a heap per thread would
    // keep each one's peak for good.
    zl::limitHeapArenas();
    // A console reader that goes away (`| head`, a dead tee) must not end the program: writes to
    // it fail instead and are ignored. The ignored disposition survives exec, so the child
    // runner restores the default in children.
    std::signal(SIGPIPE, SIG_IGN);
    holdStandardDescriptors();
    raiseOpenFileLimit();
    std::vector<std::string> args(argv + 1, argv + argc);
    auto parsed = zl::parseFlags(argc > 0 ? argv[0] : "zelvolive", args);
    std::fputs(parsed.out.c_str(), stdout);
    std::fputs(parsed.err.c_str(), stderr);
    if (parsed.exitCode >= 0) zl::exitNow(parsed.exitCode);

    zl::App app;
    app.flags = parsed.flags;
    if (!app.flags.danmuburn.empty()) {
        zl::loadConfigForDanmuburn(app);
        auto env = zl::settingsBurnEnv(*app.settings, app.flags.vbitrate);
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGINT);
        sigaddset(&set, SIGTERM);
        pthread_sigmask(SIG_BLOCK, &set, nullptr);
        std::thread(listenBurnSignals, set, env.ctx).detach();
        zl::exitNow(zl::runDanmuburn(app.flags.danmuburn, app.flags.video, app.flags.out,
                                     app.flags.offset, env));
    }
    zl::initialize(app);
    zl::exitNow(zl::runRecorder(app));
}
