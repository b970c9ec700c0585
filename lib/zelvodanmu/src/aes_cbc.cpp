#include "aes_cbc.h"

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <climits>
#include <cstring>
#include <memory>
#include <string>

namespace zelvodanmu::detail {
namespace {

struct CipherFree {
    void operator()(EVP_CIPHER* c) const { EVP_CIPHER_free(c); }
};
struct CtxFree {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

// Fetched once: implicit fetching on every init is slow in OpenSSL 3.
const EVP_CIPHER* cipherFor(size_t keyLen, bool ecb) {
    static const std::unique_ptr<EVP_CIPHER, CipherFree> c[2][3] = {
        {std::unique_ptr<EVP_CIPHER, CipherFree>(EVP_CIPHER_fetch(nullptr, "AES-128-CBC", nullptr)),
         std::unique_ptr<EVP_CIPHER, CipherFree>(EVP_CIPHER_fetch(nullptr, "AES-192-CBC", nullptr)),
         std::unique_ptr<EVP_CIPHER, CipherFree>(
             EVP_CIPHER_fetch(nullptr, "AES-256-CBC", nullptr))},
        {std::unique_ptr<EVP_CIPHER, CipherFree>(EVP_CIPHER_fetch(nullptr, "AES-128-ECB", nullptr)),
         std::unique_ptr<EVP_CIPHER, CipherFree>(EVP_CIPHER_fetch(nullptr, "AES-192-ECB", nullptr)),
         std::unique_ptr<EVP_CIPHER, CipherFree>(
             EVP_CIPHER_fetch(nullptr, "AES-256-ECB", nullptr))}};
    switch (keyLen) {
        case 16:
            return c[ecb][0].get();
        case 24:
            return c[ecb][1].get();
        case 32:
            return c[ecb][2].get();
        default:
            return nullptr;
    }
}

constexpr size_t kBlock = 16;

// One context per thread and direction, keyed once per key, so a packet costs no init.
// Encryption is CBC with a new IV per call: the context goes on from the last ciphertext
// block, and the first block of a call is changed so it comes out as if started with the
// call's IV. Decryption runs the block cipher (ECB) over all blocks at once and chains them
// itself.
class CachedCtx {
  public:
    explicit CachedCtx(bool encrypt) : encrypt_(encrypt) {}
    ~CachedCtx() { OPENSSL_cleanse(key_.data(), key_.size()); }

    Status run(std::string_view key, const uint8_t* iv, const uint8_t* in, size_t len,
               uint8_t* out) {
        const EVP_CIPHER* cipher = cipherFor(key.size(), !encrypt_);
        if (!cipher) return Error(fmt::format("invalid AES key size {}", key.size()));
        if (len > size_t(INT_MAX)) return Error("AES input too large");
        if (!ctx_) ctx_.reset(EVP_CIPHER_CTX_new());
        if (!ctx_) return Error("EVP_CIPHER_CTX_new failed");
        if (!ready_ || key != key_) {
            ready_ = false;
            if (EVP_CipherInit_ex2(ctx_.get(), cipher,
                                   reinterpret_cast<const unsigned char*>(key.data()),
                                   encrypt_ ? iv : nullptr, encrypt_ ? 1 : 0, nullptr) != 1)
                return Error("AES init failed");
            EVP_CIPHER_CTX_set_padding(ctx_.get(), 0);
            OPENSSL_cleanse(key_.data(), key_.size());
            key_.assign(key);
            if (encrypt_) std::memcpy(chain_, iv, kBlock);
            ready_ = true;
        }
        if (encrypt_ ? !encryptCbc(iv, in, len, out) : !update(out, in, len)) {
            ready_ = false;
            return Error("AES-CBC failed");
        }
        if (!encrypt_) {
            // Each plain block is the cipher's output XOR the ciphertext block before it.
            for (size_t i = 0; i < kBlock && i < len; ++i) out[i] ^= iv[i];
            for (size_t i = kBlock; i < len; ++i) out[i] ^= in[i - kBlock];
        }
        return std::nullopt;
    }

  private:
    bool update(uint8_t* out, const uint8_t* in, size_t len) {
        int n = 0;
        return EVP_CipherUpdate(ctx_.get(), out, &n, in, int(len)) == 1 && size_t(n) == len;
    }
    bool encryptCbc(const uint8_t* iv, const uint8_t* in, size_t len, uint8_t* out) {
        if (len == 0 || len % kBlock != 0) return false;
        // The cipher sees chain ^ first: with chain_ ^ iv ^ first it sees iv ^ first.
        uint8_t first[kBlock];
        for (size_t i = 0; i < kBlock; ++i) first[i] = uint8_t(in[i] ^ iv[i] ^ chain_[i]);
        const bool ok = update(out, first, kBlock) &&
                        (len == kBlock || update(out + kBlock, in + kBlock, len - kBlock));
        OPENSSL_cleanse(first, sizeof first);
        if (ok) std::memcpy(chain_, out + len - kBlock, kBlock);
        return ok;
    }

    bool encrypt_;
    std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx_;
    std::string key_;
    uint8_t chain_[kBlock] = {};  // the last ciphertext block: where the context goes on
    bool ready_ = false;
};

}  // namespace

Status aesCbcDecrypt(std::string_view key, const uint8_t* iv, const uint8_t* in, size_t len,
                     uint8_t* out) {
    thread_local CachedCtx ctx(false);
    return ctx.run(key, iv, in, len, out);
}

Status aesCbcEncrypt(std::string_view key, const uint8_t* iv, const uint8_t* in, size_t len,
                     uint8_t* out) {
    thread_local CachedCtx ctx(true);
    return ctx.run(key, iv, in, len, out);
}

}  // namespace zelvodanmu::detail
