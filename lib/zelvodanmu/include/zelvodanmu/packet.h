#pragma once
// Packet layout of the danmaku service and its AES-CBC primitives.
//
//   0  u32 BE  magic 0xABCD0001 (written, never checked on reading)
//   4  u32 BE  H, length of the serialized PacketHeader
//   8  u32 BE  P, length of the payload part
//  12  H bytes PacketHeader
//  12+H P bytes payload part: plain for mode 0, else IV(16) + AES-CBC ciphertext
//
// All functions are safe for concurrent use.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "zelvodanmu/entropy.h"
#include "zelvodanmu/error.h"

namespace zelvodanmu {

inline constexpr uint32_t kPacketMagic = 0xABCD0001;
inline constexpr size_t kPacketPrefixLen = 12;
inline constexpr size_t kAESBlockSize = 16;
// Size of the pooled receive buffers; larger packets are handled all the same.
inline constexpr size_t maxBytesLength = 4096;

// A received DownstreamPayload read in place: the views point into the packet or into the
// buffer its payload was decrypted into.
struct DownstreamView {
    std::string_view command, payloadData, errorMsg, errorData;
    int32_t errorCode = 0;
};

// PKCS#7: 1 to blockSize bytes of the pad length, a whole block when already aligned.
std::string padding(std::string_view bytes, size_t blockSize);

// IV (16 random bytes) followed by the AES-CBC ciphertext of padded plain. The key
// length (16, 24 or 32) picks AES-128/192/256.
Result<std::string> encrypt(std::string_view key, std::string_view plain,
                            const Entropy& entropy = systemEntropy());

// Inverse of encrypt. A part shorter than one block is logged and gives empty
// bytes; a misaligned part, a part with no ciphertext after the IV, or a pad
// length beyond the plain text fails. Only the last byte of the padding is read.
Result<std::string> decrypt(std::string_view part, std::string_view key);

namespace detail {
// What the calling thread keeps for decrypting the next packet: never more than a small
// packet needs, so one huge packet does not pin its size for the life of a session.
inline constexpr size_t kKeptDecryptBuffer = 64 * 1024;
size_t decryptBufferKept();
}  // namespace detail

}  // namespace zelvodanmu
