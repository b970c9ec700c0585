#include <cstdio>

#include "app/app.h"
#include "burn/burn.h"
#include "core/log.h"

int main(int argc, char** argv) {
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
        zl::exitNow(zl::runDanmuburn(app.flags.danmuburn, app.flags.video, app.flags.out,
                                     app.flags.offset, env));
    }
    zl::initialize(app);
    zl::exitNow(zl::runRecorder(app));
}
