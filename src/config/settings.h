#pragma once
// The running settings and their file. One Settings object exists per program; its lock is also
// the streamer registry's lock (they change together). Thread-safe as documented per method.
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "config/config_data.h"
#include "core/error.h"

namespace zl {

class Settings {
  public:
    Settings(std::string configDir, std::string recordDir, std::string exeDir);

    // The registry lock: guards data() and the registry built from it.
    std::shared_mutex& mu() { return mu_; }
    // Only with mu() held (or before any task runs).
    configData& data() { return config_; }
    // A copy under the shared lock.
    configData snapshot() const;

    const std::string& configDir() const { return configDir_; }
    const std::string& recordDir() const { return recordDir_; }
    const std::string& exeDir() const { return exeDir_; }
    const std::string& configFileLocation() const { return configFile_; }

    enum class FileState { missing, file, folder };
    FileState configFileState() const;
    // Writes the built-in defaults as the first config.json.
    Status writeDefaults();

    struct LoadOutcome {
        enum Kind { ok, missing, syntax, type, unreadable } kind = ok;
        std::string message;  // for type and unreadable: the line to show
    };
    // Reads config.json onto `into` (no lock taken: pass a working copy or hold mu()).
    LoadOutcome readInto(configData& into) const;

    // Start-up load onto data(): a file that does not parse is reported and the defaults stay;
    // a wrong-typed value or an unreadable file is returned as the error to stop with.
    Status loadConfig();

    // While set, saves leave config.json alone: the user's text there was rejected and is kept
    // until a reload accepts it.
    void setFileRejected(bool rejected);
    bool fileRejected() const;

    // Writes the settings atomically (duplicate uids dropped, first kept). Takes mu() itself:
    // callers must not hold it. Failures are logged; the running settings are unaffected.
    // True when the file was written.
    bool saveConfig();

    std::string currentAuthToken() const;
    using RandomFn = std::function<bool(unsigned char*, size_t)>;
    // Creates and saves a management token when none is set. Takes mu() itself.
    void ensureAuthToken(const RandomFn& random = {});

    // Folder helpers with the current settings (shared lock).
    std::string recordingDir() const;
    std::string recordSaveDir() const;
    std::string mergeSaveDir() const;
    std::string saveRootDir() const;
    std::string recordFileExt() const;
    std::string ffmpeg() const;

    // For tests: replaces the rename step of saves.
    std::function<int(const char*, const char*)> renameForTest;

  private:
    mutable std::shared_mutex mu_;
    configData config_;
    std::mutex configMu_;
    const std::string configDir_, recordDir_, exeDir_, configFile_;
    mutable std::mutex rejectMu_;
    bool fileRejected_ = false;
};

}  // namespace zl
