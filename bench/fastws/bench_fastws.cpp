// Echo throughput over loopback. fastws against an in-process WebSocket echo server, and a
// plain socket sending the same frame bytes (framed once, up front) to a server that does
// the same frame work without the upgrade, same message sizes, same run; the same again
// over TLS (wss against a plain TLS stream). Prints Google Benchmark's figures,
// then the fastws/plain ratio per size and transport. BM_WssDial times a whole wss Dial
// (connect, TLS handshake, upgrade) trusting the system's CA bundle plus the bench's own
// certificate, as a real dial loads a full bundle.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "fastws/fastws.h"
#include "upgrader.h"

namespace {

// Filled in when the server certificate is made, which happens with the first request for a port.
// If no benchmark runs, it stays empty and main has nothing to delete.
std::string benchCaPath;  // removed when the run ends

// A byte stream over a socket, with or without TLS.
struct Stream {
    int fd = -1;
    // Null means plain TCP; otherwise all reads and writes go through TLS. Streams are copied by
    // value into the serving threads and have no destructor, so exactly one holder must call
    // close.
    SSL* ssl = nullptr;

    // Returns what has arrived, possibly less than n, and zero or a negative value at the end or
    // on an error. The cap keeps the size within the int that OpenSSL takes.
    long readSome(std::uint8_t* p, std::size_t n) const {
        return ssl ? SSL_read(ssl, p, static_cast<int>(std::min<std::size_t>(n, 1 << 30)))
                   : ::recv(fd, p, n, 0);
    }
    // Loops because one read may deliver only part of a message. False means the stream ended or
    // failed first, and p may then be partly filled.
    bool readExact(std::uint8_t* p, std::size_t n) const {
        while (n) {
            const long r = readSome(p, n);
            if (r <= 0) return false;
            p += r;
            n -= static_cast<std::size_t>(r);
        }
        return true;
    }
    // Plain sends turn off SIGPIPE per call. SSL_write has no such flag, so main ignores the
    // signal for the whole process. With n = 0 nothing is sent and the result is true.
    bool writeAll(const std::uint8_t* p, std::size_t n) const {
        while (n) {
            const long r =
                ssl ? SSL_write(ssl, p, static_cast<int>(std::min<std::size_t>(n, 1 << 30)))
                    : ::send(fd, p, n, MSG_NOSIGNAL);
            if (r <= 0) return false;
            p += r;
            n -= static_cast<std::size_t>(r);
        }
        return true;
    }
    void close() {
        // SSL_set_fd does not hand the descriptor over, so freeing the TLS object leaves the
        // socket open and it is closed separately afterwards.
        if (ssl) SSL_free(ssl);
        ::close(fd);
    }
};

void noDelay(int fd) {
    // Without this, Nagle's algorithm could hold back small writes until earlier ones are
    // acknowledged, and the 64-byte figures would show that delay instead of the cost of the code.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// Buffered reads for the echo servers, so their own calls stay few.
class Reader {
  public:
    // Keeps a reference, so the stream must outlive the reader; wsEcho holds both, with the stream
    // as its parameter.
    explicit Reader(const Stream& s) : s_(s), buf_(256 * 1024) {}
    // Serves from the buffer and refills it only once it is used up. With 10 bytes buffered and 14
    // wanted, it copies 10, reads from the stream again and copies 4 more.
    bool read(std::uint8_t* p, std::size_t n) {
        while (n) {
            if (r_ == w_) {
                // A request at least as large as the buffer goes straight to its destination,
                // which saves a copy. This is correct only while the buffer is empty, otherwise
                // bytes would be taken out of order.
                if (n >= buf_.size()) return s_.readExact(p, n);
                const long k = s_.readSome(buf_.data(), buf_.size());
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
    // Up to max bytes, in place in the buffer: whatever has arrived, at least one byte.
    std::size_t readSome(std::uint8_t*& p, std::size_t max) {
        // Goes to the stream only when nothing is buffered, so it never waits while it still has
        // bytes to give. Zero means the stream ended or failed.
        if (r_ == w_) {
            const long k = s_.readSome(buf_.data(), buf_.size());
            if (k <= 0) return 0;
            r_ = 0;
            w_ = static_cast<std::size_t>(k);
        }
        const std::size_t k = std::min(max, w_ - r_);
        // The pointer leads into the buffer itself. The caller may change those bytes, but must be
        // done with them before the next read, which can overwrite them.
        p = buf_.data() + r_;
        r_ += k;
        return k;
    }

  private:
    const Stream& s_;
    std::vector<std::uint8_t> buf_;
    // Unread bytes lie from r_ up to w_; equal values mean an empty buffer.
    std::size_t r_ = 0, w_ = 0;
};

// Sends each client frame back unmasked. The payload is passed on as it arrives, so a
// large frame is not held whole before it goes back.
void echoFrames(const Stream& s, Reader& rd) {
    std::vector<std::uint8_t> first;
    bool ok = true;
    while (ok) {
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
        std::uint8_t out[10];
        const std::size_t hl = fastws::encodeHeader(out, true, h[0] & 0x0f, nullptr, len);
        // The header leaves with the first piece of payload.
        first.assign(out, out + hl);
        std::uint64_t done = 0;
        do {
            std::uint8_t* p = nullptr;
            const std::size_t k =
                len ? rd.readSome(
                          p, static_cast<std::size_t>(std::min<std::uint64_t>(len - done, 1 << 20)))
                    : 0;
            if (len && k == 0) {
                ok = false;
                break;
            }
            fastws::maskBytes(p, p, k, key, static_cast<std::size_t>(done));
            if (done == 0) {
                first.insert(first.end(), p, p + k);
                ok = s.writeAll(first.data(), first.size());
            } else {
                ok = s.writeAll(p, k);
            }
            done += k;
        } while (ok && done < len);
        if ((h[0] & 0x0f) == fastws::CodeClose) break;
    }
}

// The anchor's server: the same frame work as the WebSocket server, minus the upgrade.
void plainEcho(Stream s) {
    Reader rd(s);
    echoFrames(s, rd);
    s.close();
}

// WebSocket echo: upgrade, then the frames.
void wsEcho(Stream s) {
    Reader rd(s);
    std::string req;
    std::uint8_t ch;
    while (req.size() < 16384 && rd.read(&ch, 1)) {
        req.push_back(static_cast<char>(ch));
        if (req.size() >= 4 && req.compare(req.size() - 4, 4, "\r\n\r\n") == 0) break;
    }
    std::string key;
    if (const auto at = req.find("\r\nSec-WebSocket-Key: "); at != std::string::npos) {
        const auto from = at + 21;
        key = req.substr(from, req.find("\r\n", from) - from);
    }
    const std::string answer =
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Accept: " +
        fastws::detail::acceptFor(key) + "\r\n\r\n";
    s.writeAll(reinterpret_cast<const std::uint8_t*>(answer.data()), answer.size());
    echoFrames(s, rd);
    s.close();
}

// A throwaway self-signed certificate for 127.0.0.1; the client side trusts it through
// SSL_CERT_FILE.
SSL_CTX* serverContext() {
    // A static local is initialised once even if several threads arrive together, so there is one
    // certificate and one bundle file per process.
    static SSL_CTX* ctx = [] {
        EVP_PKEY* key = EVP_EC_gen("P-256");
        X509* x = X509_new();
        // Versions count from zero, so 2 stands for X.509 version 3, which extensions such as the
        // one added below require.
        X509_set_version(x, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
        // Valid from an hour ago until a day from now.
        X509_gmtime_adj(X509_getm_notBefore(x), -3600);
        X509_gmtime_adj(X509_getm_notAfter(x), 86400);
        X509_set_pubkey(x, key);
        X509_NAME* name = X509_get_subject_name(x);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
        // Issuer equal to subject is what makes the certificate self-signed.
        X509_set_issuer_name(x, name);
        X509V3_CTX v3;
        X509V3_set_ctx_nodb(&v3);
        X509V3_set_ctx(&v3, x, x, nullptr, nullptr, 0);
        // Clients dial an IP address, and that is matched against an IP entry in this extension.
        X509_EXTENSION* san =
            X509V3_EXT_conf_nid(nullptr, &v3, NID_subject_alt_name, "IP:127.0.0.1");
        X509_add_ext(x, san, -1);
        // X509_add_ext stores a copy, so the original is still ours to free.
        X509_EXTENSION_free(san);
        // Signing comes after all fields and extensions are set, because the signature covers
        // them.
        X509_sign(x, key, EVP_sha256());

        char path[] = "/tmp/fastws-bench-ca-XXXXXX";
        const int fd = ::mkstemp(path);
        FILE* f = ::fdopen(fd, "w");
        // The whole system bundle first, so loading it costs what it costs for real.
        if (FILE* sys = std::fopen("/etc/ssl/certs/ca-certificates.crt", "r")) {
            char buf[65536];
            std::size_t k;
            while ((k = std::fread(buf, 1, sizeof buf, sys)) > 0) std::fwrite(buf, 1, k, f);
            std::fclose(sys);
        }
        // Written even if the system bundle could not be opened; the file then holds this
        // certificate alone.
        PEM_write_X509(f, x);
        std::fclose(f);
        ::setenv("SSL_CERT_FILE", path, 1);
        benchCaPath = path;

        SSL_CTX* c = SSL_CTX_new(TLS_server_method());
        SSL_CTX_use_certificate(c, x);
        SSL_CTX_use_PrivateKey(c, key);
        // The context took its own references to the certificate and the key, so these two can be
        // dropped.
        X509_free(x);
        EVP_PKEY_free(key);
        return c;
    }();
    return ctx;
}

// A loopback listener serving each connection on its own thread.
int listenWith(void (*serve)(Stream), bool tls) {
    // Makes the certificate and sets SSL_CERT_FILE before the port is returned, and so before a
    // client can dial it.
    if (tls) serverContext();
    const int lfd = ::socket(AF_INET, SOCK_STREAM, 0);
    // The port stays 0, which lets the system pick a free one; getsockname then reads back which
    // it was.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(lfd, 16);
    socklen_t len = sizeof a;
    ::getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len);
    std::thread([lfd, serve, tls] {
        for (;;) {
            const int fd = ::accept(lfd, nullptr, nullptr);
            if (fd < 0) return;
            noDelay(fd);
            Stream s{fd, nullptr};
            if (tls) {
                s.ssl = SSL_new(serverContext());
                SSL_set_fd(s.ssl, fd);
                // The handshake runs on the listener's thread, so connections are admitted one at
                // a time. A failed one is closed and the loop goes on, with the thread's OpenSSL
                // error queue emptied so that old entries do not affect the next connection.
                if (SSL_accept(s.ssl) != 1) {
                    ERR_clear_error();
                    s.close();
                    continue;
                }
            }
            // The thread gets its own copy of the stream and from here on is the one to close it.
            std::thread(serve, s).detach();
        }
    }).detach();
    return ntohs(a.sin_port);
}

int portOf(bool ws, bool tls) {
    // The first call starts all four servers, later calls only look up the port. The index adds 2
    // for TLS and 1 for WebSocket, so wss is entry 3, and the list has to keep that order.
    static const int ports[4] = {listenWith(plainEcho, false), listenWith(wsEcho, false),
                                 listenWith(plainEcho, true), listenWith(wsEcho, true)};
    return ports[(tls ? 2 : 0) + (ws ? 1 : 0)];
}

// The plain client: the same bytes over a bare socket (and TLS stream), framed once before
// the loop, so only the client's own framing work is left out of its side.
void plainEcho(benchmark::State& state, bool tls) {
    const std::size_t n = static_cast<std::size_t>(state.range(0));
    Stream s{::socket(AF_INET, SOCK_STREAM, 0), nullptr};
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(portOf(false, tls)));
    if (::connect(s.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        state.SkipWithError("connect failed");
        return;
    }
    noDelay(s.fd);
    static SSL_CTX* clientCtx = SSL_CTX_new(TLS_client_method());
    if (tls) {
        s.ssl = SSL_new(clientCtx);
        SSL_set_fd(s.ssl, s.fd);
        if (SSL_connect(s.ssl) != 1) {
            state.SkipWithError("tls connect failed");
            s.close();
            return;
        }
    }
    const std::array<std::uint8_t, 4> key = {0x12, 0x34, 0x56, 0x78};
    std::vector<std::uint8_t> out(14 + n, 0x42);
    const std::size_t hl =
        fastws::encodeHeader(out.data(), true, fastws::CodeBinary, key.data(), n);
    out.resize(hl + n);
    fastws::maskBytes(out.data() + hl, out.data() + hl, n, key, 0);
    std::vector<std::uint8_t> in(hl - key.size() + n);  // the answer carries no mask key
    for (auto _ : state) {
        if (!s.writeAll(out.data(), out.size()) || !s.readExact(in.data(), in.size())) {
            state.SkipWithError("echo failed");
            break;
        }
    }
    s.close();
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * n));
}

void wsEcho(benchmark::State& state, bool tls) {
    const std::size_t n = static_cast<std::size_t>(state.range(0));
    const int port = portOf(true, tls);
    auto conn = fastws::Dial(std::string(tls ? "wss" : "ws") +
                             "://127.0.0.1:" + std::to_string(port) + "/echo");
    if (!conn.ok()) {
        state.SkipWithError(conn.error().message().c_str());
        return;
    }
    std::vector<std::uint8_t> out(n, 0x42), in;
    // Reserved up front so that growing the buffer is not part of the timed loop.
    in.reserve(n);
    for (auto _ : state) {
        // Emptied each time, so the size check below sees the current echo only.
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

void BM_WssDial(benchmark::State& state) {
    // Asking for the port here starts the servers outside the timed loop.
    const std::string url = "wss://127.0.0.1:" + std::to_string(portOf(true, true)) + "/echo";
    for (auto _ : state) {
        // The connection is destroyed at the end of each pass, so its teardown is timed along with
        // the dial.
        auto conn = fastws::Dial(url);
        if (!conn.ok()) {
            state.SkipWithError(conn.error().message().c_str());
            break;
        }
    }
}

void BM_PlainEcho(benchmark::State& state) {
    plainEcho(state, false);
}
void BM_WsEcho(benchmark::State& state) {
    wsEcho(state, false);
}
void BM_TlsEcho(benchmark::State& state) {
    plainEcho(state, true);
}
void BM_WssEcho(benchmark::State& state) {
    wsEcho(state, true);
}

// Real time is used because half of the work happens in server threads, which the CPU time of the
// benchmark's thread would miss. The sizes and function names are repeated in main's ratio table
// and must be changed together.
BENCHMARK(BM_PlainEcho)->Arg(64)->Arg(1024)->Arg(65536)->UseRealTime();
BENCHMARK(BM_WsEcho)->Arg(64)->Arg(1024)->Arg(65536)->UseRealTime();
BENCHMARK(BM_TlsEcho)->Arg(64)->Arg(1024)->Arg(65536)->UseRealTime();
BENCHMARK(BM_WssEcho)->Arg(64)->Arg(1024)->Arg(65536)->UseRealTime();
BENCHMARK(BM_WssDial)->Unit(benchmark::kMillisecond)->UseRealTime();

// Keeps each run's byte rate so the ratios can be printed at the end.
class RatioReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& r : runs) {
            auto it = r.counters.find("bytes_per_second");
            // Runs without a byte rate, such as the dial benchmark, are left out, and so are
            // failed ones.
            if (it == r.counters.end() || r.error_occurred) continue;
            // Single runs, or the median of repeated ones.
            const std::string key = r.run_name.function_name + "/" + r.run_name.args;
            if ((r.run_type == Run::RT_Iteration && r.repetitions <= 1) ||
                (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median"))
                rates[key] = it->second.value;
        }
        // Passes everything on, so the usual console table still appears.
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> rates;
};

}  // namespace

int main(int argc, char** argv) {
    ::signal(SIGPIPE, SIG_IGN);  // the bench's own servers write to clients that leave
    // Loopback figures swing from run to run: compare medians of a few repetitions unless
    // the caller chose otherwise.
    std::vector<char*> args(argv, argv + argc);
    // The argument list points into these strings, so they have to live until the library has
    // parsed it.
    std::string reps = "--benchmark_repetitions=3",
                aggregates = "--benchmark_report_aggregates_only=true";
    bool chosen = false;
    for (int i = 1; i < argc; ++i)
        chosen |= std::string_view(argv[i]).starts_with("--benchmark_repetitions");
    // A caller who sets the repetitions gets neither default. With three or more the median is
    // still collected; a single run is taken as it is.
    if (!chosen) {
        args.push_back(reps.data());
        args.push_back(aggregates.data());
    }
    int n = static_cast<int>(args.size());
    benchmark::Initialize(&n, args.data());
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const struct {
        const char* label;
        const char* plain;
        const char* ws;
    } pairs[] = {{"tcp", "BM_PlainEcho", "BM_WsEcho"}, {"tls", "BM_TlsEcho", "BM_WssEcho"}};
    for (const auto& p : pairs) {
        for (const char* size : {"64", "1024", "65536"}) {
            const auto plain = reporter.rates.find(std::string(p.plain) + "/" + size);
            const auto ws = reporter.rates.find(std::string(p.ws) + "/" + size);
            // A pair is missing when a filter left it out or a run failed; its line is then
            // skipped.
            if (plain == reporter.rates.end() || ws == reporter.rates.end()) continue;
            // Above 1 means fastws moved more bytes per second than the bare stream.
            std::printf("echo %s %6s B: plain %8.1f MiB/s, fastws %8.1f MiB/s, fastws/plain %.2f\n",
                        p.label, size, plain->second / 1048576.0, ws->second / 1048576.0,
                        ws->second / plain->second);
        }
    }
    benchmark::Shutdown();
    if (!benchCaPath.empty()) ::unlink(benchCaPath.c_str());
    return 0;
}
