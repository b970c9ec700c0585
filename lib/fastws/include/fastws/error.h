// Error values and a small result type for the WebSocket client.
//
// An Error is empty (no error) or carries a kind and the user-facing text. The kind lets
// callers tell the ordinary ends of a connection (end-of-stream, a closed connection, a
// timeout) from faults without comparing texts. Values are plain data: copy them freely
// between threads.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <variant>

namespace fastws {

enum class ErrorKind : std::uint8_t {
    None,
    Eof,                // end-of-stream: the peer or this side ended the connection
    Closed,             // the network connection was already closed locally
    Timeout,            // a read or write deadline passed
    Interrupted,        // Conn::Interrupt ended a read; the connection is still open
    FrameTooBig,        // a frame (or message) over the payload limit
    BadStatusLength,    // a close frame with a one-byte payload
    FragmentedControl,  // a control frame without FIN outside a fragmented message
    BetweenFragments,   // a new data frame while a fragmented message was in progress
    BadFrame,           // reserved bits or opcode, an oversized control frame, a stray continuation
    BadUtf8,            // a text message that is not valid UTF-8
    MaskedContent,      // the server masked a frame
    Protocol,           // other malformed frame data (a stream cut inside a frame header)
    CloseFailed,        // a protocol error whose close frame could not be written
    Handshake,          // the opening handshake failed
    Url,                // the URL could not be used
    Io,                 // other network or system failure
    Tls,                // TLS set-up, handshake or certificate failure
};

class Error {
  public:
    Error() = default;
    Error(ErrorKind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

    // True when this holds an error.
    explicit operator bool() const { return kind_ != ErrorKind::None; }
    bool ok() const { return kind_ == ErrorKind::None; }
    ErrorKind kind() const { return kind_; }
    const std::string& message() const { return text_; }
    bool is(ErrorKind k) const { return kind_ == k; }

    static Error eof() { return {ErrorKind::Eof, "EOF"}; }
    static Error closed() { return {ErrorKind::Closed, "use of closed network connection"}; }
    static Error timeout() { return {ErrorKind::Timeout, "i/o timeout"}; }
    static Error interrupted() { return {ErrorKind::Interrupted, "read interrupted"}; }

  private:
    ErrorKind kind_ = ErrorKind::None;
    std::string text_;
};

// A value or an error. A default-constructed Result holds a default T.
template <typename T>
class Result {
  public:
    Result() : v_(T{}) {}
    Result(T value) : v_(std::move(value)) {}  // NOLINT: implicit by design
    Result(Error err) : v_(std::move(err)) {}  // NOLINT: implicit by design

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & { return std::get<0>(v_); }
    const T& value() const& { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    T* operator->() { return &std::get<0>(v_); }
    T& operator*() & { return std::get<0>(v_); }

    // The error; an empty Error when the result holds a value.
    Error error() const { return ok() ? Error{} : std::get<1>(v_); }

  private:
    std::variant<T, Error> v_;
};

}  // namespace fastws
