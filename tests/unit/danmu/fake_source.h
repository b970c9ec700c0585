#pragma once
// A danmu source that hands out scripted batches, then either ends at once or holds the
// connection open until the capture's token is cancelled (or release() is called).
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <vector>

#include "zelvodanmu/zelvodanmu.h"

namespace zl {

inline zelvodanmu::Comment comment(int64_t sendMs, int64_t uid, std::string nick,
                                   std::string content, std::string avatar = "") {
    zelvodanmu::Comment c;
    c.SendTime = sendMs;
    c.UserInfo.UserID = uid;
    c.UserInfo.Nickname = std::move(nick);
    c.UserInfo.Avatar = std::move(avatar);
    c.Content = std::move(content);
    return c;
}

class FakeSource : public zelvodanmu::DanmuSource {
  public:
    using Batch = std::vector<zelvodanmu::DanmuMessage>;
    explicit FakeSource(std::deque<Batch> batches = {}, bool hold = false,
                        zelvodanmu::StreamInfo info = {})
        : batches_(std::move(batches)), hold_(hold), info_(std::move(info)) {}

    std::shared_ptr<zelvodanmu::ErrorQueue> StartDanmu(std::stop_token cancel, bool) override {
        std::function<void()> cb;
        {
            std::lock_guard lk(mu_);
            stop_ = cancel;
            started_ = true;
            cb = onStart;
        }
        if (cb) cb();
        return std::make_shared<zelvodanmu::ErrorQueue>();
    }
    // Called once the capture has started the session, and when it first waits on a held
    // connection (every scripted batch taken). Set before handing the source out.
    std::function<void()> onStart, onHold;
    std::vector<zelvodanmu::DanmuMessage> GetDanmu() override {
        std::unique_lock lk(mu_);
        if (!batches_.empty()) {
            Batch b = std::move(batches_.front());
            batches_.pop_front();
            return b;
        }
        if (hold_) {
            std::stop_token st = stop_;
            if (onHold) {
                auto cb = std::move(onHold);
                lk.unlock();
                cb();
                lk.lock();
            }
            cv_.wait(lk, st, [&] { return released_; });
        }
        return {};
    }
    zelvodanmu::StreamInfo GetStreamInfo() const override { return info_; }

    // Ends a held connection as if the site had dropped it.
    void release() {
        std::lock_guard lk(mu_);
        released_ = true;
        cv_.notify_all();
    }
    bool started() const {
        std::lock_guard lk(mu_);
        return started_;
    }

  private:
    mutable std::mutex mu_;
    std::condition_variable_any cv_;
    std::deque<Batch> batches_;
    bool hold_;
    bool released_ = false;
    bool started_ = false;
    std::stop_token stop_;
    zelvodanmu::StreamInfo info_;
};

}  // namespace zl
