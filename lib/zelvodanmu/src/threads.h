#pragma once
// Every thread of the library starts here, so a failed start (std::system_error when the
// process has no threads left) is one error value instead of a terminate.
#include <functional>
#include <stop_token>
#include <thread>

#include "zelvodanmu/error.h"

namespace zelvodanmu::detail {

// A started thread, or why it could not start.
Result<std::thread> startThread(std::function<void()> fn);
Result<std::jthread> startJThread(std::function<void(std::stop_token)> fn);

// Tests: while set, a start for which fail() is true fails as an exhausted process would.
void setThreadStartFault(std::function<bool()> fail);

}  // namespace zelvodanmu::detail
