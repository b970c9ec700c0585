/*
 * Checks how a file on disk becomes an HTTP reply: the attachment header, Range parsing, HTTP
 * dates, and the status, headers and byte window that serveFile picks. The helpers are tested
 * alone first; the ServeFile tests then go through ServedFile, which writes a temporary file with
 * a fixed modification time and keeps the stat result taken at construction. Its serve() builds a
 * Request and hands over a freshly opened descriptor together with that stored stat. Replies
 * therefore follow the stored size and time until a test replaces them, which the growing-file
 * test relies on.
 */
#include "web/file_serve.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "tmpdir.h"

using namespace zl;
using namespace zl::web;

namespace {

// Decodes the filename* value of an attachment header.
std::string decodedFilename(const std::string& disposition) {
    const std::string prefix = "attachment; filename*=UTF-8''";
    // Searching from position 0 makes this a starts-with test; the marker returned otherwise makes
    // the comparison in the caller fail.
    if (disposition.rfind(prefix, 0) != 0) return "<bad prefix>";
    std::string out;
    for (size_t i = prefix.size(); i < disposition.size(); ++i) {
        char c = disposition[i];
        if (c == '%') {
            // Two hex digits become one byte: "%E4" gives stoi("E4", 16) = 228. The extra step of
            // 2 here plus the loop's own increment passes all three characters.
            out += char(std::stoi(disposition.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            out += c;
        }
    }
    return out;
}

struct ServedFile {
    TmpDir tmp;
    std::string path;
    // Taken once in the constructor and passed to serveFile on each call, so later writes to the
    // file do not show here by themselves.
    struct stat st {};
    explicit ServedFile(const std::string& content, const std::string& name = "v.mp4",
                        time_t mtime = 1700000000) {
        path = tmp.str(name);
        spit(path, content);
        // Access and modification time are both pinned, and before the stat below, so that st
        // carries the known date. The default 1700000000 is Tue, 14 Nov 2023 22:13:20 GMT, the
        // date the tests compare with.
        struct timespec ts[2] = {{mtime, 0}, {mtime, 0}};
        ::utimensat(AT_FDCWD, path.c_str(), ts, 0);
        ::stat(path.c_str(), &st);
    }
    // Each call opens its own descriptor and gives it away through UniqueFd, so one fixture can
    // serve many requests.
    Response serve(HeaderList headers, std::string method = "GET") {
        Request req;
        req.method = std::move(method);
        req.headers = std::move(headers);
        return serveFile(req, UniqueFd(::open(path.c_str(), O_RDONLY)), st,
                         std::filesystem::path(path).filename().string());
    }
};

}  // namespace

TEST(Disposition, PercentEncodesAllButTheSafeSet) {
    EXPECT_EQ(attachmentDisposition("a-b_c.~$&+:=@Z9.mp4"),
              "attachment; filename*=UTF-8''a-b_c.~$&+:=@Z9.mp4");
    // The percent sign must itself be escaped (%25), or a name that already contains something
    // like "%20" would decode to a different one.
    EXPECT_EQ(attachmentDisposition("a b;\"%/.flv"),
              "attachment; filename*=UTF-8''a%20b%3B%22%25%2F.flv");
    const std::string cjk = "2024-05-01 20-30-05 主播名 今晚唱歌🎤.mp4";
    std::string h = attachmentDisposition(cjk);
    const std::string value = h.substr(h.find("''") + 2);
    // Bytes of multi-byte characters must not appear raw: what is left has to lie above the space
    // and below 0x80.
    for (unsigned char c : value) EXPECT_TRUE(c > ' ' && c < 0x80) << h;
    EXPECT_EQ(decodedFilename(h), cjk);
    // The round trip accepts either case of hex digit, so the case needs its own check; E4 B8 BB
    // is the UTF-8 form of 主.
    EXPECT_NE(h.find("%E4%B8%BB"), std::string::npos);  // upper-case hex
}

TEST(Range, ParsedAgainstTheSize) {
    using K = ByteRange::Kind;
    // The wanted triple is kind, offset and length, not the last position. The header's end is
    // inclusive, so 0-99 is 100 bytes; an end past the file is cut, so 990-5000 of 1000 leaves 10.
    // A suffix counts from the end: -100 starts at 1000 - 100 = 900, and one longer than the file
    // means all of it.
    struct Case {
        const char* header;
        uint64_t size;
        ByteRange want;
    } cases[] = {
        {"bytes=0-99", 1000, {K::part, 0, 100}},
        {"bytes=100-", 1000, {K::part, 100, 900}},
        {"bytes=-100", 1000, {K::part, 900, 100}},
        {"bytes=-5000", 1000, {K::part, 0, 1000}},
        {"bytes=990-5000", 1000, {K::part, 990, 10}},
        {"bytes=999-999", 1000, {K::part, 999, 1}},
        {"bytes=1000-", 1000, {K::unsatisfiable, 0, 0}},
        {"bytes=2000-3000", 1000, {K::unsatisfiable, 0, 0}},
        {"bytes=-0", 1000, {K::unsatisfiable, 0, 0}},
        {"bytes=0-", 0, {K::unsatisfiable, 0, 0}},
        {"bytes=5-4", 1000, {K::unsatisfiable, 0, 0}},
        {"bytes=a-b", 1000, {K::unsatisfiable, 0, 0}},
        {"bytes=-", 1000, {K::unsatisfiable, 0, 0}},
        {"items=0-1", 1000, {K::whole, 0, 0}},  // unknown unit: ignored
        {"bytes=0-1,5-6", 1000, {K::whole, 0, 0}},
        {"bytes=18446744073709551615-", 1000, {K::unsatisfiable, 0, 0}},
        {"bytes=99999999999999999999999-", 1000, {K::unsatisfiable, 0, 0}},
        {"bytes=0-99999999999999999999999", 1000, {K::part, 0, 1000}},
        {"bytes=990-18446744073709551616", 1000, {K::part, 990, 10}},
        {"bytes=-99999999999999999999999", 1000, {K::part, 0, 1000}},
    };
    // Numbers too large for 64 bits must not wrap round: as a start they lie past the end and are
    // unsatisfiable, as an end or a suffix length they are cut to the size. Several ranges in one
    // header are answered with the whole file.
    for (const auto& c : cases) {
        ByteRange r = parseRange(c.header, c.size);
        EXPECT_EQ(r.kind, c.want.kind) << c.header;
        EXPECT_EQ(r.offset, c.want.offset) << c.header;
        EXPECT_EQ(r.length, c.want.length) << c.header;
    }
}

TEST(HTTPDate, FormatsAndParses) {
    EXPECT_EQ(httpDate(1700000000), "Tue, 14 Nov 2023 22:13:20 GMT");
    EXPECT_EQ(parseHTTPDate("Tue, 14 Nov 2023 22:13:20 GMT"), 1700000000);
    EXPECT_EQ(parseHTTPDate("yesterday"), -1);
    // A valid date followed by more text is refused too, with the same -1 as text that is no date.
    EXPECT_EQ(parseHTTPDate("Tue, 14 Nov 2023 22:13:20 GMT junk"), -1);
}

TEST(ServeFile, WholeAndRangedReplies) {
    ServedFile f("0123456789");
    Response whole = f.serve({});
    EXPECT_EQ(whole.status, 200);
    ASSERT_TRUE(whole.file);
    EXPECT_EQ(whole.file->offset, 0u);
    EXPECT_EQ(whole.file->length, 10u);
    EXPECT_EQ(whole.header("Content-Type").value_or(""), "video/mp4");
    EXPECT_EQ(whole.header("Last-Modified").value_or(""), "Tue, 14 Nov 2023 22:13:20 GMT");
    EXPECT_EQ(whole.header("Accept-Ranges").value_or(""), "bytes");

    // The last 3 of 10 bytes start at 10 - 3 = 7 and end at 7 + 3 - 1 = 9, hence "7-9/10".
    Response part = f.serve({{"Range", "bytes=-3"}});
    EXPECT_EQ(part.status, 206);
    ASSERT_TRUE(part.file);
    EXPECT_EQ(part.file->offset, 7u);
    EXPECT_EQ(part.file->length, 3u);
    EXPECT_EQ(part.header("Content-Range").value_or(""), "bytes 7-9/10");

    // The lower-case name shows that header names match in any case. Offset 10 is one past the
    // last byte, 9, so no file is attached and Content-Range carries only the size.
    Response past = f.serve({{"range", "bytes=10-"}});
    EXPECT_EQ(past.status, 416);
    EXPECT_FALSE(past.file);
    EXPECT_EQ(past.header("Content-Range").value_or(""), "bytes */10");

    // If-Range with the file's own date keeps the range; any other value sends it all.
    EXPECT_EQ(
        f.serve({{"Range", "bytes=0-0"}, {"If-Range", "Tue, 14 Nov 2023 22:13:20 GMT"}}).status,
        206);
    EXPECT_EQ(
        f.serve({{"Range", "bytes=0-0"}, {"If-Range", "Tue, 14 Nov 2023 22:13:19 GMT"}}).status,
        200);
    EXPECT_EQ(f.serve({{"Range", "bytes=0-0"}, {"If-Range", "\"etag\""}}).status, 200);
}

TEST(ServeFile, ConditionalRequests) {
    ServedFile f("0123456789");
    // Equal dates count as unmodified, while one second earlier gives the full reply. An
    // unreadable date or a POST leaves If-Modified-Since without effect. If-None-Match takes
    // precedence: "x" does not match, so the reply is 200 although the date beside it alone would
    // give 304.
    struct Case {
        HeaderList headers;
        std::string method;
        int want;
    } cases[] = {
        {{{"If-Modified-Since", "Tue, 14 Nov 2023 22:13:20 GMT"}}, "GET", 304},
        {{{"If-Modified-Since", "Wed, 15 Nov 2023 00:00:00 GMT"}}, "HEAD", 304},
        {{{"If-Modified-Since", "Tue, 14 Nov 2023 22:13:19 GMT"}}, "GET", 200},
        {{{"If-Modified-Since", "not a date"}}, "GET", 200},
        {{{"If-Modified-Since", "Tue, 14 Nov 2023 22:13:20 GMT"}}, "POST", 200},
        {{{"If-None-Match", "\"x\""}, {"If-Modified-Since", "Tue, 14 Nov 2023 22:13:20 GMT"}},
         "GET",
         200},
        {{{"If-None-Match", "*"}}, "GET", 304},
        {{{"If-Unmodified-Since", "Tue, 14 Nov 2023 22:13:19 GMT"}}, "GET", 412},
        {{{"If-Unmodified-Since", "Tue, 14 Nov 2023 22:13:20 GMT"}}, "GET", 200},
        {{{"If-Match", "\"x\""}}, "GET", 412},
        {{{"If-Match", "*"}}, "GET", 200},
    };
    for (auto& c : cases) {
        Response r = f.serve(c.headers, c.method);
        EXPECT_EQ(r.status, c.want) << c.headers[0].first << ": " << c.headers[0].second;
        if (r.status == 304) {
            EXPECT_FALSE(r.file);
        }
    }
}

TEST(ServeFile, ContentTypes) {
    struct Case {
        // The extension decides in any case of letters; without one the content does, so UTF-8
        // text is told from bytes with a NUL, and an empty file counts as binary. The blob needs
        // its explicit length 3, since a plain literal would end at its first byte.
        std::string name, content, want;
    } cases[] = {
        {"a.MP4", "x", "video/mp4"},
        {"a.flv", "x", "video/x-flv"},
        {"a.ts", "x", "video/mp2t"},
        {"a.mkv", "x", "video/x-matroska"},
        {"a.webm", "x", "video/webm"},
        {"a.ass", "x", "text/plain; charset=utf-8"},
        {"a.jsonl", "{}", "text/plain; charset=utf-8"},
        {"notes", "纯文本\n", "text/plain; charset=utf-8"},
        {"blob", std::string("\x00\x01\x02", 3), "application/octet-stream"},
        {"empty", "", "application/octet-stream"},
    };
    for (const auto& c : cases) {
        ServedFile f(c.content, c.name);
        EXPECT_EQ(f.serve({}).header("Content-Type").value_or(""), c.want) << c.name;
    }
}

TEST(ServeFile, GrowingFileIsServedAsFarAsItGoesNow) {
    ServedFile f("abcdef");
    int fd = ::open(f.path.c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(fd, 0);
    // The file now has 10 bytes while f.st still says 6, so the reply must stay within 2-5 of 6
    // and not promise a length taken from a second look.
    ASSERT_EQ(::write(fd, "ghij", 4), 4);  // grew after the size was taken
    ::close(fd);
    Response r = f.serve({{"Range", "bytes=2-"}});
    EXPECT_EQ(r.status, 206);
    EXPECT_EQ(r.header("Content-Range").value_or(""), "bytes 2-5/6");
    struct stat now {};
    ::stat(f.path.c_str(), &now);
    // With the new stat, offset 6 is inside the file; against the old size of 6 the same request
    // would be unsatisfiable.
    f.st = now;
    EXPECT_EQ(f.serve({{"Range", "bytes=6-"}}).header("Content-Range").value_or(""),
              "bytes 6-9/10");
}
