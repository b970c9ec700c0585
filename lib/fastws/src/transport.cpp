/*
 * Moves bytes over a non-blocking socket, plain or through OpenSSL, and sets such sockets up. A
 * client obtains a descriptor from connectTcp and, for TLS, passes it to startTls, which returns a
 * transport once the handshake has succeeded. Reads and writes try the system or OpenSSL call
 * first and go to waitFd when it cannot proceed; waitFd polls the socket together with an eventfd,
 * so that shutdown() and interrupt() can end a wait from another thread. The flags shut_,
 * interrupted_ and drained_ carry state between threads, and the TLS side adds a mutex around its
 * SSL object.
 */
#include "transport.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace fastws::detail {

namespace {

// Time left until d for ppoll; nullopt-like flag when there is no deadline.
bool timeLeft(Deadline d, timespec& ts) {
    if (d == kNoDeadline) return false;
    // A deadline already passed is clamped to zero, because ppoll rejects a negative time. Callers
    // take zero seconds and zero nanoseconds as expired. With 1.5 s left, ns is 1500000000, which
    // gives tv_sec 1 and tv_nsec 500000000.
    auto left = d - Clock::now();
    if (left < Clock::duration::zero()) left = Clock::duration::zero();
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
    ts.tv_sec = static_cast<time_t>(ns / 1000000000);
    ts.tv_nsec = static_cast<long>(ns % 1000000000);
    return true;
}

// Empties this thread's OpenSSL error queue, oldest entry first, joined with "; ". A second call
// right after it therefore yields "unknown error".
std::string opensslErrorText() {
    unsigned long e = ERR_get_error();
    std::string out;
    while (e != 0) {
        char buf[256];
        ERR_error_string_n(e, buf, sizeof buf);
        if (!out.empty()) out += "; ";
        out += buf;
        e = ERR_get_error();
    }
    return out.empty() ? "unknown error" : out;
}

// SSL_get_error needs an empty error queue; clearing one that is empty costs more than
// looking.
void clearErrors() {
    if (ERR_peek_error() != 0) ERR_clear_error();
}

bool isIpLiteral(const std::string& host) {
    in6_addr a6;
    in_addr a4;
    return inet_pton(AF_INET, host.c_str(), &a4) == 1 ||
           inet_pton(AF_INET6, host.c_str(), &a6) == 1;
}

// OpenSSL's own socket BIO writes without MSG_NOSIGNAL, so a peer that went away would
// raise SIGPIPE and end the whole process. This BIO does the same I/O without the signal.
int bioWrite(BIO* b, const char* p, int n) {
    BIO_clear_retry_flags(b);
    const int fd = static_cast<int>(reinterpret_cast<std::intptr_t>(BIO_get_data(b)));
    const ssize_t r = ::send(fd, p, static_cast<std::size_t>(n), MSG_NOSIGNAL);
    // The retry flag is what makes SSL_get_error answer WANT_WRITE instead of a system error; the
    // callers then poll and try again.
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
        BIO_set_retry_write(b);
    return static_cast<int>(r);
}

int bioRead(BIO* b, char* p, int n) {
    BIO_clear_retry_flags(b);
    const int fd = static_cast<int>(reinterpret_cast<std::intptr_t>(BIO_get_data(b)));
    const ssize_t r = ::recv(fd, p, static_cast<std::size_t>(n), 0);
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) BIO_set_retry_read(b);
    return static_cast<int>(r);
}

// The handshake flushes its BIO and needs a success answer. Nothing is buffered here, so there is
// nothing to do; other commands get 0, meaning unsupported.
long bioCtrl(BIO*, int cmd, long, void*) {
    return cmd == BIO_CTRL_FLUSH ? 1 : 0;
}

int bioCreate(BIO* b) {
    // BIO reads and writes are refused until the BIO is marked as initialised.
    BIO_set_init(b, 1);
    return 1;
}

BIO_METHOD* socketMethod() {
    // Built once, on first use, and kept for the life of the process; the language makes this
    // initialisation thread-safe. No destroy callback is set, so freeing a BIO leaves the
    // descriptor open for Transport::close().
    static BIO_METHOD* m = [] {
        BIO_METHOD* bm = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "fastws socket");
        BIO_meth_set_write(bm, bioWrite);
        BIO_meth_set_read(bm, bioRead);
        BIO_meth_set_ctrl(bm, bioCtrl);
        BIO_meth_set_create(bm, bioCreate);
        return bm;
    }();
    return m;
}

}  // namespace

// Takes over fd. The eventfd is non-blocking so that drainWake() returns at once when the count is
// already zero. If it cannot be created, wakeFd_ is -1 and is left out of polls and writes.
Transport::Transport(int fd) : fd_(fd), wakeFd_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

Transport::~Transport() {
    if (!released_) Transport::close();
}

void Transport::shutdown() {
    // The flag is set before the wake-up is written, so a thread woken by it finds shut_ true at
    // the top of its loop. The exchange lets only the first caller go on.
    if (shut_.exchange(true)) return;
    if (wakeFd_ >= 0) {
        std::uint64_t one = 1;
        [[maybe_unused]] auto r = ::write(wakeFd_, &one, sizeof one);
    }
    ::shutdown(fd_, SHUT_RDWR);
}

Error Transport::close() {
    // Holding wakeMu_ keeps interrupt() from writing to wakeFd_ while it is being closed, or to an
    // unrelated file that got the same number afterwards.
    std::lock_guard lk(wakeMu_);
    if (released_) return Error::closed();
    released_ = true;
    shut_.store(true);
    Error result;
    if (::close(fd_) != 0) result = sysError("close", errno);
    if (wakeFd_ >= 0) ::close(wakeFd_);
    return result;
}

// Once the transport is shut down, failures are reported as closed whatever errno says, since the
// shutdown itself makes pending socket calls fail.
Error Transport::sysError(const char* op, int err) const {
    if (shut_.load()) return Error::closed();
    return {ErrorKind::Io, std::string(op) + ": " + std::strerror(err)};
}

void Transport::drainWake() {
    // One read sets the eventfd's count back to zero, however many wake-ups were added to it.
    std::uint64_t n;
    [[maybe_unused]] auto r = ::read(wakeFd_, &n, sizeof n);
}

void Transport::interrupt() {
    // Stored before the write, so a reader woken by the count finds the flag. Several interrupts
    // before the reader looks merge into one, and with no reader waiting the flag stays for the
    // next wait.
    interrupted_.store(true);
    std::lock_guard lk(wakeMu_);  // the wake-up stays open meanwhile
    if (!released_ && wakeFd_ >= 0) {
        std::uint64_t one = 1;
        [[maybe_unused]] auto r = ::write(wakeFd_, &one, sizeof one);
    }
}

// Each pass checks shutdown, then interrupt, then deadline, and only then polls. A deadline
// already past thus gives a timeout even when the socket is ready. When ppoll runs out of time
// neither entry has events, and the next pass reports the timeout.
Error Transport::waitFd(short events, Deadline d, bool reader) {
    for (;;) {
        if (shut_.load()) return Error::closed();
        if (reader && interrupted_.exchange(false)) {
            drainWake();
            return Error::interrupted();
        }
        timespec ts{};
        const bool bounded = timeLeft(d, ts);
        if (bounded && ts.tv_sec == 0 && ts.tv_nsec == 0) return Error::timeout();
        // An interrupt left for the reader would wake every wait of a writer: they leave the
        // wake-up out then (the socket's shutdown wakes them as well).
        const bool wake = wakeFd_ >= 0 && (reader || !interrupted_.load());
        pollfd fds[2] = {{fd_, events, 0}, {wakeFd_, POLLIN, 0}};
        const int n = ::ppoll(fds, wake ? 2 : 1, bounded ? &ts : nullptr, nullptr);
        if (n < 0) {
            if (errno == EINTR) continue;
            return sysError("poll", errno);
        }
        if (wake && fds[1].revents) {
            // Shut down or interrupted: seen above. Else the count of an interrupt already
            // reported arrived late.
            if (!shut_.load() && !interrupted_.load()) drainWake();
            continue;
        }
        // Any event counts, including POLLERR and POLLHUP, which poll reports unasked. The
        // caller's next socket call then yields the actual error.
        if (fds[0].revents) return {};
    }
}

// Splits one long wait at the idle task's times. With d 10 s away and a task due at 3 s that asks
// for 3 s more each time, the waits end at 3, 6 and 9 s; the next time, 12 s, lies past d, so the
// last wait runs to 10 s and its timeout is returned.
Error Transport::waitReadable(Deadline d) {
    if (waitHook_) waitHook_();
    counts_.waits.fetch_add(1, std::memory_order_relaxed);
    for (;;) {
        const bool idle = idleTask_ && idleAt_ < d;
        Error e = waitFd(POLLIN, idle ? idleAt_ : d, true);
        // With an idle time in force a timeout means the task is due, not that the read's own
        // deadline passed. Other errors, and success, go straight back to the reader.
        if (!idle || !e.is(ErrorKind::Timeout)) return e;
        // A task that returns kNoDeadline is not run again, since that value is never earlier than
        // d.
        idleAt_ = idleTask_();
        if (waitHook_) waitHook_();  // what the task wrote leaves before the wait goes on
    }
}

Result<std::size_t> TcpTransport::readSome(std::uint8_t* p, std::size_t n, Deadline d) {
    for (;;) {
        if (shut_.load()) return Error::closed();
        if (drained_) {
            // On failure drained_ stays set, so a later read waits again before it tries the
            // socket.
            if (Error e = waitReadable(d)) return e;
            drained_ = false;
        }
        counts_.reads.fetch_add(1, std::memory_order_relaxed);
        const ssize_t r = ::recv(fd_, p, n, 0);
        if (r > 0) {
            // A short read means nothing more was there: 100 bytes into a 4096-byte buffer makes
            // the next read wait first, while a full 4096 may have left more, so the next read
            // goes straight to recv.
            drained_ = static_cast<std::size_t>(r) < n;
            return static_cast<std::size_t>(r);
        }
        // recv also gives 0 after our own shutdown, which must not look like the peer's end of
        // stream. An n of zero would give 0 as well, so n must be positive.
        if (r == 0) return shut_.load() ? Error::closed() : Error::eof();
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            drained_ = true;
            continue;
        }
        return sysError("read", errno);
    }
}

// Loops over partial sends. If 600 of 1000 bytes went out and the wait for room then times out,
// *started becomes true; with none sent it is false. It is left untouched on success. No lock is
// taken, so callers must run one write at a time or their parts could mix.
Error TcpTransport::writeAll(const std::uint8_t* p, std::size_t n, Deadline d, bool* started) {
    std::size_t off = 0;
    auto fail = [&](Error e) {
        if (started) *started = off > 0;
        return e;
    };
    while (off < n) {
        if (shut_.load()) return fail(Error::closed());
        counts_.writes.fetch_add(1, std::memory_order_relaxed);
        const ssize_t r = ::send(fd_, p + off, n - off, MSG_NOSIGNAL);
        if (r > 0) {
            off += static_cast<std::size_t>(r);
            continue;
        }
        if (r < 0 && errno == EINTR) continue;
        if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (Error e = waitFd(POLLOUT, d)) return fail(e);
            continue;
        }
        return fail(sysError("write", r < 0 ? errno : EPIPE));
    }
    drained_.store(true, std::memory_order_relaxed);
    return {};
}

TlsTransport::TlsTransport(int fd, SSL* ssl) : Transport(fd), ssl_(ssl) {}

TlsTransport::~TlsTransport() {
    // Must run before the base destructor, which calls only Transport::close() and would leave the
    // SSL object unfreed. Closing here sets released_, so the base then does nothing.
    if (!released_) TlsTransport::close();
}

// Uses errno as the failed SSL call left it, so nothing that may change errno should come between
// the two.
Error TlsTransport::sslError(int code, const char* op) {
    if (shut_.load()) return Error::closed();
    switch (code) {
        case SSL_ERROR_ZERO_RETURN:
            return Error::eof();
        case SSL_ERROR_SYSCALL:
            // Callers zero errno before the SSL call; if it is still zero, no system call failed
            // and the stream simply ended.
            if (errno == 0) return Error::eof();
            return sysError(op, errno);
        default:
            return {ErrorKind::Tls, std::string("tls: ") + op + ": " + opensslErrorText()};
    }
}

bool TlsTransport::hasBuffered() {
    std::lock_guard lk(mu_);
    // SSL_has_pending also counts bytes of a record not yet processed, so true does not promise
    // that a read will return data without waiting.
    return ssl_ && SSL_has_pending(ssl_) == 1;
}

Result<std::size_t> TlsTransport::readSome(std::uint8_t* p, std::size_t n, Deadline d) {
    bool wait = false;  // the socket must give more before the library can go on
    for (;;) {
        if (shut_.load()) return Error::closed();
        if (wait) {
            if (Error e = waitReadable(d)) return e;
            wait = drained_ = false;
        }
        std::size_t got = 0;
        int code;
        {
            // Held only around the library calls and released before any wait, so a writer can use
            // the SSL object while the reader polls.
            std::lock_guard lk(mu_);
            if (!ssl_) return Error::closed();
            // Records already taken off the socket are handed out without waiting.
            if (drained_ && SSL_has_pending(ssl_) != 1) {
                wait = true;
                continue;
            }
            clearErrors();
            errno = 0;
            counts_.reads.fetch_add(1, std::memory_order_relaxed);
            const int r = SSL_read_ex(ssl_, p, n, &got);
            if (r == 1) {
                drained_ = got < n && SSL_has_pending(ssl_) != 1;
                return got;
            }
            code = SSL_get_error(ssl_, r);
        }
        if (code == SSL_ERROR_WANT_READ) {
            wait = true;  // even with part of a record buffered: only the socket can finish it
        } else if (code == SSL_ERROR_WANT_WRITE) {
            // A read can need to send protocol data first. This is a plain wait: the hook and idle
            // task do not run, and interrupt() does not end it.
            if (Error e = waitFd(POLLOUT, d)) return e;
        } else {
            return sslError(code, "read");
        }
    }
}

Error TlsTransport::writeAll(const std::uint8_t* p, std::size_t n, Deadline d, bool* started) {
    std::size_t off = 0;
    auto fail = [&](Error e) {
        // A record the library began to send must be finished before anything else: after
        // a retry is abandoned the stream is cut even when none of its bytes went out.
        if (started) *started = off > 0 || writePending_;
        return e;
    };
    while (off < n) {
        if (shut_.load()) return fail(Error::closed());
        int code;
        {
            std::lock_guard lk(mu_);
            if (!ssl_) return fail(Error::closed());
            clearErrors();
            errno = 0;
            std::size_t wrote = 0;
            counts_.writes.fetch_add(1, std::memory_order_relaxed);
            const int r = SSL_write_ex(ssl_, p + off, n - off, &wrote);
            if (r == 1) {
                off += wrote;
                writePending_ = false;
                continue;
            }
            code = SSL_get_error(ssl_, r);
            // Stays set until a retry succeeds. It makes fail() report the stream as cut and keeps
            // shutdown() from sending close_notify into an unfinished record.
            writePending_ = true;
        }
        if (code == SSL_ERROR_WANT_WRITE) {
            if (Error e = waitFd(POLLOUT, d)) return fail(e);
        } else if (code == SSL_ERROR_WANT_READ) {
            // The reading thread may take the bytes this write waits for: look again soon.
            const Deadline soon = Clock::now() + std::chrono::milliseconds(10);
            Error e = waitFd(POLLIN, d < soon ? d : soon);
            // Only the end of the short wait is ignored. With d 50 ms away the write is tried
            // again after 10 ms; with d 3 ms away the wait ends at d and the timeout is returned.
            if (e && !(e.is(ErrorKind::Timeout) && d > soon)) return fail(e);
        } else {
            return fail(sslError(code, "write"));
        }
    }
    drained_.store(true, std::memory_order_relaxed);
    return {};
}

void TlsTransport::shutdown() {
    if (shut_.load()) return;
    {
        // Best effort close_notify; skipped when a write is half done or the lock is busy.
        std::unique_lock lk(mu_, std::try_to_lock);
        // SSL_shutdown is called once and the peer's close_notify is not awaited. The error queue
        // is cleared on both sides so that its leftovers do not confuse a later SSL_get_error on
        // this thread.
        if (lk.owns_lock() && ssl_ && !writePending_ && SSL_is_init_finished(ssl_)) {
            ERR_clear_error();
            SSL_shutdown(ssl_);
            ERR_clear_error();
        }
    }
    Transport::shutdown();
}

Error TlsTransport::close() {
    {
        std::lock_guard lk(mu_);
        // Under the lock, and ssl_ is then nulled, so later reads and writes return closed and a
        // second close() does not free twice. The descriptor is still open here and is closed by
        // the base.
        if (ssl_) SSL_free(ssl_);
        ssl_ = nullptr;
    }
    return Transport::close();
}

// Takes no lock, so it must finish before any other thread gets the transport. Timeouts from
// waitFd are returned as they are; failures of SSL_connect itself become Tls errors.
Error TlsTransport::handshake(Deadline d) {
    for (;;) {
        ERR_clear_error();
        errno = 0;
        const int r = SSL_connect(ssl_);
        if (r == 1) return {};
        const int code = SSL_get_error(ssl_, r);
        if (code == SSL_ERROR_WANT_READ) {
            if (Error e = waitFd(POLLIN, d)) return e;
            continue;
        }
        if (code == SSL_ERROR_WANT_WRITE) {
            if (Error e = waitFd(POLLOUT, d)) return e;
            continue;
        }
        // Looked at first, so that a rejected certificate or host name is reported by its reason
        // and not by the library's general handshake error.
        const long verify = SSL_get_verify_result(ssl_);
        if (verify != X509_V_OK) {
            ERR_clear_error();
            return {ErrorKind::Tls, std::string("tls: failed to verify certificate: ") +
                                        X509_verify_cert_error_string(verify)};
        }
        if (code == SSL_ERROR_SYSCALL && errno == 0)
            return {ErrorKind::Tls, "tls: handshake: connection closed by peer"};
        Error e = sslError(code, "handshake");
        if (!e.is(ErrorKind::Tls)) return {ErrorKind::Tls, "tls: handshake: " + e.message()};
        return e;
    }
}

// Tries the resolved addresses in order and returns the first socket that connects, which the
// caller then owns. The deadline d is shared by the attempts and not renewed for each one. If none
// connects, the error names the last failure only.
Result<int> connectTcp(const std::string& host, const std::string& port, Deadline d) {
    const std::string where = "dial tcp " + host + ":" + port + ": ";
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    const int gai = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &list);
    if (gai != 0) return Error(ErrorKind::Io, where + ::gai_strerror(gai));
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> guard(list, ::freeaddrinfo);

    std::string last = "no address";
    for (addrinfo* ai = list; ai; ai = ai->ai_next) {
        const int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC,
                                ai->ai_protocol);
        if (fd < 0) {
            last = std::strerror(errno);
            continue;
        }
        int err = 0;
        if (::connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
            err = errno;
            if (err == EINPROGRESS) {
                for (;;) {
                    timespec ts{};
                    const bool bounded = timeLeft(d, ts);
                    if (bounded && ts.tv_sec == 0 && ts.tv_nsec == 0) {
                        err = ETIMEDOUT;
                        break;
                    }
                    pollfd pfd{fd, POLLOUT, 0};
                    const int n = ::ppoll(&pfd, 1, bounded ? &ts : nullptr, nullptr);
                    if (n < 0 && errno == EINTR) continue;
                    if (n < 0) {
                        err = errno;
                        break;
                    }
                    if (n == 0) continue;
                    // The socket becomes writable when a connect fails too, so SO_ERROR has to
                    // tell the outcome. It overwrites EINPROGRESS in err, with 0 meaning
                    // connected.
                    socklen_t len = sizeof err;
                    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
                    break;
                }
            }
        }
        if (err == 0) {
            // Turns off Nagle's algorithm, so small writes leave at once instead of waiting for
            // earlier data to be acknowledged.
            int one = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            return fd;
        }
        last = err == ETIMEDOUT ? "i/o timeout" : std::strerror(err);
        ::close(fd);
        if (err == ETIMEDOUT) return Error(ErrorKind::Timeout, where + last);
    }
    return Error(ErrorKind::Io, where + last);
}

namespace {

Result<SSL_CTX*> newClientContext(const char* bundle) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    if (!ctx) return Error(ErrorKind::Tls, "tls: " + opensslErrorText());
    SSL_CTX_set_min_proto_version(ctx, TLS1_1_VERSION);
    // Makes the handshake fail when the certificate chain or the name set in startTls does not
    // check out.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    // A given bundle is used instead of the system's CA paths, not in addition to them.
    if (bundle) {
        if (SSL_CTX_load_verify_locations(ctx, bundle, nullptr) != 1) {
            ERR_clear_error();
            SSL_CTX_free(ctx);
            return Error(ErrorKind::Tls, std::string("tls: cannot load CA file ") + bundle);
        }
    } else if (SSL_CTX_set_default_verify_paths(ctx) != 1) {
        ERR_clear_error();
        SSL_CTX_free(ctx);
        return Error(ErrorKind::Tls, "tls: cannot load the system CA paths");
    }
    return ctx;
}

// What the trusted CAs were loaded from: the file's name, size and modification time.
std::string trustKey(const char* bundle) {
    const char* file = bundle ? bundle : X509_get_default_cert_file();
    std::string key = std::string(bundle ? "file:" : "default:") + file;
    struct stat st {};
    // A 2048-byte ca.pem modified at 12 s and 5 ns gives "file:ca.pem:2048:12.5". If stat fails
    // the key is the name alone, so it changes once the file appears.
    if (::stat(file, &st) == 0) {
        key += ':' + std::to_string(st.st_size) + ':' + std::to_string(st.st_mtim.tv_sec) + '.' +
               std::to_string(st.st_mtim.tv_nsec);
    }
    return key;
}

// One client context for every Dial: loading a CA bundle costs far more than a handshake.
// It is made again when SSL_CERT_FILE names another file or the file changes. The caller
// owns one reference.
Result<SSL_CTX*> clientContext() {
    static std::mutex mu;
    static SSL_CTX* shared = nullptr;
    static std::string sharedKey;
    const char* env = std::getenv("SSL_CERT_FILE");
    // An empty variable counts as unset.
    const char* bundle = env && *env ? env : nullptr;
    // Taken before the file is loaded: if the file changes in between, the stored key is the older
    // one and the next call loads again.
    const std::string key = trustKey(bundle);
    std::lock_guard lk(mu);
    if (!shared || key != sharedKey) {
        auto fresh = newClientContext(bundle);
        // The previous context and key stay in place, so the next call tries the load again.
        if (!fresh) return fresh.error();
        if (shared) SSL_CTX_free(shared);  // connections made with it hold their own reference
        shared = *fresh;
        sharedKey = key;
    }
    // Counted while mu is held; otherwise another thread could replace and free the context before
    // the caller has its reference.
    SSL_CTX_up_ref(shared);
    return shared;
}

}  // namespace

Result<std::unique_ptr<Transport>> startTls(int fd, const std::string& serverName, Deadline d) {
    // Closes fd on the paths where no transport exists yet. Once the TlsTransport is built it owns
    // both fd and ssl, and fail must not be used any more.
    auto fail = [fd](Error e) -> Result<std::unique_ptr<Transport>> {
        ::close(fd);
        return e;
    };
    auto shared = clientContext();
    if (!shared) return fail(shared.error());
    SSL_CTX* ctx = *shared;
    // Drops the reference from clientContext() on return; SSL_new has taken its own.
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctxGuard(ctx, SSL_CTX_free);

    SSL* ssl = SSL_new(ctx);
    if (!ssl) return fail({ErrorKind::Tls, "tls: " + opensslErrorText()});
    // A partial write lets SSL_write_ex return after one record, which holds at most 16384 bytes:
    // for 40000 bytes writeAll's offset can go 16384, 32768, 40000. The moving-buffer mode drops
    // the demand that a retry pass the same address.
    SSL_set_mode(ssl, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    // Whatever has arrived is taken in one socket read, not a record header and then its body.
    SSL_set_read_ahead(ssl, 1);
    SSL_set_options(ssl, SSL_OP_NO_RENEGOTIATION | SSL_OP_IGNORE_UNEXPECTED_EOF);
    // A certificate for "*.example.com" can still match, one for "w*.example.com" cannot.
    SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    bool named;
    // SNI carries DNS names only, so for an address none is sent and the certificate's IP entries
    // are checked instead. For a name, both SNI and the host check must be set.
    if (isIpLiteral(serverName)) {
        named = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), serverName.c_str()) == 1;
    } else {
        named = SSL_set_tlsext_host_name(ssl, serverName.c_str()) == 1 &&
                SSL_set1_host(ssl, serverName.c_str()) == 1;
    }
    BIO* bio = named ? BIO_new(socketMethod()) : nullptr;
    if (!bio) {
        SSL_free(ssl);
        ERR_clear_error();
        return fail({ErrorKind::Tls, "tls: cannot use server name " + serverName});
    }
    // The descriptor itself is stored in the pointer slot, not an address; bioWrite and bioRead
    // cast it back.
    BIO_set_data(bio, reinterpret_cast<void*>(static_cast<std::intptr_t>(fd)));
    // One BIO serves both directions, and ssl takes over its single reference, so SSL_free
    // releases it.
    SSL_set_bio(ssl, bio, bio);
    auto t = std::make_unique<TlsTransport>(fd, ssl);
    // On failure t is destroyed on return, which frees ssl and closes fd.
    if (Error e = t->handshake(d)) return e;
    return std::unique_ptr<Transport>(std::move(t));
}

}  // namespace fastws::detail
