#include "core/task.h"

#include <thread>

#include "core/log.h"

namespace zl {

std::string failureText(std::exception_ptr e) {
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& ex) {
        return ex.what();
    } catch (...) {
        return "未知错误";
    }
}

void runSafely(const std::string& name, const std::function<void()>& fn) {
    try {
        fn();
    } catch (...) {
        lPrintErrf("%s 发生错误并已恢复，其它录制任务不受影响：%v", name,
                   failureText(std::current_exception()));
    }
}

void safeGo(std::string name, std::function<void()> fn) {
    std::thread([name = std::move(name), fn = std::move(fn)] { runSafely(name, fn); }).detach();
}

void realSleep(std::chrono::milliseconds d) {
    std::this_thread::sleep_for(d);
}

Status runThrice(const std::function<Status()>& fn, const Sleeper& sleep) {
    Status err;
    for (int i = 0; i < 3; ++i) {
        err = fn();
        if (!err) return std::nullopt;
        errPrintln(err->message());
        sleep(std::chrono::seconds(2));
    }
    return Error(goSprintf("运行三次都出现错误：%v", *err));
}

}  // namespace zl
