#pragma once
// Watches the configuration folder and reloads once per burst of changes to config.json.
#include <cstdint>
#include <functional>
#include <string>

#include "core/context.h"

namespace zl {

struct fileEvent {
    std::string path;
    bool create = false, write = false, rename = false, remove = false, chmod = false;
};

// Whether the event is a create, write or rename of config.json (compared cleaned, ignoring case).
bool isConfigFileEvent(const fileEvent& ev, const std::string& configFileLocation);

// The watcher task: runs until ctx is cancelled; calls reload() after each burst that touched
// the file. Watcher failures are logged; one that cannot start ends the task.
void cycleConfig(const Context& ctx, const std::string& configDir,
                 const std::string& configFileLocation, const std::function<void()>& reload);

}  // namespace zl
