/*
 * Gives a test a real HTTP endpoint: the constructor binds a port and starts the serving thread,
 * and url() builds the address to hand to the code under test. The thread parses each complete
 * request into a Received, appends it to the list, and composes the reply from the settings in
 * force at that moment. The test steers it with answer(), hangUp() and release(), and looks at the
 * results with waitFor() and received(). One mutex guards settings and list; one condition
 * variable tells the test of arrivals and the thread of a release or stop.
 */
#pragma once
// A webhook receiver on 127.0.0.1 for tests: records each request and answers as told. One
// thread serves one connection at a time; a hanging answer waits until release() or the end.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct Received {
    std::string requestLine;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // Ignores letter case and returns the first match. The marker for a missing header differs
    // from the empty string, so a test can tell a header that was not sent from one sent with an
    // empty value.
    std::string header(const std::string& name) const {
        for (auto& [k, v] : headers) {
            if (k.size() != name.size()) continue;
            bool same = true;
            for (size_t i = 0; i < k.size(); ++i)
                if (std::tolower((unsigned char)k[i]) != std::tolower((unsigned char)name[i]))
                    same = false;
            if (same) return v;
        }
        return "<absent>";
    }
};

class Receiver {
  public:
    Receiver() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd_, 64);
        // The address was bound with port 0, so the kernel chose a free port; it has to be read
        // back before url() can name it.
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    // The flag is set under the lock so that a hanging handle() cannot miss it. The join comes
    // before the close because the thread still polls fd_.
    ~Receiver() {
        {
            std::lock_guard lk(mu_);
            stop_ = true;
        }
        cv_.notify_all();
        thread_.join();
        ::close(fd_);
    }
    std::string url(const std::string& path = "/hook") const {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }
    // Also applies to a request that is already hanging, because handle() reads both values only
    // after its wait.
    void answer(int status, std::string reply) {
        std::lock_guard lk(mu_);
        status_ = status;
        reply_ = std::move(reply);
    }
    // Reads each request, then answers nothing until release().
    void hangUp() {
        std::lock_guard lk(mu_);
        hang_ = true;
    }
    void release() {
        std::lock_guard lk(mu_);
        hang_ = false;
        cv_.notify_all();
    }
    std::vector<Received> received() {
        std::lock_guard lk(mu_);
        return got_;
    }
    // Waits (bounded) until n requests came in.
    bool waitFor(size_t n) {
        std::unique_lock lk(mu_);
        return cv_.wait_for(lk, std::chrono::seconds(30), [&] { return got_.size() >= n; });
    }

  private:
    void serve() {
        for (;;) {
            pollfd p{fd_, POLLIN, 0};
            {
                std::lock_guard lk(mu_);
                if (stop_) return;
            }
            // The 20 ms limit brings the loop back to the stop_ check even when nobody connects.
            if (::poll(&p, 1, 20) <= 0) continue;
            int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            handle(c);
            ::close(c);
        }
    }
    // One request per connection; the answer says Connection: close.
    void handle(int c) {
        std::string in;
        char buf[4096];
        size_t end = std::string::npos;
        while ((end = in.find("\r\n\r\n")) == std::string::npos) {
            ssize_t n = ::recv(c, buf, sizeof buf, 0);
            if (n <= 0) return;
            in.append(buf, size_t(n));
        }
        Received r;
        size_t lineEnd = in.find("\r\n");
        r.requestLine = in.substr(0, lineEnd);
        size_t pos = lineEnd + 2;
        size_t length = 0;
        // The last header ends exactly at end, so pos becomes end + 2 and the loop stops; a
        // request without headers starts there and skips it.
        while (pos < end) {
            size_t e = in.find("\r\n", pos);
            std::string line = in.substr(pos, e - pos);
            size_t colon = line.find(':');
            std::string k = line.substr(0, colon), v = line.substr(colon + 1);
            while (!v.empty() && v.front() == ' ') v.erase(0, 1);
            if (k == "Content-Length") length = std::stoul(v);
            r.headers.emplace_back(k, v);
            pos = e + 2;
        }
        // The reads above may have taken part of the body along with the headers; the loop below
        // fetches only the rest.
        r.body = in.substr(end + 4);
        while (r.body.size() < length) {
            ssize_t n = ::recv(c, buf, sizeof buf, 0);
            if (n <= 0) break;
            r.body.append(buf, size_t(n));
        }
        std::unique_lock lk(mu_);
        // Recorded before the wait, so waitFor() sees a request whose answer is being held back.
        got_.push_back(r);
        cv_.notify_all();
        cv_.wait(lk, [&] { return !hang_ || stop_; });
        if (stop_) return;
        // A 204 response carries no body, so the configured reply is dropped.
        const std::string body = status_ == 204 ? std::string() : reply_;
        std::string out = "HTTP/1.1 " + std::to_string(status_) +
                          " X\r\nContent-Length: " + std::to_string(body.size()) +
                          "\r\nConnection: close\r\n\r\n" + body;
        lk.unlock();
        size_t off = 0;
        while (off < out.size()) {
            // MSG_NOSIGNAL keeps a client that has already gone from killing the test process with
            // SIGPIPE.
            ssize_t n = ::send(c, out.data() + off, out.size() - off, MSG_NOSIGNAL);
            if (n <= 0) break;
            off += size_t(n);
        }
    }

    int fd_ = -1;
    int port_ = 0;
    std::thread thread_;
    std::mutex mu_;
    std::condition_variable cv_;
    bool stop_ = false;
    int status_ = 200;
    std::string reply_ = "ok";
    bool hang_ = false;
    std::vector<Received> got_;
};
