/*
 * Looks up headers and query parameters in a request and builds the common replies. Header lookups
 * on both requests and replies go through findHeader, and setHeader uses the same name comparison,
 * so a name set twice in different letter case stays one entry. Query parameters are decoded on
 * demand from rawQuery at each call.
 */
#include "web/http_types.h"

#include <strings.h>

namespace zl::web {

namespace {

bool sameName(std::string_view a, std::string_view b) {
    return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// Returns -1 for a character that is not a hex digit, which decodeQueryPart uses as its test for a
// malformed escape.
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Query-component decoding: '+' is a blank, %XX a byte; a malformed escape stays as written.
std::string decodeQueryPart(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (c == '+') {
            // "a%2Bb+c" gives "a+b c", while "100%" and "%zz" stay unchanged. The index test keeps
            // both digits inside the view.
            out += ' ';
        } else if (c == '%' && i + 2 < s.size() && hexValue(s[i + 1]) >= 0 &&
                   hexValue(s[i + 2]) >= 0) {
            out += static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2]));
            i += 2;
        } else {
            out += c;
        }
    }
    return out;
}

// The view points into the list and is valid until that header is changed or the list is.
std::optional<std::string_view> findHeader(const HeaderList& list, std::string_view name) {
    for (const auto& [k, v] : list)
        if (sameName(k, name)) return std::string_view(v);
    return std::nullopt;
}

}  // namespace

std::optional<std::string_view> Request::header(std::string_view name) const {
    return findHeader(headers, name);
}

std::optional<std::string> Request::query(std::string_view name) const {
    std::string_view q = rawQuery;
    while (!q.empty()) {
        size_t amp = q.find('&');
        std::string_view part = q.substr(0, amp);
        q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
        if (part.empty()) continue;
        size_t eq = part.find('=');
        // The key is decoded before comparing, so "n%61me=x" answers to "name".
        std::string key = decodeQueryPart(part.substr(0, eq));
        if (key != name) continue;
        // "inline" without '=' gives an empty string, distinct from nullopt for an absent name.
        // The split is at the first '=', so "k=a=b" gives "a=b".
        return eq == std::string_view::npos ? std::string() : decodeQueryPart(part.substr(eq + 1));
    }
    return std::nullopt;
}

// A replaced header keeps its place and its first spelling. This lets setSecurityHeaders run over
// a replyError reply without doubling the nosniff header.
void Response::setHeader(std::string name, std::string value) {
    for (auto& [k, v] : headers) {
        if (sameName(k, name)) {
            v = std::move(value);
            return;
        }
    }
    headers.emplace_back(std::move(name), std::move(value));
}

std::optional<std::string_view> Response::header(std::string_view name) const {
    return findHeader(headers, name);
}

Response replyTrue() {
    Response r;
    r.setHeader("Content-Type", "application/json");
    r.body = "true";
    return r;
}

Response replyJSON(std::string document) {
    Response r;
    r.setHeader("Content-Type", "application/json");
    r.body = std::move(document);
    return r;
}

Response replyError(int status, std::string_view message) {
    Response r;
    r.status = status;
    r.setHeader("Content-Type", "text/plain; charset=utf-8");
    r.setHeader("X-Content-Type-Options", "nosniff");
    r.body.assign(message);
    r.body += '\n';
    return r;
}

}  // namespace zl::web
