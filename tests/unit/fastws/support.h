// Test helpers for fastws: a child process with pipes, throwaway certificates, and a raw
// loopback server (plain or TLS) that plays whatever bytes a test scripts.
#pragma once

#include <openssl/ssl.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace fastws::test {

std::string testDataDir();  // tests/ of the source tree
std::string makeTempDir();

// A throwaway CA and server certificates, made once per test binary; SSL_CERT_FILE points
// at the CA from then on.
struct Certs {
    std::string dir, ca, serverCert, serverKey, otherCert, otherKey;
};
const Certs& certs();

class Child {
  public:
    // Starts argv[0] with the rest as arguments; stdin stays open until destruction.
    explicit Child(const std::vector<std::string>& argv);
    ~Child();
    // The next line of standard output without its line end, or nullopt at the timeout.
    std::optional<std::string> readLine(std::chrono::milliseconds timeout);
    // Reads lines until one starts with prefix.
    std::optional<std::string> waitFor(const std::string& prefix,
                                       std::chrono::milliseconds timeout);

  private:
    int pid_ = -1, in_ = -1, out_ = -1;
    std::string pending_;
};

// One frame as a client sent it, unmasked.
struct ClientFrame {
    bool fin = false;
    std::uint8_t code = 0;
    bool masked = false;
    std::array<std::uint8_t, 4> key{};
    std::vector<std::uint8_t> payload;
};

// The server end of one accepted connection.
class Peer {
  public:
    Peer(int fd, SSL* ssl) : fd_(fd), ssl_(ssl) {}
    ~Peer();
    // The client's request up to the blank line.
    std::string readRequest();
    void send(const std::vector<std::uint8_t>& bytes);
    void send(const std::string& text);
    // Answers the upgrade with 101, the given extra header lines and the accept value.
    void accept(const std::string& extra = "Upgrade: websocket\r\nConnection: Upgrade\r\n");
    // The next client frame, or nullopt when the stream ends or times out.
    std::optional<ClientFrame> readFrame(
        std::chrono::milliseconds timeout = std::chrono::seconds(5));
    // Exactly n bytes; false when the stream ends or times out first.
    bool readExactly(std::uint8_t* p, std::size_t n,
                     std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
        return readExact(p, n, timeout);
    }
    // Reads and drops n bytes; false when the stream ends or times out first.
    bool skip(std::uint64_t n, std::chrono::milliseconds timeout = std::chrono::seconds(5));
    // Reads until the stream ends; false when it did not end within the timeout.
    bool waitEnd(std::chrono::milliseconds timeout);
    void closeNow();
    // The server name the client asked for in its TLS hello; empty without TLS or SNI.
    std::string serverName() const;

  private:
    bool readExact(std::uint8_t* p, std::size_t n, std::chrono::milliseconds timeout);
    int fd_;
    SSL* ssl_;
    std::vector<std::uint8_t> buf_;
};

// Listens on 127.0.0.1 and runs script on the first accepted connection, in a thread.
class RawServer {
  public:
    enum class Tls { None, Server, Other };
    RawServer(std::function<void(Peer&)> script, Tls tls = Tls::None);
    ~RawServer();
    int port() const { return port_; }
    std::string url(const std::string& path = "/") const;
    // Waits for the script to finish.
    void join();

  private:
    int listenFd_ = -1;
    int port_ = 0;
    Tls tls_;
    SSL_CTX* ctx_ = nullptr;
    std::thread thread_;
};

// The Sec-WebSocket-Accept header line (with its line end) answering the key in request.
std::string acceptLine(const std::string& request);

// A byte count no connection on this machine can hold unread: more than twice the largest
// send and receive buffers the kernel may grow to, so a write of it to a peer that stops
// reading cannot complete.
std::size_t beyondSocketBuffers();

// A server frame (unmasked) as bytes.
std::vector<std::uint8_t> serverFrame(bool fin, std::uint8_t code,
                                      const std::vector<std::uint8_t>& payload);
std::vector<std::uint8_t> bytesOf(const std::string& s);
std::vector<std::uint8_t> pattern(std::size_t n, std::uint8_t seed = 0);

}  // namespace fastws::test
