#pragma once
// Stand-ins for ffmpeg in merge tests: durations and stream texts from tables, joins and burns
// that write small files and record their calls.
#include <filesystem>
#include <map>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "merge/merge_tools.h"
#include "tmpdir.h"

namespace zl {
inline void PrintTo(const mediaStreams& m, std::ostream* os) {
    *os << "{" << m.container << " | " << m.streams << " | " << m.timeBases << "}";
}
}  // namespace zl

struct FakeTools {
    std::map<std::string, double> durations;  // by file name; missing = unreadable
    // By file name; missing: an flv of one h264 stream. A remux gives its input's streams in
    // mkv unless remuxed says otherwise.
    std::map<std::string, zl::mediaStreams> streams, remuxed;
    bool concatFails = false, remuxFails = false;
    double joinedDuration = -1;  // duration the join reports; -1: the sum of its inputs
    zl::Status burnResult;
    double burnedDuration = -1;  // duration the burned output reports; -1: the input's
    std::vector<std::string> concatCalls, remuxCalls;
    static zl::mediaStreams flv() { return {"flv", "V:h264 320x240;", "1k;"}; }
    struct Burn {
        std::string jsonl, video, out;
        double offset;
        std::string jsonlText;  // the danmu as the burn saw it
    };
    std::vector<Burn> burns;
    std::mutex mu;

    static std::string name(const std::string& p) {
        return std::filesystem::path(p).filename().string();
    }

    zl::mergeTools tools() {
        zl::mergeTools t;
        t.probe = [this](const std::string&, const std::string& p) {
            std::lock_guard lk(mu);
            auto it = durations.find(name(p));
            return it == durations.end() ? 0.0 : it->second;
        };
        t.measure = t.probe;
        t.streams = [this](const std::string&, const std::string& p) {
            std::lock_guard lk(mu);
            auto it = streams.find(name(p));
            return it == streams.end() ? flv() : it->second;
        };
        t.remux = [this](const std::string&, const std::string& in, const std::string& out,
                         const zl::Context&) {
            std::lock_guard lk(mu);
            remuxCalls.push_back(in);
            if (remuxFails) return zl::Status(zl::Error("exit status 1"));
            auto s = streams.count(name(in)) ? streams[name(in)] : flv();
            streams[name(out)] = remuxed.count(name(in))
                                     ? remuxed[name(in)]
                                     : zl::mediaStreams{"matroska,webm", s.streams, "1k;"};
            durations[name(out)] = durations[name(in)];
            spit(out, "remuxed");
            return zl::Status();
        };
        t.concat = [this](const std::string&, const std::vector<std::string>& files,
                          const std::string& out, const std::string&, const std::string&,
                          const zl::Context&) {
            std::lock_guard lk(mu);
            concatCalls.push_back(out);
            if (concatFails) return zl::Status(zl::Error("exit status 1"));
            double sum = 0;
            for (const auto& f : files) sum += durations[name(f)];
            durations[name(out)] = joinedDuration >= 0 ? joinedDuration : sum;
            spit(out, "joined");
            return zl::Status();
        };
        t.burn = [this](const std::string& jsonl, const std::string& video, const std::string& out,
                        double offset, const zl::Context&,
                        const std::function<void(double)>& progress) {
            std::lock_guard lk(mu);
            burns.push_back({jsonl, video, out, offset, slurp(jsonl)});
            if (burnResult) return burnResult;
            if (progress) progress(0.5);
            spit(out, "burned");
            durations[name(out)] = burnedDuration >= 0 ? burnedDuration : durations[name(video)];
            return zl::Status();
        };
        return t;
    }
};
