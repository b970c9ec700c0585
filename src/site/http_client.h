#pragma once
// The program's request wrapper over the shared transport: default user agent, the device-id
// cookie, gzip bodies. Requests to the site are HTTPS only; status codes are not judged.
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/error.h"
#include "httpc/client.h"

namespace zl {

inline constexpr const char* kDesktopUA =
    "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/128.0.0.0 Safari/537.36";
inline constexpr const char* kMobileUA =
    "Mozilla/5.0 (iPad; CPU iPhone OS 13_2_3 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like "
    "Gecko) Version/13.0.3 Mobile/15E148 Safari/604.1";

// Site answers may hold this many bytes, as received and again after unpacking.
inline constexpr size_t kMaxAnswerBody = httpc::kDefaultMaxBody;

struct cookie {
    std::string name, value;
};

// One request. Empty fields take the defaults noted.
struct httpClient {
    httpc::Client* client = nullptr;  // empty = defaultClient()
    std::string url;                  // required
    std::string body;
    std::string method;  // empty = GET
    std::vector<cookie> cookies;
    std::string userAgent;  // empty = kDesktopUA
    std::string contentType;
    std::string referer;
    size_t maxBody = 0;  // answer size limit; 0 = kMaxAnswerBody
};

// One transport shared by all requests of the program: 10 s connect and stall limits, the
// transport's whole-exchange deadline, idle connections kept 90 s. Created on first use and
// never destroyed.
httpc::Client& defaultClient();

// Holds the device id sent as the "_did" cookie. Thread-safe.
class Requester {
  public:
    void setDeviceID(std::string id);
    std::string deviceID() const;

    // Sends the request and waits for the whole answer. A transport failure is logged and
    // returned as "请求 <url> 时出错，错误为 <failure>".
    Result<httpc::Response> doRequest(const httpClient& c) const;

  private:
    mutable std::mutex mu_;
    std::string deviceID_;
};

// The body, gunzipped when Content-Encoding is exactly "gzip" and the bytes really are gzip
// (possibly several members); else as received. More than `limit` bytes, received or
// unpacked, is an error. `pad` extra bytes of capacity are reserved for parsers that read
// past the end.
Result<std::string> getBody(httpc::Response&& r, size_t limit = kMaxAnswerBody, size_t pad = 0);

}  // namespace zl
