// Packets per second through decodeView (decrypt and parse) for 1 KiB pushed-message
// packets, beside a bare OpenSSL AES-CBC decrypt of the same ciphertexts.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "zelvodanmu/packet.h"
#include "zelvodanmu/proto/basic.pb.h"
#include "zelvodanmu/proto/live_command.pb.h"
#include "zelvodanmu/token.h"

using namespace zelvodanmu;
namespace basic = ZelvoDanmu::Im::Basic;

namespace {

// Sixteen bytes, the key length of AES-128. The corpus is encrypted with it and both benchmarks
// decrypt with it, so all three must use the same value.
const std::string kKey = "0123456789abcdef";
constexpr size_t kPacketCount = 64;

// Big-endian, whatever the host's byte order: 0x00000102 becomes the bytes 00 00 01 02.
std::string be32(uint32_t v) {
    return {char(v >> 24), char(v >> 16 & 0xff), char(v >> 8 & 0xff), char(v & 0xff)};
}

// packets[i] and parts[i] come from the same message, which lets the two benchmarks work on
// identical ciphertexts.
struct Corpus {
    std::vector<std::string> packets;  // whole packets, about 1 KiB each
    std::vector<std::string> parts;    // their IV + ciphertext
    Corpus() {
        for (size_t i = 0; i < kPacketCount; ++i) {
            ZelvoDanmu::ZtLiveScMessage msg;
            msg.set_messagetype("ZtLiveScActionSignal");
            msg.set_compressiontype(ZelvoDanmu::ZtLiveScMessage::NONE);
            // The 911 filler bytes bring the whole packet to about 1 KiB. The letter repeats after
            // 26 packets, but the seqid still differs.
            msg.set_payload(std::string(911, char('a' + i % 26)));
            basic::DownstreamPayload down;
            down.set_command("Push.ZtLiveInteractive.Message");
            down.set_seqid(int64_t(i + 1));
            down.set_payloaddata(msg.SerializeAsString());
            const std::string plain = down.SerializeAsString();
            const std::string part = encrypt(kKey, plain).value();
            basic::PacketHeader h;
            h.set_appid(13);
            h.set_seqid(int64_t(i + 1));
            h.set_encryptionmode(basic::PacketHeader::kEncryptionSessionKey);
            // The length of the plaintext before encryption; the header's other length, written in
            // front of it, is that of IV plus ciphertext.
            h.set_decodedpayloadlen(uint32_t(plain.size()));
            const std::string head = h.SerializeAsString();
            // Twelve fixed bytes lead the packet: magic, header length, body length. Header and
            // body follow in that order.
            packets.push_back(be32(kPacketMagic) + be32(uint32_t(head.size())) +
                              be32(uint32_t(part.size())) + head + part);
            parts.push_back(part);
        }
    }
};

// Built on the first call and then shared. Both benchmarks call it before their loop, so
// encryption is not timed.
const Corpus& corpus() {
    static const Corpus c;
    return c;
}

void BM_Decode(benchmark::State& state) {
    const auto& c = corpus();
    token t;
    t.setSessionKey(kKey);
    std::vector<uint8_t> plain;  // the session's way: one buffer, fields read in place
    size_t i = 0, bytes = 0;
    for (auto _ : state) {
        const std::string& p = c.packets[i++ % kPacketCount];
        auto r = t.decodeView(p, plain);
        if (!r.ok()) state.SkipWithError(r.error().message().c_str());
        benchmark::DoNotOptimize(r);
        bytes += p.size();
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
    state.SetBytesProcessed(int64_t(bytes));
}

// Cipher and context are made once and reused, so the loop pays for key setup and decryption but
// not for the algorithm lookup.
void BM_BareDecrypt(benchmark::State& state) {
    const auto& c = corpus();
    EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "AES-128-CBC", nullptr);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    std::vector<unsigned char> out(8192);
    size_t i = 0, bytes = 0;
    for (auto _ : state) {
        const std::string& part = c.parts[i % kPacketCount];
        // Counts the whole packet, though less is decrypted, so bytes per second compare directly
        // with BM_Decode.
        bytes += c.packets[i % kPacketCount].size();
        ++i;
        auto in = reinterpret_cast<const unsigned char*>(part.data());
        int n1 = 0, n2 = 0;
        // A fresh start for each packet: the IV is the first 16 bytes of part, and the ciphertext
        // begins right after it.
        EVP_DecryptInit_ex2(ctx, cipher, reinterpret_cast<const unsigned char*>(kKey.data()), in,
                            nullptr);
        EVP_DecryptUpdate(ctx, out.data(), &n1, in + 16, int(part.size() - 16));
        // Writes what is left of the last block behind the n1 bytes already out and removes the
        // padding.
        EVP_DecryptFinal_ex(ctx, out.data() + n1, &n2);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    EVP_CIPHER_CTX_free(ctx);
    EVP_CIPHER_free(cipher);
    state.SetItemsProcessed(int64_t(state.iterations()));
    state.SetBytesProcessed(int64_t(bytes));
}

BENCHMARK(BM_Decode);
BENCHMARK(BM_BareDecrypt);

// Remembers packets per second of each run so main can print the ratio.
class RatioReporter : public benchmark::ConsoleReporter {
  public:
    std::map<std::string, double> perSecond;
    // Stores the rate under the benchmark's full name, then hands the runs on so the usual console
    // table still appears. A later run of the same name replaces the earlier figure.
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& r : runs) {
            auto it = r.counters.find("items_per_second");
            if (it != r.counters.end()) perSecond[r.benchmark_name()] = it->second;
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // operator[] yields 0 for a benchmark that a command-line filter left out, which is why the
    // ratio is printed only when bare is above 0. With 300000 and 500000 packets/s it prints 0.60.
    double decode = reporter.perSecond["BM_Decode"];
    double bare = reporter.perSecond["BM_BareDecrypt"];
    std::printf("packet size: %zu bytes\n", corpus().packets[0].size());
    std::printf("decode:       %.0f packets/s\n", decode);
    std::printf("bare decrypt: %.0f packets/s\n", bare);
    if (bare > 0) std::printf("ratio decode/bare: %.2f (goal >= 0.50)\n", decode / bare);
    benchmark::Shutdown();
    return 0;
}
