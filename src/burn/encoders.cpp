/*
 * Decides which H.264 encoders a burn may try and in what order. buildEncoders gets the hardware
 * answer from qsvAvailable, which makes a short test encode of a black picture and keeps the
 * result in a process-wide cache behind a mutex. encoderTable then turns that answer and the
 * bitrate into a list that ends with libx264, so there is an entry even without hardware.
 */
#include "burn/encoders.h"

#include <mutex>

#include "core/child_process.h"

namespace zl {

namespace {

bool probeQsv(const std::string& ffmpegFile) {
    ChildSpec spec;
    spec.program = ffmpegFile;
    spec.args = {"-hide_banner",
                 "-loglevel",
                 "error",
                 "-f",
                 "lavfi",
                 "-i",
                 "color=c=black:s=320x240:d=0.5:r=30",
                 "-c:v",
                 "h264_qsv",
                 "-frames:v",
                 "5",
                 "-f",
                 "null",
                 "-"};
    auto child = ChildProcess::spawn(spec);
    return child && (*child)->wait().ok();
}

struct probeCache {
    std::mutex mu;
    std::string path;
    bool ok = false, done = false;
    std::function<bool(const std::string&)> probe = probeQsv;
};

probeCache& qsvCache() {
    // Never freed, so it stays usable while other statics are being destroyed.
    static auto* c = new probeCache;
    return *c;
}

}  // namespace

void setQsvProbe(std::function<bool(const std::string&)> probe) {
    std::lock_guard lk(qsvCache().mu);
    // An empty function brings back the real probe. A cached answer survives this call;
    // resetQsvCache drops it.
    qsvCache().probe = probe ? std::move(probe) : probeQsv;
}

void resetQsvCache() {
    std::lock_guard lk(qsvCache().mu);
    qsvCache().done = false;
    qsvCache().path.clear();
}

bool qsvAvailable(const std::string& ffmpegFile) {
    auto& c = qsvCache();
    std::function<bool(const std::string&)> probe;
    {
        std::lock_guard lk(c.mu);
        // One path is remembered: asking for A, B and A again probes three times.
        if (c.done && c.path == ffmpegFile) return c.ok;
        probe = c.probe;
    }
    // Runs a child process, so the lock is not held; two threads that both miss both probe.
    bool ok = probe(ffmpegFile);
    std::lock_guard lk(c.mu);
    c.path = ffmpegFile;
    c.ok = ok;
    c.done = true;
    return ok;
}

std::vector<videoEncoder> encoderTable(int64_t bitrate, bool qsv) {
    std::vector<videoEncoder> out;
    // 2500 gives "2500k"; at zero or below the quality options are used instead.
    std::string rate = std::to_string(bitrate) + "k";
    if (qsv) {
        if (bitrate <= 0)
            out.push_back({"h264_qsv", {"-global_quality", "22", "-preset", "medium"}});
        else
            out.push_back({"h264_qsv", {"-b:v", rate}});
    }
    if (bitrate <= 0)
        out.push_back({"libx264", {"-crf", "18", "-preset", "medium"}});
    else
        out.push_back({"libx264", {"-b:v", rate, "-preset", "medium"}});
    return out;
}

std::vector<videoEncoder> buildEncoders(int64_t bitrate, const std::string& ffmpegFile) {
    return encoderTable(bitrate, qsvAvailable(ffmpegFile));
}

}  // namespace zl
