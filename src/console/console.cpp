/*
 * Reads commands from a descriptor line by line and runs them against the streamer registry, the
 * live table and the capture control. handleInput feeds each line to handleAllCmd, which splits it
 * into words and chooses by their number: one word goes to the listings, help or quit, two words
 * with a valid uid go to the uid commands, and other input gets a hint. Listings copy what they
 * need from the shared tables before they ask the site for titles and print.
 */
#include "console/console.h"

#include <algorithm>
#include <charconv>
#include <cstdio>

#include "console/line_reader.h"
#include "core/gotext.h"
#include "core/log.h"
#include "core/task.h"

namespace zl {

const char* const kConsoleHelp =
    "listlive：列出正在直播的主播\n"
    "listdanmu：列出正在录制直播弹幕的主播\n"
    "listrecord：列出正在录制直播视频的主播\n"
    "adddanmu uid：添加指定主播到录制列表（弹幕和录播都开启），uid 在主播的网页版个人主页查看\n"
    "deldanmu uid：将指定主播移出录制列表\n"
    "addrecord uid：开启指定主播的直播视频录制\n"
    "delrecord uid：关闭指定主播的直播视频录制\n"
    "startdanmu uid：临时录制指定主播的直播弹幕\n"
    "stopdanmu uid：停止录制指定主播的直播弹幕\n"
    "startrecord uid：临时录制指定主播的直播视频\n"
    "stoprecord uid：停止录制指定主播的直播视频\n"
    "quit：退出本程序，退出需要等待半分钟左右\n"
    "help：输出本帮助信息\n";

namespace {

// Length of the white-space character at s[i], 0 when there is none: ASCII blanks and
// controls \t..\r, U+0085, U+00A0 and the Unicode space separators. Other bytes, valid UTF-8
// or not, belong to words.
size_t spaceAt(std::string_view s, size_t i) {
    // Yields 0 past the end, so a multi-byte sequence cut off at the end of s matches nothing and
    // counts as part of a word.
    auto at = [&](size_t k) { return i + k < s.size() ? (unsigned char)s[i + k] : 0u; };
    unsigned c = at(0);
    if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
    if (c == 0xC2 && (at(1) == 0x85 || at(1) == 0xA0)) return 2;
    if (c == 0xE1 && at(1) == 0x9A && at(2) == 0x80) return 3;  // U+1680
    unsigned d = at(2);
    if (c == 0xE2 && at(1) == 0x80 &&
        ((d >= 0x80 && d <= 0x8A) || d == 0xA8 || d == 0xA9 || d == 0xAF))
        return 3;  // U+2000..200A, U+2028, U+2029, U+202F
    if (c == 0xE2 && at(1) == 0x81 && at(2) == 0x9F) return 3;  // U+205F
    if (c == 0xE3 && at(1) == 0x80 && at(2) == 0x80) return 3;  // U+3000
    return 0;
}

// A decimal uid without sign that fits in 64 bits (signed).
bool parseUID(std::string_view s, int64_t& out) {
    // from_chars alone would accept "-5" and stop quietly at the x in "12x"; the digit check
    // refuses both beforehand.
    if (s.empty() || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return false;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    // 9223372036854775808, one past the int64_t maximum, comes back with an out-of-range error and
    // is refused.
    return ec == std::errc() && end == s.data() + s.size();
}

}  // namespace

// The views point into line's buffer and must not outlive it. For "addrecord", U+3000, "42" the
// space at byte 9 is 3 long: the word in bytes 0 to 8 is pushed, scanning resumes at 12, and the
// push after the loop adds "42".
std::vector<std::string_view> splitFields(std::string_view line) {
    std::vector<std::string_view> words;
    size_t i = 0, start = std::string_view::npos;
    while (i < line.size()) {
        size_t n = spaceAt(line, i);
        if (n == 0) {
            if (start == std::string_view::npos) start = i;
            ++i;
            continue;
        }
        if (start != std::string_view::npos) words.push_back(line.substr(start, i - start));
        start = std::string_view::npos;
        i += n;
    }
    if (start != std::string_view::npos) words.push_back(line.substr(start));
    return words;
}

Console::Console(Registry& reg, LiveInfoTable& lives, LiveStatus& site, NameFn getName,
                 MainChan& mainCh)
    : reg_(reg),
      lives_(lives),
      site_(site),
      getName_(std::move(getName)),
      mainCh_(mainCh),
      wait_([](std::chrono::milliseconds d) {
          // The default wait always returns true, so handleInput goes on retrying after failures.
          realSleep(d);
          return true;
      }) {
    listDispatch_ = {
        {"listlive", [this] { listLive(); }},
        {"listdanmu", [this] { listDanmu(); }},
        {"listrecord", [this] { listRecord(); }},
    };
    // The first four return the registry's answer; the start and stop commands go through manual,
    // whose true says only that there was a capture control to call.
    uidBoolDispatch_ = {
        {"adddanmu", [this](int64_t uid) { return reg_.addUID(uid); }},
        {"deldanmu", [this](int64_t uid) { return reg_.removeUID(uid); }},
        {"addrecord", [this](int64_t uid) { return reg_.setRecordFlag(uid, true); }},
        {"delrecord", [this](int64_t uid) { return reg_.setRecordFlag(uid, false); }},
        {"startdanmu", [this](int64_t uid) { return manual(&CaptureControl::startDanmu, uid); }},
        {"stopdanmu", [this](int64_t uid) { return manual(&CaptureControl::stopDanmu, uid); }},
        {"startrecord", [this](int64_t uid) { return manual(&CaptureControl::startRecord, uid); }},
        {"stoprecord", [this](int64_t uid) { return manual(&CaptureControl::stopRecord, uid); }},
    };
}

void Console::handleInput(int fd) {
    // One reader for the whole run: bytes it has read ahead survive a restart.
    LineReader in(fd);
    for (;;) {
        std::string failure;
        // A command that throws must not end the console: the exception becomes text, is logged,
        // and reading resumes after a wait.
        try {
            std::string line;
            auto r = in.next(line);
            if (r == LineReader::Result::eof) return;
            if (r == LineReader::Result::line) {
                handleAllCmd(line);
                continue;
            }
            // Neither eof nor line: here line carries the reader's error text.
            failure = line;
        } catch (...) {
            failure = failureText(std::current_exception());
        }
        lPrintErr("Recovering from panic in handleInput(), the error is:", failure);
        lPrintErr("输入处理发生错误，尝试重启输入处理");
        // Without the pause a descriptor that keeps failing would spin and flood the log. A false
        // answer ends input handling.
        if (!wait_(std::chrono::seconds(2))) return;
    }
}

bool Console::handleAllCmd(std::string_view line) {
    auto words = splitFields(line);
    if (words.size() == 1) {
        if (words[0] == "help") {
            std::fputs(kConsoleHelp, stdout);
            // stdout may be fully buffered, for example into a pipe, and the text would otherwise
            // stay behind.
            std::fflush(stdout);
            return true;
        }
        return handleCmd(std::string(words[0]));
    }
    // A blank line has no words, and "addrecord abc" has no valid uid: both end at the hint below.
    int64_t uid = 0;
    if (words.size() == 2 && parseUID(words[1], uid))
        return handleCmdUID(std::string(words[0]), uid);
    printErr();
    return false;
}

bool Console::handleCmd(const std::string& word) {
    if (auto it = listDispatch_.find(word); it != listDispatch_.end()) {
        it->second();
        return true;
    }
    if (word == "quit") {
        quitRun();
        return true;
    }
    lPrintErr("错误的命令：" + word);
    printErr();
    return false;
}

bool Console::handleCmdUID(const std::string& word, int64_t uid) {
    if (auto it = uidBoolDispatch_.find(word); it != uidBoolDispatch_.end()) return it->second(uid);
    lPrintErr("错误的命令：" + word, uid);
    printErr();
    return false;
}

bool Console::manual(void (CaptureControl::*op)(int64_t), int64_t uid) {
    // The constructor does not set capture_, so until it is supplied the four manual commands log
    // an error and return false.
    if (!capture_) {
        lPrintErr("弹幕录制和视频录制还没有接入本程序，无法手动开始或停止");
        return false;
    }
    (capture_->*op)(uid);
    return true;
}

void Console::listLive() {
    // The registry is copied under its shared lock; the cache is read after it is released.
    auto all = reg_.allStreamers();
    // Sorting by uid gives the listing a fixed order whatever order the registry returns.
    std::sort(all.begin(), all.end(),
              [](const streamer& a, const streamer& b) { return a.UID < b.UID; });
    errPrintln("正在直播的主播：");
    for (const auto& s : all)
        if (site_.isLiveOn(s.UID))
            errPrintln(s.longID() + "：" + site_.getTitle(s.UID) + " " + site_.getURL(s.UID));
}

// Selects and formats within one withShared call and returns copies, so callers can query the site
// and print afterwards. keep and text run inside that call and should stay short.
std::vector<std::pair<int64_t, std::string>> Console::liveRecords(
    const std::function<bool(const liveInfo&)>& keep,
    const std::function<std::string(const liveInfo&)>& text) const {
    std::vector<std::pair<int64_t, std::string>> out;
    lives_.withShared([&](const std::map<std::string, liveInfo>& all) {
        for (const auto& [id, rec] : all)
            if (keep(rec)) out.emplace_back(rec.uid, text(rec));
    });
    // stable: two lives of one uid keep the table's (live ID) order
    std::stable_sort(out.begin(), out.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    return out;
}

std::string Console::siteLabel(int64_t uid) {
    // Calling an empty getName_ would throw std::bad_function_call; without one, uid 42 is shown
    // as "（42）".
    return goSprintf("%s（%d）", getName_ ? getName_(uid) : std::string(), uid);
}

void Console::listDanmu() {
    // The text stays empty because this listing uses only the uids.
    auto recs = liveRecords([](const liveInfo& r) { return r.isDanmu; },
                            [](const liveInfo&) { return std::string(); });
    errPrintln("正在录制直播弹幕的主播：");
    for (const auto& [uid, unused] : recs)
        errPrintln(siteLabel(uid) + "：" + site_.getTitle(uid) + " " + site_.getURL(uid));
}

void Console::listRecord() {
    auto recs = liveRecords([](const liveInfo& r) { return r.isRecording; },
                            [](const liveInfo& r) { return r.recordFile; });
    errPrintln("正在录制直播视频的主播：");
    for (const auto& [uid, file] : recs) errPrintln(siteLabel(uid) + "：" + file);
}

void Console::printErr() {
    lPrintWarn("请输入正确的命令，输入 help 查看全部命令的解释");
}

void Console::quitRun() {
    lPrintln("正在准备退出，请等待...");
    // Quitting only posts a message; handleInput goes on to read the next line after it.
    mainCh_.send(controlMsg{streamer{}, control::quit, ""});
}

}  // namespace zl
