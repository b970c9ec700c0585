/*
 * Resolves a danmu file to JSONL that can be rendered from. A JSONL path is only scanned for its
 * summary. For an ASS path, a sibling JSONL that holds comments wins; otherwise the ASS text is
 * parsed and, when writing is asked for, stored at the sibling path or, failing that, in a
 * temporary file. The other functions work on names alone, stripping extensions or reading a start
 * time.
 */
#include "danmu/danmu_source.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>

#include "core/fsutil.h"
#include "core/gotext.h"
#include "core/log.h"
#include "danmu/ass_reader.h"

namespace zl {
namespace {

// Only s is folded, so suffix must be passed in lower case.
bool endsWithFold(const std::string& s, std::string_view suffix) {
    if (s.size() < suffix.size()) return false;
    for (size_t i = 0; i < suffix.size(); ++i) {
        char a = s[s.size() - suffix.size() + i], b = suffix[i];
        if (a >= 'A' && a <= 'Z') a = char(a - 'A' + 'a');
        if (a != b) return false;
    }
    return true;
}

// Extension of the last element, from its last ".".
std::string extOf(const std::string& path) {
    for (size_t i = path.size(); i-- > 0;) {
        if (path[i] == '/') break;
        if (path[i] == '.') return path.substr(i);
    }
    return "";
}

danmuSource fromSummary(const std::string& path, const jsonlSummary& s) {
    danmuSource d;
    d.jsonlPath = path;
    d.meta = s.meta;
    d.count = s.count;
    d.first = s.first;
    d.last = s.last;
    d.hasAvatar = s.hasAvatar;
    return d;
}

// A fresh file in the temporary folder for this conversion alone.
Result<std::string> writeTempJsonl(const danmuMeta& meta, const std::vector<danmuRecord>& recs) {
    std::string dir = tempDir();
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    // The pid lets a later run's sweep tell a dead process's file.
    std::string tmpl =
        dir + goSprintf("/zelvolive_chunk_converted_%d_XXXXXX.jsonl", int64_t(::getpid()));
    // The 6 is the length of ".jsonl", which has to stay behind the XXXXXX. mkstemps fills in the
    // real name in place, so tmpl is the created file from here on, and writeJsonlFile() reopens
    // it by path.
    int fd = ::mkstemps(tmpl.data(), 6);
    if (fd < 0) return Error("open " + tmpl + ": " + errnoText(errno));
    ::close(fd);
    if (auto err = writeJsonlFile(tmpl, meta, recs)) {
        ::unlink(tmpl.c_str());
        return *err;
    }
    return tmpl;
}

// The caller guarantees that at + n lies within s. On false, out may hold a partial number.
bool digits(std::string_view s, size_t at, size_t n, int& out) {
    out = 0;
    for (size_t i = at; i < at + n; ++i) {
        if (s[i] < '0' || s[i] > '9') return false;
        out = out * 10 + (s[i] - '0');
    }
    return true;
}

}  // namespace

std::string assSiblingJsonl(const std::string& path) {
    // The longer suffix goes first because ".nick.ass" also ends in ".ass": "a.nick.ass" must give
    // "a.jsonl", not "a.nick.jsonl".
    if (endsWithFold(path, ".nick.ass")) return path.substr(0, path.size() - 9) + ".jsonl";
    if (endsWithFold(path, ".ass")) return path.substr(0, path.size() - 4) + ".jsonl";
    return "";
}

std::string danmuBaseName(const std::string& path) {
    std::string base = fileNameOf(path);
    if (endsWithFold(base, ".nick.ass")) return base.substr(0, base.size() - 9);
    if (endsWithFold(base, ".ass") || endsWithFold(base, ".jsonl"))
        return base.substr(0, base.rfind('.'));
    return base;
}

int64_t nameStartNs(const std::string& path) {
    std::string base = fileNameOf(path);
    // A full stamp such as "2024-02-29 08-05-09" takes 19 characters, so the fixed offsets below
    // stay in range.
    if (base.size() <= 18) return 0;
    std::string_view s(base.data(), 19);
    int y, mo, d, h, mi, sec;
    if (!digits(s, 0, 4, y) || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
        !digits(s, 8, 2, d) || s[10] != ' ' || !digits(s, 11, 2, h) || s[13] != '-' ||
        !digits(s, 14, 2, mi) || s[16] != '-' || !digits(s, 17, 2, sec))
        return 0;
    static const int mdays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    if (mo < 1 || mo > 12 || h > 23 || mi > 59 || sec > 59 || d < 1) return 0;
    // Checked by hand because mktime normalizes instead of refusing: February 30 would quietly
    // become a day in March.
    if (d > mdays[mo - 1] + (mo == 2 && leap ? 1 : 0)) return 0;
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = sec;
    // Lets mktime work out whether daylight saving applied at that local time.
    tm.tm_isdst = -1;
    std::time_t t = std::mktime(&tm);
    // -1 is mktime's error value but also the real second before the Unix epoch, which can only
    // fall in local 1969 or 1970.
    if (t == std::time_t(-1) && !(y == 1969 || y == 1970)) return 0;
    return int64_t(t) * 1000000000;
}

Result<danmuSource> prepareDanmuSource(const std::string& path, bool write) {
    if (toLower(extOf(path)) == ".jsonl") {
        auto sum = scanJsonlSummary(path);
        if (!sum) return sum.error();
        return fromSummary(path, *sum);
    }
    std::string sibling = assSiblingJsonl(path);
    // A sibling with data that cannot be read as comments is kept: it may hold avatars that
    // the ASS file does not.
    Status keepSibling;
    struct stat st {};
    // An empty sibling counts as absent, so the conversion may fill it.
    if (!sibling.empty() && ::stat(sibling.c_str(), &st) == 0 && st.st_size >= 1) {
        auto sum = scanJsonlSummary(sibling);
        if (sum && sum->count >= 1) {
            lPrintf("发现同名的弹幕数据文件 %s，直接用（比 .ass 多了头像链接）",
                    fileNameOf(sibling));
            return fromSummary(sibling, *sum);
        }
        // A sibling that scans well but has no comments leaves this unset and is overwritten; a
        // failed scan sets it and sends the result to a temporary file.
        if (!sum) keepSibling = sum.error();
    }
    auto parsed = parseAssFile(path);
    if (!parsed) return parsed.error();
    danmuSource d;
    // With write false nothing is created, so this may name a file that does not exist.
    d.jsonlPath = sibling;
    d.meta = parsed->meta;
    d.count = int64_t(parsed->records.size());
    d.first = parsed->records.front().t;
    d.last = parsed->records.back().t;
    d.source = "由 " + fileNameOf(path) + " 还原";
    if (!write) return d;

    // Holds the reason the sibling was not written. Once it is set, the steps below skip the
    // write, and the temporary file is tried instead.
    Status first = keepSibling;
    if (!first && sibling.empty()) first = Error("不是 ASS 文件");
    if (!first) first = writeJsonlFile(sibling, parsed->meta, parsed->records);
    if (!first) {
        lPrintf("已把 %s 还原成 %s", fileNameOf(path), fileNameOf(sibling));
        return d;
    }
    auto tmp = writeTempJsonl(parsed->meta, parsed->records);
    // Reports why the sibling failed rather than why the temporary file did.
    if (!tmp) return Error(goSprintf("还原弹幕数据失败：%v", *first));
    lPrintWarnf("无法把还原结果写入 %s（%v），改用临时文件 %s", sibling, *first, *tmp);
    d.jsonlPath = *tmp;
    d.temporary = true;
    return d;
}

}  // namespace zl
