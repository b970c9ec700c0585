/*
 * Handles the web UI's requests for the token, status, settings, streamers and log. A handler that
 * changes something decodes the body into locals, makes its own checks, applies the change through
 * env_, writes a log line and answers true or an error. Settings are changed under their lock and
 * saved after it is released. The status answer is assembled as text from separate views of the
 * settings, live records, streamer registry and room cache, so these can differ by a moment.
 */
#include "web/api.h"

#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>

#include "config/ffmpeg_locate.h"
#include "config/paths.h"
#include "core/gotext.h"
#include "core/json_text.h"
#include "web/body_decoder.h"
#include "web/json_out.h"

namespace zl::web {

using nlohmann::ordered_json;

// Counts UTF-8 characters without refusing bad input: a byte that starts no complete sequence
// counts as one. The six bytes of "管理" give 2, and a lone 0xE7 at the end gives 1.
size_t codePoints(std::string_view s) {
    size_t n = 0;
    for (size_t i = 0; i < s.size(); ++n) {
        auto c = static_cast<unsigned char>(s[i]);
        // The top bits of the lead byte give the length: 0xE7 >> 4 is 14, so three bytes are
        // expected. A stray continuation byte matches none of the patterns and is taken alone.
        size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
        if (len > 1) {
            // The length is checked before any following byte is read, so a sequence cut off at
            // the end cannot read past the string.
            bool ok = i + len <= s.size();
            for (size_t k = 1; ok && k < len; ++k)
                ok = (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
            if (!ok) len = 1;
        }
        i += len;
    }
    return n;
}

namespace {

// Fixed parts of one array element gathered on the stack and appended at once: at ten
// thousand streamers the per-key appends of JsonOut cost most of the status. The buffer
// holds a few keys, booleans and numbers between two flushes, well under its size.
class Fields {
  public:
    // Takes string literals only, since N - 1 drops the closing NUL from the copy. Nothing checks
    // the space left; callers must flush in time.
    template <size_t N>
    Fields& lit(const char (&s)[N]) {
        std::memcpy(p_, s, N - 1);
        p_ += N - 1;
        return *this;
    }
    Fields& num(int64_t n) {
        // Twenty characters hold the longest value, the minimum int64 with its sign and 19 digits,
        // so the conversion cannot run out of room.
        p_ = std::to_chars(p_, p_ + 20, n).ptr;
        return *this;
    }
    Fields& flag(bool b) {
        if (b)
            lit("true");
        else
            lit("false");
        return *this;
    }
    // Appends what was gathered and starts again.
    void flush(std::string& out) {
        out.append(buf_, p_);
        p_ = buf_;
    }

  private:
    // The longest run between flushes in status(), from "live" to "title", is at most 123 bytes.
    // Texts of unknown length must go straight to the output and never through here.
    char buf_[256];
    // Points into this object's own buffer, so a copied Fields would write into the original's.
    char* p_ = buf_;
};

}  // namespace

Response Api::authCheck(const Request&) const {
    return replyTrue();
}

Response Api::authToken(const Request&) const {
    ordered_json j;
    j["token"] = env_.settings.currentAuthToken();
    return replyJSON(goJSON(j) + "\n");
}

// Spaces around the token are removed before counting, so they do not help reach the minimum. The
// length is in characters, not bytes: three Chinese characters are nine bytes but still too short.
Response Api::authTokenSet(const Request& req) {
    std::string token;
    if (auto err = BodyFields().text("token", token).decode(req)) return badJSON(*err);
    token = trimSpace(token);
    if (codePoints(token) < 8) return replyError(400, "管理口令至少需要 8 个字符");
    {
        // The guard lives only for this block, so the settings are no longer held when saveConfig
        // runs.
        auto held = env_.settings.lock();
        held->authToken = token;
    }
    env_.settings.saveConfig();
    lPrintln("通过 web UI 更换了管理口令（authToken）");
    return replyTrue();
}

// Three writers share body: Fields, JsonOut and appendJSONString. Fields holds text back until
// flush, so it must be flushed before one of the others writes, or keys and values would change
// places.
Response Api::status(const Request&) const {
    // The merge callbacks are optional; without this one the answer carries the values of a
    // default MergeRunView.
    MergeRunView merge = env_.mergeRun ? env_.mergeRun() : MergeRunView{};
    configData c = env_.settings.snapshot();
    // Written straight as text: with a thousand streamers a JSON tree costs ten times more.
    std::string body;
    // An estimate of 320 bytes per configured streamer that spares repeated growth; a longer
    // answer still fits, as the string grows.
    body.reserve(4096 + c.uids.size() * 320);
    body += R"({"uids":[)";
    Fields f;
    for (size_t i = 0; i < c.uids.size(); ++i) {
        const uidSetting& u = c.uids[i];
        if (i) f.lit(",");
        f.lit(R"({"uid":)").num(u.uid).lit(R"(,"danmu":)").flag(u.danmu);
        f.lit(R"(,"record":)").flag(u.record).lit(R"(,"bitrate":)").num(u.bitrate).lit("}");
        f.flush(body);
    }
    body += ']';
    // Continues the object whose opening brace was written by hand above. The streamers array
    // further down is also written by hand and so brings its own leading comma.
    JsonOut j(body, false);
    j.key("directory").value(c.directory);
    j.key("autoMerge").value(c.autoMerge);
    j.key("mergeDelVideo").value(c.mergeDelVideo);
    j.key("mergeDelDanmu").value(c.mergeDelDanmu);
    j.key("mergeOutputDir").value(c.mergeOutputDir);
    j.key("mergeBitrate").value(c.mergeBitrate);
    j.key("defaultBitrate").value(c.defaultBitrate);
    j.key("webExternal").value(c.webExternal);
    j.key("recordSubdir").value(c.recordSubdir);
    j.key("mergeSubdir").value(c.mergeSubdir);
    j.key("ffmpegPath").value(c.ffmpegPath);
    j.key("recordFormat").value(normalizeRecordFormat(c.recordFormat));
    j.key("notifyUrl").value(c.notifyUrl);
    j.key("notifyToken").value(c.notifyToken);
    j.key("notifyGroup").value(c.notifyGroup);
    j.key("notifyLiveOn").value(c.notifyLiveOn);
    j.key("notifyLiveOff").value(c.notifyLiveOff);
    j.key("notifyRecordStart").value(c.notifyRecordStart);
    j.key("notifyMergeDone").value(c.notifyMergeDone);
    j.key("mergeBusy").value(merge.busy);
    j.key("mergeOutName").value(merge.outName);
    j.key("mergeErr").value(merge.lastErr);
    j.key("mergeDoneAt").value(merge.doneAt);

    // What runs per uid, from one pass over the live records.
    struct Running {
        bool danmu = false, record = false;
        int64_t recordStartNs = 0;
        std::string recordFile;
    };
    std::map<int64_t, Running> active;
    env_.lives.withShared([&active](const std::map<std::string, liveInfo>& all) {
        for (const auto& [id, l] : all) {
            // Several records can share one uid, and their flags are combined with "or". Start
            // time and file come from the first recording record in key order. For a danmaku-only
            // record followed by two recording ones, both flags are true and the second record
            // supplies the file.
            auto& a = active[l.uid];
            a.danmu = a.danmu || l.isDanmu;
            if (l.isRecording && !a.record) {
                a.recordStartNs = l.recordStartNs;
                a.recordFile = l.recordFile;
            }
            a.record = a.record || l.isRecording;
        }
    });
    std::vector<zl::streamer> all = env_.registry.allStreamers();
    auto byUID = [](const zl::streamer& a, const zl::streamer& b) { return a.UID < b.UID; };
    // The registry usually lists them in order already; moving 10,000 names is not free.
    if (!std::is_sorted(all.begin(), all.end(), byUID)) std::sort(all.begin(), all.end(), byUID);
    // Must be filled after the sort, because titles[i] is matched to all[i] by position alone.
    std::vector<int64_t> uids;
    uids.reserve(all.size());
    for (const zl::streamer& s : all) uids.push_back(s.UID);
    // One view of the cache for every streamer, and never a site request on the way.
    auto titles = env_.rooms.cachedTitles(uids);
    body += R"(,"streamers":[)";
    for (size_t i = 0; i < all.size(); ++i) {
        const zl::streamer& s = all[i];
        // A live with an empty title is still live: what counts is whether the optional holds a
        // value, not its text.
        bool live = titles[i].has_value();
        auto it = active.find(s.UID);
        // Stands in for streamers without a live record, so run can be a reference in both cases
        // and the map is not added to.
        const Running none;
        const Running& run = it != active.end() ? it->second : none;
        // The page's clock and size of the running recording, free of any time zone.
        struct stat st {};
        // Stays 0 when nothing is being recorded, no file name is known or stat fails, for example
        // because the file does not exist yet. The file system is asked only for streamers with an
        // active recording.
        int64_t recordSize = 0;
        if (run.record && !run.recordFile.empty() && ::stat(run.recordFile.c_str(), &st) == 0)
            recordSize = st.st_size;
        if (i) f.lit(",");
        f.lit(R"({"uid":)").num(s.UID).lit(R"(,"name":)").flush(body);
        appendJSONString(body, s.Name);
        f.lit(R"(,"live":)").flag(live).lit(R"(,"danmu":)").flag(s.Danmu);
        f.lit(R"(,"record":)").flag(s.Record).lit(R"(,"bitrate":)").num(s.Bitrate);
        f.lit(R"(,"danmuActive":)").flag(run.danmu).lit(R"(,"recordActive":)").flag(run.record);
        f.lit(R"(,"title":)").flush(body);
        appendJSONString(body, live ? std::string_view(*titles[i]) : std::string_view());
        f.lit(R"(,"url":)").flush(body);
        appendJSONString(body, env_.rooms.getURL(s.UID));
        // Nanoseconds become milliseconds: 1700000000123456789 / 1000000 is 1700000000123. A
        // streamer that is not recording gets 0.
        f.lit(R"(,"recordStart":)").num(run.record ? run.recordStartNs / 1000000 : int64_t(0));
        f.lit(R"(,"recordSize":)").num(recordSize).lit(R"(,"stopped":)");
        // One flag covers both kinds, so the page cannot tell from it whether the danmaku or the
        // recording was stopped.
        f.flag(s.StoppedDanmu || s.StoppedRecord).lit("}").flush(body);
    }
    body += ']';
    std::optional<MergeProgressView> progress =
        env_.mergeProgress ? env_.mergeProgress() : std::nullopt;
    // The key is written first and needs exactly one value after it, so a missing callback and an
    // empty result both write null.
    j.key("mergeProgress");
    if (progress)
        j.beginObject()
            .key("name")
            .value(progress->name)
            .key("fraction")
            .value(progress->fraction)
            .key("etaSeconds")
            .value(progress->etaSeconds)
            .endObject();
    else
        j.null();
    // Closes the brace that was opened by hand together with "uids".
    j.endObject();
    body += '\n';
    return replyJSON(std::move(body));
}

namespace {

// The whole settings form in one request. config() stores every field, so this is a replacement
// and not a patch: a value left at its default here overwrites the stored one. A new setting needs
// a member, a line in decode() and an assignment in config().
struct ConfigForm {
    std::string directory, mergeOutputDir, recordSubdir, mergeSubdir, ffmpegPath, recordFormat,
        notifyUrl, notifyToken, notifyGroup;
    bool autoMerge = false, mergeDelVideo = false, mergeDelDanmu = false, webExternal = false,
         notifyLiveOn = false, notifyLiveOff = false, notifyRecordStart = false,
         notifyMergeDone = false;
    int64_t mergeBitrate = 0, defaultBitrate = 0;

    std::optional<std::string> decode(const Request& req) {
        return BodyFields()
            .text("directory", directory)
            .boolean("autoMerge", autoMerge)
            .boolean("mergeDelVideo", mergeDelVideo)
            .boolean("mergeDelDanmu", mergeDelDanmu)
            .text("mergeOutputDir", mergeOutputDir)
            .integer("mergeBitrate", mergeBitrate)
            .integer("defaultBitrate", defaultBitrate)
            .boolean("webExternal", webExternal)
            .text("recordSubdir", recordSubdir)
            .text("mergeSubdir", mergeSubdir)
            .text("ffmpegPath", ffmpegPath)
            .text("recordFormat", recordFormat)
            .text("notifyUrl", notifyUrl)
            .text("notifyToken", notifyToken)
            .text("notifyGroup", notifyGroup)
            .boolean("notifyLiveOn", notifyLiveOn)
            .boolean("notifyLiveOff", notifyLiveOff)
            .boolean("notifyRecordStart", notifyRecordStart)
            .boolean("notifyMergeDone", notifyMergeDone)
            .decode(req);
    }
};

// Returns the message to show, or an empty string when the value is acceptable. An empty value
// passes, meaning not set. stat follows symbolic links, so a link to a folder is accepted.
std::string checkWebDir(const std::string& value, const char* name) {
    if (value.empty()) return {};
    struct stat st {};
    if (::stat(value.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return std::string(name) + " 必须是存在的文件夹：" + value;
    return {};
}

// An existing folder is no error for create_directories, so its mode is set to 0755 as well;
// parents created on the way keep their default mode. Failure is only logged, and the settings are
// stored all the same.
void makeFolder(const std::string& dir) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (!ec) {
        ::chmod(dir.c_str(), 0755);
        return;
    }
    lPrintWarnf("创建文件夹 %s 失败：%v", dir, ec.message());
}

}  // namespace

// Every check comes before the settings are locked, so a refused request changes nothing. The
// first failed check decides the message.
Response Api::config(const Request& req) {
    ConfigForm f;
    if (auto err = f.decode(req)) return badJSON(*err);
    for (auto [value, name] :
         {std::pair{&f.directory, "directory"}, std::pair{&f.mergeOutputDir, "mergeOutputDir"}})
        if (auto msg = checkWebDir(*value, name); !msg.empty()) return replyError(400, msg);
    if (f.mergeBitrate < 0) return replyError(400, "mergeBitrate 不能小于 0");
    if (f.defaultBitrate < 0) return replyError(400, "defaultBitrate 不能小于 0");
    // A name of nothing but spaces becomes empty and takes the default, so the stored subfolder is
    // never empty. The default is filled in before the checks below, which therefore also compare
    // it: a merge subfolder named "record" clashes with an empty recording one.
    std::string recordSubdir = trimSpace(f.recordSubdir);
    if (recordSubdir.empty()) recordSubdir = "record";
    if (isBadSubdir(recordSubdir))
        return replyError(400, "录播子文件夹名不能包含路径分隔符或非法字符：" + recordSubdir);
    std::string mergeSubdir = trimSpace(f.mergeSubdir);
    if (mergeSubdir.empty()) mergeSubdir = "merged";
    if (isBadSubdir(mergeSubdir))
        return replyError(400, "成片子文件夹名不能包含路径分隔符或非法字符：" + mergeSubdir);
    // Equal names are refused only without a separate merge output folder: both set to "video"
    // fails when mergeOutputDir is empty and passes when it is given.
    if (recordSubdir == mergeSubdir && f.mergeOutputDir.empty())
        return replyError(400, "录播子文件夹和成片子文件夹不能相同");
    if (auto msg = checkFFmpegPath(f.ffmpegPath); !msg.empty()) return replyError(400, msg);
    // Trimmed and lower-cased before comparing, so " MP4 " is stored as "mp4" and empty input
    // means mp4.
    std::string format = toLower(trimSpace(f.recordFormat));
    if (format.empty()) format = "mp4";
    if (format != "mp4" && format != "flv" && format != "ts" && format != "mkv")
        return replyError(400, "录播格式只能是 mp4、flv、ts 或 mkv：" + format);
    std::string notifyUrl = trimSpace(f.notifyUrl);
    // The check is optional; when it is not set, the trimmed address is stored as sent.
    if (env_.checkNotifyURL)
        if (auto msg = env_.checkNotifyURL(notifyUrl); !msg.empty()) return replyError(400, msg);

    bool externalChanged = false;
    configData stored;
    {
        // One guard covers all assignments, so a snapshot taken elsewhere sees either the old
        // settings or the new ones, never a mixture.
        auto c = env_.settings.lock();
        c->directory = f.directory;
        c->mergeOutputDir = f.mergeOutputDir;
        c->autoMerge = f.autoMerge;
        c->mergeDelVideo = f.mergeDelVideo;
        c->mergeDelDanmu = f.mergeDelDanmu;
        c->mergeBitrate = f.mergeBitrate;
        c->defaultBitrate = f.defaultBitrate;
        // Has to be compared before the next line overwrites the old value, or a change would
        // never be noticed.
        externalChanged = c->webExternal != f.webExternal;
        c->webExternal = f.webExternal;
        c->recordSubdir = recordSubdir;
        c->mergeSubdir = mergeSubdir;
        c->recordFormat = format;
        c->ffmpegPath = trimSpace(f.ffmpegPath);
        c->notifyUrl = notifyUrl;
        c->notifyToken = trimSpace(f.notifyToken);
        c->notifyGroup = trimSpace(f.notifyGroup);
        c->notifyLiveOn = f.notifyLiveOn;
        c->notifyLiveOff = f.notifyLiveOff;
        c->notifyRecordStart = f.notifyRecordStart;
        c->notifyMergeDone = f.notifyMergeDone;
        const std::string& rec = env_.settings.recordDir();
        // The three folders are worked out from *c after the assignments, so they follow the new
        // settings. This runs with the settings still locked, and slow storage makes other users
        // of them wait.
        for (const std::string& dir :
             {recordingDir(*c, rec), recordSaveDir(*c, rec), mergeSaveDir(*c, rec)})
            makeFolder(dir);
        // Copied under the lock so that the log lines below describe what this request stored,
        // even if another one changes the settings meanwhile.
        stored = *c;
    }
    env_.settings.saveConfig();
    if (externalChanged) {
        lPrintln("外网访问设置已改变，重启 web UI 服务器");
        // Comes after saveConfig, so the new access setting has been handed over for saving before
        // the server restarts.
        if (env_.restartWebUI) env_.restartWebUI();
    }
    lPrintf(
        "通过 web UI 修改了设置：目录 %q、自动合并 %v、合并删视频 %v、合并删弹幕 %v、成片目录 "
        "%q、合并码率 %d、默认下载码率 %d、外网访问 %v、录播子文件夹 %q、成片子文件夹 %q、ffmpeg "
        "路径 %q、录播格式 %q",
        stored.directory, stored.autoMerge, stored.mergeDelVideo, stored.mergeDelDanmu,
        stored.mergeOutputDir, stored.mergeBitrate, stored.defaultBitrate, stored.webExternal,
        stored.recordSubdir, stored.mergeSubdir, stored.ffmpegPath, stored.recordFormat);
    // The notify token is stored but left out of both log lines; only the address, the group and
    // the switches are written.
    lPrintf("推送设置：地址 %q、群号 %q、开播 %v、下播 %v、开始录制 %v、合并完成 %v",
            stored.notifyUrl, stored.notifyGroup, stored.notifyLiveOn, stored.notifyLiveOff,
            stored.notifyRecordStart, stored.notifyMergeDone);
    return replyTrue();
}

Response Api::streamer(const Request& req) {
    int64_t uid = 0;
    bool danmu = false, record = false;
    // Optional, to tell "not sent" from 0: a missing bitrate takes the default setting, while a
    // sent 0 stays 0.
    std::optional<int64_t> sentBitrate;
    if (auto err = BodyFields()
                       .integer("uid", uid)
                       .boolean("danmu", danmu)
                       .boolean("record", record)
                       .optInteger("bitrate", sentBitrate)
                       .decode(req))
        return badJSON(*err);
    if (uid <= 0) return replyError(400, "uid 必须大于 0");
    int64_t bitrate = sentBitrate ? *sentBitrate : env_.settings.snapshot().defaultBitrate;
    if (bitrate < 0) return replyError(400, "bitrate 不能小于 0");
    // The recording is stopped only when the cap really changes and recording was on and stays on.
    // Going from 4000 to 2000 with record still true stops it; the same cap sent again leaves it
    // running.
    if (auto [cur, ok] = env_.registry.getStreamer(uid);
        ok && cur.Bitrate != bitrate && cur.Record && record && env_.stopRecord)
        env_.stopRecord(uid);  // it restarts with the new cap
    // This is where an unknown uid is refused. The lookup above simply finds nothing for it, so no
    // recording has been stopped by then.
    if (!env_.registry.setStreamerFlags(uid, danmu, record))
        return replyError(400, goSprintf("不存在 uid 为%d的用户", uid));
    // Looked up again after the flags were set, and written only when the value differs, so an
    // unchanged cap causes no extra write.
    if (auto [now, ok] = env_.registry.getStreamer(uid); ok && now.Bitrate != bitrate)
        env_.registry.setBitrate(uid, bitrate);
    lPrintf("通过 web UI 设置 uid %d：弹幕 %v、录播 %v、码率上限 %d", uid, danmu, record, bitrate);
    return replyTrue();
}

// target and action are handed on as sent, and controlStreamer decides which are valid. The 409
// answer comes after the change was made: recording stays switched on and nothing is rolled back,
// so the caller must not treat it as a refused request.
Response Api::streamerControl(const Request& req) {
    int64_t uid = 0;
    std::string target, action;
    if (auto err = BodyFields()
                       .integer("uid", uid)
                       .text("target", target)
                       .text("action", action)
                       .decode(req))
        return badJSON(*err);
    if (uid <= 0) return replyError(400, "uid 必须大于 0");
    if (auto err = env_.registry.controlStreamer(uid, target, action))
        return replyError(400, err->message());
    // Reached only once the action was accepted; everything other than "restart" is logged as a
    // stop.
    lPrintf("通过 web UI %s uid %d 的录制（%s）", action == "restart" ? "重新开始" : "停止", uid,
            target);
    // Switched on, but nothing can start before the streamer goes live: not a success to show.
    if (action == "restart" && !env_.rooms.isLiveOn(uid))
        return replyError(409, "主播现在没有开播，录制已开启，开播后自动开始录");
    return replyTrue();
}

// The result of the removal is not looked at, so a uid that is not in the registry is answered
// with true as well.
Response Api::streamerRemove(const Request& req) {
    int64_t uid = 0;
    if (auto err = BodyFields().integer("uid", uid).decode(req)) return badJSON(*err);
    env_.registry.removeUID(uid);
    lPrintf("通过 web UI 删除了 uid %d", uid);
    return replyTrue();
}

// A since value that is missing, malformed or out of range counts as 0. stoll would accept "12abc"
// as 12, but used is then 2 of 5 characters and the value is dropped. It also skips leading
// whitespace, hence the tests on the first character.
Response Api::log(const Request& req) const {
    int64_t since = 0;
    if (auto v = req.query("since")) {
        try {
            size_t used = 0;
            long long n = std::stoll(*v, &used, 10);
            // Only a whole decimal number counts, as a strict parser reads it.
            if (used == v->size() && !v->empty() && v->front() != ' ' && v->front() != '\t' &&
                v->front() != '\n' && v->front() != '\r' && v->front() != '\v' &&
                v->front() != '\f')
                since = n;
        } catch (...) {
        }
    }
    auto snap = env_.log.since(since);
    Response r;
    r.setHeader("Content-Type", "text/plain; charset=utf-8");
    // Taken from the log's own total and not from the body's length, which the masking below can
    // change. A client can send it back as the next since.
    r.setHeader("X-Log-Offset", std::to_string(snap.total));
    r.body = std::move(snap.str);
    // The management token never leaves through the log, whatever wrote it there.
    std::string token = env_.settings.currentAuthToken();
    // An empty token must be skipped, because find matches an empty string at every position and
    // the loop would not end. Moving on by 6, the length of the mask, keeps the search from
    // starting again inside the asterisks just written.
    if (!token.empty())
        for (size_t at = 0; (at = r.body.find(token, at)) != std::string::npos;)
            r.body.replace(at, token.size(), "******"), at += 6;
    return r;
}

}  // namespace zl::web
