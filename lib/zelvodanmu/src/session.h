#pragma once
// The session of a ZelvoLive: its tasks (session.cpp) and the reaction to each received
// payload (dispatch.cpp, signals.cpp).
#include <chrono>
#include <memory>
#include <stop_token>
#include <string_view>

#include "live_state.h"
#include "zelvodanmu/error.h"
#include "zelvodanmu/packet.h"
#include "zelvodanmu/proto/basic.pb.h"

namespace ZelvoDanmu {
class ZtLiveUserInfo;
}

namespace zelvodanmu::detail {

// Runs one session to its end; puts exactly one value on errq and closes it.
void clientStart(const std::shared_ptr<LiveState>& s, std::stop_token cancel,
                 const std::shared_ptr<ErrorQueue>& errq);
// From an answer to our enter-room packet: the session's heartbeat, replacing the one
// running; sent by the session's reading thread. An answer nobody asked for changes
// nothing.
Status startHeartbeat(LiveState& s, std::chrono::milliseconds interval);
// The heartbeat interval of an enter-room answer: 10 s when below 1, else within 1 s..1 h.
std::chrono::milliseconds heartbeatInterval(int64_t ms);
// The heartbeat at now: when h is due, writes a heartbeat (and after the sequences 3, 8,
// 13, ... a keep-alive); a failed write is logged and the beat pauses. Returns when it is
// due next.
std::chrono::steady_clock::time_point heartbeatTick(LiveState& s, Heartbeat& h,
                                                    std::chrono::steady_clock::time_point now);
// User exit, unregister, close with reason.
Status clientStop(LiveState& s, std::string_view reason);
// Writes one packet built by a token builder.
Status writePacket(LiveState& s, const Result<std::string>& packet);
// Writes an enter-room packet, noting that an answer is due.
Status writeEnterRoom(LiveState& s);

// Reacts to one received payload.
Status handleCommand(LiveState& s, const DownstreamView& payload);
// The same for a parsed message; nullptr is "stream 为 nil".
Status handleCommand(LiveState& s, const ZelvoDanmu::Im::Basic::DownstreamPayload* payload);

Status handleActionSignal(LiveState& s, std::string_view payload);
Status handleStateSignal(LiveState& s, std::string_view payload);
Status handleNotifySignal(LiveState& s, std::string_view payload);

// The log texts that quote a payload: type, payload as text, payload in base64.
void logUnknown(std::string_view format, std::string_view type, std::string_view payload);

}  // namespace zelvodanmu::detail
