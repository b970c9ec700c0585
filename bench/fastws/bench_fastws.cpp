// Echo throughput over loopback: fastws against an in-process WebSocket echo server, and a
// plain socket against an in-process byte echo server, with the same message sizes.
// Prints Google Benchmark's figures and then the WebSocket/plain ratio per size.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "fastws/fastws.h"

namespace {

bool readExact(int fd, std::uint8_t* p, std::size_t n) {
    while (n) {
        const ssize_t r = ::recv(fd, p, n, 0);
        if (r <= 0) return false;
        p += r;
        n -= static_cast<std::size_t>(r);
    }
    return true;
}

bool writeAll(int fd, const std::uint8_t* p, std::size_t n) {
    while (n) {
        const ssize_t r = ::send(fd, p, n, MSG_NOSIGNAL);
        if (r <= 0) return false;
        p += r;
        n -= static_cast<std::size_t>(r);
    }
    return true;
}

void noDelay(int fd) {
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// Plain echo: every byte read is written back.
void plainEcho(int fd) {
    std::vector<std::uint8_t> buf(256 * 1024);
    for (;;) {
        const ssize_t r = ::recv(fd, buf.data(), buf.size(), 0);
        if (r <= 0 || !writeAll(fd, buf.data(), static_cast<std::size_t>(r))) break;
    }
    ::close(fd);
}

// Buffered reads for the WebSocket echo server, so its own syscalls stay few.
class Reader {
  public:
    explicit Reader(int fd) : fd_(fd), buf_(256 * 1024) {}
    bool read(std::uint8_t* p, std::size_t n) {
        while (n) {
            if (r_ == w_) {
                if (n >= buf_.size()) return readExact(fd_, p, n);
                const ssize_t k = ::recv(fd_, buf_.data(), buf_.size(), 0);
                if (k <= 0) return false;
                r_ = 0;
                w_ = static_cast<std::size_t>(k);
            }
            const std::size_t k = std::min(n, w_ - r_);
            std::memcpy(p, buf_.data() + r_, k);
            r_ += k;
            p += k;
            n -= k;
        }
        return true;
    }

  private:
    int fd_;
    std::vector<std::uint8_t> buf_;
    std::size_t r_ = 0, w_ = 0;
};

// WebSocket echo: upgrade, then unmask each client frame and send it back unmasked.
void wsEcho(int fd) {
    Reader rd(fd);
    std::string req;
    std::uint8_t ch;
    while (req.size() < 16384 && rd.read(&ch, 1)) {
        req.push_back(static_cast<char>(ch));
        if (req.size() >= 4 && req.compare(req.size() - 4, 4, "\r\n\r\n") == 0) break;
    }
    const std::string answer =
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n";
    writeAll(fd, reinterpret_cast<const std::uint8_t*>(answer.data()), answer.size());
    std::vector<std::uint8_t> frame;
    for (;;) {
        std::uint8_t h[2];
        if (!rd.read(h, 2)) break;
        std::uint64_t len = h[1] & 0x7f;
        std::uint8_t ext[8];
        if (len >= 126) {
            const std::size_t n = len == 126 ? 2 : 8;
            if (!rd.read(ext, n)) break;
            len = 0;
            for (std::size_t i = 0; i < n; ++i) len = len << 8 | ext[i];
        }
        std::array<std::uint8_t, 4> key = {0, 0, 0, 0};
        if ((h[1] & 0x80) && !rd.read(key.data(), 4)) break;
        if (len > (16u << 20)) break;
        std::uint8_t out[10];
        const std::size_t hl = fastws::encodeHeader(out, true, h[0] & 0x0f, nullptr, len);
        frame.resize(hl + len);
        std::memcpy(frame.data(), out, hl);
        if (!rd.read(frame.data() + hl, len)) break;
        fastws::maskBytes(frame.data() + hl, frame.data() + hl, len, key, 0);
        if (!writeAll(fd, frame.data(), frame.size()) || (h[0] & 0x0f) == fastws::CodeClose) break;
    }
    ::close(fd);
}

// A loopback listener serving each connection on its own thread.
int listenWith(void (*serve)(int)) {
    const int lfd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(lfd, 16);
    socklen_t len = sizeof a;
    ::getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len);
    std::thread([lfd, serve] {
        for (;;) {
            const int fd = ::accept(lfd, nullptr, nullptr);
            if (fd < 0) return;
            noDelay(fd);
            std::thread(serve, fd).detach();
        }
    }).detach();
    return ntohs(a.sin_port);
}

int plainPort() {
    static const int port = listenWith(plainEcho);
    return port;
}

int wsPort() {
    static const int port = listenWith(wsEcho);
    return port;
}

void BM_PlainEcho(benchmark::State& state) {
    const std::size_t n = static_cast<std::size_t>(state.range(0));
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(plainPort()));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        state.SkipWithError("connect failed");
        return;
    }
    noDelay(fd);
    std::vector<std::uint8_t> out(n, 0x42), in(n);
    for (auto _ : state) {
        if (!writeAll(fd, out.data(), n) || !readExact(fd, in.data(), n)) {
            state.SkipWithError("echo failed");
            break;
        }
    }
    ::close(fd);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * n));
}

void BM_WsEcho(benchmark::State& state) {
    const std::size_t n = static_cast<std::size_t>(state.range(0));
    auto conn = fastws::Dial("ws://127.0.0.1:" + std::to_string(wsPort()) + "/echo");
    if (!conn.ok()) {
        state.SkipWithError(conn.error().message().c_str());
        return;
    }
    std::vector<std::uint8_t> out(n, 0x42), in;
    in.reserve(n);
    for (auto _ : state) {
        in.clear();
        if (!(*conn)->WriteMessage(fastws::ModeBinary, out).ok() ||
            !(*conn)->ReadMessage(in).ok() || in.size() != n) {
            state.SkipWithError("echo failed");
            break;
        }
    }
    (*conn)->Close();
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * n));
}

BENCHMARK(BM_PlainEcho)->Arg(1024)->Arg(65536)->UseRealTime();
BENCHMARK(BM_WsEcho)->Arg(1024)->Arg(65536)->UseRealTime();

// Keeps each run's byte rate so the ratios can be printed at the end.
class RatioReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& r : runs) {
            auto it = r.counters.find("bytes_per_second");
            if (it != r.counters.end() && !r.error_occurred)
                rates[r.benchmark_name()] = it->second.value;
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> rates;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    for (const char* size : {"1024", "65536"}) {
        const auto plain = reporter.rates.find(std::string("BM_PlainEcho/") + size + "/real_time");
        const auto ws = reporter.rates.find(std::string("BM_WsEcho/") + size + "/real_time");
        if (plain == reporter.rates.end() || ws == reporter.rates.end()) continue;
        std::printf("echo %6s B: plain %8.1f MiB/s, fastws %8.1f MiB/s, fastws/plain %.2f\n", size,
                    plain->second / 1048576.0, ws->second / 1048576.0, ws->second / plain->second);
    }
    benchmark::Shutdown();
    return 0;
}
