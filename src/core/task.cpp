/*
 * Runs named work on threads so that an exception ends that work and not the process. safeGo and
 * tryJoinable run the body through runSafely, which catches on the new thread itself, and catch a
 * failed start on the caller's side. Both first consult the fault that setTaskStartFault installs.
 * runThrice serves calls that report failure through a Status instead of throwing.
 */
#include "core/task.h"

#include <atomic>
#include <mutex>
#include <system_error>
#include <thread>

#include "core/log.h"

namespace zl {

// Rethrowing is how the type behind the pointer is found, so e must not be null.
std::string failureText(std::exception_ptr e) {
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& ex) {
        return ex.what();
    } catch (...) {
        return "未知错误";
    }
}

namespace {

std::mutex faultMu;
std::function<bool()> fault;
std::atomic<bool> faultSet{false};  // the common case takes no lock

void logTaskFailure(const std::string& name, std::exception_ptr e) {
    lPrintErrf("%s 发生错误并已恢复，其它录制任务不受影响：%v", name, failureText(e));
}

void throwIfStartFails() {
    if (!faultSet.load(std::memory_order_acquire)) return;
    // fault is read under the lock and tested again, as it may have been cleared since the flag
    // was read. It also runs under the lock, so it must not call setTaskStartFault.
    std::lock_guard lk(faultMu);
    if (fault && fault())
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                                "thread");
}

}  // namespace

void runSafely(const std::string& name, const std::function<void()>& fn) {
    try {
        fn();
    } catch (...) {
        logTaskFailure(name, std::current_exception());
    }
}

std::jthread tryJoinable(const std::string& name, std::function<void(std::stop_token)> fn) {
    try {
        throwIfStartFails();
        // An exception that leaves a thread's function calls std::terminate, hence runSafely
        // inside the lambda.
        return std::jthread(
            [name, fn = std::move(fn)](std::stop_token st) { runSafely(name, [&] { fn(st); }); });
    } catch (...) {
        logTaskFailure(name, std::current_exception());
        return {};
    }
}

bool safeGo(std::string name, std::function<void()> fn) {
    try {
        throwIfStartFails();
        std::thread([name, fn = std::move(fn)] { runSafely(name, fn); }).detach();
        return true;
    } catch (...) {
        logTaskFailure(name, std::current_exception());
        return false;
    }
}

void setTaskStartFault(std::function<bool()> fail) {
    std::lock_guard lk(faultMu);
    fault = std::move(fail);
    faultSet.store(bool(fault), std::memory_order_release);
}

void realSleep(std::chrono::milliseconds d) {
    std::this_thread::sleep_for(d);
}

Status runThrice(const std::function<Status()>& fn, const Sleeper& sleep) {
    Status err;
    for (int i = 0; i < 3; ++i) {
        err = fn();
        // An empty Status means success and ends the loop at once, without a sleep.
        if (!err) return std::nullopt;
        errPrintln(err->message());
        sleep(std::chrono::seconds(2));
    }
    return Error(goSprintf("运行三次都出现错误：%v", *err));
}

}  // namespace zl
