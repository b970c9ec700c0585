// Paced keep-alive load on one route: RATE requests a second spread over CONNS connections for
// SECONDS; prints the latency of each answer from its send and from its planned start.
// usage: web_status_client PORT TOKEN RATE SECONDS CONNS [PATH]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

using Clock = std::chrono::steady_clock;

namespace {

// Measures latency under a fixed request schedule instead of sending as fast as answers come. Each
// worker thread has one connection and its own Result, so the threads share no mutable state and
// need no lock; main merges the results after joining them. Time from the plan also contains the
// wait behind a slow earlier answer on the same connection, which time from the send leaves out.
struct Result {
    std::vector<double> fromSend, fromPlan;  // ms
    long errors = 0;
    long bytes = 0;
};

// Connects to the loopback address and returns -1 on failure. A failed socket() ends there too,
// since connect on -1 fails.
int dial(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    // Sends small requests at once instead of letting Nagle's algorithm hold them back, which
    // would show up as latency.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

// Reads one answer; its body length, or -1.
long readAnswer(int fd, std::string& buf) {
    size_t end;
    char tmp[65536];
    while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
        ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
        if (n <= 0) return -1;
        buf.append(tmp, static_cast<size_t>(n));
    }
    // "HTTP/1.1 " is nine characters long, so the status code starts at offset 9. An answer with
    // another status counts as an error.
    if (buf.compare(9, 3, "200") != 0) return -1;
    size_t cl = buf.find("Content-Length: ");
    // A match after the end of the headers lies in the body and must not be taken for the length.
    if (cl == std::string::npos || cl > end) return -1;
    size_t len = std::strtoul(buf.c_str() + cl + 16, nullptr, 10);
    // With the headers ending at offset 120 and a length of 2000, the answer takes 120 + 4 + 2000
    // = 2124 bytes; the 4 is the blank-line marker.
    size_t total = end + 4 + len;
    while (buf.size() < total) {
        ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
        if (n <= 0) return -1;
        buf.append(tmp, static_cast<size_t>(n));
    }
    // Removes just this answer, so bytes read beyond it stay for the next call.
    buf.erase(0, total);
    return static_cast<long>(len);
}

void worker(int port, std::string request, double period, Clock::time_point start,
            Clock::time_point stop, double phase, Result& out) {
    int fd = dial(port);
    std::string buf;
    for (long i = 0;; ++i) {
        // Each time is worked out from start, not from the previous request, so delays do not add
        // up. After a slow answer the sleep returns at once and the worker catches up.
        auto plan = start + std::chrono::duration_cast<Clock::duration>(
                                std::chrono::duration<double>(phase + i * period));
        if (plan >= stop) break;
        std::this_thread::sleep_until(plan);
        // Reconnecting happens before sent is taken, so its time counts in fromPlan but not in
        // fromSend.
        if (fd < 0) fd = dial(port);
        auto sent = Clock::now();
        long n = -1;
        // MSG_NOSIGNAL turns a write to a closed connection into an error; otherwise SIGPIPE could
        // end the whole program.
        if (fd >= 0 && ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
                           static_cast<ssize_t>(request.size()))
            n = readAnswer(fd, buf);
        auto done = Clock::now();
        if (n < 0) {
            ++out.errors;
            if (fd >= 0) ::close(fd);
            fd = -1;
            // Part of a broken answer may be left here and would be read as the start of the next
            // one.
            buf.clear();
            continue;
        }
        out.bytes += n;
        out.fromSend.push_back(std::chrono::duration<double, std::milli>(done - sent).count());
        out.fromPlan.push_back(std::chrono::duration<double, std::milli>(done - plan).count());
    }
    if (fd >= 0) ::close(fd);
}

double pct(std::vector<double>& v, double p) {
    if (v.empty()) return 0;
    // For 1000 values p 50 gives index 500; p 100 would give 1000 and is held to 999, the maximum.
    // nth_element reorders v, which does not disturb later calls.
    size_t k = std::min(v.size() - 1, static_cast<size_t>(p / 100.0 * v.size()));
    std::nth_element(v.begin(), v.begin() + static_cast<long>(k), v.end());
    return v[k];
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 6) {
        std::fprintf(stderr, "usage: %s PORT TOKEN RATE SECONDS CONNS [PATH]\n", argv[0]);
        return 2;
    }
    int port = std::atoi(argv[1]);
    std::string token = argv[2];
    double rate = std::atof(argv[3]), seconds = std::atof(argv[4]);
    int conns = std::max(1, std::atoi(argv[5]));
    std::string path = argc > 6 ? argv[6] : "/api/status";
    std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
                          token + "\r\n\r\n";
    // At 200 requests a second over 10 connections each one sends every 0.05 s, and the phases
    // passed below set them 5 ms apart.
    double period = conns / rate;
    // The short lead gives the threads time to connect before the first planned send.
    auto start = Clock::now() + std::chrono::milliseconds(100);
    auto stop =
        start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    // Sized once and not resized later, because each thread keeps a reference to its element.
    std::vector<Result> results(static_cast<size_t>(conns));
    std::vector<std::thread> threads;
    for (int c = 0; c < conns; ++c)
        threads.emplace_back(worker, port, request, period, start, stop, period * c / conns,
                             std::ref(results[static_cast<size_t>(c)]));
    for (auto& t : threads) t.join();
    Result all;
    for (auto& r : results) {
        all.fromSend.insert(all.fromSend.end(), r.fromSend.begin(), r.fromSend.end());
        all.fromPlan.insert(all.fromPlan.end(), r.fromPlan.begin(), r.fromPlan.end());
        all.errors += r.errors;
        all.bytes += r.bytes;
    }
    size_t n = all.fromSend.size();
    std::printf("requests: %zu answered, %ld failed, %.0f/s, %.1f KB per answer\n", n, all.errors,
                n / seconds, n ? all.bytes / 1024.0 / n : 0.0);
    std::printf("latency from send:  p50 %.3f ms  p99 %.3f ms  p99.9 %.3f ms  max %.3f ms\n",
                pct(all.fromSend, 50), pct(all.fromSend, 99), pct(all.fromSend, 99.9),
                pct(all.fromSend, 100));
    std::printf("latency from plan:  p50 %.3f ms  p99 %.3f ms  p99.9 %.3f ms  max %.3f ms\n",
                pct(all.fromPlan, 50), pct(all.fromPlan, 99), pct(all.fromPlan, 99.9),
                pct(all.fromPlan, 100));
    return all.errors ? 1 : 0;
}
