/*
 * Starts threads and turns a std::system_error from the start into an Error value. Both starters
 * call injectFault inside their try block, so a fault set by a test takes the same path as a real
 * failure.
 */
#include "threads.h"

#include <atomic>
#include <cerrno>
#include <memory>
#include <mutex>
#include <system_error>

namespace zelvodanmu::detail {
namespace {

std::mutex faultMu;
std::function<bool()> fault;
std::atomic<bool> faultSet{false};  // the common case takes no lock

void injectFault() {
    if (!faultSet.load(std::memory_order_acquire)) return;
    std::lock_guard lk(faultMu);
    // Checked again under the lock, since the fault may have been cleared after the flag was read.
    // fault() runs with faultMu held, so it must not start a thread through these functions or
    // call setThreadStartFault.
    if (fault && fault())
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                                "thread");
}

Error startError(const std::system_error& e) {
    return Error(std::string("无法启动线程：") + e.what());
}

}  // namespace

Result<std::thread> startThread(std::function<void()> fn) {
    try {
        injectFault();
        return std::thread(std::move(fn));
    } catch (const std::system_error& e) {
        return startError(e);
    }
}

Result<std::jthread> startJThread(std::function<void(std::stop_token)> fn) {
    try {
        injectFault();
        return std::jthread(std::move(fn));
    } catch (const std::system_error& e) {
        return startError(e);
    }
}

void setThreadStartFault(std::function<bool()> fail) {
    std::lock_guard lk(faultMu);
    fault = std::move(fail);
    faultSet.store(bool(fault), std::memory_order_release);
}

}  // namespace zelvodanmu::detail
