#pragma once
// One webhook POST: the payload, its JSON, the request and the judging of the answer.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/error.h"

namespace zl::notify {

struct notifyPayload {
    std::string event;
    int64_t uid = 0;
    std::string name, title, url, file, group, text, time;
};

// The body: the nine keys in order, compact, no trailing newline, <, > and & escaped.
std::string encodePayload(const notifyPayload& p);

// Bytes of the receiver's answer kept for the error text.
inline constexpr size_t kReplyBytes = 1024;
inline constexpr long kNotifyTimeoutMs = 10000;

// The HTTP client shared by all notifications: 10 s for the whole exchange, no redirects,
// connections kept for reuse. Thread-safe.
class NotifyClient {
  public:
    // The limit is fixed in the program; tests shorten it. caFile: the CA bundle to trust for
    // https receivers; empty = $SSL_CERT_FILE when set, else the system's.
    explicit NotifyClient(long timeoutMs = kNotifyTimeoutMs, std::string caFile = {});
    ~NotifyClient();
    NotifyClient(const NotifyClient&) = delete;
    NotifyClient& operator=(const NotifyClient&) = delete;

    // Posts body to addr; empty on a 2xx answer.
    Status post(const std::string& addr, const std::string& token, const std::string& body);

  private:
    const long timeoutMs_;
    std::string caFile_;
    std::mutex mu_;
    std::vector<void*> idle_;  // reusable transfer handles
};

Status postNotify(NotifyClient& client, const std::string& addr, const std::string& token,
                  const notifyPayload& payload);

// Empty when addr (trimmed) is empty or begins with http:// or https://; else the message.
std::string checkNotifyURL(const std::string& addr);

}  // namespace zl::notify
