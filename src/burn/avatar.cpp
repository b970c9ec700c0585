/*
 * Turns a commenter's uid or picture link into a round PNG in a cache folder and keeps that file
 * in place while a burn draws it. avatarURLByUID finds a link through a process-wide memo under
 * one mutex; ensureAvatar returns the cached file, or has downloadAvatar store it and then clears
 * the user's older pictures. Deletion and use meet in flock: the shared lock taken by hold makes
 * the exclusive attempt in removeUnheld fail. A file can vanish between ensureAvatar and hold, so
 * callers must check what hold returns.
 */
#include "burn/avatar.h"

#include <fcntl.h>
#include <openssl/sha.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>

#include "burn/picture.h"
#include "core/fsutil.h"
#include "core/gotext.h"
#include "core/log.h"
#include "httpc/client.h"
#include "site/hosts.h"

namespace zl {

namespace fs = std::filesystem;

namespace {

constexpr size_t kMaxUserInfoBody = 262144;

struct urlMemo {
    std::mutex mu;
    std::map<int64_t, std::string> urls;
    std::function<std::string(int64_t)> lookup = fetchAvatarURL;
};

// Allocated once and never freed, so it stays usable while static objects are destroyed at exit.
// The two HTTP clients below are kept the same way.
urlMemo& avatarURLMemo() {
    static auto* m = new urlMemo;
    return *m;
}

httpc::Client& userInfoClient() {
    static auto* c = new httpc::Client([] {
        httpc::Options o;
        o.totalTimeout = std::chrono::seconds(15);
        o.maxBody = kMaxUserInfoBody;
        return o;
    }());
    return *c;
}

httpc::Client& avatarClient() {
    static auto* c = new httpc::Client([] {
        httpc::Options o;
        o.totalTimeout = std::chrono::seconds(30);
        o.maxBody = kMaxAvatarBody;
        return o;
    }());
    return *c;
}

const std::string& mainHost() {
    static const std::string host = SiteHosts::fromEnv().main;
    return host;
}

}  // namespace

// The name depends on the URL, so a user's new picture link misses the old file and leads to a
// download.
std::string avatarCacheName(int64_t uid, const std::string& url) {
    unsigned char d[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(url.data()), url.size(), d);
    std::string hex;
    static const char* digits = "0123456789abcdef";
    // High half of the byte first: 0x3f adds "3f", and six bytes give the 12 digits.
    for (int i = 0; i < 6; ++i) hex += {digits[d[i] >> 4], digits[d[i] & 15]};
    return std::to_string(uid) + "_" + hex + ".png";
}

void setLookupAvatarURL(std::function<std::string(int64_t)> fn) {
    std::lock_guard lk(avatarURLMemo().mu);
    // An empty function restores the default, so lookup can be called without a check.
    avatarURLMemo().lookup = fn ? std::move(fn) : fetchAvatarURL;
}

void resetAvatarURLMemo() {
    std::lock_guard lk(avatarURLMemo().mu);
    avatarURLMemo().urls.clear();
}

// The lookup is copied and called with the mutex released, so a slow request does not block other
// threads. Two threads may therefore ask for the same uid at once; the later answer stays in the
// memo. A failed lookup is stored as an empty URL and not repeated until the memo is reset.
std::string avatarURLByUID(int64_t uid) {
    if (uid <= 0) return "";
    auto& m = avatarURLMemo();
    std::function<std::string(int64_t)> lookup;
    {
        std::lock_guard lk(m.mu);
        if (auto it = m.urls.find(uid); it != m.urls.end()) return it->second;
        lookup = m.lookup;
    }
    std::string url = lookup(uid);
    std::lock_guard lk(m.mu);
    m.urls[uid] = url;
    return url;
}

std::string fetchAvatarURL(int64_t uid) {
    httpc::Request req;
    req.url =
        "https://" + mainHost() + "/rest/pc-direct/user/userInfo?userId=" + std::to_string(uid);
    req.headers = {{"User-Agent", "Mozilla/5.0"}};
    httpc::Response resp;
    if (userInfoClient().perform(req, resp) || resp.status != 200) return "";
    // With exceptions turned off, a body that does not parse yields a discarded value, which the
    // object test below turns away.
    auto doc = nlohmann::json::parse(resp.body, nullptr, false);
    if (!doc.is_object()) return "";
    auto result = doc.find("result");
    if (result == doc.end() || !result->is_number_integer() || result->get<int64_t>() != 0)
        return "";
    auto profile = doc.find("profile");
    if (profile == doc.end() || !profile->is_object()) return "";
    auto head = profile->find("headUrl");
    if (head == profile->end() || !head->is_string()) return "";
    return trimSpace(head->get<std::string>());
}

Status downloadAvatar(int64_t, const std::string& url, const std::string& path) {
    httpc::Request req;
    req.url = url;
    req.headers = {{"User-Agent", "Mozilla/5.0"}};
    httpc::Response resp;
    if (auto err = avatarClient().perform(req, resp)) return Error(*err);
    if (resp.status != 200) return Error(goSprintf("HTTP %d", resp.status));
    auto pic = decodePicture(resp.body);
    if (!pic) return Error(goSprintf("解析失败（可能是 webp 格式）：%v", pic.error()));
    auto png = encodePng(circleAvatar(*pic, 256));
    if (!png) return png.error();
    // Unique per process and call, so concurrent burns of one folder never share it.
    static std::atomic<uint64_t> seq{0};
    std::string tmp =
        path + "." + std::to_string(::getpid()) + "_" + std::to_string(++seq) + ".tmp";
    if (auto err = writeWholeFile(tmp, *png, 0666)) {
        ::unlink(tmp.c_str());
        return err;
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        // Saved first, because unlink may overwrite errno.
        int e = errno;
        ::unlink(tmp.c_str());
        return Error("rename " + path + ": " + errnoText(e));
    }
    return std::nullopt;
}

// A file already at the path is returned without opening it. Failure is not fatal to a burn: it is
// logged and gives an empty path, and that user's comments are drawn without a picture.
std::string ensureAvatar(int64_t uid, const std::string& url, const std::string& cacheDir,
                         const Sleeper& sleep) {
    std::string name = avatarCacheName(uid, url);
    std::string path = (fs::path(cacheDir) / name).string();
    if (pathExists(path)) return path;
    if (auto err = mkdirAll(cacheDir, 0755)) {
        lPrintWarnf("创建头像缓存文件夹 %s 失败，弹幕只烧录文字不带头像：%v", cacheDir, *err);
        return "";
    }
    auto err = runThrice([&] { return downloadAvatar(uid, url, path); }, sleep);
    if (err) {
        lPrintWarnf("uid %d 的头像不可用，该用户的弹幕只烧录文字不带头像：%v", uid, *err);
        return "";
    }
    // Only now that the new picture is in place go the user's older ones, and only those no
    // running burn holds.
    std::string prefix = std::to_string(uid) + "_";
    // A listing error just ends the cleanup. The prefix includes the underscore, so uid 12 does
    // not match a file of uid 123.
    std::error_code ec;
    for (fs::directory_iterator it(cacheDir, ec), end; !ec && it != end; it.increment(ec)) {
        std::string f = it->path().filename().string();
        if (f != name && f.starts_with(prefix) && f.ends_with(".png") &&
            f.size() >= prefix.size() + 4)
            removeUnheld(it->path().string());
    }
    return path;
}

// LOCK_SH waits while removeUnheld has its exclusive lock. The inode and device are compared after
// that wait, because the file may have been unlinked, or replaced under the same name, in the
// meantime. O_CLOEXEC keeps started programs from inheriting the descriptor and holding the lock
// longer than this object.
bool avatarHold::hold(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat byFd {
    }, byName{};
    // Removed between the open and the lock: the name no longer leads to this file.
    if (::flock(fd, LOCK_SH) != 0 || ::fstat(fd, &byFd) != 0 ||
        ::stat(path.c_str(), &byName) != 0 || byFd.st_ino != byName.st_ino ||
        byFd.st_dev != byName.st_dev) {
        ::close(fd);
        return false;
    }
    fds_.push_back(fd);
    return true;
}

// Closing a descriptor releases its lock.
avatarHold::~avatarHold() {
    for (int fd : fds_) ::close(fd);
}

// LOCK_NB gives up at once when a burn holds the file. The unlink happens before the close, while
// the exclusive lock is still held, so no hold can succeed in between.
bool removeUnheld(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    bool gone = false;
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) gone = ::unlink(path.c_str()) == 0;
    ::close(fd);
    return gone;
}

}  // namespace zl
