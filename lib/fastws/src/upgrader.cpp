/*
 * Covers the client's side of a WebSocket handshake without touching a socket. parseUrl splits the
 * URL into the parts needed to connect and the scheme, host and path text that upgradeRequest
 * writes out. makeKey supplies a fresh key; that same key must go into upgradeRequest and then
 * into checkUpgradeAnswer, which recomputes the expected reply through acceptFor. Nothing is kept
 * between calls, so the caller carries the key from request to answer.
 */
#include "upgrader.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <optional>

namespace fastws::detail {

namespace {

Error cannotUpgrade() {
    return {ErrorKind::Handshake, "cannot upgrade connection"};
}

// Folds ASCII letters only, whatever the locale: "WebSocket" equals "websocket", while bytes
// outside A to Z must match exactly.
bool equalFold(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

}  // namespace

Result<std::string> makeKey() {
    unsigned char raw[16];
    if (RAND_bytes(raw, sizeof raw) != 1)
        return Error(ErrorKind::Io, "cannot make a handshake key");
    // Base64 turns 16 bytes into 24 characters, and EVP_EncodeBlock adds a terminating NUL that n
    // does not count, hence 25.
    unsigned char out[25];
    const int n = EVP_EncodeBlock(out, raw, sizeof raw);
    return std::string(reinterpret_cast<char*>(out), static_cast<std::size_t>(n));
}

// Hashes the key as its base64 text, not as the 16 bytes behind it. The 20-byte SHA-1 digest
// becomes 28 characters, plus the NUL that out has room for.
std::string acceptFor(std::string_view key) {
    static constexpr std::string_view kGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    std::string text(key);
    text.append(kGuid);
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
    unsigned char out[29];
    const int n = EVP_EncodeBlock(out, digest, sizeof digest);
    return std::string(reinterpret_cast<char*>(out), static_cast<std::size_t>(n));
}

std::string upgradeRequest(std::string_view httpScheme, std::string_view host,
                           std::string_view requestUri, std::string_view key) {
    std::string r;
    r.reserve(256);
    r.append("GET ").append(requestUri).append(" HTTP/1.1\r\n");
    r.append("Host: ").append(host).append("\r\n");
    r.append("Origin: ").append(httpScheme).append("://").append(host).append("\r\n");
    r.append("Connection: Upgrade\r\n");
    r.append("Upgrade: WebSocket\r\n");
    r.append("Sec-WebSocket-Version: 13\r\n");
    r.append("Sec-WebSocket-Key: ").append(key).append("\r\n");
    r.append("\r\n");
    return r;
}

Error checkUpgradeAnswer(std::string_view block, std::string_view key) {
    std::size_t eol = block.find("\r\n");
    if (eol == std::string_view::npos) return cannotUpgrade();
    std::string_view status = block.substr(0, eol);
    // "HTTP/1.1 101 Switching Protocols"
    if (status.substr(0, 5) != "HTTP/") return cannotUpgrade();
    const std::size_t sp = status.find(' ');
    if (sp == std::string_view::npos) return cannotUpgrade();
    // Takes one character past the code so that a longer number fails: "101 " and a bare "101" at
    // the end of the line pass, "1010" does not.
    std::string_view code = status.substr(sp + 1, 4);
    if (code.substr(0, 3) != "101" || (code.size() == 4 && code[3] != ' ')) return cannotUpgrade();

    std::optional<std::string_view> upgrade, accept;
    std::size_t pos = eol + 2;
    while (pos < block.size()) {
        eol = block.find("\r\n", pos);
        // The blank line ends the headers; a last line without CRLF is ignored.
        if (eol == std::string_view::npos || eol == pos) break;
        std::string_view line = block.substr(pos, eol - pos);
        pos = eol + 2;
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        const std::string_view name = trim(line.substr(0, colon));
        const std::string_view value = trim(line.substr(colon + 1));
        // The first of each counts: a repeat cannot change the verdict.
        if (!upgrade && equalFold(name, "upgrade")) upgrade = value;
        if (!accept && equalFold(name, "sec-websocket-accept")) accept = value;
    }
    if (!upgrade || !equalFold(*upgrade, "websocket")) return cannotUpgrade();
    // Proof that the server read this request's key: anything else may be a cache or a
    // server that does not speak WebSocket at all.
    if (!accept || *accept != acceptFor(key)) return cannotUpgrade();
    return {};
}

namespace {

Error badUrl(std::string_view url) {
    return {ErrorKind::Url, "invalid WebSocket URL \"" + std::string(url) + "\""};
}

// Bytes that would break the request line or a header if copied into it.
bool unsafeForRequest(std::string_view s) {
    // As unsigned char, bytes from 0x80 up stay above 0x20, so UTF-8 text passes; as negative
    // signed values they would be refused.
    for (unsigned char c : s)
        if (c <= 0x20 || c == 0x7f) return true;
    return false;
}

}  // namespace

Result<DialTarget> parseUrl(std::string_view url) {
    const std::size_t sep = url.find("://");
    if (sep == std::string_view::npos || sep == 0) return badUrl(url);
    std::string scheme(url.substr(0, sep));
    for (char& ch : scheme)
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch + 32);
    std::string_view rest = url.substr(sep + 3);
    // The fragment goes first, so a '/' or '?' inside it cannot be taken for the start of the
    // path.
    if (const std::size_t hash = rest.find('#'); hash != std::string_view::npos)
        rest = rest.substr(0, hash);
    const std::size_t end = rest.find_first_of("/?");
    std::string_view authority = rest.substr(0, end);
    std::string_view tail = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
    if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos)
        authority = authority.substr(at + 1);
    // Both parts are copied into the request as they stand, where a space or CR LF would end the
    // request line early or start another header.
    if (authority.empty() || unsafeForRequest(authority) || unsafeForRequest(tail))
        return badUrl(url);

    DialTarget t;
    t.tls = scheme != "ws";
    t.httpScheme = t.tls ? "https" : "http";
    t.host = std::string(authority);
    const std::string defaultPort = t.tls ? "443" : "80";

    // Brackets are handled first because the colons inside them would look like the port
    // separator: "[a:b]:81" gives hostname "a:b" and port "81", while host keeps the brackets. An
    // empty "[]" is refused.
    if (authority.front() == '[') {
        const std::size_t close = authority.find(']');
        if (close == std::string_view::npos || close == 1) return badUrl(url);
        t.hostname = std::string(authority.substr(1, close - 1));
        std::string_view after = authority.substr(close + 1);
        if (after.empty()) {
            t.port = defaultPort;
        } else if (after.front() == ':' && after.size() > 1) {
            t.port = std::string(after.substr(1));
        } else {
            return badUrl(url);
        }
    } else if (const std::size_t colon = authority.find(':'); colon == std::string_view::npos) {
        t.hostname = t.host;
        t.port = defaultPort;
    } else {
        t.hostname = std::string(authority.substr(0, colon));
        // The split is at the first colon, so "h:1:2" yields port "1:2", which the digit check
        // below refuses.
        t.port = std::string(authority.substr(colon + 1));
        if (t.hostname.empty() || t.port.empty()) return badUrl(url);
    }
    for (char ch : t.port)
        if (ch < '0' || ch > '9') return badUrl(url);

    t.requestUri = std::string(tail);
    if (t.requestUri.empty() || t.requestUri.front() == '?') t.requestUri.insert(0, "/");
    return t;
}

}  // namespace fastws::detail
