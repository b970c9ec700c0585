/*
 * Draws uniform random numbers from an Entropy's byte source, and supplies the process-wide
 * Entropy backed by OpenSSL and the system clock.
 */
#include "zelvodanmu/entropy.h"

#include <openssl/rand.h>

#include <chrono>
#include <stdexcept>

namespace zelvodanmu {

uint32_t Entropy::uniform32() const {
    uint8_t b[4];
    fill(b, sizeof b);
    return uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | uint32_t(b[3]);
}

// n must not be zero. For n = 10 the limit is 4294967289, leaving 4294967290 accepted values, a
// multiple of 10; for n = 16 nothing is rejected.
uint32_t Entropy::uniformBelow(uint32_t n) const {
    // Reject the top partial range so every value is equally likely.
    const uint32_t limit = UINT32_MAX - (UINT32_MAX % n + 1) % n;
    for (;;) {
        uint32_t v = uniform32();
        if (v <= limit) return v % n;
    }
}

const Entropy& systemEntropy() {
    static const Entropy e{
        [](uint8_t* p, size_t n) {
            // Failure throws, so no caller goes on with an unfilled buffer.
            if (n > 0 && RAND_bytes(p, int(n)) != 1) throw std::runtime_error("RAND_bytes failed");
        },
        [] {
            using namespace std::chrono;
            return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
        },
    };
    return e;
}

}  // namespace zelvodanmu
