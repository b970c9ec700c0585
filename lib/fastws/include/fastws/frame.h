// WebSocket frames: the frame record, the frame decoder and the message assembler.
//
// The decoder reads from a ByteSource, so it runs the same on a socket and on bytes in
// memory. The assembler is a pure state machine over decoded frames: it says what the
// connection must do next (answer a ping, answer a close, hand out the message, fail).
// None of these types is safe for concurrent use; each connection owns its own.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "fastws/error.h"

namespace fastws {

// Opcodes.
inline constexpr std::uint8_t CodeContinuation = 0;
inline constexpr std::uint8_t CodeText = 1;
inline constexpr std::uint8_t CodeBinary = 2;
inline constexpr std::uint8_t CodeClose = 8;
inline constexpr std::uint8_t CodePing = 9;
inline constexpr std::uint8_t CodePong = 10;

// Message modes.
enum Mode : std::uint8_t { ModeText = 0, ModeBinary = 1 };

// Close status codes this client sends.
inline constexpr std::uint16_t StatusNone = 1000;
inline constexpr std::uint16_t StatusProtocolError = 1002;
inline constexpr std::uint16_t StatusNotConsistent = 1007;
inline constexpr std::uint16_t StatusTooBig = 1009;

// Largest accepted frame payload unless changed per connection.
inline constexpr std::uint64_t DefaultPayloadSize = 1048576;
// Hard ceiling for a declared payload length, even when the limit is switched off (0).
inline constexpr std::uint64_t MaxFrameLength = 4294967296ULL;

class Frame {
  public:
    Frame() { b.reserve(128); }

    // Payload limit while reading; 0 means only MaxFrameLength applies.
    std::uint64_t max = DefaultPayloadSize;
    // The two header bytes and room for the extended length, as received or to be sent.
    std::array<std::uint8_t, 10> op{};
    std::array<std::uint8_t, 4> mask{};
    // Close status in network order; zero when none.
    std::array<std::uint8_t, 2> status{};
    std::vector<std::uint8_t> b;

    // Clears header, mask, status and payload; keeps max and the payload's capacity.
    void reset();

    bool fin() const { return (op[0] & 0x80) != 0; }
    std::uint8_t code() const { return op[0] & 0x0f; }
    bool masked() const { return (op[1] & 0x80) != 0; }
    bool isControl() const { return (code() & 0x08) != 0; }
    // Payload length as declared by the header bytes in op.
    std::uint64_t declaredLength() const;

    void setFin(bool on) {
        op[0] = static_cast<std::uint8_t>(on ? (op[0] | 0x80) : (op[0] & 0x7f));
    }
    void setCode(std::uint8_t c) { op[0] = static_cast<std::uint8_t>((op[0] & 0xf0) | (c & 0x0f)); }

    std::uint16_t statusCode() const {
        return static_cast<std::uint16_t>(status[0] << 8 | status[1]);
    }
    void setStatus(std::uint16_t s) {
        status = {static_cast<std::uint8_t>(s >> 8), static_cast<std::uint8_t>(s)};
    }
    bool hasStatus() const { return status[0] != 0 || status[1] != 0; }
};

// Writes the header of a frame into out and returns its size (2 to 14 bytes).
std::size_t encodeHeader(std::uint8_t* out, bool fin, std::uint8_t code,
                         const std::uint8_t* maskKey, std::uint64_t length);

// dst[i] = src[i] ^ key[(offset + i) % 4]; dst may equal src.
void maskBytes(std::uint8_t* dst, const std::uint8_t* src, std::size_t n,
               const std::array<std::uint8_t, 4>& key, std::size_t offset);

// A stream of bytes for the frame decoder.
class ByteSource {
  public:
    virtual ~ByteSource() = default;
    // Reads n bytes into p. got tells how many arrived; the error is empty only when got == n.
    // A stream that ends early reports Error::eof().
    virtual Error readFull(std::uint8_t* p, std::size_t n, std::size_t& got) = 0;
};

// Bytes in memory, read front to back.
class MemorySource final : public ByteSource {
  public:
    explicit MemorySource(std::span<const std::uint8_t> data) : data_(data) {}
    Error readFull(std::uint8_t* p, std::size_t n, std::size_t& got) override;
    std::size_t remaining() const { return data_.size() - pos_; }

  private:
    std::span<const std::uint8_t> data_;
    std::size_t pos_ = 0;
};

// Reads one frame into fr (which should be reset). A stream that ends cleanly before the
// first byte gives Error::eof(); timeouts and closed-connection errors pass through. A
// control frame declaring more than 125 bytes fails before its payload is read.
// The payload buffer grows with the bytes that actually arrive (by 64 KiB, or by what has
// arrived so far when that is more), so a declared length cannot force a large allocation.
Error readFrame(ByteSource& src, Frame& fr);

// The close status a client sends for a failed read, or 0 for none.
std::uint16_t closeStatusFor(const Error& err);

// Turns frames into messages, holding the server to RFC 6455: no reserved bits or opcodes,
// control frames unfragmented and at most 125 bytes, continuations only inside a message
// and nothing else inside one, text messages valid UTF-8.
class MessageAssembler {
  public:
    enum class Step {
        More,      // keep reading frames
        Pong,      // answer the ping in the frame with a pong of the same payload
        Ignore,    // nothing to do (a pong, or a control frame of no meaning here)
        Close,     // the peer closed; status split off into the frame's status
        Complete,  // the message is whole; see mode()
        Fail,      // see error()
    };

    // limit bounds the assembled message as well as each frame; 0 means MaxFrameLength.
    explicit MessageAssembler(std::uint64_t limit = DefaultPayloadSize) : limit_(limit) {}

    // Feeds one decoded frame; data payloads are appended to msg. After Complete, Close or
    // Fail start again with reset().
    Step feed(Frame& fr, std::vector<std::uint8_t>& msg);

    void reset();
    Mode mode() const { return mode_; }
    const Error& error() const { return err_; }
    bool inMessage() const { return inMessage_; }

  private:
    Step fail(ErrorKind k, std::string text);

    std::uint64_t limit_;
    std::uint64_t size_ = 0;
    std::size_t start_ = 0;  // where the current message begins in msg
    bool inMessage_ = false;
    Mode mode_ = ModeText;
    Error err_;
};

}  // namespace fastws
