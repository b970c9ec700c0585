// handleCommand: the link-layer commands and the envelope of pushed live-room messages.
#include <fmt/format.h>
#include <httpc/gzip.h>

#include <chrono>

#include "session.h"
#include "wire_read.h"
#include "wire_view.h"
#include "zelvodanmu/encoding.h"
#include "zelvodanmu/log.h"
#include "zelvodanmu/proto/live_command.pb.h"
#include "zelvodanmu/proto/live_placeholder.pb.h"

namespace zelvodanmu::detail {
namespace {

namespace basic = ZelvoDanmu::Im::Basic;

constexpr int32_t kNotRegister = 10018;
// An unpacked pushed message may not grow beyond this; a bomb fails the payload.
constexpr size_t kMaxUnpacked = 16 << 20;
// Quoted payloads in log lines are cut here.
constexpr size_t kMaxQuoted = 4096;

// Next ticket by compare-and-swap: a move made meanwhile by another task stands.
Status nextTicket(token& t) {
    const size_t n = t.tickets.size();
    if (n == 0) return Error("没有可用的 ticket");
    uint32_t i = t.ticketIndex.load();
    // With three tickets, index 2 goes to (2 + 1) % 3 = 0; with one ticket the index stays 0. The
    // sum is made in 64 bits so that the largest uint32_t cannot wrap before the modulo. A failed
    // exchange is not retried.
    t.ticketIndex.compare_exchange_strong(i, uint32_t((uint64_t(i) + 1) % n));
    return std::nullopt;
}

// The acknowledgement is an envelope: cmdacktype tells which message its payload holds.
Status handleCsCmd(LiveState& s, std::string_view data) {
    ZelvoDanmu::ZtLiveCsCmdAck ack;
    if (auto err = parse(ack, data, "ZtLiveCsCmdAck")) return err;
    const std::string& type = ack.cmdacktype();
    if (type == "ZtLiveCsEnterRoomAck") {
        ZelvoDanmu::ZtLiveCsEnterRoomAck enter;
        if (auto err = parse(enter, ack.payload(), "ZtLiveCsEnterRoomAck")) return err;
        // Runs for each enter-room acknowledgement, so also for the one that follows a ticket
        // change, with the interval that this acknowledgement carries.
        return startHeartbeat(s, heartbeatInterval(enter.heartbeatintervalms()));
    } else if (type == "ZtLiveCsHeartbeatAck" || type == "ZtLiveCsUserExitAck") {
    } else {
        logUnknown("未知的cmd.CmdAckType：%s\npayload string:\n%s\npayload base64:\n%s\n", type,
                   ack.payload());
    }
    return std::nullopt;
}

Status openPush(LiveState& s, std::string_view data) {
    wire::ScMessage msg;
    if (!wire::readScMessage(data, msg)) return Error("proto: cannot parse ZtLiveScMessage");
    // Declared outside the branch because payload may point into it until the handlers below
    // return.
    std::string unpacked;
    std::string_view payload = msg.payload;
    if (msg.compressionType == ZelvoDanmu::ZtLiveScMessage::GZIP) {
        // The limit is 16 << 20 = 16777216 bytes of unpacked data; a payload that fails here
        // reaches no handler.
        auto out = httpc::gunzip(payload, kMaxUnpacked);
        if (!out) return Error("gzip: invalid or too large compressed payload");
        unpacked = std::move(*out);
        payload = unpacked;
    }
    const std::string_view type = msg.messageType;
    if (type == "ZtLiveScActionSignal") return handleActionSignal(s, payload);
    if (type == "ZtLiveScStateSignal") return handleStateSignal(s, payload);
    if (type == "ZtLiveScNotifySignal") return handleNotifySignal(s, payload);
    if (type == "ZtLiveScStatusChanged") {
        ZelvoDanmu::ZtLiveScStatusChanged st;
        if (auto err = parse(st, payload, "ZtLiveScStatusChanged")) return err;
        // Other status types are accepted and ignored; only these two stop the client.
        if (st.type() == ZelvoDanmu::ZtLiveScStatusChanged::LIVE_CLOSED ||
            st.type() == ZelvoDanmu::ZtLiveScStatusChanged::LIVE_BANNED)
            return clientStop(s, "Live closed");
        return std::nullopt;
    }
    if (type == "ZtLiveScTicketInvalid") {
        ZelvoDanmu::ZtLiveScTicketInvalid ti;
        // The parse only checks that the message is well formed; nothing in it is used. The index
        // moves on first and then the room is entered again. Without tickets the error returns
        // before anything is written.
        if (auto err = parse(ti, payload, "ZtLiveScTicketInvalid")) return err;
        if (auto err = nextTicket(s.t)) return err;
        return writeEnterRoom(s);
    }
    logUnknown("未知的message.MessageType：%s\npayload string:\n%s\npayload base64:\n%s\n", type,
               payload);
    return std::nullopt;
}

// The acknowledgement goes first; when it cannot be written the message was still
// received, so it is opened all the same and the write error is what is returned.
Status handlePush(LiveState& s, std::string_view data) {
    Status ackErr = writePacket(s, s.t.pushMessage());
    Status err = openPush(s, data);
    // With the acknowledgement written, the result of opening is returned as it is. When both
    // fail, only one error can be returned, so the opening error is logged here.
    if (!ackErr) return err;
    if (err)
        logPrintf("处理接收到的弹幕数据出现错误：%v", Error::wrap("handleCommand", *err).message());
    return ackErr;
}

Status handleOther(LiveState& s, const DownstreamView& p) {
    // Without a positive error code this is merely a command nobody handles: it is logged and the
    // session goes on.
    if (p.errorCode <= 0) {
        logUnknown("未知的stream.Command：%s\npayload string:\n%s\npayload base64:\n%s\n",
                   p.command, p.payloadData);
        return std::nullopt;
    }
    logLine(fmt::format("DownstreamPayload error: {} {}", p.errorCode, p.errorMsg));
    if (p.errorCode == kNotRegister) {
        // Stored before the stop, so the reason is already in place when the client ends. The text
        // is copied because errorData is only a view into the packet.
        s.t.err.store(Error(std::string(p.errorData)));
        return clientStop(s, "Log out");
    }
    logPrintf("接收弹幕出现错误：%s", p.errorData);
    return std::nullopt;
}

// The answers drive the start of a session: a handshake response is answered with the register
// packet, a register response with keep-alive and enter-room, and the enter-room acknowledgement
// starts the heartbeat in handleCsCmd.
Status dispatch(LiveState& s, const DownstreamView& p) {
    const std::string_view cmd = p.command;
    const std::string_view data = p.payloadData;
    if (cmd == "Basic.Register") {
        basic::RegisterResponse r;
        if (auto err = parse(r, data, "RegisterResponse")) return err;
        // The instance id and the session key from the response are stored before the next packets
        // are built and written.
        s.t.instanceID.store(r.instanceid());
        s.t.setSessionKey(r.sesskey());
        if (auto err = writePacket(s, s.t.keepAlive())) return err;
        return writeEnterRoom(s);
    }
    if (cmd == "Basic.Handshake") {
        basic::HansshakeResponse r;
        if (auto err = parse(r, data, "HansshakeResponse")) return err;
        return writePacket(s, s.t.registerPacket());
    }
    if (cmd == "Basic.Unregister") {
        basic::UnregisterResponse r;
        if (auto err = parse(r, data, "UnregisterResponse")) return err;
        s.t.err.store(Error("接收到 Unregister 信号"));
        // The connection may already be ending at this point, so a close error that counts as an
        // ordinary end is not reported.
        if (auto err = s.danmuClient->Close("Unregister"); err && !isOrdinaryEnd(*err)) return err;
        return std::nullopt;
    }
    if (cmd == "Global.ZtLiveInteractive.CsCmd") return handleCsCmd(s, data);
    if (cmd == "Push.ZtLiveInteractive.Message") return handlePush(s, data);
    // Known commands that need neither an answer nor a change of state; listed so that they do not
    // end up in the log as unknown.
    if (cmd == "Basic.Ping" || cmd == "Basic.KeepAlive" || cmd == "Push.Message" ||
        cmd == "Push.DataUpdate" || cmd == "Push.SyncSession" || cmd == "Push.zelvo")
        return std::nullopt;
    // The packet's error code is looked at only here, for commands that matched none of the names
    // above.
    return handleOther(s, p);
}

}  // namespace

// The format must take three strings: the type, the payload as text and the same bytes in base64,
// which keeps binary data readable. The cut comes before the encoding, so 4096 quoted bytes give
// 5464 base64 characters at most.
void logUnknown(std::string_view format, std::string_view type, std::string_view payload) {
    const std::string_view quoted = payload.substr(0, kMaxQuoted);
    logPrintf(format, type, quoted, base64Std(quoted));
}

Status handleCommand(LiveState& s, const DownstreamView& payload) {
    if (auto err = dispatch(s, payload)) return Error::wrap("handleCommand", *err);
    return std::nullopt;
}

// For a payload parsed by protobuf. The view only points into its strings, so the payload must
// stay alive and unchanged until the call returns; null gives an error instead of a crash.
Status handleCommand(LiveState& s, const basic::DownstreamPayload* payload) {
    if (!payload) return Error::wrap("handleCommand", Error("stream 为 nil"));
    return handleCommand(
        s, DownstreamView{payload->command(), payload->payloaddata(), payload->errormsg(),
                          payload->errordata(), payload->errorcode()});
}

}  // namespace zelvodanmu::detail
