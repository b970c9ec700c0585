#include <csignal>
#include <cstdio>

#include "app/app.h"
#include "core/log.h"

int main(int argc, char** argv) {
    // A console reader that goes away (`| head`, a dead tee) must not end the program: writes to
    // it fail instead and are ignored. The ignored disposition survives exec, so the child
    // runner restores the default in children.
    std::signal(SIGPIPE, SIG_IGN);
    std::vector<std::string> args(argv + 1, argv + argc);
    auto parsed = zl::parseFlags(argc > 0 ? argv[0] : "zelvolive", args);
    std::fputs(parsed.out.c_str(), stdout);
    std::fputs(parsed.err.c_str(), stderr);
    if (parsed.exitCode >= 0) zl::exitNow(parsed.exitCode);

    zl::App app;
    app.flags = parsed.flags;
    if (!app.flags.danmuburn.empty()) {
        zl::loadConfigForDanmuburn(app);
        // seam: burn — runDanmuburn(-danmuburn, -video, -out, -offset), then exit 0.
        zl::lPrintErr("弹幕合成模式还没有接入本程序，无法合成");
        zl::exitNow(1);
    }
    zl::initialize(app);
    zl::exitNow(zl::runRecorder(app));
}
