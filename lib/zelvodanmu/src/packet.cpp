#include "zelvodanmu/packet.h"

#include <fmt/format.h>
#include <openssl/crypto.h>

#include <climits>
#include <vector>

#include "aes_cbc.h"
#include "wire_view.h"
#include "zelvodanmu/encoding.h"
#include "zelvodanmu/log.h"
#include "zelvodanmu/proto/live_command.pb.h"
#include "zelvodanmu/token.h"

namespace zelvodanmu {
namespace {

namespace basic = ZelvoDanmu::Im::Basic;
using basic::PacketHeader;

constexpr char kCsCmd[] = "Global.ZtLiveInteractive.CsCmd";
constexpr char kSdkVersion[] = "pomi-zelvo-live-link";
constexpr char kKpn[] = "ZELVO_APP";

// The bytes are read as unsigned, since a signed char of 0x80 or above would sign-extend and
// corrupt the higher bytes of the sum.
uint32_t readBE32(const char* p) {
    auto b = reinterpret_cast<const uint8_t*>(p);
    return uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | uint32_t(b[3]);
}

void writeBE32(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

template <class Msg>
Result<std::string> serialize(const Msg& m, std::string_view what) {
    std::string out;
    if (!m.SerializeToString(&out)) return Error(fmt::format("cannot serialize {}", what));
    return out;
}

// Decrypted bytes land here; one buffer per decoding thread, reused for every packet.
std::vector<uint8_t>& plainScratch() {
    thread_local std::vector<uint8_t> buf;
    return buf;
}

void releaseHugeScratch() {
    if (auto& buf = plainScratch(); buf.capacity() > detail::kKeptDecryptBuffer)
        std::vector<uint8_t>().swap(buf);
}

// decrypt without the copy: on success [*out, *out + *outLen) is the plain text.
Status decryptInto(std::string_view part, std::string_view key, std::vector<uint8_t>& buf,
                   const uint8_t** out, size_t* outLen) {
    static const uint8_t empty = 0;
    *out = &empty;
    *outLen = 0;
    if (part.size() < kAESBlockSize) {
        logLine("decrypt(): the length of ciphertext is less than block size");
        return std::nullopt;
    }
    if (part.size() % kAESBlockSize != 0)
        return Error("decrypt(): the length of ciphertext is not a multiple of the block size");
    const size_t len = part.size() - kAESBlockSize;
    if (len == 0) return Error("decrypt(): no ciphertext after the IV");
    if (buf.size() < len) buf.resize(len);
    auto in = reinterpret_cast<const uint8_t*>(part.data());
    if (auto err = detail::aesCbcDecrypt(key, in, in + kAESBlockSize, len, buf.data()))
        return Error("decrypt(): " + err->message());
    const size_t pad = buf[len - 1];
    if (pad > len)
        return Error(
            fmt::format("decrypt(): padding length {} exceeds the plaintext length {}", pad, len));
    *out = buf.data();
    *outLen = len - pad;
    return std::nullopt;
}

}  // namespace

// Adds between 1 and blockSize bytes, each holding the number added: 20 bytes with blocks of 16
// get 12 bytes of value 12, and 16 bytes get a whole extra block, so the last byte is always a
// count. blockSize must not be zero, and must fit in one byte.
std::string padding(std::string_view bytes, size_t blockSize) {
    const size_t n = blockSize - bytes.size() % blockSize;
    std::string out;
    out.reserve(bytes.size() + n);
    out.append(bytes);
    out.append(n, char(n));
    return out;
}

namespace {

size_t encryptedSize(size_t plainLen) {
    return kAESBlockSize + plainLen + (kAESBlockSize - plainLen % kAESBlockSize);
}

// encrypt into out[0, encryptedSize(plain.size())); the padded plain text goes through
// a buffer of the thread, so a packet costs no allocation here.
Status encryptInto(std::string_view key, std::string_view plain, const Entropy& entropy,
                   uint8_t* out) {
    thread_local std::string padded;
    const size_t n = kAESBlockSize - plain.size() % kAESBlockSize;
    padded.assign(plain);
    padded.append(n, char(n));
    entropy.fill(out, kAESBlockSize);
    if (auto err = detail::aesCbcEncrypt(key, out, reinterpret_cast<const uint8_t*>(padded.data()),
                                         padded.size(), out + kAESBlockSize))
        return Error("encrypt(): " + err->message());
    return std::nullopt;
}

}  // namespace

Result<std::string> encrypt(std::string_view key, std::string_view plain, const Entropy& entropy) {
    std::string out(encryptedSize(plain.size()), '\0');
    if (auto err = encryptInto(key, plain, entropy, reinterpret_cast<uint8_t*>(out.data())))
        return *err;
    return out;
}

Result<std::string> decrypt(std::string_view part, std::string_view key) {
    const uint8_t* p;
    size_t n;
    auto err = decryptInto(part, key, plainScratch(), &p, &n);
    std::string plain = err ? std::string() : std::string(reinterpret_cast<const char*>(p), n);
    releaseHugeScratch();
    if (err) return *err;
    return plain;
}

size_t detail::decryptBufferKept() {
    return plainScratch().capacity();
}

// ---- builders ----

Result<std::string> token::genPayloadAt(int64_t seq, std::string_view command,
                                        std::string_view data) {
    basic::UpstreamPayload up;
    up.set_command(std::string(command));
    up.set_seqid(seq);
    up.set_retrycount(1);
    if (!data.empty()) up.set_payloaddata(std::string(data));
    up.set_subbiz("mainApp");
    return serialize(up, "UpstreamPayload");
}

// Uses the current sequence number without advancing it, unlike the packet builders that take a
// new one.
Result<std::string> token::genPayload(std::string_view command, std::string_view data) {
    return genPayloadAt(seqID.load(), command, data);
}

Result<std::string> token::genCommand(std::string_view cmdType, std::string_view data) {
    // Loaded once, so the index that was checked is also the one used, even if a ticket change
    // moves ticketIndex meanwhile.
    const uint32_t idx = ticketIndex.load();
    if (idx >= tickets.size())
        return Error(
            fmt::format("genCommand(): no ticket at index {} of {} tickets", idx, tickets.size()));
    ZelvoDanmu::ZtLiveCsCmd cmd;
    cmd.set_cmdtype(std::string(cmdType));
    if (!data.empty()) cmd.set_payload(std::string(data));
    cmd.set_ticket(tickets[idx]);
    cmd.set_liveid(liveID);
    return serialize(cmd, "ZtLiveCsCmd");
}

Result<std::string> token::buildPacket(int64_t headerSeq, int64_t payloadSeq,
                                       std::string_view command, std::string_view data, int mode) {
    // Messages and bytes of the thread, cleared and filled again for every packet: a
    // cleared message serializes exactly as a new one, and keeps its strings' memory.
    thread_local basic::UpstreamPayload up;
    thread_local std::string payload;
    thread_local PacketHeader h;
    up.Clear();
    up.mutable_command()->assign(command);
    up.set_seqid(payloadSeq);
    up.set_retrycount(1);
    if (!data.empty()) up.mutable_payloaddata()->assign(data);
    up.mutable_subbiz()->assign("mainApp");
    if (!up.SerializeToString(&payload)) return Error("cannot serialize UpstreamPayload");
    h.Clear();
    h.set_appid(appID.load());
    h.set_uid(UserID);
    h.set_instanceid(instanceID.load());
    h.set_decodedpayloadlen(uint32_t(payload.size()));
    h.set_encryptionmode(PacketHeader::EncryptionMode(mode));
    h.set_seqid(headerSeq);
    h.mutable_kpn()->assign(kKpn);
    if (mode == PacketHeader::kEncryptionServiceToken) {
        h.mutable_tokeninfo()->set_tokentype(basic::TokenInfo::kServiceToken);
        h.mutable_tokeninfo()->mutable_token()->assign(ServiceToken);
    }
    return encode(h, payload);
}

Result<std::string> token::registerPacket() {
    basic::RegisterRequest req;
    req.mutable_appinfo()->set_sdkversion(kSdkVersion);
    req.mutable_appinfo()->set_linkversion("2.13.8");
    req.mutable_deviceinfo()->set_platformtype(basic::DeviceInfo::H5_WINDOWS);
    req.mutable_deviceinfo()->set_devicemodel("h5");
    req.set_presencestatus(basic::RegisterRequest::kPresenceOnline);
    req.set_appactivestatus(basic::RegisterRequest::kAppInForeground);
    req.set_instanceid(instanceID.load());
    req.mutable_ztcommoninfo()->set_kpn(kKpn);
    req.mutable_ztcommoninfo()->set_kpf("PC_WEB");
    req.mutable_ztcommoninfo()->set_uid(UserID);
    auto data = serialize(req, "RegisterRequest");
    if (!data) return data.error();
    // Taken after serialising has succeeded, so a request that fails there uses up no number.
    // fetch_add returns the old value, so the packet carries the number seqID held before.
    const int64_t seq = seqID.fetch_add(1);
    // No session key exists until the register response arrives, so this packet is encrypted with
    // the SecurityKey.
    return buildPacket(seq, seq, "Basic.Register", *data, PacketHeader::kEncryptionServiceToken);
}

Result<std::string> token::keepAlive() {
    basic::KeepAliveRequest req;
    req.set_presencestatus(basic::RegisterRequest::kPresenceOnline);
    req.set_appactivestatus(basic::RegisterRequest::kAppInForeground);
    auto data = serialize(req, "KeepAliveRequest");
    if (!data) return data.error();
    const int64_t seq = seqID.fetch_add(1);
    return buildPacket(seq, seq, "Basic.KeepAlive", *data, PacketHeader::kEncryptionSessionKey);
}

Result<std::string> token::liveCommandPacket(std::string_view cmdType, std::string_view data) {
    // Built before a sequence number is taken: without a usable ticket the call fails and seqID is
    // unchanged.
    auto cmd = genCommand(cmdType, data);
    if (!cmd) return cmd.error();
    const int64_t seq = seqID.fetch_add(1);
    return buildPacket(seq, seq, kCsCmd, *cmd, PacketHeader::kEncryptionSessionKey);
}

Result<std::string> token::enterRoom() {
    ZelvoDanmu::ZtLiveCsEnterRoom req;
    req.set_enterroomattach(enterRoomAttach);
    req.set_clientlivesdkversion(kSdkVersion);
    auto data = serialize(req, "ZtLiveCsEnterRoom");
    if (!data) return data.error();
    return liveCommandPacket("ZtLiveCsEnterRoom", *data);
}

Result<std::string> token::heartbeat() {
    int64_t sequence;
    return heartbeatSeq(sequence);
}

Result<std::string> token::heartbeatSeq(int64_t& sequence) {
    // Without a ticket nothing is sent and nothing counted.
    if (ticketIndex.load() >= tickets.size()) return genCommand("ZtLiveCsHeartbeat").error();
    // One step takes and advances the count, so two heartbeat tasks never share a value.
    const int64_t hb = heartbeatSeqID.fetch_add(1);
    // Handed out before the steps that can still fail, so the caller knows which heartbeat number
    // was consumed even when an error is returned.
    sequence = hb;
    ZelvoDanmu::ZtLiveCsHeartbeat req;
    req.set_clienttimestampms(entropy.unixMillis());
    req.set_sequence(hb);
    auto data = serialize(req, "ZtLiveCsHeartbeat");
    if (!data) return data.error();
    auto cmd = genCommand("ZtLiveCsHeartbeat", *data);
    if (!cmd) return cmd.error();
    const int64_t seq = seqID.fetch_add(1);
    return buildPacket(seq, seq, kCsCmd, *cmd, PacketHeader::kEncryptionSessionKey);
}

Result<std::string> token::userExit() {
    return liveCommandPacket("ZtLiveCsUserExit", {});
}

// Sends the current number without advancing seqID, so a packet built afterwards by another
// builder would carry it again.
Result<std::string> token::unregister() {
    const int64_t seq = seqID.load();
    return buildPacket(seq, seq, "Basic.Unregister", {}, PacketHeader::kEncryptionSessionKey);
}

Result<std::string> token::pushMessage() {
    // The header repeats the sequence number that decode stored from the latest packet, which ties
    // the acknowledgement to it. seqID is read but not advanced.
    return buildPacket(headerSeqID.load(), seqID.load(), "Push.ZtLiveInteractive.Message", {},
                       PacketHeader::kEncryptionSessionKey);
}

// ---- codecs ----

Result<std::string> token::encode(const PacketHeader& header, std::string_view payload) {
    auto fail = [](const Error& e) { return Error::wrap("encode", e); };
    const size_t headLen = header.ByteSizeLong();
    if (headLen > size_t(INT_MAX)) return fail(Error("cannot serialize PacketHeader"));
    const size_t bodyLen = encryptedSize(payload.size());
    // Prefix, header and body are written straight into the packet.
    std::string out(kPacketPrefixLen + headLen + bodyLen, '\0');
    auto o = reinterpret_cast<uint8_t*>(out.data());
    writeBE32(o, kPacketMagic);
    writeBE32(o + 4, uint32_t(headLen));
    writeBE32(o + 8, uint32_t(bodyLen));
    if (!header.SerializeToArray(o + kPacketPrefixLen, int(headLen)))
        return fail(Error("cannot serialize PacketHeader"));
    Status err;
    if (header.encryptionmode() == PacketHeader::kEncryptionServiceToken) {
        auto k = decodeBase64Std(SecurityKey);
        if (!k) return fail(k.error());
        err = encryptInto(*k, payload, entropy, o + kPacketPrefixLen + headLen);
    } else {
        thread_local std::string key;
        copySessionKey(key);
        err = encryptInto(key, payload, entropy, o + kPacketPrefixLen + headLen);
        OPENSSL_cleanse(key.data(), key.size());
    }
    if (err) return fail(*err);
    return out;
}

namespace {

// The checks of a received packet and its decryption: the payload's bytes, in packet or
// in plain.
Result<std::string_view> openPacket(token& t, std::string_view packet,
                                    std::vector<uint8_t>& plainBuf) {
    auto fail = [](std::string text) { return Error::wrap("decode", Error(std::move(text))); };
    if (packet.size() < kPacketPrefixLen)
        return fail(fmt::format("decode(): the packet has {} bytes, less than the {}-byte prefix",
                                packet.size(), kPacketPrefixLen));
    // Lengths are checked against the bytes actually received before anything is
    // read or allocated; nothing here sizes a buffer from a declared length.
    const uint64_t H = readBE32(packet.data() + 4);
    const uint64_t P = readBE32(packet.data() + 8);
    const uint64_t need = kPacketPrefixLen + H + P;
    if (packet.size() < need)
        return fail(fmt::format("decode(): the packet has {} bytes, less than the declared {}",
                                packet.size(), need));
    if (packet.size() > need) logPrintf("decode(): reader has more %d bytes", packet.size() - need);
    const std::string_view headBytes = packet.substr(kPacketPrefixLen, H);
    const std::string_view part = packet.substr(kPacketPrefixLen + H, P);

    PacketHeader header;
    if (H > uint64_t(INT_MAX) || !header.ParseFromArray(headBytes.data(), int(headBytes.size())))
        return fail("decode(): cannot parse the packet header");
    if (header.appid() != 0) {
        int32_t zero = 0;
        t.appID.compare_exchange_strong(zero, header.appid());
    }
    t.headerSeqID.store(header.seqid());

    const uint8_t* plain = reinterpret_cast<const uint8_t*>(part.data());
    size_t plainLen = part.size();
    switch (header.encryptionmode()) {
        case PacketHeader::kEncryptionNone:
            break;
        case PacketHeader::kEncryptionServiceToken: {
            auto key = decodeBase64Std(t.SecurityKey);
            if (!key) return fail(key.error().message());
            if (auto err = decryptInto(part, *key, plainBuf, &plain, &plainLen))
                return fail(err->message());
            break;
        }
        default: {
            thread_local std::string key;
            t.copySessionKey(key);
            auto err = decryptInto(part, key, plainBuf, &plain, &plainLen);
            OPENSSL_cleanse(key.data(), key.size());
            if (err) return fail(err->message());
            break;
        }
    }
    if (plainLen != header.decodedpayloadlen())
        return fail(
            fmt::sprintf("decode(): the length of body/payload is wrong: payload %d header %d",
                         plainLen, header.decodedpayloadlen()));
    if (plainLen > size_t(INT_MAX)) return fail("decode(): cannot parse DownstreamPayload");
    return std::string_view(reinterpret_cast<const char*>(plain), plainLen);
}

}  // namespace

Result<basic::DownstreamPayload> token::decode(std::string_view packet) {
    auto& buf = plainScratch();
    auto body = openPacket(*this, packet, buf);
    basic::DownstreamPayload down;
    const bool parsed = body && down.ParseFromArray(body->data(), int(body->size()));
    releaseHugeScratch();
    if (!body) return body.error();
    if (!parsed) return Error::wrap("decode", Error("decode(): cannot parse DownstreamPayload"));
    return down;
}

Result<DownstreamView> token::decodeView(std::string_view packet, std::vector<uint8_t>& plain) {
    auto body = openPacket(*this, packet, plain);
    if (!body) return body.error();
    DownstreamView down;
    if (!detail::wire::readDownstream(*body, down))
        return Error::wrap("decode", Error("decode(): cannot parse DownstreamPayload"));
    return down;
}

}  // namespace zelvodanmu
