/*
 * Makes and checks expiring links for /api/file. fileLink signs the folder kind, name and expiry
 * with HMAC-SHA256 and puts them in the query with the signature; allows reads them back, computes
 * the signature again and compares. The key is derived on each call from a random secret and the
 * current token, so no list of issued links is kept.
 */
#include "web/link_sign.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <charconv>
#include <stdexcept>

#include "web/auth.h"

namespace zl::web {

namespace {

std::string hmacHex(const unsigned char* key, size_t keyLen, std::string_view data) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    HMAC(EVP_sha256(), key, static_cast<int>(keyLen),
         reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &len);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string hex;
    for (unsigned int i = 0; i < len; ++i) {
        hex += kHex[out[i] >> 4];
        hex += kHex[out[i] & 15];
    }
    return hex;
}

// Works byte by byte, so "é" in UTF-8 becomes %C3%A9. The bytes are unsigned because a negative
// char would index kHex out of range.
std::string queryEscape(std::string_view s) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : s) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
            c == '-' || c == '_' || c == '.' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

}  // namespace

LinkSigner::LinkSigner(std::function<std::string()> currentToken, Clock now)
    : currentToken_(std::move(currentToken)), now_(std::move(now)) {
    if (!now_)
        now_ = [] {
            return std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                .count();
        };
    if (RAND_bytes(secret_.data(), static_cast<int>(secret_.size())) != 1)
        throw std::runtime_error("no random bytes for the link key");
}

std::string LinkSigner::signature(std::string_view dir, std::string_view name, int64_t exp) const {
    // The token is part of the key: a new token ends the links given out under the old one.
    std::string key = hmacHex(secret_.data(), secret_.size(), currentToken_());
    // Signing and checking both come through here, so the fields and their order change for both
    // at once.
    std::string data = "file\n";
    data.append(dir).append("\n").append(name).append("\n").append(std::to_string(exp));
    return hmacHex(reinterpret_cast<const unsigned char*>(key.data()), key.size(), data);
}

std::string LinkSigner::fileLink(std::string_view dir, std::string_view name) const {
    int64_t exp = now_() + kLifetime.count();
    return "/api/file?dir=" + queryEscape(dir) + "&name=" + queryEscape(name) +
           "&exp=" + std::to_string(exp) + "&sig=" + signature(dir, name, exp);
}

bool LinkSigner::allows(const Request& req) const {
    if ((req.method != "GET" && req.method != "HEAD") || req.path != "/api/file") return false;
    auto sig = req.query("sig");
    auto expText = req.query("exp");
    if (!sig || !expText) return false;
    int64_t exp = 0;
    auto [end, ec] = std::from_chars(expText->data(), expText->data() + expText->size(), exp);
    // The whole text must be the number: "123x" stops early and is refused.
    if (ec != std::errc() || end != expText->data() + expText->size()) return false;
    int64_t now = now_();
    // A link checked in the second it was made has exp equal to now + 14400 and passes; anything
    // later could not have been issued yet. At exp itself the link has ended.
    if (exp <= now || exp > now + kLifetime.count()) return false;
    // The decoded values are signed, as in fileLink. Other parameters are not covered, so inline=1
    // may be added to a link.
    std::string want =
        signature(req.query("dir").value_or(""), req.query("name").value_or(""), exp);
    return tokensMatch(want, *sig);
}

}  // namespace zl::web
