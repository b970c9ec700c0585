// Test driver: runs one library session against the simulated site and prints, one JSON
// object per line on stdout, what it received. A line "cancel" on stdin cancels the
// session; --cancel-after N cancels once N messages have arrived.
//
//   {"event":"ready","stream":{...}}          NewZelvoLive succeeded
//   {"event":"newError","error":"..."}        NewZelvoLive failed (exit 2)
//   {"event":"danmu","kind":"Comment","json":{...}}
//   {"event":"result","error":null|"..."}     the session's one result
//   {"event":"closed","extra":false}          the error queue was closed afterwards
//   {"event":"liveInfo","json":{...}}
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "zelvodanmu/zelvodanmu.h"

namespace {

std::mutex outMu;

void emit(const nlohmann::ordered_json& j) {
    std::lock_guard lk(outMu);
    std::fputs((j.dump() + "\n").c_str(), stdout);
    std::fflush(stdout);
}

const char* kindName(const zelvodanmu::DanmuMessage& m) {
    static const char* names[] = {"Comment", "Like",     "EnterRoom", "FollowAuthor", "ThrowBanana",
                                  "Gift",    "RichText", "JoinClub",  "ShareLive"};
    return names[m.index()];
}

}  // namespace

int main(int argc, char** argv) {
    int64_t uid = 0;
    long cancelAfter = -1;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!std::strcmp(argv[i], "--uid")) uid = std::atoll(argv[i + 1]);
        if (!std::strcmp(argv[i], "--cancel-after")) cancelAfter = std::atol(argv[i + 1]);
    }
    auto live = zelvodanmu::NewZelvoLive({zelvodanmu::SetLiverUID(uid)});
    if (!live) {
        emit({{"event", "newError"}, {"error", live.error().message()}});
        return 2;
    }
    emit({{"event", "ready"}, {"stream", nlohmann::ordered_json((*live)->GetStreamInfo())}});

    std::stop_source stop;
    std::thread([&stop] {
        std::string line;
        while (std::getline(std::cin, line))
            if (line == "cancel") stop.request_stop();
    }).detach();

    auto errq = (*live)->StartDanmu(stop.get_token(), false);
    long n = 0;
    for (auto batch = (*live)->GetDanmu(); !batch.empty(); batch = (*live)->GetDanmu()) {
        for (const auto& m : batch) {
            emit({{"event", "danmu"}, {"kind", kindName(m)}, {"json", nlohmann::ordered_json(m)}});
            if (++n == cancelAfter) stop.request_stop();
        }
    }
    auto result = errq->receive();
    nlohmann::ordered_json err = nullptr;
    if (result && *result) err = (*result)->message();
    emit({{"event", "result"}, {"got", result.has_value()}, {"error", err}});
    auto extra = errq->receive();
    emit({{"event", "closed"}, {"extra", extra.has_value()}, {"closed", errq->closed()}});
    emit({{"event", "liveInfo"}, {"json", nlohmann::ordered_json((*live)->GetLiveInfo())}});
    std::fflush(stdout);
    std::_Exit(0);  // the stdin reader may still wait
}
