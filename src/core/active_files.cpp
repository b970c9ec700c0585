#include "core/active_files.h"

#include <filesystem>

namespace zl {

std::string normalizePath(const std::string& path) {
    std::error_code ec;
    std::filesystem::path abs = std::filesystem::absolute(path, ec);
    if (ec) abs = path;
    // The cleaning works on the text alone: in /work, "out/../a.flv" becomes "/work/a.flv", and a
    // symbolic link stays a different entry from its target.
    std::string out = abs.lexically_normal().string();
    // "/a/b/" and "/a/b" name the same entry.
    if (out.size() > 1 && out.back() == '/') out.pop_back();
    return out;
}

void ActiveFiles::mark(const std::string& path, bool active) {
    if (path.empty()) return;
    std::string key = normalizePath(path);
    std::lock_guard lk(mu_);
    if (active) {
        paths_.insert(std::move(key));
    } else {
        paths_.erase(key);
        writtenAs_.erase(key);
    }
}

void ActiveFiles::setWrittenAs(const std::string& path, const std::string& temp) {
    if (path.empty()) return;
    std::string key = normalizePath(path);
    std::lock_guard lk(mu_);
    if (temp.empty())
        writtenAs_.erase(key);
    else
        writtenAs_[key] = normalizePath(temp);
}

std::vector<ActiveFiles::Entry> ActiveFiles::within(const std::string& dir) const {
    std::string prefix = normalizePath(dir);
    if (prefix != "/") prefix += '/';
    std::vector<Entry> out;
    std::lock_guard lk(mu_);
    for (auto it = paths_.lower_bound(prefix); it != paths_.end() && it->starts_with(prefix);
         ++it) {
        if (it->find('/', prefix.size()) != std::string::npos) continue;
        auto w = writtenAs_.find(*it);
        out.push_back({*it, w == writtenAs_.end() ? std::string() : w->second});
    }
    return out;
}

bool ActiveFiles::claim(const std::string& path) {
    if (path.empty()) return false;
    std::string key = normalizePath(path);
    std::lock_guard lk(mu_);
    // Test and mark are one step under the lock, so of two tasks claiming a path only one gets
    // true.
    return paths_.insert(std::move(key)).second;
}

bool ActiveFiles::isActive(const std::string& path) const {
    if (path.empty()) return false;
    std::string key = normalizePath(path);
    std::lock_guard lk(mu_);
    return paths_.count(key) != 0;
}

void ActiveFiles::clear() {
    std::lock_guard lk(mu_);
    paths_.clear();
    writtenAs_.clear();
}

ActiveFiles& activeFiles() {
    static ActiveFiles* files = new ActiveFiles;  // never destroyed: tasks may outlive main
    return *files;
}

void markFileActive(const std::string& path, bool active) {
    activeFiles().mark(path, active);
}

bool isFileActive(const std::string& path) {
    return activeFiles().isActive(path);
}

}  // namespace zl
