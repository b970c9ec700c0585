#pragma once
// The per-session credential and protocol state of one ZelvoLive, and the packet
// builders and codecs that work on it.
//
// Thread-safety: the credential and live fields (TokenInfo, liveID,
// enterRoomAttach, tickets, liverUID, livePage) are written only by the site
// requests, which run before any session task exists; afterwards they are read
// concurrently. The counters are atomics; sessionKey has a lock of its own
// because the register answer sets it while other tasks may already build or
// read packets; gifts is guarded by giftsMutex while a session runs. The
// builders may be called from several tasks at once; decode from one.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "zelvodanmu/entropy.h"
#include "zelvodanmu/error.h"
#include "zelvodanmu/packet.h"
#include "zelvodanmu/proto/basic.pb.h"
#include "zelvodanmu/records.h"
#include "zelvodanmu/site_api.h"

namespace zelvodanmu {

// Holds the reason a session must end; written by payload handlers, read by the reader.
class ErrorHolder {
  public:
    void store(Error e) {
        std::lock_guard lock(mu_);
        err_ = std::move(e);
    }
    Status load() const {
        std::lock_guard lock(mu_);
        return err_;
    }
    void reset() {
        std::lock_guard lock(mu_);
        err_.reset();
    }

  private:
    mutable std::mutex mu_;
    Status err_;
};

class token : public TokenInfo {
  public:
    token();
    token(const token&) = delete;
    token& operator=(const token&) = delete;

    std::string liveID;
    std::string enterRoomAttach;
    std::vector<std::string> tickets;
    std::atomic<int32_t> appID{0};
    std::atomic<int64_t> instanceID{0};
    std::atomic<int64_t> seqID{1};
    std::atomic<int64_t> headerSeqID{1};
    // Atomic although one heartbeat task usually owns it: a room entered again
    // runs a second heartbeat task on the same token.
    std::atomic<int64_t> heartbeatSeqID{0};
    std::atomic<uint32_t> ticketIndex{0};
    mutable std::shared_mutex giftsMutex;
    GiftMap gifts;
    int64_t liverUID = 0;
    std::string livePage;  // Referer of the site requests; the live web root at first
    ErrorHolder err;
    // Random bytes and clock for IVs, request ids, nonces and heartbeat times.
    Entropy entropy;
    // HTTP client of the site requests; nullptr: the shared default client.
    httpc::Client* http = nullptr;

    std::string sessionKey() const;
    // sessionKey into a buffer the caller keeps, so a packet needs no allocation for it.
    void copySessionKey(std::string& into) const;
    void setSessionKey(std::string key);
    // Back to the state of a fresh session (counters, app and instance id, key, err).
    void resetSession();

    // Upstream packets, complete and encrypted. Each reads seqID once for payload
    // and header, then advances the counters as the packet kind requires.
    Result<std::string> registerPacket();
    Result<std::string> keepAlive();
    Result<std::string> enterRoom();
    Result<std::string> heartbeat();
    // heartbeat, telling the packet's own heartbeat sequence number.
    Result<std::string> heartbeatSeq(int64_t& sequence);
    Result<std::string> userExit();
    Result<std::string> unregister();
    Result<std::string> pushMessage();

    // Serialized UpstreamPayload with the current seqID.
    Result<std::string> genPayload(std::string_view command, std::string_view data = {});
    // Serialized ZtLiveCsCmd with the current ticket and live id.
    Result<std::string> genCommand(std::string_view cmdType, std::string_view data = {});
    // Magic, lengths, header and encrypted payload.
    Result<std::string> encode(const ZelvoDanmu::Im::Basic::PacketHeader& header,
                               std::string_view payload);
    // Decrypts and parses one received packet; updates appID and headerSeqID.
    Result<ZelvoDanmu::Im::Basic::DownstreamPayload> decode(std::string_view packet);
    // decode without copies, for a session's every packet: the views point into packet or
    // into plain, which holds the decrypted bytes until plain is used again.
    Result<DownstreamView> decodeView(std::string_view packet, std::vector<uint8_t>& plain);

    // Site requests. getZelvoToken fetches a new device id and a visitor (or
    // login) identity; getLiveToken reads the start-play answer, resets the
    // session state and loads the gift catalogue; getToken does both.
    Status getZelvoToken();
    Result<StreamInfo> getLiveToken();
    Result<StreamInfo> getToken();
    Result<GiftMap> getGiftList(std::string_view liveID);
    // POSTs a form to a live API URL. The template holds %d %s %s %s for the user
    // id, device id, service-token key name and service token. form nullptr: the
    // default form for liveID.
    Result<std::string> fetchMoravellAPI(std::string_view urlTemplate, const Form* form, bool sign);
    Form defaultForm(std::string_view liveID) const;
    Result<std::string> genClientSign(std::string_view fullURL, const Form& form);

    // "zelvo.api.visitor_st" for a visitor, "zelvo.midground.api_st" with login cookies.
    std::string serviceTokenKey() const;

  private:
    Result<std::string> genPayloadAt(int64_t seq, std::string_view command, std::string_view data);
    Result<std::string> buildPacket(int64_t headerSeq, int64_t payloadSeq, std::string_view command,
                                    std::string_view data, int mode);
    Result<std::string> liveCommandPacket(std::string_view cmdType, std::string_view data);

    mutable std::mutex keyMu_;
    std::string sessionKey_;
};

}  // namespace zelvodanmu
