#include "web/file_serve.h"

#include <unistd.h>

#include <charconv>
#include <ctime>

namespace zl::web {

namespace {

// Returns the extension with its dot, in ASCII lower case: "a/B.TS" gives ".ts". A dot before the
// last slash belongs to a folder, so "x.d/file" gives an empty string.
std::string lowerExt(std::string_view name) {
    size_t slash = name.rfind('/');
    size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash))
        return {};
    std::string ext(name.substr(dot));
    for (char& c : ext)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return ext;
}

// Decides which bytes attachmentDisposition copies as they are. Quotes, '%', '*', ';', blanks and
// bytes from 0x80 up are left out and so get escaped.
bool unreservedForFilename(unsigned char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    switch (c) {
        case '-':
        case '_':
        case '.':
        case '~':
        case '$':
        case '&':
        case '+':
        case ':':
        case '=':
        case '@':
            return true;
        default:
            return false;
    }
}

// Text when the first bytes hold no control characters other than white space and are not
// cut UTF-8 in the middle of the sample.
std::string sniff(int fd) {
    // pread at offset 0 leaves the descriptor's own position unmoved. An empty file or a failed
    // read counts as binary.
    unsigned char buf[512];
    ssize_t n = ::pread(fd, buf, sizeof buf, 0);
    if (n <= 0) return "application/octet-stream";
    for (ssize_t i = 0; i < n; ++i) {
        unsigned char c = buf[i];
        // Bytes from 0x80 up pass this test, so non-ASCII text is still sent as text.
        if (c < 0x20 && c != '\t' && c != '\n' && c != '\r' && c != '\f')
            return "application/octet-stream";
        if (c == 0x7f) return "application/octet-stream";
    }
    return "text/plain; charset=utf-8";
}

std::string_view trimmed(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// Digits only; a number past 64 bits reads as the largest one (every file is smaller).
bool parseU64(std::string_view s, uint64_t& out) {
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    if (ec == std::errc::result_out_of_range) out = UINT64_MAX;
    return true;
}

}  // namespace

std::string attachmentDisposition(std::string_view name) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out = "attachment; filename*=UTF-8''";
    // Iterates as unsigned char so that the shift yields an index from 0 to 15. The byte 0xE6
    // becomes "%E6" and a blank becomes "%20".
    for (unsigned char c : name) {
        if (unreservedForFilename(c)) {
            out += char(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

std::string contentTypeByExt(std::string_view name) {
    static const std::pair<const char*, const char*> types[] = {
        {".mp4", "video/mp4"},
        {".m4v", "video/x-m4v"},
        {".webm", "video/webm"},
        {".ogv", "video/ogg"},
        {".flv", "video/x-flv"},
        {".ts", "video/mp2t"},
        {".mkv", "video/x-matroska"},
        {".ass", "text/plain; charset=utf-8"},
        {".jsonl", "text/plain; charset=utf-8"},
        {".json", "application/json"},
        {".txt", "text/plain; charset=utf-8"},
        {".log", "text/plain; charset=utf-8"},
        {".png", "image/png"},
        {".jpg", "image/jpeg"},
        {".jpeg", "image/jpeg"},
        {".webp", "image/webp"},
    };
    std::string ext = lowerExt(name);
    for (const auto& [e, t] : types)
        if (ext == e) return t;
    // Empty tells serveFile to look at the content instead.
    return {};
}

// The day and month names come from the process locale; the header format needs the English ones
// of the C locale.
std::string httpDate(int64_t unixSeconds) {
    time_t t = time_t(unixSeconds);
    struct tm tm {};
    gmtime_r(&t, &tm);
    char buf[64];
    size_t n = strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    return std::string(buf, n);
}

// The text is copied because strptime needs a terminating NUL. Anything after "GMT" is refused,
// and timegm reads the fields as UTC whatever the local time zone: "Thu, 01 Jan 1970 00:01:00 GMT"
// gives 60.
int64_t parseHTTPDate(std::string_view text) {
    std::string s(trimmed(text));
    struct tm tm {};
    const char* end = strptime(s.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
    if (!end || *end != '\0') return -1;
    return int64_t(timegm(&tm));
}

ByteRange parseRange(std::string_view header, uint64_t size) {
    ByteRange bad{ByteRange::unsatisfiable, 0, 0};
    std::string_view h = trimmed(header);
    // A unit other than bytes is not ours to judge: the whole file (RFC 9110 14.2).
    if (h.substr(0, 6) != "bytes=") return {};
    h.remove_prefix(6);
    // Several ranges are answered with the whole file, which a client must accept.
    if (h.find(',') != std::string_view::npos) return {};
    size_t dash = h.find('-');
    if (dash == std::string_view::npos) return bad;
    std::string_view first = trimmed(h.substr(0, dash)), last = trimmed(h.substr(dash + 1));
    uint64_t a = 0, b = 0;
    if (first.empty()) {
        // Suffix: the last `b` bytes.
        if (!parseU64(last, b) || b == 0 || size == 0) return bad;
        if (b > size) b = size;
        return {ByteRange::part, size - b, b};
    }
    if (!parseU64(first, a) || a >= size) return bad;
    if (last.empty()) return {ByteRange::part, a, size - a};
    if (!parseU64(last, b) || b < a) return bad;
    if (b >= size) b = size - 1;
    return {ByteRange::part, a, b - a + 1};
}

Response serveFile(const Request& req, UniqueFd fd, const struct stat& st, std::string_view name) {
    // Whole seconds only, as HTTP dates carry no fractions and the comparisons below would
    // otherwise miss equal times.
    const int64_t mtime = st.st_mtim.tv_sec;
    const uint64_t size = uint64_t(st.st_size);
    const bool getOrHead = req.method == "GET" || req.method == "HEAD";
    Response r;
    // Must stay the first header set: the 304 branch removes it by position.
    r.setHeader("Accept-Ranges", "bytes");
    r.setHeader("Last-Modified", httpDate(mtime));

    // Without entity tags only "*" can match.
    if (auto im = req.header("If-Match")) {
        if (trimmed(*im) != "*") {
            Response pre;
            pre.status = 412;
            return pre;
        }
    } else if (auto ius = req.header("If-Unmodified-Since")) {
        // Looked at only without If-Match. A date that does not parse gives -1 and the condition
        // is ignored.
        int64_t t = parseHTTPDate(*ius);
        if (t >= 0 && mtime > t) {
            Response pre;
            pre.status = 412;
            return pre;
        }
    }
    bool notModified = false;
    if (auto inm = req.header("If-None-Match")) {
        // The presence of If-None-Match, even when it does not match, keeps If-Modified-Since from
        // being consulted.
        notModified = getOrHead && trimmed(*inm) == "*";
    } else if (auto ims = req.header("If-Modified-Since"); ims && getOrHead) {
        int64_t t = parseHTTPDate(*ims);
        notModified = t >= 0 && mtime <= t;
    }
    if (notModified) {
        r.status = 304;
        r.headers.erase(r.headers.begin());  // Accept-Ranges belongs to a body
        return r;
    }

    std::string type = contentTypeByExt(name);
    // Must come before fd is moved into the body below.
    if (type.empty()) type = sniff(fd.get());
    r.setHeader("Content-Type", type);

    ByteRange range;
    if (auto rh = req.header("Range"); rh && getOrHead) {
        bool useRange = true;
        // A resumed download gets its part only if the file's date is exactly the one the client
        // saw; otherwise range stays whole and the full file is sent. An entity tag does not parse
        // as a date and so leads there too.
        if (auto ir = req.header("If-Range")) useRange = parseHTTPDate(*ir) == mtime;
        if (useRange) range = parseRange(*rh, size);
    }
    if (range.kind == ByteRange::unsatisfiable) {
        Response bad = replyError(416, "请求的范围超出了文件的大小");
        bad.setHeader("Content-Range", "bytes */" + std::to_string(size));
        return bad;
    }
    FileBody body;
    body.fd = std::move(fd);
    if (range.kind == ByteRange::part) {
        r.status = 206;
        // The last position is inclusive: offset 900 and length 100 of 1000 give "bytes
        // 900-999/1000". A part has at least one byte, so the subtraction cannot wrap.
        r.setHeader("Content-Range", "bytes " + std::to_string(range.offset) + "-" +
                                         std::to_string(range.offset + range.length - 1) + "/" +
                                         std::to_string(size));
        body.offset = range.offset;
        body.length = range.length;
    } else {
        body.length = size;
    }
    r.file = std::move(body);
    return r;
}

}  // namespace zl::web
