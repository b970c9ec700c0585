// handleCommand on arbitrary decoded payloads: no crash, nothing unbounded. The first
// byte picks the shape: a raw DownstreamPayload, or the rest wrapped as a pushed action,
// state or notify signal (optionally gzipped), so the signal decoders are reached too.
#include <google/protobuf/stubs/logging.h>
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "session.h"
#include "session_fake.h"
#include "zelvodanmu/log.h"

namespace {

std::string gzip(const std::string& in) {
    z_stream z{};
    deflateInit2(&z, 1, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
    std::string out(deflateBound(&z, uLong(in.size())) + 32, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z.avail_in = uInt(in.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = uInt(out.size());
    deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool quiet = [] {
        zelvodanmu::setLogSink([](std::string_view) {});
        google::protobuf::SetLogHandler(nullptr);
        // A gift-catalogue refresh must fail at once on loopback, never leave the machine.
        setenv("ZELVO_API_HOST", "127.0.0.1:1", 1);
        return true;
    }();
    (void)quiet;
    if (size == 0) return 0;
    const uint8_t shape = data[0];
    const std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);

    auto tr = std::make_shared<fake::Transport>();
    auto s = fake::newState(tr);
    s->t.setSessionKey(fake::kSessionKey);
    s->q = std::make_shared<zelvodanmu::DanmuQueue>();

    ZelvoDanmu::Im::Basic::DownstreamPayload p;
    static const char* kinds[] = {"ZtLiveScActionSignal", "ZtLiveScStateSignal",
                                  "ZtLiveScNotifySignal"};
    if (shape % 4 == 0) {
        if (!p.ParseFromString(rest)) return 0;
    } else {
        ZelvoDanmu::ZtLiveScMessage m;
        m.set_messagetype(kinds[shape % 4 - 1]);
        const bool zipped = shape & 4;
        m.set_compressiontype(zipped ? ZelvoDanmu::ZtLiveScMessage::GZIP
                                     : ZelvoDanmu::ZtLiveScMessage::NONE);
        m.set_payload(zipped ? gzip(rest) : rest);
        p.set_command("Push.ZtLiveInteractive.Message");
        p.set_payloaddata(m.SerializeAsString());
    }
    (void)zelvodanmu::detail::handleCommand(*s, &p);
    s->q->dispose();
    for (auto b = s->q->get(); !b.empty(); b = s->q->get()) {
    }
    return 0;
}
