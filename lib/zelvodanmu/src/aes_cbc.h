#pragma once
// AES-CBC on reusable per-thread OpenSSL contexts. The key schedule is kept
// between calls while the key stays the same, which is the normal case: one
// session key for every packet of a session.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "zelvodanmu/error.h"

namespace zelvodanmu::detail {

// Unpadded CBC over len bytes (a multiple of 16) from in to out (len bytes); in and out
// do not overlap.
Status aesCbcDecrypt(std::string_view key, const uint8_t* iv, const uint8_t* in, size_t len,
                     uint8_t* out);
Status aesCbcEncrypt(std::string_view key, const uint8_t* iv, const uint8_t* in, size_t len,
                     uint8_t* out);

}  // namespace zelvodanmu::detail
