#include "zelvodanmu/entropy.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <chrono>
#include <cstring>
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

namespace {

// Small draws (an IV per packet) come from a per-thread stock of the generator's output, so
// a packet does not pay a call into the generator of its own; large ones go straight to it.
void randomBytes(uint8_t* p, size_t n) {
    constexpr size_t kStock = 512;
    thread_local uint8_t stock[kStock];
    thread_local size_t left = 0;
    if (n > kStock / 4) {
        if (RAND_bytes(p, int(n)) != 1) throw std::runtime_error("RAND_bytes failed");
        return;
    }
    if (left < n) {
        if (RAND_bytes(stock, int(kStock)) != 1) throw std::runtime_error("RAND_bytes failed");
        left = kStock;
    }
    uint8_t* from = stock + (kStock - left);
    std::memcpy(p, from, n);
    OPENSSL_cleanse(from, n);  // each byte is handed out once
    left -= n;
}

}  // namespace

const Entropy& systemEntropy() {
    static const Entropy e{
        [](uint8_t* p, size_t n) {
            if (n > 0) randomBytes(p, n);
        },
        [] {
            using namespace std::chrono;
            return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
        },
    };
    return e;
}

}  // namespace zelvodanmu
