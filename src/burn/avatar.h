#pragma once
// Commenters' avatars: the URL by uid (memoised for the process), the download, and the cache
// of round 256 x 256 PNG files next to the danmu file.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/task.h"

namespace zl {

// Avatar bodies larger than this are refused while they arrive.
inline constexpr size_t kMaxAvatarBody = 8u << 20;

// "<uid>_<12 hex digits of the URL's SHA-1>.png"
std::string avatarCacheName(int64_t uid, const std::string& url);

// Empty for uid <= 0; else the memoised URL, or lookupAvatarURL's answer (empty ones too).
std::string avatarURLByUID(int64_t uid);
// The user-info API on the main web host; empty on any failure.
std::string fetchAvatarURL(int64_t uid);

// The replaceable lookup (fetchAvatarURL by default) and a memo reset, for tests.
void setLookupAvatarURL(std::function<std::string(int64_t)> fn);
void resetAvatarURLMemo();

// Path of the cached avatar, downloading it when missing; empty when there is none.
std::string ensureAvatar(int64_t uid, const std::string& url, const std::string& cacheDir,
                         const Sleeper& sleep = realSleep);

// Shared locks on the avatar files a burn draws, held until it ends, so that a burn in the
// same folder (this process or another) that caches a newer picture never removes them.
class avatarHold {
  public:
    avatarHold() = default;
    avatarHold(const avatarHold&) = delete;
    avatarHold& operator=(const avatarHold&) = delete;
    ~avatarHold();
    // False when path is gone (perhaps removed just now).
    bool hold(const std::string& path);

  private:
    std::vector<int> fds_;
};

// Removes path unless a burn holds it; true when it went.
bool removeUnheld(const std::string& path);

// One attempt: download, decode, crop and store at path (written under a temporary name and
// renamed, so an existing file is always whole).
Status downloadAvatar(int64_t uid, const std::string& url, const std::string& path);

}  // namespace zl
