// A small loopback HTTPS/1.1 server for the transport tests, with a throw-away CA.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace testsrv {

struct Pki {
    std::string caPem;    // the CA certificate clients should trust
    std::string certPem;  // leaf for 127.0.0.1, ::1 and localhost, signed by the CA
    std::string keyPem;
};
// A fresh CA and leaf certificate (EC P-256).
Pki makePki(const std::string& caName);

struct RawRequest {
    std::string method;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::string header(const std::string& name) const;  // first match, case-insensitive
};

struct Reply {
    std::string bytes;  // the whole HTTP answer as sent on the wire
    // Send bytes[0, stallAt), then wait stallFor (or until the server stops), then the rest.
    size_t stallAt = std::string::npos;
    std::chrono::milliseconds stallFor{0};
    // When set, the bytes after stallAt go out one at a time, this far apart.
    std::chrono::milliseconds trickle{0};
};

// A full answer with Content-Length; extra headers go out in order.
std::string httpAnswer(int status, const std::vector<std::pair<std::string, std::string>>& headers,
                       const std::string& body);

class TlsServer {
  public:
    using Handler = std::function<Reply(const RawRequest&)>;
    TlsServer(const Pki& pki, Handler h);
    ~TlsServer();
    int port() const { return port_; }
    std::string url(const std::string& path) const;
    std::vector<RawRequest> requests();
    int connections();

  private:
    void acceptLoop();
    void serve(int fd);
    bool sleepUnlessStopped(std::chrono::milliseconds d);

    Handler handler_;
    void* ctx_ = nullptr;  // SSL_CTX
    int listenFd_ = -1;
    int port_ = 0;
    std::thread acceptor_;
    std::mutex mu_;
    std::condition_variable cv_;
    bool stopping_ = false;
    std::vector<int> fds_;
    std::vector<std::thread> workers_;
    std::vector<RawRequest> requests_;
    int connections_ = 0;
};

}  // namespace testsrv
