/*
 * Implements a threaded HTTPS server for tests and creates the certificates it needs in memory.
 * One thread accepts connections and starts a worker for each; a worker performs the TLS
 * handshake, then repeatedly parses a request, records it, asks the handler for a reply and writes
 * the bytes with optional pauses. The mutex guards the stop flag, the open descriptors, the
 * request list and the connection count. Shutdown sets the flag, wakes the blocked threads and
 * joins them before the shared TLS context is freed.
 */
#include "tls_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <memory>
#include <stdexcept>

namespace testsrv {
namespace {

[[noreturn]] void fail(const char* what) {
    throw std::runtime_error(std::string("test server: ") + what);
}

// OpenSSL objects must be released by their own functions, so each owning pointer type below gets
// a matching deleter. This also covers the paths where fail throws halfway through.
struct PkeyFree {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct X509Free {
    void operator()(X509* p) const { X509_free(p); }
};
struct BioFree {
    void operator()(BIO* p) const { BIO_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using Cert = std::unique_ptr<X509, X509Free>;
using Bio = std::unique_ptr<BIO, BioFree>;

// The context names the issuer and subject because some values are computed from them: "hash" is
// derived from the subject's public key, which must therefore be set before this call.
void addExt(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX v3;
    X509V3_set_ctx(&v3, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
    if (!ext) fail("extension");
    // The certificate takes its own copy and -1 appends it at the end, so the extension made here
    // still has to be freed.
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

// Returns a certificate without issuer, extensions or signature. The caller adds these and must
// sign last, because the signature covers all the other fields.
Cert newCert(EVP_PKEY* key, const std::string& cn, long serial) {
    Cert c(X509_new());
    // Versions are stored from zero, so 2 means X.509 version 3, the one that allows extensions.
    X509_set_version(c.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(c.get()), serial);
    // Validity starts an hour in the past, which tolerates small clock differences, and ends 30
    // days from now (30 × 86400 = 2,592,000 seconds).
    X509_gmtime_adj(X509_getm_notBefore(c.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(c.get()), 30L * 86400);
    X509_set_pubkey(c.get(), key);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(c.get()), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
    return c;
}

std::string certPem(X509* c) {
    Bio b(BIO_new(BIO_s_mem()));
    PEM_write_bio_X509(b.get(), c);
    char* p = nullptr;
    // The pointer refers to the BIO's own buffer, which is not zero-terminated and goes away with
    // b, so the text is copied with an explicit length.
    long n = BIO_get_mem_data(b.get(), &p);
    return std::string(p, size_t(n));
}

std::string keyPem(EVP_PKEY* k) {
    Bio b(BIO_new(BIO_s_mem()));
    // No cipher and no password are passed, so the key is written unencrypted and the server can
    // load it without a prompt.
    PEM_write_bio_PrivateKey(b.get(), k, nullptr, nullptr, 0, nullptr, nullptr);
    char* p = nullptr;
    long n = BIO_get_mem_data(b.get(), &p);
    return std::string(p, size_t(n));
}

bool equalFold(const std::string& a, const std::string& b) {
    // Sizes are compared first because std::equal reads as many characters from b as a has. The
    // casts are needed since tolower is undefined for negative char values.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

bool writeAll(SSL* ssl, const char* p, size_t n) {
    while (n > 0) {
        // SSL_write takes an int length, so larger data goes out in pieces of at most 1 MiB; 2.5
        // MiB takes at least three calls. With n at 0 the loop is skipped and the result is true.
        int w = SSL_write(ssl, p, int(std::min<size_t>(n, 1 << 20)));
        if (w <= 0) return false;
        p += w;
        n -= size_t(w);
    }
    return true;
}

}  // namespace

Pki makePki(const std::string& caName) {
    Pkey caKey(EVP_EC_gen("P-256"));
    Pkey leafKey(EVP_EC_gen("P-256"));
    if (!caKey || !leafKey) fail("keygen");
    Cert ca = newCert(caKey.get(), caName, 1);
    // The authority is its own issuer and is signed with its own key. The leaf below takes this
    // subject as its issuer and is signed with the same key, which is what links the two.
    X509_set_issuer_name(ca.get(), X509_get_subject_name(ca.get()));
    addExt(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE");
    addExt(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
    addExt(ca.get(), ca.get(), NID_subject_key_identifier, "hash");
    if (!X509_sign(ca.get(), caKey.get(), EVP_sha256())) fail("sign ca");

    Cert leaf = newCert(leafKey.get(), "localhost", 2);
    X509_set_issuer_name(leaf.get(), X509_get_subject_name(ca.get()));
    addExt(leaf.get(), ca.get(), NID_basic_constraints, "CA:FALSE");
    addExt(leaf.get(), ca.get(), NID_subject_alt_name, "IP:127.0.0.1,IP:::1,DNS:localhost");
    addExt(leaf.get(), ca.get(), NID_ext_key_usage, "serverAuth");
    if (!X509_sign(leaf.get(), caKey.get(), EVP_sha256())) fail("sign leaf");
    return Pki{certPem(ca.get()), certPem(leaf.get()), keyPem(leafKey.get())};
}

// An absent header and one with an empty value both give an empty string, so callers can't tell
// them apart through this method.
std::string RawRequest::header(const std::string& name) const {
    for (const auto& [k, v] : headers) {
        if (equalFold(k, name)) return v;
    }
    return {};
}

std::string httpAnswer(int status, const std::vector<std::pair<std::string, std::string>>& headers,
                       const std::string& body) {
    std::string out = "HTTP/1.1 " + std::to_string(status) + " X\r\n";
    for (const auto& [k, v] : headers) out += k + ": " + v + "\r\n";
    // The length is appended for every answer, after the caller's headers. A chunked answer must
    // therefore be written out by hand. For status 200 and body "ok" this line adds
    // "Content-Length: 2" and the blank line.
    out += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    return out + body;
}

TlsServer::TlsServer(const Pki& pki, Handler h) : handler_(std::move(h)) {
    // Writing to a connection the client has already dropped would otherwise end the whole test
    // process. With the signal ignored, the write just fails and the worker leaves its loop. The
    // setting applies process-wide.
    std::signal(SIGPIPE, SIG_IGN);
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (!ctx) fail("ctx");
    ctx_ = ctx;
    Bio cb(BIO_new_mem_buf(pki.certPem.data(), int(pki.certPem.size())));
    Cert cert(PEM_read_bio_X509(cb.get(), nullptr, nullptr, nullptr));
    Bio kb(BIO_new_mem_buf(pki.keyPem.data(), int(pki.keyPem.size())));
    Pkey key(PEM_read_bio_PrivateKey(kb.get(), nullptr, nullptr, nullptr));
    if (!cert || !key || SSL_CTX_use_certificate(ctx, cert.get()) != 1 ||
        SSL_CTX_use_PrivateKey(ctx, key.get()) != 1) {
        fail("load cert");
    }

    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // The port stays 0, so the system picks a free one and several servers can run at once.
    // getsockname below reads back which port was chosen.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(listenFd_, 128) != 0) {
        fail("listen");
    }
    socklen_t len = sizeof a;
    getsockname(listenFd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // Started last, because the new thread immediately uses the listening socket and the TLS
    // context.
    acceptor_ = std::thread([this] { acceptLoop(); });
}

TlsServer::~TlsServer() {
    {
        // The flag changes under the mutex so that a sleeping worker can't miss it between its
        // check and its wait. Shutting down the descriptors makes blocked reads return. The lock
        // ends before the joins, since workers need it to finish.
        std::lock_guard g(mu_);
        stopping_ = true;
        for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    }
    cv_.notify_all();
    ::shutdown(listenFd_, SHUT_RDWR);
    // The acceptor appends to workers_, so it has to end before that list is walked.
    acceptor_.join();
    for (auto& t : workers_) t.join();
    ::close(listenFd_);
    SSL_CTX_free(static_cast<SSL_CTX*>(ctx_));
}

std::string TlsServer::url(const std::string& path) const {
    return "https://127.0.0.1:" + std::to_string(port_) + path;
}

std::vector<RawRequest> TlsServer::requests() {
    std::lock_guard g(mu_);
    return requests_;
}

int TlsServer::connections() {
    std::lock_guard g(mu_);
    return connections_;
}

void TlsServer::acceptLoop() {
    for (;;) {
        int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        // Locked only after accept4 returns, so waiting for a client doesn't block the others. A
        // connection that arrives during shutdown is closed here and gets no worker.
        std::lock_guard g(mu_);
        if (stopping_) {
            if (fd >= 0) ::close(fd);
            return;
        }
        if (fd < 0) continue;
        ++connections_;
        fds_.push_back(fd);
        workers_.emplace_back([this, fd] { serve(fd); });
    }
}

bool TlsServer::sleepUnlessStopped(std::chrono::milliseconds d) {
    std::unique_lock l(mu_);
    // True means the full time passed, false means the server is stopping. The mutex is released
    // while waiting, and a duration of zero just checks the flag.
    return !cv_.wait_for(l, d, [this] { return stopping_; });
}

void TlsServer::serve(int fd) {
    SSL* ssl = SSL_new(static_cast<SSL_CTX*>(ctx_));
    SSL_set_fd(ssl, fd);
    // A failed handshake, for instance when the client rejects the certificate, skips to the
    // cleanup: the connection has been counted but no request is recorded.
    if (SSL_accept(ssl) == 1) {
        // The buffer outlives a single request. Bytes read beyond one request stay in it and
        // become the start of the next on the same connection.
        std::string buf;
        char chunk[16384];
        auto fill = [&]() {
            int n = SSL_read(ssl, chunk, sizeof chunk);
            if (n <= 0) return false;
            buf.append(chunk, size_t(n));
            return true;
        };
        for (;;) {
            size_t end;
            bool ok = true;
            // Reads until the blank line that ends the headers. A client closing an idle
            // connection also ends here, through fill returning false, as does a header block
            // above 1 MiB.
            while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
                if (buf.size() > (1 << 20) || !fill()) {
                    ok = false;
                    break;
                }
            }
            if (!ok) break;
            RawRequest req;
            std::string head = buf.substr(0, end);
            buf.erase(0, end + 4);
            size_t lineEnd = head.find("\r\n");
            std::string first = head.substr(0, lineEnd);
            // The target lies between the first and the last space. In "GET /p?q=1&r=%20 HTTP/1.1"
            // these are at 3 and 16, which gives 12 characters from position 4. A line with fewer
            // than two spaces ends the connection.
            size_t sp1 = first.find(' '), sp2 = first.rfind(' ');
            if (sp1 == std::string::npos || sp2 <= sp1) break;
            req.method = first.substr(0, sp1);
            req.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
            size_t pos = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
            while (pos < head.size()) {
                size_t e = head.find("\r\n", pos);
                // The blank line was cut off together with the last header's line break, so that
                // header runs to the end of the text.
                if (e == std::string::npos) e = head.size();
                std::string line = head.substr(pos, e - pos);
                pos = e + 2;
                size_t c = line.find(':');
                if (c == std::string::npos) continue;
                size_t v = line.find_first_not_of(' ', c + 1);
                req.headers.emplace_back(line.substr(0, c),
                                         v == std::string::npos ? "" : line.substr(v));
            }
            size_t want = 0;
            // Without this header the body counts as empty. A body above 64 MiB ends the
            // connection.
            if (auto cl = req.header("Content-Length"); !cl.empty()) want = std::stoul(cl);
            if (want > (64u << 20)) break;
            while (buf.size() < want && (ok = fill())) {
            }
            if (!ok) break;
            req.body = buf.substr(0, want);
            buf.erase(0, want);
            {
                // Recorded before the handler runs, so a test that has its answer finds the
                // request in the list. The lock is dropped before the handler call, so handlers of
                // different connections can run at the same time.
                std::lock_guard g(mu_);
                requests_.push_back(req);
            }
            Reply r = handler_(req);
            // The default stallAt is the largest size_t value, which the minimum turns into the
            // full length; the pause below is then skipped.
            size_t cut = std::min(r.stallAt, r.bytes.size());
            if (!writeAll(ssl, r.bytes.data(), cut)) break;
            if (cut < r.bytes.size()) {
                if (!sleepUnlessStopped(r.stallFor)) break;
                if (r.trickle.count() > 0) {
                    size_t i = cut;
                    // The index advances only after a byte was written and its pause completed.
                    // Stopping early leaves it short of the end, and the check below then closes
                    // the connection.
                    while (i < r.bytes.size() && writeAll(ssl, r.bytes.data() + i, 1) &&
                           sleepUnlessStopped(r.trickle))
                        ++i;
                    if (i < r.bytes.size()) break;
                } else if (!writeAll(ssl, r.bytes.data() + cut, r.bytes.size() - cut)) {
                    break;
                }
            }
            if (equalFold(req.header("Connection"), "close")) break;
        }
    }
    SSL_free(ssl);
    std::lock_guard g(mu_);
    // The descriptor leaves the list and is closed under one lock. Otherwise the destructor could
    // shut down a number the system had already given to something else.
    fds_.erase(std::remove(fds_.begin(), fds_.end(), fd), fds_.end());
    ::close(fd);
}

}  // namespace testsrv
