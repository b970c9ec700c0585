/*
 * Runs unpadded AES-CBC through OpenSSL, choosing the 128, 192 or 256 bit cipher from the key
 * length. Each thread holds one context for encryption and one for decryption, so calls need no
 * lock. A call with the same key as the last one sets only a new IV; a new key or an earlier
 * failure leads to a full init.
 */
#include "aes_cbc.h"

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <climits>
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
const EVP_CIPHER* cipherFor(size_t keyLen) {
    // All three are fetched on the first call, whatever its key length; C++ makes the
    // initialization of these statics thread-safe.
    static const std::unique_ptr<EVP_CIPHER, CipherFree> c128(
        EVP_CIPHER_fetch(nullptr, "AES-128-CBC", nullptr));
    static const std::unique_ptr<EVP_CIPHER, CipherFree> c192(
        EVP_CIPHER_fetch(nullptr, "AES-192-CBC", nullptr));
    static const std::unique_ptr<EVP_CIPHER, CipherFree> c256(
        EVP_CIPHER_fetch(nullptr, "AES-256-CBC", nullptr));
    switch (keyLen) {
        case 16:
            return c128.get();
        case 24:
            return c192.get();
        case 32:
            return c256.get();
        default:
            return nullptr;
    }
}

// Keep each object to one direction: the reuse path passes no key, so the schedule made for the
// earlier direction would stay.
class CachedCtx {
  public:
    ~CachedCtx() { OPENSSL_cleanse(key_.data(), key_.size()); }

    Status run(bool encrypt, std::string_view key, const uint8_t* iv, const uint8_t* in, size_t len,
               uint8_t* out) {
        const EVP_CIPHER* cipher = cipherFor(key.size());
        if (!cipher) return Error(fmt::format("invalid AES key size {}", key.size()));
        if (len > size_t(INT_MAX)) return Error("AES input too large");
        if (!ctx_) ctx_.reset(EVP_CIPHER_CTX_new());
        if (!ctx_) return Error("EVP_CIPHER_CTX_new failed");
        int ok;
        if (ready_ && key == key_) {
            // Same key: only the IV changes, the key schedule stays.
            ok = EVP_CipherInit_ex2(ctx_.get(), nullptr, nullptr, iv, encrypt ? 1 : 0, nullptr);
        } else {
            // Cleared first, so a failed init can't leave the old key marked as usable.
            ready_ = false;
            ok = EVP_CipherInit_ex2(ctx_.get(), cipher,
                                    reinterpret_cast<const unsigned char*>(key.data()), iv,
                                    encrypt ? 1 : 0, nullptr);
            if (ok == 1) {
                // Wiped before assign, which may reallocate and release the old bytes as they are.
                OPENSSL_cleanse(key_.data(), key_.size());
                key_.assign(key);
                ready_ = true;
            }
        }
        if (ok != 1) return Error("AES init failed");
        EVP_CIPHER_CTX_set_padding(ctx_.get(), 0);
        int n1 = 0, n2 = 0;
        // Without padding, 32 bytes in give 32 out, while 20 bytes fail in the final step because
        // a partial block remains.
        if (EVP_CipherUpdate(ctx_.get(), out, &n1, in, int(len)) != 1 ||
            EVP_CipherFinal_ex(ctx_.get(), out + n1, &n2) != 1 || size_t(n1 + n2) != len) {
            // Forces the next call to set cipher and key again.
            ready_ = false;
            return Error("AES-CBC failed");
        }
        return std::nullopt;
    }

  private:
    std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx_;
    std::string key_;
    bool ready_ = false;
};

}  // namespace

Status aesCbcDecrypt(std::string_view key, const uint8_t* iv, const uint8_t* in, size_t len,
                     uint8_t* out) {
    thread_local CachedCtx ctx;
    return ctx.run(false, key, iv, in, len, out);
}

Status aesCbcEncrypt(std::string_view key, const uint8_t* iv, const uint8_t* in, size_t len,
                     uint8_t* out) {
    thread_local CachedCtx ctx;
    return ctx.run(true, key, iv, in, len, out);
}

}  // namespace zelvodanmu::detail
