#pragma once
// The running settings and their file. One Settings object exists per program; its lock is also
// the streamer registry's lock (they change together). Thread-safe as documented per method.
#include <sys/types.h>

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

    // The registry lock, held exclusively for as long as this lives. The settings are changed
    // through it; the registry keeps its own map under the same hold.
    class Exclusive {
      public:
        configData& operator*() const { return *c_; }
        configData* operator->() const { return c_; }

      private:
        friend class Settings;
        Exclusive(std::shared_mutex& mu, configData& c) : lk_(mu), c_(&c) {}
        std::unique_lock<std::shared_mutex> lk_;
        configData* c_;
    };
    // The registry lock, held shared: the settings can be read through it.
    class Shared {
      public:
        const configData& operator*() const { return *c_; }
        const configData* operator->() const { return c_; }

      private:
        friend class Settings;
        Shared(std::shared_mutex& mu, const configData& c) : lk_(mu), c_(&c) {}
        std::shared_lock<std::shared_mutex> lk_;
        const configData* c_;
    };
    // Neither may be taken while the caller already holds one.
    Exclusive lock() { return Exclusive(mu_, config_); }
    Shared lockShared() const { return Shared(mu_, config_); }
    // A copy under the shared lock.
    configData snapshot() const;

    const std::string& configDir() const { return configDir_; }
    const std::string& recordDir() const { return recordDir_; }
    const std::string& exeDir() const { return exeDir_; }
    const std::string& configFileLocation() const { return configFile_; }

    enum class FileState { missing, file, folder };
    FileState configFileState() const;
    // The mode config.json is written with: 0600, or the stricter one it has.
    mode_t configFileMode() const;
    // Writes the built-in defaults as the first config.json.
    Status writeDefaults();

    // Start-up load: a file that does not parse is reported and the defaults stay; a wrong-typed
    // value or an unreadable file is returned as the error to stop with. Takes the lock itself.
    Status loadConfig();

  private:
    struct LoadOutcome {
        enum Kind { ok, missing, syntax, type, unreadable } kind = ok;
        std::string message;  // for type and unreadable: the line to show
        std::string text;     // the file's text when it was read
    };

  public:
    // config.json read and parsed but not applied: the slow half of a reload, done with no lock.
    class FileRead {
      public:
        // The uids the file lists, as far as it decodes.
        uidList uids() const;

      private:
        friend class Settings;
        LoadOutcome out;
        ParsedConfig parsed;
    };
    FileRead readConfigFile() const;

    // The reload's check, under the caller's hold: the file read is decoded onto a copy of the
    // running settings (a token removed from the file is revoked) and checked. A file that
    // fails is reported, marked rejected and changes nothing, not even a folder.
    struct Reload {
        bool applied = false;      // the file's settings now run
        bool wasRejected = false;  // until now the file on disk had been rejected
    };
    Reload reloadLocked(Exclusive& held, FileRead file);
    Reload reloadLocked(Exclusive& held) { return reloadLocked(held, readConfigFile()); }

    // While set, saves leave config.json alone: the user's text there was rejected and is kept
    // until a reload accepts it.
    void setFileRejected(bool rejected);
    bool fileRejected() const;

    // Writes the settings atomically (duplicate uids dropped, first kept). Takes the lock itself.
    // The file is replaced only when it holds what was last loaded or written, or settings that
    // would load and pass the checks: a user's edit that would be rejected is never overwritten.
    // Failures are logged; the running settings are unaffected. True when the file was written.
    bool saveConfig();

    std::string currentAuthToken() const;
    using RandomFn = std::function<bool(unsigned char*, size_t)>;
    // Creates and saves a management token when none is set. Takes the lock itself.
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
    LoadOutcome readInto(configData& into) const;
    LoadOutcome decodeFile(FileRead& file, configData& into) const;
    bool mayReplaceFile(const configData& running);
    void noteFileText(std::string text);

    mutable std::shared_mutex mu_;
    configData config_;
    std::mutex configMu_;
    const std::string configDir_, recordDir_, exeDir_, configFile_;
    mutable std::mutex fileMu_;
    bool fileRejected_ = false;
    std::string lastText_;  // config.json as last loaded or written
};

}  // namespace zl
