/*
 * Provides the far side for the client tests: helper processes read line by line, and a raw
 * loopback server that serves one connection with a script. RawServer listens and loads its
 * certificate before it starts its thread; the thread accepts a client, does the TLS handshake if
 * there is one, and hands the script a Peer that owns the connection. Peer's reads all go through
 * readExact, which keeps surplus bytes in buf_ for the next call. The certificates are made once
 * per process and shared by the TLS servers. Waits have time limits, so a silent partner makes a
 * test fail rather than hang.
 */
#include "support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>

#include "upgrader.h"

extern char** environ;

namespace fastws::test {

std::string testDataDir() {
    const char* d = std::getenv("ZELVO_TEST_DATA");
    // A variable that is set but empty counts as not set.
    if (!d || !*d) throw std::runtime_error("ZELVO_TEST_DATA is not set");
    return d;
}

std::string makeTempDir() {
    // mkdtemp replaces the X characters inside this string, so tmpl itself becomes the path.
    std::string tmpl = "/tmp/fastws-test-XXXXXX";
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    return tmpl;
}

// The static is filled on the first call, once even when threads race for it. If making the
// certificates throws, it stays unset and the next call tries again. The first call also sets
// SSL_CERT_FILE for the whole process, so it must come before the client sets up TLS that should
// accept the test CA.
const Certs& certs() {
    static const Certs c = [] {
        Certs r;
        r.dir = makeTempDir();
        Child gen({"/usr/bin/python3", testDataDir() + "/fastws/make_certs.py", r.dir});
        gen.readLine(std::chrono::seconds(30));  // ends when the script exits
        r.ca = r.dir + "/ca.pem";
        r.serverCert = r.dir + "/server.pem";
        r.serverKey = r.dir + "/server.key";
        r.otherCert = r.dir + "/other.pem";
        r.otherKey = r.dir + "/other.key";
        // The result of readLine is not looked at, so a script that failed or ran too long is
        // noticed here.
        if (::access(r.ca.c_str(), R_OK) != 0) throw std::runtime_error("certificates not made");
        ::setenv("SSL_CERT_FILE", r.ca.c_str(), 1);
        // atexit takes a plain function, which cannot capture, so the path lives in a static. It
        // is constructed before the handler is registered, and therefore destroyed after the
        // handler has run.
        static std::string made;
        made = r.dir;
        std::atexit([] {
            // With an error_code, remove_all reports a failure instead of throwing during exit.
            std::error_code ec;
            std::filesystem::remove_all(made, ec);
        });
        return r;
    }();
    return c;
}

// Starts the program with its stdin and stdout on pipes; stderr stays that of the test. argv[0]
// has to be a full path, as posix_spawn does not search PATH.
Child::Child(const std::vector<std::string>& argv) {
    int in[2], out[2];
    // Close-on-exec keeps the pipe ends out of other children. If one of them held a copy of the
    // write end, closing in_ would not give this child an end of input. The dup2 copies at 0 and 1
    // do not carry the flag.
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    // The argument array must end in a null pointer.
    args.push_back(nullptr);
    const int rc = posix_spawn(&pid_, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    in_ = in[1];
    out_ = out[0];
    if (rc != 0) throw std::runtime_error("spawn " + argv[0] + ": " + std::strerror(rc));
}

Child::~Child() {
    if (in_ >= 0) ::close(in_);
    if (pid_ > 0) {
        int status = 0;
        // Closing stdin asks it to stop; give it a moment, then insist.
        for (int i = 0; i < 50; ++i) {
            // Polls up to 50 times, 20 ms apart, so the child gets about a second before SIGKILL.
            // The waitpid also reaps it, so no zombie is left.
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                break;
            }
            ::usleep(20000);
        }
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status, 0);
        }
    }
    // Closed last, so the child can still write while it shuts down without hitting a broken pipe.
    if (out_ >= 0) ::close(out_);
}

// Returns the next line without its newline, or nothing on timeout or end of output. What was read
// beyond the line stays in pending_ for the next call. The buffer is searched before the clock is
// checked, so a line that is already there is returned even with no time left.
std::optional<std::string> Child::readLine(std::chrono::milliseconds timeout) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (auto nl = pending_.find('\n'); nl != std::string::npos) {
            std::string line = pending_.substr(0, nl);
            pending_.erase(0, nl + 1);
            return line;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            until - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        pollfd p{out_, POLLIN, 0};
        // A timeout or an interrupted poll goes back to the deadline check, which decides whether
        // to go on.
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        char buf[4096];
        const ssize_t n = ::read(out_, buf, sizeof buf);
        if (n <= 0) return std::nullopt;
        pending_.append(buf, static_cast<std::size_t>(n));
    }
}

// Lines that do not start with the prefix are read and dropped, so a test has to wait for lines in
// the order they are printed. The timeout covers the whole search, since each read gets just the
// time that is left.
std::optional<std::string> Child::waitFor(const std::string& prefix,
                                          std::chrono::milliseconds timeout) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            until - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        auto line = readLine(left);
        if (!line) return std::nullopt;
        // rfind with position 0 can match at the very start alone, which makes it a prefix test.
        if (line->rfind(prefix, 0) == 0) return line;
    }
}

Peer::~Peer() {
    closeNow();
}

// Ends the connection without a TLS close message, so a TLS client sees it break off. The fields
// are reset, so a script may call this and the destructor can call it again.
void Peer::closeNow() {
    if (ssl_) {
        SSL_free(ssl_);
        ssl_ = nullptr;
    }
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

// The host name the client sent in its TLS handshake; empty for a plain connection or when none
// was sent.
std::string Peer::serverName() const {
    const char* n = ssl_ ? SSL_get_servername(ssl_, TLSEXT_NAMETYPE_host_name) : nullptr;
    return n ? n : "";
}

// Fills p with exactly n bytes, first from buf_ and then from the connection. On false, bytes
// already copied to p are gone from buf_, so the stream cannot be picked up again at the same
// place.
bool Peer::readExact(std::uint8_t* p, std::size_t n, std::chrono::milliseconds timeout) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    std::size_t got = 0;
    while (got < n) {
        if (!buf_.empty()) {
            const std::size_t k = std::min(n - got, buf_.size());
            std::memcpy(p + got, buf_.data(), k);
            buf_.erase(buf_.begin(), buf_.begin() + static_cast<long>(k));
            got += k;
            continue;
        }
        // Bytes that OpenSSL has already decrypted no longer make the socket readable, so polling
        // for them could wait until the timeout.
        if (!(ssl_ && SSL_pending(ssl_) > 0)) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                until - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            pollfd pf{fd_, POLLIN, 0};
            if (::poll(&pf, 1, static_cast<int>(left.count())) <= 0) continue;
        }
        // Takes whatever has arrived, often more than was asked for; the loop then serves the
        // request from buf_.
        std::uint8_t tmp[65536];
        const long r = ssl_ ? SSL_read(ssl_, tmp, sizeof tmp) : ::recv(fd_, tmp, sizeof tmp, 0);
        if (r <= 0) return false;
        buf_.insert(buf_.end(), tmp, tmp + r);
    }
    return true;
}

// Reads one byte at a time up to the blank line, so frames sent right after the request stay in
// buf_ for readFrame. At the size limit or when a byte takes over 5 seconds, it returns what it
// has.
std::string Peer::readRequest() {
    std::string req;
    std::uint8_t ch;
    while (req.size() < 65536 && readExact(&ch, 1, std::chrono::seconds(5))) {
        req.push_back(static_cast<char>(ch));
        if (req.size() >= 4 && req.compare(req.size() - 4, 4, "\r\n\r\n") == 0) break;
    }
    return req;
}

void Peer::send(const std::vector<std::uint8_t>& bytes) {
    std::size_t off = 0;
    while (off < bytes.size()) {
        const long r =
            ssl_ ? SSL_write(ssl_, bytes.data() + off, static_cast<int>(bytes.size() - off))
                 : ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
        // A client that has gone ends the send quietly, so a script need not handle it.
        if (r <= 0) return;
        off += static_cast<std::size_t>(r);
    }
}

void Peer::send(const std::string& text) {
    send(bytesOf(text));
}

// Answers the upgrade with an accept value that fits the client's key. extra is placed between the
// status line and that header, so each line in it must end in "\r\n"; the Upgrade header, which
// the client's check requires, has to come in this way too.
void Peer::accept(const std::string& extra) {
    const std::string request = readRequest();
    send("HTTP/1.1 101 Switching Protocols\r\n" + extra + acceptLine(request) + "\r\n");
}

std::string acceptLine(const std::string& request) {
    // The leading line break makes the name match at the start of a header line alone.
    static const std::string name = "\r\nSec-WebSocket-Key: ";
    const auto at = request.find(name);
    if (at == std::string::npos) return "";
    const auto from = at + name.size();
    const std::string key = request.substr(from, request.find("\r\n", from) - from);
    return "Sec-WebSocket-Accept: " + detail::acceptFor(key) + "\r\n";
}

namespace {

// The largest of the numbers in a /proc/sys file; 0 when it cannot be read.
std::size_t largestIn(const char* path) {
    std::ifstream in(path);
    std::size_t best = 0, v = 0;
    while (in >> v) best = std::max(best, v);
    return best;
}

}  // namespace

// A byte count that the socket buffers of both ends cannot hold together, so a writer sending this
// much blocks unless the other side reads. With the built-in minimums it is 2 * (4 + 6) + 1 = 21
// MiB; larger system settings raise it.
std::size_t beyondSocketBuffers() {
    const std::size_t send =
        std::max({largestIn("/proc/sys/net/ipv4/tcp_wmem"),
                  largestIn("/proc/sys/net/core/wmem_max"), std::size_t{4} << 20});
    const std::size_t recv =
        std::max({largestIn("/proc/sys/net/ipv4/tcp_rmem"),
                  largestIn("/proc/sys/net/core/rmem_max"), std::size_t{6} << 20});
    // Explicitly set buffers are doubled by the kernel; count that on both sides.
    return 2 * (send + recv) + (1 << 20);
}

// Reads one client frame and returns it unmasked. Nothing comes back on timeout, end of stream or
// an oversized length. The timeout applies to each part in turn, not to the frame as a whole.
std::optional<ClientFrame> Peer::readFrame(std::chrono::milliseconds timeout) {
    std::uint8_t h[2];
    if (!readExact(h, 2, timeout)) return std::nullopt;
    ClientFrame f;
    f.fin = h[0] & 0x80;
    f.code = h[0] & 0x0f;
    f.masked = h[1] & 0x80;
    std::uint64_t len = h[1] & 0x7f;
    if (len >= 126) {
        std::uint8_t ext[8];
        const std::size_t n = len == 126 ? 2 : 8;
        if (!readExact(ext, n, timeout)) return std::nullopt;
        len = 0;
        // Builds the length high byte first: 0x01 0x00 gives 1 * 256 + 0 = 256.
        for (std::size_t i = 0; i < n; ++i) len = len << 8 | ext[i];
    }
    std::uint8_t* key = f.key.data();
    if (f.masked && !readExact(key, 4, timeout)) return std::nullopt;
    // Refuses more than 64 MiB before resize, so a wrong length cannot claim a huge buffer.
    if (len > (64u << 20)) return std::nullopt;
    f.payload.resize(len);
    if (len && !readExact(f.payload.data(), len, timeout)) return std::nullopt;
    for (std::size_t i = 0; i < len; ++i) f.payload[i] ^= key[i & 3];
    return f;
}

bool Peer::skip(std::uint64_t n, std::chrono::milliseconds timeout) {
    std::vector<std::uint8_t> sink(65536);
    while (n > 0) {
        const std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(n, sink.size()));
        if (!readExact(sink.data(), k, timeout)) return false;
        n -= k;
    }
    return true;
}

// Drops whatever the client still sends and returns true once the stream ends in time. readExact
// gives false both for an end and for a timeout, so the clock is checked to tell them apart.
bool Peer::waitEnd(std::chrono::milliseconds timeout) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            until - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        std::uint8_t b;
        buf_.clear();
        if (!readExact(&b, 1, left)) return std::chrono::steady_clock::now() < until;
    }
}

// Binds with port 0, so the system picks a free one and getsockname reads it back. The socket
// listens before the constructor returns, so a client can connect at once, even if the thread has
// not reached accept yet.
RawServer::RawServer(std::function<void(Peer&)> script, Tls tls) : tls_(tls) {
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(listenFd_, 16) != 0)
        throw std::runtime_error("listen failed");
    socklen_t len = sizeof a;
    ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    if (tls_ != Tls::None) {
        const Certs& c = certs();
        ctx_ = SSL_CTX_new(TLS_server_method());
        const std::string& cert = tls_ == Tls::Server ? c.serverCert : c.otherCert;
        const std::string& key = tls_ == Tls::Server ? c.serverKey : c.otherKey;
        if (SSL_CTX_use_certificate_file(ctx_, cert.c_str(), SSL_FILETYPE_PEM) != 1 ||
            SSL_CTX_use_PrivateKey_file(ctx_, key.c_str(), SSL_FILETYPE_PEM) != 1)
            throw std::runtime_error("cannot load server certificate");
    }
    // Started last, because the thread uses listenFd_ and ctx_.
    thread_ = std::thread([this, script = std::move(script)] {
        // The test server's own TLS writes may hit a closed client; keep that signal here.
        sigset_t pipe;
        sigemptyset(&pipe);
        // MSG_NOSIGNAL covers plain sends, but OpenSSL writes to the socket itself, so SIGPIPE is
        // blocked for this thread.
        sigaddset(&pipe, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
        pollfd p{listenFd_, POLLIN, 0};
        // If no client comes within 10 seconds the thread ends, so join() cannot hang on it.
        if (::poll(&p, 1, 10000) <= 0) return;
        const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        timeval tv{10, 0};  // nothing in a test blocks for ever
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        SSL* ssl = nullptr;
        if (ctx_) {
            ssl = SSL_new(ctx_);
            SSL_set_fd(ssl, fd);
            // A client that refuses the certificate ends up here; the script is then not run.
            if (SSL_accept(ssl) != 1) {
                ERR_clear_error();
                SSL_free(ssl);
                ::close(fd);
                return;
            }
        }
        Peer peer(fd, ssl);
        script(peer);
    });
}

RawServer::~RawServer() {
    // The thread must be finished before the socket and the TLS context it uses are released.
    join();
    if (listenFd_ >= 0) ::close(listenFd_);
    if (ctx_) SSL_CTX_free(ctx_);
}

void RawServer::join() {
    // The check lets a test join early and the destructor call this again.
    if (thread_.joinable()) thread_.join();
}

std::string RawServer::url(const std::string& path) const {
    return std::string(tls_ == Tls::None ? "ws" : "wss") + "://127.0.0.1:" + std::to_string(port_) +
           path;
}

// Builds an unmasked frame by hand instead of with encodeHeader, so an error there cannot hide
// itself. code is not cut to four bits, so 0x41 gives a text frame with RSV1 set.
std::vector<std::uint8_t> serverFrame(bool fin, std::uint8_t code,
                                      const std::vector<std::uint8_t>& payload) {
    std::vector<std::uint8_t> out;
    out.push_back(static_cast<std::uint8_t>((fin ? 0x80 : 0) | code));
    const std::uint64_t n = payload.size();
    if (n < 126) {
        out.push_back(static_cast<std::uint8_t>(n));
    } else if (n < 65536) {
        out.push_back(126);
        out.push_back(static_cast<std::uint8_t>(n >> 8));
        out.push_back(static_cast<std::uint8_t>(n));
    } else {
        out.push_back(127);
        for (int s = 56; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(n >> s));
    }
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

std::vector<std::uint8_t> bytesOf(const std::string& s) {
    return {s.begin(), s.end()};
}

std::vector<std::uint8_t> pattern(std::size_t n, std::uint8_t seed) {
    std::vector<std::uint8_t> v(n);
    // The i >> 8 term changes each block of 256: index 0 gives seed and index 256 gives seed + 1,
    // so swapped neighbouring blocks do not compare equal.
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i * 31 + seed + (i >> 8));
    return v;
}

}  // namespace fastws::test
