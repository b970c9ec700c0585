/*
 * Keeps the running settings and config.json in step. A load or reload decodes the parsed file
 * onto a copy of the running record and moves the copy in once it is accepted; a save copies the
 * record under the lock and replaces the file after releasing it. The text last loaded or written
 * and the rejected flag, both under fileMu_, help decide whether a save may overwrite the file.
 * Locks are taken in the order configMu_, mu_, fileMu_, so saveConfig must not be called while
 * holding the registry lock.
 */
#include "config/settings.h"

#include <sys/random.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <unordered_set>

#include "config/check.h"
#include "config/ffmpeg_locate.h"
#include "config/paths.h"
#include "core/fsutil.h"
#include "core/gotext.h"
#include "core/log.h"

namespace zl {
namespace {

constexpr size_t kMaxConfigBytes = 16 << 20;

// getrandom may return fewer bytes than asked or be interrupted by a signal, so the loop runs
// until the buffer is full. On failure errno is left for the caller's message.
bool systemRandom(unsigned char* buf, size_t n) {
    size_t got = 0;
    while (got < n) {
        ssize_t r = ::getrandom(buf + got, n - got, 0);
        if (r < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        got += size_t(r);
    }
    return true;
}

}  // namespace

// configFile_ is built from the member configDir_, since the parameter has been moved from by
// then; this relies on configDir_ being declared first.
Settings::Settings(std::string configDir, std::string recordDir, std::string exeDir)
    : configDir_(std::move(configDir)),
      recordDir_(std::move(recordDir)),
      exeDir_(std::move(exeDir)),
      configFile_((std::filesystem::path(configDir_) / "config.json").string()) {}

configData Settings::snapshot() const {
    std::shared_lock lk(mu_);
    return config_;
}

mode_t Settings::configFileMode() const {
    // It holds the management token: the owner alone may read it. A stricter mode the user
    // set stays, as long as we can still read our own file.
    struct stat st {};
    if (::stat(configFile_.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return 0600;
    // Drops the group, other and execute bits and forces owner read: 0644 becomes 0600, 0400
    // stays, 0200 becomes 0600.
    return (st.st_mode & 0600) | 0400;
}

Settings::FileState Settings::configFileState() const {
    struct stat st {};
    if (::stat(configFile_.c_str(), &st) != 0) return FileState::missing;
    return S_ISDIR(st.st_mode) ? FileState::folder : FileState::file;
}

Status Settings::writeDefaults() {
    std::string text = encodeConfig(configData{});
    if (auto err = atomicWriteFile(configFile_, text, configFileMode())) return err;
    noteFileText(std::move(text));
    return std::nullopt;
}

Settings::FileRead Settings::readConfigFile() const {
    FileRead f;
    auto st = configFileState();
    if (st == FileState::missing) {
        f.out = {LoadOutcome::missing, "", ""};
        return f;
    }
    if (st == FileState::folder) {
        f.out = {LoadOutcome::unreadable, configFile_ + " 不能是目录", ""};
        return f;
    }
    auto text = readFileLimited(configFile_, kMaxConfigBytes);
    if (!text) {
        f.out = {LoadOutcome::unreadable,
                 goSprintf("读取设置文件config.json失败：%v", text.error()), ""};
        return f;
    }
    f.parsed = parseConfig(*text);
    // The text travels along so that lastText_ later records what was parsed, not what the file
    // holds by then.
    f.out = {f.parsed.tree.is_discarded() ? LoadOutcome::syntax : LoadOutcome::ok, "",
             std::move(*text)};
    return f;
}

uidList Settings::FileRead::uids() const {
    configData scratch;
    // The decode result is not looked at: a wrong type under another key does not spoil the list.
    if (out.kind == LoadOutcome::ok) decodeConfig(parsed, scratch);
    return scratch.uids;
}

// Moves file.out away, so a FileRead can be decoded this way once. On a type failure into is
// already partly changed; callers pass a scratch copy.
Settings::LoadOutcome Settings::decodeFile(FileRead& file, configData& into) const {
    if (file.out.kind != LoadOutcome::ok) return std::move(file.out);
    auto res = decodeConfig(file.parsed, into);
    if (res.failure == DecodeFailure::type)
        return {LoadOutcome::type, res.message, std::move(file.out.text)};
    return std::move(file.out);
}

Settings::LoadOutcome Settings::readInto(configData& into) const {
    auto file = readConfigFile();
    return decodeFile(file, into);
}

void Settings::noteFileText(std::string text) {
    std::lock_guard lk(fileMu_);
    lastText_ = std::move(text);
    fileRejected_ = false;
}

Status Settings::loadConfig() {
    auto held = lock();
    // Keys missing from the file keep the running values. checkConfig is not run here, unlike in
    // reloadLocked.
    configData work = *held;
    auto out = readInto(work);
    switch (out.kind) {
        case LoadOutcome::missing:
            return std::nullopt;
        case LoadOutcome::syntax:
            lPrintErr("设置文件config.json的内容不符合 json 格式，请检查其内容");
            setFileRejected(true);
            return std::nullopt;
        case LoadOutcome::type:
        case LoadOutcome::unreadable:
            return Error(out.message);
        case LoadOutcome::ok:
            *held = std::move(work);
            noteFileText(std::move(out.text));
            return std::nullopt;
    }
    return std::nullopt;
}

// held stands for the caller's exclusive lock; mu_ is not recursive and must not be taken again in
// here.
Settings::Reload Settings::reloadLocked(Exclusive& held, FileRead file) {
    configData work = *held;
    // a token removed from the file is revoked: the caller makes a new one
    work.authToken.clear();
    auto out = decodeFile(file, work);
    auto reject = [&](const std::string& line) {
        lPrintErr(line);
        lPrintErr("设置文件config.json的这次修改没有生效，继续使用原来的设置");
        setFileRejected(true);
        return Reload{};
    };
    switch (out.kind) {
        case LoadOutcome::missing:
            return {};
        case LoadOutcome::syntax:
            lPrintErr("设置文件config.json的内容不符合 json 格式，请检查其内容");
            setFileRejected(true);
            return {};
        case LoadOutcome::type:
        case LoadOutcome::unreadable:
            return reject(out.message);
        case LoadOutcome::ok:
            break;
    }
    // Runs on the copy because the checks also fill in values; a failure leaves the running record
    // as it was.
    if (auto err = checkConfig(work, recordDir_)) return reject(err->message());
    // The flag must be read before noteFileText clears it.
    Reload r{true, fileRejected()};
    *held = std::move(work);
    noteFileText(std::move(out.text));
    return r;
}

void Settings::setFileRejected(bool rejected) {
    std::lock_guard lk(fileMu_);
    fileRejected_ = rejected;
}

bool Settings::fileRejected() const {
    std::lock_guard lk(fileMu_);
    return fileRejected_;
}

// Whether config.json may be replaced: the watcher may not have seen the user's latest edit yet.
bool Settings::mayReplaceFile(const configData& running) {
    if (fileRejected()) return false;
    switch (configFileState()) {
        case FileState::missing:
            return true;
        case FileState::folder:
            return false;
        case FileState::file:
            break;
    }
    auto text = readFileLimited(configFile_, kMaxConfigBytes);
    if (!text) return false;
    {
        std::lock_guard lk(fileMu_);
        // Unchanged since the last load or write, so there is no outside edit to lose.
        if (*text == lastText_) return true;
    }
    // Prepared as in reloadLocked, cleared token included, so that the file is judged as a reload
    // would judge it.
    configData probe = running;
    probe.authToken.clear();
    if (decodeConfig(*text, probe).failure != DecodeFailure::none) return false;
    std::vector<std::string> warnings;
    // validateConfig, unlike checkConfig, creates no folders; an empty status means the file would
    // pass.
    return !validateConfig(probe, warnings);
}

bool Settings::saveConfig() {
    // Held for the whole save, so an older copy cannot land on disk after a newer one.
    std::lock_guard save(configMu_);
    configData copy;
    {
        auto held = lock();
        auto& uids = held->uids;
        std::unordered_set<int64_t> seen;
        seen.reserve(uids.size());
        // insert reports false for a uid already seen, so 7, 9, 7 becomes 7, 9. This cleans the
        // running list, not just the copy.
        uids.erase(std::remove_if(uids.begin(), uids.end(),
                                  [&](const uidSetting& u) { return !seen.insert(u.uid).second; }),
                   uids.end());
        copy = *held;
    }
    if (!mayReplaceFile(copy)) {
        lPrintWarnf("%s的内容有误，为免覆盖其中的内容，暂不保存设置；改好该文件后会自动重新读取",
                    "config.json");
        return false;
    }
    std::string text = encodeConfig(copy);
    if (auto err = atomicWriteFile(configFile_, text, configFileMode(), renameForTest)) {
        lPrintErrf("保存%s失败：%v", "config.json", *err);
        return false;
    }
    // Recorded after the write succeeded, so the text of a failed save is not taken for the file's
    // content. The rejected flag is left alone.
    std::lock_guard lk(fileMu_);
    lastText_ = std::move(text);
    return true;
}

std::string Settings::currentAuthToken() const {
    std::shared_lock lk(mu_);
    return config_.authToken;
}

void Settings::ensureAuthToken(const RandomFn& random) {
    if (!trimSpace(currentAuthToken()).empty()) return;
    unsigned char raw[12];
    bool ok = random ? random(raw, sizeof raw) : systemRandom(raw, sizeof raw);
    if (!ok) {
        lPrintErrf("生成 web UI 管理口令失败：%v", errnoText(errno));
        return;
    }
    static const char* hex = "0123456789abcdef";
    std::string token;
    for (unsigned char b : raw) {
        // High half first: 0xaf gives "af", so the 12 bytes make 24 digits.
        token += hex[b >> 4];
        token += hex[b & 15];
    }
    // The temporary lock ends with this statement; a named one would still be held when saveConfig
    // locks again, and deadlock. The token stays in force even if the save fails.
    lock()->authToken = token;
    if (saveConfig()) {
        lPrintln("已生成 web UI 管理口令（authToken）并保存到 config.json");
    } else {
        lPrintWarn("已生成 web UI 管理口令（authToken），但暂时没能写入 config.json");
    }
    lPrintln(
        "打开 web UI 后需要输入该口令才能管理录制，请妥善保存；忘记时可以在 config.json 的 "
        "authToken 里查看");
}

std::string Settings::recordingDir() const {
    std::shared_lock lk(mu_);
    // Without zl:: the name would find this member function instead of the free one.
    return zl::recordingDir(config_, recordDir_);
}
std::string Settings::recordSaveDir() const {
    std::shared_lock lk(mu_);
    return zl::recordSaveDir(config_, recordDir_);
}
std::string Settings::mergeSaveDir() const {
    std::shared_lock lk(mu_);
    return zl::mergeSaveDir(config_, recordDir_);
}
std::string Settings::saveRootDir() const {
    std::shared_lock lk(mu_);
    return zl::saveRootDir(config_, recordDir_);
}
std::string Settings::recordFileExt() const {
    std::shared_lock lk(mu_);
    return zl::recordFileExt(config_.recordFormat);
}
std::string Settings::ffmpeg() const {
    std::string p;
    {
        // The path is copied so that getFFmpeg's search runs with no lock held.
        std::shared_lock lk(mu_);
        p = config_.ffmpegPath;
    }
    return getFFmpeg(p, exeDir_);
}

}  // namespace zl
