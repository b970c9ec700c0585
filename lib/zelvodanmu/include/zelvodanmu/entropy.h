#pragma once
// Where the library gets random bytes and the time. Everything that draws an IV,
// a request id or a signature nonce goes through one of these, so tests can fix
// them. The system source uses OpenSSL's CSPRNG and the wall clock.
#include <cstddef>
#include <cstdint>
#include <functional>

namespace zelvodanmu {

struct Entropy {
    // Fills n bytes at p with cryptographically random bytes.
    std::function<void(uint8_t* p, size_t n)> fill;
    // Current Unix time in milliseconds.
    std::function<int64_t()> unixMillis;

    uint32_t uniform32() const;               // uniform in [0, 2^32)
    uint32_t uniformBelow(uint32_t n) const;  // uniform in [0, n), n > 0, without modulo bias
};

// The process's source: RAND_bytes and the system clock. Safe for concurrent use.
const Entropy& systemEntropy();

}  // namespace zelvodanmu
