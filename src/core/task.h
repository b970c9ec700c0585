#pragma once
// Named background tasks that survive their own failures, and the three-attempt retry helper.
#include <chrono>
#include <functional>
#include <stop_token>
#include <string>
#include <thread>

#include "core/error.h"

namespace zl {

// Text of a caught failure, for "%v".
std::string failureText(std::exception_ptr e);

// Runs fn on the calling thread; a failure it raises is logged with `name` as safeGo logs it.
void runSafely(const std::string& name, const std::function<void()>& fn);

// Runs fn on a new detached task. A failure it raises is logged with the task's name and ends
// only that task; so is a task that cannot start (no threads left), and the caller goes on.
// False when the task did not start.
bool safeGo(std::string name, std::function<void()> fn);

// Runs fn on a new thread its owner joins. One that cannot start (no threads left) is logged as
// safeGo logs it and gives an empty thread; the caller goes on without it.
std::jthread tryJoinable(const std::string& name, std::function<void(std::stop_token)> fn);

// Tests: while set, a task start for which fail() is true fails as an exhausted process would.
void setTaskStartFault(std::function<bool()> fail);

using Sleeper = std::function<void(std::chrono::milliseconds)>;
void realSleep(std::chrono::milliseconds d);

// Calls fn up to three times, 2 seconds apart (also after the last failure); each failure is
// printed on the standard-error logger. Returns the last error wrapped.
Status runThrice(const std::function<Status()>& fn, const Sleeper& sleep = realSleep);

}  // namespace zl
